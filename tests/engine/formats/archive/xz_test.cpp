// XZ module: files made by xz end after their last stream's footer (stream padding ends them after
// the first stream); handmade streams cover block headers, LZMA2 chunk rules, the index and the
// footer.
#include <gtest/gtest.h>

#include <string>

#include "archive_probe.h"
#include "core/checksums.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test {
namespace xz_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

// Checks where the xz module ends a file, what it keeps of a cut or damaged one, and which byte
// ranges it vouches for. Fixtures cover real encoder output; for single rules, Build turns a
// Stream with its Blocks into bytes whose sizes, padding and CRCs agree, and a case then bends one
// value before those CRCs are computed, so that the rule under test decides. Inputs often get a
// foreign tail, which shows that the length comes from the structure and not from the end of the
// input.
const engine::carve::IFormatModule& Xz() { return *ModuleNamed("xz"); }

TEST(Xz, ToolMadeFilesEndAfterTheirLastStream) {
    // Only its size is used: the padded file is expected to end after that many bytes, where its
    // first stream ends.
    const Bytes small = ReadFixture(L"xz/small.xz");
    if (small.empty()) VELMORA_SKIP_OR_FAIL("fixture xz/small.xz missing (tests/fixtures/make_all.sh)");
    struct Case {
        const char* file;
        std::uint64_t expected;  // 0: the whole file
    };
    for (const Case c : {Case{"default.xz", 0}, Case{"blocks.xz", 0}, Case{"check_none.xz", 0}, Case{"check_crc32.xz", 0},
                         Case{"check_sha256.xz", 0}, Case{"x86.xz", 0}, Case{"two_streams.xz", 0},
                         Case{"padded_streams.xz", small.size()}}) {
        SCOPED_TRACE(c.file);
        const Bytes bytes = ReadFixture(L"xz/" + platform::Utf8ToWide(c.file));
        if (bytes.empty()) VELMORA_SKIP_OR_FAIL("fixture xz/" + std::string(c.file) + " missing");
        Bytes withTail = bytes;
        Append(withTail, "not another stream");
        const ParseOutcome o = ParseWhole(Xz(), withTail);
        EXPECT_TRUE(o.header);
        EXPECT_EQ(o.match.score, 98);
        ASSERT_EQ(o.result, kComplete) << Summary(o);
        EXPECT_EQ(o.length, c.expected == 0 ? bytes.size() : c.expected);
        ExpectSplitsAgree(Xz(), withTail, c.file);

        // Cut before the footer: nothing kept; the complete blocks are the salvage.
        const ParseOutcome cut = ParseWhole(Xz(), Truncated(bytes, 1), 3);
        // With two streams, losing the last byte still leaves the first one complete, so a length
        // remains. A single stream without its whole footer has none.
        if (std::string(c.file) == "two_streams.xz" || std::string(c.file) == "padded_streams.xz") {
            EXPECT_GT(cut.length, 0u);
        } else {
            EXPECT_EQ(cut.result, kMore);
            EXPECT_EQ(cut.length, 0u);
            // The stream header alone takes 12 bytes, so more than 12 means that at least one
            // block was kept.
            EXPECT_GT(cut.parser->SalvageLength(), 12u);
            EXPECT_LT(cut.parser->SalvageLength(), bytes.size());
        }
        // Damage in the footer rejects the single-stream files.
        const ParseOutcome damaged = ParseWhole(Xz(), Flipped(bytes, bytes.size() - 4));
        // The flipped byte is the first of the footer's stream flags, and the break is reported at
        // the start of the 12-byte footer. two_streams.xz is left out because its first stream is
        // complete before the damage.
        if (c.expected == 0 && std::string(c.file) != "two_streams.xz") {
            EXPECT_EQ(damaged.result, kReject);
            EXPECT_EQ(damaged.parser->BreakOffset(), bytes.size() - 12);
        }
    }
}

// ---- Handmade streams --------------------------------------------------------------------------

