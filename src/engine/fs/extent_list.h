#pragma once
// The piece lists readers serve their data through (FileExtent, in file order): how they are
// built, and what a list says of the file it serves. Stored pieces are read from the volume,
// holes are zeros the format declares (sparse runs, unwritten extents, bytes past a valid data
// length), missing pieces are zeros the reader makes up where it cannot find the data.
#include <cstdint>
#include <vector>

#include "engine/fs/file_system.h"

namespace velmora::engine::fs {

[[nodiscard]] inline FileExtent StoredPiece(std::uint64_t deviceOffset, std::uint64_t length) {
    return {deviceOffset, length, 0, 0};
}
[[nodiscard]] inline FileExtent HolePiece(std::uint64_t length) { return {0, length, 1, 0}; }
[[nodiscard]] inline FileExtent MissingPiece(std::uint64_t length) { return {0, length, 1, 1}; }

// Appends `piece`, joined to the last one where it continues it: a hole after a hole, missing
// bytes after missing bytes, stored bytes that follow the last ones on the device. Empty pieces
// are left out.
void AppendPiece(std::vector<FileExtent>& pieces, const FileExtent& piece);

// Appends `length` bytes stored at `deviceOffset`, of which those past `deviceSize` (a volume
// larger than the disk or image holding it) are missing: the device has nothing there to read.
void AppendStoredOnDevice(std::vector<FileExtent>& pieces, std::uint64_t deviceOffset, std::uint64_t length,
                          std::uint64_t deviceSize);

// Of the first `size` bytes the pieces serve, those that are missing.
[[nodiscard]] std::uint64_t MissingBytes(const std::vector<FileExtent>& pieces, std::uint64_t size);

}  // namespace velmora::engine::fs
