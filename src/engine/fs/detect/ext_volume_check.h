#pragma once
// The ext detector's second look: reads the superblock, group descriptor 0, the root directory's
// inode and its first block through the probe read callback, without opening a reader.
// The ext reader has the same check over its own superblock, descriptor, inode, block-map and
// directory parsers; this one carries only the parts the check needs.
#include <cstdint>
#include <string>

#include "engine/fs/detect/probe.h"

namespace velmora::engine::fs::detect {

enum class ExtSecondCheck : std::uint8_t {
    NoSuperblock = 0,  // no valid primary superblock: the detector keeps its own opinion
    Confirmed = 1,     // the root directory lies where the metadata says
    Doubtful = 2,      // the superblock is valid but the deeper metadata does not hold together
};

// `volumeStart` is the candidate volume's byte offset (its superblock 1 KiB further). When
// `label` is not null and the superblock is valid it receives the superblock's volume name.
// Never throws.
[[nodiscard]] ExtSecondCheck CheckExtVolume(const ProbeReadFn& read, std::uint64_t volumeStart,
                                            std::wstring* label) noexcept;

}  // namespace velmora::engine::fs::detect