void Crc(Bytes& b, std::size_t from) {
    // Covers everything from the given offset to the current end, so padding and size fields must
    // be in place before the call.
    AppendU32(b, core::Crc32(b.data() + from, b.size() - from, 0));
}

// Writes seven bits per byte, lowest first, with 0x80 set on each byte that has a successor: 300
// becomes 0xAC 0x02. The loop tests at its end so that 0 still yields one byte.
Bytes Integer(std::uint64_t v) {
    Bytes out;
    do {
        const auto byte = static_cast<std::uint8_t>(v & 0x7F);
        v >>= 7;
        out.push_back(static_cast<std::uint8_t>(byte | (v != 0 ? 0x80 : 0)));
    } while (v != 0);
    return out;
}

struct Block {
    // Control byte 1 starts an uncompressed chunk with a dictionary reset; sizes are stored less
    // one, so 0x0004 means the 5 bytes of "hello".
    Bytes chunks = {0x01, 0x00, 0x04, 'h', 'e', 'l', 'l', 'o', 0x00};  // one uncompressed chunk, end
    // Puts the byte count of the chunks into the block header, which lets a reader skip the data
    // without walking it.
    bool declareSize = false;
    std::uint64_t filter = 0x21;
};

// The deltas falsify the index while its CRC stays right, so that only the comparison with the
// blocks can notice.
struct Stream {
    std::uint8_t check = 1;
    std::vector<Block> blocks;
    std::int64_t countDelta = 0;
    std::int64_t unpaddedDelta = 0;
};

// Writes the stream header, the blocks, the index and the footer in file order, noting each
// block's unpadded size on the way because the index repeats it. With no blocks the result is 12 +
// 8 + 12 = 32 bytes.
Bytes Build(const Stream& s) {
    Bytes out = {0xFD, '7', 'z', 'X', 'Z', 0, 0, s.check};
    AppendU32(out, core::Crc32(out.data() + 6, 2, 0));
    // Check sizes double with every three types: type 1 gives 4 bytes, type 4 gives 8 and type 10
    // gives 32.
    const std::uint64_t checkSize = s.check == 0 ? 0 : std::uint64_t{4} << ((s.check - 1) / 3);
    std::vector<std::uint64_t> unpadded;
    for (const Block& b : s.blocks) {
        const std::size_t start = out.size();
        // The first byte is a placeholder for the header size, known only after padding. Flag 0x40
        // announces the compressed size field.
        Bytes h = {0, static_cast<std::uint8_t>(b.declareSize ? 0x40 : 0x00)};
        if (b.declareSize) {
            const Bytes n = Integer(b.chunks.size());
            h.insert(h.end(), n.begin(), n.end());
        }
        const Bytes id = Integer(b.filter);
        h.insert(h.end(), id.begin(), id.end());
        h.push_back(1);
        h.push_back(0x16);
        while ((h.size() + 4) % 4 != 0) h.push_back(0);
        // The size is stored in units of four bytes less one and includes the CRC still to come: 8
        // + 4 = 12 bytes are stored as 2. It must be set before the CRC is taken.
        h[0] = static_cast<std::uint8_t>((h.size() + 4) / 4 - 1);
        Crc(h, 0);
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), b.chunks.begin(), b.chunks.end());
        // Taken before the padding, which this size leaves out, while the check counts: the
        // default block gives 12 + 9 + 4 = 25.
        unpadded.push_back(out.size() - start + checkSize);
        while ((out.size() - start) % 4 != 0) out.push_back(0);
        // The check is filler and matches no data, yet such streams are expected to complete, so
        // these tests do not rely on its value.
        out.resize(out.size() + checkSize, 0xCC);
    }
    const std::size_t index = out.size();
    out.push_back(0);
    // The sum is signed so that a delta may also be negative.
    const Bytes count = Integer(static_cast<std::uint64_t>(static_cast<std::int64_t>(unpadded.size()) + s.countDelta));
    out.insert(out.end(), count.begin(), count.end());
    for (const std::uint64_t u : unpadded) {
        const Bytes a = Integer(static_cast<std::uint64_t>(static_cast<std::int64_t>(u) + s.unpaddedDelta));
        // The uncompressed size is 5 for every block, which fits "hello"; blocks with other chunks
        // keep it as well.
        const Bytes b = Integer(5);
        out.insert(out.end(), a.begin(), a.end());
        out.insert(out.end(), b.begin(), b.end());
    }
    while ((out.size() - index) % 4 != 0) out.push_back(0);
    Crc(out, index);
    const std::uint64_t indexSize = out.size() - index;
    Bytes footer;
    // Stored like the block header size: the 8-byte index of an empty stream becomes 1.
    AppendU32(footer, static_cast<std::uint32_t>(indexSize / 4 - 1));
    footer.push_back(0);
    footer.push_back(s.check);
    // The footer's CRC stands before the fields it covers, so these are built first and copied
    // behind it. The closing magic is outside the CRC.
    Bytes full;
    AppendU32(full, core::Crc32(footer.data(), footer.size(), 0));
    full.insert(full.end(), footer.begin(), footer.end());
    Append(full, "YZ");
    out.insert(out.end(), full.begin(), full.end());
    return out;
}

