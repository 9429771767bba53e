// SQLite 3 databases. The database header's page count gives the file size when the
// version-valid-for number (offset 92) still equals the change counter (offset 24); a library that
// did not keep the count current leaves them apart, and then the file ends after its last page
// that holds a non-zero byte. GeoPackage and MBTiles files are told apart by the application id.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"

namespace velmora::engine::formats {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kMaxSqlite = 64ull << 30;
constexpr std::uint32_t kGeoPackageId = 0x47504B47;  // "GPKG"
constexpr std::uint32_t kMbTilesId = 0x4D504258;     // "MPBX"
constexpr char kMagic[] = "SQLite format 3";  // and its NUL: 16 bytes

// Database header offset 16: 1 stands for 65536; anything else must be a power of two 512..32768.
std::uint32_t PageSizeOf(std::uint16_t raw) {
    if (raw == 1) return 65536;
    if (raw < 512 || raw > 32768 || (raw & (raw - 1)) != 0) return 0;
    return raw;
}

bool AllZero(ByteView h, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t k = from; k < to; ++k) {
        if (h.LoadU8(k) != 0) return false;
    }
    return true;
}

class SqliteParser final : public carve::IFormatParser {
public:
    explicit SqliteParser(std::uint64_t knownSize) : knownSize_(knownSize) {}

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        std::uint64_t at = 0;
        while (headCount_ < sizeof head_ && at < count) head_[headCount_++] = data[at++];
        if (headCount_ == sizeof head_ && pageSize_ == 0) {
            pageSize_ = PageSizeOf(static_cast<std::uint16_t>(head_[16] << 8 | head_[17]));
            if (pageSize_ == 0) return kReject;
        }
        if (knownSize_ != 0) {
            position_ += count;
            if (position_ < knownSize_) return kMore;
            *fileLength = knownSize_;
            return kComplete;
        }
        // The header bytes belong to page 1, which always counts.
        pageFill_ += at;
        position_ += at;
        while (at < count) {
            if (pageSize_ == 0) return kMore;
            const std::uint64_t take = std::min<std::uint64_t>(count - at, pageSize_ - pageFill_);
            if (!pageNonZero_) {
                pageNonZero_ = std::any_of(data + at, data + at + take, [](std::uint8_t b) { return b != 0; });
            }
            at += take;
            pageFill_ += take;
            position_ += take;
            if (pageFill_ == pageSize_) {
                if (pageNonZero_) lastDataEnd_ = position_;
                pageFill_ = 0;
                pageNonZero_ = false;
            }
        }
        return kMore;
    }

    std::uint64_t Finish(std::uint64_t, carve::HeaderMatch&) override { return knownSize_ != 0 ? 0 : lastDataEnd_; }

    [[nodiscard]] bool AcceptsNestedHeader(const carve::detail::ScanHit&) const override { return knownSize_ != 0; }
    // A stated size is counted out without looking at the pages behind the header: none of them
    // can refuse the file.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        if (knownSize_ == 0 || position_ >= knownSize_) return {};
        return {headCount_, knownSize_};
    }
    // A page begins with its own header (a b-tree page's type, an overflow page's link): a whole
    // file that begins on a page boundary is no content of the database, which was cut there. A
    // record inside a large page may hold a small file.
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t, carve::FormatCategory) const override {
        return pageSize_ != 0 && offset % pageSize_ == 0 ? carve::Holding::no : carve::Holding::maybe;
    }
    [[nodiscard]] std::unique_ptr<carve::IFormatParser> Clone() const override {
        return std::make_unique<SqliteParser>(*this);
    }
    [[nodiscard]] std::uint8_t EndConfidence() const override {
        return knownSize_ == 0 ? carve::EndConfidence::kApproximate : carve::EndConfidence::kExact;
    }

private:
    std::uint64_t knownSize_;
    std::uint64_t position_ = 0;
    std::uint64_t lastDataEnd_ = 0;
    std::uint64_t pageFill_ = 0;
    bool pageNonZero_ = true;
    std::uint32_t pageSize_ = 0;
    std::uint8_t head_[18] = {};
    std::uint64_t headCount_ = 0;
};

class SqliteModule final : public carve::IFormatModule {
public:
    SqliteModule() {
        d_.name = "sqlite";
        d_.category = carve::FormatCategory::database;
        d_.key = "formats.sqlite";
        d_.extensions = {"sqlite", "db", "gpkg", "mbtiles"};
        d_.signatures.push_back({0, std::vector<std::uint8_t>(kMagic, kMagic + 16)});
        d_.headerWindow = 512;
        d_.minSize = 512;
        d_.maxSize = kMaxSqlite;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView h(data, length);
        if (h.length <= 100 || !h.Matches(0, std::string_view(kMagic, 16))) return false;
        const std::uint32_t pageSize = PageSizeOf(h.LoadU16Be(16));
        if (pageSize == 0) return false;
        const std::uint8_t writeVersion = h.LoadU8(18);
        const std::uint8_t readVersion = h.LoadU8(19);
        if (writeVersion < 1 || writeVersion > 2 || readVersion < 1 || readVersion > 2) return false;
        if (pageSize - h.LoadU8(20) < 480) return false;
        if (h.LoadU8(21) != 64 || h.LoadU8(22) != 32 || h.LoadU8(23) != 32) return false;
        const std::uint32_t schemaFormat = h.LoadU32Be(44);
        const std::uint32_t encoding = h.LoadU32Be(56);
        if (schemaFormat > 4 || encoding > 3 || (schemaFormat != 0 && encoding == 0)) return false;
        if (!AllZero(h, 72, 92)) return false;
        const std::uint32_t library = h.LoadU32Be(96);
        if (library != 0 && (library < 3000000 || library > 3999999)) return false;
        const std::uint8_t pageType = h.LoadU8(100);
        if (pageType != 0x05 && pageType != 0x0D) return false;
        if (h.length > 107) {
            const std::uint32_t cells = h.LoadU16Be(103);
            std::uint32_t contentStart = h.LoadU16Be(105);
            if (contentStart == 0) contentStart = 65536;
            if (contentStart > pageSize || (cells != 0 && contentStart < 108)) return false;
        }
        std::uint8_t score = library != 0 ? 95 : 85;
        const std::uint64_t pages = h.LoadU32Be(28);
        std::uint64_t size = 0;
        if (pages != 0 && h.LoadU32Be(92) == h.LoadU32Be(24)) {
            size = pages * pageSize;
            if (size > kMaxSqlite) return false;
        } else {
            score -= 10;
        }
        match.size = size;
        match.score = score;
        const std::uint32_t application = h.LoadU32Be(68);
        if (application == kGeoPackageId) match.extension = "gpkg";
        if (application == kMbTilesId) match.extension = "mbtiles";
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch& match) const override {
        return std::make_unique<SqliteParser>(match.size);
    }

private:
    carve::FormatDescriptor d_;
};

const SqliteModule sqliteModule;
const carve::FormatRegistration sqliteModuleRegistration(&sqliteModule);

}  // namespace
}  // namespace velmora::engine::formats
