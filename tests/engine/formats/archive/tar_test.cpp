// Tar module: GNU tar archives (gnu, ustar, pax, one-block records, sparse files with extension
// blocks) end right after their end marker and are named after their top folder; handmade headers
// cover checksums, pax sizes and the bounds of sizes near the archive limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "archive_probe.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test {
namespace tar_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

// Runs the tar module over stored fixtures and over archives built byte by byte, and checks the
// verdict, length, name and break offset it reports. Handmade archives are put together from
// 512-byte pieces: a header block with its checksum, data padded to whole blocks, pax entries
// placed before the header they change, and zero blocks for the end marker. The tables state their
// expected lengths as sums of these pieces, so a change to a helper's size shifts the expectations
// with it. The last test skips the parser and asks the header check alone about single changed
// bytes.
const engine::carve::IFormatModule& Tar() { return *ModuleNamed("tar"); }

// Where GNU tar's archive ends: after the block holding the last non-zero byte (the archives end
// with a text file) and the two zero blocks of the end marker.
std::uint64_t EndMarkerEnd(const Bytes& bytes) {
    std::uint64_t last = bytes.size();
    while (last > 0 && bytes[last - 1] == 0) --last;
    // Rounds up to a whole block and adds the marker: a last non-zero byte at offset 1000 gives
    // last = 1001, two blocks, so 1024 + 1024 = 2048. The file size would not do, as tar pads its
    // output with further zero blocks.
    return (last + 511) / 512 * 512 + 1024;
}

TEST(TarArchive, GnuTarArchivesEndAfterTheirMarker) {
    for (const char* file : {"gnu.tar", "ustar.tar", "pax.tar", "b1.tar", "sparse.tar", "dotslash.tar"}) {
        SCOPED_TRACE(file);
        const Bytes bytes = ReadFixture(L"tar/" + platform::Utf8ToWide(file));
        if (bytes.empty()) VELMORA_SKIP_OR_FAIL("fixture tar/" + std::string(file) + " missing (tests/fixtures/make_all.sh)");
        const ParseOutcome o = ParseWhole(Tar(), bytes);
        EXPECT_TRUE(o.header);
        EXPECT_EQ(o.match.score, 95);
        ASSERT_EQ(o.result, kComplete) << Summary(o);
        EXPECT_EQ(o.length, EndMarkerEnd(bytes));
        EXPECT_EQ(o.match.name, L"project");
        EXPECT_EQ(o.parser->EndConfidence(), engine::carve::EndConfidence::kExact);
        ExpectSplitsAgree(Tar(), bytes, file);

        // Cut before the marker: the archive ends at its last complete entry, as an estimate.
        const Bytes cut = Truncated(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(o.length)), 1024 + 100);
        // The cut removes the 1,024-byte marker and 100 bytes of the block before it, so the last
        // entry is incomplete and the length must fall back to an earlier block boundary.
        const ParseOutcome partial = ParseWhole(Tar(), cut, 3);
        EXPECT_EQ(partial.result, kMore);
        EXPECT_GT(partial.length, 0u);
        EXPECT_LT(partial.length, o.length);
        EXPECT_EQ(partial.length % 512, 0u);
        EXPECT_EQ(partial.match.name, L"project");
        EXPECT_EQ(partial.parser->EndConfidence(), engine::carve::EndConfidence::kApproximate);
        EXPECT_EQ(partial.parser->SalvageLength(), partial.length);

        // A damaged first header: rejected with the break at 0.
        const ParseOutcome damaged = ParseWhole(Tar(), Flipped(bytes, 150));
        // Offset 150 lies in the checksum field (148 to 155), so the stored sum no longer fits the
        // block.
        EXPECT_FALSE(damaged.header);
        EXPECT_EQ(damaged.result, kReject);
        EXPECT_EQ(damaged.parser->BreakOffset(), 0u);
    }
}

// The defaults describe a valid POSIX entry for a 3-byte regular file. Block writes only the
// header, so a caller must add data that matches the size itself.
struct Header {
    std::string name = "project/a.txt";
    std::uint64_t size = 3;
    char type = '0';
    std::string prefix;
    bool posix = true;   // "ustar\0" + "00"; else GNU "ustar  \0"
    bool signedSum = false;  // the stored checksum is the signed sum
    char highByte = 0;   // written into the uname field, to make the two sums differ
    std::uint8_t sparseMore = 0;
};

