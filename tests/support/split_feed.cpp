#include "support/split_feed.h"

#include <algorithm>
#include <random>

namespace velmora::test {

SplitAnswer FeedSplit(const engine::carve::IFormatModule& module, const std::vector<std::uint8_t>& bytes,
                      std::uint64_t step, std::uint32_t seed, std::uint64_t randomMax) {
    SplitAnswer out;
    const std::uint64_t window = std::min<std::uint64_t>(bytes.size(), module.Descriptor().headerWindow);
    out.header = !bytes.empty() && module.CheckHeader(bytes.data(), window, out.match);
    auto parser = module.CreateParser(out.match);
    if (!parser) return out;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::uint64_t> size(1, std::max<std::uint64_t>(1, randomMax));
    std::uint64_t at = 0;
    while (at < bytes.size()) {
        const std::uint64_t n = std::min<std::uint64_t>(step != 0 ? step : size(rng), bytes.size() - at);
        std::uint64_t length = 0;
        out.result = parser->Feed(bytes.data() + at, n, &length);
        at += n;
        if (out.result == engine::carve::FeedResult::kComplete) {
            out.length = length;
            parser->Describe(out.match);
            out.endConfidence = parser->EndConfidence();
            return out;
        }
        if (out.result == engine::carve::FeedResult::kReject) return out;
    }
    out.result = 0;
    out.length = parser->Finish(at, out.match);
    out.endConfidence = parser->EndConfidence();
    return out;
}

std::string SplitMismatch(const engine::carve::IFormatModule& module, const std::vector<std::uint8_t>& bytes) {
    const SplitAnswer whole = FeedSplit(module, bytes, bytes.empty() ? 1 : bytes.size());
    struct Split {
        std::uint64_t step;
        std::uint32_t seed;
        std::uint64_t randomMax;
    };
    for (const Split s : {Split{1, 0, 0}, Split{2, 0, 0}, Split{0, 7, 17}, Split{0, 11, 300}, Split{0, 13, 5000}}) {
        const SplitAnswer split = FeedSplit(module, bytes, s.step, s.seed, s.randomMax);
        if (!(split == whole)) {
            return "split step " + std::to_string(s.step) + " seed " + std::to_string(s.seed) + ": result " +
                   std::to_string(split.result) + " length " + std::to_string(split.length) + ", one chunk: result " +
                   std::to_string(whole.result) + " length " + std::to_string(whole.length);
        }
    }
    return {};
}

}  // namespace velmora::test
