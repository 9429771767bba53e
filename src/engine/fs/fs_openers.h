#pragma once
// The reader openers. Each sets `result` to ok first and returns the reader, or null with the
// reason: 14 no device; 13 the device went away; 2 another read failure after the format was
// recognised; 7 recognised but unusable; 6 not this format (also when a probe read failed before
// anything was recognised, so that a damaged sector does not hide a volume of another kind).
#include <memory>
#include <vector>

#include "core/engine_result.h"
#include "engine/fs/file_system.h"
#include "engine/io/block_device.h"

namespace velmora::engine::fs {

using FsOpener = std::unique_ptr<IFileSystem> (*)(std::shared_ptr<io::BlockDevice> device, Result& result);

// The openers in the order an unknown kind tries them, each with the kinds it owns. A reader not
// built yet is absent; its kinds then answer unsupported.
struct FsOpenerEntry {
    FsKind firstKind;
    FsKind lastKind;
    FsOpener open;
};
[[nodiscard]] const std::vector<FsOpenerEntry>& RegisteredOpeners();

}  // namespace velmora::engine::fs
