// The format chooser and the recovery result panel in a real window under the virtual display:
// exported to PNG in both themes and in Japanese (build/fixtures/ui-screens/), and checked for
// cut or overlapping texts.
#include <windows.h>

#include <gtest/gtest.h>

#include "core/language_manager.h"
#include "pages/files/format_chooser.h"
#include "pages/files/recover_result_panel.h"
#include "pages/files/recovery_test_support.h"
#include "support/fixtures.h"
#include "support/pages/dialog_host.h"
#include "support/ui/real_window.h"
#include "support/ui/widget_board.h"
#include "ui/theme.h"
#include "ui/widgets/label.h"
#include "ui/widgets/tree_list.h"
#include "ui/win32/d2d_render_context.h"
#include "ui/win32/dwrite_text.h"
#include "ui/win32/screen_pixels.h"
#include "ui/win32/window.h"

namespace velmora::pages::files {
namespace {

using engine::ErrorCode;
using engine::Result;
using engine::recover::RecoverItem;
using engine::recover::RecoverReport;
using engine::recover::RecoverStatus;

// Builds one row of the report by hand. `bytes` is what was written, not the file's size, which is
// given to the index entry instead. An item that produced no output is passed an empty path.
RecoverItem WindowItem(std::uint32_t entry, RecoverStatus status, std::uint64_t bytes, Result result,
                       std::uint32_t zeroFilled, std::wstring path) {
    RecoverItem item;
    item.entry = entry;
    item.status = status;
    item.bytes = bytes;
    item.result = result;
    item.zeroFilled = zeroFilled;
    item.outputPath = std::move(path);
    return item;
}

// Gives each test its own real window with an empty padded column in it. Language and theme are
// process-wide, so both are set on the way in and put back on the way out.
class RecoveryWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(app::SetLanguage(L"en"));
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
        // Checked before the window opens, because its text and its PNG export depend on both
        // factories.
        if (ui::win32::D2DFactory() == nullptr || ui::win32::DWriteFactory() == nullptr) {
            VELMORA_SKIP_OR_FAIL("no Direct2D or DirectWrite");
        }
        // The callback hands the root over to the window and keeps only a raw pointer to the
        // column inside it, so `page` is usable as long as the window holds that root.
        ASSERT_TRUE(test::OpenShownWindow(window, ui::win32::WindowOptions{L"Velmora files", 1100, 820, 900, 600}, [this] {
            auto root = std::make_unique<test::OverlayRoot>();
            page = ui::Add<ui::VStack>(root.get());
            page->SetPadding(24);
            page->SetSpacing(12);
            return root;
        }));
        test::PumpFor(300);
    }
    // Resets the theme even though `ExportBoth` does so at its end: a failed assertion there
    // returns early and could leave the dark theme on for the next test.
    void TearDown() override {
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
        EXPECT_TRUE(app::SetLanguage(L"en"));
    }

    // Checks the layout of `checked` once, then renders the whole window in each theme. The files
    // are named after `name` plus the theme, so callers put the language into `name`.
    void ExportBoth(const std::wstring& name, ui::Widget& checked) {
        window.Core().Layout();
        const std::vector<std::string> faults = test::LayoutFaults(checked);
        // The streamed message is evaluated only when the expectation fails, so `front()` is not
        // called on an empty list.
        EXPECT_TRUE(faults.empty()) << faults.size() << " layout faults, the first: " << faults.front();
        for (ui::ThemeMode mode : {ui::ThemeMode::Light, ui::ThemeMode::Dark}) {
            ui::Theme::Get().SetMode(mode);
            // Lets the window work through the theme change before its picture is taken.
            test::PumpFor(300);
            const std::wstring path =
                test::ScreenFile(name + (mode == ui::ThemeMode::Light ? L"-light.png" : L"-dark.png"));
            // A failed assertion leaves only this helper; the calling test goes on with its next
            // language.
            ASSERT_TRUE(window.RenderToPng(path, 1));
            EXPECT_FALSE(test::ReadPng(path).Empty());
        }
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
    }

    ui::win32::Window window;
    ui::VStack* page = nullptr;
};

