#pragma once
// When the write gate last wrote to each whole source (a disk or an image file), so that what was
// read from a source before can be known to be from before the write: the identity of a disk stays
// what it was, and a reader cannot tell its copy is out of date from the disk itself. A commit
// counts once any of its sectors was written, whether it held, was rolled back or stopped half-way.
// This run's commits are noted as they end; earlier runs' are told by the backups the gate kept of
// the sectors they replaced. Any thread; nothing here throws.
#include <cstddef>
#include <cstdint>

#include "engine/io/source_info.h"

namespace velmora::engine::safety {

// At most this many whole sources are told apart; a write to any further one is taken as a write
// to every source from then on.
inline constexpr std::size_t kMaxWrittenSources = 256;
// At most this many backups, the newest, are read for the sources they name; each further one
// counts as a write to every source at the time of its file.
inline constexpr std::size_t kMaxBackupsRead = 512;

// Notes the current system time (FILETIME) as the last write to the whole source that `written`
// shows (itself, or the disk or image file a partition of it lies on). The gate calls it at the
// end of every commit that wrote.
void NoteSourceWritten(const io::SourceInfo& written) noexcept;
// The system time (FILETIME) of the last write to the whole source `source` shows: the end of the
// last commit in this run that wrote to it, or the making of the newest backup in the backups
// folder of a write to it (in any run, as the disk's identity or the image file's path tells); 0
// when neither knows of one (and for a source held in memory, which no commit writes). Reads the
// backups' headers: not for the UI thread.
[[nodiscard]] std::uint64_t LastWriteTo(const io::SourceInfo& source) noexcept;

}  // namespace velmora::engine::safety
