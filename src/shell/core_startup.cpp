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

void ConfigureEngine() {
    InstallEngineLogSink();
    const app::SettingsData settings = app::GetSettings();
    engine::io::ReadPolicy policy;
    policy.retries = settings.readRetries < 0 ? 0u : static_cast<std::uint32_t>(settings.readRetries);
    const std::int32_t chunkMiB = settings.readChunkMiB < 0 ? 0 : settings.readChunkMiB;
    policy.chunkBytes = static_cast<std::uint32_t>(chunkMiB) << 20;  // odd sizes become 4 MiB there
    engine::io::SetReadPolicy(policy);
    app::SetLogLevel(static_cast<std::uint8_t>(settings.logLevel < 0 ? 0 : settings.logLevel));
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
