#pragma once
// The frame and block headers of the plain audio streams: MPEG audio frames (MPEG-1, 2 and 2.5,
// layers I to III), ADTS frames of AAC, and the FLAC STREAMINFO block. Decode, then validate;
// each parser reads only the bytes it is given and answers false for anything out of range.
#include <cstdint>

namespace velmora::engine::formats::audio {

struct MpegFrameInfo {
    std::uint8_t version = 0;  // 1 MPEG-1, 2 MPEG-2, 25 MPEG-2.5
    std::uint8_t layer = 0;    // 1..3
    std::uint8_t channelMode = 0;  // 3 single channel
    std::uint8_t hasCrc = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t bitRate = 0;     // bit/s
    std::uint32_t frameLength = 0; // bytes, padding included
};

struct AdtsFrameInfo {
    std::uint8_t mpegVersionBit = 0;
    std::uint8_t profile = 0;
    std::uint8_t samplingIndex = 0;
    std::uint8_t channelConfig = 0;
    std::uint8_t headerLength = 0;  // 7, or 9 with a CRC
    std::uint32_t frameLength = 0;
};

struct FlacStreamInfo {
    std::uint32_t minBlockSize = 0;
    std::uint32_t maxBlockSize = 0;
    std::uint32_t minFrameSize = 0;  // 0: not given
    std::uint32_t maxFrameSize = 0;  // 0: not given
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    std::uint32_t bitsPerSample = 0;
    std::uint64_t totalSamples = 0;  // 0: not given
};

// The "Xing" or "Info" header behind the side information of a stream's first frame, or the
// "VBRI" header at its byte 36: whether one is there, and the length it declares for the whole
// frame stream, the frame that holds it included (0: none declared).
struct VbrHeader {
    bool present = false;
    std::uint64_t streamBytes = 0;
};
// Bytes of the first frame a VBR header is read from (fewer when the frame is shorter): enough for
// the "Xing" or "Info" header with all four of its fields and the encoder's tag behind it.
inline constexpr std::uint64_t kVbrHeaderBytes = 200;

// The encoder's tag that LAME (and encoders after its example) writes behind a full "Xing" or
// "Info" header: the length of the frame stream from the first frame on, and a CRC-16 of the
// frames after the first up to that length. Taken only when the tag's own CRC, over the frame's
// bytes before it, holds.
struct EncoderTag {
    bool present = false;
    std::uint64_t end = 0;          // the tag's end, from the frame's start
    std::uint64_t streamBytes = 0;  // the first frame included, tags excluded
    std::uint16_t musicCrc = 0;
};

// Four header bytes. Free-format streams (bit-rate index 0) are not accepted.
[[nodiscard]] bool ParseMpegAudioHeader(const std::uint8_t* bytes, MpegFrameInfo& info);
// Six header bytes.
[[nodiscard]] bool ParseAdtsHeader(const std::uint8_t* bytes, AdtsFrameInfo& info);
// The 34-byte body of a STREAMINFO block.
[[nodiscard]] bool ParseFlacStreamInfo(const std::uint8_t* bytes, FlacStreamInfo& info);

// `frame` holds the first `size` bytes of a stream's first frame, described by `info`.
[[nodiscard]] VbrHeader ReadVbrHeader(const std::uint8_t* frame, std::uint64_t size, const MpegFrameInfo& info);

// The encoder's tag inside the first `size` bytes of a stream's first frame; `present` false when
// there is none or its CRC fails.
[[nodiscard]] EncoderTag ReadEncoderTag(const std::uint8_t* frame, std::uint64_t size, const MpegFrameInfo& info);
// The CRC-16 of the encoder's tag (polynomial 0x8005, bits reflected, starting at 0), continued
// from `crc` over `count` bytes.
[[nodiscard]] std::uint16_t EncoderTagCrc16(std::uint16_t crc, const std::uint8_t* bytes, std::uint64_t count);

// Whether the last bytes of an AAC raw data block (`count` of them, at most the final two are
// looked at) end it as the format does: the END element (ID 7, three one bits) and zero bits to
// the end of its byte.
[[nodiscard]] bool EndsWithEndElement(const std::uint8_t* bytes, std::uint64_t count);

// Where the coded sound of a whole MPEG audio layer II frame (its first `length` bytes, the
// header included) ends, in bits from the frame's start: the bit allocations of the table its
// version, bit rate, sample rate and channels select, the scale factor selections, the scale
// factors and the samples of its twelve granules. 0 where the bytes cannot code sound so: a scale
// factor index of 63, which the format's table lacks, a sample code that no quantization step of
// its subband has (the all-ones code of a step count 2^n - 1, a grouped code of three samples
// beyond the last), or sound running past the frame. Its bits behind that end are ancillary
// data, which nothing checks.
[[nodiscard]] std::uint64_t LayerTwoSoundBits(const std::uint8_t* frame, std::uint64_t length);

// Whether the coding of a whole ADTS or MPEG audio frame (`frame`, `length` bytes from its header
// on) shows its last `tail` bytes to be its own, where nothing else would: its AAC raw data block
// ends with the END element (frames with a CRC behind each of several blocks end with a CRC
// instead, and show nothing), or its layer II samples are coded into those bytes, which are not
// all zeros (an unwritten disk's zeros code possible sound as well). Layer I and III frames show
// nothing so.
[[nodiscard]] bool CodingShowsFrameEnd(const std::uint8_t* frame, std::uint64_t length, std::uint64_t tail);

// Where the last of the ADTS or MPEG audio frames that fill `size` bytes begins, the frames walked
// from the first byte by the lengths their headers give, each of the first one's stream; `size`
// when they do not end exactly there.
[[nodiscard]] std::uint64_t LastFrameStart(const std::uint8_t* bytes, std::uint64_t size);

// Two MPEG frames belong to one stream when version, layer and sample rate agree.
[[nodiscard]] bool SameMpegStream(const MpegFrameInfo& a, const MpegFrameInfo& b);
// Two ADTS frames belong to one stream when ID bit, profile, sampling index and channels agree.
[[nodiscard]] bool SameAdtsStream(const AdtsFrameInfo& a, const AdtsFrameInfo& b);

}  // namespace velmora::engine::formats::audio
