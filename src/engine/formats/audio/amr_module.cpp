// AMR and AMR-WB speech in the storage format of RFC 4867: a magic line, then frames whose header
// byte gives the frame type and so the frame size. Nothing states the file's length: it ends at
// the last complete frame before a header that cannot be one or a frame of nothing but zeros.
// About one byte in twenty-five makes a header, so bytes behind a file may pass for a frame of it:
// only the zeros a written file leaves in the rest of its last sector prove where it ends.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"

namespace velmora::engine::formats::audio {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kMaxAmrSize = 0x10000000ull;  // 256 MiB

// Frame sizes with the header byte, by frame type; 0: the type is not allowed in a file.
constexpr std::uint8_t kNarrowFrameSizes[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 0, 0, 0, 0, 0, 0, 1};
constexpr std::uint8_t kWideFrameSizes[16] = {18, 24, 33, 37, 41, 47, 51, 59, 61, 6, 0, 0, 0, 0, 1, 1};

struct AmrMagic {
    const char* text;
    std::uint8_t length;
    bool wideBand;
    bool multiChannel;  // a 32-bit channel description follows the text
};
constexpr AmrMagic kMagics[] = {
    {"#!AMR\n", 6, false, false},
    {"#!AMR-WB\n", 9, true, false},
    {"#!AMR_MC1.0\n", 12, false, true},
    {"#!AMR-WB_MC1.0\n", 15, true, true},
};
constexpr std::uint64_t kLongestMagic = 19;
constexpr std::uint64_t kSector = 512;

struct MagicResult {
    int headerLength = 0;  // -1 more bytes needed, 0 no AMR magic, else where the frames start
    bool wideBand = false;
};

MagicResult RecogniseMagic(const std::uint8_t* bytes, std::uint64_t count) {
    bool possible = false;
    for (const AmrMagic& m : kMagics) {
        if (count < m.length) {
            possible = possible || std::memcmp(bytes, m.text, count) == 0;
            continue;
        }
        if (std::memcmp(bytes, m.text, m.length) != 0) continue;
        if (!m.multiChannel) return {m.length, m.wideBand};
        if (count < m.length + 4u) return {-1, m.wideBand};
        // The channel description's low nibble gives the channel layout; 0 and values from 16 on
        // are reserved.
        const std::uint32_t description = ByteView(bytes, count).LoadU32Be(m.length);
        if (description >= 16 || (description & 0xFu) == 0) return {};
        return {m.length + 4, m.wideBand};
    }
    return {possible ? -1 : 0, false};
}

// Frame counting shared by the header check and the parser.
struct AmrFrameWalker {
    enum Step : std::uint8_t { kGoOn = 0, kFrameDone = 1, kInvalid = 2 };

    bool wideBand = false;
    bool started = false;
    bool quality = true;  // the Q bit of the first frame: once set, every frame must carry it
    bool allZero = false;
    bool stoppedAtZero = false;  // the walk ended at a zero header byte or a frame of zeros
    std::uint64_t remaining = 0;
    std::uint64_t frameSize = 0;
    std::uint64_t frames = 0;

    Step Header(std::uint8_t b) {
        stoppedAtZero = b == 0;
        if ((b & 0x83u) != 0) return kInvalid;
        const std::uint8_t* sizes = wideBand ? kWideFrameSizes : kNarrowFrameSizes;
        const std::uint8_t size = sizes[(b >> 3) & 0xFu];
        if (size == 0) return kInvalid;
        const bool q = (b & 0x04u) != 0;
        if (!started) {
            quality = q;
            started = true;
        } else if (quality && !q) {
            return kInvalid;
        }
        frameSize = size;
        remaining = size - 1u;
        allZero = b == 0;
        return remaining == 0 ? Complete() : kGoOn;
    }

    // Up to `count` bytes of the current frame's body; `*used` tells how many were taken.
    Step Body(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t* used) {
        const std::uint64_t n = std::min(count, remaining);
        if (allZero) {
            for (std::uint64_t i = 0; i < n; ++i) {
                if (bytes[i] != 0) {
                    allZero = false;
                    break;
                }
            }
        }
        remaining -= n;
        *used = n;
        if (remaining != 0) return kGoOn;
        stoppedAtZero = allZero;
        if (allZero && frameSize > 1) return kInvalid;
        return Complete();
    }