TEST(Xz, HandmadeStreamsTable) {
    struct Case {
        const char* label;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;
        std::uint64_t breakOffset = engine::carve::kNoBreakOffset;
    };
    Block declared;
    declared.declareSize = true;
    Block delta;
    delta.filter = 0x03;
    Block firstChunk2;
    // Control byte 2 is an uncompressed chunk without a dictionary reset, which may not open a
    // block.
    firstChunk2.chunks = {0x02, 0x00, 0x00, 'x', 0x00};
    Block firstChunk80;
    firstChunk80.chunks = {0x80, 0x00, 0x00, 0x00, 0x00, 'x', 0x00};
    Block lzmaBeforeProperties;
    // The uncompressed chunk resets the dictionary but sets no LZMA properties, and 0xA0 brings
    // none of its own.
    lzmaBeforeProperties.chunks = {0x01, 0x00, 0x00, 'x', 0xA0, 0x00, 0x00, 0x00, 0x00, 'y', 0x00};
    Block lzmaAfterProperties;
    // 0xE0 resets everything and carries a properties byte, so the 0xA0 chunk after it may reuse
    // those properties.
    lzmaAfterProperties.chunks = {0xE0, 0x00, 0x00, 0x00, 0x00, 0x5D, 'x', 0xA0, 0x00, 0x00, 0x00, 0x00, 'y', 0x00};
    Block badProperties;
    // The highest valid byte is (4 * 5 + 4) * 9 + 8 = 224, so 225 is the first one out of range.
    badProperties.chunks = {0xE0, 0x00, 0x00, 0x00, 0x00, 225, 'x', 0x00};
    Block emptyData;
    emptyData.chunks = {0x00};
    Stream sha256;
    sha256.check = 10;
    sha256.blocks = {Block{}, declared};
    Stream wrongCount;
    wrongCount.blocks = {Block{}};
    wrongCount.countDelta = 1;
    Stream wrongUnpadded;
    wrongUnpadded.blocks = {Block{}};
    // 25 becomes 29, still a single byte in the index, so the layout stays the same and only the
    // value is wrong.
    wrongUnpadded.unpaddedDelta = 4;
    const Bytes empty = Build(Stream{});
    const Bytes two = Build(Stream{1, {Block{}, declared}});
    // The delta block breaks at 12, right behind the stream header: without LZMA2 chunks or a
    // stated size its end cannot be found. A stream directly after another extends the file, but
    // four zero bytes between them end it at 32.
    const std::vector<Case> cases = {
        {"empty stream", empty, kComplete, 32},
        {"two blocks", two, kComplete, two.size()},
        {"SHA-256 checks", Build(sha256), kComplete, Build(sha256).size()},
        {"no size and no LZMA2", Build(Stream{1, {delta}}), kReject, 0, 12},
        {"first chunk 2", Build(Stream{1, {firstChunk2}}), kReject, 0},
        {"first chunk 0x80", Build(Stream{1, {firstChunk80}}), kReject, 0},
        {"LZMA chunk before properties", Build(Stream{1, {lzmaBeforeProperties}}), kReject, 0},
        {"LZMA chunk after properties", Build(Stream{1, {lzmaAfterProperties}}), kComplete,
         Build(Stream{1, {lzmaAfterProperties}}).size()},
        {"properties byte 225", Build(Stream{1, {badProperties}}), kReject, 0},
        {"no chunk at all", Build(Stream{1, {emptyData}}), kReject, 0},
        {"index count", Build(wrongCount), kReject, 0},
        {"index unpadded size", Build(wrongUnpadded), kReject, 0},
        {"stream after stream", [&] { Bytes b = empty; b.insert(b.end(), two.begin(), two.end()); return b; }(), kComplete,
         32 + two.size()},
        {"padding after stream", [&] { Bytes b = empty; b.resize(36, 0); b.insert(b.end(), two.begin(), two.end()); return b; }(),
         kComplete, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes bytes = c.bytes;
        Append(bytes, "junk");
        const ParseOutcome o = ParseWhole(Xz(), bytes);
        EXPECT_EQ(o.result, c.result) << Summary(o);
        EXPECT_EQ(o.length, c.length);
        // Rows without an expected break keep the sentinel and are not checked for one.
        if (c.breakOffset != engine::carve::kNoBreakOffset) {
            EXPECT_EQ(o.parser->BreakOffset(), c.breakOffset);
        }
        ExpectSplitsAgree(Xz(), bytes, c.label);
    }
}

// Each block header, the index and the footer, whose CRCs hold where the walk expects them, prove
// all before them the file's own; the compressed data of a block is passed over unchecked on its
// stated size. xz's blocks.xz: its second block's 16-byte header at 7,488, its 7,463 bytes of
// data behind.
TEST(Xz, CheckedStructuresVouchForTheBlocksBeforeThem) {
    const Bytes bytes = ReadFixture(L"xz/blocks.xz");
    if (bytes.empty()) VELMORA_SKIP_OR_FAIL("fixture xz/blocks.xz missing (tests/fixtures/make_all.sh)");
    // Keeps the first 10,000 bytes, which end inside the second block's data (7,504 to 14,967).
    // The vouched range therefore stops behind that block's header, and the data after it is
    // reported as unchecked.
    const ParseOutcome inside = ParseWhole(Xz(), Truncated(bytes, bytes.size() - 10000), 3);
    ASSERT_EQ(inside.result, kMore);
    EXPECT_EQ(inside.parser->VouchedUntil(), 7504u);
    const engine::carve::UncheckedStretch u = inside.parser->Unchecked();
    EXPECT_EQ(u.from, 7504u);
    EXPECT_EQ(u.until, 7504u + 7463u);
    Bytes withTail = bytes;
    Append(withTail, "another file");
    const ParseOutcome whole = ParseWhole(Xz(), withTail, 5);
    ASSERT_EQ(whole.result, kComplete);
    EXPECT_EQ(whole.parser->VouchedUntil(), bytes.size());
}

// LZMA chunks, and blocks whose data is passed over whole on their stated size, are the file's
// samples: a whole file found inside was written over them, even where the index behind vouches.
// An uncompressed chunk holds its bytes as written, and the structure decides there.
TEST(Xz, CompressedDataIsSamplesThatHoldNoFile) {
    using engine::carve::Holding;
    const auto image = engine::carve::FormatCategory::image;
    for (const char* file : {"data_overwritten/xz_chunks.xz", "data_overwritten/xz_blocks.xz"}) {
        SCOPED_TRACE(file);
        const Bytes bytes = ReadFixture(platform::Utf8ToWide(file));
        if (bytes.empty()) VELMORA_SKIP_OR_FAIL(std::string(file) + " missing (tests/fixtures/make_all.sh)");
        const ParseOutcome inside = ParseWhole(Xz(), Truncated(bytes, bytes.size() - 131072), 3);
        ASSERT_EQ(inside.result, kMore);
        EXPECT_TRUE(inside.parser->Unchecked().samples);
        Bytes withTail = bytes;
        Append(withTail, "another file");
        const ParseOutcome whole = ParseWhole(Xz(), withTail, 5);
        ASSERT_EQ(whole.result, kComplete);
        EXPECT_EQ(whole.parser->VouchedUntil(), bytes.size());
        EXPECT_EQ(whole.parser->Holds(131072, 15000, image), Holding::no);
        EXPECT_EQ(whole.parser->Holds(5, 15000, image), Holding::maybe);  // the stream header
    }
    // An LZMA chunk of 16 bytes (its properties set) at 24, then an uncompressed one of 5 at 46.
    Bytes chunks = {0xE0, 0x00, 0x0F, 0x00, 0x0F, 0x5D};
    chunks.resize(chunks.size() + 16, 0xA5);
    chunks.insert(chunks.end(), {0x02, 0x00, 0x04, 'h', 'e', 'l', 'l', 'o', 0x00});
    const Bytes handmade = Build(Stream{1, {Block{chunks}}});
    // The LZMA chunk has a 6-byte header at 24 and its data from 30 to 45, so 40 bytes end inside
    // compressed data. The uncompressed chunk's data runs from 49 to 53, so 51 bytes end inside
    // stored data.
    const ParseOutcome lzma = ParseWhole(Xz(), Bytes(handmade.begin(), handmade.begin() + 40));
    EXPECT_TRUE(lzma.parser->Unchecked().samples);
    const ParseOutcome stored = ParseWhole(Xz(), Bytes(handmade.begin(), handmade.begin() + 51));
    EXPECT_FALSE(stored.parser->Unchecked().samples);
    Bytes handmadeWithTail = handmade;
    Append(handmadeWithTail, "not xz");
    const ParseOutcome whole = ParseWhole(Xz(), handmadeWithTail);
    ASSERT_EQ(whole.result, kComplete) << Summary(whole);
    EXPECT_EQ(whole.parser->Holds(30, 10, image), Holding::no);
    EXPECT_EQ(whole.parser->Holds(49, 5, image), Holding::maybe);
}

TEST(Xz, HeaderCheck) {
    const Bytes good = Build(Stream{1, {Block{}}});
    engine::carve::HeaderMatch match;
    EXPECT_TRUE(Xz().CheckHeader(good.data(), good.size(), match));
    EXPECT_EQ(match.score, 98);
    // The 12 bytes of the stream header are enough on their own; a block header is judged only
    // when it is there.
    EXPECT_TRUE(Xz().CheckHeader(good.data(), 12, match));
    EXPECT_FALSE(Xz().CheckHeader(good.data(), 11, match));
    Bytes badFlags = good;
    // The check type has four bits, so 16 sets a reserved one; the header's CRC no longer fits
    // either.
    badFlags[7] = 16;
    EXPECT_FALSE(Xz().CheckHeader(badFlags.data(), badFlags.size(), match));
    Bytes badBlock = good;
    // Offset 14 is the filter id in the block header, which starts at 12, so that header's CRC
    // fails.
    badBlock[14] ^= 0x55;
    EXPECT_FALSE(Xz().CheckHeader(badBlock.data(), badBlock.size(), match));
    // Build gives this header a valid CRC, so the refusal rests on the filter and the absent size.
    const Bytes delta = Build(Stream{1, {Block{{0x00}, false, 0x03}}});
    EXPECT_FALSE(Xz().CheckHeader(delta.data(), delta.size(), match));
}

}  // namespace
}  // namespace velmora::test
