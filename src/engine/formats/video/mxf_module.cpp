// Material Exchange Format: KLV triplets (a 16-byte SMPTE label key, a BER length, the value)
// from the header partition pack to the end of the file: exactly when the footer partition and a
// random index pack that gives its own length are found, approximately otherwise. The file gets
// no name. Each key found where the value before it ended vouches for that value, and a random
// index pack giving its own length for all the file. An essence element's value is coded content,
// which the key after it vouches for only as being there: its key tells whether it is sound or a
// picture coding whose frames are no pictures.
#include <cstdint>
#include <memory>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/media/movie_samples.h"
#include "engine/formats/media/sample_runs.h"
#include "engine/formats/media/stream_parser.h"

namespace velmora::engine::formats::video {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kMaxMxfSize = 0x4000000000ull;
constexpr std::uint8_t kLabelPrefix[13] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01};
constexpr std::uint64_t kKeyAndLength = 17;
constexpr std::uint64_t kMinPartitionValue = 88;
constexpr std::uint64_t kMaxPartitionValue = 65536;
constexpr std::uint8_t kHeaderPartition = 2;
constexpr std::uint8_t kFooterPartition = 4;

bool HasLabelPrefix(ByteView key) {
    for (int i = 0; i < 13; ++i) {
        if (key.LoadU8(i) != kLabelPrefix[i]) return false;
    }
    return true;
}

bool IsPartitionKey(ByteView key) {
    const std::uint8_t kind = key.LoadU8(13);
    const std::uint8_t status = key.LoadU8(14);
    return HasLabelPrefix(key) && kind >= 2 && kind <= 4 && status >= 1 && status <= 4 && key.LoadU8(15) == 0;
}

// An essence element of the generic or the system-item container (SMPTE 379M: 06 0E 2B 34 01 02 01
// v 0D 01 03 01, item type, count, element type, number).
bool IsEssenceKey(ByteView key) {
    return key.LoadU32Be(0) == 0x060E2B34u && key.LoadU8(4) == 0x01 && key.LoadU8(5) == 0x02 &&
           key.LoadU8(6) == 0x01 && key.LoadU32Be(8) == 0x0D010301u;
}

// What an essence element holds, by its item and element type: sound and the frames of MPEG,
// uncompressed, VC-1, VC-3 and DV pictures hold no file; JPEG 2000 frames are pictures; of data
// and other codings nothing is known.
media::SampleCoding EssenceCoding(ByteView key) {
    const std::uint8_t item = key.LoadU8(12);
    const std::uint8_t element = key.LoadU8(14);
    if (item == 0x06 || item == 0x16 || item == 0x18) return media::SampleCoding::other;
    if (item != 0x05 && item != 0x15) return media::SampleCoding::unknown;
    if ((element >= 0x02 && element <= 0x07) || (element >= 0x0A && element <= 0x0D)) return media::SampleCoding::other;
    if (element == 0x08 || element == 0x09) return media::SampleCoding::pictures;
    return media::SampleCoding::unknown;
}

bool IsRandomIndexKey(ByteView key) {
    return HasLabelPrefix(key) && key.LoadU8(13) == 0x11 && key.LoadU8(14) == 0x01 && key.LoadU8(15) == 0x00;
}

// The header partition pack's value: version 1.2 or 1.3, a sane KAG, no earlier partition, and
// an operational pattern label.
bool IsHeaderPartitionValue(ByteView value) {
    const std::uint16_t minor = value.LoadU16Be(2);
    return value.Fits(0, kMinPartitionValue) && value.LoadU16Be(0) == 1 && (minor == 2 || minor == 3) &&
           value.LoadU32Be(4) <= 1024 * 1024 && value.LoadU64Be(8) == 0 && value.LoadU64Be(16) == 0 &&
           value.LoadU8(64) == 0x06 && value.LoadU8(65) == 0x0E && value.LoadU8(66) == 0x2B && value.LoadU8(67) == 0x34;
}

enum class BerRead : std::uint8_t { ok, more, invalid };

