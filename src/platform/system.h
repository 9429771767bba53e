#pragma once
// Clocks, threads and memory: the small OS services every layer needs.
#include <cstddef>
#include <cstdint>

namespace velmora::platform {

// Milliseconds since an arbitrary start, never going back (GetTickCount64).
[[nodiscard]] std::uint64_t TickCount64();

struct LocalTime {
    std::uint16_t year = 0;
    std::uint16_t month = 0;   // 1..12
    std::uint16_t dayOfWeek = 0;  // 0 = Sunday
    std::uint16_t day = 0;     // 1..31
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
    std::uint16_t milliseconds = 0;
};

// The wall-clock time in the machine's time zone (GetLocalTime).
[[nodiscard]] LocalTime GetLocalTime();

// The OS id of the calling thread (GetCurrentThreadId / gettid).
[[nodiscard]] std::uint32_t CurrentThreadId();

// Memory aligned for unbuffered device I/O; owns what it allocates.
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    // alignment must be a power of two; 0 bytes gives an empty buffer.
    AlignedBuffer(std::size_t bytes, std::size_t alignment);
    ~AlignedBuffer();
    AlignedBuffer(AlignedBuffer&& other) noexcept;
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept;
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    [[nodiscard]] std::uint8_t* data() { return data_; }
    [[nodiscard]] const std::uint8_t* data() const { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }

private:
    void Release();
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// A hint for memory about to be filled front to back: its pages are made present now, in one
// call, instead of one fault each as they are first written (a fault costs several times more).
// The contents stay as they are; where the system offers no such call nothing happens.
void PrefaultWritable(void* address, std::size_t bytes);

// Allocation helpers behind AlignedBuffer; null on failure.
[[nodiscard]] void* AlignedAlloc(std::size_t bytes, std::size_t alignment);
void AlignedFree(void* pointer);

// Whole pages straight from the system, starting on a page, handed back to it by FreePages (with the
// same byte count): for large buffers that come and go, which the heap would keep and let pile up
// once a free taught it to serve such sizes itself. Null on failure.
[[nodiscard]] void* AllocatePages(std::size_t bytes);
void FreePages(void* pointer, std::size_t bytes);

}  // namespace velmora::platform
