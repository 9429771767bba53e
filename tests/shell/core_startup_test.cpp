#include "shell/core_startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/app_paths.h"
#include "core/engine_log.h"
#include "core/settings.h"
#include "engine/io/read_policy.h"
#include "engine/safety/safety_config.h"
#include "support/fixtures.h"

namespace velmora::shell {
namespace {

std::string ReadAllLogs(const std::filesystem::path& folder, const std::string& prefix) {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

// The whole start-up and shut-down road of the core services, against scratch folders: settings
// reach the engine, engine diagnostics and write audits reach their logs, and the exit is logged.
TEST(CoreStartup, WiresSettingsLogsAndEngineTogether) {
    test::ScratchDir dir;
    std::filesystem::create_directories(dir.path() / "exe");
    const std::filesystem::path dataRoot = dir.path() / "local" / "Velmora";
    std::filesystem::create_directories(dataRoot);
    app::SettingsData wanted;
    wanted.readRetries = 4;
    wanted.readChunkMiB = 8;
    wanted.logLevel = 0;
    {
        std::ofstream out(dataRoot / "settings.ini", std::ios::binary);
        out << app::SerialiseSettings(wanted);
    }

    CoreStartOptions options;
    options.folders.exeFolder = test::ToWide(dir.path() / "exe");
    options.folders.localAppData = test::ToWide(dir.path() / "local");
    options.language = L"de";
    StartCoreServices(options);

    EXPECT_EQ(engine::io::GetReadPolicy().retries, 4u);
    EXPECT_EQ(engine::io::GetReadPolicy().chunkBytes, 8u << 20);
    const engine::safety::SafetyConfig safety = engine::safety::GetSafetyConfig();
    EXPECT_EQ(safety.backupsFolder, test::ToWide(dataRoot / "backups"));
    ASSERT_TRUE(safety.auditSink);
    safety.auditSink(L"write gate: audit line");
    engine::EngineLog(engine::EngineLogLevel::Debug, L"io: debug line reaches the log at level 0");
    engine::EngineLog(static_cast<engine::EngineLogLevel>(4), L"io: level 4 is ignored");

    StopCoreServices();

    const std::string app = ReadAllLogs(dataRoot / "logs", "app_");
    EXPECT_NE(app.find("Velmora starting"), std::string::npos);
    EXPECT_NE(app.find("Settings loaded from "), std::string::npos);
    EXPECT_NE(app.find("io: debug line reaches the log at level 0"), std::string::npos);
    EXPECT_EQ(app.find("level 4 is ignored"), std::string::npos);
    EXPECT_NE(app.find("Velmora exiting"), std::string::npos);
    EXPECT_NE(ReadAllLogs(dataRoot / "logs", "ops_").find("write gate: audit line"), std::string::npos);
    engine::SetEngineLogSink({});
}

}  // namespace
}  // namespace velmora::shell
