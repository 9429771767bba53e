// JPEG XL pictures (ISO/IEC 18181) in both forms: the box container that starts with the 12-byte
// signature box, and the bare codestream that starts with FF 0A. The container's boxes give the
// end, except for a last codestream box of size 0, which runs to the end of the file; a bare
// codestream has no length at all. Both of those end at the zero tail.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/image/jxl_bit_reader.h"
#include "engine/formats/image/tiff_structure.h"
#include "engine/formats/image/zero_tail_tracker.h"

namespace velmora::engine::formats::image {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kMaxJxlSize = 0x40000000;  // 1 GiB
// The explicit length is required: the literal begins with zero bytes, so a length found by
// searching for a terminator would be 0.
constexpr std::string_view kSignatureBox("\0\0\0\x0CJXL \x0D\x0A\x87\x0A", 12);
// CreateParser picks the parser by comparing the score with this value, so container scores must
// not fall below it and the bare codestream's score must stay under it.
constexpr std::uint8_t kContainerScore = 80;
constexpr std::uint64_t kMaxExifCapture = 65536;
// Codestream boxes past this count are still parsed, but Holds answers maybe for offsets inside
// them.
constexpr std::size_t kMaxCodestreamBoxes = 4096;  // remembered for Holds

// Applies from the third box on. The signature and ftyp types are left out, so a second JPEG XL
// container directly behind the first ends the walk at its own start.
bool IsLaterBoxType(std::string_view type) {
    for (const std::string_view known :
         {"jxll", "jumb", "Exif", "xml ", "brob", "jxli", "jxlc", "jxlp", "jbrd", "free", "skip", "uuid"}) {
        if (type == known) return true;
    }
    return false;
}

// Walks the container as a state machine that can be interrupted at any byte: header bytes collect
// until OnBoxHeader can judge them, the payload is passed over up to `boxEnd_`, and EndBox judges
// what was captured. A codestream box of size 0 switches for good to tail mode, where only the
// zero tail or the size limit ends the walk.
class JxlContainerParser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (failed_) return kReject;
        std::uint64_t i = 0;
        while (i < count) {
            std::uint8_t answer = kMore;
            // Tail mode takes the whole rest of the chunk, since no box header can follow.
            if (tailMode_) return ScanTail(data + i, count - i, fileLength);
            if (inPayload_) {
                const std::uint64_t n = std::min(boxEnd_ - position_, count - i);
                // Stores only the part of the payload that still fits under `captureLimit_`: with
                // a limit of 65536 and 65000 bytes held, a chunk of 4096 adds 536. The inner
                // minimum keeps the unsigned subtraction from wrapping.
                const std::uint64_t keep = std::min(n, captureLimit_ - std::min<std::uint64_t>(captured_.size(), captureLimit_));
                captured_.insert(captured_.end(), data + i, data + i + keep);
                position_ += n;
                i += n;
                if (position_ == boxEnd_) answer = EndBox();
            } else {
                // A new box begins. The needed length goes back to 8 because the previous box may
                // have raised it to 16.
                if (headerCount_ == 0) {
                    boxStart_ = position_;
                    headerNeeded_ = 8;
                }
                header_[headerCount_++] = data[i++];
                ++position_;
                // OnBoxHeader may raise `headerNeeded_` to 16 and leave `headerCount_` at 8; the
                // loop then goes on collecting into the same buffer.
                if (headerCount_ == headerNeeded_) answer = OnBoxHeader();
            }
            if (answer == kReject) failed_ = true;
            if (answer == kComplete) *fileLength = completedLength_;
            if (answer != kMore) return answer;
        }
        return kMore;
    }

    // Called when the input ends without a verdict from Feed. Input that stops inside a payload
    // yields 0, while a few stray bytes of a further header are cut off by going back to
    // `boxStart_`.
    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override {
        if (failed_) return 0;
        std::uint64_t length = 0;
        if (tailMode_) {
            length = std::min(fed, TailEnd());
        } else if (!inPayload_ && boxCount_ >= 2 && codestreamComplete_) {
            length = headerCount_ != 0 ? boxStart_ : position_;
        }
        if (length == 0 || length > fed) return 0;
        Describe(match);
        return length;
    }

    // A last box of size 0 is ended only by a zero block: another file's header means it stopped.
    [[nodiscard]] bool AcceptsNestedHeader(const carve::detail::ScanHit&) const override { return !tailMode_; }

    // Only between two boxes, with the codestream complete, is the current position a possible end
    // of the file; in any other state 0 is returned.
    [[nodiscard]] std::uint64_t DeclaredSize() const override {
        return !inPayload_ && headerCount_ == 0 && codestreamComplete_ && !tailMode_ ? position_ : 0;
    }

    void Describe(carve::HeaderMatch& match) override {
        if (match.name.empty()) match.name = name_;
    }

    [[nodiscard]] std::uint8_t EndConfidence() const override {
        // In tail mode the end is the last non-zero byte, so zero bytes that really belong to the
        // codestream would be left out.
        return tailMode_ ? carve::EndConfidence::kApproximate : carve::EndConfidence::kExact;
    }

    // A box's payload is passed over to the end its header states; the next box header of a type
    // the container knows, where that box said it ends, vouches for it, as not cut there: a
    // codestream box is the file's samples, which Holds still judges.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        // The payload begins after 8 or 16 header bytes, which `headerNeeded_` still holds while
        // the box is open.
        if (!inPayload_ || failed_ || position_ >= boxEnd_) return {};
        return {boxStart_ + headerNeeded_, boxEnd_, true, false, boxType_ == "jxlc" || boxType_ == "jxlp"};
    }
    [[nodiscard]] std::uint64_t VouchedUntil() const override { return vouched_; }
    // Codestream boxes hold coded pixels only; metadata boxes (Exif, XMP, JUMBF) may hold a file.
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t, carve::FormatCategory) const override {
        // The ranges start at the box header, not at the payload. A last box of size 0 is not
        // among them, as OnBoxHeader returns before recording it.
        for (const auto& [start, end] : codestream_) {
            if (offset >= start && offset < end) return carve::Holding::no;
        }
        return carve::Holding::maybe;
    }

