#pragma once
// The user's choices: the in-memory SettingsData, the text of "settings.ini" (reader and
// writer), the change listeners and the atomic save. The reader never fails: what it does not
// understand leaves the default (or the earlier value) in place.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::app {

struct SettingsData {
    std::wstring language;             // a pack code; empty: the system's language
    std::uint8_t theme = 0;            // 0 system, 1 light, 2 dark
    bool expertMode = false;
    std::wstring recoverDir;           // empty: ask every time
    std::int32_t readRetries = 2;      // 0..5
    std::int32_t readChunkMiB = 4;     // 1, 2, 4 or 8
    std::int32_t logLevel = 1;         // 0..3
    std::int32_t windowX = 0;          // the main window's normal rectangle, 1/96 inch
    std::int32_t windowY = 0;
    std::int32_t windowWidth = 0;      // 0: no saved placement
    std::int32_t windowHeight = 0;
    bool windowMaximized = false;
    std::vector<std::string> deepScanFormats;  // format ids of a deep scan
    bool freeSpaceOnly = false;
    bool keepCorrupt = false;
    bool bruteForce = false;
    float previewRatio = 0.74f;        // 0.3..0.9, stored in thousandths
    bool previewCollapsed = false;

    bool operator==(const SettingsData&) const = default;
};

using SettingsListener = std::function<void(const SettingsData& before, const SettingsData& after)>;

// --- The text of settings.ini ---

// "true", "1", "yes", "on" / "false", "0", "no", "off" in any case; anything else leaves `field`.
void ParseSettingsBool(std::string_view value, bool& field);
// An optional sign and decimal digits only, clamped to lowest..highest; anything else leaves `field`.
void ParseSettingsInt(std::string_view value, std::int32_t& field, std::int32_t lowest, std::int32_t highest);
// Comma-separated ids, trimmed and lower-cased; valid, distinct ones only, at most 1,024.
[[nodiscard]] std::vector<std::string> ParseFormatList(std::string_view value);
// A valid format id: 1 to 32 characters of a-z, 0-9, '.', '_', '-'.
[[nodiscard]] bool IsValidFormatId(std::string_view id);

[[nodiscard]] SettingsData ParseSettings(std::string_view utf8);
[[nodiscard]] std::string SerialiseSettings(const SettingsData& settings);

// --- The process-wide store ---

[[nodiscard]] SettingsData GetSettings();
// Replaces the current settings and notifies the listeners with (old, new); does not save.
void UpdateSettings(const SettingsData& settings);
// Listener ids count from 1. Listeners run on the updating thread without any lock held, so they
// may read, update, subscribe and unsubscribe.
int SubscribeSettings(SettingsListener listener);
void UnsubscribeSettings(int id);
void NotifySettingsListeners(const SettingsData& before, const SettingsData& after);

// Reads and parses a settings file of at most 4 MiB; false (and `settings` untouched) when it
// is missing, larger or unreadable.
[[nodiscard]] bool ReadSettingsFile(const std::wstring& path, SettingsData& settings);

// Start-up: reads SettingsFilePath (up to 4 MiB), logs where the settings came from, installs
// them and notifies. A missing, oversized or unreadable file gives the defaults.
void LoadSettingsAtStartup();

// Writes the current settings to SettingsFilePath through its ".tmp" sibling. False on
// failure, with the Win32 error in LastSettingsSaveError; the old file is then untouched and no
// temporary file is left.
[[nodiscard]] bool SaveSettings();
// SaveSettings with explicit paths (an empty settings path fails with 3, path not found).
[[nodiscard]] bool SaveSettingsTo(const std::wstring& settingsPath, const std::wstring& tempPath);
// The error of the calling thread's last failed save.
[[nodiscard]] std::uint32_t LastSettingsSaveError();

}  // namespace velmora::app
