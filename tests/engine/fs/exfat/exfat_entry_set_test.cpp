/*
 * Tests decoding of exFAT directory entry sets and of their packed timestamps. A builder writes a
 * consistent set of 32-byte entries and seals it with the set checksum; tests then alter the
 * builder's fields beforehand or the bytes afterwards and parse the result. Whether an up-case
 * table is passed matters, because only with one can the name hash vouch for a live set whose
 * checksum is wrong. The time tests pack date fields into the on-disk word and compare the
 * conversion with FILETIME values.
 */
#include "engine/fs/exfat/exfat_entry_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/fs/exfat/exfat_time.h"

namespace velmora::engine::fs::exfat {
namespace exfat_entry_set_test {

using engine::StoreU16Le;
using engine::StoreU32Le;
using engine::StoreU64Le;

std::vector<std::uint16_t> AsciiUpcase() {
    std::vector<std::uint16_t> table(65536);
    // The index is wider than 16 bits on purpose: a 16-bit counter would wrap from 65535 to 0 and
    // the loop would never end. Units other than a to z map to themselves.
    for (std::size_t u = 0; u < table.size(); ++u) table[u] = static_cast<std::uint16_t>(u);
    for (std::uint16_t u = 'a'; u <= 'z'; ++u) table[u] = static_cast<std::uint16_t>(u - 'a' + 'A');
    return table;
}

// A set as a writer makes it: File, Stream Extension, File Name entries, correct checksums.
struct SetBuilder {
    std::vector<std::uint16_t> name = {'r', 'e', 'p', 'o', 'r', 't', '.', 't', 'x', 't'};
    std::uint8_t extraSecondaries = 0;
    // With allocation possible, the lengths and first cluster below count, and validLength must
    // not exceed dataLength.
    std::uint8_t flags = kFlagAllocationPossible | kFlagNoFatChain;
    std::uint64_t validLength = 5000;
    std::uint64_t dataLength = 6000;

