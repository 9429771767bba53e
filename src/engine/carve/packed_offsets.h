#pragma once
// Increasing offsets kept compactly: each as its distance from the one before, seven bits a byte,
// with every 64th value marked for lookups. A walk over a large archive notes one offset per record
// (a cut backup of a million small files: a million offsets in about two megabytes), and the pass
// asks about each header it meets whether it is one of them.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velmora::engine::carve {

class PackedOffsets {
public:
    // Most bytes the distances take; an offset that would need more is not added.
    static constexpr std::size_t kMaxBytes = 16u << 20;

    // Adds `offset`, which must lie past the last one added; false (nothing added) when it does not,
    // or when the list is full.
    bool Add(std::uint64_t offset);
    [[nodiscard]] bool Contains(std::uint64_t offset) const;
    [[nodiscard]] bool Empty() const { return count_ == 0; }
    [[nodiscard]] std::uint64_t Count() const { return count_; }
    [[nodiscard]] std::uint64_t Last() const { return last_; }
    // Calls `visit` with each offset, in increasing order, while it answers true.
    template <typename Visit>
    void ForEach(Visit&& visit) const;

private:
    static constexpr std::uint64_t kMarkEvery = 64;

    // The distance stored at `at`, moving `at` past it.
    [[nodiscard]] std::uint64_t Next(std::size_t& at) const;

    std::vector<std::uint8_t> bytes_;
    // Every 64th offset and where the distance after it begins.
    std::vector<std::pair<std::uint64_t, std::size_t>> marks_;
    std::uint64_t count_ = 0;
    std::uint64_t last_ = 0;
};

template <typename Visit>
void PackedOffsets::ForEach(Visit&& visit) const {
    std::size_t at = 0;
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < count_; ++i) {
        value += Next(at);
        if (!visit(value)) return;
    }
}

}  // namespace velmora::engine::carve
