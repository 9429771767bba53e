#pragma once
// Drives one format module the way the carving engine does, for the format tests: the header
// check over the module's window, then the parser fed in chunks of chosen or random sizes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/carve/format_module.h"

namespace velmora::test {

// The registered module of that name; null when none is.
[[nodiscard]] const engine::carve::IFormatModule* ModuleNamed(const std::string& name);

struct ParseOutcome {
    bool header = false;  // CheckHeader accepted
    engine::carve::HeaderMatch match;
    std::uint8_t result = 0;  // last Feed answer (0 when the input ran out)
    std::uint64_t length = 0;  // reported on completion, or Finish's answer when the input ran out
    std::uint64_t fed = 0;
    std::unique_ptr<engine::carve::IFormatParser> parser;
};

// CheckHeader on the first bytes (at most the module's window), then Feed in chunks of the sizes
// `nextChunk` picks (from the bytes still to feed; at least 1, at most those). When the bytes run
// out before an answer, Finish is asked with everything fed. Describe follows a completion. The
// parser is lent `helpers` when given.
[[nodiscard]] ParseOutcome ParseInChunks(const engine::carve::IFormatModule& module, const std::vector<std::uint8_t>& bytes,
                                         const std::function<std::uint64_t(std::uint64_t left)>& nextChunk,
                                         engine::carve::IParseHelpers* helpers = nullptr);

// `seed` 0 feeds everything at once, any other seed random chunk sizes of 1 byte to 64 KiB.
[[nodiscard]] ParseOutcome ParseWhole(const engine::carve::IFormatModule& module, const std::vector<std::uint8_t>& bytes,
                                      std::uint32_t seed = 0, engine::carve::IParseHelpers* helpers = nullptr);

// In two chunks, the second from `at` on, as the engine ends a Feed at each header found inside
// the file: SamplesAtFeedStart then tells the samples the second began in.
[[nodiscard]] ParseOutcome ParseCutAt(const engine::carve::IFormatModule& module, const std::vector<std::uint8_t>& bytes,
                                      std::uint64_t at);

// Chunks of `step` bytes (0: everything at once).
[[nodiscard]] ParseOutcome ParseInSteps(const engine::carve::IFormatModule& module, const std::vector<std::uint8_t>& bytes,
                                        std::uint64_t step, engine::carve::IParseHelpers* helpers = nullptr);

// A sample made by the carving fixture generator ("j_base.jpg"); empty when missing.
[[nodiscard]] std::vector<std::uint8_t> CarveSample(const std::string& file);

}  // namespace velmora::test
