#pragma once
// Test helpers: where tool-made fixtures live, and scratch folders for tests that write files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

// The fixture folder (environment VELMORA_FIXTURES, set by ctest), in the form the platform
// layer opens: under wine a Linux path becomes a Z: drive path. Empty when unset.
[[nodiscard]] std::wstring FixtureDir();
// FixtureDir joined with `name`; empty when there is no fixture folder.
[[nodiscard]] std::wstring FixturePath(std::wstring_view name);
// A whole file's bytes; empty when it cannot be read.
[[nodiscard]] std::vector<std::uint8_t> ReadFileBytes(const std::wstring& path);
// The fixture's bytes; empty when it is missing (tests then GTEST_SKIP with a message).
[[nodiscard]] std::vector<std::uint8_t> ReadFixture(std::wstring_view name);
[[nodiscard]] bool FixtureExists(std::wstring_view name);

// True in CI (environment variable CI set and not empty). There a missing fixture or tool that
// scripts/install-deps installs is a failure, never a skip.
[[nodiscard]] bool InCi();

// A wide path for the platform layer from a std::filesystem path (UTF-8 on Linux).
[[nodiscard]] std::wstring ToWide(const std::filesystem::path& path);

// A fresh empty folder under the system's temporary folder, removed when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::wstring Wide(std::wstring_view name = {}) const;
    void WriteFile(std::string_view name, const std::vector<std::uint8_t>& bytes) const;

private:
    std::filesystem::path path_;
};

}  // namespace velmora::test

// Ends the test when something it needs is missing: a skip with the reason on a developer's
// machine, a failure in CI.
#define VELMORA_SKIP_OR_FAIL(reason)                                              \
    do {                                                                          \
        if (::velmora::test::InCi()) {                                            \
            GTEST_FAIL() << "missing in CI: " << (reason);                        \
        } else {                                                                  \
            GTEST_SKIP() << (reason);                                             \
        }                                                                         \
    } while (0)
