#pragma once
// Opens a file-system reader on a volume device, by kind or, for an unknown kind, by trying the
// readers in turn.
#include <memory>

#include "core/engine_result.h"
#include "engine/fs/file_system.h"
#include "engine/fs/fs_openers.h"
#include "engine/io/block_device.h"

namespace velmora::engine::index {

// Kind 1 opens NTFS, 2-4 FAT, 5 exFAT, 6-8 ext. Any other kind tries NTFS, exFAT, FAT and ext in
// this order and stops at the first reader that opens, or at the first opener that reports a read
// error (2, only once it recognised its format) or a lost device (13), passing that result on; when
// none recognises the volume the result is unsupported (6). An empty device gives internal (14).
[[nodiscard]] std::unique_ptr<fs::IFileSystem> OpenFileSystemOfKind(std::shared_ptr<io::BlockDevice> device,
                                                                    fs::FsKind kind, Result& result);

namespace detail {
// The same rules over a given opener list (tests script the openers).
[[nodiscard]] std::unique_ptr<fs::IFileSystem> OpenWithOpeners(const std::shared_ptr<io::BlockDevice>& device,
                                                               fs::FsKind kind,
                                                               const std::vector<fs::FsOpenerEntry>& openers,
                                                               Result& result);
}  // namespace detail

}  // namespace velmora::engine::index
