// The pages' dialogs and the settings page in a real window under the virtual display: each
// dialog over a page, exported to PNG in both themes (build/fixtures/ui-screens/), and checked
// for cut or overlapping texts.
#include <windows.h>

#include <gtest/gtest.h>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/text.h"
#include "platform/unicode/utf.h"
#include "pages/page_widgets.h"
#include "pages/recover_dialog.h"
#include "pages/source_picker_dialog.h"
#include "pages/write_confirm_dialog.h"
#include "shell/settings_page.h"
#include "support/fixtures.h"
#include "support/pages/dialog_host.h"
#include "support/ui/real_window.h"
#include "support/ui/widget_board.h"
#include "ui/theme.h"
#include "ui/widgets/dialog_overlay.h"
#include "ui/widgets/label.h"
#include "ui/win32/d2d_render_context.h"
#include "ui/win32/dwrite_text.h"
#include "ui/win32/screen_pixels.h"
#include "ui/win32/window.h"

namespace velmora::pages {
namespace {

// The byte at index i is seed + i * 13, cut to eight bits, so Bytes(512, 1) starts 1, 14, 27 and
// wraps past 255. Equal arguments give equal buffers; WriteConfirmationOfAnUndo relies on that to
// build a range whose old and new contents match but for one byte.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13);
    return v;
}

// GoogleTest makes a new fixture object for each test, so each one gets its own window. Theme and
// language are process-wide and outlive it, which is why SetUp sets both again.
class DialogsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(app::SetLanguage(L"en"));
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
        // Asked for before the window is opened, so that a machine without them reports this
        // reason and not a failed window.
        if (ui::win32::D2DFactory() == nullptr || ui::win32::DWriteFactory() == nullptr) {
            VELMORA_SKIP_OR_FAIL("no Direct2D or DirectWrite");
        }
        const ui::win32::WindowOptions options{L"Velmora dialogs", 1100, 820, 900, 600};
        // The builder hands the root over to the window and keeps only plain pointers to it and to
        // the page. A fatal failure here stops SetUp, and GoogleTest then does not run the test
        // body, so no test meets the null pointers.
        ASSERT_TRUE(test::OpenShownWindow(window, options, [this] {
            auto root = std::make_unique<test::OverlayRoot>();
            page = ui::Add<ui::VStack>(root.get());
            page->SetPadding(24);
            page->SetSpacing(12);
            ui::Add<ui::Label>(page, std::wstring(L"File recovery"), ui::TextStyle::Title);
            ui::Add<ui::Label>(page, std::wstring(L"A page below the dialog"), ui::TextStyle::Body,
                               ui::ColorId::TextSecondary);
            rootWidget = root.get();
            return root;
        }));
        test::PumpFor(300);
        window.Core().Layout();
    }
    // Runs even when a test stopped early. ExportBoth can return while the theme is still Dark,
    // and without this the next user of the shared theme would start with it.
    void TearDown() override { ui::Theme::Get().SetMode(ui::ThemeMode::Light); }

    // Exports the window in both themes and checks the layer for cut or overlapping texts.
    void ExportBoth(const std::wstring& name, ui::Widget& checked) {
        window.Core().Layout();
        // Only the widget passed in is examined, not the page behind a dialog. The layout call
        // before it matters, because the check needs current bounds.
        const std::vector<std::string> faults = test::LayoutFaults(checked);
        // The streamed part is evaluated only when the expectation fails, so front() is never
        // called on an empty list.
        EXPECT_TRUE(faults.empty()) << faults.size() << " layout faults, the first: " << faults.front();
        for (ui::ThemeMode mode : {ui::ThemeMode::Light, ui::ThemeMode::Dark}) {
            ui::Theme::Get().SetMode(mode);
            test::PumpFor(300);  // the settings page's theme switch slides to the new mode
            const std::wstring path = test::ScreenFile(name + (mode == ui::ThemeMode::Light ? L"-light.png" : L"-dark.png"));
            // A fatal assertion in a helper returns from the helper alone: the calling test goes
            // on, and the remaining theme and the switch back to Light are skipped.
            ASSERT_TRUE(window.RenderToPng(path, 1));
            EXPECT_FALSE(test::ReadPng(path).Empty());
        }
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
    }

    // The window is the fixture's only owner here; the two pointers below borrow widgets from its
    // tree and hold nothing alive.
    ui::win32::Window window;
    ui::Widget* rootWidget = nullptr;
    ui::VStack* page = nullptr;
};

