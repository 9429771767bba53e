// ZIP module: archives and packages made by zip, python3 zipfile, jar, fastjar, 7z and bsdtar end
// exactly after their end record's comment and get their subtype, category, protected mark and
// name; handmade archives (stored entries and stored DEFLATE blocks, so every field can be chosen)
// cover the walk's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "archive_probe.h"
#include "core/checksums.h"
#include "core/inflate.h"
#include "platform/unicode/utf.h"
#include "support/byte_build.h"
#include "support/fixtures.h"
#include "support/zip_samples.h"
#include "engine/carve/parse_helpers.h"

namespace velmora::test {
namespace zip_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Zip() { return *ModuleNamed("zip"); }

constexpr std::uint16_t kDate = (44 << 9) | (5 << 5) | 6;  // 2024-05-06
constexpr std::uint16_t kTime = (7 << 11) | (8 << 5) | 5;  // 07:08:10

struct Entry {
    std::string name = "a.txt";
    std::string data = "abc";
    std::uint16_t method = 0;  // 0 stored; 8 written as stored DEFLATE blocks (or `deflated`)
    std::string deflated;      // method 8: the DEFLATE stream to store, whose output `data` is
    std::uint16_t flags = 0;
    std::uint16_t date = kDate;
    std::uint16_t time = kTime;
    bool descriptor = false;           // flag bit 3, sizes 0 in the local header, descriptor after
    bool descriptorSignature = true;
    std::uint32_t crcXor = 0;          // spoils the stored CRC
    std::int64_t sizeDelta = 0;        // added to the uncompressed size in the headers
    std::string localExtra;
};

struct Archive {
    std::vector<Entry> entries = {Entry{}};
    std::string comment;
    Bytes lead;             // bytes before the first local header (a spanning marker)
    Bytes betweenEntriesAndDirectory;  // an APK signing block, say
    std::uint64_t offsetBias = 0;      // added to every stored offset (a prefixed archive)
    std::int64_t directoryOffsetDelta = 0;  // spoils the end record's directory offset
    std::optional<std::uint16_t> count;  // end record entry count
    Bytes afterComment;
};

// `data` as stored DEFLATE blocks of at most 65,535 bytes.
std::string Deflated(const std::string& data) {
    std::string out;
    std::size_t at = 0;
    do {
        const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(data.size() - at, 0xFFFF));
        const char final = at + n == data.size() ? 1 : 0;
        out += std::string{final, static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(~n),
                           static_cast<char>(~n >> 8)};
        out += data.substr(at, n);
        at += n;
    } while (at < data.size());
    return out;
}

// One fixed-Huffman DEFLATE block: "a", then `copies` copies of the 258 bytes before at distance
// 1. Its output is 200 times its size: more than an archive's inflating allowance grows by.
std::string RunOfAs(std::size_t copies) {
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    const auto put = [&](std::uint32_t value, int n) {  // raw bits, first bit lowest
        bits |= value << held;
        held += n;
        for (; held >= 8; held -= 8, bits >>= 8) out.push_back(static_cast<char>(bits & 0xFF));
    };
    const auto code = [&](std::uint32_t c, int n) {  // a Huffman code, first bit highest
        for (int i = n - 1; i >= 0; --i) put((c >> i) & 1, 1);
    };
    put(1, 1);  // final block
    put(1, 2);  // fixed codes
    code(0x30 + 'a', 8);
    for (std::size_t i = 0; i < copies; ++i) {
        code(0xC0 + (285 - 280), 8);  // length 258
        code(0, 5);                   // distance 1
    }
    code(0, 7);  // end of block
    if (held > 0) out.push_back(static_cast<char>(bits & 0xFF));
    return out;
}

// An APK signing block of `size` (the u64 that starts and ends it).
Bytes ApkBlock(std::uint64_t size = 40) {
    Bytes b;
    AppendU64(b, size);
    b.resize(8 + size - 24, 0x11);
    AppendU64(b, size);
    Append(b, "APK Sig Block 42");
    return b;
}

Bytes Build(const Archive& a) {
    Bytes out = a.lead;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> crcs;
    std::vector<std::string> stored;
    for (const Entry& e : a.entries) {
        offsets.push_back(out.size());
        const std::string body = e.method == 8 ? (e.deflated.empty() ? Deflated(e.data) : e.deflated) : e.data;
        stored.push_back(body);
        const std::uint32_t crc = core::Crc32(e.data.data(), e.data.size(), 0) ^ e.crcXor;
        crcs.push_back(crc);
        const auto usize = static_cast<std::uint32_t>(static_cast<std::int64_t>(e.data.size()) + e.sizeDelta);
        const std::uint16_t flags = static_cast<std::uint16_t>(e.flags | (e.descriptor ? 8 : 0));
        AppendU32(out, 0x04034B50);
        AppendU16(out, 20);
        AppendU16(out, flags);
        AppendU16(out, e.method);
        AppendU16(out, e.time);
        AppendU16(out, e.date);
        AppendU32(out, e.descriptor ? 0 : crc);
        AppendU32(out, e.descriptor ? 0 : static_cast<std::uint32_t>(body.size()));
        AppendU32(out, e.descriptor ? 0 : usize);
        AppendU16(out, static_cast<std::uint16_t>(e.name.size()));
        AppendU16(out, static_cast<std::uint16_t>(e.localExtra.size()));
        Append(out, e.name);
        Append(out, e.localExtra);
        Append(out, body);
        if (e.descriptor) {
            if (e.descriptorSignature) AppendU32(out, 0x08074B50);
            AppendU32(out, crc);
            AppendU32(out, static_cast<std::uint32_t>(body.size()));
            AppendU32(out, usize);
        }
    }
    out.insert(out.end(), a.betweenEntriesAndDirectory.begin(), a.betweenEntriesAndDirectory.end());
    const std::uint64_t directory = out.size();
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const Entry& e = a.entries[i];
        AppendU32(out, 0x02014B50);
        AppendU16(out, 20);
        AppendU16(out, 20);
        AppendU16(out, static_cast<std::uint16_t>(e.flags | (e.descriptor ? 8 : 0)));
        AppendU16(out, e.method);
        AppendU16(out, e.time);
        AppendU16(out, e.date);
        AppendU32(out, crcs[i]);
        AppendU32(out, static_cast<std::uint32_t>(stored[i].size()));
        AppendU32(out, static_cast<std::uint32_t>(static_cast<std::int64_t>(e.data.size()) + e.sizeDelta));
        AppendU16(out, static_cast<std::uint16_t>(e.name.size()));
        AppendU16(out, 0);
        AppendU16(out, 0);
        AppendU16(out, 0);
        AppendU16(out, 0);
        AppendU32(out, 0);
        AppendU32(out, static_cast<std::uint32_t>(offsets[i] + a.offsetBias));
        Append(out, e.name);
    }
    const std::uint64_t directorySize = out.size() - directory;
    AppendU32(out, 0x06054B50);
    AppendU16(out, 0);
    AppendU16(out, 0);
    const auto count = a.count.value_or(static_cast<std::uint16_t>(a.entries.size()));
    AppendU16(out, count);
    AppendU16(out, count);
    AppendU32(out, static_cast<std::uint32_t>(directorySize));
    AppendU32(out, static_cast<std::uint32_t>(static_cast<std::int64_t>(directory + a.offsetBias) + a.directoryOffsetDelta));
    AppendU16(out, static_cast<std::uint16_t>(a.comment.size()));
    Append(out, a.comment);
    out.insert(out.end(), a.afterComment.begin(), a.afterComment.end());
    return out;
}

