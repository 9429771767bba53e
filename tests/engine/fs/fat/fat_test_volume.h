/*
 * The TestVolume constructor turns a VolumeLayout into sector counts, allocates one zeroed image
 * and writes the boot sector and the first FAT entries; later calls patch that image in place.
 * FatOffset, RootOffset, DataStart and ClusterOffset hold the address arithmetic the writers and
 * tests share. Device copies the image, so a change must come before the Device call that is to
 * show it. Callers keep cluster numbers and offsets inside the image.
 */
#pragma once
// A small FAT volume built in memory for tests that need one precise fault (a broken chain, a
// loop, a damaged slot): a valid boot sector and empty FATs, then clusters, chains and directory
// slots placed by the test. Volumes made by the real tools are in the fixture tests.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/fs/fat/fat_boot.h"
#include "engine/fs/fat/fat_directory.h"
#include "support/fault_device.h"

namespace velmora::test::fat {

using engine::StoreU16Le;
using engine::StoreU32Le;
namespace efat = engine::fs::fat;

// The defaults describe a FAT16 volume. A FAT32 layout has to change more than fatType:
// rootEntries goes to 0, and reservedSectors must exceed 6, because the constructor writes a
// second boot sector at sector 6.
struct VolumeLayout {
    std::uint8_t fatType = efat::kFat16;
    std::uint32_t bytesPerSector = 512;
    std::uint32_t sectorsPerCluster = 1;
    std::uint32_t reservedSectors = 1;
    std::uint32_t fatCount = 2;
    std::uint32_t rootEntries = 512;  // 0 on FAT32
    std::uint32_t clusters = 4100;
};

class TestVolume {
public:
    explicit TestVolume(const VolumeLayout& layout = {}) : layout_(layout) {
        const std::uint32_t bps = layout.bytesPerSector;
        // Data clusters are numbered from 2, so a table holds clusters + 2 entries of 4, 2 or 1.5
        // bytes. By default that is 2 x 4,102 = 8,204 bytes, rounded up to 17 sectors.
        std::uint64_t fatBytes = 4ull * (layout.clusters + 2);
        if (layout.fatType == efat::kFat16) fatBytes = 2ull * (layout.clusters + 2);
        if (layout.fatType == efat::kFat12) fatBytes = (3ull * (layout.clusters + 2) + 1) / 2;
        sectorsPerFat_ = static_cast<std::uint32_t>((fatBytes + bps - 1) / bps);
        rootSectors_ = (layout.rootEntries * 32 + bps - 1) / bps;
        const std::uint64_t total = layout.reservedSectors + static_cast<std::uint64_t>(layout.fatCount) * sectorsPerFat_ +
                                    rootSectors_ + static_cast<std::uint64_t>(layout.clusters) * layout.sectorsPerCluster;
        // The image must have its full size before WriteBootSector and SetFat run, since both
        // write straight into it. The default is 1 + 2 x 17 + 32 + 4,100 = 4,167 sectors.
        image_.assign(total * bps, 0);
        WriteBootSector(0, total);
        // Entries 0 and 1 belong to no cluster. SetFat cuts the values to the entry width, so
        // FAT12 stores 0xFF8 here and 0xFFF in entry 1.
        SetFat(0, layout.fatType == efat::kFat32 ? 0x0FFFFFF8 : 0xFFF8);
        SetFat(1, 0x0FFFFFFF);
        if (layout.fatType == efat::kFat32) {
            WriteBootSector(6ull * bps, total);
            SetFat(2, 0x0FFFFFFF);  // the root directory's one cluster
        }
    }

    [[nodiscard]] const VolumeLayout& Layout() const { return layout_; }
    // Gives the image itself, to be patched or resized by a test. The offset methods go by the
    // layout and do not notice a new size.
    [[nodiscard]] std::vector<std::uint8_t>& Image() { return image_; }
    [[nodiscard]] std::uint32_t ClusterSize() const { return layout_.bytesPerSector * layout_.sectorsPerCluster; }
    // Passing fatCount as the copy gives the first byte after the last table, which RootOffset and
    // DataStart rely on.
    [[nodiscard]] std::uint64_t FatOffset(std::uint32_t copy) const {
        return (layout_.reservedSectors + static_cast<std::uint64_t>(copy) * sectorsPerFat_) * layout_.bytesPerSector;
    }
    [[nodiscard]] std::uint64_t RootOffset() const {
        if (layout_.fatType == efat::kFat32) return ClusterOffset(2);
        return FatOffset(layout_.fatCount);
    }
    [[nodiscard]] std::uint64_t DataStart() const {
        return FatOffset(layout_.fatCount) + static_cast<std::uint64_t>(rootSectors_) * layout_.bytesPerSector;
    }
    // The subtraction is unsigned, so cluster must be at least 2. With the default layout the data
    // starts at sector 67, and cluster 10 lies at (67 + 8) x 512 = 38,400.
    [[nodiscard]] std::uint64_t ClusterOffset(std::uint32_t cluster) const {
        return DataStart() + static_cast<std::uint64_t>(cluster - 2) * ClusterSize();
    }

