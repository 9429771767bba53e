// The partitions page's results table and table editor over the fake window: rows are kept while
// their ids stay, a status picked in a drop-down selects at once and reaches the page through the
// queue, keys move the selection within the rows, narrow tables shrink their columns; the editor
// proposes the free room after the rows, refuses what is not a partition on the disk, and closes
// when expert mode is turned off.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/language_manager.h"
#include "core/settings.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "pages/partitions/partitions_page.h"
#include "pages/partitions/results_table.h"
#include "shell/source_hub.h"
#include "support/fault_device.h"
#include "support/ui/counting_host.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"

namespace velmora::pages::partitions {
namespace results_and_editor_test {

using engine::part::PartStatus;

void PumpQueue() {
    for (int i = 0; i < 5; ++i) app::UiDispatcher::Instance().OnWake();
}

RowView View(std::uint32_t id) {
    RowView view;
    view.id = id;
    view.choices = {PartStatus::GptEntry, PartStatus::NotWritten};
    view.choiceTexts = {ui::UiText(std::wstring(L"Write")), ui::UiText(std::wstring(L"Not written"))};
    view.choiceIndex = 0;
    view.editable = 1;
    return view;
}

class PartitionsResultsTable : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(app::SetLanguage(L"en"));
        app::UiDispatcher::Instance().StartWith([] { return true; }, [](bool) {});
        table = std::make_unique<ResultsTable>();
        table->host = &host;
        table->bounds = ui::RectF{0, 0, 900, 400};
        table->OnSelect = [this](std::uint32_t id) { selections.push_back(id); };
        table->OnStatusChange = [this](std::uint32_t id, PartStatus status) { changes.emplace_back(id, status); };
    }
    void TearDown() override {
        table.reset();
        app::UiDispatcher::Instance().Shutdown();
    }

    test::FixedTextEngine text;
    test::CountingHost host;
    std::unique_ptr<ResultsTable> table;
    std::vector<std::uint32_t> selections;
    std::vector<std::pair<std::uint32_t, PartStatus>> changes;
};

TEST_F(PartitionsResultsTable, RowsAreKeptWhileTheirIdsStayAndMadeAnewOtherwise) {
    table->ShowRows({View(1), View(2), View(3)}, false);
    ASSERT_EQ(table->rows.size(), 3u);
    const std::vector<ResultRow*> first = table->rows;
    const int layouts = host.layouts;

    // Same ids, same texts: the same widgets, no layout pass.
    RowView changed = View(2);
    changed.choiceIndex = 1;
    changed.sizeText = L"1 GB";
    table->ShowRows({View(1), std::move(changed), View(3)}, false);
    EXPECT_EQ(table->rows, first);
    EXPECT_EQ(host.layouts, layouts);
    EXPECT_EQ(table->rows[1]->Status()->Selected(), 1);
    EXPECT_EQ(table->rows[1]->view.sizeText, L"1 GB");

    // Expert columns switched: a layout pass, widgets kept.
    table->ShowRows({View(1), View(2), View(3)}, true);
    EXPECT_EQ(table->rows, first);
    EXPECT_GT(host.layouts, layouts);
    EXPECT_EQ(table->rows[0]->Measure(900).height, 46);

    // New ids: new widgets, and a selection whose row is gone falls back to none.
    table->SelectRow(3, false);
    table->ShowRows({View(4), View(5)}, true);
    EXPECT_EQ(table->rows.size(), 2u);
    EXPECT_EQ(table->selectedId, 0u);
    EXPECT_TRUE(selections.empty());
}

TEST_F(PartitionsResultsTable, PickedStatusSelectsAtOnceAndReachesThePageThroughTheQueue) {
    table->ShowRows({View(7), View(8)}, false);
    table->rows[1]->Status()->onChange(1);
    EXPECT_EQ(table->selectedId, 8u);
    EXPECT_EQ(selections, std::vector<std::uint32_t>{8});
    EXPECT_TRUE(changes.empty());
    PumpQueue();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, 8u);
    EXPECT_EQ(changes[0].second, PartStatus::NotWritten);
    // An index outside the choices does nothing.
    table->rows[0]->Status()->onChange(5);
    PumpQueue();
    EXPECT_EQ(changes.size(), 1u);
}

