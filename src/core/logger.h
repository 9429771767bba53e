#pragma once
// The logger behind Log and LogOperation (core/log.h): two daily files in the logs folder,
// "app_YYYYMMDD.log" (buffered, flushed on WARN and above, at 64 KiB or after 2 s) and
// "ops_YYYYMMDD.log" (written out at once). One mutex serialises every call and all file I/O.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/unique_handle.h"
#include "platform/system.h"

namespace velmora::app {

// printf-style formatting into a 32-character buffer (at most 31 characters and the NUL);
// the length, or -1 on a formatting error or when the text did not fit.
int FormatNarrow(char (&buffer)[32], const char* format, ...);

// One daily file: its fixed name prefix, the day it is open for, its handle and the UTF-8 bytes
// not yet written.
class LogFile {
public:
    explicit LogFile(const wchar_t* prefix) : prefix_(prefix) {}

    // Writes out the pending bytes, opening the day's file on first use; pending bytes are
    // dropped when the file cannot be opened (the next write-out tries again).
    void Flush(const std::wstring& folder);
    void CloseHandle() { handle_.Reset(); }

    [[nodiscard]] const std::wstring& Day() const { return day_; }
    void SetDay(std::wstring day) { day_ = std::move(day); }
    void ForgetDay() { day_.clear(); }
    void Append(const std::string& line) { pending_ += line; }
    [[nodiscard]] std::size_t PendingSize() const { return pending_.size(); }

private:
    const wchar_t* prefix_;
    std::wstring day_;
    core::UniqueHandle handle_;
    std::string pending_;
};

// Where the logger reads the time; tests replace it to cross midnight or pass 2 s at will.
struct LogClock {
    std::function<platform::LocalTime()> localTime;
    std::function<std::uint64_t()> tickCount;
};

class Logger {
public:
    static Logger& Instance();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Opens on the logs folder (made when missing); a folder that cannot be made leaves the
    // logger closed for good: every call then returns at once.
    void Open(const std::wstring& folder);
    // Writes out both files when open.
    void Flush();
    // Writes out, closes both files and closes the logger.
    void Close();
    [[nodiscard]] bool IsOpen();

    void Write(LogLevel level, std::wstring_view text);
    void WriteOperation(std::wstring_view text);
    void SetMinimumLevel(std::uint8_t level);

    // An empty clock (either member) restores the system clock.
    void SetClock(LogClock clock);

    static constexpr std::size_t kFlushBytes = 65536;
    static constexpr std::uint64_t kFlushIntervalMs = 2000;

private:
    Logger();
    void FlushLocked();
    void CloseLocked();
    platform::LocalTime Now() const;
    std::uint64_t Ticks() const;

    std::mutex mutex_;
    bool open_ = false;
    std::wstring folder_;
    LogFile app_{L"app_"};
    LogFile ops_{L"ops_"};
    std::uint8_t minimumLevel_ = 0;
    std::uint64_t lastFlush_ = 0;
    LogClock clock_;
};

// True while the calling thread is inside the logger (holding its mutex): code the logger calls
// (the protected-file checks of its own files) must not log then.
[[nodiscard]] bool LoggerBusyOnThisThread();

// Deletes the application logs ("app_*.log", any letter case) in the logs folder whose last
// write lies more than 30 days before `nowFileTime` (100 ns units since 1601), opening each through
// the protected-file checks (links and hard links are refused) and deleting it by handle. Logs
// "Removed {0} log file(s) older than 30 days" at INFO when any went; answers how many went.
// Nothing happens unless the folder is a secure directory.
std::size_t RemoveOldApplicationLogs(const std::wstring& logsFolder, std::uint64_t nowFileTime);

}  // namespace velmora::app