std::uint64_t SizeWithout(const Archive& a) {
    Archive b = a;
    b.afterComment.clear();
    return Build(b).size();
}

// ---- Tool-made archives -------------------------------------------------------------------

TEST(ZipWalk, ToolMadeArchivesEndAfterTheirCommentWithTheirSubtype) {
    for (const ZipSample& s : ZipSamples()) {
        SCOPED_TRACE(s.file);
        const Bytes bytes = ZipSampleBytes(s);
        if (bytes.empty()) VELMORA_SKIP_OR_FAIL("fixture " + std::string(s.file) + " missing (tests/fixtures/make_all.sh)");
        Bytes withTail = bytes;
        Append(withTail, "trailing bytes that belong to another file");
        const ParseOutcome o = ParseWhole(Zip(), withTail);
        EXPECT_TRUE(o.header);
        ASSERT_EQ(o.result, kComplete) << Summary(o);
        EXPECT_EQ(o.length, bytes.size());
        EXPECT_EQ(o.match.extension, s.extension);
        // Documents keep the descriptor's category; the rest override it.
        using engine::carve::FormatCategory;
        EXPECT_EQ(o.match.category, s.category == FormatCategory::document ? std::optional<FormatCategory>()
                                                                           : std::optional<FormatCategory>(s.category));
        EXPECT_EQ((o.match.flags & engine::carve::kMatchProtected) != 0, s.protectedMark);
        EXPECT_EQ(o.match.name, s.name);
        ExpectSplitsAgree(Zip(), withTail, s.file);
    }
}

TEST(ZipWalk, TruncatedArchivesKeepNothingAndDamagedOnesBreakAtTheirEntry) {
    for (const ZipSample& s : ZipSamples()) {
        SCOPED_TRACE(s.file);
        const Bytes bytes = ZipSampleBytes(s);
        if (bytes.empty()) VELMORA_SKIP_OR_FAIL("fixture " + std::string(s.file) + " missing");
        const ParseOutcome cut = ParseWhole(Zip(), Truncated(bytes, 1), 3);
        EXPECT_EQ(cut.result, kMore);
        EXPECT_EQ(cut.length, 0u);

        // A byte in the middle of the first entry's data: the entry check (or, for methods
        // that are not checked, nothing) decides; a break names a local header.
        const std::uint64_t at = 30 + bytes[26] + bytes[28] + 1;
        if (at + 200 >= bytes.size()) continue;
        const ParseOutcome damaged = ParseWhole(Zip(), Flipped(bytes, at), 5);
        if (damaged.result == kReject) {
            const std::uint64_t br = damaged.parser->BreakOffset();
            ASSERT_LT(br, bytes.size());
            EXPECT_LE(br, at);
            EXPECT_EQ(bytes[br], 'P');
            EXPECT_EQ(bytes[br + 2], 3);
        }
        ExpectSplitsAgree(Zip(), Flipped(bytes, at), std::string(s.file) + " damaged");
    }
}

TEST(ZipWalk, CheckedEntriesBreakOnAFlippedDataByte) {
    // A third of the way in lies the data of a large stored or deflated entry, whose check fails
    // and names its local header.
    for (const char* file : {"deflate.zip", "stored.zip", "streamed.zip", "pipe_deflate.zip", "zip64.zip"}) {
        SCOPED_TRACE(file);
        const Bytes bytes = ReadFixture(L"zip/" + platform::Utf8ToWide(file));
        if (bytes.empty()) VELMORA_SKIP_OR_FAIL("fixture missing");
        const std::uint64_t at = bytes.size() / 3;
        const ParseOutcome damaged = ParseWhole(Zip(), Flipped(bytes, at));
        ASSERT_EQ(damaged.result, kReject) << Summary(damaged);
        const std::uint64_t br = damaged.parser->BreakOffset();
        ASSERT_LT(br, at);
        EXPECT_EQ(core::Crc32(bytes.data() + br, 4, 0), core::Crc32("PK\x03\x04", 4, 0));
    }
}

