/*
 * Describes parse outcomes as text, checks that parsers do not depend on how they are fed, and
 * makes the byte strings archive tests feed them. The split check compares whole summaries, so
 * whatever Summary prints must come out the same for each split it tries. The clone check drives a
 * parser by hand instead, and the remaining helpers damage a copy of the input or append to a
 * buffer.
 */
#include "archive_probe.h"

#include <algorithm>
#include <sstream>

#include "platform/unicode/utf.h"

namespace velmora::test {

std::string Summary(const ParseOutcome& o) {
    std::ostringstream s;
    // The int casts keep byte-sized values from being streamed as characters; a missing category
    // shows as -1.
    s << "result " << int(o.result) << " length " << o.length << " ext '" << o.match.extension << "' name '"
      << platform::WideToUtf8(o.match.name) << "' flags " << o.match.flags << " category "
      << (o.match.category ? int(*o.match.category) : -1);
    if (o.parser) {
        const std::uint64_t br = o.parser->BreakOffset();
        s << " break " << (br == engine::carve::kNoBreakOffset ? std::string("none") : std::to_string(br))
          << " confidence " << int(o.parser->EndConfidence()) << " salvage " << o.parser->SalvageLength();
    }
    return s.str();
}

void ExpectSplitsAgree(const engine::carve::IFormatModule& module, const Bytes& bytes, const std::string& label) {
    const std::string whole = Summary(ParseInSteps(module, bytes, 0));
    // One-byte steps put a boundary inside each multi-byte field, so a parser must carry partly
    // read fields over.
    EXPECT_EQ(Summary(ParseInSteps(module, bytes, 1)), whole) << label << " in 1-byte steps";
    EXPECT_EQ(Summary(ParseInSteps(module, bytes, 1u << 20)), whole) << label << " in 1 MiB steps";
    for (std::uint32_t seed : {1u, 7u, 99u}) {
        EXPECT_EQ(Summary(ParseWhole(module, bytes, seed)), whole) << label << " split with seed " << seed;
    }
}

void ExpectClonesComplete(const engine::carve::IFormatModule& module, const Bytes& bytes,
                          std::initializer_list<std::uint64_t> cuts) {
    for (const std::uint64_t cut : cuts) {
        SCOPED_TRACE("cloned after " + std::to_string(cut) + " bytes");
        const auto parser = module.CreateParser({});
        std::uint64_t length = 0;
        // Each cut must lie before the point where the parser completes, and `bytes` must end
        // where the file does.
        ASSERT_EQ(parser->Feed(bytes.data(), cut, &length), engine::carve::FeedResult::kMore);
        const auto clone = parser->Clone();
        ASSERT_NE(clone, nullptr);
        std::uint64_t cloneLength = 0;
        EXPECT_EQ(clone->Feed(bytes.data() + cut, bytes.size() - cut, &cloneLength), engine::carve::FeedResult::kComplete);
        EXPECT_EQ(cloneLength, bytes.size());
        // The original goes second: state shared with the clone would have moved on by now.
        // Lengths count from the file's start, not from the cut.
        EXPECT_EQ(parser->Feed(bytes.data() + cut, bytes.size() - cut, &length), engine::carve::FeedResult::kComplete);
        EXPECT_EQ(length, bytes.size());
    }
}

Bytes Truncated(Bytes bytes, std::uint64_t count) {
    // Taking off more than there is gives an empty result instead of a wrapped size: 10 bytes less
    // 20 is 0.
    bytes.resize(bytes.size() > count ? bytes.size() - count : 0);
    return bytes;
}

Bytes Flipped(Bytes bytes, std::uint64_t at) {
    // An offset past the end leaves the bytes as they were.
    if (at < bytes.size()) bytes[at] ^= 0xFF;
    return bytes;
}

void Append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void AppendU16(Bytes& out, std::uint16_t value) {
    // Low byte first: 0x1234 is appended as 34 12. The wider forms below do the same.
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void AppendU32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void AppendU64(Bytes& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace velmora::test
