/*
 * Provides clocks, the thread id and memory allocation through Linux and POSIX calls. The
 * functions share no state, but each kind of memory must go back through its own release function:
 * aligned blocks to the heap, pages to munmap.
 */
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "platform/system.h"

namespace velmora::platform {

// The monotonic clock doesn't jump when the wall clock is set. 5 s and 250000000 ns give 5 * 1000
// + 250 = 5250.
std::uint64_t TickCount64() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

LocalTime GetLocalTime() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const time_t seconds = ts.tv_sec;
    tm parts{};
    ::localtime_r(&seconds, &parts);
    LocalTime t;
    // tm counts years from 1900 and months from 0, so 125 and 0 become 2025 and 1.
    t.year = static_cast<std::uint16_t>(parts.tm_year + 1900);
    t.month = static_cast<std::uint16_t>(parts.tm_mon + 1);
    t.dayOfWeek = static_cast<std::uint16_t>(parts.tm_wday);
    t.day = static_cast<std::uint16_t>(parts.tm_mday);
    t.hour = static_cast<std::uint16_t>(parts.tm_hour);
    t.minute = static_cast<std::uint16_t>(parts.tm_min);
    // tm_sec can be 60 in a leap second, which is folded into 59.
    t.second = static_cast<std::uint16_t>(parts.tm_sec > 59 ? 59 : parts.tm_sec);
    t.milliseconds = static_cast<std::uint16_t>(ts.tv_nsec / 1000000);
    return t;
}

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

void* AlignedAlloc(std::size_t bytes, std::size_t alignment) {
    if (bytes == 0) return nullptr;
    // posix_memalign rejects alignments below pointer size. The value must also be a power of two;
    // otherwise the call fails and the result is null.
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    void* pointer = nullptr;
    if (::posix_memalign(&pointer, alignment, bytes) != 0) return nullptr;
    return pointer;
}

void AlignedFree(void* pointer) { std::free(pointer); }

void* AllocatePages(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    void* pointer = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap signals failure with MAP_FAILED, which is not null, so it is translated for callers
    // that test for null.
    return pointer == MAP_FAILED ? nullptr : pointer;
}

// Needs the size given to AllocatePages, since munmap releases by address range.
void FreePages(void* pointer, std::size_t bytes) {
    if (pointer != nullptr) ::munmap(pointer, bytes);
}

void PrefaultWritable(void* address, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    // Only whole pages inside the range: the pages around it may belong to someone else, and
    // populating leaves their contents as they are anyway.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(address);
    if (page == 0 || bytes < page || begin > UINTPTR_MAX - bytes) return;
    // The start is rounded up and the end down. With 4096-byte pages, 0x2800 bytes at 0x1800 give
    // 0x2000 to 0x4000, two pages.
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t end = (begin + bytes) / page * page;
    if (end > first) static_cast<void>(madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE));
#else
    static_cast<void>(address);
    static_cast<void>(bytes);
#endif
}

}  // namespace velmora::platform
