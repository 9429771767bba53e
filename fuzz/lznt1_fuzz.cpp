// LZNT1 decoding of one compression unit. Byte 0 picks the unit size (4 KiB to 64 KiB); the rest
// is the compressed unit. Output stays inside the unit, bytes not produced are zero, and decoding
// is deterministic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/fs/ntfs/lznt1.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t unit = 4096 * (1 + data[0] % 16);
    std::vector<std::uint8_t> first(unit + 64, 0xA5), second(unit, 0x5A);
    const std::uint64_t produced = velmora::engine::fs::ntfs::DecodeLznt1Unit(data + 1, size - 1, first.data(), unit);
    const std::uint64_t again = velmora::engine::fs::ntfs::DecodeLznt1Unit(data + 1, size - 1, second.data(), unit);
    if (produced > unit || produced != again) std::abort();
    for (std::size_t i = 0; i < unit; ++i)
        if (first[i] != second[i] || (i >= produced && first[i] != 0)) std::abort();
    for (std::size_t i = unit; i < first.size(); ++i)
        if (first[i] != 0xA5) std::abort();
    return 0;
}