// Fills the fields at their fixed offsets and computes the checksum last, because it covers all
// the others. A name is cut at 100 bytes; the prefix is copied whole and has to fit its field.
Bytes Block(const Header& h) {
    Bytes b(512, 0);
    std::copy(h.name.begin(), h.name.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(h.name.size(), 100)), b.begin());
    std::snprintf(reinterpret_cast<char*>(&b[100]), 8, "%07o", 0644);
    // Eleven octal digits and a NUL fill the 12-byte field: 5000 becomes 00000011610.
    std::snprintf(reinterpret_cast<char*>(&b[124]), 12, "%011llo", static_cast<unsigned long long>(h.size));
    std::snprintf(reinterpret_cast<char*>(&b[136]), 12, "%011o", 01234567);
    b[156] = static_cast<std::uint8_t>(h.type);
    if (h.posix) {
        // The literal is split because "\000" would be read as one octal escape and lose the
        // version digits.
        std::copy_n("ustar\0" "00", 8, b.begin() + 257);
    } else {
        std::copy_n("ustar  \0", 8, b.begin() + 257);
    }
    // Written for GNU headers too, so that the case about ignoring the prefix has one to ignore.
    std::copy(h.prefix.begin(), h.prefix.end(), b.begin() + 345);
    b[265] = static_cast<std::uint8_t>(h.highByte);
    b[482] = h.sparseMore;
    long long sum = 0;
    for (int i = 0; i < 512; ++i) {
        // The checksum field counts as eight spaces while summing, since its own value is not
        // known yet.
        const std::uint8_t c = i >= 148 && i < 156 ? ' ' : b[i];
        // The two sums differ by 256 for each byte above 0x7F: 0xE9 adds 233 unsigned but -23
        // signed.
        sum += h.signedSum ? static_cast<signed char>(c) : c;
    }
    // Six digits and the NUL take offsets 148 to 154; the space after them completes the field.
    std::snprintf(reinterpret_cast<char*>(&b[148]), 8, "%06llo", sum & 0777777);
    b[155] = ' ';
    return b;
}

// Rounds up to whole blocks with zeros behind the content: 3 bytes give 512, 0 bytes give an empty
// result.
Bytes Data(std::uint64_t size, std::uint8_t fill = 'd') {
    Bytes b((size + 511) / 512 * 512, 0);
    std::fill(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(size), fill);
    return b;
}

