// Hardware paths of the two CRCs on x86-64, chosen at run time so that the build needs no
// processor flags: CRC-32 folds 64-byte blocks with carry-less multiplication (PCLMULQDQ),
// CRC-32C uses the SSE4.2 crc32 instruction. Both end on the slicing-by-8 tables, so every path
// gives the same value as the table path.
#include <cstring>

#include "core/checksums_paths.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define VELMORA_CRC_X86 1
#include <emmintrin.h>
#include <nmmintrin.h>
#include <wmmintrin.h>
#else
#define VELMORA_CRC_X86 0
#endif

namespace velmora::core::detail {

#if VELMORA_CRC_X86

namespace {

// x^n mod P in the reflected form (bit 31 - i holds the coefficient of x^i): multiplying by x
// is a right shift, reduced by the polynomial when the x^31 coefficient falls out.
std::uint64_t ReflectedPowerOfX(std::uint32_t reflectedPolynomial, unsigned n) {
    std::uint32_t value = 0x80000000u;
    for (unsigned i = 0; i < n; ++i) value = (value >> 1) ^ ((value & 1u) != 0 ? reflectedPolynomial : 0u);
    return value;
}

// Folding a 128-bit block A = Ahi*x^64 + Alo forward by D bits replaces it with
// Ahi*(x^(D+31) mod P)*x^33 + Alo*(x^(D-33) mod P)*x^33, which is congruent and fits in 128 bits.
// In the reflected layout of a loaded block the low quadword holds Ahi and the carry-less product
// of a reflected 64-bit and a reflected 32-bit value is exactly that reflected 128-bit term.
struct FoldConstants {
    std::uint64_t lowTimes;   // multiplies the low quadword: x^(D+31) mod P
    std::uint64_t highTimes;  // multiplies the high quadword: x^(D-33) mod P
};

FoldConstants MakeFold(std::uint32_t reflectedPolynomial, unsigned distanceBits) {
    return {ReflectedPowerOfX(reflectedPolynomial, distanceBits + 31),
            ReflectedPowerOfX(reflectedPolynomial, distanceBits - 33)};
}

struct Crc32Folds {
    FoldConstants by512;
    FoldConstants by128;
};

const Crc32Folds& Crc32FoldConstants() {
    static const Crc32Folds folds{MakeFold(kCrc32Polynomial, 512), MakeFold(kCrc32Polynomial, 128)};
    return folds;
}

__attribute__((target("pclmul,sse2"))) inline __m128i Load128(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i block, __m128i constants, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(block, constants, 0x00);
    const __m128i high = _mm_clmulepi64_si128(block, constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

__attribute__((target("pclmul,sse2"))) inline __m128i Constants(const FoldConstants& fold) {
    return _mm_set_epi64x(static_cast<long long>(fold.highTimes), static_cast<long long>(fold.lowTimes));
}

}  // namespace

bool CpuHasCarrylessMultiply() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}

__attribute__((target("pclmul,sse2"))) std::uint32_t Crc32ByCarrylessMultiply(const void* data, std::uint64_t length,
                                                                               std::uint32_t previous) {
    // Below four blocks the set-up costs more than the tables.
    if (length < 64) return Crc32ByTables(data, length, previous);
    const auto* p = static_cast<const std::uint8_t*>(data);
    const Crc32Folds& folds = Crc32FoldConstants();
    const __m128i by512 = Constants(folds.by512);
    const __m128i by128 = Constants(folds.by128);

    // A starting register r equals a zero register with r XORed into the first four bytes.
    __m128i x0 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(static_cast<int>(~previous)));
    __m128i x1 = Load128(p + 16);
    __m128i x2 = Load128(p + 32);
    __m128i x3 = Load128(p + 48);
    p += 64;
    length -= 64;
    while (length >= 64) {
        x0 = Fold(x0, by512, Load128(p));
        x1 = Fold(x1, by512, Load128(p + 16));
        x2 = Fold(x2, by512, Load128(p + 32));
        x3 = Fold(x3, by512, Load128(p + 48));
        p += 64;
        length -= 64;
    }
    __m128i x = Fold(x0, by128, x1);
    x = Fold(x, by128, x2);
    x = Fold(x, by128, x3);
    while (length >= 16) {
        x = Fold(x, by128, Load128(p));
        p += 16;
        length -= 16;
    }
    // The last block is congruent to everything read so far: its CRC from a zero register is the
    // register of the whole prefix.
    std::uint8_t last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x);
    std::uint32_t reg = UpdateSlicing8(Crc32Tables(), 0, last, sizeof last);
    reg = UpdateSlicing8(Crc32Tables(), reg, p, length);
    return ~reg;
}

bool CpuHasCrc32cInstruction() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
}

__attribute__((target("sse4.2"))) std::uint32_t Crc32cByInstruction(const void* data, std::uint64_t length,
                                                                     std::uint32_t previous) {
    if (length == 0) return previous;
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint32_t reg = ~previous;
#if defined(__x86_64__)
    std::uint64_t wide = reg;
    while (length >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        wide = _mm_crc32_u64(wide, word);
        p += 8;
        length -= 8;
    }
    reg = static_cast<std::uint32_t>(wide);
#endif
    while (length >= 4) {
        std::uint32_t word;
        std::memcpy(&word, p, sizeof word);
        reg = _mm_crc32_u32(reg, word);
        p += 4;
        length -= 4;
    }
    while (length-- > 0) reg = _mm_crc32_u8(reg, *p++);
    return ~reg;
}

#else  // not x86 with a GCC-compatible compiler: the table paths serve alone

bool CpuHasCarrylessMultiply() { return false; }
std::uint32_t Crc32ByCarrylessMultiply(const void* data, std::uint64_t length, std::uint32_t previous) {
    return Crc32ByTables(data, length, previous);
}
bool CpuHasCrc32cInstruction() { return false; }
std::uint32_t Crc32cByInstruction(const void* data, std::uint64_t length, std::uint32_t previous) {
    return Crc32cByTables(data, length, previous);
}

#endif

}  // namespace velmora::core::detail

#undef VELMORA_CRC_X86
