/*
 * Builds the settings cards once, then keeps their controls in step with `settings_`, the page's
 * copy of the stored settings. A change runs from a control's callback through Save, which
 * publishes and writes it and renews the copy; settings the engine reads are then pushed on by
 * ApplyEngineSettings. Listing backups, deleting them and clearing sessions run through
 * `runInBackground`, and their results are posted back to the UI thread. Each posted step checks
 * `alive_` before it touches the page, and `maintenanceBusy_` keeps the deletion and the clearing
 * from overlapping.
 */
#include "shell/settings_page.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "core/app_paths.h"
#include "core/language_manager.h"
#include "core/languages.h"
#include "core/locale_format.h"
#include "core/log.h"
#include "core/task_runner.h"
#include "core/text.h"
#include "core/ui_dispatcher.h"
#include "engine/io/read_policy.h"
#include "shell/folder_picker.h"
#include "shell/settings_maintenance.h"
#include "ui/builders.h"
#include "ui/render_context.h"
#include "ui/theme.h"
#include "ui/widgets/button.h"
#include "ui/widgets/combo_box.h"
#include "ui/widgets/label.h"
#include "ui/widgets/scroll_view.h"
#include "ui/widgets/segmented.h"
#include "ui/widgets/stack.h"
#include "ui/window_core.h"

