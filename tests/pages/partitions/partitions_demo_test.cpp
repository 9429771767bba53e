// The partitions page's demo states natively: each stages the fake disk with its damaged table
// and the found partitions, says why it cannot be written where that is the point of the state,
// lays out without faults, and keeps its disk when another source is chosen.
#include "pages/partitions/partitions_demo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/language_manager.h"
#include "core/languages.h"
#include "core/settings.h"
#include "core/ui_dispatcher.h"
#include "pages/partitions/partitions_page.h"
#include "pages/partitions/results_table.h"
#include "platform/unicode/utf.h"
#include "ui/widgets/scroll_view.h"
#include "shell/source_hub.h"
#include "support/pages/page_test.h"
#include "support/ui/widget_board.h"

namespace velmora::pages::partitions {
namespace partitions_demo_test {

TEST(PartitionsDemoData, DisksReadZerosAndReportTheEnd) {
    const PartitionsDemoData stick = MakePartitionsDemo();
    EXPECT_EQ(stick.device->Size(), 61505273856ULL);
    EXPECT_EQ(stick.device->Info().id, "memory:demo-partitions");
    std::vector<std::uint8_t> buffer(1024, 0xCD);
    EXPECT_EQ(stick.device->Read(0, buffer.data(), 512).status, 0u);
    const engine::io::ReadResult past = stick.device->Read(stick.device->Size() - 512, buffer.data(), 1024);
    EXPECT_EQ(past.status, 38u);
    EXPECT_EQ(past.zeroFilledSectors, 0u);
    EXPECT_EQ(buffer[1023], 0);
    ASSERT_EQ(stick.found.size(), 2u);
    EXPECT_EQ(stick.found[1].start + stick.found[1].length, stick.device->Size());  // exFAT fills the disk

    const auto system = AsSystemDisk(stick.device);
    EXPECT_EQ(system->Info().isSystemDisk, 1);
    EXPECT_EQ(stick.device->Info().isSystemDisk, 0);
    EXPECT_EQ(system->Size(), stick.device->Size());

    const PartitionsDemoData big = MakeSectorSizeDemo(true);
    EXPECT_EQ(big.device->Size(), 1000202043392ULL);
    EXPECT_EQ(big.found[1].start, big.found[0].start + big.found[0].length + 1048576);
    for (const auto& found : big.found) EXPECT_EQ(found.sectorSizeDiffers, 1);
    for (const auto& found : MakeSectorSizeDemo(false).found) EXPECT_EQ(found.sectorSizeDiffers, 0);
}

// The page on a window of the test's size, placed once the test has set what the page reads as
// it starts.
class PartitionsDemoPage : public test::PageTest<PartitionsPage> {
protected:
    PartitionsPage* MakePage(ui::SizeF size) {
        window.port.size = size;
        return PlacePage(PartitionsPageServices{});
    }
};

class PartitionsDemoTest : public PartitionsDemoPage,
                           public ::testing::WithParamInterface<std::pair<const char*, const char*>> {
protected:
    void SetUp() override {
        PartitionsDemoPage::SetUp();
        MakePage({900, 720});
    }
};

TEST_P(PartitionsDemoTest, StagesTheStateAndKeepsItsDisk) {
    const auto [scenario, noteKey] = GetParam();
    ASSERT_TRUE(page->LoadDemo(scenario, window.core));
    page->OnShow();
    const test::RecordingRenderContext& painted = window.Paint();
    EXPECT_FALSE(painted
                     .Find([](const test::DrawCall& c) {
                         return c.op == test::DrawCall::Op::Text && c.text == L"Search finished: 2 partitions found.";
                     })
                     .empty());
    EXPECT_EQ(page->model.found.size(), 2u);
    EXPECT_EQ(page->model.table.issues.size(), 1u);
    EXPECT_NE(page->selectedRowId, 0u);
    EXPECT_EQ(page->model.view->Info().isSystemDisk, std::string(scenario) == "partitions-system" ? 1 : 0);
    const WriteStatus status = page->CurrentWriteStatus();
    EXPECT_EQ(status.key, noteKey);
    EXPECT_FALSE(page->planPending);
    // The preview's verdict agrees with the Write button: "no problems" only for a table the page
    // lets the user write.
    const bool saysNoProblems =
        page->previewNotes->Text().Resolve().find(app::Tr("partitions.preview.ok")) != std::wstring::npos;
    EXPECT_FALSE(saysNoProblems && !page->writeButton->enabled)
        << platform::WideToUtf8(page->previewNotes->Text().Resolve());
    const std::vector<std::string> faults = test::LayoutFaults(*page);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();

    // Another source chosen later changes nothing: the fake disk stays.
    const auto kept = page->model.view;
    app::SourceHub::Get().SetSource(MakePartitionsDemo().device);
    app::UiDispatcher::Instance().OnWake();
    page->OnShow();
    EXPECT_EQ(page->model.view, kept);
    EXPECT_EQ(page->editorOpen, std::string(scenario) == "partitions-expert");
}

// The expert state: the editor open on the selected row without the keyboard focus (a picture
// would show its caret), and expert mode kept when the settings say otherwise.
class PartitionsExpertDemo : public PartitionsDemoPage {};

TEST_F(PartitionsExpertDemo, OpensTheEditorOnTheSelectedRowAndStaysExpert) {
    KeepSettings();
    app::SettingsData plain = *settingsBefore;
    plain.expertMode = false;
    app::UpdateSettings(plain);
    MakePage({1100, 720});
    page->OnShow();
    ASSERT_TRUE(page->LoadDemo("partitions-expert", window.core));
    window.Paint();
    EXPECT_TRUE(page->expertMode);
    EXPECT_TRUE(page->editorOpen);
    EXPECT_TRUE(page->editorPanel->visible);
    EXPECT_TRUE(page->editButton->visible);
    EXPECT_EQ(page->editedRowId, page->selectedRowId);
    const int index = page->SelectedRowIndex();
    ASSERT_GE(index, 0);
    const auto& entry = page->model.rows[static_cast<std::size_t>(index)].entry;
    EXPECT_EQ(page->editorStart->Text(), std::to_wstring(entry.start / 512));
    EXPECT_EQ(page->editorEnd->Text(), std::to_wstring((entry.start + entry.length) / 512 - 1));
    EXPECT_NE(window.core.FocusedWidget(), page->editorStart);
    const std::vector<std::string> faults = test::LayoutFaults(*page);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();

    app::SettingsData expert = plain;
    expert.expertMode = true;
    app::UpdateSettings(expert);
    app::UpdateSettings(plain);
    page->OnShow();
    EXPECT_TRUE(page->expertMode);
    EXPECT_TRUE(page->editorOpen);
}

// In a short window with the editor open, the row being edited stays in the table's view: the
// table keeps room for its first rows (the page scrolls instead) and scrolls the edited row in.
TEST_F(PartitionsExpertDemo, TheEditedRowStaysInViewWhenTheEditorSqueezesTheTable) {
    MakePage({1100, 560});
    ASSERT_TRUE(page->LoadDemo("partitions-expert", window.core));
    window.Paint();
    const ui::RectF view = page->resultsTable->Scroll()->bounds;
    ASSERT_GT(view.height, 0.0F);
    const ResultRow* edited = nullptr;
    for (const ResultRow* row : page->resultsTable->rows) {
        if (row->view.id == page->editedRowId) edited = row;
    }
    ASSERT_NE(edited, nullptr);
    EXPECT_GE(edited->bounds.y, view.y);
    EXPECT_LE(edited->bounds.y + edited->bounds.height, view.y + view.height);
}

INSTANTIATE_TEST_SUITE_P(
    States, PartitionsDemoTest,
    ::testing::Values(std::pair{"partitions", ""}, std::pair{"partitions-system", "engine.safety.system_disk_table"},
                      std::pair{"partitions-expert", ""},
                      std::pair{"partitions-sector-size", "partitions.write.sector_size"},
                      std::pair{"partitions-sector-view", "partitions.write.reinterpreted"}),
    [](const auto& info) {
        std::string name = info.param.first;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// Texts the page made itself, the search's status line and the editor's type items, follow a
// language change as the widgets' own keys do; the chosen type stays chosen.
TEST_F(PartitionsDemoPage, StatusLineAndEditorTypesFollowALanguageChange) {
    MakePage({1100, 800});
    ASSERT_TRUE(page->LoadDemo("partitions-expert", window.core));
    page->OnShow();
    app::UiDispatcher::Instance().OnWake();
    ASSERT_TRUE(page->editorOpen);
    const auto resolved = [](const std::vector<ui::UiText>& items) {
        std::vector<std::wstring> texts;
        for (const ui::UiText& item : items) texts.push_back(item.Resolve());
        return texts;
    };
    EXPECT_EQ(page->statusLabel->Text().Resolve(), L"Search finished: 2 partitions found.");
    const std::vector<std::wstring> english = resolved(page->editorType->Items());
    const int chosen = page->editorType->Selected();

    ASSERT_TRUE(app::SetLanguage(L"de"));
    window.core.OnLanguageChanged();
    EXPECT_EQ(page->statusLabel->Text().Resolve(), L"Suche beendet: 2 Partitionen gefunden.");
    const std::vector<std::wstring> german = resolved(page->editorType->Items());
    EXPECT_NE(german, english);
    EXPECT_EQ(page->editorType->Selected(), chosen);
    // The same items as an editor opened in German shows.
    page->CloseEditor();
    page->OpenEditor(false);
    EXPECT_EQ(resolved(page->editorType->Items()), german);
}

// The page in the smallest main window (900 x 600 DIPs, less the sidebar and the caption), in
// expert mode and in the state with the most to show, in every language: the page scrolls, and at
// its foot every action lies whole inside the window, none cut or overlapping another.
class PartitionsDemoLayout : public PartitionsDemoPage {};

TEST_F(PartitionsDemoLayout, ActionsStayWholeInTheSmallestWindowInEveryLanguage) {
    KeepSettings();
    app::SettingsData settings = app::GetSettings();
    settings.expertMode = true;
    app::UpdateSettings(settings);
    MakePage({900 - 208, 600});
    ASSERT_TRUE(page->LoadDemo("partitions-sector-size", window.core));
    page->OnShow();
    app::UiDispatcher::Instance().OnWake();
    ASSERT_TRUE(page->expertMode);
    for (const app::LanguageInfo& language : app::AvailableLanguages()) {
        const std::string code(language.code.begin(), language.code.end());
        ASSERT_TRUE(app::SetLanguage(language.code));
        window.core.OnLanguageChanged();
        window.core.Layout();
        ui::ScrollView* scroll = page->Scroller();
        scroll->ScrollTo(scroll->MaxOffset(), false);
        window.core.Layout();
        const ui::RectF inside = page->bounds;
        for (ui::Button* button : {page->browseButton, page->recoverButton, page->addButton, page->editButton,
                                   page->removeButton, page->undoButton, page->writeButton}) {
            ASSERT_TRUE(button->visible) << code;
            const ui::RectF b = button->bounds;
            EXPECT_TRUE(b.x >= inside.x - 0.5f && b.y >= inside.y - 0.5f && b.Right() <= inside.Right() + 0.5f &&
                        b.Bottom() <= inside.Bottom() + 0.5f)
                << code << ": " << platform::WideToUtf8(button->Label().Resolve()) << " at " << b.x << "," << b.y
                << " " << b.width << "x" << b.height << " in " << inside.width << "x" << inside.height;
            EXPECT_LE(button->Measure(ui::kUnbounded).width, b.width + 0.5f) << code;
        }
        // The action row: its two stacks side by side, the right one ending the left one's last
        // line or below it; no button of one ever overlaps a button of the other.
        ui::Widget* actions = page->writeButton->parent->parent;
        const std::vector<std::string> faults = test::LayoutFaults(*actions);
        EXPECT_TRUE(faults.empty()) << code << ": " << faults.size() << " faults, the first: " << faults.front();
        for (ui::Button* l : {page->browseButton, page->recoverButton, page->addButton, page->editButton,
                              page->removeButton}) {
            for (ui::Button* r : {page->undoButton, page->writeButton}) {
                const ui::RectF overlap = ui::Intersect(l->bounds, r->bounds);
                EXPECT_FALSE(overlap.width > 0.5f && overlap.height > 0.5f) << code;
            }
        }
        // The status drop-downs are where the user decides the new table: each shows its widest
        // status whole, however narrow the other columns become.
        ASSERT_FALSE(page->resultsTable->rows.empty());
        const std::vector<std::string> tableFaults = test::LayoutFaults(*page->resultsTable);
        EXPECT_TRUE(tableFaults.empty()) << code << ": " << tableFaults.size() << " faults, the first: "
                                         << tableFaults.front();
    }
    ASSERT_TRUE(app::SetLanguage(L"en"));
}

class PartitionsDemoNames : public PartitionsDemoPage {};

TEST_F(PartitionsDemoNames, OthersAreRefusedAndChangeNothing) {
    MakePage({900, 720});
    for (const char* name : {"", "Partitions", "partitions ", "home", "partitions-expert-x", "partitions-Expert"}) {
        EXPECT_FALSE(page->LoadDemo(name, window.core)) << name;
    }
    EXPECT_EQ(page->source, nullptr);
    EXPECT_NE(page->sourceListener, 0);
}

}  // namespace partitions_demo_test
}  // namespace velmora::pages::partitions
