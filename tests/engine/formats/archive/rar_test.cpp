// RAR module: stored RAR 4 and RAR 5 archives (written by the fixture generator and checked there
// with bsdtar) end after their end-of-archive block; handmade block headers cover the walker's
// rules, the header-size bounds and the old-writer fallback.
#include <gtest/gtest.h>

#include <string>

#include "archive_probe.h"
#include "core/checksums.h"
#include "engine/carve/segment.h"
#include "engine/formats/archive/rar/rar_block_walker.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test {
namespace rar_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;
using engine::formats::RarBlockWalker;

const engine::carve::IFormatModule& Rar() { return *ModuleNamed("rar"); }

// The two markers first differ at byte 6, 0x00 against 0x01, which is how the damage test below
// tells the versions apart. The RAR 4 marker is 7 bytes and the RAR 5 marker 8, so every later
// offset depends on which one opens the archive.
const Bytes kMarker4 = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
const Bytes kMarker5 = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};

// The length must not exceed bytes.size(), because the end iterator is formed without a check.
Bytes Head(const Bytes& bytes, std::uint64_t length) { return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)); }

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A version 4 block: CRC16, type, flags, size and `body`; `sizeDelta` spoils the size.
Bytes Block4(std::uint8_t type, std::uint16_t flags, const Bytes& body, int sizeDelta = 0) {
    // The bytes from the type on are gathered first, because the checksum covers everything in the
    // header except itself.
    Bytes h = {type};
    AppendU16(h, flags);
    // The stated size counts the whole header: 2 bytes of checksum, 1 of type, 2 of flags and 2 of
    // size make 7, plus the body. A 6-byte body gives 13. The checksum is taken after sizeDelta is
    // applied, so a block with a spoilt size still has a matching CRC.
    AppendU16(h, static_cast<std::uint16_t>(7 + body.size() + sizeDelta));
    h.insert(h.end(), body.begin(), body.end());
    Bytes out;
    // RAR 4 keeps only the low 16 bits of the CRC32.
    AppendU16(out, static_cast<std::uint16_t>(core::Crc32(h.data(), h.size(), 0)));
    return Cat({out, h});
}

// The 6-byte body makes this block 13 bytes long; tests below add 13 to the marker's size to reach
// the block after it.
Bytes Main4(std::uint16_t flags = 0) { return Block4(0x73, flags, Bytes(6, 0)); }

// Builds a 37-byte header, 7 fixed bytes and a 30-byte body, with the member's data behind it. The
// method is only stated: the data is written as given and both sizes are equal, so a member marked
// as compressed differs from a stored one in its header alone.
Bytes File4(const std::string& data, std::uint8_t unpackVersion = 20, std::uint8_t method = '0', std::uint8_t os = 3) {
    Bytes body;
    AppendU32(body, static_cast<std::uint32_t>(data.size()));
    AppendU32(body, static_cast<std::uint32_t>(data.size()));
    body.push_back(os);
    AppendU32(body, core::Crc32(data.data(), data.size(), 0));
    AppendU32(body, 0x58A63905);
    body.push_back(unpackVersion);
    body.push_back(method);
    // The name's length, which has to match the 5 characters of "a.txt" appended below.
    AppendU16(body, 5);
    AppendU32(body, 0x20);
    Append(body, "a.txt");
    // Flag 0x8000 says that data follows the header, its length being the first 4 bytes of the
    // body. The data is appended outside the block, so neither the header's size nor its CRC
    // covers it.
    Bytes out = Block4(0x74, 0x8000, body);
    Append(out, data);
    return out;
}

// With no body the end block is exactly 7 bytes.
Bytes End4() { return Block4(0x7B, 0x4000, {}); }

// Writes 7 bits per byte, lowest first, with the high bit set while more bytes follow: 300 becomes
// 0xAC 0x02. The loop tests at its end so that 0 still yields one byte.
Bytes VarInt(std::uint64_t v) {
    Bytes out;
    do {
        const auto b = static_cast<std::uint8_t>(v & 0x7F);
        v >>= 7;
        out.push_back(static_cast<std::uint8_t>(b | (v != 0 ? 0x80 : 0)));
    } while (v != 0);
    return out;
}

