// GIF pictures (GIF87a, GIF89a): a 13-byte header, an optional global colour table, then a chain
// of extension and image blocks whose data is stored as length-prefixed sub-blocks, ended by the
// trailer byte 0x3B. Nothing states the file's length, so the parser walks the whole chain; a GIF
// that stops before its trailer is not kept.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"

namespace velmora::engine::formats::image {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint8_t kExtension = 0x21;
constexpr std::uint8_t kImage = 0x2C;
constexpr std::uint8_t kTrailer = 0x3B;
// Signature (6 bytes), width and height (2 each), then the packed field at offset 10 and two more
// bytes.
constexpr std::uint64_t kHeaderSize = 13;
constexpr std::uint64_t kDescriptorSize = 9;  // image descriptor after its 0x2C

// Colour table bytes announced by a packed field (logical screen or image descriptor).
std::uint64_t ColourTableSize(std::uint8_t packed) {
    if ((packed & 0x80) == 0) return 0;
    return 3ull << ((packed & 7) + 1);
}

// Reads six bytes without a length, so callers make sure beforehand that they are there.
bool IsGifSignature(const std::uint8_t* p) {
    const ByteView v(p, 6);
    return v.Matches(0, "GIF87a") || v.Matches(0, "GIF89a");
}

// Extension labels and their fixed first block sizes: graphic control, comment, plain text,
// application.
bool KnownExtension(std::uint8_t label, std::uint8_t blockSize) {
    switch (label) {
        case 0xF9: return blockSize == 4;
        case 0xFE: return true;
        case 0x01: return blockSize == 12;
        case 0xFF: return blockSize == 11;
        default: return false;
    }
}

// A state machine that keeps its place between Feed calls, so a chunk may end anywhere, even
// inside a header or a sub-block. Step judges the structural bytes one at a time; Feed passes over
// colour tables and block data in bulk. Bytes must arrive in order from the file's first byte,
// since the length reported is simply the count consumed.
class GifParser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        std::uint64_t i = 0;
        while (i < count) {
            if (state_ == State::skipping) {
                // A skip may be longer than the chunk; the remainder stays in toSkip_ for the next
                // call.
                const std::uint64_t n = std::min(toSkip_, count - i);
                toSkip_ -= n;
                consumed_ += n;
                i += n;
                if (toSkip_ == 0) state_ = afterSkip_;
                continue;
            }
            const std::uint8_t b = data[i++];
            // Counted before Step judges the byte, so the length reported on completion includes
            // the trailer.
            ++consumed_;
            const std::uint8_t answer = Step(b);
            if (answer == kComplete) *fileLength = consumed_;
            if (answer != kMore) return answer;
        }
        return kMore;
    }

private:
    enum class State : std::uint8_t { header, skipping, introducer, label, descriptor, codeSize, subBlock };

    // With nothing to skip, as when there is no colour table, the next state is entered at once.
    void SkipThen(std::uint64_t bytes, State next) {
        if (bytes == 0) {
            state_ = next;
            return;
        }
        toSkip_ = bytes;
        afterSkip_ = next;
        state_ = State::skipping;
    }

    std::uint8_t Step(std::uint8_t b) {
        switch (state_) {
            case State::header:
                gathered_[gatheredCount_++] = b;
                if (gatheredCount_ < kHeaderSize) return kMore;
                if (!IsGifSignature(gathered_)) return kReject;
                // The descriptor state fills the same buffer from index 0. Only the count is
                // reset, so the packed field can still be read below.
                gatheredCount_ = 0;
                SkipThen(ColourTableSize(gathered_[10]), State::introducer);
                return kMore;
            case State::introducer:
                // A trailer is accepted only after an image. Since the introducer state is reached
                // again only through a zero-size sub-block, that image's data has also been ended
                // by then.
                if (b == kTrailer) return images_ > 0 ? kComplete : kReject;
                if (b == kExtension) {
                    state_ = State::label;
                } else if (b == kImage) {
                    state_ = State::descriptor;
                } else {
                    return kReject;
                }
                return kMore;
            // Any label is accepted here: the fixed first block of an extension is length-prefixed
            // too, so the sub-block chain passes over it without knowing its kind.
            case State::label:
                state_ = State::subBlock;
                return kMore;
            case State::descriptor:
                gathered_[gatheredCount_++] = b;
                if (gatheredCount_ < kDescriptorSize) return kMore;
                gatheredCount_ = 0;
                // The last of the nine descriptor bytes is the packed field; a local colour table
                // lies between it and the LZW code size.
                SkipThen(ColourTableSize(gathered_[8]), State::codeSize);
                return kMore;
            case State::codeSize:
                if (b < 1 || b > 11) return kReject;
                ++images_;
                state_ = State::subBlock;
                return kMore;
            // Here b is a size byte: 02 xx xx 00 skips two bytes, comes back to this state, and
            // the zero ends the chain.
            case State::subBlock:
                if (b == 0) {
                    state_ = State::introducer;
                } else {
                    SkipThen(b, State::subBlock);
                }
                return kMore;
            // Feed handles this state itself and does not call Step in it.
            case State::skipping: break;
        }
        return kReject;
    }

    State state_ = State::header;
    State afterSkip_ = State::introducer;
    std::uint64_t consumed_ = 0;
    std::uint64_t toSkip_ = 0;
    std::uint8_t gathered_[kHeaderSize] = {};
    std::uint64_t gatheredCount_ = 0;
    std::uint64_t images_ = 0;
};

