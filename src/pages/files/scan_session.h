#pragma once
// A saved scan brought back: the session file of the source read into a new index, its openers
// registered again in their saved order (so that the entries' opener ids mean what they meant),
// the carved entries made readable, and a FileScan whose flags say how far it had come. An
// unfinished deep or full scan that had reached carving continues from its carve position; any
// other unfinished scan starts over on its next run.
#include <memory>
#include <string>

#include "core/engine_result.h"
#include "engine/index/file_index.h"
#include "engine/io/block_device.h"
#include "engine/session/session_store.h"
#include "pages/files/file_scan.h"

namespace velmora::pages::files {

struct LoadedScan {
    Result result;
    std::shared_ptr<engine::index::FileIndex> index;
    std::shared_ptr<FileScan> scan;  // none unless the result is 0
    engine::session::SessionHeader header;
};

// Runs on a worker. `lostFilesName` renames the index's root folder (kept when empty);
// `volumeFolderFormat` names the per-volume folders of a scan that starts over ("Partition {0}
// ({1})" when empty). 14 without source or store; else the store's Load result.
[[nodiscard]] LoadedScan LoadScanSession(const std::shared_ptr<engine::io::BlockDevice>& source,
                                         const engine::session::SessionStore* store, const std::wstring& lostFilesName,
                                         const std::wstring& volumeFolderFormat);

}  // namespace velmora::pages::files