private:
    // Never falls before the payload's start, so the last box's header is kept even if nothing but
    // zeros follows it.
    [[nodiscard]] std::uint64_t TailEnd() const { return std::max(tracker_.lastNonZeroEnd, tailPayloadStart_); }

    // Runs once with 8 header bytes and, for a box with a 64-bit size, again with 16. It ends by
    // opening a payload, entering tail mode, or ending the walk.
    std::uint8_t OnBoxHeader() {
        const ByteView h(header_, headerCount_);
        if (headerCount_ == 8) {
            boxType_.assign(reinterpret_cast<const char*>(header_ + 4), 4);
            // The first box must be the 12-byte signature and the second ftyp; from then on any
            // known type may come in any order.
            const bool typeFits = boxCount_ == 0   ? boxType_ == "JXL " && h.LoadU32Be(0) == 12
                                  : boxCount_ == 1 ? boxType_ == "ftyp"
                                                   : IsLaterBoxType(boxType_);
            if (!typeFits) return EndOfWalk();
            // The previous box's size led to a valid type here, which confirms everything before
            // this header.
            vouched_ = std::max(vouched_, boxStart_);
            // Size 1 means that the true size is in the eight bytes after the type.
            if (h.LoadU32Be(0) == 1) {
                headerNeeded_ = 16;
                return kMore;
            }
        }
        const std::uint64_t size = headerCount_ == 16 ? h.LoadU64Be(8) : h.LoadU32Be(0);
        // Must be cleared before any payload: a count of zero is how Feed, Finish and DeclaredSize
        // recognise that no header is in progress.
        headerCount_ = 0;
        if (size == 0) {
            // An open-ended box is accepted only for a codestream that comes after the signature
            // and ftyp boxes.
            if ((boxType_ != "jxlc" && boxType_ != "jxlp") || boxCount_ < 2) return kReject;
            codestreamComplete_ = true;
            tailMode_ = true;
            tracker_.minStart = position_;
            tailPayloadStart_ = position_;
            return kMore;
        }
        // A size below the header's own length would put the end before the current position.
        // Comparing with the remaining room avoids adding a huge 64-bit size: a box at 0x3FFFFF00
        // may hold at most 0x100 bytes.
        if (size < headerNeeded_ || boxStart_ > kMaxJxlSize || size > kMaxJxlSize - boxStart_) return EndOfWalk();
        boxEnd_ = boxStart_ + size;
        if ((boxType_ == "jxlc" || boxType_ == "jxlp") && codestream_.size() < kMaxCodestreamBoxes) {
            codestream_.emplace_back(boxStart_, boxEnd_);
        }
        // Sixteen bytes cover the signature, the brand and the part index that EndBox examines;
        // other boxes are passed over without storing anything.
        captureLimit_ = boxType_ == "Exif" ? kMaxExifCapture
                        : (boxType_ == "ftyp" || boxType_ == "jxlp" || boxCount_ == 0) ? 16
                                                                                         : 0;
        captured_.clear();
        inPayload_ = true;
        // A box without payload, such as `free` with size 8, is closed at once, so that Finish and
        // DeclaredSize see it as complete even when no byte follows.
        return position_ == boxEnd_ ? EndBox() : kMore;
    }

    // A box header that cannot follow: the file ends where its boxes stop.
    std::uint8_t EndOfWalk() {
        // Before the codestream is complete there is no usable picture, so the same bad header
        // means rejection instead of an end. The accepted length excludes that header.
        if (boxCount_ < 2 || !codestreamComplete_) return kReject;
        completedLength_ = boxStart_;
        return kComplete;
    }

    std::uint8_t EndBox() {
        inPayload_ = false;
        const ByteView payload(captured_.data(), captured_.size());
        // Computed from the box size, because `captured_` may hold only the beginning of the
        // payload.
        const std::uint64_t payloadSize = boxEnd_ - boxStart_ - headerNeeded_;
        if (boxCount_ == 0) {
            if (payloadSize != 4 || !payload.Matches(0, "\x0D\x0A\x87\x0A")) return kReject;
        } else if (boxCount_ == 1) {
            if (payloadSize < 8 || !payload.Matches(0, "jxl ")) return kReject;
        } else if (boxType_ == "jxlc") {
            // A second full codestream, or one after the last part, is not allowed.
            if (codestreamComplete_) return kReject;
            codestreamComplete_ = true;
        } else if (boxType_ == "jxlp") {
            if (payloadSize < 4 || codestreamComplete_) return kReject;
            const std::uint32_t index = payload.LoadU32Be(0);
            // The low 31 bits number the parts from 0 without gaps and the top bit marks the last:
            // 0, 1, 0x80000002 is a complete run of three.
            if ((index & 0x7FFFFFFF) != nextPartIndex_) return kReject;
            ++nextPartIndex_;
            if ((index & 0x80000000u) != 0) codestreamComplete_ = true;
        } else if (boxType_ == "Exif" && name_.empty() && captured_.size() > 8) {
            // The payload starts with the offset of the TIFF header after these four bytes.
            const std::uint64_t tiff = 4 + std::uint64_t{payload.LoadU32Be(0)};
            if (tiff < captured_.size()) name_ = ExifDateName(captured_.data() + tiff, captured_.size() - tiff);
        }
        captured_.clear();
        // Counted last, since the tests above need the index of the box being closed.
        ++boxCount_;
        return kMore;
    }

    std::uint8_t ScanTail(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) {
        const bool found = tracker_.Scan(position_, data, count);
        position_ += count;
        if (found) {
            completedLength_ = TailEnd();
            *fileLength = completedLength_;
            return kComplete;
        }
        // No box size bounds the tail, so the limit is applied here to the bytes seen.
        if (position_ > kMaxJxlSize) {
            failed_ = true;
            return kReject;
        }
        return kMore;
    }

    std::uint64_t position_ = 0;
    std::uint8_t header_[16] = {};
    std::uint64_t headerCount_ = 0;
    std::uint64_t headerNeeded_ = 8;
    std::uint64_t boxStart_ = 0;
    std::uint64_t boxEnd_ = 0;
    std::string boxType_;
    bool inPayload_ = false;
    bool tailMode_ = false;
    std::uint64_t tailPayloadStart_ = 0;
    std::uint64_t captureLimit_ = 0;
    std::vector<std::uint8_t> captured_;
    // Boxes closed so far, which is also the index of the box being read.
    std::uint32_t boxCount_ = 0;
    std::uint32_t nextPartIndex_ = 0;
    bool codestreamComplete_ = false;
    ZeroTailTracker tracker_;
    std::wstring name_;
    std::uint64_t completedLength_ = 0;
    bool failed_ = false;
    std::uint64_t vouched_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> codestream_;  // codestream boxes, [start, end)
};

