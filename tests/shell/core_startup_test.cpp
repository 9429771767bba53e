#include "shell/core_startup.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/app_paths.h"
#include "core/engine_log.h"
#include "core/logger.h"
#include "core/settings.h"
#include "engine/io/read_policy.h"
#include "engine/safety/safety_config.h"
#include "support/fixtures.h"

namespace velmora::shell {
namespace core_startup_test {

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
    // The logs stay open after the stop (a process ends next); Windows removes no open file.
    app::Logger::Instance().Close();
}

// Settings values outside their ranges (a hand-edited file, a future version) reach the engine
// by the unsigned rules: a negative count is huge and meets the caps, the log level is the low
// byte, and a chunk size never wraps onto an accepted one.
TEST(CoreStartup, OutOfRangeSettingsReachTheEngineByTheUnsignedRules) {
    struct Row {
        std::int32_t retries, chunkMiB, logLevel;
        std::uint32_t wantRetries, wantChunk;
        std::uint8_t wantLevel;
    };
    const Row rows[] = {
        {2, 4, 1, 2, 4u << 20, 1},
        {-1, 4, 1, 5, 4u << 20, 1},
        {INT32_MIN, 1, 0, 5, 1u << 20, 0},
        {9, -1, 3, 5, 4u << 20, 3},
        {0, 4097, -1, 0, 4u << 20, 0xFF},
        {5, 4096 + 8, 256 + 2, 5, 4u << 20, 2},
        {1, 4095, 255, 1, 4u << 20, 0xFF},
        {3, 8, -256, 3, 8u << 20, 0},
        {4, 0, INT32_MAX, 4, 4u << 20, 0xFF},
    };
    const engine::io::ReadPolicy saved = engine::io::GetReadPolicy();
    for (const Row& row : rows) {
        app::SettingsData settings;
        settings.readRetries = row.retries;
        settings.readChunkMiB = row.chunkMiB;
        settings.logLevel = row.logLevel;
        const EngineSettings got = EngineSettingsFrom(settings);
        engine::io::SetReadPolicy(got.policy);
        const engine::io::ReadPolicy stored = engine::io::GetReadPolicy();
        EXPECT_EQ(stored.retries, row.wantRetries) << row.retries;
        EXPECT_EQ(stored.chunkBytes, row.wantChunk) << row.chunkMiB;
        EXPECT_EQ(got.logLevel, row.wantLevel) << row.logLevel;
    }
    engine::io::SetReadPolicy(saved);
}

}  // namespace
}  // namespace velmora::shell
