// The repair page's helpers and what its views make of an analysis, on hand-set states: whose
// backup a listed backup is, the sector-size view block, the kind a partition suggests, the
// two-part row's layout, and the summary, actions, compare and hex views.
#include <gtest/gtest.h>

#include "core/language_manager.h"
#include "core/task_runner.h"
#include "engine/io/slice_device.h"
#include "engine/repair/ntfs/ntfs_fields.h"
#include "pages/repair/repair_page.h"
#include "pages/repair/two_side_row.h"
#include "support/repair_support.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"
#include "ui/builders.h"
#include "ui/widgets/button.h"
#include "ui/widgets/compare_table.h"
#include "ui/widgets/hex_view.h"
#include "ui/widgets/info_bar.h"
#include "ui/widgets/label.h"
#include "ui/widgets/segmented.h"

namespace velmora::pages::repair {
namespace repair_view_test {

using engine::repair::FieldRow;
using engine::repair::RepairAction;

// A stable id drops everything between the first bar and the @ that starts the slice suffix, so
// "image:/x/a.img|100|7@1048576+4096" keeps its path and its place. An id without a bar passes
// through unchanged.
TEST(RepairHelpers, BackupOwnershipAndImageIds) {
    EXPECT_EQ(StableImageId("image:/x/a.img|100|7"), "image:/x/a.img|");
    EXPECT_EQ(StableImageId("image:/x/a.img|100|7@1048576+4096"), "image:/x/a.img|@1048576+4096");
    EXPECT_EQ(StableImageId("disk:m|s|9@512+1024"), "disk:m|@512+1024");
    EXPECT_EQ(StableImageId("plain@512+1024"), "plain@512+1024");
    struct Case {
        bool onImage;
        const char* current;
        const char* backup;
        bool other;
    };
    // The current id in the image cases is already in its stable form, while the backup's id still
    // carries its two values and has to be reduced before the two can match. The slice suffix
    // always counts: @9+2 against @1+2 is another volume, even on the same image. A #ss4096 mark
    // on the backup's id does not make it foreign.
    for (const Case c : {Case{false, "disk:a@1+2", "disk:a@1+2", false},
                         Case{false, "disk:a@1+2", "disk:a#ss4096@1+2", false},
                         Case{false, "disk:a@1+2", "disk:a@3+2", true},  // another partition of the disk
                         Case{true, "image:/x|@1+2", "image:/x|55|66@1+2", false},
                         Case{true, "image:/x|@1+2", "image:/x|55|66@9+2", true},
                         Case{true, "image:/x|@1+2", "image:/y|55|66@1+2", true}}) {
        engine::safety::BackupInfo backup;
        backup.sourceId = c.backup;
        EXPECT_EQ((IsOtherDeviceBackup{c.onImage, c.current}(backup)), c.other) << c.current << " / " << c.backup;
    }
    // A source without an id must match no backup at all.
    EXPECT_TRUE(BackupsOfVolume(engine::io::SourceInfo{}).empty());
}

TEST(RepairHelpers, ReinterpretedViewsAndSuggestedKinds) {
    struct View {
        const char* id;
        bool blocked;
    };
    // Only "#ss" followed by a digit marks a view with another sector size, wherever the slice
    // suffix begins. "#ssx", a bare "#ss" and "ss" without the hash leave writing allowed.
    for (const View v : {View{"disk:a#ss4096", true}, View{"disk:a#ss512@1+2", true}, View{"disk:a#ssx", false},
                         View{"disk:a#ss", false}, View{"ss", false}, View{"", false}}) {
        engine::io::SourceInfo info;
        info.id = v.id;
        EXPECT_EQ(ReinterpretedViewError(info).empty(), !v.blocked) << v.id;
    }
    struct Kind {
        std::uint8_t probed;
        std::uint8_t mbrType;
        std::uint8_t expected;
    };
    // A recognised probe wins over the partition type: probed 1 stays 1 beside 0x0C. Otherwise the
    // type suggests a kind: the FAT32 type 0x0C gives 4, the FAT16 types 0x0E and 0x06 give 3.
    // Type 0x07 gives 0, since NTFS and exFAT share it. The probed 9 in the last case gives way to
    // the type as well.
    for (const Kind k : {Kind{1, 0x0C, 1}, Kind{0, 0x07, 0}, Kind{0, 0x0C, 4}, Kind{0, 0x0E, 3}, Kind{0, 0x83, 0},
                         Kind{9, 0x06, 3}}) {
        PartitionChoice choice;
        choice.fsKind = k.probed;
        choice.mbrType = k.mbrType;
        EXPECT_EQ(choice.FsKind(), k.expected) << int(k.probed) << "/" << int(k.mbrType);
    }
    // The disk number is set on purpose: a volume path is answered with unsupported even when the
    // disk is known.
    engine::io::SourceInfo volumePath;
    volumePath.kind = engine::io::SourceKind::Volume;
    volumePath.path = L"\\\\?\\Volume{1234}\\";
    volumePath.diskNumber = 0;
    EXPECT_EQ(OpenVolumeOnDisk(volumePath).result.code, engine::ErrorCode::unsupported);
}

TEST(RepairTwoSideRow, SideBySideWhileBothFitElseStacked) {
    test::FixedTextEngine text;
    TwoSideRow row;
    ui::Add<ui::Label>(row.Left(), ui::UiText(L"left part"));
    auto* right = ui::Add<ui::Label>(row.Right(), ui::UiText(L"the right"));
    // A width far beyond need makes each part report its natural width, from which the exact
    // breaking point is computed.
    const float l = row.Left()->Measure(1e9f).width;
    const float r = row.Right()->Measure(1e9f).width;
    const float h = row.Left()->Measure(l).height;
    // Side by side needs both widths plus a gap of 16. One unit less stacks the parts, giving two
    // line heights plus a gap of 8.
    EXPECT_EQ(row.Measure(l + r + 16).height, h);
    EXPECT_EQ(row.Measure(l + r + 15).height, 2 * h + 8);
    row.bounds = {0, 0, l + r + 100, h};
    row.Arrange();
    // The spare width goes between the parts: the right one ends at the row's edge, so it starts
    // at (l + r + 100) - r = l + 100.
    EXPECT_EQ(row.Right()->bounds.x, l + 100);
    right->SetVisible(false);
    row.Right()->SetVisible(false);
    // This width is too narrow even for the left part, so a hidden right part that still counted
    // would show up as extra height.
    EXPECT_EQ(row.Measure(l - 1).height, row.Left()->Measure(l - 1).height);  // no gap after an empty part
}

// The tests write the page's state directly and then refresh it, so no device is analysed and the
// results depend only on the values set here.
class RepairViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The expectations compare English texts literally, so the language is fixed before the
        // page is made.
        ASSERT_TRUE(app::SetLanguage(L"en"));
        RepairPageServices services;
        // The page keeps only a pointer to this pool, which therefore has to outlive it.
        services.runner = &pool;
        page = window.SetRoot(std::make_unique<RepairPage>(std::move(services)));
    }
    // The page goes first, while the pool it points to still exists; only then is the pool shut
    // down. The page pointer must not be used after this.
    void TearDown() override {
        window.SetRoot(std::unique_ptr<ui::Widget>());
        pool.Shutdown();
    }