// An entry whose data is encrypted (no check can be made of it) is the archive's samples: the
// records after it vouch only that the archive was not cut there, and a whole file found inside
// was written over it. A stored entry may hold any file, as its member.
TEST(ZipWalk, EncryptedEntriesAreSamplesThatHoldNoFile) {
    using engine::carve::Holding;
    const auto image = engine::carve::FormatCategory::image;
    struct Case {
        const char* fixture;
        bool samples;
        Holding holding;
    };
    for (const Case& c : {Case{"data_overwritten/zip_zipcrypto.zip", true, Holding::no},
                          Case{"data_overwritten/zip_aes.zip", true, Holding::no},
                          Case{"zip/stored.zip", false, Holding::maybe}}) {
        SCOPED_TRACE(c.fixture);
        const Bytes bytes = ReadFixture(platform::Utf8ToWide(c.fixture));
        if (bytes.empty()) VELMORA_SKIP_OR_FAIL(std::string(c.fixture) + " missing (tests/fixtures/make_all.sh)");
        const std::uint64_t at = bytes.size() / 3;  // inside a large entry's data
        const ParseOutcome inside = ParseWhole(Zip(), Truncated(bytes, bytes.size() - at), 3);
        ASSERT_EQ(inside.result, 0) << Summary(inside);
        const engine::carve::UncheckedStretch u = inside.parser->Unchecked();
        EXPECT_EQ(u.samples, c.samples);
        EXPECT_NE(u.checkedAtEnd, c.samples);
        Bytes withTail = bytes;
        Append(withTail, "no more records");
        const ParseOutcome whole = ParseWhole(Zip(), withTail, 5);
        ASSERT_EQ(whole.result, kComplete) << Summary(whole);
        EXPECT_EQ(whole.parser->Holds(at, 15000, image), c.holding);
    }
}

// ---- Handmade archives: the walk's rules ----------------------------------------------------

TEST(ZipWalk, HeaderCheckTable) {
    struct Case {
        const char* label;
        Entry entry;
        bool accepted;
        std::uint8_t score;
    };
    Entry zeroDate;
    zeroDate.date = 0;
    Entry month13;
    month13.date = (44 << 9) | (13 << 5) | 6;
    Entry day0;
    day0.date = (44 << 9) | (5 << 5);
    Entry minute60;
    minute60.time = (7 << 11) | (60 << 5);
    Entry hour23;
    hour23.time = (23 << 11) | (59 << 5) | 29;
    Entry control;
    control.name = "a\x01.txt";
    Entry del;
    del.name = "a\x7F.txt";
    Entry unequalStored;
    unequalStored.sizeDelta = 1;
    Entry unknownMethod;
    unknownMethod.method = 77;
    Entry reservedFlag;
    reservedFlag.flags = 0x0080;
    for (const Case& c : {Case{"plain", Entry{}, true, 95}, Case{"zero date", zeroDate, true, 95},
                          Case{"month 13", month13, false, 0}, Case{"day 0", day0, false, 0},
                          Case{"minute 60", minute60, false, 0}, Case{"23:59:58", hour23, true, 95},
                          Case{"control in name", control, false, 0}, Case{"0x7F in name", del, false, 0},
                          Case{"stored sizes differ", unequalStored, false, 0},
                          Case{"unknown method", unknownMethod, true, 95}, Case{"reserved flag", reservedFlag, false, 0}}) {
        SCOPED_TRACE(c.label);
        Archive a;
        a.entries = {c.entry};
        const Bytes bytes = Build(a);
        engine::carve::HeaderMatch match;
        EXPECT_EQ(Zip().CheckHeader(bytes.data(), bytes.size(), match), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(match.score, c.score);
        }
    }
}

TEST(ZipWalk, HeaderCheckScoresAndNextRecord) {
    Archive a;
    Bytes bytes = Build(a);
    engine::carve::HeaderMatch match;
    // Only the local header in view: the next record cannot be seen.
    ASSERT_TRUE(Zip().CheckHeader(bytes.data(), 36, match));
    EXPECT_EQ(match.score, 80);
    // Something that is neither a record nor an APK signing block size follows the data.
    Bytes junk(bytes.begin(), bytes.begin() + 38);
    Append(junk, "junkjunk");
    EXPECT_FALSE(Zip().CheckHeader(junk.data(), junk.size(), match));
    Bytes apk(bytes.begin(), bytes.begin() + 38);
    AppendU64(apk, 4096);
    EXPECT_TRUE(Zip().CheckHeader(apk.data(), apk.size(), match));
    EXPECT_FALSE(Zip().CheckHeader(bytes.data(), 33, match));

    Archive odt;
    odt.entries = {Entry{"mimetype", "application/vnd.oasis.opendocument.text"}, Entry{}};
    bytes = Build(odt);
    engine::carve::HeaderMatch odtMatch;
    ASSERT_TRUE(Zip().CheckHeader(bytes.data(), bytes.size(), odtMatch));
    EXPECT_EQ(odtMatch.extension, "odt");
}

