#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Appends one line per skipped test ("Suite.Test: reason") to the file named by the environment
// variable VELMORA_SKIP_LOG, so that scripts/test can count and show the skips of every test
// process, native and under wine alike. One short write per line: processes append side by side.
class SkipLog : public ::testing::EmptyTestEventListener {
public:
    explicit SkipLog(std::string path) : path_(std::move(path)) {}

    void OnTestEnd(const ::testing::TestInfo& info) override {
        const ::testing::TestResult* result = info.result();
        if (result == nullptr || !result->Skipped()) return;
        std::string reason;
        for (int i = 0; i < result->total_part_count(); ++i) {
            const ::testing::TestPartResult& part = result->GetTestPartResult(i);
            if (part.skipped()) reason = part.message();
        }
        for (char& c : reason) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        const std::string line = std::string(info.test_suite_name()) + "." + info.name() + ": " + reason + "\n";
        std::ofstream out(path_, std::ios::app | std::ios::binary);
        out << line << std::flush;
    }

private:
    std::string path_;
};

// Under wine a Linux path from the environment becomes a Z: drive path.
std::string NativePath(std::string path) {
#ifdef _WIN32
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
#endif
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* skipLog = std::getenv("VELMORA_SKIP_LOG");
    if (skipLog != nullptr && *skipLog != '\0') {
        ::testing::UnitTest::GetInstance()->listeners().Append(new SkipLog(NativePath(skipLog)));
    }
    return RUN_ALL_TESTS();
}