// A version 5 header: CRC32 over the size integer and `body` (type, flags, ...).
Bytes Block5(const Bytes& body, const Bytes& sizeField = {}) {
    // A caller's sizeField replaces the shortest encoding and may state the size in more bytes
    // than needed. The CRC is computed over whatever was chosen, so such a header can be refused
    // only for its size field, not for its checksum.
    const Bytes sized = Cat({sizeField.empty() ? VarInt(body.size()) : sizeField, body});
    Bytes out;
    AppendU32(out, core::Crc32(sized.data(), sized.size(), 0));
    return Cat({out, sized});
}

Bytes Main5() { return Block5(Cat({VarInt(1), VarInt(0), VarInt(0)})); }
Bytes File5(const std::string& data) {
    // In order: type 2, flags 2 (a data size is present), data size, file flags, unpacked size,
    // attributes, compression information, host OS and name length. The data size has to stand
    // directly after the flags, as no extra area is stated.
    Bytes fields = Cat({VarInt(2), VarInt(2), VarInt(data.size()), VarInt(0), VarInt(data.size()), VarInt(0x20),
                        VarInt(0), VarInt(1), VarInt(5)});
    Append(fields, "a.txt");
    Bytes out = Block5(fields);
    Append(out, data);
    return out;
}
Bytes End5() { return Block5(Cat({VarInt(5), VarInt(0), VarInt(0)})); }

// After an archive without an end block these bytes are read where the next header would be. In
// RAR 4 the type would be the third byte, 0x33, which is none of the block types built here.
const Bytes kTrailer = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x10};

// The trailer decides the outcome when there is no end block: v4_noend.rar completes only once
// foreign bytes show that its blocks have stopped, and stays at kMore without them, though its
// length is already known. v4_noend29.rar gets no such fallback and is rejected on the same
// trailer.
TEST(Rar, GeneratedArchivesTable) {
    struct Case {
        const char* file;
        bool trailer;          // another file's bytes follow
        std::uint8_t result;
        bool sizedExactly;     // the length is the archive's size
        std::uint8_t confidence;
        bool protectedMark;
    };
    for (const Case c : {Case{"v4_stored.rar", true, kComplete, true, 0, false},
                         Case{"v5_stored.rar", true, kComplete, true, 0, false},
                         Case{"v4_noend.rar", true, kComplete, true, 1, false},
                         Case{"v4_noend.rar", false, kMore, true, 1, false},
                         Case{"v4_noend29.rar", true, kReject, false, 0, false},
                         Case{"v4_noend29.rar", false, kMore, false, 0, false},
                         Case{"v4_encrypted.rar", false, kMore, true, 1, true},
                         Case{"v5_encrypted.rar", false, kMore, true, 1, true}}) {
        SCOPED_TRACE(std::string(c.file) + (c.trailer ? " with trailer" : ""));
        const Bytes archive = ReadFixture(L"rar/" + platform::Utf8ToWide(c.file));
        if (archive.empty()) VELMORA_SKIP_OR_FAIL("fixture rar/" + std::string(c.file) + " missing (tests/fixtures/make_all.sh)");
        Bytes bytes = archive;
        if (c.trailer) bytes.insert(bytes.end(), kTrailer.begin(), kTrailer.end());
        const ParseOutcome o = ParseWhole(Rar(), bytes);
        EXPECT_TRUE(o.header);
        EXPECT_EQ(o.match.score, 95);
        EXPECT_EQ(o.result, c.result) << Summary(o);
        // A length of 0 means that nothing may be kept, whether the parse was rejected or is still
        // waiting for more.
        EXPECT_EQ(o.length, c.sizedExactly ? archive.size() : 0u);
        EXPECT_EQ(o.parser->EndConfidence(), c.confidence);
        EXPECT_EQ((o.match.flags & engine::carve::kMatchProtected) != 0, c.protectedMark);
        EXPECT_EQ(o.parser->BreakOffset(), engine::carve::kNoBreakOffset);
        ExpectSplitsAgree(Rar(), bytes, c.file);
    }
}

