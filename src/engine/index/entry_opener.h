#pragma once
// How an index entry's data is read back: the index stores an opener id and a key per entry, and
// the opener registered under that id turns the key into bytes (one opener per imported file
// system, one per carving run).
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/fs/file_system.h"
#include "engine/recover/byte_source.h"

namespace velmora::engine::index {

// One piece of an entry's data in file order: the offset is from the start of the opener's volume
// (from the device start for an opener over a whole device), 0 for a sparse piece.
using EntryExtent = fs::FileExtent;

// Called from any thread at once (scan, previews, recovery); implementations serialise what they
// share themselves.
class IEntryOpener {
public:
    virtual ~IEntryOpener() = default;
    // Null when the entry cannot be opened.
    [[nodiscard]] virtual std::unique_ptr<recover::ByteSource> Open(std::uint64_t key) = 0;
    // Empty when unknown.
    [[nodiscard]] virtual std::vector<EntryExtent> Extents(std::uint64_t key) = 0;
};

}  // namespace velmora::engine::index
