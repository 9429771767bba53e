#pragma once
// Helpers of the video module tests: tool-made samples, and a candidate carved the way the
// engine does it, fed whole, one byte at a time or in random pieces, with every answer the
// parser gives at the end.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/carve/format_module.h"

namespace velmora::test {

using Bytes = std::vector<std::uint8_t>;

// video/<name> from the fixture folder (tests/fixtures/gen/video_samples.sh); empty when missing.
[[nodiscard]] Bytes VideoSample(const std::string& name);

enum class Split : std::uint8_t { whole, single_bytes, random };

struct Carved {
    bool header = false;
    engine::carve::HeaderMatch match;
    std::uint8_t result = 0;   // the last Feed answer; 0 when the input ran out
    std::uint64_t length = 0;  // on completion, or Finish's answer when the input ran out
    std::uint8_t confidence = 0;
    bool acceptsNested = true;
    std::uint64_t declared = 0;
    std::uint64_t salvage = 0;
};

[[nodiscard]] Carved Carve(const engine::carve::IFormatModule& module, const Bytes& bytes, Split split,
                           std::uint32_t seed = 1);
// Carves whole, byte by byte (files up to 256 KiB) and in three random splittings; every way
// must give the same answer (checked with EXPECT, labelled `what`). Returns the whole-chunk one.
[[nodiscard]] Carved CarveEveryWay(const engine::carve::IFormatModule& module, const Bytes& bytes,
                                   const std::string& what);

[[nodiscard]] Bytes Concat(Bytes a, const Bytes& b);
void PutU32Be(Bytes& b, std::uint64_t at, std::uint32_t value);
[[nodiscard]] std::uint32_t U32BeAt(const Bytes& b, std::uint64_t at);
void AppendU32Be(Bytes& b, std::uint32_t value);
void AppendU64Be(Bytes& b, std::uint64_t value);
void AppendText(Bytes& b, const std::string& text);
// Pseudo-random bytes of a fixed seed.
[[nodiscard]] Bytes NoiseBytes(std::size_t count, std::uint32_t seed);

}  // namespace velmora::test