// Follows a bare codestream. The first 16 bytes supply the dimensions, from which a size limit is
// derived; after that only the zero tail gives an end, and passing the limit first means
// rejection.
class JxlCodestreamParser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (failed_) return kReject;
        // Zero means that the header has not been read yet; ReadHeader sets at least 65536. The 16
        // bytes may arrive over several calls.
        if (sizeLimit_ == 0) {
            const std::uint64_t take = std::min<std::uint64_t>(count, sizeof(header_) - headerCount_);
            std::copy(data, data + take, header_ + headerCount_);
            headerCount_ += take;
            if (headerCount_ == sizeof(header_) && !ReadHeader()) return Fail();
        }
        // The header bytes are scanned too, so the tracker's positions count from the start of the
        // file.
        const bool found = tracker_.Scan(position_, data, count);
        position_ += count;
        if (found) {
            if (tracker_.lastNonZeroEnd < kHeaderSize) return Fail();
            *fileLength = tracker_.lastNonZeroEnd;
            return kComplete;
        }
        if (sizeLimit_ != 0 && position_ > sizeLimit_) return Fail();
        return kMore;
    }

    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch&) override {
        if (failed_) return 0;
        // Without a zero tail, the end is the last non-zero byte, limited to what was fed; less
        // than a full header counts as no file.
        const std::uint64_t length = std::min(fed, tracker_.lastNonZeroEnd);
        return length < kHeaderSize ? 0 : length;
    }

    // Nothing marks the codestream's end: another file's header means it stopped.
    [[nodiscard]] bool AcceptsNestedHeader(const carve::detail::ScanHit&) const override { return false; }
    [[nodiscard]] std::uint8_t EndConfidence() const override { return carve::EndConfidence::kApproximate; }