    // A slice of an in-memory disk at `offset`, with `id` as the disk's identity.
    void HoldVolume(std::uint64_t offset, const std::string& id = "memory:disk") {
        // The slice is 1 MiB of a 4 MiB disk, so offsets up to 3 MiB fit. With 512-byte sectors,
        // an offset of 1u << 20 is sector 1,048,576 / 512 = 2,048.
        disk = test::repair::MemoryDevice(test::repair::Image(4u << 20), 512, id);
        page->volume = engine::io::MakeSlice(disk, offset, 1u << 20, L"P");
    }

    // Clears builtValid as well, unlike a plain RefreshHeader, so a test that wants to see what
    // survives a refresh must call RefreshHeader itself.
    void Show(engine::repair::RepairAnalysis a) {
        page->analysis = std::move(a);
        page->analysisShown = true;
        page->builtValid = false;
        page->RefreshHeader();
    }

    // A damaged primary beside a sound backup in sector 6. Two members stay unset and tests rely
    // on that: state is null, so no repair is proven, and backupBytes is empty although hasBackup
    // is 1.
    static engine::repair::RepairAnalysis Fat32PrimaryDamaged() {
        engine::repair::RepairAnalysis a;
        a.kind = 4;
        a.primaryOk = 0;
        a.backupOk = 1;
        a.hasBackup = 1;
        a.backupOffset = 6 * 512;
        a.sectorSize = 512;
        a.actions = {RepairAction::restore_from_backup, RepairAction::rebuild};
        a.advice = "engine.repair.advice.restore";
        a.primaryReason = "engine.repair.reason.empty";
        // The three rows cover equal values, a value with no bytes of its own in the sector
        // (length 0), and a difference. The last one lies in bytes 28 to 31, is empty in the
        // primary and reads 63 in the backup.
        FieldRow same{"engine.repair.field.oem", L"mkfs.fat", L"mkfs.fat", 0, {}, 3, 8};
        FieldRow noBytes{"engine.repair.field.fsinfo_free", L"1", L"1", 0, {}, 0, 0};
        FieldRow differs{"engine.repair.field.hidden_sectors", L"", L"63", 1, {}, 28, 4, 1, 0, 63};
        a.rows = {same, noBytes, differs};
        a.primaryBytes.assign(512, 0);
        return a;
    }

