#pragma once
// The one order of found names, used by folder listings, the index filter and the files page:
// ASCII digit runs compare as numbers, other code units through the upper-case table; names equal
// that way fall back to fewer remaining units, then to plain UTF-16 order.
#include <cstdint>
#include <string_view>

namespace velmora::engine::index {

// Negative when `a` comes first, positive when `b` does; 0 only for identical names.
[[nodiscard]] int CompareFoundNames(std::u16string_view a, std::u16string_view b);

// Order of a folder's children: folders before files, then the names, then the lower index. A
// strict total order, so every sort gives the same list.
struct ChildKey {
    std::u16string_view name;
    std::uint32_t index = 0;
    bool folder = false;
};
[[nodiscard]] bool ChildBefore(const ChildKey& a, const ChildKey& b);

}  // namespace velmora::engine::index
