#include "platform/process_start.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "platform/system.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::platform {
namespace process_start_test {

// A name of this process alone, so that test runs side by side never meet.
std::wstring UniqueInstanceName() {
    return L"Velmora.Test.SingleInstance." + std::to_wstring(CurrentThreadId()) + L"." +
           std::to_wstring(TickCount64());
}

// The second claim of a name sees the first; once both are gone the name is free again.
TEST(ProcessStart, SingleInstanceSeesAnEarlierHolderUntilItLetsGo) {
    const std::wstring name = UniqueInstanceName();
#ifndef _WIN32
    // The lock files go to a runtime folder of this test, not the machine's.
    const test::ScratchDir runtime;
    const char* const saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedValue = saved != nullptr ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
#endif
    {
        const SingleInstance first(name);
        EXPECT_FALSE(first.HeldElsewhere());
        const SingleInstance second(name);
        EXPECT_TRUE(second.HeldElsewhere());
    }
    const SingleInstance again(name);
    EXPECT_FALSE(again.HeldElsewhere());
    // A name with a folder separator stays one name (and one file in one folder on POSIX).
    const SingleInstance slashed(name + L"/sub");
    EXPECT_FALSE(slashed.HeldElsewhere());
#ifndef _WIN32
    const auto files = std::filesystem::directory_iterator(runtime.path());
    EXPECT_EQ(std::distance(begin(files), end(files)), 2);
    if (saved != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
#endif
}

// The arguments as the test runner received them, its own name left out.
TEST(ProcessStart, ProgramArgumentsAreTheCommandLineAfterTheProgramName) {
    const std::vector<std::string> given = ::testing::internal::GetArgvs();
    ASSERT_FALSE(given.empty());
    std::vector<std::string> read;
    for (const std::wstring& argument : ProgramArguments()) read.push_back(WideToUtf8(argument));
    EXPECT_EQ(read, std::vector<std::string>(given.begin() + 1, given.end()));
}

}  // namespace process_start_test
}  // namespace velmora::platform