    app::TaskRunner pool{1};
    test::FixedTextEngine text;
    test::TestWindow window{{1100, 900}};
    RepairPage* page = nullptr;
    std::shared_ptr<engine::io::BlockDevice> disk;
};

TEST_F(RepairViewTest, SummaryActionsAndCompareFollowTheAnalysis) {
    HoldVolume(1u << 20);
    Show(Fat32PrimaryDamaged());
    EXPECT_TRUE(page->summaryCard->visible);
    // A sound backup keeps this at a warning; without one the same damage is shown as an error.
    EXPECT_EQ(page->adviceBar->Kind(), ui::InfoKind::Warning);
    EXPECT_EQ(page->primaryBadge->ResolvedText(), L"Damaged");
    EXPECT_EQ(page->backupBadge->ResolvedText(), L"Sound");
    ASSERT_EQ(page->actionButtons.size(), 2u);
    EXPECT_EQ(page->actionButtons[0]->style, ui::ButtonStyle::Primary);
    EXPECT_EQ(page->actionButtons[1]->icon, ui::IconId::Wrench);
    // The partition starts at sector 2,048: the hidden-sectors option applies to these repairs.
    EXPECT_TRUE(page->hiddenOption->visible);
    EXPECT_EQ(page->hiddenOption->label.literal,
              L"Set the hidden sectors to where the partition starts (sector 2,048)");
    EXPECT_EQ(page->compareSummary->Text().literal, L"1 field differs");
    ASSERT_EQ(page->compareTable->Rows().size(), 3u);
    // An empty value is shown as a dash, so a field missing from one copy is not mistaken for a
    // blank cell.
    EXPECT_EQ(page->compareTable->Rows()[2].first, L"\u2014");
    EXPECT_EQ(page->compareTable->Rows()[2].second, L"63");

    // The same list after a refresh keeps the buttons; the table keeps its selection.
    ui::Button* first = page->actionButtons[0];
    page->compareTable->SetSelected(2);
    page->RefreshHeader();
    EXPECT_EQ(page->actionButtons[0], first);
    EXPECT_EQ(page->compareTable->Selected(), 2);
}