// One pax record with its own length in front.
std::string Record(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    // The length counts its own digits, so it is searched upwards. For size=123 the body has 10
    // bytes: 11 fails, as two digits make 12, and 12 fits, giving "12 size=123".
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

// A pax entry is a header of type x followed by its records as data. It applies to the next
// header, so it must stand directly before it; with short records it takes 1,024 bytes.
Bytes Pax(const std::string& records) {
    Header h;
    h.name = "PaxHeader/a";
    h.type = 'x';
    h.size = records.size();
    Bytes b = Block(h);
    Bytes data = Data(records.size());
    std::copy(records.begin(), records.end(), data.begin());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kZero(512, 0);

TEST(TarArchive, HandmadeArchivesTable) {
    struct Case {
        const char* label;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;
        const wchar_t* name = L"project";
    };
    Header signedHeader;
    // Any byte above 0x7F would do; without one both sums are equal and the case would prove
    // nothing.
    signedHeader.highByte = static_cast<char>(0xE9);
    signedHeader.signedSum = true;
    Header dir;
    dir.name = "project/";
    dir.type = '5';
    dir.size = 4096;  // directories have no data whatever their size says
    Header prefixed;
    prefixed.name = "x.txt";
    prefixed.prefix = "project/src";
    Header gnuPrefix = prefixed;
    gnuPrefix.posix = false;
    Header dotted;
    dotted.name = "./project/src/main.c";
    Header parent;
    parent.name = "../x";
    Header afterPax;
    afterPax.size = 5000;  // the pax size wins
    const Bytes one = Cat({Block(Header{}), Data(3)});
    // Lengths stop after the second zero block even if more follow: "one entry" has three, yet
    // ends at 1024 + 1024 = 2048. Damage after a complete entry still completes, and a single zero
    // block before the damage is counted, giving 1024 + 512 = 1536.
    const std::vector<Case> cases = {
        {"one entry", Cat({one, kZero, kZero, kZero}), kComplete, one.size() + 1024},
        {"signed checksum", Cat({Block(signedHeader), Data(3), kZero, kZero}), kComplete, 2048},
        {"zero block first", Cat({kZero, one, kZero, kZero}), kReject, 0},
        {"directory size ignored", Cat({Block(dir), one, kZero, kZero}), kComplete, 512 + one.size() + 1024},
        {"pax size 123", Cat({Pax(Record("size", "123")), Block(afterPax), Data(123), kZero, kZero}), kComplete,
         1024 + 512 + 512 + 1024},
        {"pax path", Cat({Pax(Record("path", "Holiday/a.txt")), one, kZero, kZero}), kComplete, 1024 + one.size() + 1024,
         L"Holiday"},
        {"POSIX prefix", Cat({Block(prefixed), Data(3), kZero, kZero}), kComplete, 2048},
        {"GNU headers ignore the prefix", Cat({Block(gnuPrefix), Data(3), kZero, kZero}), kComplete, 2048, L"x.txt"},
        {"./ before the top folder", Cat({Block(dotted), Data(3), kZero, kZero}), kComplete, 2048},
        {"../x gives no name", Cat({Block(parent), Data(3), kZero, kZero}), kComplete, 2048, L""},
        {"damage after an entry", Cat({one, Bytes(512, 'j')}), kComplete, one.size()},
        {"damage after one zero block", Cat({one, kZero, Bytes(512, 'j')}), kComplete, one.size() + 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ParseOutcome o = ParseWhole(Tar(), c.bytes);
        ASSERT_EQ(o.result, c.result) << Summary(o);
        EXPECT_EQ(o.length, c.length);
        // A rejected case keeps the default name in its row, which says nothing about the outcome.
        if (c.result == kComplete) {
            EXPECT_EQ(o.match.name, c.name);
        }
        ExpectSplitsAgree(Tar(), c.bytes, c.label);
    }
}

TEST(TarArchive, SizesNearTheLimitRejectWithoutWrapping) {
    struct Case {
        const char* label;
        std::string pax;
        std::uint8_t result;
    };
    // The entry's header ends at 1536 (pax header, its data, the header itself).
    const std::uint64_t room = 0x4000000000ull - 1536;
    // The room is a multiple of 512, so one byte more rounds up past the limit. Adding 511 to
    // 18446744073709551615 in 64 bits would wrap to 510 and round to zero blocks, making a huge
    // entry look empty. The accepted rows end in kMore because no end marker follows.
    for (const Case& c : {Case{"fits exactly", Record("size", std::to_string(room)), kMore},
                          Case{"one byte over", Record("size", std::to_string(room + 1)), kReject},
                          Case{"rounding would wrap", Record("size", "18446744073709551615"), kReject},
                          Case{"not a number", Record("size", "12x456"), kMore}}) {
        SCOPED_TRACE(c.label);
        const Bytes bytes = Cat({Pax(c.pax), Block(Header{}), Data(3)});
        const ParseOutcome o = ParseWhole(Tar(), bytes);
        EXPECT_EQ(o.result, c.result) << Summary(o);
    }
}

// Each row changes one byte of a valid header and then renews the checksum, so that the field
// itself decides and not a wrong sum.
TEST(TarArchive, HeaderChecks) {
    struct Case {
        const char* label;
        std::size_t at;
        std::uint8_t value;
        bool valid;
    };
    for (const Case& c : {Case{"plain", 0, 'p', true}, Case{"NUL name", 0, 0, false}, Case{"control in name", 3, 7, false},
                          Case{"type Z", 156, 'Z', false}, Case{"type g", 156, 'g', true}, Case{"magic", 257, 'U', false},
                          Case{"digit 8 in size", 130, '8', false}, Case{"base-256 size", 124, 0x80, true},
                          Case{"negative base-256 size", 124, 0xFF, false}}) {
        SCOPED_TRACE(c.label);
        Bytes b = Block(Header{});
        b[c.at] = c.value;
        // With 0x80 in front the other 11 bytes are binary, and the ASCII digits left there would
        // form an enormous size; zeros make it 0.
        if (c.at == 124 && c.value == 0x80) std::fill(b.begin() + 125, b.begin() + 136, 0);
        // Recompute the checksum over the changed block.
        long long sum = 0;
        std::fill(b.begin() + 148, b.begin() + 156, ' ');
        for (const std::uint8_t x : b) sum += x;
        std::snprintf(reinterpret_cast<char*>(&b[148]), 8, "%06llo", sum);
        b[155] = ' ';
        engine::carve::HeaderMatch match;
        EXPECT_EQ(Tar().CheckHeader(b.data(), b.size(), match), c.valid);
    }
    Bytes badSum = Block(Header{});
    // The byte changes from 0 to 1 without a new checksum, so the stored sum is one too small.
    badSum[400] = 1;
    engine::carve::HeaderMatch match;
    EXPECT_FALSE(Tar().CheckHeader(badSum.data(), badSum.size(), match));
    EXPECT_FALSE(Tar().CheckHeader(badSum.data(), 511, match));
}

}  // namespace
}  // namespace velmora::test
