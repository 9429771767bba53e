#pragma once
// A second look at an ext superblock found in raw bytes (the partition search's detector): reads
// the superblock, group descriptor 0, the root inode and the root directory's first block through
// a read callback, with no device and no reader, and says whether they hold together.
#include <cstdint>
#include <functional>
#include <string>

namespace velmora::engine::fs::ext {

enum class SecondCheck : std::uint8_t {
    NoSuperblock = 0,  // no valid primary superblock at volumeStart + 1024
    Confirmed = 1,     // the root directory is where the metadata says
    Doubtful = 2,      // a valid superblock whose deeper metadata does not hold together
};

// Reads `length` bytes at absolute `offset` of the probed disk or image; true when all were read.
using ExtProbeReadFn = std::function<bool(std::uint64_t offset, void* buffer, std::uint64_t length)>;

// `volumeStart` is the volume's first byte on the probed disk. `label`, when given, receives the
// superblock's label once the superblock is valid. Reads at most the superblock, one descriptor
// block, one inode, eight mapping blocks and one directory block. Never throws.
[[nodiscard]] SecondCheck CheckVolume(const ExtProbeReadFn& read, std::uint64_t volumeStart, std::wstring* label);

}  // namespace velmora::engine::fs::ext
