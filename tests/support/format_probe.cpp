/*
 * Runs a format module's header check and parser over bytes in memory and gathers what they report
 * in a ParseOutcome. ParseInChunks does the work; the other Parse functions differ in the chunk
 * sizes they give it, so the same bytes can be parsed under different splits.
 */
#include "support/format_probe.h"

#include <algorithm>
#include <random>

#include "engine/carve/format_registry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test {

const engine::carve::IFormatModule* ModuleNamed(const std::string& name) {
    for (const engine::carve::IFormatModule* m : engine::carve::FormatModules()) {
        if (m->Descriptor().name == name) return m;
    }
    return nullptr;
}

ParseOutcome ParseInChunks(const engine::carve::IFormatModule& module, const std::vector<std::uint8_t>& bytes,
                           const std::function<std::uint64_t(std::uint64_t left)>& nextChunk,
                           engine::carve::IParseHelpers* helpers) {
    ParseOutcome out;
    const std::uint64_t window = std::min<std::uint64_t>(bytes.size(), module.Descriptor().headerWindow);
    // Empty input never reaches CheckHeader. A failed check is only recorded: the parser is still
    // created and fed.
    out.header = !bytes.empty() && module.CheckHeader(bytes.data(), window, out.match);
    out.parser = module.CreateParser(out.match);
    if (!out.parser) return out;
    if (helpers != nullptr) out.parser->UseHelpers(helpers);
    std::uint64_t at = 0;
    while (at < bytes.size()) {
        const std::uint64_t left = bytes.size() - at;
        // At least 1, so a callback returning 0 cannot stall the loop, and at most what is left.
        const std::uint64_t n = std::clamp<std::uint64_t>(nextChunk(left), 1, left);
        std::uint64_t length = 0;
        out.result = out.parser->Feed(bytes.data() + at, n, &length);
        at += n;
        out.fed = at;
        if (out.result == engine::carve::FeedResult::kComplete) {
            // The length comes from the parser, while `fed` counts the whole last chunk, even
            // bytes beyond the file's end.
            out.length = length;
            out.parser->Describe(out.match);
            return out;
        }
        if (out.result == engine::carve::FeedResult::kReject) return out;
    }
    // The input ran out without a verdict, so Finish settles the length; a rejected parse never
    // gets here.
    out.length = out.parser->Finish(out.fed, out.match);
    return out;
}

ParseOutcome ParseWhole(const engine::carve::IFormatModule& module, const std::vector<std::uint8_t>& bytes,
                        std::uint32_t seed, engine::carve::IParseHelpers* helpers) {
    // Seed 0 feeds everything at once; another seed gives a repeatable run of sizes from 1 to
    // 65536.
    if (seed == 0) return ParseInSteps(module, bytes, 0, helpers);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::uint64_t> size(1, 65536);
    return ParseInChunks(module, bytes, [&](std::uint64_t) { return size(rng); }, helpers);
}

ParseOutcome ParseCutAt(const engine::carve::IFormatModule& module, const std::vector<std::uint8_t>& bytes,
                        std::uint64_t at) {
    // The lambda keeps `first` between calls: 100 bytes cut at 30 go in as 30 and 70. A cut at 0,
    // or at or past the end, gives one chunk.
    return ParseInChunks(module, bytes, [at, first = true](std::uint64_t left) mutable {
        const std::uint64_t n = first && at > 0 ? at : left;
        first = false;
        return n;
    });
}

ParseOutcome ParseInSteps(const engine::carve::IFormatModule& module, const std::vector<std::uint8_t>& bytes,
                          std::uint64_t step, engine::carve::IParseHelpers* helpers) {
    return ParseInChunks(module, bytes, [step](std::uint64_t left) { return step == 0 ? left : step; }, helpers);
}

std::vector<std::uint8_t> CarveSample(const std::string& file) {
    return ReadFixture(L"carve/samples/" + platform::Utf8ToWide(file));
}

}  // namespace velmora::test
