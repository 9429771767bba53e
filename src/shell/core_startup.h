#pragma once
// Start and stop of the core services, in the order the entry function runs them. The window,
// COM, the single-instance mutex and the command line belong to the entry function itself.
#include <cstdint>
#include <string>

#include "core/app_paths.h"
#include "core/settings.h"
#include "engine/io/read_policy.h"

namespace velmora::shell {

// What the settings give the engine: the read policy as handed to SetReadPolicy (which caps it)
// and the minimum log level (the low byte of the setting).
struct EngineSettings {
    engine::io::ReadPolicy policy;
    std::uint8_t logLevel = 0;
};
[[nodiscard]] EngineSettings EngineSettingsFrom(const app::SettingsData& settings);

// Wires the engine to the application: its log sink to the application log (levels 0-3), the
// read policy and the log level from the settings, and the write-safety configuration (the
// backups folder below the work root, audit lines to the operations log).
void ConfigureEngine();

struct CoreStartOptions {
    app::AppPathInputs folders;
    std::wstring language;  // from the command line; empty: the settings, else the system's
};

// Folders, logger (and removal of application logs older than 30 days), settings,
// ConfigureEngine, the UI dispatcher and the UI language.
void StartCoreServices(const CoreStartOptions& options);

// After the main window has closed: the worker pool, the dispatcher, the exit line, the flush.
void StopCoreServices();

}  // namespace velmora::shell
