// AutoCAD DWG drawings. For most releases the header's own section tables give the file length,
// and a sized parser takes exactly that much, checking the sections' sentinels where R13-2000
// drawings have them; release 2007 (AC1021) gives none, and an
// approximate parser ends it at the first all-zero 512-byte block.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/misc/sized_parser.h"

namespace velmora::engine::formats::misc {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

// 2 GiB. Offsets and sizes are widened to 64 bits before they are added, so sums can be compared
// with this limit without wrapping.
constexpr std::uint64_t kMaxDwg = 0x80000000;
// Shortest drawing ApproximateParser reports or keeps, and the furthest point at which DwgParser
// lets its unchecked stretch begin.
constexpr std::uint64_t kMinimumDrawing = 256;
constexpr std::uint8_t kLocatorSentinel[16] = {0x95, 0xA0, 0x4E, 0x28, 0x99, 0x82, 0x1A, 0xE5,
                                               0x5E, 0x41, 0xE0, 0x5F, 0x9D, 0x3A, 0x4D, 0x00};

// Tests the half-open range from `from` up to but not including `to`; an empty range counts as
// zero.
bool ZeroBytes(ByteView h, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t k = from; k < to; ++k) {
        if (h.LoadU8(k) != 0) return false;
    }
    return true;
}

// The file header of release 2004 on, unscrambled with the format's LCG (seed 1).
void Unscramble(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    // The generator steps before each byte, the first included, and bits 16 to 23 of its state are
    // the key byte: the first state is 2745024, which gives 0x29. The 32-bit wrap is part of the
    // sequence. As XOR undoes itself, the same routine would also scramble.
    std::uint32_t state = 1;
    for (std::size_t k = 0; k < count; ++k) {
        state = state * 214013u + 2531011u;
        out[k] = static_cast<std::uint8_t>(in[k] ^ (state >> 16));
    }
}

// R13 to 2000: the furthest section or the preview area. Every address and size is a 32-bit
// field; anything past 2 GiB is not a drawing this module believes.
std::uint64_t LocatorLength(ByteView h) {
    const std::uint64_t n = h.LoadU32Le(21);
    // The locator has n records of 9 bytes from offset 25, two bytes this check passes over, then
    // the sentinel. With n = 3 the records end at 52, the sentinel starts at 54 and the whole ends
    // at 70, which is 9 * n + 43. The length test here is what makes the fixed-size reads below
    // stay inside the window.
    if (n < 3 || n > 10 || h.length < 9 * n + 43) return 0;
    const std::uint64_t recordsEnd = 25 + 9 * n;
    if (std::memcmp(h.data + 27 + 9 * n, kLocatorSentinel, 16) != 0) return 0;
    std::uint64_t length = 9 * n + 43;
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t at = 25 + 9 * k;
        const std::uint64_t number = h.LoadU8(at);
        const std::uint64_t address = h.LoadU32Le(at + 1);
        const std::uint64_t size = h.LoadU32Le(at + 5);
        if (number != k && number > 10) return 0;
        if (address > kMaxDwg || size > kMaxDwg) return 0;
        // A section with content has to start after the locator records and end within the limit.
        // An empty one is excused from this, though its address still counts towards the length.
        if (size != 0 && (address < recordsEnd || address + size > kMaxDwg)) return 0;
        length = std::max(length, address + size);
    }
    const std::uint64_t preview = h.LoadU32Le(13);
    // The preview can extend the length only when its first 20 bytes lie in the window. When they
    // do not, the result rests on the section records alone.
    if (preview >= recordsEnd && h.Fits(preview, 20)) {
        const std::uint32_t previewSize = h.LoadU32Le(preview + 16);
        // A preview is an opening sentinel of 16 bytes, a size of 4, the data, and a closing
        // sentinel of 16, hence 36 + size. At address 1000 with a size of 500 it ends at 1536. A
        // size with the top bit set leaves the preview out of the sum instead of refusing the
        // drawing.
        if ((previewSize & 0x80000000u) == 0) length = std::max(length, preview + 36 + previewSize);
    }
    // The sections were held to the limit one by one, but the preview's end was not, so the total
    // is tested again. Zero tells CheckHeader to refuse.
    return length <= kMaxDwg ? length : 0;
}

