#pragma once
// The settings page: the user-editable values of settings.ini in cards, each change published
// and written at once, and those that act while the program runs applied at once (language,
// theme, read policy, log level). Its last card holds the maintenance of what the program keeps
// besides its settings: finished scan sessions, write backups and the logs. It never reports
// itself busy; file work runs on the pool and comes back only while the page is alive.
// UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "engine/safety/backups_list.h"
#include "shell/vel_page.h"

namespace velmora::ui {
class Button;
class ComboBox;
class Label;
class ScrollView;
class Segmented;
class Toggle;
}  // namespace velmora::ui

namespace velmora::shell {

// The read-block choices of the page, in MiB, and the one nearest to a stored value (the
// smaller wins a tie).
inline constexpr std::int32_t kChunkChoicesMiB[] = {1, 2, 4, 8};
[[nodiscard]] int NearestChunkChoice(std::int32_t mib);
// The language box's index for the stored code: 0 for empty or unknown, else 1 + its place in
// the language list; a language in use other than the effective one wins.
[[nodiscard]] int LanguageChoice(const std::wstring& stored, const std::wstring& current, const std::wstring& system);

class SettingsPage : public pages::VelPage {
public:
    SettingsPage();
    ~SettingsPage() override;

    void Arrange() override;
    void Paint(ui::RenderContext& ctx) override;
    void OnLanguageChanged() override;
    // The theme switch follows the running theme, whoever changed it.
    void OnThemeChanged() override;

    std::string Id() override { return "settings"; }
    void OnShow() override;
    bool LoadDemo(std::string_view scenario, ui::WindowCore& window) override;

    // Applies `edit` to a fresh copy of the stored settings, publishes and writes them; a failed
    // write is logged and shown, the values stay in effect for the run.
    void Save(const std::function<void(app::SettingsData&)>& edit);
    void RefreshControls();
    void RefreshBackups();
    void UpdateBackupsText();
    void ConfirmDeleteBackups();
    void ClearSessions();
    void PickRecoverDir();

    [[nodiscard]] const app::SettingsData& Settings() const { return settings_; }
    [[nodiscard]] const std::vector<engine::safety::BackupInfo>& Backups() const { return backups_; }
    [[nodiscard]] bool BackupsLoaded() const { return backupsLoaded_; }
    [[nodiscard]] bool MaintenanceBusy() const { return maintenanceBusy_; }

    // Where the page's file work runs: the process's worker pool unless a test gives its own.
    std::function<void(std::function<void()>)> runInBackground;

    ui::ComboBox* languageBox = nullptr;
    ui::Segmented* themeSwitch = nullptr;
    ui::Toggle* expertToggle = nullptr;
    ui::Toggle* keepCorruptToggle = nullptr;
    ui::Toggle* bruteForceToggle = nullptr;
    ui::Label* recoverDirLabel = nullptr;
    ui::Button* browseRecoverDirButton = nullptr;
    ui::Button* clearRecoverDirButton = nullptr;
    ui::ComboBox* retriesBox = nullptr;
    ui::ComboBox* chunkBox = nullptr;
    ui::ComboBox* logLevelBox = nullptr;
    ui::Button* openLogsButton = nullptr;
    ui::Button* clearSessionsButton = nullptr;
    ui::Label* backupsLabel = nullptr;
    ui::Button* deleteBackupsButton = nullptr;

private:
    void Build();
    void ApplyEngineSettings();
    void SelectRunningTheme();
    void OnLanguageChosen(int index);
    void OnThemeChosen(int index);
    void StartDeletion();

    std::shared_ptr<bool> alive_;
    app::SettingsData settings_;
    std::vector<engine::safety::BackupInfo> backups_;
    bool backupsLoaded_ = false;
    bool maintenanceBusy_ = false;
    ui::ScrollView* scroll_ = nullptr;
};

}  // namespace velmora::shell
