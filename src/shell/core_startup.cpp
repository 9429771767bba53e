#include "shell/core_startup.h"

#include <string>

#include "core/engine_log.h"
#include "core/language_manager.h"
#include "core/languages.h"
#include "core/log.h"
#include "core/logger.h"
#include "core/path.h"
#include "core/settings.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "engine/io/read_policy.h"
#include "engine/safety/safety_config.h"
#include "platform/folders.h"

namespace velmora::shell {
namespace {

void InstallEngineLogSink() {
    engine::SetEngineLogSink([](engine::EngineLogLevel level, std::wstring_view text) {
        const auto value = static_cast<std::uint8_t>(level);
        if (value > 3) return;
        app::Log(static_cast<app::LogLevel>(value), text);
    });
}

std::wstring BackupsFolderOf(const std::wstring& workRoot) {
    return workRoot.empty() ? std::wstring() : core::JoinPath(workRoot, L"backups");
}

void ApplyLanguage(const std::wstring& fromCommandLine) {
    const std::wstring chosen = !fromCommandLine.empty() ? fromCommandLine : app::GetSettings().language;
    if (!chosen.empty() && app::SetLanguage(chosen)) return;
    app::SetLanguage(app::SystemLanguage());
}

}  // namespace

EngineSettings EngineSettingsFrom(const app::SettingsData& settings) {
    EngineSettings out;
    // The settings hold signed 32-bit numbers; the engine takes them as unsigned, so a negative
    // count reads as a huge one and meets the upper caps (retries 5, chunk 4 MiB), never 0.
    out.policy.retries = static_cast<std::uint32_t>(settings.readRetries);
    // Bytes are computed in 64 bits: a MiB count above 4095 would wrap in 32 bits onto one of the
    // accepted sizes (4097 MiB onto 1 MiB). A size that does not fit reads as no valid size.
    const std::uint64_t chunkBytes = std::uint64_t{static_cast<std::uint32_t>(settings.readChunkMiB)} << 20;
    out.policy.chunkBytes = chunkBytes > 0xFFFFFFFFu ? 0u : static_cast<std::uint32_t>(chunkBytes);
    out.logLevel = static_cast<std::uint8_t>(static_cast<std::uint32_t>(settings.logLevel) & 0xFFu);
    return out;
}

void ConfigureEngine() {
    InstallEngineLogSink();
    const EngineSettings engineSettings = EngineSettingsFrom(app::GetSettings());
    engine::io::SetReadPolicy(engineSettings.policy);  // caps retries, turns odd chunk sizes into 4 MiB
    app::SetLogLevel(engineSettings.logLevel);
    engine::safety::SetSafetyConfig(
        {BackupsFolderOf(app::AppPaths::Get().workRoot), [](std::wstring_view line) { app::LogOperation(line); }});
}

void StartCoreServices(const CoreStartOptions& options) {
    app::InitAppPaths(options.folders.exeFolder, options.folders.localAppData, options.folders.machineRoot);
    const app::AppPaths& paths = app::AppPaths::Get();
    app::Logger::Instance().Open(paths.logsFolder);
    if (!paths.logsFolder.empty()) app::RemoveOldApplicationLogs(paths.logsFolder, platform::CurrentFileTime());
    app::Log(app::LogLevel::Info, L"Velmora starting");
    app::LoadSettingsAtStartup();
    ConfigureEngine();
    app::UiDispatcher::Instance().Start();
    ApplyLanguage(options.language);
}

void StopCoreServices() {
    app::TaskRunner::Instance().Shutdown();
    app::UiDispatcher::Instance().Shutdown();
    app::Log(app::LogLevel::Info, L"Velmora exiting");
    app::Logger::Instance().Flush();
}

}  // namespace velmora::shell
