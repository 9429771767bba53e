/*
 * Thin wrappers for time, thread id and memory. Both allocators answer 0 bytes with null, both
 * free calls accept null, and a block must go back through the free call of its own pair.
 */
#include <windows.h>

#include <malloc.h>

#include "platform/system.h"

namespace velmora::platform {

std::uint64_t TickCount64() { return ::GetTickCount64(); }

LocalTime GetLocalTime() {
    SYSTEMTIME st{};
    ::GetLocalTime(&st);
    LocalTime t;
    t.year = st.wYear;
    t.month = st.wMonth;
    t.dayOfWeek = st.wDayOfWeek;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.milliseconds = st.wMilliseconds;
    return t;
}

std::uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }

void* AlignedAlloc(std::size_t bytes, std::size_t alignment) {
    if (bytes == 0) return nullptr;
    // `alignment` must be a power of two.
    return ::_aligned_malloc(bytes, alignment);
}

void AlignedFree(void* pointer) {
    if (pointer != nullptr) ::_aligned_free(pointer);
}

void* AllocatePages(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void FreePages(void* pointer, std::size_t) {
    // MEM_RELEASE takes size 0 and the exact address AllocatePages returned, so the size passed in
    // is ignored.
    if (pointer != nullptr) ::VirtualFree(pointer, 0, MEM_RELEASE);
}

// Windows commits and zeroes pages on first touch at a lower cost; nothing to gain here.
void PrefaultWritable(void*, std::size_t) {}

}  // namespace velmora::platform
