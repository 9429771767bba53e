// The repair page's demo states natively: the staged volume and analysis, what the page draws of
// them, the expert state's selected field and hex cursor, the refusal to write, and the states'
// indifference to later sources and (in the expert state) settings.
#include "pages/repair/repair_demo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "core/ui_dispatcher.h"
#include "pages/repair/repair_page.h"
#include "shell/source_hub.h"
#include "support/pages/page_test.h"
#include "support/ui/widget_board.h"
#include "ui/widgets/button.h"
#include "ui/widgets/compare_table.h"
#include "ui/widgets/hex_view.h"
#include "ui/widgets/label.h"
#include "ui/widgets/stack.h"

namespace velmora::pages::repair {
namespace repair_demo_test {

bool Drawn(const test::RecordingRenderContext& painted, const std::wstring& text) {
    return !painted.Find([&](const test::DrawCall& c) { return c.op == test::DrawCall::Op::Text && c.text == text; })
                .empty();
}

TEST(RepairDemoData, DamagedPrimaryBesideASoundBackupOnAZeroReadingVolume) {
    const std::vector<std::uint8_t> sector = MakeDemoNtfsBootSector();
    ASSERT_EQ(sector.size(), 512u);
    EXPECT_EQ(std::string(sector.begin() + 3, sector.begin() + 11), "NTFS    ");
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[511], 0xAA);
    EXPECT_EQ(sector[100], (37 * 100 + 11) % 256);  // filler where boot code would stand

    const RepairDemoData data = MakeRepairDemo();
    EXPECT_EQ(data.device->Size(), 500106788864ULL);
    EXPECT_EQ(data.device->Info().absoluteOffset, 1048576u);
    std::vector<std::uint8_t> buffer(1024, 0xCD);
    EXPECT_EQ(data.device->Read(0, buffer.data(), 512).status, 0u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(data.device->Read(data.device->Size() - 512, buffer.data(), 1024).status, 38u);
    EXPECT_EQ(data.analysis.backupOffset, data.device->Size() - 512);
    EXPECT_EQ(data.analysis.backupBytes, sector);
    EXPECT_EQ(data.analysis.state, nullptr);  // nothing can be prepared from it

    // The damaged fields: sectors per cluster, total sectors and the MFT cluster, in that order;
    // and the index record size, whose byte counts clusters: beside the damaged cluster size it
    // no longer means the backup's 4096 bytes.
    std::vector<std::uint32_t> differing;
    for (const auto& row : data.analysis.rows) {
        if (row.differs != 0) differing.push_back(row.offset);
    }
    EXPECT_EQ(differing, (std::vector<std::uint32_t>{13, 40, 48, 68}));
}

class RepairDemoBase : public test::PageTest<RepairPage> {
protected:
    RepairDemoBase() : PageTest(ui::SizeF{1100, 720}) {}

    void SetUp() override {
        PageTest::SetUp();
        KeepSettings();
        app::SettingsData plain = *settingsBefore;
        plain.expertMode = false;
        app::UpdateSettings(plain);
        PlacePage(RepairPageServices{});
    }
    void SetExpertMode(bool on) {
        app::SettingsData next = app::GetSettings();
        next.expertMode = on;
        app::UpdateSettings(next);
        app::UiDispatcher::Instance().OnWake();
    }
};

class RepairDemoTest : public RepairDemoBase, public ::testing::WithParamInterface<const char*> {};

TEST_P(RepairDemoTest, ShowsTheAnalysisRefusesToWriteAndKeepsItsVolume) {
    const std::string scenario = GetParam();
    const bool expert = scenario == "repair-expert";
    page->OnShow();
    ASSERT_TRUE(page->LoadDemo(scenario, window.core));
    const test::RecordingRenderContext& painted = window.Paint();
    EXPECT_EQ(page->compareSummary->Text().Resolve(), L"4 fields differ");
    EXPECT_EQ(Drawn(painted, L"4 fields differ"), !expert);  // the expert state is scrolled to the hex view
    ASSERT_EQ(page->actionButtons.size(), 2u);
    EXPECT_EQ(page->actionButtons[0]->Label().Resolve(), L"Restore from backup");
    EXPECT_EQ(page->actionButtons[1]->Label().Resolve(), L"Rebuild boot sector");
    EXPECT_FALSE(page->sourceBar->visible);
    EXPECT_FALSE(page->progressRow->visible);
    EXPECT_EQ(page->hexSection->visible, expert);
    // Both copies already hold the partition's start (sector 2,048) as hidden sectors: setting it
    // would change nothing, so it is not offered.
    EXPECT_FALSE(page->hiddenOption->visible);
    if (expert) {
        // The first differing field, sectors per cluster, is selected and the hex cursor on it.
        const int selected = page->compareTable->Selected();
        ASSERT_GE(selected, 0);
        EXPECT_EQ(page->analysis.rows[static_cast<std::size_t>(selected)].offset, 13u);
        EXPECT_EQ(page->hexView->CursorOffset(), 13u);
        // Scrolled so the hex section is in view.
        window.SettleAnimations();
        window.core.Layout();
        EXPECT_LE(page->hexSection->bounds.y + page->hexSection->bounds.height, page->bounds.y + page->bounds.height);
        EXPECT_GE(page->hexSection->bounds.y, page->bounds.y);
    } else {
        EXPECT_EQ(page->compareTable->Selected(), -1);
    }
    const std::vector<std::string> faults = test::LayoutFaults(*page);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();

    // A repair answers with a note; nothing is prepared.
    window.Click({page->actionButtons[0]->bounds.x + 5, page->actionButtons[0]->bounds.y + 5});
    page->StartAction(engine::repair::RepairAction::rebuild);
    page->StartUndo();
    page->Analyse();
    EXPECT_EQ(page->op, RepairOp::Idle);
    EXPECT_EQ(page->inFlight, nullptr);
    EXPECT_TRUE(Drawn(window.Paint(), L"This is demo data; nothing is written."));

    // Later sources and settings: the volume stays; the expert state keeps its hex section.
    const auto kept = page->volume;
    app::SourceHub::Get().SetSource(MakeRepairDemo().device);
    app::UiDispatcher::Instance().OnWake();
    page->OnShow();
    EXPECT_EQ(page->volume, kept);
    SetExpertMode(true);
    EXPECT_TRUE(page->hexSection->visible);
    SetExpertMode(false);
    page->OnShow();
    EXPECT_EQ(page->hexSection->visible, expert);
}

INSTANTIATE_TEST_SUITE_P(States, RepairDemoTest, ::testing::Values("repair", "repair-expert"),
                         [](const auto& info) { return std::string(info.param) == "repair" ? "plain" : "expert"; });

TEST_F(RepairDemoBase, OtherNamesAreRefusedAndChangeNothing) {
    for (const char* name : {"", "Repair", "repair ", "repair-expertx", "repair-", "imaging"}) {
        EXPECT_FALSE(page->LoadDemo(name, window.core)) << name;
    }
    EXPECT_FALSE(page->demo);
    EXPECT_EQ(page->source, nullptr);
    EXPECT_FALSE(page->analysisShown);
}

}  // namespace repair_demo_test
}  // namespace velmora::pages::repair
