#pragma once
// What the independent tools said about the disk layouts of partition_layouts.sh, read back from
// the files the generator saved beside each image (so that wine runs compare with them too).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/fs/fs_kind.h"
#include "engine/io/block_device.h"

namespace velmora::test::part {

// One line of `sfdisk -d`; sectors in the disk's own sector size.
struct SfdiskEntry {
    int number = 0;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::string type;  // hex byte for MBR ("7", "83"), GUID text for GPT
    bool bootable = false;
    std::string uuid;
    std::string name;
};

struct SfdiskDump {
    std::string label;  // "dos" or "gpt"
    std::string labelId;
    std::vector<SfdiskEntry> entries;
};

// One `sgdisk -i N` block.
struct SgdiskEntry {
    int number = 0;
    std::string typeGuid;
    std::string uniqueGuid;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t attributes = 0;
    std::string name;
};

struct MmlsRow {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::string description;
};

// `blkid -p -o export` of a partition, by its start in bytes.
using BlkidRecord = std::map<std::string, std::string>;

struct TestdiskStart {
    std::uint64_t sector = 0;
    bool fromBackup = false;  // TestDisk derived it from a backup boot sector or superblock
};

struct LayoutReference {
    std::string name;
    std::uint32_t sectorSize = 512;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;  // kernel partition nodes: start, length (bytes)
    SfdiskDump sfdisk;
    std::vector<SgdiskEntry> sgdisk;
    std::string sgdiskDiskGuid;
    std::vector<MmlsRow> mmls;  // partitions only (no Meta or unallocated rows)
    std::map<std::uint64_t, BlkidRecord> blkid;
};

// False when the generator's files are missing.
[[nodiscard]] bool LoadLayout(const std::string& name, LayoutReference& out);
// The TestDisk Quick Search list of a wiped copy ("gpt.zap"); nothing when there is none.
[[nodiscard]] std::optional<std::vector<TestdiskStart>> LoadTestdiskList(const std::string& copy);

// The fixture image part/NAME.img opened as a disk image with `sectorSize`-byte sectors.
[[nodiscard]] std::shared_ptr<engine::io::BlockDevice> OpenLayoutImage(const std::string& file,
                                                                       std::uint32_t sectorSize);

// The kind blkid names (TYPE and VERSION), as the detectors number them; 0 when not one of ours.
[[nodiscard]] engine::fs::FsKind KindOfBlkid(const BlkidRecord& record);

// UTF-8 of a label, for comparing with the tools' output.
[[nodiscard]] std::string Narrow(const std::wstring& text);

}  // namespace velmora::test::part
