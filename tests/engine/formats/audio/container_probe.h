#pragma once
// What the WAV, AIFF, Ogg, AMR, MIDI and M4A tests share: the tool-made recordings of
// tests/fixtures/gen/audio_containers.sh, beside the carving helpers of the stream tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "stream_samples.h"
#include "support/byte_build.h"

namespace velmora::test {

using audio::CarveAllWays;
using audio::Narrow;

// audio_containers/<name>; empty when missing.
inline Bytes ContainerSample(const std::string& name) {
    return ReadFixture(L"audio_containers/" + core::Utf8ToWide(name));
}

inline Bytes Cut(const Bytes& b, std::size_t size) { return Bytes(b.begin(), b.begin() + std::min(size, b.size())); }

}  // namespace velmora::test
