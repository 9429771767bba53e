#include "engine/carve/repair/repair_reader.h"

#include <algorithm>
#include <cstring>

#include "engine/carve/stream_index.h"

namespace velmora::engine::carve::detail {
namespace {

constexpr std::uint64_t kReadBlock = 1024 * 1024;
// A pass that repairs searches on every parse worker at once, each with a reader of its own: eight
// blocks hold the few megabytes the joins around a break jump over (32 had a pass over cut files
// peak at 274 MiB).
constexpr std::size_t kReadBlocks = 8;
// Held segments are large: a couple at a time, so that repair does not keep them alive past their
// turn.
constexpr std::size_t kHeldBlocks = 2;

}  // namespace

RepairReader::RepairReader(const StreamLayout& layout, io::BlockDevice& device, StreamIndex* index,
                           std::function<std::shared_ptr<const Segment>(std::uint64_t)> held, std::uint32_t& fatal)
    : layout_(layout), device_(device), index_(index), held_(std::move(held)), fatal_(fatal), total_(layout.Total()) {}

std::uint64_t RepairReader::View(std::uint64_t position, std::uint64_t want, std::uint8_t* scratch,
                                 const std::uint8_t*& bytes) {
    bytes = scratch;
    std::uint64_t got = 0;
    while (got < want) {
        const std::uint64_t at = position + got;
        if (at >= total_) break;
        const Block* block = BlockAt(at);
        if (block == nullptr) break;
        const std::uint64_t into = at - block->start;
        const std::uint64_t n = std::min(want - got, block->length - into);
        if (got == 0 && n == want) {
            bytes = block->data + into;
            return n;
        }
        std::memcpy(scratch + got, block->data + into, n);
        got += n;
    }
    return got;
}

const RepairReader::Block* RepairReader::BlockAt(std::uint64_t position) {
    ++uses_;
    for (Block& b : blocks_) {
        if (position >= b.start && position - b.start < b.length) {
            b.lastUse = uses_;
            return &b;
        }
    }
    if (const Block* held = HeldBlock(position)) return held;
    const Block& read = ReadBlock(position);
    return read.length > position - read.start ? &read : nullptr;
}

const RepairReader::Block* RepairReader::HeldBlock(std::uint64_t position) {
    std::shared_ptr<const Segment> segment;
    if (index_ != nullptr) {
        segment = index_->HeldAt(position);
    } else if (held_) {
        segment = held_(position);
    }
    if (!segment || position < segment->start || position - segment->start >= segment->data.size()) return nullptr;
    Block* slot = Evictable(true, kHeldBlocks);
    if (slot == nullptr) slot = &blocks_.emplace_back();
    slot->start = segment->start;
    slot->length = segment->data.size();
    slot->data = segment->data.data();
    slot->held = std::move(segment);
    slot->own = ReadBuffer();
    slot->lastUse = uses_;
    return slot;
}

const RepairReader::Block& RepairReader::ReadBlock(std::uint64_t position) {
    Block* slot = Evictable(false, kReadBlocks);
    if (slot == nullptr) slot = &blocks_.emplace_back();
    slot->start = position / kReadBlock * kReadBlock;
    slot->length = 0;
    slot->lastUse = uses_;
    const std::uint64_t length = std::min(kReadBlock, total_ - slot->start);
    if (slot->own.size() < length) slot->own = ReadBuffer(length);
    // Unreadable sectors come as zeros; a device that is gone ends the repair.
    std::uint64_t done = 0;
    for (const fs::FileExtent& r : layout_.Ranges(slot->start, length)) {
        const io::ReadResult result = device_.Read(r.deviceOffset, slot->own.data() + done, r.length);
        if (io::IsFatalReadStatus(result.status)) {
            fatal_ = result.status;
            throw FatalRead{};
        }
        done += r.length;
    }
    slot->length = done;
    slot->data = slot->own.data();
    return *slot;
}

RepairReader::Block* RepairReader::Evictable(bool held, std::size_t budget) {
    Block* oldest = nullptr;
    std::size_t count = 0;
    for (Block& b : blocks_) {
        if ((b.held != nullptr) != held) continue;
        ++count;
        if (oldest == nullptr || b.lastUse < oldest->lastUse) oldest = &b;
    }
    if (count < budget) return nullptr;
    oldest->held.reset();
    return oldest;
}

}  // namespace velmora::engine::carve::detail
