#pragma once
// Helpers of the MP3, AAC, FLAC and APE tests: the tool-made samples of
// tests/fixtures/gen/audio_streams.sh, hand-built frames, and one candidate carved the way the
// engine does it, checked to give the same answer however the bytes are split.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/carve/format_module.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/format_probe.h"
#include "support/split_feed.h"
#include "tag_builder.h"

namespace velmora::test::audio {

// audio_streams/<name>; empty when missing.
inline Bytes StreamSample(const std::string& name) {
    return ReadFixture(L"audio_streams/" + platform::Utf8ToWide(name));
}

inline Bytes Noise(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(count);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

inline Bytes Concat(Bytes a, const Bytes& b) {
    Append(a, b);
    return a;
}

inline const engine::carve::IFormatModule& Module(const std::string& name) {
    const engine::carve::IFormatModule* m = ModuleNamed(name);
    if (m == nullptr) throw std::runtime_error("module not registered: " + name);
    return *m;
}

// The one-chunk answer; a split that answers differently fails the test with `what`.
inline SplitAnswer CarveAllWays(const engine::carve::IFormatModule& module, const Bytes& bytes, const std::string& what,
                                bool checkSplits = true) {
    if (checkSplits) {
        const std::string mismatch = SplitMismatch(module, bytes);
        EXPECT_EQ(mismatch, "") << what;
    }
    return FeedSplit(module, bytes, bytes.empty() ? 1 : bytes.size());
}

inline std::string Narrow(const std::wstring& text) { return platform::WideToUtf8(text); }

// MPEG-1 layer III, 128 kbit/s: 417 bytes at 44.1 kHz, 384 at 48 kHz. `xing` puts "Xing" where
// the first frame of a VBR file carries it.
inline Bytes MpegFrames(int count, bool xing = false, std::uint8_t rateByte = 0x90) {
    Bytes out;
    for (int i = 0; i < count; ++i) {
        Bytes frame{0xFF, 0xFB, rateByte, 0x64};
        const std::size_t size = rateByte == 0x94 ? 384 : 417;
        frame.resize(size, 0);
        for (std::size_t j = 40; j < size; ++j) frame[j] = static_cast<std::uint8_t>((j * 7 + i) & 0x7F);
        if (xing && i == 0) {
            frame[36] = 'X';
            frame[37] = 'i';
            frame[38] = 'n';
            frame[39] = 'g';
        }
        Append(out, frame);
    }
    return out;
}

// ADTS frames of MPEG-4 AAC LC, 44.1 kHz stereo, 200 bytes each.
inline Bytes AdtsFrames(int count) {
    Bytes out;
    for (int i = 0; i < count; ++i) {
        Bytes frame{0xFF, 0xF1, 0x50, 0x80, 200 >> 3, ((200 & 7) << 5) | 0x1F, 0xFC};
        frame.resize(200, static_cast<std::uint8_t>(0x21 + i));
        Append(out, frame);
    }
    return out;
}

}  // namespace velmora::test::audio
