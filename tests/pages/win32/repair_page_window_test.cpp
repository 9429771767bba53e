// The repair page in a real window under the virtual display, on a FAT32 image (Z:\ path) whose
// boot region was zeroed: analysed, with the repairs offered, the compare table and the raw
// sectors shown, exported to PNG in both themes (ui-screens/) and checked for cut or overlapping
// texts; and the ends of the write road a user meets: written, not opened again, refused because
// the card changed since the repair was prepared.
#include <windows.h>

#include <gtest/gtest.h>

#include "core/language_manager.h"
#include "core/languages.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "pages/repair/repair_page.h"
#include "pages/write_confirm_dialog.h"
#include "platform/file.h"
#include "platform/unicode/utf.h"
#include "shell/source_hub.h"
#include "support/fixtures.h"
#include "support/gate_support.h"
#include "support/repair_support.h"
#include "support/ui/real_window.h"
#include "support/ui/widget_board.h"
#include "ui/theme.h"
#include "ui/widgets/button.h"
#include "ui/widgets/compare_table.h"
#include "ui/widgets/scroll_view.h"
#include "ui/widgets/segmented.h"
#include "ui/widgets/stack.h"
#include "ui/win32/d2d_render_context.h"
#include "ui/win32/dwrite_text.h"
#include "ui/win32/screen_pixels.h"
#include "ui/win32/window.h"

namespace velmora::pages::repair {
namespace repair_page_window_test {

// Handles window messages and the pool's reports to the UI thread until `done`; the ten minutes
// only end a test that went astray, however busy the machine.
bool PumpUntil(const std::function<bool()>& done, ULONGLONG limitMs = 600000) {
    return test::PumpWindowUntil(done, limitMs);
}

class RepairPageWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(app::SetLanguage(L"en"));
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
        app::UiDispatcher::Instance().StartWith([] { return true; }, [](bool) {});
        app::SourceHub::Get().SetSource(nullptr);
        if (ui::win32::D2DFactory() == nullptr || ui::win32::DWriteFactory() == nullptr) {
            VELMORA_SKIP_OR_FAIL("no Direct2D or DirectWrite");
        }
        ASSERT_TRUE(window.Create(ui::win32::WindowOptions{L"Velmora repair", 1100, 860, 900, 600}));
        RepairPageServices services;
        services.runner = &pool;
        // The program's own confirmation dialog, kept at hand so that the test can tick and press it.
        services.confirmWrite = [this](ui::WidgetHost& host, std::shared_ptr<const engine::safety::PreparedWrite> write,
                                       std::function<void(std::optional<engine::safety::WriteConfirmation>)> done) {
            const auto& device = *page->volume;
            auto dialog = std::make_unique<WriteConfirmDialog>(*write, device.Info(),
                                                               WriteTargetGeometry{device.Size(), device.SectorSize()},
                                                               nullptr);
            dialog->onConfirmed = std::move(done);
            confirm = dialog.get();
            if (!ShowModal(host, std::move(dialog))) confirm = nullptr;
        };
        auto made = std::make_unique<RepairPage>(std::move(services));
        page = made.get();
        window.SetRoot(std::move(made));
        ShowWindow(window.NativeWindow(), SW_SHOWNOACTIVATE);
        PumpUntil([] { return false; }, 200);
        page->OnShow();
        page->expertView = true;  // the raw sectors are part of what the user looks at
    }
    void TearDown() override {
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
        app::SourceHub::Get().SetSource(nullptr);
        pool.Shutdown();
        app::UiDispatcher::Instance().Shutdown();
    }

    // A FAT32 image whose boot sector was zeroed, as the current source, analysed.
    std::wstring ShowDamagedCard(const std::wstring& name = L"Card.img") {
        const auto original = test::repair::LoadVolume("fat32");
        if (!original) return {};
        test::repair::Image damaged = *original;
        test::repair::Zero(damaged, 0, 512);
        const std::wstring path = env.Scratch().Wide(name);
        test::gate::WriteFileBytes(path, damaged);
        app::SourceHub::Get().SetSource(test::gate::OpenImage(path));
        EXPECT_TRUE(PumpUntil([this] { return page->op == RepairOp::Idle && page->analysisShown; }));
        return path;
    }

    void ExportBoth(const std::wstring& name) {
        window.Core().Layout();
        PumpUntil([] { return false; }, 300);
        const std::vector<std::string> faults = test::LayoutFaults(*page);
        EXPECT_TRUE(faults.empty()) << faults.size() << " layout faults, the first: " << faults.front();
        for (ui::ThemeMode mode : {ui::ThemeMode::Light, ui::ThemeMode::Dark}) {
            ui::Theme::Get().SetMode(mode);
            PumpUntil([] { return false; }, 300);
            const std::wstring path = test::ScreenFile(name + (mode == ui::ThemeMode::Light ? L"-light.png" : L"-dark.png"));
            ASSERT_TRUE(window.RenderToPng(path, 1));
            EXPECT_FALSE(test::ReadPng(path).Empty());
        }
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
    }