TEST(Rar, TruncatedAndDamagedArchives) {
    for (const char* file : {"v4_stored.rar", "v5_stored.rar"}) {
        SCOPED_TRACE(file);
        const Bytes archive = ReadFixture(L"rar/" + platform::Utf8ToWide(file));
        if (archive.empty()) VELMORA_SKIP_OR_FAIL("fixture missing");
        // Cut inside the last file's data: nothing is kept.
        const ParseOutcome cut = ParseWhole(Rar(), Truncated(archive, 40), 3);
        // The file header states more data than is left, so the walk waits for the rest instead of
        // failing.
        EXPECT_EQ(cut.result, kMore);
        EXPECT_EQ(cut.length, 0u);
        // A flipped byte in the end block's header fails its CRC: RAR 5 is rejected, an old
        // writer's RAR 4 archive ends at its last file block, as an estimate.
        const ParseOutcome damaged = ParseWhole(Rar(), Flipped(archive, archive.size() - 3));
        // Byte 6 is the last byte of the RAR 4 marker, and 1 in a RAR 5 one.
        const bool version4 = archive[6] == 0;
        EXPECT_EQ(damaged.result, version4 ? kComplete : kReject);
        // The 7 bytes taken off are the damaged end block, so the estimated end is where the last
        // file's data stops.
        EXPECT_EQ(damaged.length, version4 ? archive.size() - 7 : 0u);
        EXPECT_EQ(damaged.parser->EndConfidence(), version4 ? 1 : 0);
        // Data areas are never read.
        EXPECT_EQ(ParseWhole(Rar(), Flipped(archive, archive.size() / 2)).result, kComplete);
    }
}