TEST(ZipWalk, WalkTable) {
    struct Case {
        const char* label;
        Archive archive;
        std::uint8_t result;
        std::uint64_t breakOffset = engine::carve::kNoBreakOffset;
    };
    std::vector<Case> cases;
    cases.push_back({"one stored entry", Archive{}, kComplete});
    {
        Archive a;
        a.lead = {0x50, 0x4B, 0x07, 0x08};
        cases.push_back({"spanning marker first", a, kComplete});
    }
    {
        Archive a;
        a.entries = {Entry{}, Entry{"b.txt", "second"}};
        Bytes bytes = Build(a);
        // The marker between the entries.
        Archive b = a;
        b.entries[1].localExtra.clear();
        cases.push_back({"two entries", a, kComplete});
    }
    {
        Archive a;
        a.entries = {Entry{}, Entry{"b.txt", "second"}};
        a.entries[1].crcXor = 1;
        cases.push_back({"stored CRC mismatch breaks at its header", a, kReject, 38});
    }
    {
        Archive a;
        a.entries = {Entry{"d.txt", "deflated data", 8}};
        cases.push_back({"deflated entry", a, kComplete});
        a.entries[0].sizeDelta = -1;
        cases.push_back({"deflated entry one byte longer than declared", a, kReject, 0});
        a.entries[0].sizeDelta = 1;
        cases.push_back({"deflated entry one byte shorter than declared", a, kReject, 0});
    }
    {
        Archive a;
        a.entries = {Entry{"s.txt", "stored with descriptor"}, Entry{"t.txt", "next"}};
        a.entries[0].descriptor = true;
        cases.push_back({"stored, sizes 0, descriptor with signature", a, kComplete});
        a.entries[0].descriptorSignature = false;
        cases.push_back({"stored, sizes 0, descriptor without signature", a, kComplete});
        a.entries[0].crcXor = 2;
        cases.push_back({"stored, sizes 0, descriptor, wrong CRC", a, kReject, 0});
    }
    {
        Archive a;
        a.entries = {Entry{"d.txt", "deflated with descriptor", 8}};
        a.entries[0].descriptor = true;
        cases.push_back({"deflated with descriptor", a, kComplete});
        a.entries[0].descriptorSignature = false;
        cases.push_back({"deflated with descriptor without signature", a, kComplete});
        a.entries[0].crcXor = 4;
        cases.push_back({"deflated with descriptor, wrong CRC", a, kReject, 0});
    }
    {
        Archive a;
        a.betweenEntriesAndDirectory = ApkBlock();
        cases.push_back({"APK signing block before the directory", a, kComplete});
        a.betweenEntriesAndDirectory = ApkBlock(31);
        cases.push_back({"APK signing block size 31", a, kReject, 38});
        Bytes late = ApkBlock();
        const Bytes entry = Build(Archive{});
        late.insert(late.end(), entry.begin(), entry.begin() + 38);
        a.betweenEntriesAndDirectory = late;
        cases.push_back({"local header after the APK block", a, kReject, 38 + 48});
    }
    {
        // apksigner's zero padding that puts the block on a 4 KiB boundary.
        const auto padded = [](std::uint64_t zeros, std::uint64_t block = 40) {
            Bytes b(zeros, 0);
            const Bytes apk = ApkBlock(block);
            b.insert(b.end(), apk.begin(), apk.end());
            return b;
        };
        Archive a;
        a.betweenEntriesAndDirectory = padded(4096 - 38);
        cases.push_back({"APK signing block after zero padding to 4 KiB", a, kComplete});
        a.betweenEntriesAndDirectory = padded(4096 - 38, 4096);
        cases.push_back({"padded APK signing block whose size starts with a zero byte", a, kComplete});
        a.betweenEntriesAndDirectory[2000] = 1;
        cases.push_back({"a non-zero byte in the padding", a, kReject, 38});
        a.betweenEntriesAndDirectory = padded(4096 - 38 - 8);
        cases.push_back({"padding that stops short of the boundary", a, kReject, 38});
        a.betweenEntriesAndDirectory = padded(4096 - 38 + 8);
        cases.push_back({"padding past the boundary", a, kReject, 4096});
        a.entries[0].data = std::string(4093 - 35, 'd');
        a.betweenEntriesAndDirectory = padded(3);
        cases.push_back({"three bytes of padding", a, kComplete});
    }
    {
        Archive a;
        a.offsetBias = 5000;
        cases.push_back({"prefixed archive", a, kComplete});
        a.directoryOffsetDelta = 1;
        cases.push_back({"directory offset off by one", a, kReject});
    }
    {
        Archive a;
        a.count = 0xFFFF;
        cases.push_back({"entry count 0xFFFF without ZIP64", a, kComplete});
        a.count = 2;
        cases.push_back({"wrong entry count", a, kReject});
    }
    {
        Archive a;
        a.comment = "a comment";
        a.afterComment = {'P', 'K', 3, 4, 1, 2, 3};
        cases.push_back({"data after the comment", a, kComplete});
    }
    {
        // The local ZIP64 field claims more than the extra area holds: the field is ignored.
        Archive a;
        a.entries[0].localExtra = std::string("\x01\x00\x20\x00", 4) + std::string(8, '\0');
        cases.push_back({"local ZIP64 field past the extra area", a, kComplete});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes bytes = Build(c.archive);
        const ParseOutcome o = ParseWhole(Zip(), bytes);
        ASSERT_EQ(o.result, c.result) << Summary(o);
        if (c.result == kComplete) {
            EXPECT_EQ(o.length, SizeWithout(c.archive));
        }
        if (c.breakOffset != engine::carve::kNoBreakOffset) {
            EXPECT_EQ(o.parser->BreakOffset(), c.breakOffset);
        }
        ExpectSplitsAgree(Zip(), bytes, c.label);
    }
}

TEST(ZipWalk, MarkersAfterTheStartAndEmptyArchivesBreak) {
    Bytes bytes = Build(Archive{});
    Bytes marked(bytes.begin(), bytes.begin() + 38);
    AppendU32(marked, 0x08074B50);
    marked.insert(marked.end(), bytes.begin() + 38, bytes.end());
    EXPECT_EQ(ParseWhole(Zip(), marked).result, kReject);

    Bytes empty;
    AppendU32(empty, 0x06054B50);
    empty.resize(22, 0);
    const auto parser = Zip().CreateParser({});
    std::uint64_t length = 0;
    EXPECT_EQ(parser->Feed(empty.data(), empty.size(), &length), kReject);
}

// The central header's ZIP64 offset must lie inside its field; ZIP64 end records below 44 bytes
// break.
Bytes Zip64Tail(Bytes archive, std::uint64_t recordSize, bool shortCentralField) {
    // Rebuild the end as: central header (offset 0xFFFFFFFF + ZIP64 field), ZIP64 end record,
    // locator, end record.
    const Bytes entry(archive.begin(), archive.begin() + 38);
    Bytes out = entry;
    const std::uint64_t central = out.size();
    AppendU32(out, 0x02014B50);
    AppendU16(out, 45);
    AppendU16(out, 45);
    AppendU16(out, 0);
    AppendU16(out, 0);
    AppendU16(out, kTime);
    AppendU16(out, kDate);
    AppendU32(out, core::Crc32("abc", 3, 0));
    AppendU32(out, 3);
    AppendU32(out, 3);
    AppendU16(out, 5);
    AppendU16(out, shortCentralField ? 8 : 12);
    AppendU16(out, 0);
    AppendU16(out, 0);
    AppendU16(out, 0);
    AppendU32(out, 0);
    AppendU32(out, 0xFFFFFFFF);
    Append(out, "a.txt");
    AppendU16(out, 1);
    AppendU16(out, shortCentralField ? 4 : 8);
    if (shortCentralField) AppendU32(out, 0); else AppendU64(out, 0);
    const std::uint64_t directorySize = out.size() - central;
    const std::uint64_t zip64End = out.size();
    AppendU32(out, 0x06064B50);
    AppendU64(out, recordSize);
    AppendU16(out, 45);
    AppendU16(out, 45);
    AppendU32(out, 0);
    AppendU32(out, 0);
    AppendU64(out, 1);
    AppendU64(out, 1);
    AppendU64(out, directorySize);
    AppendU64(out, central);
    out.resize(out.size() + (recordSize > 44 ? recordSize - 44 : 0), 0);
    AppendU32(out, 0x07064B50);
    AppendU32(out, 0);
    AppendU64(out, zip64End);
    AppendU32(out, 1);
    AppendU32(out, 0x06054B50);
    AppendU16(out, 0);
    AppendU16(out, 0);
    AppendU16(out, 0xFFFF);
    AppendU16(out, 0xFFFF);
    AppendU32(out, 0xFFFFFFFF);
    AppendU32(out, 0xFFFFFFFF);
    AppendU16(out, 0);
    return out;
}