    // Walks `count` bytes; `*used` is where it stopped (after the last byte taken).
    Step Walk(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t* used, std::uint64_t* lastFrameEnd) {
        std::uint64_t at = 0;
        while (at < count) {
            Step s = kGoOn;
            if (remaining == 0) {
                s = Header(bytes[at++]);
            } else {
                std::uint64_t n = 0;
                s = Body(bytes + at, count - at, &n);
                at += n;
            }
            if (s == kInvalid) {
                *used = at;
                return kInvalid;
            }
            if (s == kFrameDone) *lastFrameEnd = at;
        }
        *used = at;
        return kGoOn;
    }

private:
    Step Complete() {
        ++frames;
        return kFrameDone;
    }
};

class AmrParser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (data == nullptr) count = 0;
        std::uint64_t at = 0;
        while (headerLength_ == 0 && at < count) {
            magic_[magicCount_++] = data[at++];
            const MagicResult m = RecogniseMagic(magic_, magicCount_);
            if (m.headerLength == 0 || (m.headerLength < 0 && magicCount_ >= kLongestMagic)) return kReject;
            if (m.headerLength > 0) {
                headerLength_ = static_cast<std::uint64_t>(m.headerLength);
                walker_.wideBand = m.wideBand;
                end_ = headerLength_;
            }
        }
        consumed_ += at;
        if (at == count) return kMore;
        if (stopped_) return CheckSlack(data + at, count - at, fileLength);
        std::uint64_t used = 0;
        std::uint64_t frameEnd = 0;
        const AmrFrameWalker::Step s = walker_.Walk(data + at, count - at, &used, &frameEnd);
        if (frameEnd != 0) end_ = consumed_ + frameEnd;
        consumed_ += used;
        if (s != AmrFrameWalker::kInvalid) return kMore;
        if (walker_.frames == 0) return kReject;
        // What ended the walk began right after the last frame: the rest of its sector decides.
        stopped_ = true;
        if (!walker_.stoppedAtZero || end_ % kSector == 0) return Done(false, fileLength);
        return CheckSlack(data + at + used, count - at - used, fileLength);
    }

    // The data ended: before the frames did (a cut file), or inside the zeros after them.
    std::uint64_t Finish(std::uint64_t, carve::HeaderMatch&) override {
        if (!stopped_) approximate_ = true;
        return walker_.frames > 0 ? end_ : 0;
    }

    [[nodiscard]] std::uint8_t EndConfidence() const override {
        return approximate_ ? carve::EndConfidence::kApproximate : carve::EndConfidence::kExact;
    }

    [[nodiscard]] std::unique_ptr<carve::IFormatParser> Clone() const override {
        return std::make_unique<AmrParser>(*this);
    }

private:
    // Bytes after those the walk stopped at: zeros up to the end of the last frame's sector (the
    // candidate starts on one) prove the end; anything else leaves it approximate.
    std::uint8_t CheckSlack(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t* fileLength) {
        const std::uint64_t sectorEnd = (end_ / kSector + 1) * kSector;
        const std::uint64_t n = std::min(count, sectorEnd - std::min(consumed_, sectorEnd));
        for (std::uint64_t i = 0; i < n; ++i) {
            if (bytes[i] != 0) return Done(false, fileLength);
        }
        consumed_ += n;
        if (consumed_ < sectorEnd) return kMore;
        return Done(true, fileLength);
    }

    std::uint8_t Done(bool sound, std::uint64_t* fileLength) {
        approximate_ = !sound;
        if (fileLength != nullptr) *fileLength = end_;
        return kComplete;
    }

    std::uint64_t headerLength_ = 0;
    AmrFrameWalker walker_;
    std::uint8_t magic_[24] = {};
    std::uint64_t magicCount_ = 0;
    std::uint64_t consumed_ = 0;
    std::uint64_t end_ = 0;
    bool stopped_ = false;  // the frames ended; the slack behind them is being looked at
    bool approximate_ = false;
};

class AmrModule final : public carve::IFormatModule {
public:
    AmrModule() {
        d_.name = "amr";
        d_.category = carve::FormatCategory::audio;
        d_.key = "formats.amr";
        d_.extensions = {"amr", "awb"};
        for (const AmrMagic& m : kMagics) d_.signatures.push_back({0, {m.text, m.text + m.length}});
        d_.headerWindow = 1024;
        d_.minSize = 32;
        d_.maxSize = kMaxAmrSize;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        if (data == nullptr) return false;
        const MagicResult m = RecogniseMagic(data, std::min(length, kLongestMagic));
        if (m.headerLength <= 0) return false;
        const auto header = static_cast<std::uint64_t>(m.headerLength);
        AmrFrameWalker walker;
        walker.wideBand = m.wideBand;
        std::uint64_t used = 0;
        std::uint64_t lastFrameEnd = 0;
        const AmrFrameWalker::Step s = walker.Walk(data + header, length - header, &used, &lastFrameEnd);
        if (walker.frames < 2) return false;
        if (s == AmrFrameWalker::kInvalid && walker.frames < 4) {
            // A short recording followed by zeroed space: what follows its frames must be empty.
            for (std::uint64_t i = header + lastFrameEnd; i < length; ++i) {
                if (data[i] != 0) return false;
            }
            match.score = 60;
        } else {
            match.score = walker.frames >= 8 && walker.quality ? 80 : 60;
        }
        match.extension = m.wideBand ? "awb" : "amr";
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<AmrParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const AmrModule amrModule;
const carve::FormatRegistration amrModuleRegistration(&amrModule);

}  // namespace
}  // namespace velmora::engine::formats::audio
