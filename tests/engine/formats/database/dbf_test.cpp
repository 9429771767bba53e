// DBF module: tables written by python3-dbf (dBASE III, FoxPro, Visual FoxPro, Clipper with a
// 300-byte character field, empty and large tables), then headers changed one field at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/unicode/utf.h"
#include "support/byte_build.h"
#include "support/fixtures.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {
namespace dbf_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Dbf() { return *ModuleNamed("dbf"); }

// An empty result means the fixture is missing, and the caller then skips or fails before it looks
// at the bytes.
Bytes Fixture(const std::string& name) { return ReadFixture(L"database/dbf/" + platform::Utf8ToWide(name)); }

TEST(DbfModule, ToolMadeTablesEndAfterTheirRecordsAndEofMarker) {
    for (const char* name : {"db3_memo.dbf", "fp.dbf", "vfp.dbf", "clp_c300.dbf", "empty.dbf", "many.dbf"}) {
        const Bytes file = Fixture(name);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("dbf fixtures missing (tests/fixtures/gen/db_dbf.py)");
        Bytes followed = file;
        // The 1,000 bytes of 0x41 are neither a record flag nor an end marker, so the length has
        // to come from the header's counts and not from where the input stops.
        followed.resize(file.size() + 1000, 0x41);
        const SplitAnswer out = FeedSplit(Dbf(), followed, followed.size());
        EXPECT_TRUE(out.header) << name;
        EXPECT_EQ(out.match.score, 85) << name;
        // A size of 0 leaves the end open at header time; the length checked below comes from
        // walking the records.
        EXPECT_EQ(out.match.size, 0u) << name;
        EXPECT_EQ(out.result, kComplete) << name;
        EXPECT_EQ(out.length, file.size()) << name;
        EXPECT_EQ(SplitMismatch(Dbf(), followed), "") << name;
        // Cut one byte short of its records (or its end marker): nothing is kept.
        const std::uint64_t records = file.back() == 0x1A ? file.size() - 1 : file.size();
        // With a marker, a file of n bytes has its records end at n - 1, so this cut keeps n - 2
        // bytes and loses the last record byte too.
        const Bytes shortCut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(records - 1));
        EXPECT_EQ(FeedSplit(Dbf(), shortCut, 64).length, 0u) << name;
        // Ending exactly after the records: the records are kept without a marker.
        const Bytes exact(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(records));
        EXPECT_EQ(FeedSplit(Dbf(), exact, 64).length, records) << name;
    }
}

// A dBASE III table: `fields` character fields of `width` bytes, `records` records.
Bytes Table(int fields, int width, std::uint32_t records, int slack = 0) {
    // A 32-byte prologue, 32 bytes per field and one terminator, then the slack: two fields
    // without slack give 97.
    const int headerLength = 32 * fields + 33 + slack;
    // The extra byte is the deletion flag in front of each record; two fields of 10 give 21.
    const int recordLength = 1 + fields * width;
    // Filling with spaces makes every record a live one with blank values; only the header is
    // zeroed afterwards. The last byte is room for the end marker.
    Bytes t(headerLength + records * recordLength + 1, ' ');
    std::memset(t.data(), 0, headerLength);
    t[0] = 0x03;
    t[1] = 124;
    t[2] = 6;
    t[3] = 15;
    U32(t, 4, records);
    U16(t, 8, headerLength);
    U16(t, 10, recordLength);
    for (int f = 0; f < fields; ++f) {
        std::uint8_t* d = t.data() + 32 + 32 * f;
        d[0] = 'F';
        // Letters repeat after 26 fields, so the 263-field table holds duplicate names and is
        // still expected to pass.
        d[1] = static_cast<std::uint8_t>('A' + f % 26);
        d[11] = 'C';
        d[16] = static_cast<std::uint8_t>(width & 0xFF);
        // The high byte of the width: 300 is stored as 44 here below and 1 above, that is 44 +
        // 256.
        d[17] = static_cast<std::uint8_t>(width >> 8);
    }
    // The terminator directly follows the last descriptor, so any slack lies behind it as zeros.
    t[32 + 32 * fields] = 0x0D;
    t.back() = 0x1A;
    return t;
}