    // Writes the raw value into every FAT copy (or only `copy` when given).
    void SetFat(std::uint32_t cluster, std::uint32_t value, int copy = -1) {
        for (std::uint32_t k = 0; k < layout_.fatCount; ++k) {
            if (copy >= 0 && static_cast<std::uint32_t>(copy) != k) continue;
            std::uint8_t* fat = image_.data() + FatOffset(k);
            switch (layout_.fatType) {
                case efat::kFat12: {
                    // Entries are 12 bits wide, so two neighbours share a byte and the word is
                    // read first to keep the other's four bits. With 0x123 in cluster 2 and 0x456
                    // in cluster 3, bytes 3 to 5 hold 23 61 45: the even entry takes the low 12
                    // bits of the word at byte 3, the odd one the high 12 bits of the word at byte
                    // 4.
                    const std::uint64_t at = cluster + cluster / 2;
                    std::uint16_t word = static_cast<std::uint16_t>(fat[at] | (fat[at + 1] << 8));
                    if (cluster & 1) {
                        word = static_cast<std::uint16_t>((word & 0x000F) | ((value & 0xFFF) << 4));
                    } else {
                        word = static_cast<std::uint16_t>((word & 0xF000) | (value & 0xFFF));
                    }
                    StoreU16Le(fat + at, word);
                    break;
                }
                case efat::kFat16: StoreU16Le(fat + 2ull * cluster, static_cast<std::uint16_t>(value)); break;
                // All 32 bits are stored as given, so a test can also set the upper four, which
                // are not part of a FAT32 entry.
                default: StoreU32Le(fat + 4ull * cluster, value); break;
            }
        }
    }

    [[nodiscard]] std::uint32_t EndMark() const {
        if (layout_.fatType == efat::kFat12) return 0xFFF;
        if (layout_.fatType == efat::kFat16) return 0xFFFF;
        return 0x0FFFFFFF;
    }

    // Chains the clusters in order and ends the chain.
    void Chain(const std::vector<std::uint32_t>& clusters) {
        for (std::size_t i = 0; i < clusters.size(); ++i) {
            SetFat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : EndMark());
        }
    }

    // Fills the clusters with bytes of `fill` followed by the cluster number, and returns them.
    std::vector<std::uint8_t> FillClusters(const std::vector<std::uint32_t>& clusters, std::uint64_t bytes,
                                           std::uint8_t fill) {
        std::vector<std::uint8_t> content;
        for (std::uint32_t cluster : clusters) {
            std::vector<std::uint8_t> piece(ClusterSize(), fill);
            // The number goes over the first four bytes of the piece, so clusters with the same
            // fill still differ and content read in the wrong order does not compare equal.
            StoreU32Le(piece.data(), cluster);
            std::memcpy(image_.data() + ClusterOffset(cluster), piece.data(), piece.size());
            content.insert(content.end(), piece.begin(), piece.end());
        }
        // The clusters are written whole but only the file's bytes are returned. For 2,000 bytes
        // in four 512-byte clusters the last 48 bytes stay in the image as slack, filled with the
        // fill byte rather than zeros.
        content.resize(std::min<std::uint64_t>(bytes, content.size()));
        return content;
    }

    void Put(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
        std::memcpy(image_.data() + offset, bytes.data(), bytes.size());
    }

