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

// Layer II: the quantization of a subband by its allocation index, as a count of steps (0: the
// subband codes no samples), with the index's width in bits (ISO/IEC 11172-3 tables B.2a to B.2d,
// ISO/IEC 13818-3 table B.1 for the lower sample rates).
constexpr std::uint16_t kStepsLowBands[16] = {0, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};
constexpr std::uint16_t kStepsMiddleBands[16] = {0, 3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 65535};
constexpr std::uint16_t kStepsUpperBands[8] = {0, 3, 5, 7, 9, 15, 31, 65535};
constexpr std::uint16_t kStepsTopBands[4] = {0, 3, 5, 65535};
constexpr std::uint16_t kStepsNarrowLow[16] = {0, 3, 5, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767};
constexpr std::uint16_t kStepsNarrowHigh[8] = {0, 3, 5, 9, 15, 31, 63, 127};
constexpr std::uint16_t kStepsHalfRateLow[16] = {0, 3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383};
constexpr std::uint16_t kStepsHalfRateTop[4] = {0, 3, 5, 9};

struct Allocation {
    unsigned bits = 0;
    const std::uint16_t* steps = nullptr;
};

enum class LayerTwoTable : std::uint8_t { wide27, wide30, narrow8, narrow12, halfRate };

// The table a layer II frame codes its bit allocation with: MPEG-2's lower sample rates have one
// of their own; MPEG-1 chooses by sample rate and the bit rate of each channel.
LayerTwoTable TableOf(const MpegFrameInfo& f) {
    if (f.version != 1) return LayerTwoTable::halfRate;
    const std::uint32_t perChannel = f.bitRate / 1000 / (f.channelMode == 3 ? 1 : 2);
    if (perChannel <= 48) return f.sampleRate == 32000 ? LayerTwoTable::narrow12 : LayerTwoTable::narrow8;
    if (perChannel <= 80 || f.sampleRate == 48000) return LayerTwoTable::wide27;
    return LayerTwoTable::wide30;
}

unsigned Subbands(LayerTwoTable t) {
    switch (t) {
        case LayerTwoTable::wide27:
            return 27;
        case LayerTwoTable::narrow8:
            return 8;
        case LayerTwoTable::narrow12:
            return 12;
        case LayerTwoTable::wide30:
        case LayerTwoTable::halfRate:
            break;
    }
    return 30;
}

Allocation AllocationOf(LayerTwoTable t, unsigned subband) {
    if (t == LayerTwoTable::halfRate) {
        if (subband < 4) return {4, kStepsHalfRateLow};
        return subband < 11 ? Allocation{3, kStepsNarrowHigh} : Allocation{2, kStepsHalfRateTop};
    }
    if (t == LayerTwoTable::narrow8 || t == LayerTwoTable::narrow12) {
        return subband < 2 ? Allocation{4, kStepsNarrowLow} : Allocation{3, kStepsNarrowHigh};
    }
    if (subband < 3) return {4, kStepsLowBands};
    if (subband < 11) return {4, kStepsMiddleBands};
    return subband < 23 ? Allocation{3, kStepsUpperBands} : Allocation{2, kStepsTopBands};
}

// The bits of one frame, most significant first; a read past the end sets `exhausted`.
struct FrameBits {
    const std::uint8_t* bytes = nullptr;
    std::uint64_t bitLength = 0;
    std::uint64_t position = 0;
    bool exhausted = false;

    std::uint32_t Read(unsigned n) {
        if (bitLength - position < n) {
            exhausted = true;
            position = bitLength;
            return 0;
        }
        std::uint32_t value = 0;
        for (unsigned i = 0; i < n; ++i, ++position) {
            value = (value << 1) | ((bytes[position >> 3] >> (7 - (position & 7))) & 1u);
        }
        return value;
    }
};

// Three samples of a subband with `steps` quantization steps: one grouped code for 3, 5 and 9
// steps, else three codes of the steps' width. False for a code no step has.
bool ReadSampleTriple(FrameBits& r, std::uint32_t steps) {
    if (steps == 3 || steps == 5 || steps == 9) {
        const unsigned width = steps == 3 ? 5 : steps == 5 ? 7 : 10;
        return r.Read(width) < steps * steps * steps;
    }
    unsigned width = 0;
    while ((1u << width) <= steps) ++width;
    for (int i = 0; i < 3; ++i) {
        if (r.Read(width) >= steps) return false;
    }
    return true;
}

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

bool EndsWithEndElement(const std::uint8_t* bytes, std::uint64_t count) {
    if (bytes == nullptr || count == 0 || bytes[count - 1] == 0) return false;
    const std::uint32_t last = bytes[count - 1];
    const std::uint32_t tail = (count >= 2 ? std::uint32_t{bytes[count - 2]} << 8 : 0) | last;
    unsigned zeros = 0;
    while (((last >> zeros) & 1u) == 0) ++zeros;
    return ((tail >> zeros) & 7u) == 7u;
}

