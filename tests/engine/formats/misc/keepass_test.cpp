// KeePass module: databases written by keepassxc-cli (KDBX 3.1), python3-pykeepass (KDBX 4) and
// libfile-keepass-perl (KDB, KDBX 3.0), then headers and block streams built field by field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/carve/segment.h"
#include "platform/unicode/utf.h"
#include "support/byte_build.h"
#include "support/fixtures.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {
namespace keepass_test {

using engine::carve::EndConfidence::kApproximate;
using engine::carve::EndConfidence::kExact;
using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& KeePass() { return *ModuleNamed("kdbx"); }

TEST(KeePassModule, ToolMadeDatabasesAreSized) {
    struct Case {
        const char* file;
        const char* extension;
        int score;
        std::uint8_t confidence;
    };
    for (const Case c : {Case{"kdbx31.kdbx", "", 95, kApproximate}, Case{"kdbx30.kdbx", "", 95, kApproximate},
                         Case{"kdbx4.kdbx", "", 95, kExact}, Case{"kdbx4_big.kdbx", "", 95, kExact},
                         Case{"kdb1.kdb", "kdb", 90, kApproximate}}) {
        const Bytes file = ReadFixture(L"misc/keepass/" + platform::Utf8ToWide(c.file));
        if (file.empty()) VELMORA_SKIP_OR_FAIL("keepass fixtures missing (tests/fixtures/gen/keepass_dbs.sh)");
        Bytes zeros = file;
        zeros.resize((file.size() + 511) / 512 * 512 + 1024, 0);
        const SplitAnswer out = FeedSplit(KeePass(), zeros, zeros.size());
        EXPECT_TRUE(out.header) << c.file;
        EXPECT_EQ(out.match.score, c.score) << c.file;
        EXPECT_EQ(out.match.extension, c.extension) << c.file;
        EXPECT_EQ(out.match.flags & engine::carve::kMatchProtected, engine::carve::kMatchProtected) << c.file;
        EXPECT_EQ(out.result, kComplete) << c.file;
        EXPECT_EQ(out.length, file.size()) << c.file;
        EXPECT_EQ(out.endConfidence, c.confidence) << c.file;
        EXPECT_EQ(SplitMismatch(KeePass(), zeros), "") << c.file;
        // Cut one byte short: KDBX 4 keeps nothing; the cipher texts keep their whole blocks.
        const Bytes shortCut(file.begin(), file.end() - 1);
        const SplitAnswer cut = FeedSplit(KeePass(), shortCut, 1000);
        EXPECT_EQ(cut.length, c.confidence == kExact ? 0u : file.size() - 16) << c.file;
    }
}

// The cipher text (KDBX 4: each block's) is passed over unchecked as the database's samples, and
// holds no file as it stands; the header before it may.
TEST(KeePassModule, CipherTextIsSamplesThatHoldNoFile) {
    using engine::carve::Holding;
    for (const char* name : {"kdbx31.kdbx", "kdbx30.kdbx", "kdbx4.kdbx", "kdbx4_big.kdbx", "kdb1.kdb"}) {
        SCOPED_TRACE(name);
        const Bytes file = ReadFixture(L"misc/keepass/" + platform::Utf8ToWide(name));
        if (file.empty()) VELMORA_SKIP_OR_FAIL("keepass fixtures missing (tests/fixtures/gen/keepass_dbs.sh)");
        const std::uint64_t middle = file.size() / 2;
        engine::carve::HeaderMatch match;
        ASSERT_TRUE(KeePass().CheckHeader(file.data(), file.size(), match));
        const auto parser = KeePass().CreateParser(match);
        std::uint64_t length = 0;
        ASSERT_EQ(parser->Feed(file.data(), middle, &length), engine::carve::FeedResult::kMore);
        const engine::carve::UncheckedStretch u = parser->Unchecked();
        EXPECT_TRUE(u.samples);
        EXPECT_LE(u.from, middle);
        EXPECT_GT(u.until, middle);
        EXPECT_EQ(parser->Holds(middle, 100, engine::carve::FormatCategory::image), Holding::no);
        EXPECT_EQ(parser->Holds(20, 100, engine::carve::FormatCategory::image), Holding::maybe);
    }
}

constexpr std::uint8_t kSig[] = {0x03, 0xD9, 0xA2, 0x9A};

// KDBX header of `major` with the given fields (id, size), then the end field.
Bytes Kdbx(std::uint16_t major, const std::vector<std::pair<std::uint8_t, std::uint32_t>>& fields) {
    Bytes h = {kSig[0], kSig[1], kSig[2], kSig[3], 0x67, 0xFB, 0x4B, 0xB5, 0x00, 0x00,
               static_cast<std::uint8_t>(major), 0};
    auto add = [&](std::uint8_t id, std::uint32_t size) {
        h.push_back(id);
        for (int i = 0; i < (major == 4 ? 4 : 2); ++i) h.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
        h.insert(h.end(), size, id == 3 ? 0 : 0xAB);
    };
    for (const auto& [id, size] : fields) add(id, size);
    add(0, 4);
    return h;
}

const std::vector<std::pair<std::uint8_t, std::uint32_t>> kRequired = {{2, 16}, {3, 4}, {4, 32}, {7, 16}};

TEST(KeePassModule, KdbxHeaderRules) {
    struct Case {
        const char* what;
        Bytes header;
        int score;  // 0: no match
    };
    auto with = [](std::vector<std::pair<std::uint8_t, std::uint32_t>> extra) {
        auto f = kRequired;
        f.insert(f.end(), extra.begin(), extra.end());
        return f;
    };
    Bytes badCompression = Kdbx(3, kRequired);
    badCompression[12 + 3 + 16 + 3] = 2;
    Bytes manyFields = Kdbx(3, [] {
        auto f = kRequired;
        for (int i = 0; i < 60; ++i) f.push_back({1, 1});
        return f;
    }());
    Bytes sixtyThree = Kdbx(3, [] {
        auto f = kRequired;
        for (int i = 0; i < 59; ++i) f.push_back({1, 1});
        return f;
    }());
    const Case cases[] = {
        {"KDBX 3 with the required fields", Kdbx(3, kRequired), 95},
        {"KDBX 4 with KDF parameters", Kdbx(4, with({{11, 100}})), 95},
        {"transform rounds under 3", Kdbx(3, with({{6, 8}})), 95},
        {"transform rounds under 4", Kdbx(4, with({{6, 8}})), 0},
        {"KDF parameters under 3", Kdbx(3, with({{11, 100}})), 0},
        {"IV of 12 bytes", Kdbx(3, {{2, 16}, {4, 32}, {7, 12}}), 95},
        {"IV of 8 bytes", Kdbx(3, {{2, 16}, {4, 32}, {7, 8}}), 0},
        {"no master seed", Kdbx(3, {{2, 16}, {7, 16}}), 0},
        {"field id 13", Kdbx(4, with({{13, 4}})), 0},
        {"compression 2", badCompression, 0},
        {"63 fields", sixtyThree, 95},
        {"64 fields", manyFields, 0},
        {"major 5", Kdbx(5, kRequired), 0},
        {"comment of 1025 bytes", Kdbx(3, with({{1, 1025}})), 0},
    };
    for (const Case& c : cases) {
        Bytes bytes = c.header;
        bytes.resize(bytes.size() + 64, 0x11);
        engine::carve::HeaderMatch match;
        EXPECT_EQ(KeePass().CheckHeader(bytes.data(), bytes.size(), match), c.score != 0) << c.what;
        if (c.score != 0) {
            EXPECT_EQ(match.score, c.score) << c.what;
        }
    }
    // Fields past the header window: a match scored 85; the parser reads on to the end field.
    const Bytes big = Kdbx(4, with({{12, 8000}}));
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(KeePass().CheckHeader(big.data(), 4096, match));
    EXPECT_EQ(match.score, 85);
    Bytes file = big;
    file.resize(big.size() + 64 + 36, 0x22);  // hashes, then the final empty block
    std::fill(file.end() - 4, file.end(), 0);
    EXPECT_EQ(FeedSplit(KeePass(), file, 500).length, file.size());
    // A header that never ends within 68 KiB is rejected.
    Bytes endless = Kdbx(4, with({{12, 65536}, {12, 65536}}));
    EXPECT_EQ(FeedSplit(KeePass(), endless, 4096).result, kReject);
}

TEST(KeePassModule, KdbHeaderRules) {
    auto kdb = [](std::uint32_t flags, std::uint16_t version, std::uint32_t groups, std::uint32_t rounds) {
        Bytes h = Random(2048, 4);
        std::copy(kSig, kSig + 4, h.begin());
        U32(h, 4, 0xB54BFB65);
        U32(h, 8, flags);
        U32(h, 12, std::uint32_t{version} << 16 | 4);
        U32(h, 48, groups);
        U32(h, 52, 3);
        U32(h, 120, rounds);
        return h;
    };
    engine::carve::HeaderMatch match;
    EXPECT_TRUE(KeePass().CheckHeader(kdb(2, 3, 5, 6000).data(), 2048, match));
    EXPECT_TRUE(KeePass().CheckHeader(kdb(8, 2, 5, 6000).data(), 2048, match));
    EXPECT_FALSE(KeePass().CheckHeader(kdb(1, 3, 5, 6000).data(), 2048, match));
    EXPECT_FALSE(KeePass().CheckHeader(kdb(16 | 2, 3, 5, 6000).data(), 2048, match));
    EXPECT_FALSE(KeePass().CheckHeader(kdb(2, 4, 5, 6000).data(), 2048, match));
    EXPECT_FALSE(KeePass().CheckHeader(kdb(2, 3, 0x1000000, 6000).data(), 2048, match));
    EXPECT_FALSE(KeePass().CheckHeader(kdb(2, 3, 5, 0).data(), 2048, match));
    EXPECT_FALSE(KeePass().CheckHeader(kdb(2, 3, 5, 6000).data(), 123, match));
}

TEST(KeePassModule, CipherTextEnds) {
    const Bytes header = Kdbx(3, kRequired);
    const std::uint64_t body = header.size();
    std::uint64_t length = 0;
    // Last non-zero byte at body + 17, zeros well past the next 512-byte block.
    Bytes a = header;
    a.resize(body + 18, 0x5A);
    a.resize(4096, 0);
    EXPECT_EQ(FeedSplit(KeePass(), a, 77).length, body + 32);
    EXPECT_EQ(SplitMismatch(KeePass(), a), "");
    // A KDBX 4 candidate goes on through a nested header.
    Bytes v4 = Kdbx(4, kRequired);
    v4.resize(v4.size() + 64 + 10, 0x66);
    auto blocks = KeePass().CreateParser({});
    EXPECT_EQ(blocks->Feed(v4.data(), v4.size(), &length), 0);
    EXPECT_TRUE(blocks->AcceptsNestedHeader(engine::carve::detail::ScanHit{}));
    // Cipher text of whole blocks ending on a 512-byte boundary, a zero block after it: the
    // length is that boundary.
    auto fields = kRequired;
    fields.push_back({1, static_cast<std::uint32_t>((1024 - body - 3) % 16)});
    Bytes b = Kdbx(3, fields);
    b.resize(1024, 0x5A);
    b.resize(2048, 0);
    EXPECT_EQ(FeedSplit(KeePass(), b, 100).length, 1024u);
    // Not whole blocks: the end is rounded down to the last block before the zero block.
    Bytes c = header;
    c.resize(1024, 0x5A);
    c.resize(2048, 0);
    EXPECT_EQ(FeedSplit(KeePass(), c, 100).length, body + (1024 - body) / 16 * 16);
    // A nested header ends a cipher-text candidate.
    auto cipher = KeePass().CreateParser({});
    EXPECT_EQ(cipher->Feed(a.data(), 600, &length), 0);
    EXPECT_FALSE(cipher->AcceptsNestedHeader(engine::carve::detail::ScanHit{}));
}

TEST(KeePassModule, Kdbx4BlockStream) {
    const Bytes header = Kdbx(4, kRequired);
    Bytes f = header;
    f.resize(header.size() + 64, 0x33);
    const std::uint64_t firstBlock = f.size();
    // The first block is the empty final block.
    Bytes empty = f;
    empty.resize(firstBlock + 36, 0x44);
    U32(empty, firstBlock + 32, 0);
    empty.resize(empty.size() + 100, 0x55);
    const SplitAnswer out = FeedSplit(KeePass(), empty, 9);
    EXPECT_EQ(out.length, firstBlock + 36);
    EXPECT_EQ(SplitMismatch(KeePass(), empty), "");
    // A block above 256 MiB rejects; a stream cut before the final block keeps nothing.
    Bytes huge = f;
    huge.resize(firstBlock + 36, 0x44);
    U32(huge, firstBlock + 32, 0x10000001);
    EXPECT_EQ(FeedSplit(KeePass(), huge, 64).result, kReject);
    Bytes open = f;
    open.resize(firstBlock + 36 + 10, 0x44);
    U32(open, firstBlock + 32, 1000);
    const SplitAnswer cut = FeedSplit(KeePass(), open, 64);
    EXPECT_EQ(cut.result, 0);
    EXPECT_EQ(cut.length, 0u);
}

}  // namespace
}  // namespace velmora::test
