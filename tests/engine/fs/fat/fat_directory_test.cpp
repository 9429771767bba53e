#include "engine/fs/fat/fat_directory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"
#include "platform/codepage.h"
#include "platform/locale.h"

namespace velmora::engine::fs::fat {
namespace fat_directory_test {

using engine::StoreU16Le;
using engine::StoreU32Le;

// Builds directory bytes slot by slot.
class DirBuilder {
public:
    // A short slot; `name11` as stored.
    DirBuilder& Short(const std::string& name11, std::uint8_t attr = 0x20, std::uint32_t cluster = 5,
                      std::uint32_t size = 100, std::uint8_t caseFlags = 0) {
        std::uint8_t slot[32] = {};
        std::memcpy(slot, name11.data(), 11);
        slot[11] = attr;
        slot[12] = caseFlags;
        StoreU16Le(slot + 20, static_cast<std::uint16_t>(cluster >> 16));
        StoreU16Le(slot + 26, static_cast<std::uint16_t>(cluster));
        StoreU32Le(slot + 28, size);
        bytes.insert(bytes.end(), slot, slot + 32);
        return *this;
    }
    // The long-name slots of `name` for the short name `name11`, last part first, as on disk.
    DirBuilder& Long(const std::u16string& name, const std::string& name11, bool deleted = false,
                     int checksumDelta = 0) {
        const std::uint8_t sum =
            static_cast<std::uint8_t>(ShortNameChecksum(reinterpret_cast<const std::uint8_t*>(name11.data())) + checksumDelta);
        std::u16string units = name;
        const std::size_t parts = (units.size() + 12) / 13;
        if (units.size() % 13 != 0) units.push_back(0);
        units.resize(parts * 13, 0xFFFF);
        static constexpr int kAt[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (std::size_t part = parts; part >= 1; --part) {
            std::uint8_t slot[32] = {};
            slot[0] = static_cast<std::uint8_t>(part | (part == parts ? 0x40 : 0));
            if (deleted) slot[0] = 0xE5;
            slot[11] = 0x0F;
            slot[13] = sum;
            for (int i = 0; i < 13; ++i) StoreU16Le(slot + kAt[i], units[(part - 1) * 13 + i]);
            bytes.insert(bytes.end(), slot, slot + 32);
        }
        return *this;
    }
    std::vector<std::uint8_t> bytes;
};

std::vector<DirEntry> Parse(const DirBuilder& b) { return ParseDirectory(b.bytes.data(), b.bytes.size()); }

TEST(FatDirectory, LiveLongNameNeedsItsChecksumAndEveryPart) {
    const std::u16string longName = u"A rather long file name.txt";  // three parts
    auto entries = Parse(DirBuilder().Long(longName, "ARATHE~1TXT").Short("ARATHE~1TXT"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, L"A rather long file name.txt");
    EXPECT_EQ(entries[0].hasLongName, 1);
    EXPECT_EQ(entries[0].position, 96u);

    entries = Parse(DirBuilder().Long(longName, "ARATHE~1TXT", false, 1).Short("ARATHE~1TXT"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, L"ARATHE~1.TXT");
    EXPECT_EQ(entries[0].hasLongName, 0);

    DirBuilder missing = DirBuilder().Long(longName, "ARATHE~1TXT").Short("ARATHE~1TXT");
    missing.bytes.erase(missing.bytes.begin() + 32, missing.bytes.begin() + 64);  // part 2 gone
    entries = Parse(missing);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, L"ARATHE~1.TXT");
}

TEST(FatDirectory, DeletedLongNameWithoutTerminatorNeedsMatchingExtension) {
    // "Notes.textile" fills its one slot exactly: only the short extension proves where it ends.
    auto entries = Parse(DirBuilder().Long(u"Notes.textile", "NOTES~1 TEX", true).Short("\xE5OTES~1 TEX"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, L"Notes.textile");
    EXPECT_EQ(entries[0].deleted, 1);
    EXPECT_EQ(entries[0].firstCharKnown, 1);

    entries = Parse(DirBuilder().Long(u"Notes.textile", "NOTES~1 TXT", true).Short("\xE5OTES~1 TXT"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, L"_OTES~1.TXT");
    EXPECT_EQ(entries[0].firstCharKnown, 0);
}

TEST(FatDirectory, DeletedLongNameRestoresFirstCharacter) {
    // A leading dot is skipped: the short name began with the next character.
    auto entries = Parse(DirBuilder().Long(u".profile", "PROFILE    ", true).Short("\xE5ROFILE    "));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, L".profile");

    // A non-ASCII first character goes through the OEM code page, upper-cased.
    std::uint8_t oem = 0;
    ASSERT_TRUE(platform::EncodeCodePageUnit(platform::kCodePageOem, L'\u00C5', oem));
    std::string name11 = "XSA     TXT";
    name11[0] = static_cast<char>(oem);
    std::string stored = name11;
    stored[0] = '\xE5';
    entries = Parse(DirBuilder().Long(u"\u00E5sa.txt", name11, true).Short(stored));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, L"\u00E5sa.txt");

    // Without its long-name slots the first character stays lost.
    entries = Parse(DirBuilder().Short(stored));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, L"_SA.TXT");
    EXPECT_EQ(entries[0].firstCharKnown, 0);
}

// Where the short name's first byte came from a conversion other than the one guessed here, the
// checksum alone fixes it, and the rest of the short name must fit the long name.
TEST(FatDirectory, DeletedLongNameWithAFirstByteFoundByItsChecksum) {
    const struct {
        const char16_t* longName;
        const char* name11;      // the short name as it was before deletion
        const char* slotsMadeFor;  // the short name the long-name slots belong to (null: name11)
        const wchar_t* expected;
    } cases[] = {
        {u"\uFF26ullwidth report.pdf", "FULLWI~1PDF", nullptr, L"\uFF26ullwidth report.pdf"},  // best-fit F
        {u"\u1E9Etra\u00DFe notes.txt", "SSTRA\xE1~1TXT", nullptr, L"\u1E9Etra\u00DFe notes.txt"},  // two letters
        {u"\u03A9mega list.txt", "_MEGAL~1TXT", nullptr, L"\u03A9mega list.txt"},  // no code in that code page
        {u"\u03A9mega list.txt", "_M1A2B~1TXT", nullptr, L"\u03A9mega list.txt"},  // a hashed tail
        // Slots left over from another file: the checksum always solves, the shape does not fit.
        {u"My holiday photo.jpg", "DATA    BIN", "MYHOLI~1JPG", L"_ATA.BIN"},
        {u"Holiday.txt", "NOTES   TXT", "HOLIDAY TXT", L"_OTES.TXT"},
        {u"\u03A9mega list.txt", "_MEGAL~1TX ", nullptr, L"_MEGAL~1.TX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name11);
        std::string stored = c.name11;
        stored[0] = '\xE5';
        const auto entries =
            Parse(DirBuilder().Long(c.longName, c.slotsMadeFor != nullptr ? c.slotsMadeFor : c.name11, true).Short(stored));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].name, c.expected);
        EXPECT_EQ(entries[0].firstCharKnown, entries[0].hasLongName != 0 ? 1 : 0);
    }
}

TEST(FatDirectory, ShortNamesAndCaseFlags) {
    const auto* readme = reinterpret_cast<const std::uint8_t*>("README  TXT");
    EXPECT_EQ(ShortName(readme, 0x18), L"readme.txt");
    EXPECT_EQ(ShortName(readme, 0x08), L"readme.TXT");
    EXPECT_EQ(ShortName(readme, 0x10), L"README.txt");
    EXPECT_EQ(ShortName(reinterpret_cast<const std::uint8_t*>("NOEXT      "), 0), L"NOEXT");
    // 0x05 stands for a first byte 0xE5.
    const std::uint8_t e5[11] = {0xE5, 'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    const std::uint8_t five[11] = {0x05, 'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    EXPECT_EQ(ShortName(five, 0), ShortName(e5, 0));
    EXPECT_NE(ShortName(five, 0), L"_A");

    EXPECT_FALSE(IsValidShortName(reinterpret_cast<const std::uint8_t*>(" ABC    TXT")));
    EXPECT_FALSE(IsValidShortName(reinterpret_cast<const std::uint8_t*>("AB\x7F     TXT")));
    EXPECT_FALSE(IsValidShortName(reinterpret_cast<const std::uint8_t*>("AB\x01     TXT")));
    EXPECT_TRUE(IsValidShortName(reinterpret_cast<const std::uint8_t*>("A+B;\x80   T!T")));
    EXPECT_TRUE(IsValidShortName(five));
}

TEST(FatDirectory, SlotKinds) {
    DirBuilder b;
    b.Short("\xE5          ", 0x10, 9, 0)   // deleted "." in the first two slots
        .Short("..         ", 0x10, 0, 0)
        .Short("MY DISK    ", 0x08, 0, 0)
        .Short("\xE5          ", 0x10, 9, 0)  // further on: a deleted directory named "_"
        .Short("\xE5MPTY   TXT", 0x20, 0, 0)   // deleted without a first cluster: not listed
        .Short("EMPTY   TXT", 0x20, 0, 0)       // live without one: listed
        .Short("\xE5IDDEN  TXT", 0x60, 7, 1)    // deleted with a reserved attribute bit: skipped
        .Short("AFTER   TXT");
    b.bytes.resize(b.bytes.size() + 32, 0);
    b.Short("NEVER   TXT");  // after the end mark
    const auto entries = Parse(b);
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0].kind, DirEntryKind::Dot);
    EXPECT_EQ(entries[1].kind, DirEntryKind::DotDot);
    EXPECT_EQ(entries[2].kind, DirEntryKind::VolumeLabel);
    EXPECT_EQ(entries[2].name, L"MY DISK");
    EXPECT_EQ(entries[3].kind, DirEntryKind::Directory);
    EXPECT_EQ(entries[3].name, L"_");
    EXPECT_EQ(entries[3].deleted, 1);
    EXPECT_EQ(entries[4].name, L"EMPTY.TXT");
    EXPECT_EQ(entries[5].name, L"AFTER.TXT");
}

TEST(FatDirectory, NumbersOfTheSlot) {
    DirBuilder b;
    b.Short("BIG     BIN", 0x21, 0x12345, 0xFFFFFFFF);
    const auto entries = Parse(b);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].attributes, 0x21);
    EXPECT_EQ(entries[0].size, 0xFFFFFFFFu);
    EXPECT_EQ(entries[0].FirstCluster(true), 0x12345u);
    EXPECT_EQ(entries[0].FirstCluster(false), 0x2345u);
}

