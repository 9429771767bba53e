#pragma once
// The carved stream's bytes as repair reads them: trial joins jump back and forth over a few
// megabytes around a break, so the bytes stay at hand in blocks. Where the pass still holds the
// segment that has them, they are taken from it in place; elsewhere they are read into blocks whose
// buffers are used again once the most recent ones fill the budget.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/carve/segment.h"
#include "engine/carve/stream_layout.h"
#include "engine/io/block_device.h"

namespace velmora::engine::carve::detail {

class StreamIndex;

class RepairReader {
public:
    // Thrown when the device failed for good: nothing more is read. The status is in `fatal`.
    struct FatalRead {};

    // `index` (the pass's) or else `held` (its caller's, may be empty) give the segments held at a
    // stream position, read in place.
    RepairReader(const StreamLayout& layout, io::BlockDevice& device, StreamIndex* index,
                 std::function<std::shared_ptr<const Segment>(std::uint64_t)> held, std::uint32_t& fatal);

    // Up to `want` bytes of the stream at `position` (fewer only at its end): in place where one
    // block has them all, else copied into `scratch` (at least `want` bytes long).
    std::uint64_t View(std::uint64_t position, std::uint64_t want, std::uint8_t* scratch, const std::uint8_t*& bytes);

private:
    struct Block {
        std::uint64_t start = 0;
        std::uint64_t length = 0;
        const std::uint8_t* data = nullptr;
        std::shared_ptr<const Segment> held;  // a segment of the pass, or null: read into `own`
        ReadBuffer own;
        std::uint64_t lastUse = 0;
    };

    [[nodiscard]] const Block* BlockAt(std::uint64_t position);
    [[nodiscard]] const Block* HeldBlock(std::uint64_t position);
    [[nodiscard]] const Block& ReadBlock(std::uint64_t position);
    // The least recently used block of the kind, to be replaced; null while the budget allows more.
    [[nodiscard]] Block* Evictable(bool held, std::size_t budget);

    const StreamLayout& layout_;
    io::BlockDevice& device_;
    StreamIndex* index_;
    std::function<std::shared_ptr<const Segment>(std::uint64_t)> held_;
    std::uint32_t& fatal_;
    std::uint64_t total_;
    std::vector<Block> blocks_;
    std::uint64_t uses_ = 0;
};

}  // namespace velmora::engine::carve::detail