TEST(ZipWalk, Zip64EndRecordsAndOffsets) {
    const Bytes base = Build(Archive{});
    struct Case {
        const char* label;
        std::uint64_t recordSize;
        bool shortField;
        std::uint8_t result;
    };
    for (const Case& c : {Case{"size 44", 44, false, kComplete}, Case{"size 60", 60, false, kComplete},
                          Case{"size 43", 43, false, kReject}, Case{"size 0", 0, false, kReject},
                          Case{"offset outside the ZIP64 field", 44, true, kReject}}) {
        SCOPED_TRACE(c.label);
        const Bytes bytes = Zip64Tail(base, c.recordSize, c.shortField);
        const ParseOutcome o = ParseWhole(Zip(), bytes);
        EXPECT_EQ(o.result, c.result) << Summary(o);
        if (c.result == kComplete) {
            EXPECT_EQ(o.length, bytes.size());
        }
        ExpectSplitsAgree(Zip(), bytes, c.label);
    }
}

// The walk vouches for every entry whose CRC came out right, and for every record found where the
// entry before it ended, up to that record's end: a stored picture among them is the archive's
// own, not a file written over it. An entry it cannot check (encrypted, another method) is
// vouched for once the next header stands where its stated size ends; the end record's comment
// is not vouched for.
TEST(ZipWalk, VouchesForWhatItsChecksReach) {
    Archive a;
    a.entries = {Entry{"a.txt", std::string(300, 'a')}, Entry{"b.bin", std::string(500, 'b'), 99},
                 Entry{"c.txt", std::string(400, 'c')}};
    a.entries[1].flags = 1;  // encrypted: its data cannot be checked
    a.comment = "comment";
    const Bytes bytes = Build(a);
    const std::uint64_t bStart = 30 + 5 + 300;
    const std::uint64_t bData = bStart + 30 + 5;
    const std::uint64_t cStart = bData + 500;
    const std::uint64_t cData = cStart + 30 + 5;
    const std::uint64_t directory = cData + 400;
    struct Case {
        const char* label;
        std::uint64_t fed;
        std::uint64_t vouched;
    };
    for (const Case& c : {Case{"inside the first entry's data", 100, 35}, Case{"the first entry checked", bStart + 10, bStart},
                          Case{"inside the encrypted entry", bData + 200, bData},
                          Case{"the header after it", cStart + 40, cData}, Case{"inside the last entry", cData + 399, cData},
                          Case{"the last entry checked", directory + 10, directory},
                          Case{"the whole archive", bytes.size(), bytes.size() - 7}}) {
        const ParseOutcome o = ParseWhole(Zip(), Truncated(bytes, bytes.size() - c.fed), 7);
        EXPECT_EQ(o.parser->VouchedUntil(), c.vouched) << c.label;
    }
    // A wrong CRC vouches for nothing past its entry's header.
    a.entries[2].crcXor = 1;
    const ParseOutcome damaged = ParseWhole(Zip(), Build(a));
    ASSERT_EQ(damaged.result, kReject);
    EXPECT_EQ(damaged.parser->VouchedUntil(), cData);
}

TEST(ZipWalk, CloneContinuesIndependently) {
    // Clones taken inside a deflated entry with a data descriptor carry their inflater along.
    Archive a;
    a.entries = {Entry{"d.txt", std::string(3000, 'x'), 8}, Entry{"s.txt", "stored"}};
    a.entries[0].descriptor = true;
    const Bytes bytes = Build(a);
    ExpectClonesComplete(Zip(), bytes, {10, 40, 1000, 3040, bytes.size() - 5});
}

// ---- Subtypes from handmade names -------------------------------------------------------------

// Repair's parser (told to expect foreign data) stops where foreign bytes inflated with an
// entry's codes first show a match cut one byte short, not at the entry's end or the next record,
// and names that place inside the foreign bytes; a sound archive still ends exactly. Both kinds of entry: checked against
// their sizes (deflate.zip) and inflated to their end for want of sizes (pipe_deflate.zip).
TEST(ZipParser, ForeignBytesInDeflatedDataBreakWhereTheyShow) {
    struct Case {
        const wchar_t* fixture;
        std::size_t cut;  // inside the text entry's deflate data
    };
    for (const Case& c : {Case{L"zip/deflate.zip", 160000}, Case{L"zip/pipe_deflate.zip", 12000}}) {
        const Bytes file = ReadFixture(c.fixture);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("zip fixtures missing (tests/fixtures/gen/zip_archives.sh)");
        const std::string what = platform::WideToUtf8(c.fixture);
        std::mt19937 random(7);
        Bytes noise(4096);
        for (auto& b : noise) b = static_cast<std::uint8_t>(random());
        Bytes carved(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(c.cut));
        carved.insert(carved.end(), noise.begin(), noise.end());
        carved.insert(carved.end(), file.begin() + static_cast<std::ptrdiff_t>(c.cut), file.end());
        for (const bool foreign : {false, true}) {
            std::uint64_t length = 0;
            std::unique_ptr<engine::carve::IFormatParser> sound = Zip().CreateParser({});
            if (foreign) sound->ExpectForeignData();
            const Bytes tail = Cat(file, noise);
            EXPECT_EQ(sound->Feed(tail.data(), tail.size(), &length), kComplete) << what << foreign;
            EXPECT_EQ(length, file.size()) << what << foreign;

            std::unique_ptr<engine::carve::IFormatParser> parser = Zip().CreateParser({});
            if (foreign) parser->ExpectForeignData();
            std::uint8_t answer = kMore;
            for (std::size_t at = 0; at < carved.size() && answer == kMore; at += 4096) {
                answer = parser->Feed(carved.data() + at, std::min<std::size_t>(4096, carved.size() - at), &length);
            }
            EXPECT_EQ(answer, kReject) << what << foreign;
            if (!foreign) continue;
            EXPECT_GE(parser->BreakOffset(), c.cut) << what;
            EXPECT_LT(parser->BreakOffset(), c.cut + noise.size()) << what;
        }
    }
}

