#pragma once
// exFAT volumes built byte by byte in memory, for the cases no tool makes: broken chains, loops,
// stale checksums, two FATs, odd geometry. The layout is the standard exFAT one: boot
// region at sector 0 and its backup at sector 12, the FAT(s), then the cluster heap holding the
// allocation bitmap, the up-case table and the root directory.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/fs/file_system.h"
#include "engine/io/block_device.h"

namespace velmora::test {

struct ExfatTestVolumeOptions {
    unsigned sectorShift = 9;
    unsigned clusterShift = 3;  // sectors per cluster, as a shift
    std::uint32_t clusterCount = 256;
    std::uint32_t fatOffset = 24;           // sectors
    std::uint32_t heapOffset = 0;           // sectors; 0: right after the FAT(s), cluster-aligned
    std::uint8_t numberOfFats = 1;
    std::uint16_t volumeFlags = 0;
    std::wstring label = L"TESTVOL";
    std::uint32_t serial = 0x1234ABCD;
    bool upcaseTable = true;
};

struct ExfatTestDirectory {
    engine::fs::FileId id = 0;  // 0 for the root
    std::uint32_t firstCluster = 0;
    std::uint64_t nextSlot = 0;  // byte offset of the next free entry within the directory
    std::uint64_t bytes = 0;
};

// The packed exFAT timestamp of a date and time (two-second steps).
[[nodiscard]] constexpr std::uint32_t PackTimestamp(unsigned year, unsigned month, unsigned day, unsigned hour,
                                                    unsigned minute, unsigned second) {
    return ((year - 1980) << 25) | (month << 21) | (day << 16) | (hour << 11) | (minute << 5) | (second / 2);
}

struct ExfatTestFile {
    std::wstring name;  // UTF-16 units
    std::uint16_t attributes = 0x20;
    std::vector<std::uint32_t> clusters;  // in file order; the FAT chain is written unless noFatChain
    std::uint64_t dataLength = 0;
    std::uint64_t validLength = ~std::uint64_t{0};  // default: dataLength
    bool noFatChain = true;
    bool deleted = false;   // entry types written with the in-use bit clear
    std::uint32_t modified = PackTimestamp(2021, 3, 4, 5, 6, 8);
    std::uint8_t modifiedUtcOffset = 0;
    std::uint8_t secondaryCount = 0;  // 0: as the name needs
    bool allocationPossible = true;
};

class ExfatTestVolume {
public:
    explicit ExfatTestVolume(const ExfatTestVolumeOptions& options = {});

    [[nodiscard]] std::uint32_t ClusterBytes() const { return clusterBytes_; }
    [[nodiscard]] std::uint32_t SectorBytes() const { return 1u << options_.sectorShift; }
    [[nodiscard]] std::uint64_t ClusterOffset(std::uint32_t cluster) const;
    [[nodiscard]] std::uint64_t HeapOffsetBytes() const;
    [[nodiscard]] ExfatTestDirectory& Root() { return root_; }
    [[nodiscard]] std::uint32_t BitmapCluster() const { return bitmapCluster_; }
    [[nodiscard]] std::uint32_t UpcaseCluster() const { return upcaseCluster_; }

    // The next `count` free clusters in ascending order (not necessarily adjacent when some were
    // taken by hand), marked in use.
    std::vector<std::uint32_t> Allocate(std::uint32_t count);
    void SetInUse(std::uint32_t cluster, bool inUse);
    void SetFat(std::uint32_t cluster, std::uint32_t value);
    void WriteChain(const std::vector<std::uint32_t>& clusters);

    // Writes the entry set at the directory's next slot; returns its engine::fs::FileId (device offset).
    engine::fs::FileId AddEntry(ExfatTestDirectory& directory, const ExfatTestFile& file);
    // A file whose data (bytes) lies in freshly allocated, contiguous clusters.
    engine::fs::FileId AddFile(ExfatTestDirectory& directory, const std::wstring& name, const std::vector<std::uint8_t>& data,
                   bool noFatChain = true);
    // A one-cluster (or `clusters`-cluster) subdirectory.
    ExfatTestDirectory AddDirectory(ExfatTestDirectory& parent, const std::wstring& name, std::uint32_t clusters = 1,
                               bool deleted = false);
    void WriteData(const std::vector<std::uint32_t>& clusters, const std::vector<std::uint8_t>& data);

    // The image with the allocation bitmap and both boot regions (checksums included) written.
    [[nodiscard]] std::vector<std::uint8_t> Build() const;
    [[nodiscard]] std::shared_ptr<engine::io::BlockDevice> Device() const;

    std::vector<std::uint8_t> bytes;

private:
    void WriteBootRegion(std::vector<std::uint8_t>& image, std::uint64_t sector) const;
    void WriteUpcaseTable();
    void WriteSystemEntries();
    void WriteRawEntries(ExfatTestDirectory& directory, std::vector<std::uint8_t> entries);

    ExfatTestVolumeOptions options_;
    std::uint32_t clusterBytes_ = 0;
    std::uint32_t fatLength_ = 0;
    std::uint32_t heapOffset_ = 0;
    std::uint64_t volumeSectors_ = 0;
    std::vector<bool> inUse_;
    std::uint32_t bitmapCluster_ = 0;
    std::uint32_t upcaseCluster_ = 0;
    std::uint32_t upcaseBytes_ = 0;
    std::uint32_t upcaseChecksum_ = 0;
    ExfatTestDirectory root_;
};

// Whole-device helpers for fixtures held in memory.
[[nodiscard]] std::shared_ptr<engine::io::BlockDevice> MemoryVolumeDevice(std::vector<std::uint8_t> image,
                                                            std::uint32_t sectorSize = 512);

}  // namespace velmora::test
