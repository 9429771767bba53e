/*
 * Drives a format module by hand: header check, parser creation, feeding, then the closing
 * questions, with the answers gathered in one record. The repeated-carve helper runs that path
 * over different chunkings of the same bytes and expects equal answers, so a parser that depends
 * on chunk borders shows up. The remaining helpers load, build and patch big-endian test input.
 */
#include "video_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/carve/segment.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test {

Bytes VideoSample(const std::string& name) { return ReadFixture(L"video/" + platform::Utf8ToWide(name)); }

Carved Carve(const engine::carve::IFormatModule& module, const Bytes& bytes, Split split, std::uint32_t seed) {
    Carved out;
    const std::uint64_t window = std::min<std::uint64_t>(bytes.size(), module.Descriptor().headerWindow);
    out.header = !bytes.empty() && module.CheckHeader(bytes.data(), window, out.match);
    // The parser is made even when the header check failed; header tells the caller which it was.
    // Without a parser the other fields keep their defaults.
    std::unique_ptr<engine::carve::IFormatParser> parser = module.CreateParser(out.match);
    if (!parser) return out;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::uint64_t> piece(1, 70000);
    std::uint64_t at = 0;
    bool answered = false;
    while (at < bytes.size() && !answered) {
        std::uint64_t n = bytes.size() - at;
        if (split == Split::single_bytes) n = 1;
        if (split == Split::random) n = std::min(n, piece(rng));
        std::uint64_t length = 0;
        out.result = parser->Feed(bytes.data() + at, n, &length);
        at += n;
        if (out.result == engine::carve::FeedResult::kComplete) {
            out.length = length;
            parser->Describe(out.match);
            answered = true;
        } else if (out.result == engine::carve::FeedResult::kReject) {
            answered = true;
        }
    }
    out.declared = parser->DeclaredSize();
    const engine::carve::detail::ScanHit nested{};
    out.acceptsNested = parser->AcceptsNestedHeader(nested);
    // Finish is asked only when the input ran out without kComplete or kReject; at then equals the
    // full byte count, and is 0 for empty input.
    if (!answered) out.length = parser->Finish(at, out.match);
    out.confidence = parser->EndConfidence();
    out.salvage = parser->SalvageLength();
    return out;
}

Carved CarveEveryWay(const engine::carve::IFormatModule& module, const Bytes& bytes, const std::string& what) {
    const Carved whole = Carve(module, bytes, Split::whole);
    std::vector<Carved> others;
    // At one Feed call per byte, 256 KiB already means up to 262,144 calls, so larger input skips
    // this way.
    if (bytes.size() <= 256 * 1024) others.push_back(Carve(module, bytes, Split::single_bytes));
    for (std::uint32_t seed : {1u, 2u, 3u}) others.push_back(Carve(module, bytes, Split::random, seed));
    for (const Carved& o : others) {
        EXPECT_EQ(o.result, whole.result) << what;
        EXPECT_EQ(o.length, whole.length) << what;
        EXPECT_EQ(o.confidence, whole.confidence) << what;
        EXPECT_EQ(o.match.name, whole.match.name) << what;
        EXPECT_EQ(o.match.extension, whole.match.extension) << what;
    }
    return whole;
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void PutU32Be(Bytes& b, std::uint64_t at, std::uint32_t value) {
    // Shifts run 24, 16, 8, 0, so 0x01020304 is stored as 01 02 03 04. The four bytes must already
    // exist in b.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

std::uint32_t U32BeAt(const Bytes& b, std::uint64_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | b[at + i];
    return v;
}

void AppendU32Be(Bytes& b, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(value >> (24 - 8 * i)));
}

void AppendU64Be(Bytes& b, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(value >> (56 - 8 * i)));
}

void AppendText(Bytes& b, const std::string& text) { b.insert(b.end(), text.begin(), text.end()); }

// The standard fixes the mt19937 sequence, so a seed gives the same bytes on every platform; the
// low eight bits of each draw are kept.
Bytes NoiseBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(count);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

}  // namespace velmora::test