// Helpers that count what is handed to them (telling `handed`, when set, first) and run it on a
// crew like a pass's.
class CountingHelpers final : public engine::carve::IParseHelpers {
public:
    void Run(std::size_t count, const std::function<void(std::size_t)>& job) override {
        ++calls;
        jobs += count;
        if (handed) handed();
        crew_.Run(count, job);
    }
    std::size_t calls = 0;
    std::size_t jobs = 0;
    std::function<void()> handed;

private:
    engine::carve::detail::ParseHelpers crew_{3, {}};
};

// An archive of a jar's make: hundreds of entries deflated (with and without data descriptors)
// and stored, some larger than a chunk, one the subtype captures.
Archive ManyEntries() {
    Archive a;
    a.entries.clear();
    std::mt19937 random(5);
    for (int i = 0; i < 300; ++i) {
        Entry e;
        e.name = "pkg/Entry" + std::to_string(i) + ".class";
        e.data.resize(i % 37 == 5 ? 70000 + i : 200 + random() % 3000);
        for (char& c : e.data) c = static_cast<char>('a' + random() % 26);
        e.method = i % 5 == 0 ? 0 : 8;
        e.descriptor = i % 3 != 0;
        e.descriptorSignature = i % 7 != 0;
        a.entries.push_back(e);
    }
    a.entries[1].name = "META-INF/MANIFEST.MF";
    return a;
}

// Entries that decode to many times their size: the first takes most of the inflating allowance,
// so that the second's output is cut and its CRC left unchecked (`spoilt`: a wrong one).
Archive AllowanceCut(bool spoilt) {
    Archive a;
    a.entries.clear();
    for (const std::size_t copies : {58000u, 20000u}) {
        Entry run;
        run.name = "run" + std::to_string(copies) + ".bin";
        run.method = 8;
        run.deflated = RunOfAs(copies);
        run.data = std::string(1 + 258 * copies, 'a');
        a.entries.push_back(run);
    }
    a.entries[1].crcXor = spoilt ? 1 : 0;
    for (int i = 0; i < 20; ++i) a.entries.push_back(Entry{"small" + std::to_string(i), std::string(3000, 'b'), 8});
    return a;
}

// Where the data of the entry named `name` begins.
std::uint64_t DataOf(const Bytes& bytes, const std::string& name) {
    const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    return static_cast<std::uint64_t>(at - bytes.begin()) + name.size();
}

// With helpers, the entries of each chunk are inflated side by side ahead of the walk; the walk
// must decide exactly as alone for every way of cutting the input: sound archives, a flipped data
// byte (its check fails), a broken DEFLATE block, a wrong descriptor size, an entry whose output
// the allowance cuts (whole: inflated ahead; in small chunks: cut and left unchecked), tool-made
// archives and packages. A parser told to expect foreign data (repair's) hands nothing over.
TEST(ZipParser, HelpersCheckEntriesAsTheWalkAlone) {
    const Bytes many = Build(ManyEntries());
    struct Variant {
        std::string label;
        Bytes bytes;
    };
    std::vector<Variant> variants = {{"sound", many},
                                     {"flipped data byte", Flipped(many, DataOf(many, "pkg/Entry101.class") + 10)},
                                     {"broken block", Flipped(many, DataOf(many, "pkg/Entry202.class") + 3)},
                                     {"truncated", Truncated(many, 300000)}};
    variants.push_back({"allowance", Build(AllowanceCut(false))});
    variants.push_back({"wrong CRC of a cut entry", Build(AllowanceCut(true))});
    {
        // Entry 52 is deflated with a signed data descriptor: its compressed size follows the CRC.
        Bytes b = many;
        b[DataOf(b, "pkg/Entry52.class") + Deflated(ManyEntries().entries[52].data).size() + 8] ^= 0x01;
        variants.push_back({"wrong descriptor size", b});
    }
    for (const ZipSample& sample : ZipSamples()) {
        Bytes bytes = ZipSampleBytes(sample);
        if (bytes.empty()) continue;
        variants.push_back({sample.file, bytes});
        variants.push_back({std::string(sample.file) + " flipped", Flipped(bytes, bytes.size() / 3)});
    }
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.label);
        for (const std::uint64_t step : {std::uint64_t{0}, std::uint64_t{100000}, std::uint64_t{65536}, std::uint64_t{4096}}) {
            CountingHelpers helpers;
            const ParseOutcome alone = ParseInSteps(Zip(), v.bytes, step);
            const ParseOutcome helped = ParseInSteps(Zip(), v.bytes, step, &helpers);
            EXPECT_EQ(Summary(helped), Summary(alone)) << "steps of " << step;
            EXPECT_EQ(helped.fed, alone.fed) << "steps of " << step;
            if (v.label == "sound" && step != 4096) {
                EXPECT_GT(helpers.jobs, 20u) << "steps of " << step;
            }
        }
        for (const std::uint32_t seed : {1u, 99u}) {
            CountingHelpers helpers;
            EXPECT_EQ(Summary(ParseWhole(Zip(), v.bytes, seed, &helpers)), Summary(ParseWhole(Zip(), v.bytes, seed)))
                << "seed " << seed;
        }
    }
    const ParseOutcome sound = ParseWhole(Zip(), many);
    EXPECT_EQ(sound.result, kComplete);
    EXPECT_EQ(sound.length, many.size());
    EXPECT_EQ(ParseWhole(Zip(), variants[5].bytes).result, kComplete);

    CountingHelpers helpers;
    for (const bool helped : {false, true}) {
        std::unique_ptr<engine::carve::IFormatParser> parser = Zip().CreateParser({});
        if (helped) parser->UseHelpers(&helpers);
        parser->ExpectForeignData();
        std::uint64_t length = 0;
        EXPECT_EQ(parser->Feed(many.data(), many.size(), &length), kComplete) << helped;
        EXPECT_EQ(length, many.size()) << helped;
    }
    EXPECT_EQ(helpers.calls, 0u);
}

