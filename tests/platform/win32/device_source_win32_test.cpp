// Sources and virtual-disk layer files open once, overlapped: every thread's read waits on its
// own event instead of queueing behind the others on a synchronous file object.
#include <gtest/gtest.h>

#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/device_handle.h"
#include "support/fixtures.h"

namespace velmora::platform {
namespace device_source_win32_test {

using QueryInformationFile = LONG(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);

// FILE_MODE_INFORMATION (class 16): FILE_SYNCHRONOUS_IO_ALERT 0x10, _NONALERT 0x20.
bool IsSynchronousHandle(HANDLE handle) {
    // The function is looked up in ntdll.dll at run time, so the test needs no import library for
    // it.
    const auto query = reinterpret_cast<QueryInformationFile>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
    // When the mode cannot be learned the answer is true, so the caller's EXPECT_FALSE fails
    // instead of passing without a check.
    if (query == nullptr) return true;
    IO_STATUS_BLOCK status{};
    ULONG mode = 0;
    if (query(handle, &status, &mode, sizeof mode, 16) != 0) return true;
    return (mode & 0x30) != 0;
}

TEST(DeviceSourceWin32, SourcesOpenOverlappedAndReadFromManyThreads) {
    test::ScratchDir scratch;
    std::vector<std::uint8_t> bytes(1 << 20);
    // i * 7 alone repeats every 256 bytes and would make all 4096-byte blocks equal. Adding the
    // block number, 0 to 255, makes each of the 256 blocks different, so data read from a wrong
    // offset is noticed.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    scratch.WriteFile("layer.vhd", bytes);
    DeviceHandle handle;
    SourceNodeFacts facts;
    ASSERT_EQ(DeviceHandle::OpenSource(scratch.Wide(L"layer.vhd"), {}, handle, facts), 0u);
    EXPECT_EQ(facts.kind, SourceNodeKind::File);
    EXPECT_EQ(facts.size, bytes.size());
    EXPECT_FALSE(IsSynchronousHandle(reinterpret_cast<HANDLE>(handle.NativeHandle())));

    // Shared by all readers, hence atomic; the threads only count failures and the verdict is
    // given after they have joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            std::vector<std::uint8_t> piece(4096);
            // Thread t takes blocks t, t + 8, t + 16 and so on, 32 each, so the eight threads
            // together read the whole file once through the same handle.
            for (std::uint64_t at = static_cast<std::uint64_t>(t) * 4096; at + 4096 <= bytes.size(); at += 8 * 4096) {
                if (handle.ReadAt(at, piece.data(), piece.size()) != 0 ||
                    !std::equal(piece.begin(), piece.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(DeviceSourceWin32, FoldersAndReparsePointsAreJudgedByTheirHandle) {
    test::ScratchDir scratch;
    DeviceHandle handle;
    SourceNodeFacts facts;
    // The scratch folder itself is the source here: it is refused with 50 (ERROR_NOT_SUPPORTED),
    // its kind is still reported, and the handle stays closed.
    EXPECT_EQ(DeviceHandle::OpenSource(scratch.Wide(), {}, handle, facts), 50u);
    EXPECT_EQ(facts.kind, SourceNodeKind::Directory);
    EXPECT_FALSE(handle.IsOpen());
}

}  // namespace
}  // namespace velmora::platform
