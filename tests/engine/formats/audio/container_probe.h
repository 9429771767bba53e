#pragma once
// What the WAV, AIFF, Ogg, AMR, MIDI and M4A tests share: the tool-made recordings of
// tests/fixtures/gen/audio_containers.sh, and one candidate carved whole with the check that
// 1-byte, 2-byte and random splits of the input give the same answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/unicode/utf.h"
#include "support/byte_build.h"
#include "support/fixtures.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {

inline Bytes ContainerSample(const std::string& name) {
    return ReadFixture(L"audio_containers/" + core::Utf8ToWide(name));
}

// The answer for the bytes fed in one chunk, after checking that every split agrees with it.
inline SplitAnswer CarveAllWays(const engine::carve::IFormatModule& module, const Bytes& bytes,
                                const std::string& what) {
    EXPECT_EQ(SplitMismatch(module, bytes), "") << what;
    return FeedSplit(module, bytes, bytes.empty() ? 1 : bytes.size());
}

inline Bytes Cut(const Bytes& b, std::size_t size) { return Bytes(b.begin(), b.begin() + std::min(size, b.size())); }

inline std::string Narrow(const std::wstring& text) { return core::WideToUtf8(text); }

}  // namespace velmora::test