TEST_F(DialogsWindowTest, RecoverTargetDialog) {
    RecoverCheckFns checks;
    // The target itself is always accepted, so the level the test expects can come only from the
    // space figures.
    checks.CheckTarget = [](const engine::io::SourceInfo&, const std::wstring&) {
        return engine::safety::TargetCheckResult{engine::safety::TargetCode::kOk, 0};
    };
    checks.FreeSpace = [](const std::wstring&, std::uint64_t& bytes) {
        bytes = 1ull << 30;
        return true;
    };
    // The level is read straight after ShowModal, with no messages pumped in between, so the
    // checks have to be finished by then.
    checks.synchronous = true;
    auto dialog = std::make_unique<RecoverDialog>(engine::io::SourceInfo{}, 2ull << 30, std::move(checks),
                                                  L"E:\\Recovered files\\Holiday pictures", nullptr);
    // Taken before the move: ShowModal receives the unique_ptr, and afterwards `dialog` is null.
    RecoverDialog* raw = dialog.get();
    ASSERT_TRUE(ShowModal(window.Core(), std::move(dialog)));
    EXPECT_EQ(raw->Level(), 3);  // 1 GiB free for 2 GiB
    ExportBoth(L"dialog-recover", *raw);
}

// The longest space line: a file that alone cannot fit is left out, and the others may go.
TEST_F(DialogsWindowTest, RecoverTargetDialogLeavingOutAFile) {
    RecoverCheckFns checks;
    checks.CheckTarget = [](const engine::io::SourceInfo&, const std::wstring&) {
        return engine::safety::TargetCheckResult{engine::safety::TargetCode::kOk, 0};
    };
    checks.FreeSpace = [](const std::wstring&, std::uint64_t& bytes) {
        // 8 GiB free lies between the two parts of the plan: the 3.6 GiB that stay fit, the
        // left-out file of about 152 GiB does not.
        bytes = 8ull << 30;
        return true;
    };
    checks.PlanSpace = [](std::uint64_t, const core::CancelToken*) {
        engine::recover::SpacePlan plan;
        plan.files = 4152;
        plan.leftOutFiles = 1;
        // The figures must add up: 163208770613 left out plus 3865470566 to write is 167074241179,
        // the total passed to the dialog below. Change one and the others have to follow.
        plan.leftOutBytes = 163208770613ull;
        plan.bytes = 3865470566ull;
        return plan;
    };
    checks.synchronous = true;
    auto dialog = std::make_unique<RecoverDialog>(engine::io::SourceInfo{}, 167074241179ull, std::move(checks),
                                                  L"E:\\Recovered files\\Holiday pictures", nullptr);
    RecoverDialog* raw = dialog.get();
    ASSERT_TRUE(ShowModal(window.Core(), std::move(dialog)));
    EXPECT_EQ(raw->Level(), 2);
    EXPECT_EQ(raw->SpaceLine()->Kind(), 4);
    ExportBoth(L"dialog-recover-left-out", *raw);
}