// How the block walk of the header check ended.
enum class Walk : std::uint8_t { reject, windowEnded, imageChecked };

// Walks the blocks from `p` inside the window up to the first image's LZW code size.
Walk WalkBlocks(const ByteView v, std::uint64_t p) {
    while (p < v.length) {
        const std::uint8_t introducer = v.LoadU8(p);
        if (introducer == kImage) {
            // Eleven bytes are the introducer, the nine descriptor bytes and, when no local table
            // follows, the code size.
            if (!v.Fits(p, 11)) return Walk::windowEnded;
            if (v.LoadU16Le(p + 5) == 0 || v.LoadU16Le(p + 7) == 0) return Walk::reject;
            // With a packed field of 0x81 the table takes 12 bytes and the code size is at p + 22.
            const std::uint64_t codeAt = p + 10 + ColourTableSize(v.LoadU8(p + 9));
            if (codeAt >= v.length) return Walk::windowEnded;
            const std::uint8_t code = v.LoadU8(codeAt);
            return code >= 2 && code <= 8 ? Walk::imageChecked : Walk::reject;
        }
        if (introducer != kExtension) return Walk::reject;
        if (p + 1 >= v.length) return Walk::windowEnded;
        std::uint64_t q = p + 2;
        for (;;) {
            if (q >= v.length) return Walk::windowEnded;
            const std::uint8_t size = v.LoadU8(q);
            // Moves at least one byte each time, so the loop ends. For a graphic control
            // extension, q goes from p + 2 past size 4 to p + 7, then past the zero to p + 8, the
            // next introducer.
            q += 1 + std::uint64_t{size};
            if (size == 0) break;
        }
        p = q;
    }
    return Walk::windowEnded;
}

class GifModule final : public carve::IFormatModule {
public:
    GifModule() {
        d_.name = "gif";
        d_.category = carve::FormatCategory::image;
        d_.key = "formats.gif";
        d_.extensions = {"gif"};
        d_.signatures = {{0, {'G', 'I', 'F', '8', '7', 'a'}}, {0, {'G', 'I', 'F', '8', '9', 'a'}}};
        d_.headerWindow = 4096;
        d_.minSize = 35;
        d_.maxSize = 1ull << 28;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        // 14 bytes are the header and one byte after it; the length test comes first because the
        // signature test reads without one.
        if (length < 14 || !IsGifSignature(data)) return false;
        if (v.LoadU16Le(6) == 0 || v.LoadU16Le(8) == 0) return false;
        const std::uint64_t p = kHeaderSize + ColourTableSize(v.LoadU8(10));
        // The score grows with what the window shows: 60 when it ends before the first block can
        // be judged, 75 when the blocks hold up to its end, 85 when the first image's code size
        // was reached and fits.
        if (p >= length) {
            match.score = 60;
            return true;
        }
        const std::uint8_t first = v.LoadU8(p);
        if (first != kExtension && first != kImage) return false;
        if (first == kExtension) {
            if (!v.Fits(p + 1, 2)) {
                match.score = 60;
                return true;
            }
            // Only the first extension is held to the known labels and sizes; WalkBlocks follows
            // later ones by their sub-blocks alone.
            if (!KnownExtension(v.LoadU8(p + 1), v.LoadU8(p + 2))) return false;
        }
        switch (WalkBlocks(v, p)) {
            case Walk::reject: return false;
            case Walk::windowEnded: match.score = 75; return true;
            case Walk::imageChecked: match.score = 85; return true;
        }
        return false;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<GifParser>();
    }

private:
    carve::FormatDescriptor d_;
};

// Defined before the registration that takes its address: objects in one source file are
// constructed in order of definition.
const GifModule gifModule;
const carve::FormatRegistration gifModuleRegistration(&gifModule);

}  // namespace
}  // namespace velmora::engine::formats::image