// The option is offered only where it changes what a repair writes: not where every copy that
// holds the field already names the partition's start, nor where the proven repairs write the
// same bytes with it and without it.
TEST_F(RepairViewTest, HiddenSectorsOptionOnlyWhereItChangesTheWrite) {
    HoldVolume(1u << 20);  // the partition starts at sector 2,048
    auto a = Fat32PrimaryDamaged();
    // Text and number are changed together to keep the row consistent. The primary's text is
    // empty, so the backup is the only copy naming a start, and 2048 is already the right one.
    a.rows[2].backup = L"2048";
    a.rows[2].backupValue = 2048;
    Show(a);
    EXPECT_FALSE(page->hiddenOption->visible);
    a.rows[2].primary = L"0";  // a copy that names another start
    Show(a);
    EXPECT_TRUE(page->hiddenOption->visible);

    // Proven repairs decide: their two plans alike, the option has nothing to do.
    auto proven = std::make_shared<engine::repair::RepairState>();
    engine::repair::RepairCandidate restore;
    restore.action = RepairAction::restore_from_backup;
    // Both plans write the same 512 bytes at offset 0. The rows are still those that offered the
    // option just before, so its disappearance shows that the plans take precedence over the rows.
    restore.plan.items = {{0, std::vector<std::uint8_t>(512, 1)}};
    restore.planAsIs = restore.plan;
    proven->candidates = {restore};
    a.state = proven;
    Show(a);
    EXPECT_FALSE(page->hiddenOption->visible);
    // The analysis shares this state, so the edit reaches it without assigning again. Byte 28 is
    // the first of the hidden-sectors field; changing it from 1 to 0 in one plan is enough to
    // bring the option back.
    proven->candidates[0].planAsIs.items[0].bytes[28] = 0;
    Show(a);
    EXPECT_TRUE(page->hiddenOption->visible);
}

TEST_F(RepairViewTest, NoBackupAndUnrecognisedVolumes) {
    HoldVolume(0);
    auto a = Fat32PrimaryDamaged();
    a.hasBackup = 0;
    a.backupOk = 0;
    a.actions.clear();
    Show(a);
    EXPECT_EQ(page->backupBadge->ResolvedText(), L"None");
    EXPECT_EQ(page->placesLine->Text().literal, L"");
    EXPECT_EQ(page->adviceBar->Kind(), ui::InfoKind::Error);
    EXPECT_FALSE(page->actionRow->visible);
    EXPECT_FALSE(page->hiddenOption->visible);  // the volume lies at offset 0
    // A default analysis names no file system, so the backup row disappears entirely, whereas a
    // recognised volume without a backup keeps its "None" badge.
    engine::repair::RepairAnalysis unknown;
    Show(unknown);
    EXPECT_EQ(page->primaryBadge->ResolvedText(), L"Unknown");
    EXPECT_FALSE(page->backupRow->visible);
    EXPECT_EQ(page->fsLine->Text().literal, L"File system: Not recognised");
}

TEST_F(RepairViewTest, SectorSizeViewBlocksEveryWrite) {
    HoldVolume(1u << 20, "disk:a#ss4096");
    Show(Fat32PrimaryDamaged());
    EXPECT_TRUE(page->blockedBar->visible);
    for (ui::Button* button : page->actionButtons) EXPECT_FALSE(button->enabled);
    EXPECT_FALSE(page->undoButton->enabled);
    // Called directly, since a disabled button would never get here: the page itself has to
    // refuse, not just its buttons.
    page->StartAction(RepairAction::restore_from_backup);
    page->StartUndo();
    EXPECT_EQ(page->op, RepairOp::Idle);
}

TEST_F(RepairViewTest, HexViewStaysOnThePrimaryWithoutBackupBytes) {
    HoldVolume(1u << 20);
    page->expertView = true;
    // Asks for the backup side, which has no bytes to show, so the switch falls back to the
    // primary and is locked there.
    page->hexSide = 1;
    Show(Fat32PrimaryDamaged());
    EXPECT_TRUE(page->hexSection->visible);
    EXPECT_EQ(page->hexSwitch->Selected(), 0);
    EXPECT_FALSE(page->hexSwitch->enabled);
    // The sector is counted from the start of the volume, not of the disk, where this slice begins
    // at sector 2,048.
    EXPECT_EQ(page->placeLabel->Text().literal, L"Sector 0 (0x0)");
    page->expertView = false;
    page->RefreshHeader();
    EXPECT_FALSE(page->hexSection->visible);
}