// A stream of one fixed-Huffman block that decodes to `copies` runs of 258 bytes after one: an
// entry whose data it is.
Entry RunEntry(const std::string& name, std::size_t copies, bool descriptor) {
    Entry e;
    e.name = name;
    e.method = 8;
    e.deflated = RunOfAs(copies);
    e.data = std::string(1 + 258 * copies, 'a');
    e.descriptor = descriptor;
    return e;
}

// An archive of archives, as backup and packaging tools write them: a stored entry holding a whole
// archive of entries that each decode to about 1 MiB, beside two such entries of its own.
Archive ArchiveOfArchives() {
    Archive inner;
    inner.entries.clear();
    for (int i = 0; i < 40; ++i) inner.entries.push_back(RunEntry("part" + std::to_string(i) + ".bin", 4000, i % 2 == 0));
    const Bytes innerBytes = Build(inner);
    Archive a;
    a.entries = {RunEntry("first.bin", 4000, false), RunEntry("second.bin", 4000, true)};
    a.entries.push_back(Entry{"backup.zip", std::string(innerBytes.begin(), innerBytes.end())});
    return a;
}

// Local headers packed densely inside a deflated entry's data, each announcing a data descriptor:
// the data is a stored block around all the headers, each followed by a stored block up to the
// headers' end, then one run of about 1 MiB, so that each header begins a stream that decodes
// the run too. A stored entry after it makes the archive longer than the bytes a parser hands
// over only whole.
Archive DenseDescriptorHeaders() {
    constexpr std::size_t kHeaders = 60;
    constexpr std::size_t kEach = 30 + 1 + 5;  // header, a name of one letter, stored block header
    const auto storedBlockHeader = [](Bytes& out, std::size_t length) {
        out.push_back(0);  // not final, stored
        AppendU16(out, static_cast<std::uint16_t>(length));
        AppendU16(out, static_cast<std::uint16_t>(~length));
    };
    Bytes headers;
    for (std::size_t i = 0; i < kHeaders; ++i) {
        AppendU32(headers, 0x04034B50);
        AppendU16(headers, 20);
        AppendU16(headers, 8);  // data descriptor
        AppendU16(headers, 8);  // deflated
        AppendU16(headers, kTime);
        AppendU16(headers, kDate);
        for (int k = 0; k < 3; ++k) AppendU32(headers, 0);
        AppendU16(headers, 1);
        AppendU16(headers, 0);
        Append(headers, "x");
        storedBlockHeader(headers, kEach * (kHeaders - i - 1));
    }
    Bytes stream;
    storedBlockHeader(stream, headers.size());
    stream.insert(stream.end(), headers.begin(), headers.end());
    Append(stream, RunOfAs(4000));
    Entry dense;
    dense.name = "dense.bin";
    dense.method = 8;
    dense.descriptor = true;
    dense.deflated = std::string(stream.begin(), stream.end());
    dense.data = std::string(headers.begin(), headers.end()) + std::string(1 + 258 * 4000, 'a');
    std::mt19937 random(3);
    Entry pad{"pad.bin", std::string(80000, ' ')};
    for (char& c : pad.data) c = static_cast<char>(random());
    Archive a;
    a.entries = {dense, pad};
    return a;
}

// The helpers decode about what the walk alone does, and nothing the walk passes over: not the
// entries of an archive stored inside an entry, whose bytes arrive feed after feed, nor a stream
// for each header inside a deflated entry's data, all of which end in the same run.
TEST(ZipParser, HelpersInflateAboutWhatTheWalkAloneDoes) {
    struct Case {
        std::string label;
        Bytes bytes;
        double most;  // the helped parse's decoded bytes over the walk's alone
    };
    const std::vector<Case> cases = {{"jar-like", Build(ManyEntries()), 1.02},
                                     {"archive of archives", Build(ArchiveOfArchives()), 2},
                                     {"dense descriptor headers", Build(DenseDescriptorHeaders()), 2}};
    for (const Case& c : cases) {
        for (const std::uint64_t step : {std::uint64_t{0}, std::uint64_t{1} << 20, std::uint64_t{100000}}) {
            SCOPED_TRACE(c.label + ", steps of " + std::to_string(step));
            const std::uint64_t start = core::InflatedBytes();
            const ParseOutcome alone = ParseInSteps(Zip(), c.bytes, step);
            const std::uint64_t aloneBytes = core::InflatedBytes() - start;
            CountingHelpers helpers;
            const ParseOutcome helped = ParseInSteps(Zip(), c.bytes, step, &helpers);
            const std::uint64_t helpedBytes = core::InflatedBytes() - start - aloneBytes;
            EXPECT_EQ(alone.result, kComplete);
            EXPECT_EQ(Summary(helped), Summary(alone));
            EXPECT_GT(aloneBytes, 0u);
            EXPECT_LE(static_cast<double>(helpedBytes), c.most * static_cast<double>(aloneBytes))
                << helpedBytes << " bytes decoded with helpers, " << aloneBytes << " alone, " << helpers.jobs << " jobs";
        }
    }
}

// Asked for once `inflated` bytes were decoded since it was made, or once set.
class TestStop final : public engine::carve::IFeedStop {
public:
    explicit TestStop(std::uint64_t inflated) : from_(core::InflatedBytes()), inflated_(inflated) {}
    [[nodiscard]] bool Requested() const override {
        return set.load() || core::InflatedBytes() - from_ >= inflated_;
    }
    std::atomic<bool> set{false};

private:
    std::uint64_t from_;
    std::uint64_t inflated_;
};

