#include "engine/formats/audio/audio_frames.h"

#include <algorithm>

#include "engine/base/byte_view.h"

namespace velmora::engine::formats::audio {
namespace {

// Bit rates in kbit/s by bit-rate index (ISO/IEC 11172-3 and 13818-3); index 0 (free format)
// and 15 are refused before the lookup.
constexpr std::uint16_t kMpeg1Layer1[16] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0};
constexpr std::uint16_t kMpeg1Layer2[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
constexpr std::uint16_t kMpeg1Layer3[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr std::uint16_t kMpeg2Layer1[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0};
constexpr std::uint16_t kMpeg2Layer23[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};

constexpr std::uint32_t kMpeg1Rates[3] = {44100, 48000, 32000};
constexpr std::uint32_t kMpeg2Rates[3] = {22050, 24000, 16000};
constexpr std::uint32_t kMpeg25Rates[3] = {11025, 12000, 8000};

std::uint32_t U24Be(ByteView v, std::uint64_t at) { return (v.LoadU32Be(at) >> 8) & 0xFFFFFFu; }

// The offset of the "Xing" or "Info" header in a first frame: behind the header, its CRC and the
// side information.
std::uint64_t XingOffset(const MpegFrameInfo& info) {
    const bool mono = info.channelMode == 3;
    const std::uint64_t side = info.version == 1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    return 4 + side + (info.hasCrc != 0 ? 2 : 0);
}

struct Crc16Table {
    std::uint16_t entries[256] = {};
    constexpr Crc16Table() {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned crc = i;
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001u : crc >> 1;
            entries[i] = static_cast<std::uint16_t>(crc);
        }
    }
};
constexpr Crc16Table kCrc16;

// The encoder's tag: a 9-byte version text, then 27 bytes of settings, the stream length at 28,
// the music CRC at 32 and the tag's own CRC at 34.
constexpr std::uint64_t kEncoderTagBytes = 36;

}  // namespace

bool ParseMpegAudioHeader(const std::uint8_t* b, MpegFrameInfo& info) {
    if (b == nullptr || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
    const unsigned versionBits = b[1] & 0x18;
    const unsigned layerBits = b[1] & 0x06;
    if (versionBits == 0x08 || layerBits == 0) return false;
    const unsigned rateIndex = b[2] >> 4;
    const unsigned sampleIndex = (b[2] >> 2) & 3;
    if (rateIndex == 0 || rateIndex == 15 || sampleIndex == 3 || (b[3] & 3) == 2) return false;

    MpegFrameInfo f;
    f.version = versionBits == 0x18 ? 1 : versionBits == 0x10 ? 2 : 25;
    f.layer = static_cast<std::uint8_t>(4 - ((b[1] >> 1) & 3));
    f.hasCrc = static_cast<std::uint8_t>(1 - (b[1] & 1));
    f.channelMode = static_cast<std::uint8_t>(b[3] >> 6);
    const std::uint32_t* rates = f.version == 1 ? kMpeg1Rates : f.version == 2 ? kMpeg2Rates : kMpeg25Rates;
    f.sampleRate = rates[sampleIndex];
    const std::uint16_t* table = nullptr;
    if (f.version == 1) {
        table = f.layer == 1 ? kMpeg1Layer1 : f.layer == 2 ? kMpeg1Layer2 : kMpeg1Layer3;
    } else {
        table = f.layer == 1 ? kMpeg2Layer1 : kMpeg2Layer23;
    }
    const std::uint32_t kbps = table[rateIndex];
    f.bitRate = kbps * 1000;
    const std::uint32_t padding = (b[2] >> 1) & 1;
    if (f.layer == 1) {
        f.frameLength = (12000 * kbps / f.sampleRate + padding) * 4;
    } else if (f.layer == 3 && f.version != 1) {
        f.frameLength = 72000 * kbps / f.sampleRate + padding;
    } else {
        f.frameLength = 144000 * kbps / f.sampleRate + padding;
    }
    if (f.frameLength < 24) return false;
    info = f;
    return true;
}

bool ParseAdtsHeader(const std::uint8_t* b, AdtsFrameInfo& info) {
    if (b == nullptr || b[0] != 0xFF || (b[1] & 0xF6) != 0xF0) return false;
    AdtsFrameInfo f;
    f.mpegVersionBit = static_cast<std::uint8_t>((b[1] >> 3) & 1);
    f.profile = static_cast<std::uint8_t>(b[2] >> 6);
    f.samplingIndex = static_cast<std::uint8_t>((b[2] >> 2) & 0xF);
    if (f.samplingIndex > 12) return false;
    // MPEG-2 AAC has no fourth profile (MPEG-4 uses the value for LTP).
    if (f.mpegVersionBit != 0 && f.profile == 3) return false;
    f.channelConfig = static_cast<std::uint8_t>(((b[2] & 1) << 2) | (b[3] >> 6));
    f.frameLength = (static_cast<std::uint32_t>(b[3] & 3) << 11) | (static_cast<std::uint32_t>(b[4]) << 3) | (b[5] >> 5);
    f.headerLength = (b[1] & 1) != 0 ? 7 : 9;
    if (f.frameLength <= f.headerLength) return false;
    info = f;
    return true;
}

bool ParseFlacStreamInfo(const std::uint8_t* bytes, FlacStreamInfo& info) {
    const ByteView v(bytes, 34);
    if (bytes == nullptr) return false;
    FlacStreamInfo s;
    s.minBlockSize = v.LoadU16Be(0);
    s.maxBlockSize = v.LoadU16Be(2);
    s.minFrameSize = U24Be(v, 4);
    s.maxFrameSize = U24Be(v, 7);
    const std::uint64_t packed = v.LoadU64Be(10);
    s.sampleRate = static_cast<std::uint32_t>(packed >> 44);
    s.channels = static_cast<std::uint32_t>((packed >> 41) & 7) + 1;
    s.bitsPerSample = static_cast<std::uint32_t>((packed >> 36) & 31) + 1;
    s.totalSamples = packed & 0xFFFFFFFFFull;
    if (s.minBlockSize < 16 || s.maxBlockSize < s.minBlockSize) return false;
    if (s.minFrameSize != 0 && s.maxFrameSize != 0 && s.minFrameSize > s.maxFrameSize) return false;
    if (s.sampleRate == 0 || s.sampleRate > 655350 || s.bitsPerSample < 4) return false;
    info = s;
    return true;
}

VbrHeader ReadVbrHeader(const std::uint8_t* frame, std::uint64_t size, const MpegFrameInfo& info) {
    const ByteView v(frame, size);
    VbrHeader out;
    const std::uint64_t xing = XingOffset(info);
    if (v.Matches(xing, "Xing") || v.Matches(xing, "Info")) {
        out.present = true;
        const std::uint32_t flags = v.LoadU32Be(xing + 4);
        const std::uint64_t bytesAt = xing + 8 + ((flags & 1) != 0 ? 4 : 0);
        if ((flags & 2) != 0 && v.Fits(bytesAt, 4)) out.streamBytes = v.LoadU32Be(bytesAt);
    } else if (v.Matches(36, "VBRI")) {
        out.present = true;
        if (v.Fits(46, 4)) out.streamBytes = v.LoadU32Be(46);
    }
    return out;
}

EncoderTag ReadEncoderTag(const std::uint8_t* frame, std::uint64_t size, const MpegFrameInfo& info) {
    const ByteView v(frame, std::min<std::uint64_t>(size, info.frameLength));
    EncoderTag out;
    const std::uint64_t xing = XingOffset(info);
    if (!v.Matches(xing, "Xing") && !v.Matches(xing, "Info")) return out;
    // The tag stands behind the frame count, byte count, table of contents and quality, each
    // present when its flag is.
    const std::uint32_t flags = v.LoadU32Be(xing + 4);
    if ((flags & ~0xFu) != 0) return out;
    const std::uint64_t tag = xing + 8 + ((flags & 1) != 0 ? 4 : 0) + ((flags & 2) != 0 ? 4 : 0) +
                              ((flags & 4) != 0 ? 100 : 0) + ((flags & 8) != 0 ? 4 : 0);
    if (!v.Fits(tag, kEncoderTagBytes)) return out;
    if (EncoderTagCrc16(0, frame, tag + 34) != v.LoadU16Be(tag + 34)) return out;
    out.present = true;
    out.end = tag + kEncoderTagBytes;
    out.streamBytes = v.LoadU32Be(tag + 28);
    out.musicCrc = v.LoadU16Be(tag + 32);
    return out;
}

std::uint16_t EncoderTagCrc16(std::uint16_t crc, const std::uint8_t* bytes, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrc16.entries[(crc ^ bytes[i]) & 0xFF]);
    return crc;
}

bool SameMpegStream(const MpegFrameInfo& a, const MpegFrameInfo& b) {
    return a.version == b.version && a.layer == b.layer && a.sampleRate == b.sampleRate;
}

bool SameAdtsStream(const AdtsFrameInfo& a, const AdtsFrameInfo& b) {
    return a.mpegVersionBit == b.mpegVersionBit && a.profile == b.profile && a.samplingIndex == b.samplingIndex &&
           a.channelConfig == b.channelConfig;
}

}  // namespace velmora::engine::formats::audio