std::uint64_t PagedLength(ByteView h) {
    if (!h.Fits(0x80, 108)) return 0;
    std::uint8_t header[108];
    Unscramble(h.data + 0x80, header, sizeof header);
    // The marker is readable only after unscrambling, so bytes that are not such a header fail
    // here before their fields are used. The compare takes the 11 letters and the NUL after them.
    if (std::memcmp(header, "AcFssFcAJMB\0", 12) != 0) return 0;
    const ByteView v(header, sizeof header);
    const std::uint64_t lastPageEnd = v.LoadU64Le(0x2C);
    const std::uint64_t secondHeader = v.LoadU64Le(0x34);
    // These are 64-bit fields, so the upper bound must be tested before 128 is added below, or a
    // huge value could wrap to a small length.
    if (lastPageEnd <= 255 || secondHeader <= 255 || lastPageEnd > kMaxDwg || secondHeader > kMaxDwg) return 0;
    // The file runs to the end of the last page or to 128 bytes past the second header's address,
    // whichever is further.
    const std::uint64_t length = std::max(lastPageEnd, secondHeader + 128);
    return length <= kMaxDwg ? length : 0;
}

// The 16-byte sentinels that open and close the sections of an R13-2000 drawing at the addresses its
// locator records state: header variables, classes, and the preview image.
struct Sentinels {
    std::uint8_t open[16];
    std::uint8_t close[16];
};
constexpr Sentinels kHeaderVariables = {
    {0xCF, 0x7B, 0x1F, 0x23, 0xFD, 0xDE, 0x38, 0xA9, 0x5F, 0x7C, 0x68, 0xB8, 0x4E, 0x6D, 0x33, 0x5F},
    {0x30, 0x84, 0xE0, 0xDC, 0x02, 0x21, 0xC7, 0x56, 0xA0, 0x83, 0x97, 0x47, 0xB1, 0x92, 0xCC, 0xA0}};
constexpr Sentinels kClasses = {
    {0x8D, 0xA1, 0xC4, 0xB8, 0xC4, 0xA9, 0xF8, 0xC5, 0xC0, 0xDC, 0xF4, 0x5F, 0xE7, 0xCF, 0xB6, 0x8A},
    {0x72, 0x5E, 0x3B, 0x47, 0x3B, 0x56, 0x07, 0x3A, 0x3F, 0x23, 0x0B, 0xA0, 0x18, 0x30, 0x49, 0x75}};
constexpr Sentinels kPreview = {
    {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28, 0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B},
    {0xE0, 0xDA, 0x92, 0xF8, 0x2B, 0xC9, 0xD7, 0xD7, 0x62, 0xA8, 0x35, 0xC0, 0x62, 0xBB, 0xEF, 0xD4}};
// Equal to the module's headerWindow, so Place can find the same locator and preview fields that
// CheckHeader could read.
constexpr std::uint64_t kHead = 4096;

// A drawing whose header states its length: all past the header is passed over unchecked, but for
// the sentinels an R13-2000 drawing puts at its sections' ends, where its locators say: each one
// found there vouches for what lies before it.
class DwgParser final : public SizedParser {
public:
    explicit DwgParser(std::uint64_t knownSize) : SizedParser(knownSize) {}

    // OnBytes never refuses, so the bytes still to come cannot change the outcome. A sentinel that
    // does not match only holds back VouchedUntil.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        if (position_ >= KnownSize()) return {};
        return {std::min(kMinimumDrawing, position_), KnownSize()};
    }
    [[nodiscard]] std::uint64_t VouchedUntil() const override { return vouched_; }
    // The default copy is enough: the pointers inside points_ lead to the sentinel constants, not
    // into the parser being copied.
    [[nodiscard]] std::unique_ptr<carve::IFormatParser> Clone() const override {
        return std::make_unique<DwgParser>(*this);
    }