// A stop requested while a feed inflates (the pass cancelled, or the run no longer wanted) ends
// that feed, whose run the walk would otherwise decode whole (64 MiB): the walk and the helpers ask
// between slices of their input, so little more is decoded once it is asked for, and nothing at
// all when it comes as the helpers are handed their work. Every later feed answers the same.
TEST(ZipParser, AStopRequestedDuringAFeedEndsIt) {
    Archive a;
    a.entries.clear();
    for (int i = 0; i < 4; ++i) a.entries.push_back(Entry{"small" + std::to_string(i), std::string(3000, 'b'), 8});
    a.entries.push_back(RunEntry("run.bin", 250000, true));
    const Bytes bytes = Build(a);
    constexpr std::uint64_t kMiB = 1 << 20;
    struct Case {
        const char* label;
        bool helped;
        std::uint64_t stopAfter;   // decoded bytes
        bool stopWhenHanded;
        std::uint64_t most;        // decoded bytes in all
    };
    for (const Case c : {Case{"walk alone", false, kMiB, false, 12 * kMiB},
                         Case{"with helpers", true, kMiB, false, 12 * kMiB},
                         Case{"as the helpers are handed their work", true, ~std::uint64_t{0}, true, 0}}) {
        SCOPED_TRACE(c.label);
        CountingHelpers helpers;
        const std::uint64_t start = core::InflatedBytes();
        TestStop stop(c.stopAfter);
        helpers.handed = [&stop, &c] {
            if (c.stopWhenHanded) stop.set = true;
        };
        std::unique_ptr<engine::carve::IFormatParser> parser = Zip().CreateParser({});
        if (c.helped) parser->UseHelpers(&helpers);
        parser->WatchStop(&stop);
        std::uint64_t length = 0;
        EXPECT_EQ(parser->Feed(bytes.data(), bytes.size(), &length), kReject);
        EXPECT_LE(core::InflatedBytes() - start, c.most);
        EXPECT_EQ(parser->Feed(bytes.data(), bytes.size(), &length), kReject);
        if (c.helped) {
            EXPECT_EQ(helpers.calls, 1u);
        }
    }
}

TEST(ZipSubtype, NamesAndCapturesTable) {
    const std::string docmTypes = "<Types><Override ContentType=\"application/vnd.ms-word.document.macroEnabled.main+xml\"/></Types>";
    struct Case {
        const char* label;
        std::vector<Entry> entries;
        const char* extension;
        const wchar_t* name;
    };
    const std::vector<Case> cases = {
        {"odt with line break", {{"mimetype", "application/vnd.oasis.opendocument.text\r\n"}, {"content.xml", "<x/>"}}, "odt", L""},
        {"mimetype not first", {{"content.xml", "<x/>"}, {"mimetype", "application/vnd.oasis.opendocument.text"}}, "zip", L""},
        {"docm", {{"[Content_Types].xml", docmTypes}, {"word/document.xml", "<w/>"}}, "docm", L""},
        {"xlsb whatever the types say", {{"[Content_Types].xml", "spreadsheetml.sheet.main"}, {"xl/workbook.bin", "b"}}, "xlsb", L""},
        {"war", {{"META-INF/MANIFEST.MF", "m"}, {"WEB-INF/web.xml", "w"}}, "war", L""},
        {"ear", {{"meta-inf/Manifest.MF", "m"}, {"WEB-INF/web.xml", "w"}, {"META-INF/application.xml", "a"}}, "ear", L""},
        {"apk without manifest", {{"classes.dex", "d"}, {"resources.arsc", "r"}}, "zip", L""},
        {"one folder", {{"Holiday photos/a.jpg", "1"}, {"Holiday photos/b.jpg", "2"}}, "zip", L"Holiday photos"},
        {"two folders", {{"one/a.jpg", "1"}, {"two/b.jpg", "2"}}, "zip", L""},
        {"top-level entry", {{"a.jpg", "1"}}, "zip", L""},
        {"title cleaned",
         {{"[Content_Types].xml", "wordprocessingml.document.main"}, {"word/document.xml", "<w/>"},
          {"docProps/core.xml", "<cp><dc:title>\n  Annual\t\treport &amp; plan </dc:title></cp>"}},
         "docx", L"Annual report & plan"},
        {"deflated metadata", {{"[Content_Types].xml", "wordprocessingml.document.main", 8}, {"word/x.xml", "w"},
                               {"docProps/core.xml", "<dc:title>Deflated</dc:title>", 8}}, "docx", L"Deflated"},
        {"metadata without title, then opf", {{"meta.xml", "<meta/>"}, {"book.opf", "<dc:title>Book</dc:title>"}}, "zip", L"Book"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Archive a;
        a.entries = c.entries;
        const ParseOutcome o = ParseWhole(Zip(), Build(a));
        ASSERT_EQ(o.result, kComplete) << Summary(o);
        EXPECT_EQ(o.match.extension, c.extension);
        EXPECT_EQ(o.match.name, c.name);
    }
}

TEST(ZipSubtype, EncryptedEntriesMarkTheFileAndCaptureNothing) {
    Archive a;
    a.entries = {Entry{"docProps/core.xml", "<dc:title>Secret</dc:title>"}};
    a.entries[0].flags = 1;
    const ParseOutcome o = ParseWhole(Zip(), Build(a));
    ASSERT_EQ(o.result, kComplete) << Summary(o);
    EXPECT_EQ(o.match.flags & engine::carve::kMatchProtected, engine::carve::kMatchProtected);
    EXPECT_EQ(o.match.name, L"docProps");
}

TEST(ZipSubtype, TopFolderDecodesAsUtf8OnlyWhenFlagged) {
    Archive a;
    a.entries = {Entry{"\xC3\xA9t\xC3\xA9/a.txt", "1"}};
    ParseOutcome o = ParseWhole(Zip(), Build(a));
    ASSERT_EQ(o.result, kComplete);
    EXPECT_EQ(o.match.name, L"\u251C\u2310t\u251C\u2310");  // code page 437
    a.entries[0].flags = 0x0800;
    o = ParseWhole(Zip(), Build(a));
    ASSERT_EQ(o.result, kComplete);
    EXPECT_EQ(o.match.name, L"\u00E9t\u00E9");
}

}  // namespace
}  // namespace velmora::test
