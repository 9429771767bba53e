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
    return ReadFixture(L"audio_containers/" + platform::Utf8ToWide(name));
}

// A chunk of the RIFF and IFF families: the four-character id, the size in the given byte order,
// the payload and, where the family pads, a zero after an odd payload.
inline Bytes ChunkOf(const std::string& id, const Bytes& payload, bool bigEndian, bool pad = true) {
    Bytes b = B(id);
    b.resize(8);
    if (bigEndian) {
        Be32(b, 4, static_cast<std::uint32_t>(payload.size()));
    } else {
        U32(b, 4, static_cast<std::uint32_t>(payload.size()));
    }
    b = Cat(b, payload);
    if (pad && (payload.size() & 1) != 0) b.push_back(0);
    return b;
}

inline Bytes Cut(const Bytes& b, std::size_t size) { return Bytes(b.begin(), b.begin() + std::min(size, b.size())); }

}  // namespace velmora::test