TEST(FatDirectory, LongNamesThatCannotBeAssembled) {
    // A unit 0xFFFF inside the name, an empty name and a terminator in an early part all fail.
    std::uint8_t slot[32] = {};
    slot[0] = 0x41;
    slot[11] = 0x0F;
    StoreU16Le(slot + 1, 0xFFFF);
    LongName out;
    EXPECT_FALSE(AssembleLongName({slot}, out));
    StoreU16Le(slot + 1, 0);
    EXPECT_FALSE(AssembleLongName({slot}, out));
    std::uint8_t second[32] = {};
    StoreU16Le(slot + 1, 'a');
    StoreU16Le(slot + 3, 0);  // ends in part 1 of 2
    EXPECT_FALSE(AssembleLongName({slot, second}, out));
    EXPECT_TRUE(AssembleLongName({slot}, out));
    EXPECT_EQ(out.name, L"a");
    EXPECT_TRUE(out.terminated);
    EXPECT_FALSE(AssembleLongName({}, out));
}

std::uint64_t Local(std::uint16_t y, std::uint16_t mo, std::uint16_t d, std::uint16_t h, std::uint16_t mi,
                    std::uint16_t s, std::uint16_t ms) {
    platform::LocalTime t;
    t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s, t.milliseconds = ms;
    return platform::LocalTimeToFileTime(t).value_or(1);
}

