#pragma once
// FLAC audio frames carry no length, so a carved FLAC stream is measured by scanning: each byte
// behind the metadata blocks enters a 16-byte ring, a running CRC-16 follows the frame in
// progress, and a frame boundary is accepted where that CRC is zero and a header continuing the
// frame numbering follows, or, at the stream's end, where a walk of the frame's subframes shows
// that it ends exactly there. A known STREAMINFO sample total ends the stream exactly.
#include <array>
#include <cstdint>
#include <vector>

#include "engine/formats/audio/audio_frames.h"

namespace velmora::engine::formats::audio {

struct FlacFrameHeader {
    std::uint8_t variableBlocking = 0;
    std::uint32_t blockSize = 0;
    std::uint64_t number = 0;        // frame number, or first sample number with variable blocking
    std::uint64_t headerLength = 0;  // including the CRC-8 byte
    std::uint8_t channelAssignment = 0;
    std::uint8_t bitsPerSample = 0;
};

// FLAC's frame-header CRC-8 and frame CRC-16 over whole buffers.
[[nodiscard]] std::uint8_t FlacCrc8(const std::uint8_t* bytes, std::uint64_t length);
[[nodiscard]] std::uint16_t FlacCrc16(const std::uint8_t* bytes, std::uint64_t length);
// Moves the CRC-16 register `crc` on over the bytes, stopping right after the first byte that
// leaves it zero; returns how many bytes were taken (all of them when none does).
[[nodiscard]] std::uint64_t FlacCrc16UntilZero(std::uint16_t& crc, const std::uint8_t* bytes, std::uint64_t length);

// True when the bytes start a frame header that fits the stream; reads nothing past `length`.
[[nodiscard]] bool ParseFlacFrameHeader(const std::uint8_t* bytes, std::uint64_t length, const FlacStreamInfo& info,
                                        FlacFrameHeader& header);

// The bits of one frame, most significant first. A read past the end sets `exhausted` and moves
// the position to the end.
struct FlacBitReader {
    const std::uint8_t* bytes = nullptr;
    std::uint64_t bitLength = 0;
    std::uint64_t position = 0;
    bool exhausted = false;

    std::uint64_t ReadBits(unsigned n);
    void SkipBits(std::uint64_t n);
    std::uint64_t ReadUnary();
    // False for a residual that cannot be valid; running out of bits only sets `exhausted`.
    bool SkipResidual(std::uint32_t blockSize, std::uint32_t order);
};

class FlacFrameScanner {
public:
    static constexpr std::uint64_t kWindow = 16;

    FlacStreamInfo streamInfo;
    std::uint64_t maxFrameBytes = 0;
    std::uint64_t position = 0;  // stream offset of the next byte to enter the window
    std::array<std::uint8_t, kWindow> window{};
    std::uint64_t windowCount = 0;
    bool started = false;
    FlacFrameHeader firstHeader;
    FlacFrameHeader current;
    std::uint64_t frameStart = 0;
    std::uint16_t crc = 0;
    std::vector<std::uint8_t> frameBytes;  // at most maxFrameBytes + 1
    std::uint64_t workUsed = 0;
    std::uint64_t samples = 0;
    std::uint64_t frames = 0;
    std::uint64_t lastFrameEnd = 0;
    std::uint64_t endCandidate = 0;
    std::uint64_t finalEnd = 0;

    // Examines the stream position `offset`, the first of the `length` (1..16) bytes held in the
    // window. False: this cannot be a FLAC stream.
    [[nodiscard]] bool Step(std::uint64_t offset, std::uint64_t length, bool flush);
    // Whether the frame whose first `count` bytes are given may end after `length` bytes; false
    // only when its subframes need more bits (or the walk's work budget is spent).
    [[nodiscard]] bool FrameFitsLength(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t length);

    // One byte behind the window's last: steps the window's first position when the window is
    // full (flush set). False when that step fails.
    [[nodiscard]] bool Push(std::uint8_t byte);
    // Push for each of `count` bytes until the end is decided; returns how many were taken in.
    // `failed`: a step failed.
    [[nodiscard]] std::uint64_t PushRun(const std::uint8_t* bytes, std::uint64_t count, bool& failed);
    // Steps every position still in the window (flush clear) until the end is decided, then
    // empties the window. False when a step fails.
    [[nodiscard]] bool Drain();
    // The frame in progress, with the bytes still in the window, ends exactly at `position`. Uses
    // the work budget as a step would; const callers get a copy of the budget.
    [[nodiscard]] bool InProgressEndsHere() const;

private:
    void TakeByte(std::uint8_t byte);
    [[nodiscard]] bool FrameOutgrown();
    [[nodiscard]] std::uint64_t TrailingTagLength(const std::uint8_t* w, std::uint64_t length) const;
    [[nodiscard]] bool TotalReachedWithCurrent() const;
};

}  // namespace velmora::engine::formats::audio
