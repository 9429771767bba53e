#pragma once
// When the write gate last wrote to each whole source (a disk or an image file) in this run, so
// that what was read from a source before can be known to be from before the write: the identity
// of a disk stays what it was, and a reader cannot tell its copy is out of date from the disk
// itself. A commit counts once any of its sectors was written, whether it held, was rolled back or
// stopped half-way. Any thread; nothing here throws.
#include <cstddef>
#include <cstdint>

#include "engine/io/source_info.h"

namespace velmora::engine::safety {

// At most this many whole sources are told apart; a write to any further one is taken as a write
// to every source from then on.
inline constexpr std::size_t kMaxWrittenSources = 256;

// Notes the current system time (FILETIME) as the last write to the whole source that `written`
// shows (itself, or the disk or image file a partition of it lies on). The gate calls it at the
// end of every commit that wrote.
void NoteSourceWritten(const io::SourceInfo& written) noexcept;
// The system time (FILETIME) at the end of the last commit in this run that wrote to the whole
// source `source` shows; 0 when none did (and for a source held in memory, which no commit writes).
[[nodiscard]] std::uint64_t LastWriteTo(const io::SourceInfo& source) noexcept;

}  // namespace velmora::engine::safety