    std::vector<std::uint8_t> Build() const {
        // Rounds up to 15 units per name entry: 10 units take 1 entry, 40 take 3 and 255 take 17.
        // The length field is a single byte, so names must stay within 255 units.
        const std::size_t nameEntries = (name.size() + 14) / 15;
        const std::size_t count = 2 + nameEntries + extraSecondaries;
        std::vector<std::uint8_t> set(count * 32, 0);
        set[0] = 0x85;
        // The count leaves out the File entry itself, so a set of 3 entries stores 2.
        set[1] = static_cast<std::uint8_t>(count - 1);
        StoreU16Le(&set[4], 0x21);
        // Packs 2021-03-04 05:06:08; seconds are stored halved, so 4 means 8.
        StoreU32Le(&set[12], (41u << 25) | (3u << 21) | (4u << 16) | (5u << 11) | (6u << 5) | 4u);
        set[32] = 0xC0;
        set[33] = flags;
        set[35] = static_cast<std::uint8_t>(name.size());
        // The hash is taken over the up-cased name, so a test that passes a table to the parser
        // must pass this same mapping.
        StoreU16Le(&set[36], ExfatNameHash(name, AsciiUpcase()));
        StoreU64Le(&set[40], validLength);
        StoreU32Le(&set[52], 77);
        StoreU64Le(&set[56], dataLength);
        for (std::size_t i = 0; i < name.size(); ++i) {
            // Names start at entry 2, after two header bytes in each entry. Unit 16 lands in entry
            // 3 at byte 4, which is offset 100 of the set.
            StoreU16Le(&set[(2 + i / 15) * 32 + 2 + (i % 15) * 2], name[i]);
        }
        for (std::size_t k = 0; k < nameEntries; ++k) set[(2 + k) * 32] = 0xC1;
        for (std::size_t k = 2 + nameEntries; k < count; ++k) set[k * 32] = 0xE0;
        // Must stay last: the checksum covers the bytes written above, and a later change would
        // make it stale.
        StoreU16Le(&set[2], ExfatSetChecksum(set.data(), count, false));
        return set;
    }
};

void MarkDeleted(std::vector<std::uint8_t>& set) {
    // Deleting clears only the in-use bit 0x80 of each type byte, turning 0x85 into 0x05 and 0xC0
    // into 0x40. The stored checksum is left as it was for the live set.
    for (std::size_t k = 0; k < set.size() / 32; ++k) set[k * 32] &= 0x7F;
}

// Without a table the name hash cannot be checked, so a wrong checksum makes the set Broken.
EntrySetStatus Parse(const std::vector<std::uint8_t>& set, ExfatEntrySet& out,
                     const std::vector<std::uint16_t>* upcase = nullptr) {
    return ParseExfatEntrySet(set.data(), set.size() / 32, upcase, out);
}

TEST(ExfatEntrySet, DecodesALiveSet) {
    ExfatEntrySet out;
    ASSERT_EQ(Parse(SetBuilder{}.Build(), out), EntrySetStatus::Ok);
    EXPECT_EQ(out.entryCount, 3u);
    EXPECT_FALSE(out.deleted);
    EXPECT_TRUE(out.checksumOk);
    EXPECT_EQ(out.name, L"report.txt");
    EXPECT_EQ(out.attributes, 0x21);
    EXPECT_EQ(out.validDataLength, 5000u);
    EXPECT_EQ(out.dataLength, 6000u);
    EXPECT_EQ(out.firstCluster, 77u);
    EXPECT_EQ(out.modified, ExfatTimeToFileTime((41u << 25) | (3u << 21) | (4u << 16) | (5u << 11) | (6u << 5) | 4u, 0, 0));
    // The builder leaves the creation time zero, and a zero word has month 0 and day 0, which
    // converts to 0.
    EXPECT_EQ(out.created, 0);
}

// The stored checksum dates from before the in-use bits were cleared, so it matches only if the
// parser counts those bits as still set.
TEST(ExfatEntrySet, DeletedSetChecksumCountsTheInUseBits) {
    auto set = SetBuilder{}.Build();
    MarkDeleted(set);
    ExfatEntrySet out;
    ASSERT_EQ(Parse(set, out), EntrySetStatus::Ok);
    EXPECT_TRUE(out.deleted);
    EXPECT_TRUE(out.checksumOk);
    EXPECT_EQ(out.name, L"report.txt");
}

TEST(ExfatEntrySet, BrokenLayouts) {
    // setup adjusts the builder before the checksum is computed; damage edits the finished bytes
    // and leaves the stored checksum alone. An empty function means that the step is skipped.
    struct Case {
        const char* what;
        std::function<void(SetBuilder&)> setup;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        std::size_t availableCut;  // entries withheld from the end
    };
    const std::vector<std::uint16_t> name40(40, 'n');  // three name entries
    // The 19-secondaries case grows the buffer to 20 entries so the set does not run past its end;
    // 255 units need only 2 + 17 = 19 entries, or 18 secondaries. The 40-unit name needs 1 stream
    // and 3 name entries, so a count of 3 is one short.
    const Case cases[] = {
        {"SecondaryCount 1", nullptr, [](auto& s) { s[1] = 1; }, 0},
        {"SecondaryCount 19", nullptr, [](auto& s) { s[1] = 19; s.resize(20 * 32); }, 0},
        {"needs three name entries, counts three secondaries",
         [&](SetBuilder& b) { b.name = name40; }, [](auto& s) { s[1] = 3; }, 0},
        {"set runs past the available entries", nullptr, nullptr, 1},
        {"no stream extension", nullptr, [](auto& s) { s[32] = 0xC1; }, 0},
        {"name length 0", nullptr, [](auto& s) { s[35] = 0; }, 0},
        {"file name entry of the wrong type", nullptr, [](auto& s) { s[64] = 0xC2; }, 0},
        {"trailing secondary without bit 0x40", [](SetBuilder& b) { b.extraSecondaries = 1; },
         [](auto& s) { s[96] = 0x85; }, 0},
        {"ValidDataLength above DataLength", [](SetBuilder& b) { b.validLength = 7000; }, nullptr, 0},
        {"checksum wrong, no up-case table", nullptr, [](auto& s) { s[2] ^= 1; }, 0},
    };
    for (const auto& c : cases) {
        SetBuilder builder;
        if (c.setup) c.setup(builder);
        auto set = builder.Build();
        if (c.damage) c.damage(set);
        ExfatEntrySet out;
        EXPECT_EQ(ParseExfatEntrySet(set.data(), set.size() / 32 - c.availableCut, nullptr, out), EntrySetStatus::Broken)
            << c.what;
        EXPECT_TRUE(out.name.empty()) << c.what;
    }
}

TEST(ExfatEntrySet, OtherPrimaryEntriesAreNoFileSets) {
    // 0x03 is 0x83 with the in-use bit cleared; a deleted File entry would be 0x05, so it is no
    // file set either.
    for (const std::uint8_t type : {0x81, 0x82, 0x83, 0xA0, 0x00, 0xC0, 0x03}) {
        auto set = SetBuilder{}.Build();
        set[0] = type;
        ExfatEntrySet out;
        EXPECT_EQ(Parse(set, out), EntrySetStatus::NotFileSet) << int(type);
    }
    ExfatEntrySet out;
    // A null pointer and a count of zero both mean there is no first entry to judge, so neither is
    // reported as Broken.
    EXPECT_EQ(ParseExfatEntrySet(nullptr, 3, nullptr, out), EntrySetStatus::NotFileSet);
    const auto set = SetBuilder{}.Build();
    EXPECT_EQ(ParseExfatEntrySet(set.data(), 0, nullptr, out), EntrySetStatus::NotFileSet);
}

TEST(ExfatEntrySet, StaleChecksumIsForgivenOnlyForALiveSetWhoseNameHashHolds) {
    const auto upcase = AsciiUpcase();
    auto set = SetBuilder{}.Build();
    set[2] ^= 0x55;
    ExfatEntrySet out;
    ASSERT_EQ(Parse(set, out, &upcase), EntrySetStatus::Ok);
    EXPECT_FALSE(out.checksumOk);
    EXPECT_EQ(out.name, L"report.txt");
    EXPECT_EQ(Parse(set, out, nullptr), EntrySetStatus::Broken);

    // Copied from the set that is already stale, so checksum and hash now both disagree and
    // nothing vouches for the name.
    auto wrongHash = set;
    wrongHash[36] ^= 1;
    EXPECT_EQ(Parse(wrongHash, out, &upcase), EntrySetStatus::Broken);

    // Clearing the in-use bits does not touch the name hash, which still matches; a deleted set is
    // refused all the same, because the fallback is for live sets.
    auto deleted = set;
    MarkDeleted(deleted);
    EXPECT_EQ(Parse(deleted, out, &upcase), EntrySetStatus::Broken);
}

TEST(ExfatEntrySet, NamesKeepTheirUnitsAndCleanNulAndLoneSurrogates) {
    SetBuilder b;
    // 0xD800 is followed by 'c' and so stands alone, while 0xD83D and 0xDE00 form a pair. The raw
    // units come back unchanged; in the text, NUL and the lone surrogate become U+FFFD and the
    // pair stays as two elements.
    b.name = {'a', 0, 'b', 0xD800, 'c', 0xD83D, 0xDE00};
    ExfatEntrySet out;
    ASSERT_EQ(Parse(b.Build(), out), EntrySetStatus::Ok);
    EXPECT_EQ(out.nameUnits, b.name);
    const std::wstring expected{L'a', wchar_t(0xFFFD), L'b', wchar_t(0xFFFD), L'c', wchar_t(0xD83D), wchar_t(0xDE00)};
    EXPECT_EQ(out.name, expected);
}

TEST(ExfatEntrySet, LongestNameAndBenignSecondaries) {
    SetBuilder b;
    b.name.assign(255, 'x');
    ExfatEntrySet out;
    ASSERT_EQ(Parse(b.Build(), out), EntrySetStatus::Ok);
    EXPECT_EQ(out.entryCount, 19u);
    EXPECT_EQ(out.name.size(), 255u);

    SetBuilder vendor;
    vendor.extraSecondaries = 2;
    ASSERT_EQ(Parse(vendor.Build(), out), EntrySetStatus::Ok);
    // One File, one Stream Extension, one name entry and the two extra secondaries: a caller that
    // steps by entryCount passes over the extras too.
    EXPECT_EQ(out.entryCount, 5u);
}

TEST(ExfatEntrySet, NoAllocationMeansNoData) {
    SetBuilder b;
    b.flags = 0;
    // 9000 exceeds the builder's dataLength of 6000; with the allocation flag clear, both lengths
    // and the stored cluster 77 must be ignored and reported as 0.
    b.validLength = 9000;  // would be refused if it counted
    ExfatEntrySet out;
    ASSERT_EQ(Parse(b.Build(), out), EntrySetStatus::Ok);
    EXPECT_EQ(out.dataLength, 0u);
    EXPECT_EQ(out.validDataLength, 0u);
    EXPECT_EQ(out.firstCluster, 0u);
}

// FILETIME counts 100 ns ticks from 1601-01-01, and 1980 begins 138,426 days later.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t k1980 = 119'600'064'000'000'000;  // 1980-01-01 00:00:00 as FILETIME

// Nothing is masked, so a value too wide for its field spills into the next one and a year before
// 1980 wraps. Month 13, hour 24, minute 60 and double second 30 still fit their fields, which lets
// the tests below store impossible times.
std::uint32_t Pack(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned doubleSeconds) {
    return ((year - 1980) << 25) | (month << 21) | (day << 16) | (hour << 11) | (minute << 5) | doubleSeconds;
}

// The second argument counts 10 ms steps: 199 adds 1.99 seconds, while 200 is out of range and is
// dropped without losing the rest of the time.
TEST(ExfatTime, ConvertsToFileTime) {
    EXPECT_EQ(ExfatTimeToFileTime(Pack(1980, 1, 1, 0, 0, 0), 199, 0), k1980 + 19'900'000);
    EXPECT_EQ(ExfatTimeToFileTime(Pack(1980, 1, 1, 0, 0, 0), 200, 0), k1980);
    // 2021-03-04 05:06:08: 15,038 days after 1980-01-01.
    EXPECT_EQ(ExfatTimeToFileTime(Pack(2021, 3, 4, 5, 6, 4), 0, 0),
              k1980 + (15'038 * 86400LL + 5 * 3600 + 6 * 60 + 8) * kTicksPerSecond);
    // 31 February 2021 runs on to 3 March.
    EXPECT_EQ(ExfatTimeToFileTime(Pack(2021, 2, 31, 0, 0, 0), 0, 0), ExfatTimeToFileTime(Pack(2021, 3, 3, 0, 0, 0), 0, 0));
    // Leap day 2000 and the year after it.
    EXPECT_EQ(ExfatTimeToFileTime(Pack(2000, 3, 1, 0, 0, 0), 0, 0) - ExfatTimeToFileTime(Pack(2000, 2, 28, 0, 0, 0), 0, 0),
              2 * 86400 * kTicksPerSecond);
}

// Bit 0x80 marks the offset valid, and the low seven bits are a signed count of quarter hours.
// 0x84 holds 4, one hour ahead, so an hour is subtracted; 0x78 is 120 - 128 = -8, two hours
// behind, so two are added.
TEST(ExfatTime, UtcOffsetTurnsLocalTimeIntoUtc) {
    const std::uint32_t t = Pack(2020, 6, 1, 12, 0, 0);
    const std::int64_t local = ExfatTimeToFileTime(t, 0, 0);
    EXPECT_EQ(ExfatTimeToFileTime(t, 0, 0x84), local - 3600 * kTicksPerSecond);                // UTC+1
    EXPECT_EQ(ExfatTimeToFileTime(t, 0, 0x80 | 0x78), local + 2 * 3600 * kTicksPerSecond);     // UTC-2
    EXPECT_EQ(ExfatTimeToFileTime(t, 0, 0x04), local);  // offset not marked valid
}

TEST(ExfatTime, ImpossibleTimesAreZero) {
    EXPECT_EQ(ExfatTimeToFileTime(0, 0, 0), 0);
    EXPECT_EQ(ExfatTimeToFileTime(Pack(2021, 13, 1, 0, 0, 0), 0, 0), 0);
    EXPECT_EQ(ExfatTimeToFileTime(Pack(2021, 0, 1, 0, 0, 0), 0, 0), 0);
    EXPECT_EQ(ExfatTimeToFileTime(Pack(2021, 1, 0, 0, 0, 0), 0, 0), 0);
    EXPECT_EQ(ExfatTimeToFileTime(Pack(2021, 1, 1, 24, 0, 0), 0, 0), 0);
    EXPECT_EQ(ExfatTimeToFileTime(Pack(2021, 1, 1, 0, 60, 0), 0, 0), 0);
    // Double second 30 would be second 60 and is refused; 29, or second 58, is the highest value
    // accepted, as the last check shows.
    EXPECT_EQ(ExfatTimeToFileTime(Pack(2021, 1, 1, 0, 0, 30), 0, 0), 0);
    EXPECT_NE(ExfatTimeToFileTime(Pack(2021, 1, 1, 23, 59, 29), 0, 0), 0);
}

}  // namespace
}  // namespace velmora::engine::fs::exfat