    app::TaskRunner pool{2};
    test::gate::GateEnvironment env;
    WriteConfirmDialog* confirm = nullptr;
    ui::win32::Window window;
    RepairPage* page = nullptr;
};

TEST_F(RepairPageWindowTest, DamagedFat32AnalysedWithCompareAndHex) {
    const auto original = test::repair::LoadVolume("fat32");
    if (!original) VELMORA_SKIP_OR_FAIL("fixture repair/fat32.img (repair_volumes.sh)");
    test::repair::Image damaged = *original;
    test::repair::Zero(damaged, 0, 3 * 512);
    // In the fixture's folder, which outlives the page: the page holds the image open until it goes,
    // and Windows removes no file that is open.
    const std::wstring path = env.Scratch().Wide(L"Holiday card.img");
    test::gate::WriteFileBytes(path, damaged);
    auto device = test::gate::OpenImage(path);
    ASSERT_TRUE(device);
    app::SourceHub::Get().SetSource(device);
    ASSERT_TRUE(PumpUntil([this] { return page->op == RepairOp::Idle && page->analysisShown; }));
    ASSERT_FALSE(page->analysis.actions.empty());
    EXPECT_TRUE(page->hexSection->visible);
    ExportBoth(L"repair-analysis");

    // The compare table and the raw sectors further down, as the user scrolls to them.
    page->compareTable->SetSelected(1);
    page->scroll->ScrollTo(page->compareSection->bounds.y - page->scroll->bounds.y + page->scroll->Offset() - 12,
                           false);
    ExportBoth(L"repair-compare");
    page->hexSwitch->onChange(1);
    page->revealHex = true;
    window.Core().Layout();
    ExportBoth(L"repair-hex-backup");
}

// The expert demo state laid out with the real fonts in every language: no title, button or
// value cut short (the copies' titles once sat in a column too narrow for some languages).
TEST_F(RepairPageWindowTest, DemoStateInEveryLanguageHasNoLayoutFaults) {
    ASSERT_TRUE(page->LoadDemo("repair-expert", window.Core()));
    for (const app::LanguageInfo& language : app::AvailableLanguages()) {
        ASSERT_TRUE(app::SetLanguage(language.code));
        window.Core().Layout();
        PumpUntil([] { return false; }, 100);
        const std::vector<std::string> faults = test::LayoutFaults(*page);
        EXPECT_TRUE(faults.empty()) << std::string(language.code.begin(), language.code.end()) << ": "
                                    << faults.size() << " layout faults, the first: " << faults.front();
    }
    ASSERT_TRUE(app::SetLanguage(L"en"));
    // The foot of the compare table: the record sizes, whose index-record byte is the same in both
    // copies but means another size beside the damaged cluster size, marked as differing.
    window.Core().Layout();
    const ui::RectF table = page->compareTable->bounds;
    page->scroll->ScrollTo(table.Bottom() + 12 - page->scroll->bounds.Bottom() + page->scroll->Offset(), false);
    ExportBoth(L"repair-demo-record-sizes");
}

// As a new user would: a FAT32 image whose boot sector was zeroed is repaired through the write
// confirmation, and its files read back whole afterwards.
TEST_F(RepairPageWindowTest, ZeroedFat32IsRepairedThroughTheConfirmationAndItsFilesRead) {
    const std::wstring path = ShowDamagedCard();
    if (path.empty()) VELMORA_SKIP_OR_FAIL("fixture repair/fat32.img (repair_volumes.sh)");
    ASSERT_FALSE(page->actionButtons.empty());
    page->actionButtons.front()->Activate();
    ASSERT_TRUE(PumpUntil([this] { return confirm != nullptr; }));
    EXPECT_FALSE(confirm->ConfirmButton()->enabled);  // not before the acknowledgement
    confirm->AcknowledgeBox()->Activate();
    window.Core().Layout();
    const std::vector<std::string> faults = test::LayoutFaults(*confirm);
    EXPECT_TRUE(faults.empty()) << faults.size() << " layout faults, the first: " << faults.front();
    ASSERT_TRUE(window.RenderToPng(test::ScreenFile(L"repair-confirm-light.png"), 1));
    confirm->ConfirmButton()->Activate();
    ASSERT_TRUE(PumpUntil([this] { return page->op == RepairOp::Idle && page->analysisShown &&
                                          page->analysis.actions.empty(); }));
    ASSERT_FALSE(window.Core().Toasts().empty());
    EXPECT_EQ(window.Core().Toasts().front().text, L"The repair was written and the partition analysed again.");
    ExportBoth(L"repair-after");
    const test::repair::Image repaired = test::gate::ReadFileBytes(path);
    EXPECT_EQ(test::repair::CheckKnownFiles(repaired, 512, 4, test::repair::ReadSideFile("fat32", "files")), "");
}

