// SQLite 3 databases. The database header's page count gives the file size when the
// version-valid-for number (offset 92) still equals the change counter (offset 24); a library that
// did not keep the count current leaves them apart, and then the file ends after its last page
// that holds a non-zero byte. GeoPackage and MBTiles files are told apart by the application id.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_set>
#include <utility>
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

// A varint of the record format: 1 to 9 bytes, big-endian groups of 7 bits, the 9th byte whole.
bool ReadVarint(const std::uint8_t* p, std::uint64_t end, std::uint64_t& at, std::uint64_t& value) {
    value = 0;
    for (int k = 0; k < 9; ++k) {
        if (at >= end) return false;
        const std::uint8_t b = p[at++];
        if (k == 8) {
            value = value << 8 | b;
            return true;
        }
        value = value << 7 | (b & 0x7F);
        if ((b & 0x80) == 0) return true;
    }
    return false;
}

// The bytes a column of serial type `t` takes in a record's body.
std::uint64_t ColumnBytes(std::uint64_t t) {
    static constexpr std::uint8_t kFixed[10] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
    if (t < 10) return kFixed[t];
    if (t < 12) return ~std::uint64_t{0};  // reserved
    return (t - 12) / 2;
}

class SqliteParser final : public carve::IFormatParser {
public:
    explicit SqliteParser(std::uint64_t knownSize) : knownSize_(knownSize) {}

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        std::uint64_t at = 0;
        if (knownSize_ != 0) position_ += count;
        while (headCount_ < sizeof head_ && at < count) head_[headCount_++] = data[at++];
        if (headCount_ == sizeof head_ && pageSize_ == 0) {
            pageSize_ = PageSizeOf(static_cast<std::uint16_t>(head_[16] << 8 | head_[17]));
            if (pageSize_ == 0) return kReject;
            if (knownSize_ != 0) {
                pages_ = knownSize_ / pageSize_;
                page_.reserve(pageSize_);
                page_.assign(head_, head_ + sizeof head_);
            }
        }
        if (knownSize_ != 0) return FeedPages(data + at, count - at, fileLength);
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
    // With a stated size, the page being read: its bytes are looked at once it is whole, and only
    // its header and cells are checked.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        if (knownSize_ == 0 || done_) return {};
        if (pageSize_ == 0) return {headCount_, knownSize_};
        const std::uint64_t start = PageStart(nextPage_);
        if (start >= knownSize_) return {};
        return {start, std::min<std::uint64_t>(start + pageSize_, knownSize_)};
    }
    // Every page up to the last whose header held before any that failed (a freelist page is
    // free to fail): the pages before such a header are the database's, and a page whose cells all
    // hold together is itself once the page after it did not fail, or the database ended with it.
    [[nodiscard]] std::uint64_t VouchedUntil() const override {
        return failures_.empty() ? vouched_ : failures_.begin()->second;
    }
    // A page begins with its own header (a b-tree page's type, an overflow page's link), and a
    // value larger than what is left of its page goes on in overflow pages behind 4-byte links: a
    // whole file that begins on a page boundary or runs into the next page is no content of the
    // database, which was cut there. A record inside a page may hold a file.
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length, carve::FormatCategory) const override {
        if (pageSize_ == 0 || length == 0) return carve::Holding::maybe;
        if (offset % pageSize_ == 0 || offset / pageSize_ != (offset + length - 1) / pageSize_) return carve::Holding::no;
        return carve::Holding::maybe;
    }
    [[nodiscard]] std::unique_ptr<carve::IFormatParser> Clone() const override {
        return std::make_unique<SqliteParser>(*this);
    }
    [[nodiscard]] std::uint8_t EndConfidence() const override {
        return knownSize_ == 0 ? carve::EndConfidence::kApproximate : carve::EndConfidence::kExact;
    }
    // A page that is none of a database's stood where the file was cut: the file ends before it.
    [[nodiscard]] bool SuspectsForeignData() const override { return cut_; }
    [[nodiscard]] std::uint64_t BreakOffset() const override { return cut_ ? cutAt_ : carve::kNoBreakOffset; }
    // The whole pages read, up to the first that failed.
    [[nodiscard]] std::uint64_t SalvageLength() const override {
        if (knownSize_ == 0 || pageSize_ == 0) return 0;
        if (cut_) return cutAt_;
        return PageStart(failures_.empty() ? nextPage_ : failures_.begin()->first);
    }

