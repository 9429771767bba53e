// The partitions page's results table and table editor over the fake window: rows are kept while
// their ids stay, a status picked in a drop-down selects at once and reaches the page through the
// queue, keys move the selection within the rows, narrow tables shrink their columns; the editor
// proposes the free room after the rows, refuses what is not a partition on the disk, and closes
// when expert mode is turned off.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "core/language_manager.h"
#include "core/settings.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "pages/partitions/partitions_page.h"
#include "pages/partitions/results_table.h"
#include "shell/source_hub.h"
#include "support/fault_device.h"
#include "support/pages/pump_ui.h"
#include "support/ui/counting_host.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"
#include "ui/text.h"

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

float TextWidth(const std::wstring& text, ui::TextStyle style) {
    ui::TextSpec spec;
    spec.style = style;
    return ui::MeasureText(text, spec, ui::kUnbounded).width;
}

TEST_F(PartitionsResultsTable, NarrowTableKeepsTheStatusAndCutsNoCellWhileTheRowsFit) {
    std::vector<RowView> views;
    for (std::uint32_t id : {1u, 2u}) {
        RowView view = View(id);
        view.fsText = L"NTFS";
        view.startText = L"2,048";
        view.endText = L"67,583";
        view.sizeText = L"32.0 MB";
        view.confidenceText = L"High (95)";
        views.push_back(std::move(view));
    }
    table->ShowRows(std::move(views), false);
    table->Arrange();
    const auto wide = table->columnWidth;
    EXPECT_GT(wide[5], 72);
    float natural = 0;
    for (int i : {1, 2, 3, 4, 6}) natural += wide[i];
    // What each yielding column needs for its header and the two rows' cells.
    std::array<float, ResultsTable::kColumns> need{};
    const wchar_t* headers[] = {L"", L"File system", L"Start sector", L"End sector", L"Size", L"", L"Confidence"};
    for (int i : {1, 2, 3, 4, 6}) need[i] = TextWidth(headers[i], ui::TextStyle::Caption) + 16;
    need[1] = std::max(need[1], TextWidth(L"NTFS", ui::TextStyle::BodyStrong) + 16);
    need[2] = std::max(need[2], TextWidth(L"2,048", ui::TextStyle::Body) + 16);
    need[3] = std::max(need[3], TextWidth(L"67,583", ui::TextStyle::Body) + 16);
    need[4] = std::max(need[4], TextWidth(L"32.0 MB", ui::TextStyle::Body) + 16);
    need[6] = std::max(need[6], TextWidth(L"High (95)", ui::TextStyle::Caption) + 22 + 10 + 16);
    float floor = 0;
    for (int i : {1, 2, 3, 4, 6}) floor += std::min(need[i], wide[i]);
    ASSERT_LT(floor, natural);

    struct Case {
        const char* what;
        float width;
        bool whole;  // every header and cell of the yielding columns fits
        float label;  // the least the label column keeps
    };
    for (const Case c : {Case{"natural", wide[0] + natural + 72, true, 72}, Case{"squeezed", wide[0] + natural, true, 72},
                         Case{"at the rows' need", wide[0] + floor + 72, true, 72},
                         Case{"the label gives way", wide[0] + floor + 20, true, 20}, Case{"too narrow", 300, false, 0}}) {
        table->bounds.width = c.width;
        table->Arrange();
        EXPECT_FLOAT_EQ(table->columnWidth[0], wide[0]) << c.what;
        float used = 0;
        for (int i : {0, 1, 2, 3, 4, 6}) used += table->columnWidth[i];
        for (int i : {1, 2, 3, 4, 6}) {
            EXPECT_LE(table->columnWidth[i], wide[i] + 0.01F) << c.what << " " << i;
            if (c.whole) { EXPECT_GE(table->columnWidth[i] + 0.01F, std::min(need[i], wide[i])) << c.what << " " << i; }
            if (!c.whole) { EXPECT_GE(table->columnWidth[i] + 0.01F, 0.4F * std::min(need[i], wide[i])) << c.what; }
        }
        EXPECT_NEAR(table->columnWidth[5], std::max(c.width - used, 0.0F), 0.01F) << c.what;
        EXPECT_GE(table->columnWidth[5] + 0.01F, c.label) << c.what;
        EXPECT_FLOAT_EQ(table->columnX[6], table->columnX[5] + table->columnWidth[5]);
    }
}

TEST_F(PartitionsResultsTable, KeepsRoomForItsRowsUpToThreeAndForTheEmptyText) {
    struct Case {
        std::size_t rows;
        bool chs;
        float height;
    };
    for (const Case c : {Case{0, false, 3 * 40 + 32}, Case{1, false, 40 + 32}, Case{2, true, 2 * 46 + 32},
                         Case{3, true, 3 * 46 + 32}, Case{7, false, 3 * 40 + 32}}) {
        std::vector<RowView> views;
        for (std::size_t i = 0; i < c.rows; ++i) views.push_back(View(static_cast<std::uint32_t>(i + 1)));
        table->ShowRows(std::move(views), c.chs);
        EXPECT_FLOAT_EQ(table->Measure(900).height, c.height) << c.rows << " rows";
    }
}

// Where the two halves of a split row go: side by side when both fit, the right one ending the
// left one's last line when that line leaves room for it, else below.
TEST(PartitionsSplitRow, TheRightHalfEndsTheLeftOnesLastLineWhereItFits) {
    test::FixedTextEngine text;
    SplitRow row;
    row.left->SetSpacing(8);
    row.right->SetSpacing(8);
    std::vector<ui::Button*> lefts;
    for (const wchar_t* label : {L"Browse files", L"Recover files", L"Add partition", L"Remove"}) {
        lefts.push_back(ui::Add<ui::Button>(row.left, ui::UiText(std::wstring(label)), ui::ButtonStyle::Secondary));
    }
    ui::Button* write = ui::Add<ui::Button>(row.right, ui::UiText(std::wstring(L"Write")), ui::ButtonStyle::Primary);
    const float lw = row.left->Measure(ui::kUnbounded).width;
    const float rw = row.right->Measure(ui::kUnbounded).width;
    const float line = write->Measure(ui::kUnbounded).height;
    const float last = lefts.back()->Measure(ui::kUnbounded).width;
    struct Case {
        const char* what;
        float width;
        float height;   // of the whole row
        bool besideLast;  // the right half on the left one's last line, at the end
    };
    for (const Case c : {Case{"side by side", lw + 16 + rw, line, true},
                         Case{"beside the last line", lw - 1, 2 * line + 8, true},
                         Case{"below", last + 16 + rw - 1, 0, false}}) {
        const float measured = row.Measure(c.width).height;
        row.bounds = ui::RectF{10, 20, c.width, measured};
        row.Arrange();
        EXPECT_FLOAT_EQ(write->bounds.Right(), 10 + c.width) << c.what;
        if (c.besideLast) {
            EXPECT_FLOAT_EQ(write->bounds.Bottom(), lefts.back()->bounds.Bottom()) << c.what;
            EXPECT_FLOAT_EQ(measured, c.height) << c.what;
            EXPECT_LE(lefts.back()->bounds.Right() + 16, write->bounds.x + 0.5f) << c.what;
        } else {
            EXPECT_GE(write->bounds.y, lefts.back()->bounds.Bottom() + 8) << c.what;
            EXPECT_FLOAT_EQ(measured, write->bounds.Bottom() - 20) << c.what;
        }
    }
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
    static bool Pump(const std::function<bool()>& done) { return test::PumpUi(done); }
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
