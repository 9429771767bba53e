// ext: advice only. Volumes made by mke2fs -d; the backup places the analysis lists are compared
// with what dumpe2fs printed for the same volume.
#include <gtest/gtest.h>

#include <regex>

#include "engine/repair/ext/ext_super.h"
#include "engine/repair/overlay_device.h"
#include "engine/repair/repair.h"
#include "engine/repair/repair_keys.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/gate_support.h"
#include "support/repair_support.h"

namespace velmora::engine::repair {
namespace repair_ext_test {

using namespace test::repair;

// Returns null when the fixture is absent, which the tests turn into a skip or a failure. The
// image itself is opened here, so tests that need damage lay it over the device and do not change
// the file.
std::shared_ptr<io::BlockDevice> OpenVolume(const std::string& name) {
    const std::wstring path = test::FixturePath(platform::Utf8ToWide("repair/" + name + ".img"));
    if (path.empty() || !test::FixtureExists(platform::Utf8ToWide("repair/" + name + ".img"))) return nullptr;
    return test::gate::OpenImage(path);
}

// Block numbers of the "Backup superblock at N" lines dumpe2fs printed.
std::vector<std::wstring> DumpedBackups(const std::string& name) {
    std::vector<std::wstring> blocks;
    // Must stay a named variable: the regex iterator and its matches point into this string while
    // the loop runs.
    const std::string text = ReadSideFile(name, "dumpe2fs");
    const std::regex line("Backup superblock at ([0-9]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        blocks.push_back(platform::Utf8ToWide((*it)[1].str()));
    return blocks;
}

// Keeps the order of the rows and their text as shown, so the list can be compared directly with
// the block numbers from dumpe2fs; a different order would count as a mismatch.
std::vector<std::wstring> ListedBackups(const RepairAnalysis& analysis) {
    std::vector<std::wstring> blocks;
    for (const FieldRow& row : analysis.rows)
        if (row.key == "engine.repair.field.ext_backup") blocks.push_back(row.primary);
    return blocks;
}

struct SoundCase {
    const char* volume;
    std::uint8_t kind;
};

class RepairExtSound : public ::testing::TestWithParam<SoundCase> {};

// On a sound volume the analysis must find the same backups as dumpe2fs, see none of them differ
// from the primary, and offer no repair.
TEST_P(RepairExtSound, AdviceOkAndTheBackupsDumpe2fsNames) {
    auto device = OpenVolume(GetParam().volume);
    if (!device) VELMORA_SKIP_OR_FAIL(std::string("fixture repair/") + GetParam().volume + ".img (repair_volumes.sh)");
    const RepairAnalysis analysis = Analyse(*device, 0, nullptr);
    EXPECT_EQ(analysis.kind, GetParam().kind);
    EXPECT_EQ(analysis.advice, keys::kAdviceExtOk);
    EXPECT_TRUE(analysis.primaryOk);
    // The primary superblock is at byte 1,024 for every block size, also where a block is larger
    // than that.
    EXPECT_EQ(analysis.primaryOffset, 1024u);
    EXPECT_TRUE(analysis.actions.empty());
    EXPECT_TRUE(analysis.state->snapshots.empty());
    EXPECT_EQ(ListedBackups(analysis), DumpedBackups(GetParam().volume));
    for (const FieldRow& row : analysis.rows)
        if (row.key == "engine.repair.field.ext_backup") {
            EXPECT_FALSE(row.differs) << platform::WideToUtf8(row.labelArg);
        }
}

INSTANTIATE_TEST_SUITE_P(Volumes, RepairExtSound,
                         ::testing::Values(SoundCase{"ext2_1k", 6}, SoundCase{"ext3_4k", 7}, SoundCase{"ext4_s2", 8},
                                           SoundCase{"ext4_bigalloc", 8}));

// The volume with its primary superblock read as zeros (or as other bytes).
RepairAnalysis AnalyseWithPrimary(io::BlockDevice& device, const std::vector<std::uint8_t>& primary, std::uint8_t kind) {
    // The replacement bytes are planned as a write at 1,024 but never committed; the overlay shows
    // them to the analysis in place of the device's own. The overlay is given pointers to the plan
    // and the device, so both must live until the analysis returns.
    safety::WritePlan plan;
    plan.items.push_back({1024, primary});
    OverlayDevice overlay(&device, &plan, {});
    return Analyse(overlay, kind, nullptr);
}

TEST(RepairExt, DamagedPrimaryNamesTheBestBackup) {
    struct Case {
        const char* volume;
        const wchar_t* block;
        const wchar_t* blockSize;
    };
    // The expected blocks are where group 1 starts. A one-block bitmap covers 8 * 1,024 = 8,192
    // blocks, and with 1 KiB blocks counting starts at block 1, giving 8193. With 4 KiB blocks it
    // covers 32,768 and counting starts at 0, giving 32768.
    for (const Case& c : {Case{"ext2_1k", L"8193", L"1024"}, Case{"ext3_4k", L"32768", L"4096"}}) {
        auto device = OpenVolume(c.volume);
        if (!device) VELMORA_SKIP_OR_FAIL(std::string("fixture repair/") + c.volume + ".img (repair_volumes.sh)");
        const RepairAnalysis analysis = AnalyseWithPrimary(*device, std::vector<std::uint8_t>(1024, 0), 0);
        // The expected kind is 6 for both volumes, the ext3 one included, once the primary reads
        // as zeros.
        EXPECT_EQ(analysis.kind, 6);
        EXPECT_EQ(analysis.primaryReason, keys::kReasonEmpty);
        EXPECT_EQ(analysis.advice, keys::kAdviceExtBackup);
        EXPECT_EQ(analysis.adviceArgs, (std::vector<std::wstring>{c.block, c.blockSize}));
        EXPECT_TRUE(analysis.backupOk);
        EXPECT_TRUE(analysis.actions.empty());
    }
}

TEST(RepairExt, PrimaryJudgedByItsOwnFields) {
    auto device = OpenVolume("ext4_bigalloc");
    if (!device) VELMORA_SKIP_OR_FAIL("fixture repair/ext4_bigalloc.img (repair_volumes.sh)");
    std::vector<std::uint8_t> primary(1024);
    ASSERT_EQ(device->Read(1024, primary.data(), 1024), io::ReadResult{});

    // Bigalloc leaves the first data block unchecked; one past the block count must not wrap.
    std::vector<std::uint8_t> wrapped = primary;
    // Offset 20 is the first data block and offset 4 the block count. With the first block one
    // past the count, an unsigned count minus first would be -1 and come out as a huge number of
    // blocks.
    PutU32(wrapped, 20, GetU32(primary, 4) + 1);
    RepairAnalysis analysis = AnalyseWithPrimary(*device, wrapped, 8);
    EXPECT_FALSE(analysis.primaryOk);
    EXPECT_EQ(analysis.primaryReason, keys::kReasonFields);

    std::vector<std::uint8_t> otherGroup = primary;
    // Offset 90 holds the number of the group a superblock was written for. The primary belongs to
    // group 0, so a 1 marks it as a copy even though its other fields are sound.
    otherGroup[90] = 1;  // a backup copied over the primary place
    EXPECT_FALSE(AnalyseWithPrimary(*device, otherGroup, 8).primaryOk);

    // No sound primary and no backup: advice to recover with a deep scan when forced, nothing
    // claimed when detecting.
    const RepairAnalysis none = AnalyseWithPrimary(*device, std::vector<std::uint8_t>(1024, 0), 8);
    EXPECT_EQ(none.advice, keys::kAdviceExtNone);
    EXPECT_EQ(none.backupReason, keys::kReasonNoBackup);
}

TEST(RepairExtSuper, GroupListsAndTimes) {
    // Sparse backups are in group 1 and the powers of 3, 5 and 7 below the group count, in
    // ascending order: 3, 9, 27, then 5, 25, then 7, 49 for 60 groups.
    EXPECT_EQ(SparseBackupGroups(60), (std::vector<std::uint64_t>{1, 3, 5, 7, 9, 25, 27, 49}));
    EXPECT_EQ(SparseBackupGroups(1).size(), 0u);
    // An absurd group count from a damaged superblock must not grow the list without end: it stops
    // at 16 entries.
    EXPECT_EQ(SparseBackupGroups(~std::uint64_t{0}).size(), 16u);
    // Zero means no time was recorded and is shown as a dash, not as 1970.
    EXPECT_EQ(UtcTimeText(0), L"\u2014");
    EXPECT_EQ(UtcTimeText(1709210040), L"2024-02-29 12:34 UTC");
    // The largest 32-bit value is read as unsigned, so it falls in 2106 and not just before 1970.
    EXPECT_EQ(UtcTimeText(0xFFFFFFFFu), L"2106-02-07 06:28 UTC");
}

}  // namespace
}  // namespace velmora::engine::repair
