// Zstandard files (RFC 8878). Nothing is decompressed: the parser walks frame headers and block
// headers, skipping each block's content by its stated size, and passes over skippable frames.
// Frames written back to back are one file, which ends after its last complete frame. A block
// header is too weak a check to vouch for the content before it (zeros pass it); the magic of the
// next frame, where the one before ended, proves that frame the file's own, as not cut there. It
// does not prove that nothing was written over a compressed block: a whole file found inside one
// of a vouched frame was written over it (Holds). A raw block holds its bytes as they were, and in
// the last frame nothing vouches: there the structure decides.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/coded_stretches.h"
#include "engine/formats/media/stream_parser.h"

namespace velmora::engine::formats::archive {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kReject;

constexpr std::uint32_t kFrameMagic = 0xFD2FB528;
constexpr std::uint32_t kSkippableMask = 0xFFFFFFF0;
constexpr std::uint32_t kSkippableMagic = 0x184D2A50;
constexpr std::uint64_t kMaxSkippable = 0x4000000;
constexpr std::uint64_t kMaxBlock = 0x20000;
constexpr std::uint64_t kBlockHeader = 3;
constexpr unsigned kCompressedBlock = 2;
constexpr unsigned kMaxLeadingSkippable = 8;

bool IsSkippable(std::uint32_t magic) { return (magic & kSkippableMask) == kSkippableMagic; }

// Size of the frame header that `descriptor` announces (descriptor byte included).
std::uint64_t FrameHeaderSize(std::uint8_t descriptor) {
    static constexpr std::uint8_t kDictionaryBytes[4] = {0, 1, 2, 4};
    static constexpr std::uint8_t kContentBytes[4] = {0, 2, 4, 8};
    const bool singleSegment = (descriptor & 0x20) != 0;
    const unsigned contentFlag = descriptor >> 6;
    std::uint64_t size = 1 + (singleSegment ? 0 : 1) + kDictionaryBytes[descriptor & 3];
    size += contentFlag == 0 && singleSegment ? 1 : kContentBytes[contentFlag];
    return size;
}

// The largest block a frame may hold, from its whole header; 0 when the window descriptor is
// out of range.
std::uint64_t BlockMaximum(ByteView header) {
    const std::uint8_t descriptor = header.LoadU8(0);
    const bool singleSegment = (descriptor & 0x20) != 0;
    std::uint64_t window = 0;
    if (singleSegment) {
        static constexpr std::uint8_t kDictionaryBytes[4] = {0, 1, 2, 4};
        const std::uint64_t at = 1 + kDictionaryBytes[descriptor & 3];
        switch (descriptor >> 6) {
            case 0: window = header.LoadU8(at); break;
            case 1: window = std::uint64_t{header.LoadU16Le(at)} + 256; break;
            case 2: window = header.LoadU32Le(at); break;
            default: window = header.LoadU64Le(at); break;
        }
    } else {
        const std::uint8_t w = header.LoadU8(1);
        if (w >= 176) return 0;
        const unsigned exponent = (w >> 3) + 10u;
        const std::uint64_t base = std::uint64_t{1} << exponent;
        window = base + (w & 7u) * (base / 8);
    }
    return std::clamp<std::uint64_t>(window, 1, kMaxBlock);
}

class ZstdParser final : public media::StreamParser {
public:
    ZstdParser() : media::StreamParser(4) {}

    // The end is noted at the last block's header, before its content has been passed over: a
    // candidate cut inside that content keeps the end before it.
    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch&) override {
        if (frames_ == 0) return 0;
        return length_ <= fed ? length_ : previousLength_;
    }

    carve::Holding Holds(std::uint64_t offset, std::uint64_t, carve::FormatCategory) const override {
        return offset < VouchedUntil() && coded_.Contains(offset) ? carve::Holding::no : carve::Holding::maybe;
    }

protected:
    std::uint8_t OnRecord(const std::uint8_t* record, std::uint64_t size) override {
        const ByteView r(record, size);
        switch (state_) {
            case State::magic: return OnMagic(r);
            case State::skippableSize: return OnSkippableSize(r);
            case State::frameHeader: return OnFrameHeader(r);
            case State::blockHeader: return OnBlockHeader(r);
            case State::checksum:
                ++frames_;
                SetLength(consumed);
                Ask(State::magic, 4);
                return 0;
        }
        return kReject;
    }

private:
    enum class State : std::uint8_t { magic = 0, skippableSize = 1, frameHeader = 2, blockHeader = 3, checksum = 4 };

    void SetLength(std::uint64_t end) {
        previousLength_ = length_;
        length_ = end;
    }

    std::uint8_t Stop() {
        if (frames_ == 0) return kReject;
        length = length_;
        return kComplete;
    }