// Nothing would be written: the file that cannot fit is left out and the others hold no data.
// The space line says what they are, in every language without a cut.
TEST_F(DialogsWindowTest, RecoverTargetDialogWithNothingToWrite) {
    for (const wchar_t* language : {L"en", L"de", L"ja"}) {
        // Set before the dialog is built, and the expected text further down is looked up in the
        // same language.
        ASSERT_TRUE(app::SetLanguage(language));
        RecoverCheckFns checks;
        checks.CheckTarget = [](const engine::io::SourceInfo&, const std::wstring&) {
            return engine::safety::TargetCheckResult{engine::safety::TargetCode::kOk, 0};
        };
        checks.FreeSpace = [](const std::wstring&, std::uint64_t& bytes) {
            bytes = 2ull << 30;
            return true;
        };
        checks.PlanSpace = [](std::uint64_t, const core::CancelToken*) {
            engine::recover::SpacePlan plan;
            // The five files are fully accounted for: one left out, three empty and one unopened.
            // No byte count to write is set.
            plan.files = 5;
            plan.leftOutFiles = 1;
            plan.leftOutBytes = 163208770613ull;
            plan.emptyFiles = 3;
            plan.unopenedFiles = 1;
            return plan;
        };
        checks.synchronous = true;
        auto dialog = std::make_unique<RecoverDialog>(engine::io::SourceInfo{}, 163208770700ull, std::move(checks),
                                                      L"E:\\Recovered files\\Holiday pictures", nullptr);
        RecoverDialog* raw = dialog.get();
        ASSERT_TRUE(ShowModal(window.Core(), std::move(dialog)));
        EXPECT_EQ(raw->Level(), 3);
        // The arguments are the 2 GiB free, then the left-out, empty and unopened counts, 1, 3 and
        // 1, as the plan gives them.
        EXPECT_EQ(raw->SpaceLine()->TextLabel()->Text().Resolve(),
                  core::FormatText(app::Tr("shell.recover.space.none_fits_rest"),
                                   {app::FormatSize(2ull << 30), app::FormatCount(1), app::FormatCount(3),
                                    app::FormatCount(1)}));
        ExportBoth(std::wstring(L"dialog-recover-nothing-to-write-") + language, *raw);
        // Each round opens its own dialog on the same window, so this one is cancelled and given
        // 100 ms of messages to go before the next is shown.
        raw->CancelButton()->Activate();
        test::PumpFor(100);
    }
    // TearDown restores only the theme, so the test puts the language back itself.
    ASSERT_TRUE(app::SetLanguage(L"en"));
}

TEST_F(DialogsWindowTest, WriteConfirmationOfAnUndo) {
    engine::safety::PreparedWrite write;
    write.planId = 42;
    write.purpose = "shell.write.title";
    // Two ranges: 512 bytes at offset 0 and 1024 bytes at 2048, which are sector 0 and sectors 4
    // and 5 at 512 bytes each. The old contents below follow the same order and lengths.
    write.items = {{0, Bytes(512, 1)}, {2048, Bytes(1024, 7)}};
    write.oldContents = {Bytes(512, 3), Bytes(1024, 7)};
    // The second range starts out identical on both sides. Byte 5 is 7 + 5 * 13 = 72, and flipping
    // its bits makes it 183, so the only difference lies at disk offset 2053. In the first range
    // every byte differs, since the seeds do.
    write.oldContents[1][5] ^= 0xFF;
    write.volumes = {L"\\\\?\\Volume{3f2504e0-4f89-11d3-9a0c-0305e82c3301}\\"};
    write.backupPath = L"C:\\ProgramData\\Velmora\\backups\\20261215-011500-disk1.vxbak";
    write.basePurpose = "shell.write.title";
    write.baseCreated = 133785000000000000ull;
    write.undoStates = {1, 2};
    engine::io::SourceInfo target;
    target.kind = engine::io::SourceKind::Disk;
    target.displayName = L"Disk 1 \u00B7 Samsung SSD 870 EVO 1TB";
    target.model = L"Samsung SSD 870 EVO 1TB";
    target.serial = L"S6PTNX0T123456";
    target.path = L"\\\\.\\PhysicalDrive1";
    // The geometry is the disk's size in bytes and its sector size: 1000204886016 / 512 is
    // 1953525168 sectors, far beyond the last range written.
    auto dialog = std::make_unique<WriteConfirmDialog>(write, target, WriteTargetGeometry{1000204886016ull, 512}, nullptr);
    WriteConfirmDialog* raw = dialog.get();
    ASSERT_TRUE(ShowModal(window.Core(), std::move(dialog)));
    raw->Rows()[1]->SetExpanded(true);  // one byte differs there
    ExportBoth(L"dialog-write", *raw);
}

// A disk snapshot over a tool-made image, presented as a disk of the machine.
DiskSnapshot ImageAsDisk(const std::wstring& path, std::uint32_t number, const std::wstring& model,
                         engine::io::BusKind bus, std::uint8_t system) {
    // The image is really opened and read; only the descriptive fields are replaced afterwards.
    // The device path then names a physical drive, but nothing is opened through it.
    DiskSnapshot snapshot = MakeImageSnapshot(path, DefaultDiskLoader());
    snapshot.isImage = false;
    snapshot.info.number = number;
    snapshot.info.devicePath = L"\\\\.\\PhysicalDrive" + std::to_wstring(number);
    snapshot.info.model = model;
    snapshot.info.busKind = bus;
    snapshot.info.isSystemDisk = system;
    return snapshot;
}

