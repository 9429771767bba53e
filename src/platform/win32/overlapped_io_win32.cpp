/*
 * Turns overlapped calls on a handle into blocking ones. Both functions start the request with an
 * OVERLAPPED that carries the thread's event, then wait in GetOverlappedResult for completion and
 * the byte count. Since each thread has its own event and each request its own OVERLAPPED, threads
 * can share one handle without waking each other.
 */
#include <windows.h>

#include <algorithm>

#include "platform/win32/overlapped_io.h"

namespace velmora::platform::win32 {
namespace {

constexpr std::uint64_t kMaxTransfer = 0x1000000;  // 16 MiB per ReadFile

// One event per thread, closed by the thread-exit destructor of the thread-local.
class ThreadEventSlot {
public:
    ~ThreadEventSlot() {
        if (event_ != nullptr && event_ != INVALID_HANDLE_VALUE) ::CloseHandle(event_);
        event_ = nullptr;
    }
    HANDLE Get() {
        if (!tried_) {
            tried_ = true;
            event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        }
        return event_;
    }

private:
    HANDLE event_ = nullptr;
    bool tried_ = false;
};

// Splits the 64-bit offset into two halves: 0x123456789 gives Offset 0x23456789 and OffsetHigh 1.
OVERLAPPED MakeOverlapped(std::uint64_t offset, HANDLE event) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    ov.hEvent = event;
    return ov;
}

}  // namespace

HANDLE ThreadEvent() {
    thread_local ThreadEventSlot slot;
    return slot.Get();
}

std::uint32_t ReadHandleAt(HANDLE handle, std::uint64_t offset, void* buffer, std::uint64_t length) {
    if (length == 0) return 0;
    HANDLE event = ThreadEvent();
    if (event == nullptr) return kNoThreadEventError;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    // Each pass moves on by what arrived, not by what was asked, so a short transfer is continued:
    // 40 MiB goes as 16, 16 and 8 when the reads are full.
    while (length > 0) {
        const DWORD want = static_cast<DWORD>(std::min(length, kMaxTransfer));
        OVERLAPPED ov = MakeOverlapped(offset, event);
        DWORD got = 0;
        if (!::ReadFile(handle, bytes, want, nullptr, &ov)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_IO_PENDING) return error;
        }
        // Called after an immediate success too, because ReadFile got no count pointer and the
        // count comes from here. `ov` must not leave scope while the request runs.
        if (!::GetOverlappedResult(handle, &ov, &got, TRUE)) return ::GetLastError();
        if (got == 0) return ERROR_HANDLE_EOF;
        offset += got;
        bytes += got;
        length -= got;
    }
    return 0;
}

std::uint32_t DeviceControl(HANDLE handle, std::uint32_t controlCode, const void* in, std::uint32_t inBytes,
                            void* out, std::uint32_t outBytes, std::uint32_t* bytesReturned) {
    HANDLE event = ThreadEvent();
    if (event == nullptr) return kNoThreadEventError;
    OVERLAPPED ov = MakeOverlapped(0, event);
    DWORD got = 0;
    if (!::DeviceIoControl(handle, controlCode, const_cast<void*>(in), inBytes, out, outBytes, nullptr, &ov)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING) return error;
    }
    if (!::GetOverlappedResult(handle, &ov, &got, TRUE)) return ::GetLastError();
    if (bytesReturned != nullptr) *bytesReturned = got;
    return 0;
}

}  // namespace velmora::platform::win32
