/*
 * Exercises File on real scratch files, from creating, reading and naming them to the errors it
 * returns, then a few system helpers for ticks, aligned memory and thread ids. Calls return a
 * Win32 code with 0 for success, and results come back through the last parameter. A short read is
 * a success with a smaller count, so callers have to look at both.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "platform/folders.h"
#include "platform/system.h"
#include "platform/win32_errors.h"
#include "support/fixtures.h"

namespace velmora::platform {
namespace file_test {

TEST(File, CreateWriteReadSizeAndIdentity) {
    test::ScratchDir dir;
    const std::wstring path = dir.Wide(L"data.bin");
    File file;
    ASSERT_EQ(File::Open(path, {FileAccess::ReadWrite, FileDisposition::CreateNew}, file), 0u);
    std::vector<std::uint8_t> bytes(100000);
    // The counter wraps at 256, so byte i is i modulo 256. Offset 99900 therefore holds 60.
    std::iota(bytes.begin(), bytes.end(), 0);
    ASSERT_EQ(file.WriteAt(0, bytes.data(), bytes.size()), 0u);
    ASSERT_EQ(file.Flush(), 0u);

    std::uint64_t size = 0;
    ASSERT_EQ(file.GetSize(size), 0u);
    EXPECT_EQ(size, bytes.size());

    std::vector<std::uint8_t> back(200);
    std::uint64_t got = 0;
    ASSERT_EQ(file.ReadAt(99900, back.data(), back.size(), got), 0u);
    EXPECT_EQ(got, 100u);  // short at the end of the file
    EXPECT_EQ(back[0], static_cast<std::uint8_t>(99900));
    // Starting past the end is no error either: the code is 0 and the count is 0.
    ASSERT_EQ(file.ReadAt(500000, back.data(), back.size(), got), 0u);
    EXPECT_EQ(got, 0u);

    File again;
    // The first handle is still open for writing, so this also shows that the default options let
    // a file be opened twice. Identity is then compared across two separate handles.
    ASSERT_EQ(File::Open(path, {}, again), 0u);
    FileIdentity a, b;
    ASSERT_EQ(file.GetIdentity(a), 0u);
    ASSERT_EQ(again.GetIdentity(b), 0u);
    EXPECT_EQ(a, b);

    std::wstring finalPath;
    ASSERT_EQ(again.GetFinalPath(finalPath), 0u);
    EXPECT_FALSE(finalPath.empty());
    // Just the tail is compared, since the front of a final path depends on the system and the
    // scratch directory.
    EXPECT_EQ(finalPath.substr(finalPath.size() - 8), L"data.bin");
}

TEST(File, ErrorsAreWin32Codes) {
    test::ScratchDir dir;
    File file;
    EXPECT_EQ(File::Open(dir.Wide(L"missing.bin"), {}, file), win32err::kFileNotFound);
    EXPECT_FALSE(file.IsOpen());
    const std::wstring path = dir.Wide(L"x.bin");
    ASSERT_EQ(File::Open(path, {FileAccess::ReadWrite, FileDisposition::CreateNew}, file), 0u);
    File second;
    // CreateNew refuses a file that is there already, even one made by the same process.
    EXPECT_EQ(File::Open(path, {FileAccess::ReadWrite, FileDisposition::CreateNew}, second), win32err::kFileExists);
    File none;
    std::uint64_t got = 0;
    std::uint8_t byte = 0;
    EXPECT_EQ(none.ReadAt(0, &byte, 1, got), win32err::kInvalidHandle);
}

TEST(File, NonAsciiNamesRoundTrip) {
    test::ScratchDir dir;
    const std::wstring name = L"f\u00e9\u65e5\xD83D\xDE00.bin";  // é, 日 and an emoji as a surrogate pair
    File file;
    ASSERT_EQ(File::Open(dir.Wide(name), {FileAccess::ReadWrite, FileDisposition::CreateNew}, file), 0u);
    std::wstring finalPath;
    ASSERT_EQ(file.GetFinalPath(finalPath), 0u);
    EXPECT_EQ(finalPath.substr(finalPath.size() - name.size()), name);
}

// Recovered trees and images often lie deeper than the old 260-character limit of Windows paths.
TEST(File, PathsLongerThan260CharactersOpen) {
    test::ScratchDir dir;
    std::wstring path = dir.Wide();
    const std::wstring part(60, L'd');
    // Five levels of 61 characters plus 10 for the separator and name give 315, before the scratch
    // path is added. Each level is made in turn because its parent has to exist, and each name
    // stays below the usual limit of 255.
    for (int i = 0; i < 5; ++i) {
        path += NativeSeparator();
        path += part;
        ASSERT_EQ(MakeDirectory(path), 0u) << i;
    }
    path += NativeSeparator();
    path += L"image.bin";
    ASSERT_GT(path.size(), 300u);
    File file;
    ASSERT_EQ(File::Open(path, {FileAccess::ReadWrite, FileDisposition::CreateNew}, file), 0u);
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    ASSERT_EQ(file.WriteAt(0, bytes, sizeof bytes), 0u);
    file.Close();
    File again;
    ASSERT_EQ(File::Open(path, {}, again), 0u);
    std::uint64_t size = 0;
    ASSERT_EQ(again.GetSize(size), 0u);
    EXPECT_EQ(size, 4u);
    // Closed before the delete, since Windows can refuse to remove a file that is open.
    again.Close();
    EXPECT_EQ(DeleteFilePath(path), 0u);
}

TEST(System, TicksAlignedBuffersAndThreadIds) {
    const std::uint64_t t0 = TickCount64();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // 15 and not 20, because the tick counter moves in steps of up to about 16 ms.
    EXPECT_GE(TickCount64() - t0, 15u);

    AlignedBuffer buffer(8192, 4096);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % 4096, 0u);
    EXPECT_EQ(buffer.size(), 8192u);
    AlignedBuffer moved = std::move(buffer);
    // The move takes the memory away from the source, so the two do not both free it.
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_NE(moved.data(), nullptr);

    std::uint32_t other = 0;
    // Joined before other is read, so the write in the thread is finished and visible.
    std::thread([&] { other = CurrentThreadId(); }).join();
    EXPECT_NE(other, CurrentThreadId());

    const LocalTime now = GetLocalTime();
    EXPECT_GE(now.year, 2020);
    EXPECT_GE(now.month, 1);
    EXPECT_LE(now.month, 12);
}

}  // namespace
}  // namespace velmora::platform