namespace velmora::shell {
namespace {

constexpr float kComboMinWidth = 200;
constexpr std::uint32_t kMiB = 1u << 20;
// Bounds the retries list as well as the clamps on saving, showing and applying. The list index is
// the retry count itself, so the list must run from 0 to this value without gaps.
constexpr int kMaxRetries = 5;
// The last index of the four-item log level list, whose order from debug to error gives the stored
// numbers 0 to 3.
constexpr int kMaxLogLevel = 3;

ui::Card* AddSection(ui::VStack* column, const char* titleKey) {
    auto* card = ui::Add<ui::Card>(column);
    card->SetSpacing(12);
    ui::Add<ui::Label>(card, titleKey, ui::TextStyle::Subtitle, ui::ColorId::TextPrimary);
    return card;
}

// A setting's row: its name (and description) on the left, growing, the control at its
// natural size on the right. Answers the row, to which the caller adds the control.
ui::HStack* AddSettingRow(ui::Card* card, const char* nameKey, const char* descKey) {
    auto* row = ui::Add<ui::HStack>(card);
    row->SetSpacing(16);
    auto* texts = ui::Add<ui::VStack>(row, ui::ChildLayout::Flex(1));
    texts->SetSpacing(2);
    ui::Add<ui::Label>(texts, nameKey, ui::TextStyle::Body, ui::ColorId::TextPrimary)->SetWrap();
    // The theme row passes null and so shows its name alone.
    if (descKey != nullptr) ui::Add<ui::Label>(texts, descKey, ui::TextStyle::Caption, ui::ColorId::TextSecondary)->SetWrap();
    return row;
}

ui::ComboBox* AddCombo(ui::HStack* row) {
    auto* box = ui::Add<ui::ComboBox>(row);
    box->SetMinWidth(kComboMinWidth);
    return box;
}

// Runs `fn` on the UI thread unless the page has gone by then. The flag stays locked while `fn`
// runs, so a callback that may outlive the page must test the flag's value again: locking a weak
// pointer would still succeed.
template <class Fn>
void PostIfAlive(const std::shared_ptr<bool>& alive, Fn fn) {
    app::PostToUiThread([weak = std::weak_ptr<bool>(alive), fn = std::move(fn)]() mutable {
        const std::shared_ptr<bool> flag = weak.lock();
        if (flag && *flag) fn();
    });
}

// Returns the work root itself; ClearFinishedSessions joins the name of the sessions folder to it.
std::wstring SessionsFolderOfWorkRoot() { return app::AppPaths::Get().workRoot; }

}  // namespace

// The strict comparison keeps the earlier choice on a tie: 3 lies one away from both 2 and 4 and
// gives index 1, which is 2 MiB. Values outside the range end at the nearest edge, so 0 gives
// index 0 and 100 gives index 3. The differences are taken in 64 bits so that extreme stored
// values cannot overflow.
int NearestChunkChoice(std::int32_t mib) {
    int best = 0;
    for (int i = 1; i < static_cast<int>(std::size(kChunkChoicesMiB)); ++i) {
        const auto d = std::llabs(static_cast<long long>(kChunkChoicesMiB[i]) - mib);
        const auto bestD = std::llabs(static_cast<long long>(kChunkChoicesMiB[best]) - mib);
        if (d < bestD) best = i;
    }
    return best;
}

// With nothing stored and the system language running, `chosen` stays empty and index 0 results.
// With nothing stored, system `en` and current `de`, the running `de` is selected instead, so the
// box shows what the user sees. Codes are compared without regard to ASCII case.
int LanguageChoice(const std::wstring& stored, const std::wstring& current, const std::wstring& system) {
    std::wstring chosen = stored;
    const std::wstring effective = !stored.empty() ? stored : system;
    if (!current.empty() && !app::EqualsIgnoringAsciiCase(current, effective)) chosen = current;
    if (chosen.empty()) return 0;
    const auto& languages = app::AvailableLanguages();
    for (std::size_t i = 0; i < languages.size(); ++i) {
        if (app::EqualsIgnoringAsciiCase(languages[i].code, chosen)) return static_cast<int>(i) + 1;
    }
    return 0;
}

// Build must come before RefreshControls, which uses the widget pointers without testing them for
// null. Backups are not listed here but in OnShow.
SettingsPage::SettingsPage() : alive_(std::make_shared<bool>(true)), settings_(app::GetSettings()) {
    runInBackground = [](std::function<void()> task) { app::TaskRunner::Instance().Post(std::move(task)); };
    Build();
    RefreshControls();
}

// Clearing the flag turns callbacks still waiting into no-ops, even where one of them holds the
// flag locked. A background task already started runs to its end; only its result is dropped.
SettingsPage::~SettingsPage() { *alive_ = false; }

void SettingsPage::Arrange() {
    if (scroll_ == nullptr) return;
    scroll_->bounds = bounds;
    scroll_->Arrange();
}

void SettingsPage::Paint(ui::RenderContext& ctx) {
    ctx.FillRect(bounds, ui::Theme::Get().Color(ui::ColorId::PageBackground), 0);
}

// Retry counts, chunk sizes and the backups total are finished strings in the old language, so the
// lists and the summary are built anew from `settings_` and `backups_`.
void SettingsPage::OnLanguageChanged() {
    RefreshControls();
    UpdateBackupsText();
    VelPage::OnLanguageChanged();
}

void SettingsPage::OnThemeChanged() {
    SelectRunningTheme();
    // The whole window repaints in the new theme: the indicator is there at once, not sliding.
    ui::Tween& indicator = themeSwitch->indicator;
    // Start, target and current all take the selected index, for example 2 for dark, so no
    // distance is left to animate. The selection must therefore be updated first.
    indicator.start = indicator.target = indicator.current = static_cast<float>(themeSwitch->Selected());
    indicator.running = false;
    VelPage::OnThemeChanged();
}

// The settings are read again because they may have changed while the page was hidden. The backups
// arrive later; until then the previous list, or the loading text on the first visit, remains.
void SettingsPage::OnShow() {
    settings_ = app::GetSettings();
    RefreshControls();
    RefreshBackups();
}

void SettingsPage::Build() {
    scroll_ = ui::Add<ui::ScrollView>(this);
    auto* content = scroll_->SetContent<ui::VStack>();
    content->SetPadding(24);
    auto* column = ui::Add<ui::VStack>(content);
    column->SetSpacing(16);
    ui::Add<ui::Label>(column, "shell.nav.settings", ui::TextStyle::Title, ui::ColorId::TextPrimary);

    ui::Card* appearance = AddSection(column, "shell.settings.section.appearance");
    languageBox = AddCombo(AddSettingRow(appearance, "shell.settings.language", "shell.settings.language.desc"));
    languageBox->onChange = [this](int i) { OnLanguageChosen(i); };
    themeSwitch = ui::Add<ui::Segmented>(AddSettingRow(appearance, "shell.settings.theme", nullptr),
                                         std::vector<ui::UiText>{"ui.theme.system", "ui.theme.light", "ui.theme.dark"}, 0);
    themeSwitch->onChange = [this](int i) { OnThemeChosen(i); };

    ui::Card* recovery = AddSection(column, "shell.settings.section.recovery");
    // The toggle gets an empty text because the row already carries the setting's name.
    expertToggle = ui::Add<ui::Toggle>(AddSettingRow(recovery, "shell.settings.expert", "shell.settings.expert.desc"),
                                       ui::UiText{});
    expertToggle->onChange = [this](bool on) { Save([on](app::SettingsData& s) { s.expertMode = on; }); };
    auto* dirRow = ui::Add<ui::HStack>(AddSettingRow(recovery, "shell.settings.recover_dir", "shell.settings.recover_dir.desc"));
    dirRow->SetSpacing(4);
    // The fixed width keeps the two buttons in place however long the folder's path is.
    recoverDirLabel = ui::Add<ui::Label>(dirRow, std::wstring(), ui::TextStyle::Body, ui::ColorId::TextPrimary,
                                         ui::ChildLayout::Fixed(220));
    recoverDirLabel->AlignEnd();
    browseRecoverDirButton = ui::Add<ui::Button>(dirRow, "common.browse", ui::ButtonStyle::Secondary, ui::IconId::FolderOpen);
    browseRecoverDirButton->onClick = [this] { PickRecoverDir(); };
    clearRecoverDirButton = ui::Add<ui::Button>(dirRow, "shell.settings.recover_dir.clear", ui::ButtonStyle::Subtle);
    clearRecoverDirButton->onClick = [this] {
        Save([](app::SettingsData& s) { s.recoverDir.clear(); });
        RefreshControls();
    };
    retriesBox = AddCombo(AddSettingRow(recovery, "shell.settings.retries", "shell.settings.retries.desc"));
    // Save has to run first, since ApplyEngineSettings reads the `settings_` that Save renews. The
    // chunk and log level callbacks depend on the same order.
    retriesBox->onChange = [this](int i) {
        Save([i](app::SettingsData& s) { s.readRetries = std::clamp(i, 0, kMaxRetries); });
        ApplyEngineSettings();
    };
    chunkBox = AddCombo(AddSettingRow(recovery, "shell.settings.chunk", "shell.settings.chunk.desc"));
    chunkBox->onChange = [this](int i) {
        // The index picks the size, so 3 stores 8 MiB; an index outside the four choices stores 4
        // instead of reading past the array. The literal 3 must follow any change in the number of
        // choices.
        Save([i](app::SettingsData& s) { s.readChunkMiB = i >= 0 && i <= 3 ? kChunkChoicesMiB[i] : 4; });
        ApplyEngineSettings();
    };

    ui::Card* deep = AddSection(column, "shell.settings.section.deep_scan");
    keepCorruptToggle = ui::Add<ui::Toggle>(
        AddSettingRow(deep, "shell.settings.keep_corrupt", "shell.settings.keep_corrupt.desc"), ui::UiText{});
    keepCorruptToggle->onChange = [this](bool on) { Save([on](app::SettingsData& s) { s.keepCorrupt = on; }); };
    bruteForceToggle = ui::Add<ui::Toggle>(
        AddSettingRow(deep, "shell.settings.brute_force", "shell.settings.brute_force.desc"), ui::UiText{});
    bruteForceToggle->onChange = [this](bool on) { Save([on](app::SettingsData& s) { s.bruteForce = on; }); };

    ui::Card* diagnostics = AddSection(column, "shell.settings.section.diagnostics");
    logLevelBox = AddCombo(AddSettingRow(diagnostics, "shell.settings.log_level", "shell.settings.log_level.desc"));
    logLevelBox->onChange = [this](int i) {
        Save([i](app::SettingsData& s) { s.logLevel = std::clamp(i, 0, kMaxLogLevel); });
        ApplyEngineSettings();
    };
    openLogsButton = ui::Add<ui::Button>(AddSettingRow(diagnostics, "shell.settings.logs", "shell.settings.logs.desc"),
                                         "shell.settings.logs.open", ui::ButtonStyle::Secondary, ui::IconId::Document);
    openLogsButton->onClick = [this] {
        if (!OpenLogsFolder()) {
            if (ui::WidgetHost* host = Host()) host->ShowToast(app::Tr("shell.settings.logs.failed"), 3);
        }
    };

    ui::Card* data = AddSection(column, "shell.settings.section.data");
    clearSessionsButton = ui::Add<ui::Button>(AddSettingRow(data, "shell.settings.sessions", "shell.settings.sessions.desc"),
                                              "shell.settings.sessions.clear", ui::ButtonStyle::Secondary,
                                              ui::IconId::Delete);
    clearSessionsButton->onClick = [this] { ClearSessions(); };
    deleteBackupsButton = ui::Add<ui::Button>(AddSettingRow(data, "shell.settings.backups", "shell.settings.backups.desc"),
                                              "shell.settings.backups.delete", ui::ButtonStyle::Secondary,
                                              ui::IconId::Delete);
    deleteBackupsButton->onClick = [this] { ConfirmDeleteBackups(); };
    backupsLabel = ui::Add<ui::Label>(data, std::wstring(), ui::TextStyle::Caption, ui::ColorId::TextSecondary);
    backupsLabel->SetWrap();
    // Needs both the label and the delete button, so it can run only after they exist. It gives
    // them their loading state before the first listing.
    UpdateBackupsText();
}

// Fills every control from `settings_` without saving anything. Each list gets its items before
// its selection, because the index refers to the new items. Stored numbers are brought into range
// for display only: 9 retries show as 5, while the stored value stays.
void SettingsPage::RefreshControls() {
    std::vector<ui::UiText> languages{"shell.settings.language.system"};
    // The entry for the system language comes first, which shifts each language up by one;
    // LanguageChoice and OnLanguageChosen count on that shift.
    for (const auto& language : app::AvailableLanguages()) languages.emplace_back(language.nativeName);
    languageBox->SetItems(std::move(languages));
    languageBox->SetSelected(LanguageChoice(settings_.language, app::CurrentLanguage(), app::SystemLanguage()));

    std::vector<ui::UiText> retries{"shell.settings.retries.none", ui::UiText(app::Tr("shell.settings.retries.one"))};
    for (int n = 2; n <= kMaxRetries; ++n) retries.emplace_back(app::TrFormat("shell.settings.retries.many", {app::FormatCount(n)}));
    retriesBox->SetItems(std::move(retries));
    retriesBox->SetSelected(std::clamp(settings_.readRetries, 0, kMaxRetries));

    std::vector<ui::UiText> chunks;
    for (const std::int32_t mib : kChunkChoicesMiB) chunks.emplace_back(app::FormatCount(mib) + L" " + app::Tr("common.size.mb"));
    chunkBox->SetItems(std::move(chunks));
    chunkBox->SetSelected(NearestChunkChoice(settings_.readChunkMiB));

    logLevelBox->SetItems({"shell.settings.log_level.debug", "shell.settings.log_level.info",
                           "shell.settings.log_level.warn", "shell.settings.log_level.error"});
    logLevelBox->SetSelected(std::clamp(settings_.logLevel, 0, kMaxLogLevel));

    SelectRunningTheme();

    expertToggle->SetOn(settings_.expertMode);
    keepCorruptToggle->SetOn(settings_.keepCorrupt);
    bruteForceToggle->SetOn(settings_.bruteForce);

    if (!settings_.recoverDir.empty()) {
        recoverDirLabel->SetText(ui::UiText(settings_.recoverDir));
        recoverDirLabel->SetColor(ui::ColorId::TextPrimary);
    } else {
        recoverDirLabel->SetText(ui::UiText(app::Tr("shell.settings.recover_dir.none")));
        recoverDirLabel->SetColor(ui::ColorId::TextSecondary);
    }
    // There is nothing to clear without a folder, and the layout request below lets the row adapt
    // to the button's coming or going.
    clearRecoverDirButton->SetVisible(!settings_.recoverDir.empty());
    RequestLayout();
}

// Reads the theme in use rather than `settings_.theme`, so the switch is right even when the theme
// was changed elsewhere. The segments are 0 for system, 1 for light and 2 for dark.
void SettingsPage::SelectRunningTheme() {
    const ui::ThemeMode mode = ui::Theme::Get().Mode();
    themeSwitch->SetSelected(mode == ui::ThemeMode::Light ? 1 : mode == ui::ThemeMode::Dark ? 2 : 0);
}

// Starting from the published settings rather than `settings_` keeps changes made elsewhere since
// the page last read them. The page's copy is renewed before the write, so callers see the new
// value even when writing fails. Controls are not refreshed here; callers whose edit alters other
// widgets do that themselves.
void SettingsPage::Save(const std::function<void(app::SettingsData&)>& edit) {
    app::SettingsData next = app::GetSettings();
    edit(next);
    app::UpdateSettings(next);
    settings_ = app::GetSettings();
    // Without a data folder the save fails with "path not found"; the values stay for the run.
    if (app::SaveSettings()) return;
    const std::uint32_t error = app::LastSettingsSaveError();
    app::Log(app::LogLevel::Warn, core::FormatText(L"settings: saving failed (error {0})", {std::to_wstring(error)}));
    if (ui::WidgetHost* host = Host()) host->ShowToast(app::Tr("shell.settings.save_failed"), 3);
}

// The values are limited again because `settings_` may hold numbers that did not come from the
// page's controls. A stored 3 MiB becomes the 2 MiB choice, or 2097152 bytes, and the largest
// choice of 8 MiB still fits 32 bits.
void SettingsPage::ApplyEngineSettings() {
    engine::io::ReadPolicy policy;
    policy.retries = static_cast<std::uint32_t>(std::clamp(settings_.readRetries, 0, kMaxRetries));
    policy.chunkBytes = static_cast<std::uint32_t>(kChunkChoicesMiB[NearestChunkChoice(settings_.readChunkMiB)]) * kMiB;
    engine::io::SetReadPolicy(policy);
    app::SetLogLevel(static_cast<std::uint8_t>(std::clamp(settings_.logLevel, 0, kMaxLogLevel)));
}

// Index 3 takes the third language, at place 2. Index 0, or one beyond the list, stores an empty
// code, which means following the system language. The code is captured by value because the
// posted step runs after this method has returned.
void SettingsPage::OnLanguageChosen(int index) {
    const auto& languages = app::AvailableLanguages();
    std::wstring code;
    if (index > 0 && static_cast<std::size_t>(index) <= languages.size()) code = languages[index - 1].code;
    Save([code](app::SettingsData& s) { s.language = code; });
    // After the box's own callback has returned: the switch relays out the whole window.
    PostIfAlive(alive_, [code] { app::SetLanguage(code.empty() ? app::SystemLanguage() : code); });
}

void SettingsPage::OnThemeChosen(int index) {
    const std::uint8_t mode = index == 1 ? 1 : index == 2 ? 2 : 0;
    Save([mode](app::SettingsData& s) { s.theme = mode; });
    // The cast does not translate, so the enum's values must agree with the order of the segments.
    ui::Theme::Get().SetMode(static_cast<ui::ThemeMode>(mode));
}

// The picker opens from a posted step, after the button's click handler has returned.
void SettingsPage::PickRecoverDir() {
    PostIfAlive(alive_, [this, weak = std::weak_ptr<bool>(alive_)] {
        FolderPickRequest request;
        ui::WidgetHost* host = Host();
        request.owner = host != nullptr ? host->NativeHandle() : nullptr;
        request.initialFolder = settings_.recoverDir;
        request.titleKey = "shell.settings.recover_dir.pick";
        std::optional<std::wstring> chosen = PickFolderForDialog(request);
        const std::shared_ptr<bool> alive = weak.lock();
        // The page may have been destroyed while the picker was open, so the flag is tested before
        // any member is used again. A cancelled choice changes nothing.
        if (!chosen || !alive || !*alive) return;
        Save([&chosen](app::SettingsData& s) { s.recoverDir = *chosen; });
        RefreshControls();
    });
}

// The worker only passes `this` along and reads no member; `backups_` is replaced on the UI
// thread. Sharing the list by pointer spares a copy when the posted callback is handed over. The
// busy flag is not set, as listing changes no files.
void SettingsPage::RefreshBackups() {
    std::weak_ptr<bool> weak = alive_;
    runInBackground([this, weak] {
        auto listed = std::make_shared<std::vector<engine::safety::BackupInfo>>(ListWriteBackups(CurrentBackupFolders()));
        app::PostToUiThread([this, weak, listed] {
            const std::shared_ptr<bool> alive = weak.lock();
            if (!alive || !*alive) return;
            backups_ = std::move(*listed);
            backupsLoaded_ = true;
            UpdateBackupsText();
        });
    });
}

// Has to follow each change of the list, the loaded flag or the busy flag, since both the line and
// the delete button derive from these three.
void SettingsPage::UpdateBackupsText() {
    const BackupsSummary summary = SummariseBackups(backups_, backupsLoaded_, maintenanceBusy_);
    backupsLabel->SetText(summary.key.empty() ? ui::UiText(summary.text) : ui::UiText(summary.key));
    deleteBackupsButton->SetEnabled(summary.deleteEnabled);
    RequestLayout();
}

void SettingsPage::ConfirmDeleteBackups() {
    ui::WidgetHost* host = Host();
    if (host == nullptr || backups_.empty() || maintenanceBusy_) return;
    ui::DialogSpec spec;
    spec.title = app::Tr("shell.settings.backups.confirm.title");
    spec.message = ConfirmDeleteBackupsText(backups_.size());
    spec.buttons = {app::Tr("shell.settings.backups.confirm.delete"), app::Tr("common.cancel")};
    // Cancel, button 1, is the default, so a plain confirmation deletes nothing; only an answer of
    // 0 goes on to StartDeletion.
    spec.defaultButton = 1;
    spec.cancelButton = 1;
    spec.dangerButton = 0;
    std::weak_ptr<bool> weak = alive_;
    host->ShowDialog(spec, [this, weak](const ui::DialogResult& answer) {
        const std::shared_ptr<bool> alive = weak.lock();
        if (!alive || !*alive || answer.button != 0) return;
        StartDeletion();
    });
}

// The busy flag is tested again because session clearing may have begun while the question was
// open. The worker gets its own copy of the list, so a refresh arriving meanwhile cannot change it
// under the loop.
void SettingsPage::StartDeletion() {
    if (maintenanceBusy_) return;
    maintenanceBusy_ = true;
    UpdateBackupsText();
    std::weak_ptr<bool> weak = alive_;
    runInBackground([this, weak, shown = backups_] {
        const BackupDeletion outcome = DeleteShownBackups(shown, CurrentBackupFolders());
        app::PostToUiThread([this, weak, outcome] {
            const std::shared_ptr<bool> alive = weak.lock();
            if (!alive || !*alive) return;
            maintenanceBusy_ = false;
            if (ui::WidgetHost* host = Host()) {
                const DeletionToast toast = BackupsDeletedToast(outcome);
                host->ShowToast(toast.text, toast.kind);
            }
            // The delete button stays disabled until this new listing arrives, because clearing
            // the flag alone does not update it. The list then shows what is left, including
            // backups that could not be deleted.
            RefreshBackups();
        });
    });
}

// Shares the busy flag with the backup deletion, which is why the backups line is updated at both
// ends: its delete button must go off and come back. The backups themselves are untouched, so they
// are not listed again.
void SettingsPage::ClearSessions() {
    if (maintenanceBusy_) return;
    maintenanceBusy_ = true;
    clearSessionsButton->SetEnabled(false);
    UpdateBackupsText();
    std::weak_ptr<bool> weak = alive_;
    runInBackground([this, weak] {
        const std::uint32_t removed = ClearFinishedSessions(SessionsFolderOfWorkRoot());
        app::PostToUiThread([this, weak, removed] {
            const std::shared_ptr<bool> alive = weak.lock();
            if (!alive || !*alive) return;
            maintenanceBusy_ = false;
            clearSessionsButton->SetEnabled(true);
            UpdateBackupsText();
            if (ui::WidgetHost* host = Host()) host->ShowToast(SessionsClearedText(removed), 1);
        });
    });
}

// Changes only the page's own copies and never calls Save, so the stored settings remain as they
// were. An unknown scenario returns false before anything is altered.
bool SettingsPage::LoadDemo(std::string_view scenario, ui::WindowCore& /*window*/) {
    if (scenario != "settings") return false;
    settings_ = app::SettingsData{};
    settings_.recoverDir = L"D:\\Recovered";
    RefreshControls();
    backups_.assign(2, engine::safety::BackupInfo{});
    // Together the two sizes make 18432 bytes, giving the summary line a count of 2 and a total to
    // show without reading any folder.
    backups_[0].itemBytes = 1536;
    backups_[1].itemBytes = 16896;
    backupsLoaded_ = true;
    UpdateBackupsText();
    return true;
}

}  // namespace velmora::shell
