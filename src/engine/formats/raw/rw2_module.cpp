// Panasonic RW2 and Leica RWL raws: TIFF structures with the magic 0x55. With strip byte counts
// the TIFF walker ends the file exactly; without them the raw data has no stated length and the
// file ends before the first all-zero block beyond the least possible end of the raw data.
#include <algorithm>
#include <memory>
#include <vector>

#include "engine/carve/format_registry.h"
#include "engine/formats/image/tiff_file_parser.h"
#include "engine/formats/image/tiff_structure.h"
#include "engine/formats/image/zero_tail_tracker.h"

namespace velmora::engine::formats::raw {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kMaxRw2Size = 1ull << 29;
// Equal to the module's headerWindow, so an IFD that CheckHeader could parse from a full window
// also fits the head that Rw2Parser buffers.
constexpr std::uint64_t kHeadSize = 65536;
constexpr std::uint32_t kMaxIfdEntries = 1000;

// Filled from the first IFD by ParseRw2Ifd. hasStripCounts decides how Rw2Parser finds the file's
// end: by the TIFF walker alone, or by the zero tail as well.
struct Rw2RawInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t rawOffset = 0;
    bool hasStripCounts = false;

    // The raw data holds at least half a byte per sensor pixel.
    [[nodiscard]] std::uint64_t LeastRawEnd() const { return std::uint64_t{width} * height / 2 + rawOffset; }
};

// Also returns false when the bytes are still too few, so Feed can retry it on a growing head.
// Once the entries are read, info is overwritten even if the range check then fails.
bool ParseRw2Ifd(const std::uint8_t* bytes, std::uint64_t length, Rw2RawInfo& info) {
    image::TiffHeader header;
    std::uint64_t firstIfd = 0;
    std::uint64_t headerSize = 0;
    if (!image::ParseTiffHeader(bytes, length, header, firstIfd, headerSize)) return false;
    // firstIfd must lie inside the buffer, or the subtraction in the ReadTiffIfd call would wrap
    // around.
    if (!header.littleEndian || header.magic != 0x55 || firstIfd >= length) return false;
    std::vector<image::TiffEntry> entries;
    std::uint64_t next = 0;
    if (!image::ReadTiffIfd(bytes + firstIfd, length - firstIfd, header, kMaxIfdEntries, entries, next)) return false;
    info = Rw2RawInfo{};
    std::uint64_t stripOffset = 0;
    std::uint64_t rawOffset = 0;
    for (const image::TiffEntry& e : entries) {
        // A value too large for the entry's four bytes is stored elsewhere in the file, with only
        // its offset here, so such entries are passed over.
        if (!e.isInline) continue;
        const std::uint64_t value = image::TiffValueAt(e.raw, 4, e.type, 0, true);
        switch (e.tag) {
            case 2: info.width = static_cast<std::uint32_t>(value); break;
            case 3: info.height = static_cast<std::uint32_t>(value); break;
            case 273: stripOffset = value; break;
            case 279: info.hasStripCounts = value != 0; break;
            case 280: rawOffset = value; break;
            default: break;
        }
    }
    // Tag 280 wins over tag 273 whatever their order in the IFD; with 280 absent or zero and 273
    // at 2048, the raw data starts at 2048.
    info.rawOffset = rawOffset != 0 ? rawOffset : stripOffset;
    // The upper bounds also keep LeastRawEnd small: at most 20000 * 20000 / 2 = 200,000,000 bytes
    // past rawOffset.
    return info.width >= 16 && info.width <= 20000 && info.height >= 16 && info.height <= 20000 &&
           info.rawOffset >= 8 && info.rawOffset < kMaxRw2Size;
}

