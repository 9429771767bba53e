/*
 * Builds a file's extent list in file order, merging pieces that continue one another, and counts
 * the missing bytes by walking that same order.
 */
#include "engine/fs/extent_list.h"

#include <algorithm>

namespace velmora::engine::fs {

void AppendPiece(std::vector<FileExtent>& pieces, const FileExtent& piece) {
    if (piece.length == 0) return;
    if (!pieces.empty()) {
        FileExtent& last = pieces.back();
        // Sparse pieces merge on an equal missing flag alone, which keeps holes and lost data
        // apart for MissingBytes. Stored pieces must touch on the device: 4096 bytes at 8192
        // continue at 12288.
        const bool continues = last.sparse != 0
                                   ? piece.sparse != 0 && last.missing == piece.missing
                                   : piece.sparse == 0 && last.deviceOffset + last.length == piece.deviceOffset;
        if (continues && last.length <= ~std::uint64_t{0} - piece.length) {
            last.length += piece.length;
            return;
        }
    }
    pieces.push_back(piece);
}

void AppendStoredOnDevice(std::vector<FileExtent>& pieces, std::uint64_t deviceOffset, std::uint64_t length,
                          std::uint64_t deviceSize) {
    // A run of 100 bytes at 950 on a 1000-byte device gives 50 stored and 50 missing; AppendPiece
    // drops whichever part is empty.
    const std::uint64_t stored = deviceOffset < deviceSize ? std::min(length, deviceSize - deviceOffset) : 0;
    AppendPiece(pieces, StoredPiece(deviceOffset, stored));
    AppendPiece(pieces, MissingPiece(length - stored));
}

std::uint64_t MissingBytes(const std::vector<FileExtent>& pieces, std::uint64_t size) {
    std::uint64_t missing = 0;
    std::uint64_t at = 0;
    for (const FileExtent& piece : pieces) {
        if (at >= size) break;
        const std::uint64_t length = std::min(piece.length, size - at);
        if (piece.missing != 0) missing += length;
        at += length;
    }
    return missing;
}

}  // namespace velmora::engine::fs
