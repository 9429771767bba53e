/*
 * Writes application and operation log lines into one file per day and kind. Log and LogOperation
 * go to the one Logger, which builds each line under its mutex, appends it to app_ or ops_ and has
 * LogFile::Flush bring the pending text to disk. Logger::Open has to succeed first, as entries are
 * dropped until then. InsideLogger marks the thread while it works under the mutex, so code called
 * from there can ask LoggerBusyOnThisThread and avoid logging back into a lock it already holds.
 * RemoveOldApplicationLogs works on the folder itself and touches the Logger only to report.
 */
#include "core/log.h"

#include <cstdarg>
#include <cstdio>

#include "core/app_paths.h"
#include "core/logger.h"
#include "core/path.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "platform/folders.h"
#include "platform/protected_fs.h"

namespace velmora::app {
namespace {

namespace acc = platform::access;

// Set while this thread holds the logger's mutex: what the logger's own file checks report must
// not come back into the logger (the mutex is not recursive).
thread_local int tInsideLogger = 0;

// Counts instead of setting a flag, so a nested scope does not clear the mark of the outer one.
// Copying is forbidden because a copy would count down without having counted up.
struct InsideLogger {
    InsideLogger() { ++tInsideLogger; }
    ~InsideLogger() { --tInsideLogger; }
    InsideLogger(const InsideLogger&) = delete;
    InsideLogger& operator=(const InsideLogger&) = delete;
};

// Switches on the number, so a value beyond the named levels still gets a word, "ERROR".
const char* LevelWord(LogLevel level) {
    switch (static_cast<std::uint8_t>(level)) {
        case 0: return "DEBUG";
        case 1: return "INFO";
        case 2: return "WARN";
        default: return "ERROR";
    }
}

// The caller's text as UTF-8 on one line: CR and LF become blanks.
std::string OneLineUtf8(std::wstring_view text) {
    // Replacing single bytes is correct in UTF-8, where CR and LF never occur inside a longer
    // sequence.
    std::string utf8 = platform::WideToUtf8(text);
    for (char& c : utf8) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return utf8;
}

// A normal stamp such as "2024-03-07 09:05:02.041" has 23 characters and fits the buffer of 32
// with its NUL.
std::string Timestamp(const platform::LocalTime& t) {
    char buffer[32];
    const int n = FormatNarrow(buffer, "%04u-%02u-%02u %02u:%02u:%02u.%03u", unsigned{t.year}, unsigned{t.month},
                               unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second},
                               unsigned{t.milliseconds});
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

std::wstring DayText(const platform::LocalTime& t) {
    char buffer[32];
    const int n = FormatNarrow(buffer, "%04u%02u%02u", unsigned{t.year}, unsigned{t.month}, unsigned{t.day});
    return n < 0 ? std::wstring() : platform::Utf8ToWide(std::string_view(buffer, static_cast<std::size_t>(n)));
}

// A new day: what is pending still belongs to the old day's file, which is then let go.
void SwitchDay(LogFile& file, const std::wstring& day, const std::wstring& folder) {
    if (file.Day() == day) return;
    // Flush builds the file name from the day, so it must run before SetDay, or yesterday's last
    // lines would land in today's file.
    file.Flush(folder);
    file.CloseHandle();
    file.SetDay(day);
}

// Both start and end must match, and both must be given in lower case, since only the name is
// lowered. The length test keeps the two from overlapping and the second substr from starting
// below zero.
bool StartsOrEndsIgnoringCase(std::wstring_view name, std::wstring_view start, std::wstring_view end) {
    if (name.size() < start.size() + end.size()) return false;
    return core::ToLowerInvariant(name.substr(0, start.size())) == start &&
           core::ToLowerInvariant(name.substr(name.size() - end.size())) == end;
}

}  // namespace

int FormatNarrow(char (&buffer)[32], const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (n < 0 || n >= static_cast<int>(sizeof buffer)) {
        buffer[0] = '\0';
        return -1;
    }
    return n;
}

// The file is opened at the first flush that has something to write, so a day without entries
// leaves no file. The handle then stays open for later flushes. Opening creates the file or
// continues an existing one, and append access adds the text at its end.
void LogFile::Flush(const std::wstring& folder) {
    if (pending_.empty()) return;
    if (!handle_.IsValid()) {
        const std::wstring path = core::JoinPath(folder, std::wstring(prefix_) + day_ + L".log");
        handle_ = core::CreateProtectedFile(path, folder, acc::kFileAppendData, acc::kShareRead | acc::kShareWrite,
                                            acc::kOpenAlways);
    }
    if (handle_.IsValid()) {
        (void)core::WriteHandle(handle_, pending_);
    } else {
        // The log cannot hold the line saying why; standard error is the one place left.
        const std::wstring path = core::JoinPath(folder, std::wstring(prefix_) + day_ + L".log");
        std::fprintf(stderr, "Velmora: cannot write the log file %s (error %u)\n", platform::WideToUtf8(path).c_str(),
                     static_cast<unsigned>(core::LastProtectedError()));
    }
    // The text is dropped even when the file could not be opened, so it does not pile up in
    // memory. The next flush with new text tries to open the file again.
    pending_.clear();
}

Logger& Logger::Instance() {
    static Logger logger;
    return logger;
}

Logger::Logger() = default;

Logger::~Logger() {
    std::lock_guard lock(mutex_);
    const InsideLogger inside;
    if (open_) CloseLocked();
    open_ = false;
}

// An open log is closed first, while folder_ still names the old folder, so its pending lines go
// where they belong. If the new folder is empty or cannot be created, the logger stays closed and
// later entries are dropped.
void Logger::Open(const std::wstring& folder) {
    std::lock_guard lock(mutex_);
    const InsideLogger inside;
    if (open_) CloseLocked();
    open_ = false;
    if (folder.empty() || !CreateDirectories(folder)) return;
    folder_ = folder;
    open_ = true;
    lastFlush_ = Ticks();
}

void Logger::Flush() {
    std::lock_guard lock(mutex_);
    const InsideLogger inside;
    if (open_) FlushLocked();
}

void Logger::Close() {
    std::lock_guard lock(mutex_);
    const InsideLogger inside;
    if (open_) CloseLocked();
    open_ = false;
}

bool Logger::IsOpen() {
    std::lock_guard lock(mutex_);
    const InsideLogger inside;
    return open_;
}

void Logger::SetMinimumLevel(std::uint8_t level) {
    std::lock_guard lock(mutex_);
    const InsideLogger inside;
    minimumLevel_ = level;
}

void Logger::SetClock(LogClock clock) {
    std::lock_guard lock(mutex_);
    const InsideLogger inside;
    clock_ = std::move(clock);
}

// Called with the mutex held, so a clock function passed to SetClock must not log. An empty
// function means the platform's clock.
platform::LocalTime Logger::Now() const { return clock_.localTime ? clock_.localTime() : platform::GetLocalTime(); }

std::uint64_t Logger::Ticks() const { return clock_.tickCount ? clock_.tickCount() : platform::TickCount64(); }

// The Locked methods expect the caller to hold mutex_, and taking it again here would deadlock.
void Logger::FlushLocked() {
    app_.Flush(folder_);
    ops_.Flush(folder_);
    lastFlush_ = Ticks();
}

void Logger::CloseLocked() {
    // Has to come before the calls below, because pending text still needs its day and file
    // handle.
    FlushLocked();
    app_.CloseHandle();
    ops_.CloseHandle();
    app_.ForgetDay();
    ops_.ForgetDay();
}

void Logger::Write(LogLevel level, std::wstring_view text) {
    // Converted before taking the lock, so other threads do not wait for it.
    const std::string utf8 = OneLineUtf8(text);
    const std::uint32_t threadId = platform::CurrentThreadId();
    std::lock_guard lock(mutex_);
    const InsideLogger inside;
    const auto value = static_cast<std::uint8_t>(level);
    if (!open_ || value < minimumLevel_) return;
    // Taken under the mutex, so the order of the lines in the file follows the order of their
    // times as long as the clock is not set back.
    const platform::LocalTime now = Now();
    std::string line = Timestamp(now);
    line += " [";
    line += LevelWord(level);
    line += "] [";
    line += std::to_string(threadId);
    line += "] ";
    line += utf8;
    line += "\r\n";
    SwitchDay(app_, DayText(now), folder_);
    app_.Append(line);
    const std::uint64_t ticks = Ticks();
    // Warnings and errors go to disk at once, lesser levels when enough bytes are pending or
    // enough time has passed. The time is checked only when an entry arrives, so a single INFO
    // line can stay in memory until the next entry, Flush or Close.
    if (value >= static_cast<std::uint8_t>(LogLevel::Warn) || app_.PendingSize() >= kFlushBytes ||
        ticks - lastFlush_ >= kFlushIntervalMs) {
        FlushLocked();
    }
}

// Ignores the minimum level and flushes after each entry. FlushLocked covers both files, so
// waiting application lines are written as well.
void Logger::WriteOperation(std::wstring_view text) {
    const std::string utf8 = OneLineUtf8(text);
    std::lock_guard lock(mutex_);
    const InsideLogger inside;
    if (!open_) return;
    const platform::LocalTime now = Now();
    std::string line = Timestamp(now);
    line += '\t';
    line += utf8;
    line += "\r\n";
    SwitchDay(ops_, DayText(now), folder_);
    ops_.Append(line);
    FlushLocked();
}

// True only on the thread that is inside the logger. Other threads may log meanwhile and just wait
// for the mutex.
bool LoggerBusyOnThisThread() { return tInsideLogger != 0; }

void Log(LogLevel level, std::wstring_view text) { Logger::Instance().Write(level, text); }

void LogOperation(std::wstring_view text) { Logger::Instance().WriteOperation(text); }

void SetLogLevel(std::uint8_t level) { Logger::Instance().SetMinimumLevel(level); }

std::size_t RemoveOldApplicationLogs(const std::wstring& logsFolder, std::uint64_t nowFileTime) {
    // In FILETIME units of 100 ns: 2,592,000 seconds times 10,000,000.
    constexpr std::uint64_t kThirtyDays = 30ull * 24 * 60 * 60 * 10000000ull;
    if (!core::IsSecureDirectory(logsFolder)) return 0;
    std::vector<platform::DirectoryEntry> entries;
    if (platform::ListDirectory(logsFolder, entries) != 0) return 0;
    // The comparison comes first because the values are unsigned: for a file dated in the future
    // the subtraction would wrap to a huge number and the file would seem old.
    const auto isOld = [&](std::uint64_t written) { return written < nowFileTime && nowFileTime - written > kThirtyDays; };
    std::size_t removed = 0;
    for (const platform::DirectoryEntry& entry : entries) {
        // Skipping reparse points keeps the clean-up from acting on links.
        if (entry.directory || entry.reparsePoint) continue;
        if (!StartsOrEndsIgnoringCase(entry.name, L"app_", L".log") || !isOld(entry.lastWriteTime)) continue;
        // Write sharing is not granted, so a file that another handle still has open for writing
        // fails to open here and is kept.
        core::UniqueHandle file =
            core::CreateProtectedFile(core::JoinPath(logsFolder, entry.name), logsFolder,
                                      acc::kGenericRead | acc::kDelete, acc::kShareRead, acc::kOpenExisting);
        if (!file.IsValid()) continue;
        // The listing may be stale: judge the file that is actually open.
        platform::HandleFacts facts;
        if (platform::QueryHandleFacts(file.Get(), facts) != 0 || !isOld(facts.lastWriteTime)) continue;
        // Deleting through the open handle removes the very file whose age was just checked, even
        // if the name has since passed to another. Only successful deletions are counted.
        if (core::DeleteByHandle(file)) ++removed;
    }
    if (removed > 0) {
        Log(LogLevel::Info,
            core::FormatText(L"Removed {0} log file(s) older than 30 days", {platform::Utf8ToWide(std::to_string(removed))}));
    }
    return removed;
}

}  // namespace velmora::app
