#pragma once
// Bounds-checked loads from a byte buffer read off a disk or out of a file. A value that does not
// lie wholly inside the view reads as 0, so parsers never index past what they were given.
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace velmora::engine {

struct ByteView {
    const std::uint8_t* data = nullptr;
    std::uint64_t length = 0;

    ByteView() = default;
    ByteView(const std::uint8_t* bytes, std::uint64_t count) : data(bytes), length(bytes ? count : 0) {}
    ByteView(std::span<const std::uint8_t> bytes) : data(bytes.data()), length(bytes.size()) {}

    // True when [offset, offset + size) lies inside the view, without wrap-around.
    [[nodiscard]] bool Fits(std::uint64_t offset, std::uint64_t size) const {
        return offset <= length && size <= length - offset;
    }
    // The sub-view [offset, offset + size) cut to the view; empty when offset is past the end.
    [[nodiscard]] ByteView Sub(std::uint64_t offset, std::uint64_t size) const {
        if (offset >= length) return {};
        return ByteView(data + offset, size < length - offset ? size : length - offset);
    }

    // True when the bytes at `offset` are exactly `bytes` (a signature or magic).
    [[nodiscard]] bool Matches(std::uint64_t offset, std::string_view bytes) const {
        if (bytes.empty()) return Fits(offset, 0);
        return Fits(offset, bytes.size()) && std::memcmp(data + offset, bytes.data(), bytes.size()) == 0;
    }

    [[nodiscard]] std::uint8_t LoadU8(std::uint64_t offset) const { return Fits(offset, 1) ? data[offset] : 0; }
    [[nodiscard]] std::uint16_t LoadU16Le(std::uint64_t offset) const { return static_cast<std::uint16_t>(Le(offset, 2)); }
    [[nodiscard]] std::uint16_t LoadU16Be(std::uint64_t offset) const { return static_cast<std::uint16_t>(Be(offset, 2)); }
    [[nodiscard]] std::uint32_t LoadU32Le(std::uint64_t offset) const { return static_cast<std::uint32_t>(Le(offset, 4)); }
    [[nodiscard]] std::uint32_t LoadU32Be(std::uint64_t offset) const { return static_cast<std::uint32_t>(Be(offset, 4)); }
    [[nodiscard]] std::uint64_t LoadU64Le(std::uint64_t offset) const { return Le(offset, 8); }
    [[nodiscard]] std::uint64_t LoadU64Be(std::uint64_t offset) const { return Be(offset, 8); }

private:
    [[nodiscard]] std::uint64_t Le(std::uint64_t offset, unsigned size) const {
        if (!Fits(offset, size)) return 0;
        std::uint64_t value = 0;
        for (unsigned i = size; i-- > 0;) value = (value << 8) | data[offset + i];
        return value;
    }
    [[nodiscard]] std::uint64_t Be(std::uint64_t offset, unsigned size) const {
        if (!Fits(offset, size)) return 0;
        std::uint64_t value = 0;
        for (unsigned i = 0; i < size; ++i) value = (value << 8) | data[offset + i];
        return value;
    }
};

// Free-function forms of the loads, as the detectors and format modules call them.
[[nodiscard]] inline std::uint32_t LoadU32Le(ByteView view, std::uint64_t offset) { return view.LoadU32Le(offset); }
[[nodiscard]] inline std::uint32_t LoadU32Be(ByteView view, std::uint64_t offset) { return view.LoadU32Be(offset); }
[[nodiscard]] inline std::uint64_t LoadU64Le(ByteView view, std::uint64_t offset) { return view.LoadU64Le(offset); }
[[nodiscard]] inline std::uint64_t LoadU64Be(ByteView view, std::uint64_t offset) { return view.LoadU64Be(offset); }

// Unchecked little-endian stores for building on-disk structures in memory.
inline void StoreU16Le(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void StoreU32Le(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void StoreU64Le(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace velmora::engine
