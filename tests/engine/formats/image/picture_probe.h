#pragma once
// Helpers of the picture and camera-raw module tests: the tool-made samples of
// tests/fixtures/gen/picture_samples.sh and the checks every sample goes through (exact end with
// data behind it, the same answer however the bytes are split, truncated and damaged copies).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/carve/format_registry.h"
#include "platform/unicode/utf.h"
#include "support/byte_build.h"
#include "support/fixtures.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {

// picture/<name> from the fixture folder; empty when missing.
inline Bytes PictureSample(const std::string& name) { return ReadFixture(L"picture/" + platform::Utf8ToWide(name)); }

// A little-endian EXIF block (a TIFF structure) whose IFD0 holds only DateTime = `date`.
inline Bytes TinyExif(const std::string& date = "2019:06:07 08:09:10") {
    Bytes b = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 1, 0, 0x32, 0x01, 2, 0};
    b.resize(26, 0);
    U32(b, 14, 20);
    U32(b, 18, 26);
    Bytes text = B(date);
    text.resize(20, 0);
    return Cat(b, text);
}

// Appends `v` as `bytes` big-endian bytes.
inline void AppendBe(Bytes& b, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An ISO base media box; its size field says 8 + the payload unless `sizeOverride` is given.
inline Bytes BmffBox(const std::string& type, const Bytes& payload, std::uint32_t sizeOverride = 0xFFFFFFFF) {
    Bytes b;
    AppendBe(b, sizeOverride != 0xFFFFFFFF ? sizeOverride : 8 + payload.size(), 4);
    return Cat(Cat(b, B(type)), payload);
}

inline Bytes BmffFtyp(const std::string& major, const std::vector<std::string>& compatible) {
    Bytes p = Cat(B(major), Bytes(4, 0));
    for (const std::string& c : compatible) p = Cat(p, B(c));
    return BmffBox("ftyp", p);
}

// Just after the last non-zero byte: where a zero-tail end falls.
inline std::uint64_t LastNonZeroEnd(const Bytes& bytes) {
    std::uint64_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == 0) --end;
    return end;
}

// The module the engine would give a candidate at the start of `bytes`: the best score among the
// modules with a signature there (ties unresolved); null when none accepts.
inline const engine::carve::IFormatModule* Winner(const Bytes& bytes, engine::carve::HeaderMatch* winning = nullptr) {
    const engine::carve::IFormatModule* best = nullptr;
    engine::carve::HeaderMatch bestMatch;
    for (const engine::carve::IFormatModule* m : engine::carve::FormatModules()) {
        const engine::carve::FormatDescriptor& d = m->Descriptor();
        bool signature = false;
        for (const engine::carve::FormatSignature& s : d.signatures) {
            signature = signature || (s.offset + s.bytes.size() <= bytes.size() &&
                                      std::equal(s.bytes.begin(), s.bytes.end(), bytes.begin() + s.offset));
        }
        engine::carve::HeaderMatch match;
        if (!signature || !m->CheckHeader(bytes.data(), std::min<std::size_t>(bytes.size(), d.headerWindow), match)) {
            continue;
        }
        if (best == nullptr || match.score > bestMatch.score) {
            best = m;
            bestMatch = match;
        }
    }
    if (winning != nullptr) *winning = bestMatch;
    return best;
}

// The sample followed by `tail` bytes of `fill`, as a carve range shows it.
inline Bytes WithTail(Bytes file, std::size_t tail, std::uint8_t fill) {
    file.resize(file.size() + tail, fill);
    return file;
}

// The sample with random bytes behind it completes at its exact size, in one chunk or split.
inline ParseOutcome ExpectExactEnd(const engine::carve::IFormatModule& module, const Bytes& file,
                                   const std::string& what) {
    const Bytes carved = Cat(file, Random(5000, 77));
    for (const std::uint32_t seed : {3u, 4u}) {
        const ParseOutcome split = ParseWhole(module, carved, seed);
        EXPECT_EQ(split.result, engine::carve::FeedResult::kComplete) << what << " seed " << seed;
        EXPECT_EQ(split.length, file.size()) << what << " seed " << seed;
    }
    if (file.size() <= 512 * 1024) {
        EXPECT_EQ(SplitMismatch(module, carved), "") << what;
    }
    ParseOutcome whole = ParseWhole(module, carved, 0);
    EXPECT_TRUE(whole.header) << what;
    EXPECT_EQ(whole.result, engine::carve::FeedResult::kComplete) << what;
    EXPECT_EQ(whole.length, file.size()) << what;
    return whole;
}

}  // namespace velmora::test