// The chooser as the files page opens it, a card below the toolbar.
TEST_F(RecoveryWindowTest, FormatChooser) {
    // Declared outside the loop because each chooser refers to it for as long as it is on the
    // page.
    FormatSelection selection;
    for (const wchar_t* language : {L"en", L"ja"}) {
        ASSERT_TRUE(app::SetLanguage(language));
        page->ClearChildren();  // the chooser shows the selection: it goes first
        // Loaded again on each pass, after the language switch, so the choices are built under the
        // language being exported.
        selection.SetChoices(LoadFormatChoices());
        selection.ApplyIds({"jpg", "png", "cr2", "pdf", "zip"});
        auto* chooser = ui::Add<FormatChooser>(page, selection);
        window.Core().Layout();
        chooser->List()->Model().SetExpanded(1ull << 32, true);  // pictures open
        chooser->List()->Refresh();
        ExportBoth(std::wstring(L"files-formats-") + language, *chooser);
    }
    // The window belongs to the fixture and outlives this local selection, so the last chooser has
    // to go before the selection is destroyed.
    page->ClearChildren();
}

// Shows a cancelled run with something in every group. The counters agree with the items below:
// three failed, two skipped, and 24 zero-filled in the one file with gaps. The recovered files
// without gaps are only counted, not listed.
TEST_F(RecoveryWindowTest, RecoveryResultPanel) {
    RecoverReport report;
    report.recovered = 1840;
    report.failed = 3;
    report.skipped = 2;
    report.bytesWritten = 7'340'032'000ull;
    report.zeroFilled = 24;
    report.result = Result::Cancelled();
    const std::wstring target = L"E:\\Recovered files";
    test::files::MemoryIndex m;
    const std::uint32_t dcim = m.AddFolder(L"DCIM");
    const std::uint32_t holiday = m.AddFolder(L"Holiday 2025", dcim);
    // Returns the new file's entry number in the index, which is how a report item refers to its
    // name and folder.
    const auto file = [&](const wchar_t* name, std::uint64_t size) {
        return m.AddFile(name, {}, holiday, 0, {}, false, size);
    };
    // A braced list is evaluated left to right, so the files enter the index in the order written
    // here. The file with gaps reports its full 4,194,304 bytes as written, since its gaps are
    // filled and not left out.
    report.items = {
        WindowItem(file(L"IMG_2038.JPG", 3'911'220), RecoverStatus::Failed, 0, Result::Error(ErrorCode::read_error, 23), 0, {}),
        WindowItem(file(L"VID_2039.MP4", 912'004'113), RecoverStatus::Failed, 0, Result::Error(ErrorCode::out_of_space, 112), 0, {}),
        WindowItem(file(L"VID_2040.MP4", 1'204'551'002), RecoverStatus::Failed, 0, Result::Error(ErrorCode::out_of_space, 112), 0, {}),
        WindowItem(file(L"IMG_2041.JPG", 4'194'304), RecoverStatus::RecoveredWithGaps, 4'194'304, Result::Ok(), 24,
                   target + L"\\DCIM\\Holiday 2025\\IMG_2041.JPG"),
        WindowItem(file(L"empty.txt", 0), RecoverStatus::Skipped, 0, Result::Ok(), 0, {}),
        WindowItem(file(L"Thumbs.db", 0), RecoverStatus::Skipped, 0, Result::Ok(), 0, {}),
        WindowItem(file(L"IMG_2042.JPG", 5'120'000), RecoverStatus::Cancelled, 0, Result::Cancelled(), 0, {}),
    };
    for (const wchar_t* language : {L"en", L"ja"}) {
        ASSERT_TRUE(app::SetLanguage(language));
        page->ClearChildren();
        auto* panel = ui::Add<RecoverResultPanel>(page, ui::ChildLayout::Flex(1));
        panel->Fill(report, m.index, target);
        window.Core().Layout();
        // The group number sits in the upper 32 bits of the row's key. These two groups are opened
        // after `Fill` so that their rows take part in the layout check and the pictures.
        panel->Tree()->Model().SetExpanded(2ull << 32, true);  // out of space
        panel->Tree()->Model().SetExpanded(3ull << 32, true);  // with unreadable sectors
        ExportBoth(std::wstring(L"files-result-") + language, *panel);
    }
}

}  // namespace
}  // namespace velmora::pages::files
