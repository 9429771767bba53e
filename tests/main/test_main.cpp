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

// Several tests may run one executable side by side (each with its own filter): with the report
// folder of GTEST_OUTPUT each would write "<executable>.xml", and the last one to end would replace
// the others' reports. VELMORA_REPORT_NAME names such a test's own report in that folder.
void NameOwnReport() {
    const char* name = std::getenv("VELMORA_REPORT_NAME");
    if (name == nullptr || *name == '\0') return;
    const std::string output = GTEST_FLAG_GET(output);
    if (output.rfind("xml:", 0) != 0 || output.size() <= 4) return;
    const char last = output.back();
    if (last != '/' && last != '\\') return;
    GTEST_FLAG_SET(output, output + name + ".xml");
}

}  // namespace

int main(int argc, char** argv) {
    NameOwnReport();  // before the flags are parsed: that is when the report's writer is made
    ::testing::InitGoogleTest(&argc, argv);
    const char* skipLog = std::getenv("VELMORA_SKIP_LOG");
    if (skipLog != nullptr && *skipLog != '\0') {
        ::testing::UnitTest::GetInstance()->listeners().Append(new SkipLog(NativePath(skipLog)));
    }
    return RUN_ALL_TESTS();
}
