#pragma once
#include <sys/stat.h>

#include <cstdint>

namespace velmora::platform::posix {

// The open file behind `fd` opened anew (never the path): /proc/self/fd/N leads to the very
// inode the descriptor holds, even after the name was replaced. -1 on failure (errno set).
[[nodiscard]] int ReopenDescriptor(int fd, int flags);

// A file located without following links (an O_PATH descriptor and its stat) opened for reading
// through that descriptor, non-blocking while it opens (a drive without medium answers at once),
// and refused with 5 when the opened file is not the located one. The descriptor, or -1 with
// `error`.
[[nodiscard]] int OpenLocatedForReading(int located, const struct stat& st, std::uint32_t& error);

}  // namespace velmora::platform::posix
