#pragma once
// The one-request hand-off by which the partitions page asks the files page to scan a partition
// when that page is next shown. UI thread only.
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/io/block_device.h"

namespace velmora::pages {

struct FilesScanRequest {
    std::shared_ptr<engine::io::BlockDevice> source;
    std::uint8_t mode = 0;  // 1 deep, 2 full, anything else quick
};

// At most one request; a new one replaces one still pending.
[[nodiscard]] std::optional<FilesScanRequest>& PendingFilesScan();

}  // namespace velmora::pages
