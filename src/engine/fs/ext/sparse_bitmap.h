#pragma once
// A bit per inode for the enumeration's bookkeeping, allocated in 4 KiB chunks only where bits
// are set, so a volume of four billion inodes with a few thousand in use costs a few chunks.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmora::engine::fs::ext {

class SparseBitmap {
public:
    explicit SparseBitmap(std::uint64_t bits) : bits_(bits), chunks_((bits + kChunkBits - 1) / kChunkBits) {}

    [[nodiscard]] bool Test(std::uint64_t bit) const {
        if (bit >= bits_) return false;
        const auto& chunk = chunks_[bit / kChunkBits];
        if (!chunk) return false;
        const std::uint64_t within = bit % kChunkBits;
        return ((*chunk)[within / 64] >> (within % 64)) & 1u;
    }
    // Bits at or past the size are ignored.
    void Set(std::uint64_t bit) {
        if (bit >= bits_) return;
        auto& chunk = chunks_[bit / kChunkBits];
        if (!chunk) chunk = std::make_unique<Chunk>();
        const std::uint64_t within = bit % kChunkBits;
        (*chunk)[within / 64] |= std::uint64_t{1} << (within % 64);
    }

private:
    static constexpr std::uint64_t kChunkBits = 32768;
    using Chunk = std::array<std::uint64_t, kChunkBits / 64>;
    std::uint64_t bits_;
    std::vector<std::unique_ptr<Chunk>> chunks_;
};

}  // namespace velmora::engine::fs::ext