TEST(DbfModule, HeaderRules) {
    struct Case {
        const char* what;
        Bytes table;
        bool accepted;
    };
    Bytes tooLong = Table(1, 10, 2);
    U16(tooLong, 8, 8458);
    Bytes badMonth = Table(1, 10, 2);
    badMonth[2] = 13;
    Bytes badVersion = Table(1, 10, 2);
    badVersion[0] = 0x04;
    Bytes badType = Table(2, 10, 2);
    // The type byte of the second descriptor, so a check of the first field alone would miss it.
    badType[32 + 32 + 11] = 'Z';
    Bytes badName = Table(2, 10, 2);
    badName[32 + 1] = '-';
    Bytes emptyName = Table(2, 10, 2);
    std::memset(emptyName.data() + 32, 0, 11);
    Bytes zeroLength = Table(2, 10, 2);
    zeroLength[32 + 16] = 0;
    Bytes wrongRecord = Table(2, 10, 2);
    // The flag and the two fields add up to 1 + 10 + 10 = 21, one less than stated here.
    U16(wrongRecord, 10, 22);
    Bytes badFlag = Table(2, 10, 2);
    badFlag[14] = 2;
    Bytes badFirstRecord = Table(2, 10, 2);
    // Offset 97 is the first byte behind the header, the flag of record 0.
    badFirstRecord[32 * 2 + 33] = 'X';
    Bytes noTerminator = Table(2, 10, 2);
    noTerminator[32 * 2 + 32] = 'F';
    // More than 4 GiB as 32-bit arithmetic would see it, far above 2 GiB in 64 bits.
    Bytes huge = Table(1, 10, 2);
    // 0x10000000 records of 17 bytes make 0x110000000, which 32 bits would cut to 0x10000000, or
    // 256 MiB, well below the limit.
    U32(huge, 4, 0x10000000);
    U16(huge, 10, 17);
    // Widening the field to 16 keeps the sum right at 1 + 16 = 17, so the record length rule does
    // not refuse the table first.
    huge[32 + 16] = 16;
    // Limits come in pairs, one value accepted and the next refused: slack of 264 and 265, header
    // lengths of 8457 and 8458. A changed limit needs both of its rows moved.
    const Case cases[] = {
        {"valid", Table(3, 10, 4), true},
        {"header length 8457", Table(263, 1, 1, 8457 - (32 * 263 + 33)), true},
        {"header length 8458", tooLong, false},
        {"month 13", badMonth, false},
        {"version 0x04", badVersion, false},
        {"field type Z", badType, false},
        {"field name with a dash", badName, false},
        {"empty field name", emptyName, false},
        {"field length 0", zeroLength, false},
        {"record length matches neither sum", wrongRecord, false},
        {"transaction flag 2", badFlag, false},
        {"first record flag X", badFirstRecord, false},
        {"no terminator", noTerminator, false},
        {"264 bytes after the descriptors", Table(2, 10, 2, 264), true},
        {"265 bytes after the descriptors", Table(2, 10, 2, 265), false},
        {"records times length above 2 GiB", huge, false},
        {"character field of 300 bytes", Table(2, 300, 3), true},
    };
    for (const Case& c : cases) {
        const SplitAnswer out = FeedSplit(Dbf(), c.table, c.table.size());
        EXPECT_EQ(out.header, c.accepted) << c.what;
        if (c.accepted) {
            EXPECT_EQ(out.result, kComplete) << c.what;
            EXPECT_EQ(out.length, c.table.size()) << c.what;
        }
    }
}

TEST(DbfModule, RecordsAreWalked) {
    Bytes t = Table(2, 10, 5);
    // Counted from zero: 97 + 3 * 21 = 160, the flag of the fourth of five records.
    const std::size_t record3 = 32 * 2 + 33 + 3 * 21;
    // An asterisk marks a deleted record, which still counts towards the length.
    t[record3] = '*';
    EXPECT_EQ(FeedSplit(Dbf(), t, 7).length, t.size());
    // A bad flag this far in rejects the whole table; the records before it are not kept as a
    // shorter one.
    t[record3] = 'Q';
    EXPECT_EQ(FeedSplit(Dbf(), t, 7).result, kReject);
    // Zero records: the table ends after its header, plus a following 0x1A.
    const Bytes empty = Table(2, 10, 0);
    EXPECT_EQ(FeedSplit(Dbf(), empty, 1).length, empty.size());
    Bytes noMarker = empty;
    // Without records or marker the table is its 97-byte header alone, and the foreign byte behind
    // it is left out without a reject.
    noMarker.back() = 'x';
    EXPECT_EQ(FeedSplit(Dbf(), noMarker, 1).length, empty.size() - 1);
}

TEST(DbfModule, OffByDefaultWithItsSignatureSet) {
    const auto& d = Dbf().Descriptor();
    EXPECT_FALSE(d.enabledByDefault);
    // Each signature pairs the version byte with the byte after it, the first of the date. The
    // entries pinned below fix the order as well as the ends, so adding or reordering signatures
    // means updating them with the count.
    ASSERT_EQ(d.signatures.size(), 1012u);
    EXPECT_EQ(d.signatures.front().bytes, (Bytes{0x02, 0}));
    EXPECT_EQ(d.signatures[31].bytes, (Bytes{0x02, 80}));
    EXPECT_EQ(d.signatures.back().bytes, (Bytes{0xFB, 140}));
}

}  // namespace
}  // namespace velmora::test
