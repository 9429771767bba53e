/*
 * Runs a parser over the same bytes in different chunkings and reduces each run to a SplitAnswer
 * that can be compared. SplitMismatch takes the one-chunk run as the reference and stops at the
 * first split that disagrees.
 */
#include "support/split_feed.h"

#include <algorithm>
#include <random>

#include "support/format_probe.h"

namespace velmora::test {

SplitAnswer FeedSplit(const engine::carve::IFormatModule& module, const std::vector<std::uint8_t>& bytes,
                      std::uint64_t step, std::uint32_t seed, std::uint64_t randomMax) {
    std::mt19937 rng(seed);
    // The upper bound is at least 1 because the distribution needs a valid range, and fixed-step
    // splits pass a randomMax of 0.
    std::uniform_int_distribution<std::uint64_t> size(1, std::max<std::uint64_t>(1, randomMax));
    const ParseOutcome fed = ParseInChunks(module, bytes, [&](std::uint64_t) { return step != 0 ? step : size(rng); });
    SplitAnswer out;
    out.header = fed.header;
    out.result = fed.result;
    out.length = fed.length;
    out.match = fed.match;
    // Without a parser, or after a reject, endConfidence stays 0.
    if (fed.parser && fed.result != engine::carve::FeedResult::kReject) out.endConfidence = fed.parser->EndConfidence();
    return out;
}

std::string SplitMismatch(const engine::carve::IFormatModule& module, const std::vector<std::uint8_t>& bytes) {
    // Empty input uses step 1, since a step of 0 would select random sizes.
    const SplitAnswer whole = FeedSplit(module, bytes, bytes.empty() ? 1 : bytes.size());
    struct Split {
        std::uint64_t step;
        std::uint32_t seed;
        std::uint64_t randomMax;
    };
    for (const Split s : {Split{1, 0, 0}, Split{2, 0, 0}, Split{0, 7, 17}, Split{0, 11, 300}, Split{0, 13, 5000}}) {
        const SplitAnswer split = FeedSplit(module, bytes, s.step, s.seed, s.randomMax);
        if (!(split == whole)) {
            // Where both results and lengths print alike, the header, match or end confidence
            // differs.
            return "split step " + std::to_string(s.step) + " seed " + std::to_string(s.seed) + ": result " +
                   std::to_string(split.result) + " length " + std::to_string(split.length) + ", one chunk: result " +
                   std::to_string(whole.result) + " length " + std::to_string(whole.length);
        }
    }
    return {};
}

}  // namespace velmora::test
