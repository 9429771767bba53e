#pragma once
// Mounting an exFAT volume read-only: find a boot region that passes its checks (main, else a
// backup), then learn from the root directory the volume label, the up-case table and the
// allocation bitmap. What it learns never changes afterwards, so the reader shares it freely.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/engine_result.h"
#include "engine/fs/exfat/exfat_boot.h"
#include "engine/fs/exfat/exfat_fat_table.h"
#include "engine/fs/exfat/exfat_layout.h"
#include "engine/io/bitmap.h"
#include "engine/io/block_device.h"

namespace velmora::engine::fs::exfat {

struct ExfatMount {
    std::shared_ptr<io::BlockDevice> device;
    ExfatBootParams boot;
    ExfatGeometry geometry;
    std::unique_ptr<FatTable> fat;  // the active FAT; internally locked
    std::wstring label;
    Bitmap inUse;  // bit i: cluster i + 2 is allocated; valid only when bitmapLoaded
    bool bitmapLoaded = false;
    std::uint64_t usedClusters = 0;
    std::vector<std::uint16_t> upcase;  // 65,536 entries, or empty without a usable table
    std::vector<ClusterRun> rootRuns;
    std::uint64_t rootLength = 0;

    [[nodiscard]] const Bitmap* InUse() const { return bitmapLoaded ? &inUse : nullptr; }
    [[nodiscard]] const std::vector<std::uint16_t>* Upcase() const { return upcase.empty() ? nullptr : &upcase; }
};

// Where each try to find a boot region looked: sector 0 with any sector size, then the backup at
// sector 12 for 512, 1,024, 2,048 and 4,096-byte sectors.
struct BootRegionProbe {
    bool found = false;
    ExfatBootParams params;
    bool sawExfat = false;    // a sector carried the exFAT name
    bool readFailed = false;  // a read returned zero-filled sectors or an error
    bool deviceLost = false;
};
[[nodiscard]] BootRegionProbe FindExfatBootRegion(io::BlockDevice& device);

// Opens the volume. 6 when no exFAT boot sector was found (also when a probe read failed, so that
// a damaged sector does not hide a volume of another kind); 2 when one was found but its regions
// could not be read; 7 when one was found and no region passed its checks; 13 when the device
// went away. A volume whose bitmap or up-case table cannot be read still mounts, without them.
[[nodiscard]] std::unique_ptr<ExfatMount> MountExfat(std::shared_ptr<io::BlockDevice> device, Result& result);

// The up-case table from its stored (possibly compressed) form: identity, then each stored unit
// in turn, where 0xFFFF followed by a count skips that many positions.
[[nodiscard]] std::vector<std::uint16_t> ExpandUpcaseTable(const std::uint8_t* bytes, std::uint64_t length);

// The Up-case Table directory entry's TableChecksum over the stored bytes.
[[nodiscard]] std::uint32_t ExfatTableChecksum(const std::uint8_t* bytes, std::uint64_t length);

}  // namespace velmora::engine::fs::exfat