protected:
    bool OnBytes(std::uint64_t offset, const std::uint8_t* data, std::uint64_t count) override {
        if (head_.size() < kHead) {
            head_.insert(head_.end(), data, data + std::min<std::uint64_t>(count, kHead - head_.size()));
            // Place runs once, when the head is full or when the stated end comes first, as in a
            // drawing of 3000 bytes. It has to run before the loop below, which then finds
            // sentinels lying beyond the head in this same chunk.
            if (!placed_ && (head_.size() >= kHead || offset + count >= KnownSize())) Place();
        }
        for (Point& p : points_) {
            if (p.matched == 16 || p.failed || p.at >= offset + count || p.at + 16 <= offset) continue;
            // Compares only the part of the sentinel inside this chunk and resumes after the bytes
            // already matched. For one at 5000 and a chunk ending at 5010, ten bytes match now and
            // the next chunk goes on at 5010. Bytes Place has matched are not counted twice for
            // the same reason.
            for (std::uint64_t i = std::max(p.at + p.matched, offset); i < std::min(p.at + 16, offset + count); ++i) {
                if (data[i - offset] != p.bytes[i - p.at]) {
                    p.failed = true;
                    break;
                }
                ++p.matched;
            }
        }
        position_ = offset + count;
        Vouch();
        return true;
    }

private:
    // One sentinel expected at file offset `at`. `matched` counts its leading bytes found so far,
    // 16 meaning all of it; `failed` is final.
    struct Point {
        std::uint64_t at;
        const std::uint8_t* bytes;
        std::uint32_t matched;
        bool failed;
        bool closes;  // a section's end: what lies before it is the drawing's
    };

    void Place() {
        placed_ = true;
        const ByteView h(head_.data(), head_.size());
        const std::size_t shown = std::min<std::size_t>(6, head_.size());
        const std::string_view version(reinterpret_cast<const char*>(head_.data()), shown);
        // Other releases get no points, so nothing is vouched for and the parser only counts to
        // the stated length.
        if (version != "AC1012" && version != "AC1014" && version != "AC1015") return;
        const std::uint64_t n = h.LoadU32Le(21);
        if (n < 3 || n > 10 || !h.Fits(25, 9 * n)) return;
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint8_t number = h.LoadU8(25 + 9 * k);
            const std::uint64_t address = h.LoadU32Le(25 + 9 * k + 1);
            const std::uint64_t size = h.LoadU32Le(25 + 9 * k + 5);
            // Only records 0 and 1 have sentinels listed here. A section under 32 bytes cannot
            // hold both of its sentinels, and one ending past the known size would not be fed in
            // full.
            if (number > 1 || size < 32 || address + size > KnownSize()) continue;
            const Sentinels& s = number == 0 ? kHeaderVariables : kClasses;
            Add(address, s.open, false);
            // The closing sentinel is the section's last 16 bytes: address 1000 and size 200 put
            // it at 1184, and finding it vouches up to 1200.
            Add(address + size - 16, s.close, true);
        }
        const std::uint64_t preview = h.LoadU32Le(13);
        if (preview >= 25 + 9 * n && h.Fits(preview, 20)) {
            const std::uint64_t size = h.LoadU32Le(preview + 16);
            if (preview + 36 + size <= KnownSize()) {
                Add(preview, kPreview.open, false);
                Add(preview + 20 + size, kPreview.close, true);
            }
        }
        // Vouch walks the points in sequence and stops at the first one unproven, so they must be
        // in order of address.
        std::sort(points_.begin(), points_.end(), [](const Point& a, const Point& b) { return a.at < b.at; });
        // Those inside the head were passed already.
        for (Point& p : points_) {
            // A sentinel that runs over the head's end keeps its partial count, and OnBytes
            // matches the rest.
            for (; p.matched < 16 && p.at + p.matched < head_.size(); ++p.matched) {
                if (head_[p.at + p.matched] != p.bytes[p.matched]) {
                    p.failed = true;
                    break;
                }
            }
        }
    }

    void Add(std::uint64_t at, const std::uint8_t* bytes, bool closes) {
        points_.push_back({at, bytes, 0, false, closes});
    }

    // In the file's order: up to the last section end found where stated, none failing before it.
    void Vouch() {
        for (const Point& p : points_) {
            // A point still waiting or failed blocks all points after it, so one missing sentinel
            // freezes the vouched offset for the rest of the file.
            if (p.failed || p.matched < 16) return;
            if (p.closes) vouched_ = std::max(vouched_, p.at + 16);
        }
    }

    std::vector<std::uint8_t> head_;
    bool placed_ = false;
    std::vector<Point> points_;
    std::uint64_t position_ = 0;
    std::uint64_t vouched_ = 0;
};

