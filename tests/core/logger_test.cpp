/*
 * Drives the one process-wide logger against a scratch folder and compares what reaches the daily
 * app_ and ops_ files with exact expected text. LoggerTest replaces the clock, so timestamps, day
 * changes and the two-second delay depend only on values a test sets. Reading a file does not
 * flush the logger: text that is absent may still sit in its buffer, and several tests rely on
 * that. OldLogsTest works in real time instead, because it ages files relative to now. The logger
 * outlives a test, so both fixtures hold a LogCapture that closes it and restores its defaults.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "core/text.h"
#include "log_capture.h"
#include "platform/folders.h"
#include "platform/system.h"

namespace velmora::app {
namespace logger_test {

namespace fs = std::filesystem;

// A clock the test moves by hand.
struct ManualClock {
    platform::LocalTime time;
    // Counts milliseconds: adding 2000 makes the two-second write-out due.
    std::uint64_t ticks = 1000;

    ManualClock() { Set(2026, 1, 31, 14, 5, 9, 42); }
    void Set(int y, int mo, int d, int h, int mi, int s, int ms) {
        time.year = static_cast<std::uint16_t>(y);
        time.month = static_cast<std::uint16_t>(mo);
        time.day = static_cast<std::uint16_t>(d);
        time.hour = static_cast<std::uint16_t>(h);
        time.minute = static_cast<std::uint16_t>(mi);
        time.second = static_cast<std::uint16_t>(s);
        time.milliseconds = static_cast<std::uint16_t>(ms);
    }
    // The lambdas keep a pointer to this object and read it at each call, so a change to time or
    // ticks takes effect without a second Install. The object must stay alive as long as the
    // logger can call them.
    void Install() {
        Logger::Instance().SetClock({[this] { return time; }, [this] { return ticks; }});
    }
};

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture_ = std::make_unique<test::LogCapture>();
        // LogCapture's constructor puts the default clock back, so the manual clock has to be
        // installed after it.
        clock_.Install();
        // Open again so that the last write-out time comes from the manual clock.
        Logger::Instance().Open(capture_->WideFolder());
    }
    // Destroying the capture closes the logger and drops the lambdas while clock_ is still alive.
    // Left to member destruction, clock_ would go first, being declared last, and the lambdas
    // would point at a dead object.
    void TearDown() override { capture_.reset(); }

    // Reads the disk as it stands, without a flush. A missing file gives an empty string too, so a
    // test that must tell the two apart has to ask fs::exists.
    std::string AppFile(const std::string& day) const {
        return test::LogCapture::ReadFile(capture_->Folder() / ("app_" + day + ".log"));
    }
    std::string OpsFile(const std::string& day) const {
        return test::LogCapture::ReadFile(capture_->Folder() / ("ops_" + day + ".log"));
    }
    static std::string Tid() { return std::to_string(platform::CurrentThreadId()); }

    std::unique_ptr<test::LogCapture> capture_;
    ManualClock clock_;
};

TEST_F(LoggerTest, ApplicationLineFormatAndLevelWords) {
    const std::pair<std::uint8_t, const char*> levels[] = {{0, "DEBUG"}, {1, "INFO"}, {2, "WARN"}, {3, "ERROR"},
                                                            {7, "ERROR"}};
    std::string expected;
    // The file is read only after the loop, so the DEBUG and INFO lines held in the buffer must
    // come out ahead of WARN, in call order. Milliseconds 42 are padded to 042, and the single
    // character U+00E9 becomes the two UTF-8 bytes C3 A9.
    for (const auto& [level, word] : levels) {
        Log(static_cast<LogLevel>(level), L"Settings loaded from C:\\x\\settings.ini \u00e9");
        expected += std::string("2026-01-31 14:05:09.042 [") + word + "] [" + Tid() +
                    "] Settings loaded from C:\\x\\settings.ini \xC3\xA9\r\n";
    }
    // WARN flushed everything before it; level 7 counts as WARN or higher.
    EXPECT_EQ(AppFile("20260131"), expected);
}

TEST_F(LoggerTest, OperationsLineIsWrittenAtOnceWhateverTheLevel) {
    SetLogLevel(3);
    LogOperation(L"abc");
    EXPECT_EQ(OpsFile("20260131"), "2026-01-31 14:05:09.042\tabc\r\n");
    Log(LogLevel::Info, L"dropped below the minimum");
    // Without this flush the empty file would prove nothing, since an accepted INFO line would
    // still be waiting in the buffer.
    Logger::Instance().Flush();
    EXPECT_EQ(AppFile("20260131"), "");
}

TEST_F(LoggerTest, CarriageReturnsAndLineFeedsBecomeBlanks) {
    // Each character is replaced on its own: the pair \r\n turns into two blanks and the final \r
    // into a trailing one. WARN gets the line into the file without a flush.
    Log(LogLevel::Warn, L"one\r\ntwo\nthree\r");
    LogOperation(L"a\r\nb");
    EXPECT_EQ(AppFile("20260131"), "2026-01-31 14:05:09.042 [WARN] [" + Tid() + "] one  two three \r\n");
    EXPECT_EQ(OpsFile("20260131"), "2026-01-31 14:05:09.042\ta  b\r\n");
}

TEST_F(LoggerTest, InfoWaitsUntilWarnOrTwoSecondsOrSixtyFourKiB) {
    Log(LogLevel::Info, L"waits");
    EXPECT_EQ(AppFile("20260131"), "");
    // The fixture opened the logger at tick 1000. The count is now 2999, so 1999 ms have passed
    // and nothing is due; one more tick makes it 3000, and the line logged then is written out
    // itself.
    clock_.ticks += 1999;
    Log(LogLevel::Debug, L"still waits");
    EXPECT_EQ(AppFile("20260131"), "");
    clock_.ticks += 1;
    Log(LogLevel::Info, L"two seconds");
    EXPECT_NE(AppFile("20260131").find("] two seconds\r\n"), std::string::npos);

    // Lines of exactly 1,024 bytes: the 64th reaches 65,536 and writes out, not the 63rd.
    const std::size_t fixed = std::string("2026-01-31 14:05:09.042 [INFO] [] \r\n").size() + Tid().size();
    // The fixed part is 36 bytes plus the thread id, so a four-digit id leaves 984 characters of
    // text, each one byte in UTF-8.
    const std::wstring text(1024 - fixed, L'x');
    // The buffer is empty here and ticks stays put, so only size can trigger the next write: 63
    // lines make 64,512 bytes, 64 make 65,536.
    const std::size_t before = AppFile("20260131").size();
    for (int i = 0; i < 63; ++i) Log(LogLevel::Info, text);
    EXPECT_EQ(AppFile("20260131").size(), before);
    Log(LogLevel::Info, text);
    EXPECT_EQ(AppFile("20260131").size(), before + 65536);
}

TEST_F(LoggerTest, MidnightSplitsTheFilesAndWritesOutTheOldDayFirst) {
    clock_.Set(2026, 1, 31, 23, 59, 59, 990);
    Log(LogLevel::Info, L"last of January");
    LogOperation(L"op before");
    clock_.Set(2026, 2, 1, 0, 0, 0, 10);
    Log(LogLevel::Info, L"first of February");
    // The old day's line reached its file when the day changed; the new one is still buffered.
    EXPECT_EQ(AppFile("20260131"), "2026-01-31 23:59:59.990 [INFO] [" + Tid() + "] last of January\r\n");
    EXPECT_FALSE(fs::exists(capture_->Folder() / "app_20260201.log"));
    // An operations line also writes out pending application lines: February's application file
    // did not exist just before this call and holds its line right after it.
    LogOperation(L"op after");
    EXPECT_EQ(AppFile("20260201"), "2026-02-01 00:00:00.010 [INFO] [" + Tid() + "] first of February\r\n");
    EXPECT_EQ(OpsFile("20260131"), "2026-01-31 23:59:59.990\top before\r\n");
    EXPECT_EQ(OpsFile("20260201"), "2026-02-01 00:00:00.010\top after\r\n");
}

TEST_F(LoggerTest, MinimumLevelAppliesToTheNextLine) {
    // The level is checked when a line is logged, not when it is written, so lowering the minimum
    // later does not bring the hidden line back.
    SetLogLevel(2);
    Log(LogLevel::Info, L"hidden");
    Log(LogLevel::Warn, L"shown");
    SetLogLevel(0);
    Log(LogLevel::Debug, L"debug shown");
    Logger::Instance().Flush();
    const std::string log = AppFile("20260131");
    EXPECT_EQ(log.find("hidden"), std::string::npos);
    EXPECT_NE(log.find("] shown\r\n"), std::string::npos);
    EXPECT_NE(log.find("[DEBUG]"), std::string::npos);
}

TEST_F(LoggerTest, FilesAreAppendedAcrossOpens) {
    Log(LogLevel::Warn, L"run one");
    // Opening the same folder again must not truncate the day's file. If it did, the search for
    // "run one" would give npos, the largest size_t, and the comparison below would fail.
    Logger::Instance().Open(capture_->WideFolder());
    Log(LogLevel::Warn, L"run two");
    const std::string log = AppFile("20260131");
    EXPECT_LT(log.find("run one"), log.find("run two"));
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            // A line takes at least 136 bytes, so 800 of them exceed 64 KiB and a write-out falls
            // within the run. The threads only read the manual clock, which nothing changes
            // meanwhile.
            for (int i = 0; i < 200; ++i) Log(LogLevel::Info, std::wstring(100, L'a' + (i % 26)));
        });
    }
    for (auto& thread : threads) thread.join();
    Logger::Instance().Flush();
    const std::string log = AppFile("20260131");
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = log.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
    EXPECT_EQ(lines, 800u);
}

TEST(LoggerOpenTest, UnusableFolderLeavesTheLoggerClosedAndSilent) {
    test::ScratchDir scratch;
    scratch.WriteFile("file", {1});
    Logger::Instance().Open(scratch.Wide(L"file"));
    EXPECT_FALSE(Logger::Instance().IsOpen());
    Log(LogLevel::Error, L"nowhere");
    LogOperation(L"nowhere");
    Logger::Instance().Flush();
    Logger::Instance().Open(L"");
    EXPECT_FALSE(Logger::Instance().IsOpen());
    // Logging and flushing on a closed logger must leave no trace: the one entry counted is the
    // plain file made above.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(LoggerFormatTest, FormatNarrowFitsThirtyOneCharacters) {
    // Room for 31 characters and the terminator. Text of 31 returns its length, while 32 does not
    // fit and returns -1 rather than a shortened length.
    char buffer[32];
    EXPECT_EQ(FormatNarrow(buffer, "%04u%02u%02u", 2026u, 1u, 31u), 8);
    EXPECT_STREQ(buffer, "20260131");
    EXPECT_EQ(FormatNarrow(buffer, "%s", std::string(31, 'x').c_str()), 31);
    EXPECT_EQ(FormatNarrow(buffer, "%s", std::string(32, 'x').c_str()), -1);
}

// Old application logs: only "app_*.log" files older than 30 days go, never through a link.
class OldLogsTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t kDay = 24ull * 60 * 60 * 10000000ull;

    void Age(const std::string& name, int days) {
        const fs::path file = capture_.Folder() / name;
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
    }
    // The temporary stream closes at the end of its statement, before Age runs. A later close
    // would write the text then and give the file a fresh modification time.
    void Make(const std::string& name, int days) {
        std::ofstream(capture_.Folder() / name) << "old";
        Age(name, days);
    }

    test::LogCapture capture_;
};

TEST_F(OldLogsTest, RemovesOnlyOldApplicationLogs) {
    fs::create_directories(capture_.Folder());
    Make("app_20250101.log", 40);
    Make("APP_20250102.LOG", 40);
    Make("app_20260101.log", 29);
    Make("ops_20250101.log", 40);
    Make("app_20250101.txt", 40);
    fs::create_directory(capture_.Folder() / "app_dir.log");
    // Two files qualify, as the name is matched without regard to case. The others each miss one
    // condition: 29 days is too young, ops_ is another prefix, .txt another extension, and
    // app_dir.log is a folder.
    const std::size_t removed = RemoveOldApplicationLogs(capture_.WideFolder(), platform::CurrentFileTime());
    EXPECT_EQ(removed, 2u);
    EXPECT_FALSE(fs::exists(capture_.Folder() / "app_20250101.log"));
    EXPECT_FALSE(fs::exists(capture_.Folder() / "APP_20250102.LOG"));
    EXPECT_TRUE(fs::exists(capture_.Folder() / "app_20260101.log"));
    EXPECT_TRUE(fs::exists(capture_.Folder() / "ops_20250101.log"));
    EXPECT_TRUE(fs::exists(capture_.Folder() / "app_20250101.txt"));
    EXPECT_TRUE(fs::exists(capture_.Folder() / "app_dir.log"));
    EXPECT_NE(capture_.FlushedApp().find("] Removed 2 log file(s) older than 30 days\r\n"), std::string::npos);
}

TEST_F(OldLogsTest, HardLinkedLogIsRefused) {
    test::ScratchDir elsewhere;
    elsewhere.WriteFile("precious", {'k', 'e', 'e', 'p'});
    fs::create_directories(capture_.Folder());
    std::error_code ec;
    fs::create_hard_link(elsewhere.path() / "precious", capture_.Folder() / "app_20240101.log", ec);
    if (ec) GTEST_SKIP() << "hard links are not available here: " << ec.message();
    // Name and age both qualify for removal, so the second link to the same data is what makes the
    // result 0.
    Age("app_20240101.log", 60);
    EXPECT_EQ(RemoveOldApplicationLogs(capture_.WideFolder(), platform::CurrentFileTime()), 0u);
    EXPECT_TRUE(fs::exists(capture_.Folder() / "app_20240101.log"));
    EXPECT_EQ(test::LogCapture::ReadFile(elsewhere.path() / "precious"), "keep");
}

}  // namespace
}  // namespace velmora::app