std::uint64_t LayerTwoSoundBits(const std::uint8_t* frame, std::uint64_t length) {
    MpegFrameInfo f;
    if (frame == nullptr || length < 4 || !ParseMpegAudioHeader(frame, f) || f.layer != 2) return 0;
    const LayerTwoTable table = TableOf(f);
    const unsigned subbands = Subbands(table);
    const unsigned channels = f.channelMode == 3 ? 1 : 2;
    // Joint stereo codes the subbands from its bound up once for both channels.
    const unsigned bound = f.channelMode == 1 ? std::min(subbands, 4u * (((frame[3] >> 4) & 3u) + 1)) : subbands;
    FrameBits r{frame, std::min<std::uint64_t>(length, f.frameLength) * 8, 32u + (f.hasCrc != 0 ? 16u : 0u)};
    std::uint16_t steps[2][32] = {};
    for (unsigned sb = 0; sb < subbands; ++sb) {
        const Allocation a = AllocationOf(table, sb);
        for (unsigned ch = 0; ch < channels; ++ch) {
            steps[ch][sb] = sb < bound || ch == 0 ? a.steps[r.Read(a.bits)] : steps[0][sb];
        }
    }
    std::uint8_t selection[2][32] = {};
    for (unsigned sb = 0; sb < subbands; ++sb) {
        for (unsigned ch = 0; ch < channels; ++ch) {
            if (steps[ch][sb] != 0) selection[ch][sb] = static_cast<std::uint8_t>(r.Read(2));
        }
    }
    // Three, two or one scale factors by the selection, six bits each; the format's table of them
    // ends at index 62.
    constexpr unsigned kScaleFactors[4] = {3, 2, 1, 2};
    for (unsigned sb = 0; sb < subbands; ++sb) {
        for (unsigned ch = 0; ch < channels; ++ch) {
            for (unsigned i = 0; steps[ch][sb] != 0 && i < kScaleFactors[selection[ch][sb]]; ++i) {
                if (r.Read(6) == 63) return 0;
            }
        }
    }
    for (unsigned granule = 0; granule < 12; ++granule) {
        for (unsigned sb = 0; sb < subbands; ++sb) {
            for (unsigned ch = 0; ch < (sb < bound ? channels : 1u); ++ch) {
                if (steps[ch][sb] != 0 && !ReadSampleTriple(r, steps[ch][sb])) return 0;
            }
        }
    }
    return r.exhausted ? 0 : r.position;
}

bool CodingShowsFrameEnd(const std::uint8_t* frame, std::uint64_t length, std::uint64_t tail) {
    const ByteView v(frame, length);
    if (frame == nullptr || tail == 0 || tail > length || !v.Fits(0, 7)) return false;
    AdtsFrameInfo adts;
    if (ParseAdtsHeader(frame, adts)) {
        const bool blocksWithCrcs = adts.headerLength == 9 && (v.LoadU8(6) & 3) != 0;
        if (blocksWithCrcs || length <= adts.headerLength) return false;
        const std::uint64_t last = std::min<std::uint64_t>(length - adts.headerLength, 2);
        return EndsWithEndElement(frame + length - last, last);
    }
    const std::uint64_t before = length - tail;
    if (LayerTwoSoundBits(frame, length) <= before * 8) return false;
    for (std::uint64_t i = before; i < length; ++i) {
        if (frame[i] != 0) return true;
    }
    return false;
}

std::uint64_t LastFrameStart(const std::uint8_t* bytes, std::uint64_t size) {
    const ByteView v(bytes, size);
    MpegFrameInfo firstMpeg;
    AdtsFrameInfo firstAdts;
    const bool adts = v.Fits(0, 7) && ParseAdtsHeader(bytes, firstAdts);
    if (!adts && !(v.Fits(0, 4) && ParseMpegAudioHeader(bytes, firstMpeg))) return size;
    std::uint64_t at = 0;
    std::uint64_t last = size;
    while (at < size) {
        MpegFrameInfo mpeg;
        AdtsFrameInfo frame;
        std::uint64_t frameLength = 0;
        if (adts && v.Fits(at, 7) && ParseAdtsHeader(bytes + at, frame) && SameAdtsStream(firstAdts, frame)) {
            frameLength = frame.frameLength;
        } else if (!adts && v.Fits(at, 4) && ParseMpegAudioHeader(bytes + at, mpeg) && SameMpegStream(firstMpeg, mpeg)) {
            frameLength = mpeg.frameLength;
        }
        if (frameLength == 0) return size;
        last = at;
        at += frameLength;
    }
    return at == size ? last : size;
}

bool SameMpegStream(const MpegFrameInfo& a, const MpegFrameInfo& b) {
    return a.version == b.version && a.layer == b.layer && a.sampleRate == b.sampleRate;
}

bool SameAdtsStream(const AdtsFrameInfo& a, const AdtsFrameInfo& b) {
    return a.mpegVersionBit == b.mpegVersionBit && a.profile == b.profile && a.samplingIndex == b.samplingIndex &&
           a.channelConfig == b.channelConfig;
}

}  // namespace velmora::engine::formats::audio