// A BER length from offset 16 of a KLV record; `more` sets `needed` to the record length it takes.
BerRead ReadBerLength(ByteView v, std::uint64_t& length, std::uint64_t& needed) {
    const std::uint8_t first = v.LoadU8(16);
    if (first < 0x80) {
        length = first;
        needed = kKeyAndLength;
        return BerRead::ok;
    }
    const unsigned bytes = first & 0x7F;
    if (bytes == 0 || bytes > 8) return BerRead::invalid;
    needed = kKeyAndLength + bytes;
    if (!v.Fits(0, needed)) return BerRead::more;
    length = 0;
    for (unsigned i = 0; i < bytes; ++i) length = (length << 8) | v.LoadU8(kKeyAndLength + i);
    return BerRead::ok;
}

class MxfParser final : public media::StreamParser {
public:
    MxfParser() : StreamParser(kKeyAndLength) {}

    // A picture may be a frame of its own inside a picture element, or inside what its structure
    // has not vouched for; an essence element of sound or of a coding whose frames are no pictures
    // holds no file.
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t, carve::FormatCategory category) const override {
        if (offset < VouchedUntil() && !essence_.MayHoldAt(offset)) return media::SamplesHold(category);
        if (offset >= VouchedUntil() && openCoding_ == media::SampleCoding::other && offset >= openFrom_ &&
            offset < openUntil_) {
            return media::SamplesHold(category);
        }
        return media::FramesHold(category);
    }

    // An end taken at a KLV header is exact only once its bytes were fed.
    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch&) override {
        if (footerFound_) {
            if (fed < lastKlvEnd_) approximate_ = true;
            return lastKlvEnd_;
        }
        if (klvCount_ < 2) return 0;
        approximate_ = true;
        return fed >= lastKlvEnd_ ? lastKlvEnd_ : previousKlvEnd_;
    }

    [[nodiscard]] std::uint8_t EndConfidence() const override {
        return approximate_ ? carve::EndConfidence::kUnverified : carve::EndConfidence::kExact;
    }

protected:
    std::uint8_t OnRecord(const std::uint8_t* record, std::uint64_t size) override {
        const ByteView v(record, size);
        return gathering_ ? OnPartitionValue(v) : OnKlvHeader(v);
    }

    std::uint8_t OnSkip(const std::uint8_t* bytes, std::uint64_t count) override {
        if (!ripPending_) return kMore;
        for (std::uint64_t i = count > 4 ? count - 4 : 0; i < count; ++i) ripTail_ = (ripTail_ << 8) | bytes[i];
        return skip == 0 ? RandomIndexRule() : kMore;
    }