TEST(FatDirectory, DosTimestamps) {
    EXPECT_EQ(DosDateTimeToFileTime(0, 0x1234, 0), 0u);
    EXPECT_EQ(DosDateTimeToFileTime(0x0021, 0xC000, 0), Local(1980, 1, 1, 0, 0, 0, 0));  // hour 24: midnight
    EXPECT_EQ(DosDateTimeToFileTime(0x0021, 0x0001, 150), Local(1980, 1, 1, 0, 0, 3, 500));
    EXPECT_EQ(DosDateTimeToFileTime(0x0021, 0x0001, 200), Local(1980, 1, 1, 0, 0, 2, 0));
    EXPECT_EQ(DosDateTimeToFileTime(0x5821, 0x6000, 0), Local(2024, 1, 1, 12, 0, 0, 0));
    EXPECT_EQ(DosDateTimeToFileTime(0x0020, 0, 0), 0u);    // day 0
    EXPECT_EQ(DosDateTimeToFileTime(0x01A1, 0, 0), 0u);    // month 13
    EXPECT_EQ(DosDateTimeToFileTime(0x005E, 0, 0), 0u);    // February 30
    EXPECT_EQ(DosDateTimeToFileTime(0x0021, 0x077E, 0), Local(1980, 1, 1, 0, 0, 0, 0));  // minute 59, 60 s: bad time
}

TEST(FatDirectory, LowerExtension) {
    EXPECT_EQ(LowerExtension(L"Holiday Picture.JPEG"), L"jpeg");
    EXPECT_EQ(LowerExtension(L"archive.tar.GZ"), L"gz");
    EXPECT_EQ(LowerExtension(L"noext"), L"");
    EXPECT_EQ(LowerExtension(L"dot."), L"");
}

TEST(FatDirectory, DirectoryStart) {
    FatBootParams params;
    params.fatType = kFat32;
    params.clusterCount = 100000;
    params.rootCluster = 2;
    DirBuilder b;
    b.Short(".          ", 0x10, 70000, 0).Short("..         ", 0x10, 500, 0);
    std::uint32_t parent = 0;
    EXPECT_TRUE(LooksLikeDirectoryStart(b.bytes.data(), b.bytes.size(), 70000, params, parent));
    EXPECT_EQ(parent, 500u);
    EXPECT_FALSE(LooksLikeDirectoryStart(b.bytes.data(), b.bytes.size(), 70001, params, parent));
    EXPECT_FALSE(LooksLikeDirectoryStart(b.bytes.data(), 63, 70000, params, parent));

    DirBuilder toRoot;
    toRoot.Short(".          ", 0x10, 70000, 0).Short("..         ", 0x10, 2, 0);
    EXPECT_TRUE(LooksLikeDirectoryStart(toRoot.bytes.data(), toRoot.bytes.size(), 70000, params, parent));
    EXPECT_EQ(parent, 0u);

    DirBuilder notDir;
    notDir.Short(".          ", 0x20, 70000, 0).Short("..         ", 0x10, 500, 0);
    EXPECT_FALSE(LooksLikeDirectoryStart(notDir.bytes.data(), notDir.bytes.size(), 70000, params, parent));
}

}  // namespace
}  // namespace velmora::engine::fs::fat