// Runs two trackers over the same bytes: the TIFF walker, and, when strip counts are missing, the
// zero tail. The head is buffered only until the IFD parses.
class Rw2Parser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (failed_) return kReject;
        // Once completed, further calls repeat the same length and consume nothing.
        if (result_ != 0) {
            *fileLength = result_;
            return kComplete;
        }
        if (!headerRead_) {
            // Cannot wrap: a head that reaches kHeadSize either parses or fails the candidate in
            // that same call.
            const std::uint64_t take = std::min<std::uint64_t>(count, kHeadSize - head_.size());
            head_.insert(head_.end(), data, data + take);
            if (ParseRw2Ifd(head_.data(), head_.size(), info_)) {
                headerRead_ = true;
                // Set ahead of the first Scan, so the buffered head is scanned under the same
                // limit as later chunks.
                tail_.minStart = info_.LeastRawEnd();
                if (!info_.hasStripCounts) {
                    // Earlier chunks were only buffered, so the scan catches up from offset 0 and
                    // then takes the rest of this chunk. With two 40,000-byte chunks and an IFD
                    // that parses only at the full head, take is 25,536 and the remaining 14,464
                    // bytes are scanned at offset 65,536.
                    tail_.Scan(0, head_.data(), head_.size());
                    tail_.Scan(head_.size(), data + take, count - take);
                }
                head_.clear();
                head_.shrink_to_fit();
            } else if (head_.size() == kHeadSize) {
                return Fail();
            }
        } else if (!info_.hasStripCounts) {
            // fed_ is still the offset of this chunk's first byte; it must be advanced after the
            // scan.
            tail_.Scan(fed_, data, count);
        }
        fed_ += count;
        if (tiffEnd_ == 0) {
            std::uint64_t length = 0;
            const std::uint8_t answer = tiff_.Feed(data, count, &length);
            if (answer == kReject) return Fail();
            if (answer == kComplete) tiffEnd_ = length;
            // Even with a zero block already found, the end waits for the TIFF walker, whose
            // structures may reach further.
            if (tiffEnd_ == 0) return kMore;
        }
        if (!headerRead_) return kMore;
        if (info_.hasStripCounts) return Complete(tiffEnd_, fileLength);
        // The later of the two ends wins, capped at the bytes received: a TIFF end of 30,000 and a
        // last non-zero end of 20,000,000 give 20,000,000.
        if (tail_.found) return Complete(std::min(fed_, std::max(tiffEnd_, tail_.lastNonZeroEnd)), fileLength);
        if (fed_ > kMaxRw2Size) return Fail();
        return kMore;
    }

    // Settles the length when the input stops before Feed completes. With strip counts and a
    // walker end beyond fed, length stays 0.
    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override {
        if (failed_ || !headerRead_) return 0;
        std::uint64_t length = tiffEnd_;
        if (length == 0 && !tiff_.Failed()) {
            const std::uint64_t end = tiff_.WalkerEnd();
            if (end != 0 && end <= fed) length = end;
        }
        if (!info_.hasStripCounts) {
            // Nothing but zeros was seen from the raw data's start onward, so there is no raw data
            // to keep.
            if (tail_.lastNonZeroEnd < info_.rawOffset) return 0;
            length = std::max(length, tail_.lastNonZeroEnd);
        }
        tiff_.Describe(match);
        return std::min(fed, length);
    }

    [[nodiscard]] bool AcceptsNestedHeader(const carve::detail::ScanHit& nested) const override {
        // The walker is done here, so only the least possible raw end tells whether the stream is
        // still inside this file.
        if (tiffEnd_ != 0) return fed_ < info_.LeastRawEnd();
        return tiff_.AcceptsNestedHeader(nested) || fed_ < info_.rawOffset;
    }

    [[nodiscard]] std::uint64_t DeclaredSize() const override { return result_; }
    void Describe(carve::HeaderMatch& match) override { tiff_.Describe(match); }

    // The TIFF structure's stretches; past it, raw data without a stated length runs on to the
    // zero tail, at most to the largest file.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        if (tiffEnd_ == 0) return tiff_.Unchecked();
        if (!headerRead_ || info_.hasStripCounts) return {};
        return {std::min(info_.rawOffset, fed_), kMaxRw2Size, false, false};
    }
    [[nodiscard]] std::uint64_t VouchedUntil() const override { return tiff_.VouchedUntil(); }
    // The raw data holds sensor values only; the TIFF structure says what it holds elsewhere
    // (the JpgFromRaw value is a whole JPEG).
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length,
                                       carve::FormatCategory category) const override {
        if (headerRead_ && !info_.hasStripCounts && offset >= info_.rawOffset) return carve::Holding::no;
        return tiff_.Holds(offset, length, category);
    }

    // Without strip counts the end is the last non-zero byte before the zeros, and raw data may
    // itself end in zero bytes.
    [[nodiscard]] std::uint8_t EndConfidence() const override {
        return headerRead_ && !info_.hasStripCounts ? carve::EndConfidence::kApproximate : carve::EndConfidence::kExact;
    }

private:
    std::uint8_t Fail() {
        failed_ = true;
        return kReject;
    }

    std::uint8_t Complete(std::uint64_t length, std::uint64_t* fileLength) {
        result_ = length;
        *fileLength = length;
        return kComplete;
    }

    image::TiffFileParser tiff_{kMaxRw2Size, false};
    std::vector<std::uint8_t> head_;
    Rw2RawInfo info_;
    bool headerRead_ = false;
    image::ZeroTailTracker tail_;
    std::uint64_t fed_ = 0;
    // 0 until the TIFF walker completes; from then on tiff_ is fed no more.
    std::uint64_t tiffEnd_ = 0;
    std::uint64_t result_ = 0;
    bool failed_ = false;
};

class Rw2Module final : public carve::IFormatModule {
public:
    Rw2Module() {
        d_.name = "rw2";
        d_.category = carve::FormatCategory::camera_raw;
        d_.key = "formats.rw2";
        d_.extensions = {"rw2", "rwl", "raw"};
        d_.signatures = {{0, {0x49, 0x49, 0x55, 0x00}}};
        d_.headerWindow = 65536;
        d_.minSize = 65536;
        d_.maxSize = kMaxRw2Size;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        image::TiffHeaderInfo probe;
        if (!image::ProbeTiff(data, length, probe) || !probe.ifd0Read) return false;
        if (probe.kind != image::TiffRawKind::rw2 && probe.kind != image::TiffRawKind::rwl) return false;
        Rw2RawInfo info;
        // The same test Feed applies later, so a candidate with unusable dimensions or raw offset
        // is turned down before a parser is made.
        if (!ParseRw2Ifd(data, length, info)) return false;
        match.score = probe.tagsSorted ? 92 : 82;
        if (probe.kind == image::TiffRawKind::rwl) match.extension = "rwl";
        match.name = probe.name;
        return true;
    }

    // Nothing is taken from the match: the parser reads the IFD again from the bytes it is fed.
    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<Rw2Parser>();
    }

private:
    carve::FormatDescriptor d_;
};

// Must stay above the registration, which takes its address: objects in one source file are
// initialized in order of definition.
const Rw2Module rw2Module;
const carve::FormatRegistration rw2ModuleRegistration(&rw2Module);

}  // namespace
}  // namespace velmora::engine::formats::raw