// Release 2007: the drawing ends before the first all-zero 512-byte block (aligned to its start).
class ApproximateParser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        for (std::uint64_t i = 0; i < count && !done_; ++i) {
            const std::uint64_t o = fed_ + i;
            // Kept as one past the last byte that is not zero, so it can serve directly as the
            // file length.
            if (data[i] != 0) lastNonZero_ = o + 1;
            // Tested at the last byte of each block. At o = 1023 the block began at 512, so
            // lastNonZero_ at 512 or less means it was all zero. Zeros ending the block before it
            // are cut from the length too.
            if (o % 512 == 511 && lastNonZero_ <= o - 511) done_ = true;
        }
        fed_ += count;
        // Without a zero block the parser keeps asking for data until more than 2 GiB have gone
        // by.
        if (!done_) return fed_ > kMaxDwg ? kReject : kMore;
        if (lastNonZero_ < kMinimumDrawing) return kReject;
        *fileLength = lastNonZero_;
        return kComplete;
    }
    // Reached without a zero block, the data is kept up to its last byte that is not zero; under
    // 256 bytes the result is 0.
    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch&) override {
        const std::uint64_t kept = std::min(fed, lastNonZero_);
        return kept < kMinimumDrawing ? 0 : kept;
    }
    [[nodiscard]] bool AcceptsNestedHeader(const carve::detail::ScanHit&) const override { return false; }
    [[nodiscard]] std::uint8_t EndConfidence() const override { return carve::EndConfidence::kApproximate; }

private:
    std::uint64_t fed_ = 0;
    std::uint64_t lastNonZero_ = 0;
    bool done_ = false;
};

class DwgModule final : public carve::IFormatModule {
public:
    DwgModule() {
        d_.name = "dwg";
        d_.category = carve::FormatCategory::other;
        d_.key = "formats.dwg";
        d_.extensions = {"dwg"};
        for (const std::string_view v : {"AC1012", "AC1014", "AC1015", "AC1018", "AC1021", "AC1024", "AC1027", "AC1032"}) {
            d_.signatures.push_back({0, std::vector<std::uint8_t>(v.begin(), v.end())});
        }
        d_.headerWindow = 4096;
        d_.minSize = 256;
        d_.maxSize = 2ull << 30;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView h(data, length);
        // The length test comes first because the six version characters and the fixed offsets
        // below are read without further checks on `data`.
        if (h.length < 256 || !h.Matches(0, "AC10") || !ZeroBytes(h, 6, 11)) return false;
        const std::string_view version(reinterpret_cast<const char*>(data), 6);
        if (version == "AC1012" || version == "AC1014" || version == "AC1015") {
            const std::uint64_t size = LocatorLength(h);
            if (size == 0) return false;
            match.size = size;
            match.score = 95;
            return true;
        }
        const bool paged = version == "AC1018" || version == "AC1024" || version == "AC1027" || version == "AC1032";
        if (!paged && version != "AC1021") return false;
        // The field at 0x28 has to hold 0x80, the offset at which PagedLength reads the scrambled
        // header.
        if (h.LoadU32Le(0x28) != 0x80 || !ZeroBytes(h, 0x15, 0x18)) return false;
        if (!paged) {
            // No size is set for AC1021, which is how CreateParser knows to choose
            // ApproximateParser. The score is lower because no length field backs the match.
            match.score = 85;
            return true;
        }
        const std::uint64_t size = PagedLength(h);
        if (size == 0) return false;
        match.size = size;
        match.score = 95;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch& match) const override {
        // The other releases are refused when their length comes out as 0, so a match that has a
        // size can go to the counting parser.
        if (match.size != 0) return std::make_unique<DwgParser>(match.size);
        return std::make_unique<ApproximateParser>();
    }

private:
    carve::FormatDescriptor d_;
};

// Must stay above the registration: objects in one source file are initialized in order, and the
// registration takes this one's address.
const DwgModule dwgModule;
const carve::FormatRegistration dwgModuleRegistration(&dwgModule);

}  // namespace
}  // namespace velmora::engine::formats::misc