private:
    enum class Check : std::uint8_t { failed, passed, neutral, whole };

    [[nodiscard]] std::uint64_t PageStart(std::uint64_t page) const { return (page - 1) * pageSize_; }

    std::uint8_t FeedPages(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) {
        std::uint64_t at = 0;
        while (at < count && pageSize_ != 0 && !done_) {
            const std::uint64_t take = std::min<std::uint64_t>(count - at, pageSize_ - page_.size());
            page_.insert(page_.end(), data + at, data + at + take);
            at += take;
            if (page_.size() < pageSize_) break;
            JudgePage();
            page_.clear();
            ++nextPage_;
            if (cut_) done_ = true;
        }
        // Failures the freelist never named, no more of them than it has pages, where a trunk page
        // was never read (one listed before the page naming it): the file stands as stated,
        // vouched for only up to the first of them.
        if (!done_ && pageSize_ != 0 && nextPage_ > pages_) {
            done_ = true;
            // Every trunk page was read: the pages that failed are none of the freelist's.
            if (!failures_.empty() && nextTrunk_ == 0) Cut(nextPage_);
        }
        if (!done_) {
            if (position_ < knownSize_) return kMore;
            done_ = true;  // a size that is no whole number of pages: its tail is taken as it stands
        }
        if (!cut_) vouched_ = std::max(vouched_, wholeUntil_);
        *fileLength = cut_ ? cutAt_ : knownSize_;
        return kComplete;
    }

    void JudgePage() {
        const std::uint64_t k = nextPage_;
        const Check check = CheckPage(k, page_.data());
        // The page before held together by its cells' record headers alone, which lie at their
        // cells' starts: their values, up to the page's end, were not looked at, and the file may
        // have been cut inside them. Another file begun there runs on into this page.
        const std::uint64_t whole = std::exchange(wholeUntil_, 0);
        if (check == Check::failed) {
            // A freelist leaf page may hold anything; the trunk page that lists it may come later.
            if (failures_.size() < freePages_ && !trunkFailed_) {
                failures_.emplace(k, vouched_);
                return;
            }
            Cut(k);
            return;
        }
        // A trunk page that failed where the freelist places it excuses nothing more.
        if (trunkFailed_ && !failures_.empty()) return Cut(k);
        vouched_ = std::max(vouched_, whole);
        if (check == Check::passed || check == Check::whole) vouched_ = std::max(vouched_, PageStart(k));
        if (check == Check::whole) wholeUntil_ = PageStart(k + 1);
    }

    // The database ends before the first page that failed and no freelist page excused.
    void Cut(std::uint64_t k) {
        cut_ = true;
        cutAt_ = PageStart(failures_.empty() ? k : failures_.begin()->first);
    }

    // A page the freelist names as a leaf: its failure is excused.
    void Excuse(std::uint64_t leaf) {
        if (leaves_.size() < freePages_) leaves_.insert(leaf);
        failures_.erase(leaf);
    }

    [[nodiscard]] bool IsLeaf(std::uint64_t k) const { return leaves_.count(k) != 0; }

    Check CheckPage(std::uint64_t k, const std::uint8_t* p) {
        const ByteView v(p, pageSize_);
        if (k == 1) {
            freePages_ = std::min<std::uint64_t>(v.LoadU32Be(36), pages_);
            nextTrunk_ = v.LoadU32Be(32);
            autoVacuum_ = v.LoadU32Be(52) != 0;
            usable_ = pageSize_ - head_[20];
        }
        // The page that holds the locks of a database over 1 GiB is never written.
        if (k == 0x40000000ull / pageSize_ + 1) return Check::neutral;
        if (IsLeaf(k)) return Check::neutral;
        if (k == nextTrunk_) return CheckTrunk(v);
        if (autoVacuum_ && k >= 2 && (k - 2) % (usable_ / 5 + 1) == 0) return CheckPointerMap(v);
        const std::uint64_t h = k == 1 ? 100 : 0;
        const std::uint8_t type = p[h];
        if (type == 2 || type == 5 || type == 10 || type == 13) return CheckBtree(v, h, type);
        // An overflow page (or a freelist trunk) begins with the number of the next one, 0 for none.
        const std::uint64_t next = v.LoadU32Be(0);
        if (next == 0) return Check::neutral;  // zeros pass this; they prove nothing
        return next <= pages_ ? Check::passed : Check::failed;
    }

    Check CheckTrunk(ByteView v) {
        const std::uint64_t next = v.LoadU32Be(0);
        const std::uint64_t count = v.LoadU32Be(4);
        trunkFailed_ = true;
        if (next > pages_ || count > usable_ / 4 - 2) return Check::failed;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t leaf = v.LoadU32Be(8 + 4 * i);
            if (leaf < 2 || leaf > pages_) return Check::failed;
        }
        trunkFailed_ = false;
        nextTrunk_ = next;
        for (std::uint64_t i = 0; i < count; ++i) Excuse(v.LoadU32Be(8 + 4 * i));
        return next != 0 || count != 0 ? Check::passed : Check::neutral;
    }

    Check CheckPointerMap(ByteView v) const {
        bool any = false;
        for (std::uint64_t at = 0; at + 5 <= usable_; at += 5) {
            const std::uint8_t type = v.data[at];
            const std::uint64_t parent = v.LoadU32Be(at + 1);
            if (type == 0 && parent == 0) continue;
            if (type < 1 || type > 5 || parent > pages_) return Check::failed;
            any = true;
        }
        return any ? Check::passed : Check::neutral;
    }

    Check CheckBtree(ByteView v, std::uint64_t h, std::uint8_t type) const {
        const bool interior = type == 2 || type == 5;
        const std::uint64_t headerEnd = h + (interior ? 12 : 8);
        const std::uint64_t freeblock = v.LoadU16Be(h + 1);
        const std::uint64_t cells = v.LoadU16Be(h + 3);
        std::uint64_t content = v.LoadU16Be(h + 5);
        if (content == 0) content = 65536;
        const std::uint64_t arrayEnd = headerEnd + 2 * cells;
        if (arrayEnd > usable_ || content > usable_ || (cells != 0 && content < arrayEnd) || v.data[h + 7] > 60) {
            return Check::failed;
        }
        if (freeblock != 0 && (freeblock < arrayEnd || freeblock + 4 > usable_)) return Check::failed;
        if (interior) {
            const std::uint64_t right = v.LoadU32Be(h + 8);
            if (right < 2 || right > pages_) return Check::failed;
        }
        bool whole = true;
        for (std::uint64_t i = 0; i < cells; ++i) {
            const std::uint64_t cell = v.LoadU16Be(headerEnd + 2 * i);
            if (cell < content || cell >= usable_) return Check::failed;
            if (whole) whole = CellHoldsTogether(v, cell, type);
        }
        return whole ? Check::whole : Check::passed;
    }

    // A cell whose record header accounts for its payload to the byte, within the page and its
    // overflow link: the page's content is the database's own up to its end.
    bool CellHoldsTogether(ByteView v, std::uint64_t at, std::uint8_t type) const {
        const std::uint8_t* p = v.data;
        const std::uint64_t end = usable_;
        if (type == 2 || type == 5) {
            if (at + 4 > end) return false;
            const std::uint64_t child = v.LoadU32Be(at);
            if (child < 2 || child > pages_) return false;
            at += 4;
        }
        std::uint64_t payload = 0;
        std::uint64_t rowid = 0;
        if (type == 5) return ReadVarint(p, end, at, rowid);
        if (!ReadVarint(p, end, at, payload)) return false;
        if (type == 13 && !ReadVarint(p, end, at, rowid)) return false;
        // What of the payload stays in the page (the database format's own rule).
        const std::uint64_t u = usable_;
        const std::uint64_t most = type == 13 ? u - 35 : (u - 12) * 64 / 255 - 23;
        std::uint64_t local = payload;
        if (payload > most) {
            const std::uint64_t least = (u - 12) * 32 / 255 - 23;
            const std::uint64_t k = least + (payload - least) % (u - 4);
            local = k <= most ? k : least;
            if (at + local + 4 > end) return false;
            const std::uint64_t overflow = v.LoadU32Be(at + local);
            if (overflow < 2 || overflow > pages_) return false;
        } else if (at + local > end) {
            return false;
        }
        const std::uint64_t recordEnd = at + local;
        std::uint64_t headerSize = 0;
        const std::uint64_t recordStart = at;
        if (!ReadVarint(p, recordEnd, at, headerSize) || headerSize > local || headerSize < at - recordStart) return false;
        std::uint64_t body = 0;
        const std::uint64_t headerEnd = recordStart + headerSize;
        while (at < headerEnd) {
            std::uint64_t serial = 0;
            if (!ReadVarint(p, headerEnd, at, serial)) return false;
            const std::uint64_t bytes = ColumnBytes(serial);
            if (bytes > payload) return false;
            body += bytes;
            if (body > payload) return false;
        }
        return headerSize + body == payload;
    }

    std::uint64_t knownSize_;
    std::uint64_t position_ = 0;
    std::uint64_t lastDataEnd_ = 0;
    std::uint64_t pageFill_ = 0;
    bool pageNonZero_ = true;
    std::uint32_t pageSize_ = 0;
    std::uint8_t head_[21] = {};
    std::uint64_t headCount_ = 0;
    // With a stated size: the page being gathered and what its pages showed.
    std::uint64_t pages_ = 0;
    std::uint64_t nextPage_ = 1;
    std::vector<std::uint8_t> page_;
    std::uint64_t usable_ = 0;
    std::uint64_t freePages_ = 0;
    std::uint64_t nextTrunk_ = 0;
    bool autoVacuum_ = false;
    bool trunkFailed_ = false;
    // Failed pages the freelist may still name (at most freePages_), each with what was vouched for
    // before it; and the freelist leaves named so far.
    std::map<std::uint64_t, std::uint64_t> failures_;
    std::unordered_set<std::uint64_t> leaves_;
    std::uint64_t vouched_ = 0;
    std::uint64_t wholeUntil_ = 0;  // the end of the last page judged, when its cells held together
    bool cut_ = false;
    std::uint64_t cutAt_ = 0;
    bool done_ = false;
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
