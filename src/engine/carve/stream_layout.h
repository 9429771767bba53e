#pragma once
// The ranges a pass carves, seen as one continuous stream: a file stored in free space may run
// from one free range straight into the next, as the clusters follow each other on the disk.
// Every part of the engine addresses data by stream ("logical") position and turns it into
// device ranges only when it reads. Immutable after construction; shared by all threads.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/carve/geometry_range.h"
#include "engine/fs/file_system.h"
#include "engine/io/block_device.h"
#include "engine/io/byte_range.h"

namespace velmora::engine::carve::detail {

// What a synchronous stream read met: zero-filled sectors (saturating), the first fatal device
// status (a lost device, access denied, ...; 0 none), and the device pieces whose bytes are not
// all the disk's although the device counted no sector (it lists counted ones among its bad
// ranges itself).
struct StreamReadStatus {
    std::uint32_t zeroFilled = 0;
    std::uint32_t fatalStatus = 0;
    std::vector<ByteRange> uncounted;
};

// A read whose bytes are not all the device's though no sector was counted (a failed bounce
// buffer, say): such bytes must not pass as intact.
[[nodiscard]] inline bool IsUncountedDamage(std::uint32_t status, std::uint32_t zeroFilledSectors) {
    return zeroFilledSectors == 0 && status != 0 && status != io::kStatusEndOfData;
}

// Adds without wrapping: a count that no longer fits stays at 0xFFFFFFFF.
[[nodiscard]] inline std::uint32_t SaturatingAdd(std::uint32_t a, std::uint32_t b) {
    return b > 0xFFFFFFFFu - a ? 0xFFFFFFFFu : a + b;
}

class StreamLayout {
public:
    // Ranges sorted, merged when they overlap or touch, cut to the device; empty means the whole
    // device.
    [[nodiscard]] static std::vector<ByteRange> FromRanges(std::vector<ByteRange> ranges, std::uint64_t deviceSize);

    StreamLayout() = default;
    // `extents` as FromRanges gives them: sorted, non-empty, neither overlapping nor touching.
    explicit StreamLayout(std::vector<ByteRange> extents);

    [[nodiscard]] const std::vector<ByteRange>& Extents() const { return extents_; }
    [[nodiscard]] std::uint64_t Total() const { return total_; }
    // Inside an extent: its stream position; in a gap: the start of the next extent (or Total).
    [[nodiscard]] std::uint64_t PhysicalToLogical(std::uint64_t deviceOffset) const;
    // At or past Total: the end of the last extent; 0 without extents.
    [[nodiscard]] std::uint64_t LogicalToPhysical(std::uint64_t position) const;
    // The device pieces of [position, position + length), clipped to the stream.
    [[nodiscard]] std::vector<fs::FileExtent> Ranges(std::uint64_t position, std::uint64_t length) const;
    // Reads [position, position + length) of the stream into `buffer`; returns the bytes covered.
    std::uint64_t ReadLogical(io::BlockDevice& device, std::uint64_t position, std::uint8_t* buffer,
                              std::uint64_t length, StreamReadStatus& status) const;

private:
    std::vector<ByteRange> extents_;
    std::vector<std::uint64_t> starts_;
    std::uint64_t total_ = 0;
};

[[nodiscard]] std::shared_ptr<const StreamLayout> MakeStreamLayout(std::vector<ByteRange> extents);

// Device offsets p with start <= p < end and p % step == phase may start a file.
struct ScanRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint32_t step = 1;
    std::uint64_t phase = 0;

    bool operator==(const ScanRange&) const = default;
};

// The tested positions of the extents: the geometry's cluster grid where a geometry range covers
// them, else the default step (512 when 0) at the default offset's phase.
[[nodiscard]] std::vector<ScanRange> BuildScanSegments(const std::vector<ByteRange>& extents,
                                                       std::vector<GeometryRange> geometry, std::uint32_t step,
                                                       std::uint64_t offset);
// The first range of the (ordered) plan that ends past device offset `d`: the one holding it, where
// any does; end() when none.
[[nodiscard]] std::vector<ScanRange>::const_iterator RangeFrom(const std::vector<ScanRange>& plan, std::uint64_t d);
// The first tested position at or after `position`, or Total.
[[nodiscard]] std::uint64_t NextScanPosition(const StreamLayout& layout, const std::vector<ScanRange>& plan,
                                             std::uint64_t position);
// The first value >= `value` with value % step == phase; false when it would pass 2^64.
[[nodiscard]] bool RaiseToPhase(std::uint64_t value, std::uint32_t step, std::uint64_t phase, std::uint64_t& out);

}  // namespace velmora::engine::carve::detail