private:
    static constexpr std::uint64_t kHeaderSize = 16;

    std::uint8_t Fail() {
        failed_ = true;
        return kReject;
    }

    bool ReadHeader() {
        if (header_[0] != 0xFF || header_[1] != 0x0A) return false;
        // The 14 bytes left are enough: the longest size header takes 1 + 32 + 3 + 32 = 68 bits,
        // or 9 bytes.
        JxlBitReader r(header_ + 2, sizeof(header_) - 2);
        std::uint64_t height = 0;
        std::uint64_t width = 0;
        if (!r.ReadSizeHeader(height, width)) return false;
        // Even at eight bytes a pixel and 64 KiB of headers the codestream stays below this.
        sizeLimit_ = std::min(height * width * 8 + 65536, kMaxJxlSize);
        return true;
    }

    std::uint8_t header_[kHeaderSize] = {};
    std::uint64_t headerCount_ = 0;
    std::uint64_t sizeLimit_ = 0;
    std::uint64_t position_ = 0;
    ZeroTailTracker tracker_;
    bool failed_ = false;
};

class JxlModule final : public carve::IFormatModule {
public:
    JxlModule() {
        d_.name = "jxl";
        d_.category = carve::FormatCategory::image;
        d_.key = "formats.jxl";
        d_.extensions = {"jxl"};
        d_.signatures = {{0, std::vector<std::uint8_t>(kSignatureBox.begin(), kSignatureBox.end())}, {0, {0xFF, 0x0A}}};
        d_.headerWindow = 512;
        d_.minSize = 12;
        d_.maxSize = kMaxJxlSize;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        if (v.Matches(0, kSignatureBox)) {
            // Too short for the ftyp check, so the signature alone decides, with the lower
            // container score.
            if (length < 32) {
                match.score = kContainerScore;
                return true;
            }
            const std::uint32_t ftypSize = v.LoadU32Be(12);
            // The ftyp box directly follows the 12-byte signature box: size at 12, type at 16,
            // brand at 20. Its least size of 16 is the 8-byte header, the brand and a version;
            // further entries take 4 bytes each, so 20 passes and 18 does not.
            if (!v.Matches(16, "ftyp") || !v.Matches(20, "jxl ") || ftypSize < 16 || ftypSize > 64 || ftypSize % 4 != 0) {
                return false;
            }
            match.score = 95;
            return true;
        }
        if (length < 4 || !v.Matches(0, "\xFF\x0A")) return false;
        if (!CheckJxlCodestreamHeader(data + 2, length - 2)) return false;
        // Two signature bytes occur often by chance, so the score stays low even after the header
        // check.
        match.score = 30;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch& match) const override {
        if (match.score >= kContainerScore) return std::make_unique<JxlContainerParser>();
        return std::make_unique<JxlCodestreamParser>();
    }

private:
    carve::FormatDescriptor d_;
};

// Defined before the registration, which takes its address: objects in one source file are
// constructed in order, so the descriptor is filled by then.
const JxlModule jxlModule;
const carve::FormatRegistration jxlModuleRegistration(&jxlModule);

}  // namespace
}  // namespace velmora::engine::formats::image
