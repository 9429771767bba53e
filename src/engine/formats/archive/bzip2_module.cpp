// Bzip2 files. Nothing is decompressed: the parser scans the compressed bit stream for the 48-bit
// block and end-of-stream markers at any bit alignment, folds the block CRCs into the combined
// CRC and compares it with the one stored after the end marker. Streams written back to back are
// one file. Between markers nothing can refuse a byte: the compressed blocks are passed over as
// the file's samples. A stream whose combined CRC comes out right where its end marker stands is
// the file's own, as not cut; a whole file found inside its blocks was written over it (Holds).
#include <array>
#include <cstdint>
#include <memory>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/coded_stretches.h"

namespace velmora::engine::formats::archive {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kBlockMarker = 0x314159265359;
constexpr std::uint64_t kEndMarker = 0x177245385090;
constexpr std::uint64_t kMarkerMask = 0xFFFFFFFFFFFF;
constexpr std::uint64_t kMarkerBits = 48;
constexpr std::uint64_t kSlackBits = 0x80000;
constexpr std::uint64_t kBitsPerLevel = 2400000;  // more than any block of 100 000 bytes can take

// For each value of the window's second and third bytes: the shifts s (bit s) at which a marker
// could end s bits before the newest bit. Zero for all but 16 values, so most bytes pass at once.
const std::array<std::uint8_t, 65536>& MarkerPairShifts() {
    static const std::array<std::uint8_t, 65536> table = [] {
        std::array<std::uint8_t, 65536> t{};
        for (unsigned s = 0; s < 8; ++s) {
            for (const std::uint64_t marker : {kBlockMarker, kEndMarker}) {
                t[((marker << s) >> 8) & 0xFFFF] |= static_cast<std::uint8_t>(1u << s);
            }
        }
        return t;
    }();
    return table;
}

bool IsStreamHeader(const std::uint8_t* h) { return h[0] == 'B' && h[1] == 'Z' && h[2] == 'h' && h[3] >= '1' && h[3] <= '9'; }

// Reads bits most significant first; running out of bytes is remembered.
class BitCursor {
public:
    explicit BitCursor(ByteView bytes) : bytes_(bytes) {}
    std::uint64_t Take(unsigned count) {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < count; ++i) {
            const std::uint64_t byte = bit_ / 8;
            if (byte >= bytes_.length) {
                short_ = true;
                return 0;
            }
            value = (value << 1) | ((bytes_.data[byte] >> (7 - bit_ % 8)) & 1u);
            ++bit_;
        }
        return value;
    }
    void Seek(std::uint64_t bit) { bit_ = bit; }
    [[nodiscard]] bool Short() const { return short_; }

private:
    ByteView bytes_;
    std::uint64_t bit_ = 0;
    bool short_ = false;
};

class Bzip2Parser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (data == nullptr) count = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            i = SkipPlainBytes(data, i, count);
            if (i == count) break;
            const std::uint8_t r = Byte(data[i]);
            if (r == kComplete) *fileLength = length_;
            if (r != kMore) return r;
        }
        return kMore;
    }

    std::uint64_t Finish(std::uint64_t, carve::HeaderMatch&) override { return length_; }
    std::uint64_t BreakOffset() const override { return breakOffset_; }
    std::uint64_t SalvageLength() const override { return salvage_; }

    // From behind the last marker (and its CRC) to where the level's bound ends the search.
    carve::UncheckedStretch Unchecked() const override {
        if (state_ != State::scanning || awaiting_ != Awaiting::none) return {};
        const std::uint64_t data = streamStart_ + 4;
        const std::uint64_t bound = earliestMarker_ + kSlackBits + level_ * kBitsPerLevel;
        return {data + earliestMarker_ / 8, data + bound / 8 + 1, false, false, true};
    }
    std::uint64_t VouchedUntil() const override { return length_; }
    carve::Holding Holds(std::uint64_t offset, std::uint64_t, carve::FormatCategory) const override {
        return coded_.Contains(offset) ? carve::Holding::no : carve::Holding::maybe;
    }

