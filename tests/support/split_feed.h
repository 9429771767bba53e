#pragma once
// Feeds a format module's parser in chosen chunk sizes, so that a test can show that the answer
// does not depend on where the carving engine's chunk borders fall.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/carve/format_module.h"

namespace velmora::test {

struct SplitAnswer {
    bool header = false;
    std::uint8_t result = 0;   // last Feed answer, 0 when the input ran out
    std::uint64_t length = 0;  // completion length, or Finish's answer
    engine::carve::HeaderMatch match;  // after Describe or Finish
    std::uint8_t endConfidence = 0;

    bool operator==(const SplitAnswer& o) const {
        return header == o.header && result == o.result && length == o.length && match.name == o.match.name &&
               match.extension == o.match.extension && match.flags == o.match.flags &&
               match.category == o.match.category && endConfidence == o.endConfidence;
    }
};

// `step` > 0 feeds chunks of that many bytes; 0 feeds random sizes of 1 to `randomMax` bytes from
// `seed`. The header check sees the module's window, as the engine shows it.
[[nodiscard]] SplitAnswer FeedSplit(const engine::carve::IFormatModule& module, const std::vector<std::uint8_t>& bytes,
                                    std::uint64_t step, std::uint32_t seed = 1, std::uint64_t randomMax = 97);

// Empty when 1-byte, 2-byte and three random splits all give the one-chunk answer; else a line
// naming the first split that differs.
[[nodiscard]] std::string SplitMismatch(const engine::carve::IFormatModule& module,
                                        const std::vector<std::uint8_t>& bytes);

}  // namespace velmora::test
