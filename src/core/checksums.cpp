/*
 * Calculates checksums over byte buffers. Crc32 and Crc32c each pick a routine by CPU feature on
 * their first non-empty call and keep its pointer for the rest of the process. The table routines
 * are the portable choice: they share one slicing loop and differ only in the tables passed to it,
 * which are built on first use. That loop works on the raw register, the complement of a finished
 * CRC, so its wrappers invert on entry and on exit.
 */
#include "core/checksums.h"

#include <bit>
#include <cstring>

#include "core/checksums_paths.h"

namespace velmora::core {
namespace {

std::uint32_t LoadLe32(const std::uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t value;
        // memcpy allows an unaligned address; the other branch builds the same value from single
        // bytes.
        std::memcpy(&value, p, sizeof value);
        return value;
    } else {
        return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
}

using CrcFunction = std::uint32_t (*)(const void*, std::uint64_t, std::uint32_t);

CrcFunction ChooseCrc32() {
    return detail::CpuHasCarrylessMultiply() ? &detail::Crc32ByCarrylessMultiply : &detail::Crc32ByTables;
}

CrcFunction ChooseCrc32c() {
    return detail::CpuHasCrc32cInstruction() ? &detail::Crc32cByInstruction : &detail::Crc32cByTables;
}

}  // namespace

std::array<std::uint32_t, 2048> Crc32TableSlicing8(std::uint32_t reflectedPolynomial) {
    std::array<std::uint32_t, 2048> tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // Eight shift steps, one per bit of the index. Index 128 shifts down to 1 in seven steps
        // and the eighth leaves the polynomial itself, so tables[128] equals it.
        for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ ((c & 1u) != 0 ? reflectedPolynomial : 0u);
        tables[i] = c;
    }
    // Each table is computed from the one before it and from table 0, so k has to rise.
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::size_t i = 0; i < 256; ++i) {
            const std::uint32_t before = tables[(k - 1) * 256 + i];
            tables[k * 256 + i] = (before >> 8) ^ tables[before & 0xFFu];
        }
    }
    return tables;
}

namespace detail {

const SlicingTables& Crc32Tables() {
    static const SlicingTables tables = Crc32TableSlicing8(kCrc32Polynomial);
    return tables;
}

const SlicingTables& Crc32cTables() {
    static const SlicingTables tables = Crc32TableSlicing8(kCrc32cPolynomial);
    return tables;
}

std::uint32_t UpdateSlicing8(const SlicingTables& tables, std::uint32_t reg, const std::uint8_t* data,
                             std::uint64_t length) {
    const std::uint32_t* t = tables.data();
    // Whole blocks of 8 go through all eight tables, the rest byte by byte through table 0: a
    // length of 20 takes two blocks and four single bytes.
    while (length >= 8) {
        // The register is mixed into the first four bytes only. The first byte has seven more
        // behind it in the block and so uses table 7; the last has none and uses table 0.
        const std::uint32_t low = LoadLe32(data) ^ reg;
        const std::uint32_t high = LoadLe32(data + 4);
        reg = t[7 * 256 + (low & 0xFFu)] ^ t[6 * 256 + ((low >> 8) & 0xFFu)] ^ t[5 * 256 + ((low >> 16) & 0xFFu)] ^
              t[4 * 256 + (low >> 24)] ^ t[3 * 256 + (high & 0xFFu)] ^ t[2 * 256 + ((high >> 8) & 0xFFu)] ^
              t[1 * 256 + ((high >> 16) & 0xFFu)] ^ t[high >> 24];
        data += 8;
        length -= 8;
    }
    while (length-- > 0) reg = (reg >> 8) ^ t[(reg ^ *data++) & 0xFFu];
    return reg;
}

std::uint32_t Crc32ByTables(const void* data, std::uint64_t length, std::uint32_t previous) {
    if (length == 0) return previous;
    // Inverting previous restores the register where the last call left it; a previous of 0 starts
    // it at all ones.
    return ~UpdateSlicing8(Crc32Tables(), ~previous, static_cast<const std::uint8_t*>(data), length);
}

std::uint32_t Crc32cByTables(const void* data, std::uint64_t length, std::uint32_t previous) {
    if (length == 0) return previous;
    return ~UpdateSlicing8(Crc32cTables(), ~previous, static_cast<const std::uint8_t*>(data), length);
}

}  // namespace detail

std::uint32_t Crc32(const void* data, std::uint64_t length, std::uint32_t previous) {
    if (length == 0) return previous;
    // The choice depends on the CPU, so both candidates must return identical values, chained
    // calls included.
    static const CrcFunction chosen = ChooseCrc32();
    return chosen(data, length, previous);
}

std::uint32_t Crc32c(const void* data, std::uint64_t length, std::uint32_t previous) {
    if (length == 0) return previous;
    static const CrcFunction chosen = ChooseCrc32c();
    return chosen(data, length, previous);
}

std::uint32_t ExfatBootChecksum(const std::uint8_t* sectors, std::uint32_t bytesPerSector) {
    std::uint32_t sum = 0;
    // The caller must supply this many readable bytes: 5632 for 512-byte sectors.
    const std::uint64_t total = 11ull * bytesPerSector;
    for (std::uint64_t i = 0; i < total; ++i) {
        // Main boot sector VolumeFlags (106, 107) and PercentInUse (112) change while the volume
        // is in use without the checksum being rewritten.
        if (i == 106 || i == 107 || i == 112) continue;
        // Rotating before each addition makes the sum depend on byte order; it wraps modulo 2^32.
        // Bytes 1 then 2 at the start give 0x80000002.
        sum = std::rotr(sum, 1) + sectors[i];
    }
    return sum;
}

std::uint32_t Adler32(const void* data, std::uint64_t length, std::uint32_t previous) {
    constexpr std::uint32_t kModulus = 65521;
    constexpr std::uint64_t kRun = 5552;  // the most bytes before the sums could overflow 32 bits
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint32_t a = previous & 0xFFFF;
    std::uint32_t b = previous >> 16;
    while (length > 0) {
        const std::uint64_t n = length < kRun ? length : kRun;
        for (std::uint64_t i = 0; i < n; ++i) {
            a += p[i];
            b += a;
        }
        // Reducing once per run instead of once per byte is enough because kRun bounds the growth
        // of both sums.
        a %= kModulus;
        b %= kModulus;
        p += n;
        length -= n;
    }
    // One byte of 97 from the starting value 1 makes both sums 98, giving 0x00620062. With length
    // 0 the halves are rejoined and previous comes back unchanged.
    return b << 16 | a;
}

}  // namespace velmora::core
