#pragma once
// Opens the process-wide logger on a scratch folder for one test and reads back what it wrote.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/logger.h"
#include "support/fixtures.h"

namespace velmora::test {

class LogCapture {
public:
    LogCapture() {
        app::Logger::Instance().SetClock({});
        app::Logger::Instance().SetMinimumLevel(0);
        app::Logger::Instance().Open(scratch_.Wide(L"logs"));
    }
    ~LogCapture() {
        app::Logger::Instance().Close();
        app::Logger::Instance().SetClock({});
        app::Logger::Instance().SetMinimumLevel(0);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::filesystem::path Folder() const { return scratch_.path() / "logs"; }
    [[nodiscard]] std::wstring WideFolder() const { return scratch_.Wide(L"logs"); }

    // Everything in the log files whose names start with `prefix`, in name order.
    [[nodiscard]] std::string ReadAll(const std::string& prefix) const { return ReadAllIn(Folder(), prefix); }
    // The same for any folder.
    [[nodiscard]] static std::string ReadAllIn(const std::filesystem::path& folder, const std::string& prefix) {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            if (entry.path().filename().string().rfind(prefix, 0) == 0) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        std::string all;
        for (const auto& file : files) all += ReadFile(file);
        return all;
    }
    static std::string ReadFile(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Writes out pending lines so that a test can read them.
    [[nodiscard]] std::string FlushedApp() const {
        app::Logger::Instance().Flush();
        return ReadAll("app_");
    }

private:
    ScratchDir scratch_;
};

}  // namespace velmora::test