TEST_F(PartitionsResultsTable, KeysMoveTheSelectionWithinTheRows) {
    table->ShowRows({View(1), View(2), View(3)}, false);
    struct Step {
        int key;
        std::uint32_t expected;
    };
    // Nothing selected: Down selects the first row; Up on the first and Down on the last stay.
    for (const Step step : {Step{ui::keys::Down, 1}, Step{ui::keys::Up, 1}, Step{ui::keys::Down, 2},
                            Step{ui::keys::Down, 3}, Step{ui::keys::Down, 3}, Step{ui::keys::Up, 2}}) {
        EXPECT_TRUE(table->rows[0]->OnKeyDown(ui::KeyEvent{step.key}));
        EXPECT_EQ(table->selectedId, step.expected);
    }
    EXPECT_EQ(selections, (std::vector<std::uint32_t>{1, 2, 3, 2}));
    // A right click selects like a left one.
    EXPECT_TRUE(table->rows[2]->OnMouseDown(ui::MouseEvent{{}, ui::MouseButton::Right}));
    EXPECT_EQ(table->selectedId, 3u);
}

TEST_F(PartitionsResultsTable, NarrowTableShrinksTheFixedColumnsAndGivesTheLabelTheRest) {
    table->Arrange();
    const auto wide = table->columnWidth;
    EXPECT_GT(wide[5], 72);
    float natural = 0;
    for (int i : {0, 1, 2, 3, 4, 6}) natural += wide[i];
    // Every fixed column shrinks by one factor, never below 40 percent.
    for (const float width : {natural, natural - 100, 200.0F}) {
        table->bounds.width = width;
        table->Arrange();
        const float factor = std::max((width - 72) / natural, 0.4F);
        float fixed = 0;
        for (int i : {0, 1, 2, 3, 4, 6}) {
            EXPECT_NEAR(table->columnWidth[i], wide[i] * factor, 0.01F) << width << " " << i;
            fixed += table->columnWidth[i];
        }
        EXPECT_NEAR(table->columnWidth[5], std::max(width - fixed, 0.0F), 0.01F);
    }
    EXPECT_FLOAT_EQ(table->columnX[6], table->columnX[5] + table->columnWidth[5]);
}