// The table marks a record size whose copies mean different sizes; the hex view marks only bytes
// that differ, so an equal record-size byte beside differing cluster sizes keeps its own colour.
TEST_F(RepairViewTest, HexHighlightFollowsTheBytesWhileTheTableFollowsTheMeaning) {
    struct Case {
        const char* name;
        std::uint8_t backupCluster;   // sectors per cluster of the backup (primary: 8)
        std::uint8_t backupIndex;     // index record size byte of the backup (primary: 1)
        bool indexBytesDiffer;
        std::uint64_t fieldsDiffering;
    };
    // With 512-byte sectors the primary's index record is 1 x 8 x 512 = 4,096 bytes. In the first
    // case the backup's equal byte means 1 x 1 x 512 = 512, so cluster size and index record both
    // differ: two fields. In the second, 2 x 8 x 512 = 8,192 differs alone.
    const Case cases[] = {
        {"equal byte, other cluster size", 1, 1, false, 2},
        {"other byte, same cluster size", 8, 2, true, 1},
        {"same byte and cluster size", 8, 1, false, 0},
    };
    const auto hexColour = [&](std::uint64_t offset) {
        // The first range covering the offset decides. Subtracting after the lower-bound check
        // avoids both unsigned wrap-around and an overflowing end. Accent is returned for an
        // uncovered byte, which works because the checks only ask about Chart5.
        for (const ui::HexHighlight& h : page->hexView->Highlights())
            if (offset >= h.offset && offset - h.offset < h.length) return h.color;
        return ui::ColorId::Accent;
    };
    HoldVolume(0);
    page->expertView = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> primary(512, 0);
        primary[11] = 0x00;
        primary[12] = 0x02;  // 512 bytes per sector
        primary[13] = 8;
        // As a signed byte 0xF6 is -10, and a negative count means 2^10 = 1,024 bytes whatever the
        // cluster size.
        primary[64] = 0xF6;  // 1 KiB file records
        primary[68] = 1;     // one cluster per index record
        std::vector<std::uint8_t> backup = primary;
        backup[13] = c.backupCluster;
        backup[68] = c.backupIndex;
        engine::repair::RepairAnalysis a;
        a.kind = 1;
        a.hasBackup = 1;
        a.sectorSize = 512;
        // The rows come from the real field comparison instead of being set by hand, so the table
        // is tested on what the engine decides.
        a.rows = engine::repair::NtfsBootFields(primary, backup);
        a.primaryBytes = primary;
        a.backupBytes = backup;
        // The row count serves as "not found", which the assertion below catches before the index
        // is used.
        std::size_t index = a.rows.size();
        for (std::size_t i = 0; i < a.rows.size(); ++i)
            if (a.rows[i].key == "engine.repair.field.index_record_size") index = i;
        ASSERT_LT(index, a.rows.size());
        const bool meaningDiffers = c.backupCluster != 8 || c.backupIndex != 1;
        // The analysis is moved away here; the checks below use only the index and the page.
        Show(std::move(a));

        EXPECT_EQ(page->compareTable->Rows()[index].differs, meaningDiffers);
        EXPECT_EQ(hexColour(68) == ui::ColorId::Chart5, c.indexBytesDiffer);
        EXPECT_EQ(hexColour(13) == ui::ColorId::Chart5, c.backupCluster != 8);
        EXPECT_NE(hexColour(64), ui::ColorId::Chart5);  // file records are counted in bytes here
        const wchar_t* summary = c.fieldsDiffering == 0   ? L"All fields match"
                                 : c.fieldsDiffering == 1 ? L"1 field differs"
                                                          : L"2 fields differ";
        EXPECT_EQ(page->compareSummary->Text().Resolve(), summary);
    }
}

}  // namespace repair_view_test
}  // namespace velmora::pages::repair
