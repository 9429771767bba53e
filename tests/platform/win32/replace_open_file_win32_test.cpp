// Replacing a file that another process holds open without sharing deletion (a virus scanner, a
// backup service, a viewer): the replace waits for a moment the holder lets go in, and reports the
// sharing error when the holder keeps it, the new file still in place under its own name.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/protected_fs.h"
#include "platform/win32_errors.h"
#include "support/fixtures.h"

namespace velmora::platform {
namespace replace_open_file_win32_test {

namespace err = win32err;

std::string Contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The new file, opened as the map saver opens its temporary file: with the right to rename it.
HANDLE OpenForRename(const std::filesystem::path& path) {
    return ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A reader that shares reading only, as a viewer or scanner may.
HANDLE HoldWithoutShareDelete(const std::filesystem::path& path) {
    return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
}

// An old map held by a reader, and its new version beside it, opened for the rename.
class ReplaceOpenFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        Write(target, "old map");
        Write(temp, "new map");
        holder = HoldWithoutShareDelete(target);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        file = OpenForRename(temp);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
        if (holder != INVALID_HANDLE_VALUE) ::CloseHandle(holder);
    }
    // Renames the new file over the old one; the new file's handle is closed after it.
    std::uint32_t Replace() {
        const std::uint32_t renamed =
            RenameOpenFile(reinterpret_cast<NativeHandle>(file), EmptyNativeHandle(), L"", target.wstring());
        ::CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
        return renamed;
    }

    const test::ScratchDir dir;
    const std::filesystem::path target = dir.path() / "disk.map";
    const std::filesystem::path temp = dir.path() / "disk.map.tmp";
    HANDLE holder = INVALID_HANDLE_VALUE;
    HANDLE file = INVALID_HANDLE_VALUE;
};

TEST_F(ReplaceOpenFileTest, WaitsForAHolderThatLetsGo) {
    std::thread release([held = holder] {
        ::Sleep(300);
        ::CloseHandle(held);
    });
    holder = INVALID_HANDLE_VALUE;  // the thread closes it
    const std::uint32_t renamed = Replace();
    release.join();

    EXPECT_EQ(renamed, err::kSuccess);
    EXPECT_EQ(Contents(target), "new map");
    EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST_F(ReplaceOpenFileTest, AHolderThatKeepsTheFileFailsWithTheSharingError) {
    const std::uint32_t renamed = Replace();

    EXPECT_TRUE(renamed == err::kAccessDenied || renamed == err::kSharingViolation) << renamed;
    EXPECT_EQ(Contents(target), "old map");
    EXPECT_EQ(Contents(temp), "new map");
}

}  // namespace replace_open_file_win32_test
}  // namespace velmora::platform