    // A 32-byte short slot at `offset`; `name11` is the 8.3 name as stored ("README  TXT").
    void Slot(std::uint64_t offset, const char* name11, std::uint8_t attributes, std::uint32_t firstCluster,
              std::uint32_t size, std::uint8_t caseFlags = 0) {
        std::uint8_t* slot = image_.data() + offset;
        std::memset(slot, 0, 32);
        std::memcpy(slot, name11, 11);
        slot[11] = attributes;
        slot[12] = caseFlags;
        StoreU16Le(slot + 14, 0x6000);  // 12:00:00
        StoreU16Le(slot + 16, 0x5821);  // 2024-01-01
        StoreU16Le(slot + 18, 0x5821);
        // The first cluster is stored in two halves: 0x00012345 puts 0x0001 at byte 20 and 0x2345
        // at byte 26.
        StoreU16Le(slot + 20, static_cast<std::uint16_t>(firstCluster >> 16));
        StoreU16Le(slot + 22, 0x6000);
        StoreU16Le(slot + 24, 0x5821);
        StoreU16Le(slot + 26, static_cast<std::uint16_t>(firstCluster));
        StoreU32Le(slot + 28, size);
    }

    // "." and ".." at the start of a directory cluster.
    void DotSlots(std::uint32_t cluster, std::uint32_t parentCluster) {
        Slot(ClusterOffset(cluster), ".          ", efat::kAttrDirectory, cluster, 0);
        Slot(ClusterOffset(cluster) + 32, "..         ", efat::kAttrDirectory, parentCluster, 0);
    }

    // Overwrites the first character of the stored name and leaves the FAT as it is; a test that
    // wants the clusters free or in use sets that itself.
    void MarkDeleted(std::uint64_t offset) { image_[offset] = efat::kDeletedMark; }

    // The device gets its own copy of the image, so faults set on it and later changes to the
    // volume do not affect each other.
    [[nodiscard]] std::shared_ptr<FaultDevice> Device() const {
        return std::make_shared<FaultDevice>(std::make_shared<const std::vector<std::uint8_t>>(image_),
                                             layout_.bytesPerSector);
    }

private:
    void WriteBootSector(std::uint64_t at, std::uint64_t totalSectors) {
        std::uint8_t* b = image_.data() + at;
        b[0] = 0xEB;
        b[1] = 0x3C;
        b[2] = 0x90;
        std::memcpy(b + 3, "VELMORA ", 8);
        StoreU16Le(b + 11, static_cast<std::uint16_t>(layout_.bytesPerSector));
        b[13] = static_cast<std::uint8_t>(layout_.sectorsPerCluster);
        StoreU16Le(b + 14, static_cast<std::uint16_t>(layout_.reservedSectors));
        b[16] = static_cast<std::uint8_t>(layout_.fatCount);
        StoreU16Le(b + 17, static_cast<std::uint16_t>(layout_.rootEntries));
        // The 16-bit field holds at most 65,535 sectors. A larger volume, and FAT32 of any size,
        // leaves it zero and uses the 32-bit field.
        if (totalSectors < 65536 && layout_.fatType != efat::kFat32) {
            StoreU16Le(b + 19, static_cast<std::uint16_t>(totalSectors));
        } else {
            StoreU32Le(b + 32, static_cast<std::uint32_t>(totalSectors));
        }
        b[21] = 0xF8;
        if (layout_.fatType == efat::kFat32) {
            StoreU32Le(b + 36, sectorsPerFat_);
            StoreU32Le(b + 44, 2);
            // Names sector 1 as the FSInfo sector and, in the next line, sector 6 as the backup
            // boot sector. Nothing is written to sector 1, so it carries no FSInfo signatures.
            StoreU16Le(b + 48, 1);
            StoreU16Le(b + 50, 6);
            b[66] = 0x29;
            StoreU32Le(b + 67, 0xCAFEF00D);
            std::memcpy(b + 71, "TESTVOL    ", 11);
        } else {
            // On FAT32 this 16-bit table size stays zero and the 32-bit one at byte 36 counts
            // instead. The serial and label also sit 28 bytes earlier here than on FAT32.
            StoreU16Le(b + 22, static_cast<std::uint16_t>(sectorsPerFat_));
            b[38] = 0x29;
            StoreU32Le(b + 39, 0xCAFEF00D);
            std::memcpy(b + 43, "TESTVOL    ", 11);
        }
        b[510] = 0x55;
        b[511] = 0xAA;
    }

    VolumeLayout layout_;
    std::uint32_t sectorsPerFat_ = 0;
    std::uint32_t rootSectors_ = 0;
    std::vector<std::uint8_t> image_;
};

}  // namespace velmora::test::fat