private:
    enum class State : std::uint8_t { firstHeader = 0, scanning = 1, afterStream = 2 };
    enum class Awaiting : std::uint8_t { none = 0, blockCrc = 1, streamCrc = 2 };

    std::uint8_t End() {
        if (streams_ > 0) return kComplete;
        breakOffset_ = consumed_;
        return kReject;
    }

    // Between markers most bytes only enter the window: while no marker can end in the byte and
    // the stream stays within its level's bound, they go in here without the full step. Returns
    // the index of the first byte that needs it (or `count`).
    std::uint64_t SkipPlainBytes(const std::uint8_t* data, std::uint64_t i, std::uint64_t count) {
        if (state_ != State::scanning || awaiting_ != Awaiting::none || bits_ < kMarkerBits) return i;
        const std::array<std::uint8_t, 65536>& shifts = MarkerPairShifts();
        const std::uint64_t limit = earliestMarker_ + kSlackBits + level_ * kBitsPerLevel;
        std::uint64_t window = window_;
        std::uint64_t bits = bits_;
        std::uint64_t j = i;
        for (; j < count; ++j) {
            const std::uint64_t next = (window << 8) | data[j];
            if (shifts[(next >> 8) & 0xFFFF] != 0 || bits + 8 > limit) break;
            window = next;
            bits += 8;
        }
        window_ = window;
        bits_ = bits;
        consumed_ += j - i;
        return j;
    }

    std::uint8_t Byte(std::uint8_t b) {
        ++consumed_;
        if (state_ == State::firstHeader || state_ == State::afterStream) {
            header_[headerCount_++] = b;
            static constexpr char kMagic[3] = {'B', 'Z', 'h'};
            if (headerCount_ < 4) {
                if (b == static_cast<std::uint8_t>(kMagic[headerCount_ - 1])) return kMore;
            } else if (IsStreamHeader(header_)) {
                StartStream();
                return kMore;
            }
            if (state_ == State::afterStream) return kComplete;
            breakOffset_ = consumed_;
            return kReject;
        }
        window_ = (window_ << 8) | b;
        bits_ += 8;
        if (awaiting_ != Awaiting::none && bits_ >= valueEnd_) {
            const auto value = static_cast<std::uint32_t>(window_ >> (bits_ - valueEnd_));
            if (awaiting_ == Awaiting::blockCrc) {
                combinedCrc_ = ((combinedCrc_ << 1) | (combinedCrc_ >> 31)) ^ value;
                ++blocks_;
                awaiting_ = Awaiting::none;
            } else {
                if (value != combinedCrc_) return End();
                length_ = streamStart_ + 4 + (valueEnd_ + 7) / 8;
                coded_.Note(streamStart_ + 4, length_);
                ++streams_;
                state_ = State::afterStream;
                headerCount_ = 0;
                return kMore;
            }
        }
        if (awaiting_ == Awaiting::none && bits_ >= kMarkerBits) {
            const std::uint8_t r = LookForMarker();
            if (r != kMore) return r;
        }
        if (bits_ > earliestMarker_ + kSlackBits + level_ * kBitsPerLevel) return End();
        return kMore;
    }

    std::uint8_t LookForMarker() {
        const std::uint8_t shifts = MarkerPairShifts()[(window_ >> 8) & 0xFFFF];
        for (unsigned s = 0; s < 8; ++s) {
            if ((shifts & (1u << s)) == 0) continue;
            if (bits_ < s + kMarkerBits || bits_ - s - kMarkerBits < earliestMarker_) break;
            const std::uint64_t candidate = (window_ >> s) & kMarkerMask;
            if (candidate != kBlockMarker && candidate != kEndMarker) continue;
            return OnMarker(candidate == kEndMarker, bits_ - s);
        }
        return kMore;
    }

    std::uint8_t OnMarker(bool endMarker, std::uint64_t end) {
        if (streams_ == 0 && (blocks_ > 0 || endMarker)) salvage_ = streamStart_ + 4 + (end - 41) / 8;
        if (endMarker) {
            awaiting_ = Awaiting::streamCrc;
        } else if (blocks_ > 0 || end == kMarkerBits) {
            awaiting_ = Awaiting::blockCrc;
        } else {
            return End();
        }
        valueEnd_ = earliestMarker_ = end + 32;
        return kMore;
    }

    void StartStream() {
        state_ = State::scanning;
        awaiting_ = Awaiting::none;
        level_ = static_cast<std::uint32_t>(header_[3] - '0');
        streamStart_ = consumed_ - 4;
        window_ = 0;
        bits_ = 0;
        earliestMarker_ = 0;
        combinedCrc_ = 0;
        blocks_ = 0;
        headerCount_ = 0;
    }

    State state_ = State::firstHeader;
    Awaiting awaiting_ = Awaiting::none;
    std::uint8_t header_[4] = {};
    std::uint64_t headerCount_ = 0;
    std::uint32_t level_ = 9;
    std::uint64_t window_ = 0;
    std::uint64_t bits_ = 0;
    std::uint64_t valueEnd_ = 0;
    std::uint64_t earliestMarker_ = 0;
    std::uint32_t combinedCrc_ = 0;
    std::uint64_t blocks_ = 0;
    std::uint64_t streams_ = 0;
    std::uint64_t streamStart_ = 0;
    std::uint64_t consumed_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t breakOffset_ = carve::kNoBreakOffset;
    std::uint64_t salvage_ = 0;
    CodedStretches coded_;
};

class Bzip2Module final : public carve::IFormatModule {
public:
    Bzip2Module() {
        d_.name = "bz2";
        d_.category = carve::FormatCategory::archive;
        d_.key = "formats.bz2";
        d_.extensions = {"bz2"};
        for (std::uint8_t digit = '1'; digit <= '9'; ++digit) {
            d_.signatures.push_back({0, {0x42, 0x5A, 0x68, digit, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59}});
        }
        d_.headerWindow = 512;
        d_.minSize = 40;
        d_.maxSize = 64ull << 30;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        if (length < 18 || !IsStreamHeader(data) || !v.Matches(4, "\x31\x41\x59\x26\x53\x59")) return false;
        const std::uint64_t level = data[3] - '0';
        BitCursor bits(v);
        bits.Seek(112);
        const bool randomised = bits.Take(1) != 0;
        if (bits.Take(24) >= level * 100000) return false;
        const std::uint64_t groups = bits.Take(16);
        if (groups == 0) return false;
        for (unsigned g = 0; g < 16; ++g) {
            if ((groups & (0x8000u >> g)) != 0 && bits.Take(16) == 0) return false;
        }
        const std::uint64_t tables = bits.Take(3);
        const std::uint64_t selectors = bits.Take(15);
        if (bits.Short() || tables < 2 || tables > 6 || selectors < 1 || selectors > level * 2000 + 2) return false;
        match.score = randomised ? 75 : 90;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<Bzip2Parser>();
    }

private:
    carve::FormatDescriptor d_;
};

const Bzip2Module bzip2Module;
const carve::FormatRegistration bzip2ModuleRegistration(&bzip2Module);

}  // namespace
}  // namespace velmora::engine::formats::archive
