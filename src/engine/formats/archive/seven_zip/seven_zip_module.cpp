// 7z archives. The start header announces the length: the next header (the archive's catalogue,
// at its end) lies at a stated offset with a stated size and CRC-32. The parser passes over the
// packed data unread, checks the next header's first byte and CRC, and completes exactly at its
// end; it copies cheaply, so an archive broken by fragmentation can be repaired from clones. The
// packed data is a stretch passed over unchecked until the next header's CRC, where the start
// header said, proves it the archive's own.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "core/checksums.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/archive/seven_zip/seven_zip_start_header.h"

namespace velmora::engine::formats {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kCarveLimit = 64ull << 30;
constexpr std::uint8_t kPlainHeader = 1;
constexpr std::uint8_t kEncodedHeader = 23;

class SevenZipParser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (data == nullptr) count = 0;
        std::uint64_t at = 0;
        if (consumed_ < kSevenZipStartHeaderSize) {
            const std::uint64_t take = std::min(kSevenZipStartHeaderSize - consumed_, count);
            std::copy(data, data + take, startHeader_ + consumed_);
            consumed_ += take;
            at = take;
            if (consumed_ < kSevenZipStartHeaderSize) return kMore;
            if (!CheckSevenZipStartHeader(startHeader_, kSevenZipStartHeaderSize, kCarveLimit, header_)) return kReject;
        }
        const std::uint64_t length = header_.ArchiveLength();
        const std::uint64_t nextHeader = kSevenZipStartHeaderSize + header_.nextHeaderOffset;
        if (consumed_ < nextHeader) {
            const std::uint64_t skip = std::min(nextHeader - consumed_, count - at);
            consumed_ += skip;
            at += skip;
        }
        if (consumed_ >= nextHeader && consumed_ < length && at < count) {
            if (consumed_ == nextHeader && data[at] != kPlainHeader && data[at] != kEncodedHeader) return kReject;
            const std::uint64_t take = std::min(length - consumed_, count - at);
            crc_ = core::Crc32(data + at, take, crc_);
            consumed_ += take;
        }
        if (consumed_ < length) return kMore;
        if (crc_ != header_.nextHeaderCrc) return kReject;
        vouched_ = length;
        *fileLength = length;
        return kComplete;
    }

    carve::UncheckedStretch Unchecked() const override {
        const std::uint64_t nextHeader = kSevenZipStartHeaderSize + header_.nextHeaderOffset;
        if (consumed_ < kSevenZipStartHeaderSize || consumed_ >= nextHeader) return {};
        return {kSevenZipStartHeaderSize, nextHeader};
    }

    std::uint64_t VouchedUntil() const override { return vouched_; }

    std::unique_ptr<carve::IFormatParser> Clone() const override { return std::make_unique<SevenZipParser>(*this); }

private:
    std::uint8_t startHeader_[kSevenZipStartHeaderSize] = {};
    SevenZipStartHeader header_;
    std::uint64_t consumed_ = 0;
    std::uint32_t crc_ = 0;
    std::uint64_t vouched_ = 0;
};

class SevenZipModule final : public carve::IFormatModule {
public:
    SevenZipModule() {
        d_.name = "7z";
        d_.category = carve::FormatCategory::archive;
        d_.key = "formats.7z";
        d_.extensions = {"7z"};
        d_.signatures = {{0, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}}};
        d_.headerWindow = 512;
        d_.minSize = 32;
        d_.maxSize = kCarveLimit;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        SevenZipStartHeader header;
        if (!CheckSevenZipStartHeader(data, length, kCarveLimit, header)) return false;
        if (header.nextHeaderSize != 0) {
            const std::uint64_t first = kSevenZipStartHeaderSize + header.nextHeaderOffset;
            if (first < length && data[first] != kPlainHeader && data[first] != kEncodedHeader) return false;
        }
        match.size = header.ArchiveLength();
        match.score = header.minorVersion >= 2 && header.minorVersion <= 4 ? 98 : 90;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<SevenZipParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const SevenZipModule sevenZipModule;
const carve::FormatRegistration sevenZipModuleRegistration(&sevenZipModule);

}  // namespace
}  // namespace velmora::engine::formats