// The disk cannot be opened again after the repair was written: one message says so, and the page
// keeps what it showed under the bar that says it is from before the write.
TEST_F(RepairPageWindowTest, ARepairWhoseDiskCannotBeOpenedAgain) {
    page->services.reopen = [](const engine::io::SourceInfo&) {
        return engine::io::OpenResult{nullptr, {engine::ErrorCode::device_removed, 1167}};
    };
    if (ShowDamagedCard().empty()) VELMORA_SKIP_OR_FAIL("fixture repair/fat32.img (repair_volumes.sh)");
    ASSERT_FALSE(page->actionButtons.empty());
    page->actionButtons.front()->Activate();
    ASSERT_TRUE(PumpUntil([this] { return confirm != nullptr; }));
    confirm->AcknowledgeBox()->Activate();
    confirm->ConfirmButton()->Activate();
    ASSERT_TRUE(PumpUntil([this] { return page->op == RepairOp::Idle && page->staleBar->visible; }));
    ASSERT_EQ(window.Core().Toasts().size(), 1u);
    EXPECT_EQ(window.Core().Toasts().front().text,
              L"The repair was written. The disk could not be opened again to analyse the partition: " +
                  app::Tr(engine::ErrorKey(engine::ErrorCode::device_removed)));
    EXPECT_TRUE(page->summaryCard->visible);
    ExportBoth(L"repair-not-opened-again");
}

// The card changes while the confirmation is open (another program writes a sector the repair
// would write): nothing is written, one message says why, and the card is analysed again as it is
// now. Exported in English, German and Japanese.
TEST_F(RepairPageWindowTest, ARepairRefusedForACardChangedSincePreparing) {
    for (const wchar_t* language : {L"en", L"de", L"ja"}) {
        SCOPED_TRACE(platform::WideToUtf8(language));
        ASSERT_TRUE(app::SetLanguage(language));
        window.Core().OnLanguageChanged();
        // The message of the round before has gone.
        ASSERT_TRUE(PumpUntil([this] { return window.Core().Toasts().empty(); }));
        const std::wstring path = ShowDamagedCard(std::wstring(L"Card-") + language + L".img");
        if (path.empty()) VELMORA_SKIP_OR_FAIL("fixture repair/fat32.img (repair_volumes.sh)");
        const auto shown = page->source;
        ASSERT_FALSE(page->actionButtons.empty());
        confirm = nullptr;
        page->actionButtons.front()->Activate();
        ASSERT_TRUE(PumpUntil([this] { return confirm != nullptr; }));
        ASSERT_TRUE(page->inFlight);
        // A byte of the first range that is neither what it held nor what the repair writes there.
        const auto& item = page->inFlight->items.front();
        test::repair::Image now = test::gate::ReadFileBytes(path);
        std::uint8_t other = 1;
        while (other == now[item.offset] || other == item.bytes[0]) ++other;
        now[item.offset] = other;
        {
            platform::File card;
            ASSERT_EQ(platform::File::Open(path, {platform::FileAccess::ReadWrite, platform::FileDisposition::OpenExisting},
                                           card),
                      0u);
            ASSERT_EQ(card.WriteAt(item.offset, &other, 1), 0u);
            ASSERT_EQ(card.Flush(), 0u);
        }
        confirm->AcknowledgeBox()->Activate();
        confirm->ConfirmButton()->Activate();
        ASSERT_TRUE(PumpUntil([this, &shown] {
            return page->op == RepairOp::Idle && (page->staleBar->visible || (page->source != shown && page->analysisShown));
        }));
        EXPECT_FALSE(page->staleBar->visible);
        ASSERT_EQ(window.Core().Toasts().size(), 1u);
        EXPECT_EQ(window.Core().Toasts().front().text,
                  app::TrFormat("repair.write.failed", {app::Tr("engine.safety.changed_since_prepare")}));
        EXPECT_EQ(test::gate::ReadFileBytes(path), now);
        EXPECT_FALSE(page->analysis.actions.empty());
        ExportBoth(std::wstring(L"repair-changed-since-prepared-") + language);
    }
    ASSERT_TRUE(app::SetLanguage(L"en"));
    window.Core().OnLanguageChanged();
}

}  // namespace repair_page_window_test
}  // namespace velmora::pages::repair