private:
    std::uint8_t CompleteAt(std::uint64_t end, bool approximate) {
        if (end == 0) return kReject;
        approximate_ = approximate;
        length = end;
        return kComplete;
    }

    std::uint8_t EndRule() {
        if (ripPending_) return RandomIndexRule();
        if (footerFound_) return CompleteAt(lastKlvEnd_, false);
        if (klvCount_ < 2) return kReject;
        return CompleteAt(lastKlvEnd_, true);
    }

    std::uint8_t RandomIndexRule() {
        ripPending_ = false;
        if (footerFound_ && ripTail_ == ripEnd_ - ripStart_) {
            // The random index pack closes the file with its own length.
            VouchUntil(ripEnd_);
            return CompleteAt(ripEnd_, false);
        }
        if (footerFound_) return CompleteAt(ripStart_, false);
        if (klvCount_ < 2) return kReject;
        return CompleteAt(ripStart_, true);
    }

    std::uint8_t OnKlvHeader(ByteView v) {
        if (v.LoadU32Be(0) != 0x060E2B34u) return EndRule();
        std::uint64_t valueLength = 0;
        std::uint64_t needed = 0;
        const BerRead read = ReadBerLength(v, valueLength, needed);
        if (read == BerRead::more) {
            need = needed;
            grow = true;
            return kMore;
        }
        if (read == BerRead::invalid) return EndRule();
        // Checked as length <= limit - position: the sum wraps for a large BER length.
        if (valueLength > kMaxMxfSize - std::min(consumed, kMaxMxfSize)) return EndRule();
        const std::uint64_t keyStart = consumed - v.length;
        klvEnd_ = consumed + valueLength;
        const bool partition = IsPartitionKey(v);
        if (!sawFirst_) {
            sawFirst_ = true;
            if (!partition || v.LoadU8(13) != kHeaderPartition) return kReject;
        }
        // A SMPTE key where the value before it ended: that value was the file's own.
        VouchBeforeRecord(v.length);
        need = kKeyAndLength;
        if (partition) {
            if (valueLength < kMinPartitionValue || valueLength > kMaxPartitionValue) return EndRule();
            partitionStart_ = keyStart;
            partitionKind_ = v.LoadU8(13);
            gathering_ = true;
            need = valueLength;
            return kMore;
        }
        if (IsRandomIndexKey(v)) {
            ripSeen_ = true;
            ripStart_ = keyStart;
        }
        const std::uint8_t result = AcceptKlv(valueLength);
        if (IsEssenceKey(v) && skip != 0) {
            const media::SampleCoding coding = EssenceCoding(v);
            essence_.Note(consumed, consumed + skip, coding);
            openFrom_ = consumed;
            openUntil_ = consumed + skip;
            openCoding_ = coding;
            skipsSamples = true;
        }
        return result;
    }

    std::uint8_t AcceptKlv(std::uint64_t valueLeft) {
        if (!ripSeen_ && footerOffset_ != 0 && !footerFound_ && footerOffset_ < klvEnd_) return EndRule();
        ++klvCount_;
        previousKlvEnd_ = lastKlvEnd_;
        lastKlvEnd_ = klvEnd_;
        skip = valueLeft;
        if (ripSeen_ && !gathering_) {
            ripEnd_ = klvEnd_;
            ripTail_ = 0;
            if (valueLeft == 0) return RandomIndexRule();
            ripPending_ = true;
        }
        return kMore;
    }

    std::uint8_t OnPartitionValue(ByteView value) {
        const bool first = !sawHeaderPartition_;
        sawHeaderPartition_ = true;
        need = kKeyAndLength;
        if (first) {
            gathering_ = false;
            if (!IsHeaderPartitionValue(value)) return kReject;
            // An open header partition (a file still being written, or written to a pipe) leaves
            // the footer offset at 0: unknown, not the start of the file.
            footerOffset_ = value.LoadU64Be(24);
        } else {
            gathering_ = false;
            if (value.LoadU64Be(8) != partitionStart_) return EndRule();
        }
        if (partitionKind_ == kFooterPartition) {
            if (footerOffset_ != 0 && partitionStart_ != footerOffset_) return EndRule();
            footerFound_ = true;
        }
        return AcceptKlv(0);
    }

    bool gathering_ = false;
    bool sawFirst_ = false;
    bool sawHeaderPartition_ = false;
    std::uint64_t klvCount_ = 0;
    std::uint64_t klvEnd_ = 0;
    std::uint64_t partitionStart_ = 0;
    std::uint64_t lastKlvEnd_ = 0;
    std::uint64_t previousKlvEnd_ = 0;
    std::uint64_t footerOffset_ = 0;
    std::uint64_t ripStart_ = 0;
    std::uint64_t ripEnd_ = 0;
    std::uint32_t ripTail_ = 0;
    std::uint8_t partitionKind_ = 0;
    bool footerFound_ = false;
    bool ripSeen_ = false;
    bool ripPending_ = false;
    bool approximate_ = false;
    media::SampleRuns essence_;  // where the essence passed over may hold a picture
    // The essence element passed over last, and its coding.
    std::uint64_t openFrom_ = 0;
    std::uint64_t openUntil_ = 0;
    media::SampleCoding openCoding_ = media::SampleCoding::unknown;
};

class MxfModule final : public carve::IFormatModule {
public:
    MxfModule() {
        d_.name = "mxf";
        d_.category = carve::FormatCategory::video;
        d_.key = "formats.mxf";
        d_.extensions = {"mxf"};
        d_.signatures = {{0, {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x02}}};
        d_.headerWindow = 1024;
        d_.minSize = 256;
        d_.maxSize = kMaxMxfSize;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        if (length < kKeyAndLength || !IsPartitionKey(v) || v.LoadU8(13) != kHeaderPartition) return false;
        std::uint64_t valueLength = 0;
        std::uint64_t valueStart = 0;
        if (ReadBerLength(v, valueLength, valueStart) != BerRead::ok) return false;
        if (valueLength < kMinPartitionValue || valueLength > kMaxPartitionValue) return false;
        if (!v.Fits(valueStart, kMinPartitionValue)) {
            match.score = 70;
            return true;
        }
        if (!IsHeaderPartitionValue(v.Sub(valueStart, kMinPartitionValue))) return false;
        match.score = 95;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<MxfParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const MxfModule mxfModule;
const carve::FormatRegistration mxfModuleRegistration(&mxfModule);

}  // namespace
}  // namespace velmora::engine::formats::video