// Every row is built with matching checksums, except the bad marker and the header CRC row, so a
// refusal comes from the rule named in its label.
TEST(Rar, WalkerRulesTable) {
    struct Case {
        const char* label;
        Bytes bytes;
        std::uint8_t status;
        std::uint64_t end = 0;
    };
    Bytes badCrc = Cat({kMarker4, Main4(), File4("x")});
    // Marker 7 and main block 13 put this at offset 20, the first byte of the file block's stored
    // CRC. No file block has passed yet, so there is no last good one to end at.
    badCrc[kMarker4.size() + 13] ^= 1;
    Bytes fileFirst = Cat({kMarker4, File4("abc"), End4()});
    Bytes twoMains = Cat({kMarker4, Main4(), Main4(), End4()});
    // A block with flag 0x8000 but a 10-byte header: its data size would lie past the header.
    Bytes shortLong = Cat({kMarker4, Main4(), Block4(0x75, 0x8000, {1, 2, 3}), End4()});
    // Four zero bytes are the smallest body that holds a data size: 7 + 4 = 11. The stated size is
    // 0, so the end block follows at once.
    Bytes elevenLong = Cat({kMarker4, Main4(), Block4(0x75, 0x8000, {0, 0, 0, 0}), End4()});
    Bytes badMethod = Cat({kMarker4, Main4(), File4("abc", 20, '6'), End4()});
    Bytes badOs = Cat({kMarker4, Main4(), File4("abc", 20, '0', 6), End4()});
    // 7 + 0 - 1 gives a stated size of 6, less than the fixed part of a header.
    Bytes size6 = Cat({kMarker4, Main4(), Block4(0x75, 0, {}, -1)});
    Bytes wrongType = Cat({kMarker4, Main4(), Block4(0x72, 0, {})});
    // RAR 5: size integers of 3 and 4 bytes, a size of 1, integers that run past the header.
    Bytes size4Bytes = Cat({kMarker5, Block5(Cat({VarInt(1), VarInt(0), VarInt(0)}), {0x83, 0x80, 0x80, 0x00})});
    // 0x83 0x80 0x00 is 3 spread over three bytes, longer than needed but still accepted; the row
    // before adds one more continuation byte and is refused.
    Bytes size3Bytes = Cat({kMarker5, Block5(Cat({VarInt(1), VarInt(0), VarInt(0)}), {0x83, 0x80, 0x00}), End5()});
    // A size of 1 leaves room for the type but none for the flags.
    Bytes size1 = Cat({kMarker5, Block5({1}, {0x01})});
    // The flags byte 0x80 promises another byte, and the header ends there; the walker must not
    // take that byte from what follows.
    Bytes flagsPastHeader = Cat({kMarker5, Block5({0x01, 0x80})});
    // Flag 2 announces a data size, whose only byte, 0x85, has its continuation bit set at the
    // header's end. The next row does the same to the extra size, announced by flag 1.
    Bytes dataPastHeader = Cat({kMarker5, Main5(), Block5({0x03, 0x02, 0x85})});
    Bytes extraPastHeader = Cat({kMarker5, Main5(), Block5({0x03, 0x01, 0x80})});
    // Flag 4 lets a reader skip a block type it does not know; the same type 9 without it, in the
    // next row, stops the walk as invalid.
    Bytes unknownSkippable = Cat({kMarker5, Main5(), Block5(Cat({VarInt(9), VarInt(4)})), End5()});
    Bytes unknown = Cat({kMarker5, Main5(), Block5(Cat({VarInt(9), VarInt(0)})), End5()});
    // Type 4 announces that the headers after it are encrypted, so the walk cannot go on to find
    // an end. Flag 0x80 in a RAR 4 main block, in the next row, has the same effect.
    Bytes encryption5 = Cat({kMarker5, Block5(Cat({VarInt(4), VarInt(0), VarInt(0), VarInt(0)})), Bytes(100, 7)});
    Bytes v4Encrypted = Cat({kMarker4, Main4(0x80), Bytes(100, 7)});
    Bytes v5 = Cat({kMarker5, Main5(), File5("hello"), End5()});
    Bytes v4 = Cat({kMarker4, Main4(), File4("hello"), End4()});
    const std::vector<Case> cases = {
        {"RAR 4 archive", v4, RarBlockWalker::kEnded, v4.size()},
        {"RAR 5 archive", v5, RarBlockWalker::kEnded, v5.size()},
        {"bad marker", {'R', 'a', 'r', '!', 0x1A, 0x07, 0x02}, RarBlockWalker::kInvalid},
        {"header CRC", badCrc, RarBlockWalker::kInvalid},
        {"file block first", fileFirst, RarBlockWalker::kInvalid},
        {"second main block", twoMains, RarBlockWalker::kInvalid},
        {"flag 0x8000 in a 10-byte header", shortLong, RarBlockWalker::kInvalid},
        {"flag 0x8000 in an 11-byte header", elevenLong, RarBlockWalker::kEnded, elevenLong.size()},
        {"method 6", badMethod, RarBlockWalker::kInvalid},
        {"host OS 6", badOs, RarBlockWalker::kInvalid},
        {"header size 6", size6, RarBlockWalker::kInvalid},
        {"block type 0x72", wrongType, RarBlockWalker::kInvalid},
        {"size integer of 4 bytes", size4Bytes, RarBlockWalker::kInvalid},
        {"size integer of 3 bytes", size3Bytes, RarBlockWalker::kEnded, size3Bytes.size()},
        {"header size 1", size1, RarBlockWalker::kInvalid},
        {"flags past the header", flagsPastHeader, RarBlockWalker::kInvalid},
        {"data size past the header", dataPastHeader, RarBlockWalker::kInvalid},
        {"extra size past the header", extraPastHeader, RarBlockWalker::kInvalid},
        {"unknown skippable block", unknownSkippable, RarBlockWalker::kEnded, unknownSkippable.size()},
        {"unknown block", unknown, RarBlockWalker::kInvalid},
        {"RAR 5 encryption header", encryption5, RarBlockWalker::kEncrypted},
        {"RAR 4 encrypted headers", v4Encrypted, RarBlockWalker::kEncrypted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Step 0 feeds everything at once, 1 splits headers at every byte, and 5 makes pieces that
        // straddle block borders. The status must not depend on the split.
        for (std::uint64_t step : {0ull, 1ull, 5ull}) {
            RarBlockWalker walker;
            Bytes bytes = c.bytes;
            // With foreign bytes behind each archive, the walker has to stop by its own finding
            // and not because the input ran out.
            bytes.insert(bytes.end(), kTrailer.begin(), kTrailer.end());
            std::uint64_t at = 0;
            while (at < bytes.size() && walker.status == RarBlockWalker::kWalking) {
                const std::uint64_t n = step == 0 ? bytes.size() : std::min<std::uint64_t>(step, bytes.size() - at);
                (void)walker.Run(bytes.data() + at, n);
                at += n;
            }
            EXPECT_EQ(walker.status, c.status) << step;
            if (c.status == RarBlockWalker::kEnded) {
                // The end counts from the first byte of the marker, over all calls to Run, not
                // from the start of the last piece.
                EXPECT_EQ(walker.end, c.end);
            }
        }
    }
}

TEST(Rar, HeaderCheckNeedsOneGoodBlock) {
    const Bytes good = Cat({kMarker4, Main4(), File4("abc"), End4()});
    engine::carve::HeaderMatch match;
    EXPECT_TRUE(Rar().CheckHeader(good.data(), good.size(), match));
    Bytes laterBad = good;
    // The file block starts at 7 + 13 = 20, and 4 bytes on is the high byte of its flags. Its CRC
    // no longer holds, but the header check is satisfied by the main block before it.
    laterBad[kMarker4.size() + 13 + 4] ^= 1;  // inside the file block's header
    EXPECT_TRUE(Rar().CheckHeader(laterBad.data(), laterBad.size(), match));
    Bytes firstBad = good;
    // This is the low flags byte of the main block, so the first block fails its CRC and the
    // marker alone is not enough.
    firstBad[kMarker4.size() + 3] ^= 1;
    EXPECT_FALSE(Rar().CheckHeader(firstBad.data(), firstBad.size(), match));
    // 13 bytes hold the marker and only 6 of the main block's 13, so there is no complete block to
    // check.
    EXPECT_FALSE(Rar().CheckHeader(good.data(), 13, match));
}

TEST(Rar, EncryptedArchivesEndWhereTheCandidateEnds) {
    const Bytes bytes = Cat({kMarker4, Main4(0x80), Bytes(500, 7)});
    const ParseOutcome o = ParseWhole(Rar(), bytes);
    ASSERT_EQ(o.result, kMore);
    // No block behind the main one can be read, so the length grows with the input: 7 + 13 + 500 =
    // 520 bytes here.
    EXPECT_EQ(o.length, bytes.size());
    EXPECT_EQ(o.parser->EndConfidence(), engine::carve::EndConfidence::kApproximate);
    // The hit is left at its defaults in both calls; what changes the answer is whether the
    // archive's headers are encrypted.
    EXPECT_FALSE(o.parser->AcceptsNestedHeader(engine::carve::detail::ScanHit{}));
    const ParseOutcome plain = ParseWhole(Rar(), Cat({kMarker4, Main4(), File4("abc")}));
    EXPECT_TRUE(plain.parser->AcceptsNestedHeader(engine::carve::detail::ScanHit{}));
}

// Each block's data area is passed over unchecked on its stated length; a header whose CRC holds,
// where the block before it said, proves that block the archive's own. An archive of an old writer
// kept at its last block without an end block may hold a whole file only in a stored member.
TEST(Rar, ReportsDataAreasAndVouchesForCheckedHeaders) {
    using engine::carve::FormatCategory;
    using engine::carve::Holding;
    for (const bool version5 : {false, true}) {
        SCOPED_TRACE(version5 ? "RAR 5" : "RAR 4");
        const Bytes marker = version5 ? kMarker5 : kMarker4;
        const Bytes head = Cat({marker, version5 ? Main5() : Main4()});
        const Bytes first = version5 ? File5(std::string(600, 'a')) : File4(std::string(600, 'a'));
        const Bytes second = version5 ? File5(std::string(900, 'b')) : File4(std::string(900, 'b'));
        const Bytes bytes = Cat({head, first, second, version5 ? End5() : End4()});
        // The offset of the first 'b'. For RAR 4 that is 20 for marker and main block, 637 for the
        // first member and 37 for the second header: 694.
        const std::uint64_t secondData = head.size() + first.size() + second.size() - 900;
        const ParseOutcome inside = ParseWhole(Rar(), Head(bytes, secondData + 300), 3);
        ASSERT_EQ(inside.result, kMore);
        const engine::carve::UncheckedStretch u = inside.parser->Unchecked();
        EXPECT_EQ(u.from, secondData);
        // The stretch ends where the header says, 600 bytes beyond the 300 data bytes fed so far.
        EXPECT_EQ(u.until, secondData + 900);
        EXPECT_TRUE(u.exact);
        // The second header's CRC vouches for itself and for the first member's data before it,
        // but not for the data it announces.
        EXPECT_EQ(inside.parser->VouchedUntil(), secondData);
        const ParseOutcome whole = ParseWhole(Rar(), bytes);
        ASSERT_EQ(whole.result, kComplete);
        // The end block's CRC holds at the place the second member's size led to, which vouches
        // for that data too.
        EXPECT_EQ(whole.parser->VouchedUntil(), bytes.size());
    }
    // No end block: the last block's data is not vouched for; stored it may hold a picture,
    // compressed it holds none.
    for (const std::uint8_t method : {'0', '3'}) {
        // Unpack version 20 has to stay on both members for the archive to pass as an old
        // writer's; only the last one's method varies.
        const Bytes noEnd = Cat({kMarker4, Main4(), File4(std::string(600, 'a')), File4(std::string(900, 'b'), 20, method)});
        Bytes bytes = noEnd;
        bytes.insert(bytes.end(), kTrailer.begin(), kTrailer.end());
        const ParseOutcome o = ParseWhole(Rar(), bytes);
        ASSERT_EQ(o.result, kComplete);
        EXPECT_EQ(o.length, noEnd.size());
        // The last 900 bytes are the data no later header confirms, so vouching stops at the end
        // of the last file header.
        EXPECT_EQ(o.parser->VouchedUntil(), noEnd.size() - 900);
        // The range asked about starts 100 bytes into those 900 and is 500 long, so it lies wholly
        // inside the last member's data.
        EXPECT_EQ(o.parser->Holds(noEnd.size() - 800, 500, FormatCategory::image), method == '0' ? Holding::maybe : Holding::no);
    }
}

// A RAR 5 file header stating its method (bits 7-9 of its compression information) and, in its
// extra area, a file encryption record when `encrypted`.
Bytes File5Coded(const std::string& data, std::uint64_t method, bool encrypted) {
    // One record of the extra area: its size of 2 counts the type, 1 for file encryption, and the
    // single byte after it.
    const Bytes extra = encrypted ? Cat({VarInt(2), VarInt(1), Bytes{0}}) : Bytes{};
    // Flags 3 announce both an extra area and data; 2 announces data alone.
    Bytes fields = Cat({VarInt(2), VarInt(encrypted ? 3 : 2)});
    // The extra area's size goes before the data size, so it must be added before the remaining
    // fields.
    if (encrypted) fields = Cat({fields, VarInt(extra.size())});
    // The shift puts the method above the low 7 bits: method 3 becomes 384, written as 0x80 0x03.
    fields = Cat({fields, VarInt(data.size()), VarInt(0), VarInt(data.size()), VarInt(0x20), VarInt(method << 7),
                  VarInt(1), VarInt(5)});
    Append(fields, "a.txt");
    // The extra area closes the header, behind the name, and so counts towards the header's size
    // and CRC; the member's data stays outside both.
    Bytes out = Block5(Cat({fields, extra}));
    Append(out, data);
    return out;
}

// Compressed or encrypted data holds no file as it stands, wherever it lies: a whole file found
// there, even where the headers behind vouch for it, was written over the archive. A stored,
// unencrypted member may hold one. The generator's compressed archives: 300,000 bytes of data.
TEST(Rar, CompressedOrEncryptedDataHoldsNoFile) {
    using engine::carve::FormatCategory;
    using engine::carve::Holding;
    for (const char* name : {"v4_compressed.rar", "v5_compressed.rar"}) {
        SCOPED_TRACE(name);
        const Bytes bytes = ReadFixture(L"rar/" + platform::Utf8ToWide(name));
        if (bytes.empty()) VELMORA_SKIP_OR_FAIL(std::string("rar/") + name + " missing (tests/fixtures/make_all.sh)");
        const ParseOutcome inside = ParseWhole(Rar(), Head(bytes, 131072), 3);
        ASSERT_EQ(inside.result, kMore);
        EXPECT_TRUE(inside.parser->Unchecked().samples);
        Bytes withTail = bytes;
        withTail.insert(withTail.end(), kTrailer.begin(), kTrailer.end());
        const ParseOutcome whole = ParseWhole(Rar(), withTail);
        ASSERT_EQ(whole.result, kComplete);
        EXPECT_EQ(whole.parser->VouchedUntil(), bytes.size());
        // The headers vouch for these bytes as the archive's own, yet the answer is still no,
        // because it rests on how the member is coded.
        EXPECT_EQ(whole.parser->Holds(131072, 15000, FormatCategory::image), Holding::no);
    }
    struct Case {
        const char* what;
        bool version5;
        Bytes member;
        // The value expected from Unchecked().samples; it also decides whether Holds answers no or
        // maybe.
        bool samples;
    };
    // All five members carry the same plain bytes, so each verdict can come only from what the
    // header states.
    const std::string data(900, 'b');
    for (const Case& c : {Case{"RAR 5 stored", true, File5Coded(data, 0, false), false},
                          Case{"RAR 5 compressed", true, File5Coded(data, 3, false), true},
                          Case{"RAR 5 stored, encrypted", true, File5Coded(data, 0, true), true},
                          Case{"RAR 4 stored", false, File4(data), false},
                          Case{"RAR 4 compressed", false, File4(data, 29, '5'), true}}) {
        SCOPED_TRACE(c.what);
        const Bytes head = Cat({c.version5 ? kMarker5 : kMarker4, c.version5 ? Main5() : Main4()});
        const Bytes bytes = Cat({head, c.member, c.version5 ? End5() : End4()});
        // The member's data is its last 900 bytes, whatever its header's length: offset 57 for RAR
        // 4, after 7 + 13 + 37.
        const std::uint64_t at = head.size() + c.member.size() - 900;
        const ParseOutcome inside = ParseWhole(Rar(), Head(bytes, at + 100));
        ASSERT_EQ(inside.result, kMore);
        EXPECT_EQ(inside.parser->Unchecked().samples, c.samples);
        // The end block has passed here, so both answers are for a member that the headers vouch
        // for.
        const ParseOutcome whole = ParseWhole(Rar(), Cat({bytes, kTrailer}));
        ASSERT_EQ(whole.result, kComplete);
        EXPECT_EQ(whole.parser->Holds(at + 100, 500, FormatCategory::image), c.samples ? Holding::no : Holding::maybe);
    }
}

TEST(Rar, CloneContinuesTheWalk) {
    const Bytes bytes = Cat({kMarker5, Main5(), File5(std::string(3000, 'r')), End5()});
    // The offsets fall in different states of the walk: 3 in the marker, 9 in the main block's
    // CRC, 30 in the file header (bytes 16 to 36), 1000 in the data that is passed over, and the
    // last inside the 8-byte end block.
    ExpectClonesComplete(Rar(), bytes, {3, 9, 30, 1000, bytes.size() - 2});
}

}  // namespace
}  // namespace velmora::test
