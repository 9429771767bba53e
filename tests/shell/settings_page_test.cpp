// The settings page in a window: what its controls show for stored values, that each change is
// published, written and applied at once, that a failed write keeps the values and says so, and
// the demo state.
#include "shell/settings_page.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/app_paths.h"
#include "core/language_manager.h"
#include "core/languages.h"
#include "core/settings.h"
#include "core/task_runner.h"
#include "engine/io/read_policy.h"
#include "platform/unicode/utf.h"
#include "shell/folder_picker.h"
#include "support/fixtures.h"
#include "support/gate_support.h"
#include "support/pages/dialog_host.h"
#include "support/pages/pump_ui.h"
#include "ui/theme.h"
#include "ui/widgets/combo_box.h"
#include "ui/widgets/dialog_overlay.h"
#include "ui/widgets/label.h"
#include "ui/overlay_widgets.h"
#include "ui/widgets/segmented.h"

namespace velmora::shell {
namespace {

// The page in a window, the app paths in a scratch folder (or none), default settings.
class SettingsPageTest : public testing::Test {
protected:
    // Paths, settings and theme are process-wide, so each test starts by setting all three. The
    // settings go back to their defaults after the paths point into the scratch folder.
    void SetUp() override {
        app::InitAppPaths(scratch.Wide(L"exe"), scratch.Wide(L"local"), L"");
        app::UpdateSettings(app::SettingsData{});
        ui::Theme::Get().SetMode(ui::ThemeMode::System);
    }
    // Undoes what a test leaves in process-wide state. The read policy is included because a
    // change on the page is pushed into the engine, where it would outlive the page.
    void TearDown() override {
        app::InitAppPaths(L"", L"", L"");
        app::UpdateSettings(app::SettingsData{});
        ui::Theme::Get().SetMode(ui::ThemeMode::System);
        engine::io::SetReadPolicy({});
    }
    // The host's root takes ownership of the page, so the returned pointer is good only while the
    // host lives. The layout gives the controls their bounds before a test clicks on them. OnShow
    // is not called here, so the backups stay unlisted unless a test calls it.
    SettingsPage* Open(test::DialogHost& host) {
        auto page = std::make_unique<SettingsPage>();
        SettingsPage* raw = page.get();
        host.Root()->AddChild(std::move(page));
        host.window.core.Layout();
        return raw;
    }
    // A file that cannot be opened gives an empty string, so a search for a saved key then finds
    // nothing and the expectation fails.
    std::string SettingsFileText() {
        std::ifstream in(platform::WideToUtf8(app::SettingsFilePath()), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // As a member it is built before SetUp uses it and destroyed after TearDown has cleared the
    // paths that point into it.
    test::ScratchDir scratch;
};

TEST(SettingsChoices, NearestChunkAndLanguage) {
    // The four rows stand for 1, 2, 4 and 8 MiB. A tie goes to the smaller size: 3 lies between 2
    // and 4 and gives row 1, 6 lies between 4 and 8 and gives row 2. Zero and negative values land
    // on the first row, 1000 on the last.
    const std::pair<std::int32_t, int> chunks[] = {{1, 0}, {2, 1}, {3, 1}, {4, 2}, {6, 2}, {7, 3}, {8, 3}, {0, 0}, {-5, 0}, {1000, 3}};
    for (const auto& [mib, index] : chunks) EXPECT_EQ(NearestChunkChoice(mib), index) << mib;

    const auto& languages = app::AvailableLanguages();
    // Row 0 of the box means "follow Windows", so a language at position i of the list sits in row
    // i + 1. A code that is not in the list gives -1, which is no row.
    auto place = [&](const wchar_t* code) {
        for (std::size_t i = 0; i < languages.size(); ++i) {
            if (languages[i].code == code) return static_cast<int>(i) + 1;
        }
        return -1;
    };
    struct Case {
        const wchar_t* stored;
        const wchar_t* current;
        const wchar_t* system;
        int index;
    };
    // A known stored code decides the row. With none stored, the current language counts only
    // where it differs from the system's: de on an en system selects de, en on en selects row 0.
    const Case cases[] = {
        {L"", L"en", L"en", 0},              // follows Windows
        {L"", L"de", L"en", place(L"de")},   // started with --lang de
        {L"FR", L"fr", L"en", place(L"fr")}, // case ignored
        {L"xx", L"", L"en", 0},              // unknown code
        {L"pt-PT", L"", L"en", place(L"pt-PT")},
    };
    for (const Case& c : cases) EXPECT_EQ(LanguageChoice(c.stored, c.current, c.system), c.index) << c.stored;
}

TEST_F(SettingsPageTest, ControlsShowTheStoredValuesClamped) {
    app::SettingsData stored;
    stored.readChunkMiB = 3;
    // Above the box's last entry: its six rows are 0 to 5 retries, so 9 is shown as row 5. The log
    // level of 7 likewise ends on row 3.
    stored.readRetries = 9;
    stored.logLevel = 7;
    stored.keepCorrupt = true;
    app::UpdateSettings(stored);
    test::DialogHost host;
    SettingsPage* page = Open(host);
    EXPECT_EQ(page->chunkBox->Selected(), 1);  // 2 MB
    EXPECT_EQ(page->retriesBox->Selected(), 5);
    EXPECT_EQ(page->retriesBox->Items().size(), 6u);
    // The row number is the retry count itself, so row 3 reads as three retries.
    EXPECT_EQ(page->retriesBox->Items()[3].Resolve(), app::TrFormat("shell.settings.retries.many", {L"3"}));
    EXPECT_EQ(page->logLevelBox->Selected(), 3);
    EXPECT_TRUE(page->keepCorruptToggle->On());
    EXPECT_FALSE(page->bruteForceToggle->On());
    EXPECT_EQ(page->languageBox->Items().size(), app::AvailableLanguages().size() + 1);
    EXPECT_EQ(page->recoverDirLabel->Text().Resolve(), app::Tr("shell.settings.recover_dir.none"));
    EXPECT_EQ(page->recoverDirLabel->Color(), ui::ColorId::TextSecondary);
    EXPECT_FALSE(page->clearRecoverDirButton->visible);
}

// A retries change saves and applies the read policy with the block size shown (3 MiB is shown
// and applied as 2 MiB); a later chunk change stores the choice itself.
TEST_F(SettingsPageTest, ChangesAreWrittenAndAppliedAtOnce) {
    app::SettingsData stored;
    stored.readChunkMiB = 3;
    app::UpdateSettings(stored);
    test::DialogHost host;
    SettingsPage* page = Open(host);
    // The callback is called directly with a row number, and nothing is drained before the checks:
    // setting, read policy and file must all be up to date when it returns.
    page->retriesBox->onChange(4);
    EXPECT_EQ(app::GetSettings().readRetries, 4);
    EXPECT_EQ(engine::io::GetReadPolicy().retries, 4u);
    EXPECT_EQ(engine::io::GetReadPolicy().chunkBytes, 2u << 20);
    EXPECT_NE(SettingsFileText().find("readRetries=4"), std::string::npos);
    // Row 3 is 8 MiB, so the policy gets 8 << 20 = 8388608 bytes.
    page->chunkBox->onChange(3);
    EXPECT_EQ(app::GetSettings().readChunkMiB, 8);
    EXPECT_EQ(engine::io::GetReadPolicy().chunkBytes, 8u << 20);
    page->bruteForceToggle->onChange(true);
    EXPECT_TRUE(app::GetSettings().bruteForce);
    EXPECT_EQ(app::GetSettings().readRetries, 4);  // one edit never undoes another

    // The recovery folder: chosen through the picker after the click, cleared by its button.
    shell::SetFolderPicker([](const shell::FolderPickRequest& r) -> std::optional<std::wstring> {
        EXPECT_STREQ(r.titleKey, "shell.settings.recover_dir.pick");
        return std::wstring(L"/srv/recovered");
    });
    host.ClickOn(page->browseRecoverDirButton);
    host.Drain();
    // Removed only after Drain, so that a request posted by the click still reaches the test's
    // picker, and removed at all because the picker is process-wide.
    shell::SetFolderPicker({});
    EXPECT_EQ(app::GetSettings().recoverDir, L"/srv/recovered");
    // The clear button was hidden until the folder was set, so the page is laid out again before
    // the button is clicked.
    host.window.core.Layout();
    EXPECT_TRUE(page->clearRecoverDirButton->visible);
    EXPECT_EQ(page->recoverDirLabel->Color(), ui::ColorId::TextPrimary);
    host.ClickOn(page->clearRecoverDirButton);
    EXPECT_TRUE(app::GetSettings().recoverDir.empty());
    EXPECT_FALSE(page->clearRecoverDirButton->visible);

    page->themeSwitch->onChange(2);
    EXPECT_EQ(ui::Theme::Get().Mode(), ui::ThemeMode::Dark);
    EXPECT_EQ(app::GetSettings().theme, 2);
    ui::Theme::Get().SetMode(ui::ThemeMode::Light);  // changed elsewhere (the command line, say)
    // The mode was set behind the page's back; this call makes the switch follow it, from row 2
    // (dark) to row 1 (light).
    page->OnThemeChanged();
    EXPECT_EQ(page->themeSwitch->Selected(), 1);
}

TEST_F(SettingsPageTest, LanguageIsSwitchedAfterTheBoxsCallback) {
    test::DialogHost host;
    SettingsPage* page = Open(host);
    const auto& languages = app::AvailableLanguages();
    // Zero doubles as "not found", since row 0 is never a language of its own.
    int de = 0;
    for (std::size_t i = 0; i < languages.size(); ++i) de = languages[i].code == L"de" ? static_cast<int>(i) + 1 : de;
    ASSERT_GT(de, 0);
    page->languageBox->onChange(de);
    EXPECT_EQ(app::GetSettings().language, L"de");
    EXPECT_EQ(app::CurrentLanguage(), L"en");  // not yet: posted
    host.Drain();
    EXPECT_EQ(app::CurrentLanguage(), L"de");
    page->languageBox->onChange(0);
    host.Drain();
    EXPECT_TRUE(app::GetSettings().language.empty());
    EXPECT_EQ(app::CurrentLanguage(), app::SystemLanguage());
    // TearDown does not restore the language, and the system's may not be English.
    EXPECT_TRUE(app::SetLanguage(L"en"));
}

TEST_F(SettingsPageTest, AFailedWriteKeepsTheValuesAndSaysSo) {
    // Replaces the paths from SetUp before the page is opened. The change below then has nowhere
    // to be written, yet must still hold in memory.
    app::InitAppPaths(L"", L"", L"");  // no data folder
    test::DialogHost host;
    SettingsPage* page = Open(host);
    page->expertToggle->onChange(true);
    EXPECT_TRUE(app::GetSettings().expertMode);
    ASSERT_EQ(host.window.core.Toasts().size(), 1u);
    EXPECT_EQ(host.window.core.Toasts()[0].text, app::Tr("shell.settings.save_failed"));
    EXPECT_EQ(host.window.core.Toasts()[0].kind, 3);
}

TEST_F(SettingsPageTest, DemoStateAndBackupsLine) {
    test::DialogHost host;
    SettingsPage* page = Open(host);
    EXPECT_EQ(page->backupsLabel->Text().key, "common.loading");
    EXPECT_FALSE(page->deleteBackupsButton->enabled);
    // A scenario that belongs to another page is turned down.
    EXPECT_FALSE(page->LoadDemo("home", host.window.core));
    ASSERT_TRUE(page->LoadDemo("settings", host.window.core));
    EXPECT_EQ(page->recoverDirLabel->Text().Resolve(), L"D:\\Recovered");
    EXPECT_EQ(page->backupsLabel->Text().Resolve(), L"2 backups, 18.0\u00A0KB in total.");
    EXPECT_TRUE(page->deleteBackupsButton->enabled);
    EXPECT_FALSE(page->IsBusy());
}

// A write backup made by the gate is listed when the page is shown, deleted after the
// confirmation (not after Cancel) and the line then says there is none; the toast tells the count.
TEST_F(SettingsPageTest, BackupsAreListedAndDeletedAfterTheConfirmation) {
    test::gate::GateEnvironment gate;
    const std::wstring image = gate.Scratch().Wide(L"disk.img");
    // An image of 32768 bytes, all 0x11. Committing the one 512-byte item over it leaves exactly
    // one backup file for the page to find.
    test::gate::WriteFileBytes(image, std::vector<std::uint8_t>(64 * 512, 0x11));
    const engine::safety::WritePlan plan{"", {engine::safety::WriteItem{1024, std::vector<std::uint8_t>(512, 0x22)}}};
    ASSERT_TRUE(test::gate::PrepareConfirmCommit(*test::gate::OpenImage(image), plan).commit.ok());
    ASSERT_EQ(gate.BackupFiles().size(), 1u);

    ui::RegisterOverlayWidgets();
    test::DialogHost host({1000, 1600});  // the whole page in view
    SettingsPage* page = Open(host);
    app::TaskRunner pool(2);  // the process's pool may have been stopped by a start-up test
    // The page's tasks go to this pool, captured by reference, so none may be started once the
    // pool is gone.
    page->runInBackground = [&pool](std::function<void()> task) { pool.Post(std::move(task)); };
    // Results from the pool reach the page through the host's queue, so the host is drained
    // repeatedly until the condition holds.
    auto settle = [&](const std::function<bool()>& done) { return test::DrainUntil([&] { host.Drain(); }, done); };
    page->OnShow();
    ASSERT_TRUE(settle([&] { return page->BackupsLoaded(); }));
    ASSERT_EQ(page->Backups().size(), 1u);
    EXPECT_TRUE(page->deleteBackupsButton->enabled);

    // Cancel has to come first: the second round can open its dialog only if the first left the
    // backup and the button as they were.
    for (const int answer : {1, 0}) {  // Cancel, then Delete backups
        host.ClickOn(page->deleteBackupsButton);
        auto* dialog = dynamic_cast<ui::DialogOverlay*>(host.window.core.TopLayer());
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->CancelIndex(), 1);
        // Cancel is also the default button, so confirming by habit deletes nothing.
        EXPECT_EQ(dialog->DefaultIndex(), 1);
        dialog->Answer(answer);
        host.window.DeliverPosted();
    }
    EXPECT_TRUE(page->MaintenanceBusy());
    EXPECT_FALSE(page->deleteBackupsButton->enabled);
    // Waits for both, the end of the deletion and the emptied list, before the disk and the line
    // are checked.
    ASSERT_TRUE(settle([&] { return !page->MaintenanceBusy() && page->Backups().empty(); }));
    EXPECT_TRUE(gate.BackupFiles().empty());
    EXPECT_EQ(page->backupsLabel->Text().key, "shell.settings.backups.none");
    ASSERT_FALSE(host.window.core.Toasts().empty());
    EXPECT_EQ(host.window.core.Toasts().back().text, app::TrFormat("shell.settings.backups.deleted", {L"1"}));
    EXPECT_EQ(host.window.core.Toasts().back().kind, 1);
    // The overlay factories are process-wide and TearDown leaves them alone, so they are cleared
    // here.
    ui::SetDialogFactory({});
    ui::SetMenuPopupFactory({});
}

}  // namespace
}  // namespace velmora::shell