// Two disks (one that refuses access), a GPT image with nine partitions and a VHDX, one
// partition selected: the body scrolls below the header and above the footer.
TEST_F(DialogsWindowTest, SourcePicker) {
    const std::wstring mbr = test::FixturePath(L"part\\mbr.img");
    const std::wstring twoParts = test::FixturePath(L"gpt_two_partitions.img");
    const std::wstring gpt = test::FixturePath(L"part\\gpt.img");
    const std::wstring vhdx = test::FixturePath(L"vdisk\\q_vhdx_dynamic_8m.vhdx");
    DiskLoadResult loaded;
    loaded.disks.push_back(ImageAsDisk(twoParts, 0, L"Samsung SSD 980 500GB", engine::io::BusKind::Nvme, 1));
    DiskSnapshot locked;
    locked.info.number = 1;
    locked.info.model = L"WD Elements 25A3";
    locked.info.busKind = engine::io::BusKind::Usb;
    locked.info.size = 2000398934016ull;
    // 5 is the Windows code ERROR_ACCESS_DENIED. This snapshot is filled in by hand and has no
    // device, as for a disk that could not be opened.
    locked.openResult = engine::Result::Error(engine::ErrorCode::access_denied, 5);
    loaded.disks.push_back(locked);
    loaded.disks.push_back(ImageAsDisk(mbr, 2, L"SanDisk Ultra USB 3.0", engine::io::BusKind::Usb, 0));
    loaded.disks.push_back(MakeImageSnapshot(gpt, DefaultDiskLoader()));
    loaded.disks.push_back(MakeImageSnapshot(vhdx, DefaultDiskLoader()));
    loaded.accessDenied = true;
    for (const DiskSnapshot& snapshot : loaded.disks) {
        // Disk 1 lacks a device on purpose and is exempt. The check has to come before `loaded` is
        // moved into the dialog.
        if (snapshot.info.number != 1 && !snapshot.device) {
            VELMORA_SKIP_OR_FAIL("a fixture image does not open: " + platform::WideToUtf8(snapshot.info.devicePath) +
                                 ", error " + std::to_string(snapshot.openResult.detail));
        }
    }
    auto dialog = std::make_unique<SourcePickerDialog>(DiskLoaderFns{}, std::move(loaded), nullptr);
    SourcePickerDialog* raw = dialog.get();
    ASSERT_TRUE(ShowModal(window.Core(), std::move(dialog)));
    // Index 3 is the fourth snapshot pushed, the GPT image, so the order of the push_back calls
    // above matters. The assertion is fatal because the picture is meant to show all nine rows.
    ASSERT_EQ(raw->Models()[3].rows.size(), 9u);
    EXPECT_TRUE(raw->Select(0, 1));
    EXPECT_TRUE(raw->SelectButton()->enabled);
    ExportBoth(L"dialog-source-picker", *raw);

    // Nothing listed: the empty text between the header and the open-image button.
    auto empty = std::make_unique<SourcePickerDialog>(DiskLoaderFns{}, DiskLoadResult{}, nullptr);
    SourcePickerDialog* none = empty.get();
    // The first picker is closed before the second opens, so that the empty one is not stacked
    // over it.
    raw->Close();
    ASSERT_TRUE(ShowModal(window.Core(), std::move(empty)));
    EXPECT_TRUE(none->EmptyLabel()->visible);
    ExportBoth(L"dialog-source-picker-empty", *none);
}

TEST_F(DialogsWindowTest, SettingsPageDemo) {
    // The placeholder page is taken out first, so that the settings page is laid out in the root
    // without it.
    rootWidget->RemoveChild(page);
    auto settings = std::make_unique<shell::SettingsPage>();
    shell::SettingsPage* raw = settings.get();
    rootWidget->AddChild(std::move(settings));
    // The demo state is loaded once the page is in the window's tree, and the export then checks
    // the page itself, as no dialog is open here.
    ASSERT_TRUE(raw->LoadDemo("settings", window.Core()));
    ExportBoth(L"settings-page", *raw);
}

}  // namespace
}  // namespace velmora::pages