    void Ask(State next, std::uint64_t bytes) {
        state_ = next;
        need = bytes;
    }

    std::uint8_t OnMagic(ByteView r) {
        const std::uint32_t magic = r.LoadU32Le(0);
        if (magic == kFrameMagic || IsSkippable(magic)) VouchBeforeRecord(4);
        if (magic == kFrameMagic) {
            Ask(State::frameHeader, 1);
            return 0;
        }
        if (IsSkippable(magic)) {
            Ask(State::skippableSize, 4);
            return 0;
        }
        return Stop();
    }

    std::uint8_t OnSkippableSize(ByteView r) {
        const std::uint64_t size = r.LoadU32Le(0);
        if (size > kMaxSkippable) return Stop();
        skip = size;
        if (frames_ > 0) SetLength(consumed + size);
        Ask(State::magic, 4);
        return 0;
    }

    std::uint8_t OnFrameHeader(ByteView r) {
        const std::uint8_t descriptor = r.LoadU8(0);
        if (r.length == 1) {
            if ((descriptor & 0x08) != 0) return Stop();
            const std::uint64_t size = FrameHeaderSize(descriptor);
            if (size > 1) {
                need = size;
                grow = true;
                return 0;
            }
        }
        blockMaximum_ = BlockMaximum(r);
        if (blockMaximum_ == 0) return Stop();
        checksum_ = (descriptor & 0x04) != 0;
        Ask(State::blockHeader, 3);
        return 0;
    }

    std::uint8_t OnBlockHeader(ByteView r) {
        const std::uint32_t header = r.LoadU8(0) | (std::uint32_t{r.LoadU8(1)} << 8) | (std::uint32_t{r.LoadU8(2)} << 16);
        const bool last = (header & 1) != 0;
        const unsigned type = (header >> 1) & 3;
        const std::uint64_t size = header >> 3;
        if (type == 3 || size > blockMaximum_) return Stop();
        const std::uint64_t content = type == 1 ? 1 : size;
        skip = content;
        if (type == kCompressedBlock) {
            skipsSamples = true;
            coded_.Note(consumed, consumed + content, kBlockHeader);
        }
        if (!last) {
            need = 3;
        } else if (checksum_) {
            Ask(State::checksum, 4);
        } else {
            ++frames_;
            SetLength(consumed + content);
            Ask(State::magic, 4);
        }
        return 0;
    }

    State state_ = State::magic;
    bool checksum_ = false;
    std::uint64_t blockMaximum_ = kMaxBlock;
    std::uint64_t frames_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t previousLength_ = 0;
    CodedStretches coded_;
};

class ZstdModule final : public carve::IFormatModule {
public:
    ZstdModule() {
        d_.name = "zst";
        d_.category = carve::FormatCategory::archive;
        d_.key = "formats.zst";
        d_.extensions = {"zst"};
        d_.signatures = {{0, {0x28, 0xB5, 0x2F, 0xFD}}};
        for (std::uint8_t low = 0x50; low <= 0x5F; ++low) d_.signatures.push_back({0, {low, 0x2A, 0x4D, 0x18}});
        d_.headerWindow = 4096;
        d_.minSize = 13;
        d_.maxSize = 64ull << 30;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        if (length < 8) return false;
        std::uint64_t at = 0;
        for (unsigned n = 0; n < kMaxLeadingSkippable && IsSkippable(v.LoadU32Le(at)) && v.Fits(at, 8); ++n) {
            const std::uint64_t size = v.LoadU32Le(at + 4);
            if (size > kMaxSkippable) return false;
            const std::uint64_t next = at + 8 + size;
            if (!v.Fits(next, 8)) break;
            at = next;
        }
        if (!v.Fits(at, 5) || v.LoadU32Le(at) != kFrameMagic) return false;
        const std::uint8_t descriptor = v.LoadU8(at + 4);
        if ((descriptor & 0x08) != 0) return false;
        const std::uint64_t headerSize = FrameHeaderSize(descriptor);
        if (!v.Fits(at + 4, headerSize)) return false;
        const std::uint64_t maximum = BlockMaximum(v.Sub(at + 4, headerSize));
        if (maximum == 0) return false;
        const std::uint64_t block = at + 4 + headerSize;
        if (!v.Fits(block, 3)) {
            match.score = 70;
            return true;
        }
        const std::uint32_t header = v.LoadU8(block) | (std::uint32_t{v.LoadU8(block + 1)} << 8) |
                                     (std::uint32_t{v.LoadU8(block + 2)} << 16);
        if (((header >> 1) & 3) == 3 || (header >> 3) > maximum) return false;
        match.score = 85;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<ZstdParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const ZstdModule zstdModule;
const carve::FormatRegistration zstdModuleRegistration(&zstdModule);

}  // namespace
}  // namespace velmora::engine::formats::archive