class PartitionsEditor : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(app::SetLanguage(L"en"));
        app::UiDispatcher::Instance().StartWith([] { return true; }, [](bool) {});
        app::SourceHub::Get().SetSource(nullptr);
        SetExpert(true);
    }
    void TearDown() override {
        if (page != nullptr) window.SetRoot(std::unique_ptr<ui::Widget>());
        pool.Shutdown();
        app::UiDispatcher::Instance().Shutdown();
        app::SourceHub::Get().SetSource(nullptr);
        SetExpert(false);
    }
    static void SetExpert(bool on) {
        app::SettingsData settings = app::GetSettings();
        settings.expertMode = on;
        app::UpdateSettings(settings);
    }
    static bool Pump(const std::function<bool()>& done) {
        for (int i = 0; i < 30000; ++i) {
            app::UiDispatcher::Instance().OnWake();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // A page over a blank disk of `sectors` sectors, table read, the write kind chosen.
    void Open(std::uint64_t sectors, std::uint8_t kind) {
        test::FaultDeviceGeometry geometry;
        geometry.size = sectors * 512;
        engine::io::SourceInfo info;
        info.kind = engine::io::SourceKind::RawImage;
        info.id = "image:blank|1";
        device = std::make_shared<test::FaultDevice>(geometry, info);
        PartitionsPageServices services;
        services.runner = &pool;
        page = window.SetRoot(std::make_unique<PartitionsPage>(std::move(services)));
        page->OnShow();
        app::SourceHub::Get().SetSource(device);
        ASSERT_TRUE(Pump([this] { return page->model.loaded && page->opState == PartitionsPage::kIdle; }));
        page->ChangeWriteKind(kind);
    }

    app::TaskRunner pool{2};
    test::FixedTextEngine text;
    test::TestWindow window{{1100, 800}};
    std::shared_ptr<test::FaultDevice> device;
    PartitionsPage* page = nullptr;
};

TEST_F(PartitionsEditor, NewPartitionFillsTheFreeRoomAndBecomesASelectedManualRow) {
    Open(2000000, kKindGpt);
    ASSERT_TRUE(page->addButton->visible);
    ASSERT_TRUE(page->addButton->enabled);
    page->OpenEditor(true);
    ASSERT_TRUE(page->editorOpen);
    EXPECT_TRUE(page->editorPanel->visible);
    EXPECT_EQ(page->editorStart->Text(), L"2048");
    EXPECT_EQ(page->editorEnd->Text(), L"1999965");
    EXPECT_FALSE(page->editorBootable->visible);
    EXPECT_EQ(page->editorType->Items().size(), 7u);

    page->editorType->SetSelected(1);  // basic data
    page->ApplyEditor();
    EXPECT_FALSE(page->editorOpen);
    ASSERT_EQ(page->model.rows.size(), 1u);
    const TableRow& row = page->model.rows[0];
    EXPECT_EQ(row.origin, RowOrigin::Manual);
    EXPECT_EQ(row.entry.start, 2048u * 512);
    EXPECT_EQ(row.entry.length, (1999965u - 2048 + 1) * 512);
    EXPECT_EQ(row.entry.status, PartStatus::GptEntry);
    EXPECT_EQ(row.entry.typeGuid[0], 0xA2);  // EBD0A0A2-… in the on-disk byte order
    EXPECT_EQ(page->resultsTable->selectedId, row.id);
    ASSERT_EQ(page->resultsTable->rows.size(), 1u);
    EXPECT_EQ(page->resultsTable->rows[0]->view.confidenceText, L"Manual");
    EXPECT_TRUE(page->removeButton->enabled);

    // The next proposal starts after it, on the next MiB; a row ending just past 1 MiB pushes
    // the start to 2 MiB.
    page->model.rows[0].entry.start = 63 * 512;
    page->model.rows[0].entry.length = 1048577 - 63 * 512;
    page->OpenEditor(true);
    EXPECT_EQ(page->editorStart->Text(), L"4096");

    // Expert mode turned off closes the editor and hides the hand-made rows' buttons.
    SetExpert(false);
    ASSERT_TRUE(Pump([this] { return !page->editorOpen; }));
    EXPECT_FALSE(page->editorPanel->visible);
    EXPECT_FALSE(page->addButton->visible);
}

TEST_F(PartitionsEditor, WhatIsNoPartitionOnTheDiskIsRefusedWithItsReason) {
    Open(34, kKindMbr);
    page->OpenEditor(true);
    // Nothing fits: a one-sector proposal, which cannot be applied as it stands.
    EXPECT_EQ(page->editorStart->Text(), page->editorEnd->Text());
    EXPECT_EQ(page->editorType->Items().size(), 9u);
    EXPECT_TRUE(page->editorBootable->visible);
    struct Case {
        const wchar_t* start;
        const wchar_t* end;
        const wchar_t* error;
    };
    const wchar_t* range = L"The end sector must come after the start sector and lie on the disk (last sector 33).";
    for (const Case c : {Case{L"", L"10", L"Enter the start and end sector as numbers."},
                         Case{L"2048", L"2048", range}, Case{L"10", L"5", range}, Case{L"1", L"34", range}}) {
        page->editorStart->SetText(c.start);
        page->editorEnd->SetText(c.end);
        page->ApplyEditor();
        EXPECT_TRUE(page->editorOpen);
        EXPECT_EQ(page->editorError->Text().Resolve(), c.error) << c.start << " " << c.end;
    }
    page->editorStart->SetText(L"1");
    page->editorEnd->SetText(L"33");
    page->editorType->SetSelected(1);
    page->editorBootable->SetState(ui::CheckState::Checked);
    page->ApplyEditor();
    EXPECT_FALSE(page->editorOpen);
    ASSERT_EQ(page->model.rows.size(), 1u);
    EXPECT_EQ(page->model.rows[0].entry.mbrType, 0x07);
    EXPECT_TRUE(page->model.rows[0].entry.active);
    EXPECT_EQ(page->model.rows[0].entry.status, PartStatus::Primary);

    // Editing the row keeps its start: only the end, type and flag change.
    page->OpenEditor(false);
    EXPECT_EQ(page->editorStart->Text(), L"1");
    EXPECT_EQ(page->editorType->Selected(), 1);
    page->editorEnd->SetText(L"20");
    page->ApplyEditor();
    EXPECT_EQ(page->model.rows[0].entry.start, 512u);
    EXPECT_EQ(page->model.rows[0].entry.length, 20u * 512);
    page->RemoveSelectedRow();
    EXPECT_TRUE(page->model.rows.empty());
}

}  // namespace results_and_editor_test
}  // namespace velmora::pages::partitions
