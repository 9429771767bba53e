/*
 * Builds small exFAT volumes in memory for tests. The constructor fixes the geometry and places
 * the allocation bitmap, the optional up-case table and the root directory, in that order, because
 * the root's system entries record where the other two lie. Files and directories are then added
 * through AddFile, AddDirectory or AddEntry, which write into the shared byte image and mark
 * clusters in inUse_. The boot regions and the bitmap are written only by Build, into a copy, so
 * they reflect every change made up to that call.
 */
#include "support/exfat_test_volume.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "engine/fs/exfat/exfat_entry_set.h"
#include "engine/fs/exfat/exfat_mount.h"
#include "support/fault_device.h"

namespace velmora::test {
namespace {

using engine::fs::FileId;
using engine::fs::exfat::ExfatNameHash;
using engine::fs::exfat::ExfatSetChecksum;
using engine::fs::exfat::ExfatTableChecksum;
using engine::fs::exfat::kDirectoryEntryBytes;
using engine::fs::exfat::kFlagAllocationPossible;
using engine::fs::exfat::kFlagNoFatChain;
using engine::StoreU16Le;
using engine::StoreU32Le;
using engine::StoreU64Le;

// The expanded form of the up-case table these volumes carry: identity but for a-z.
const std::vector<std::uint16_t>& AsciiUpcaseTable() {
    // Built once on first use, with one element for each 16-bit unit. The name hash in AddEntry
    // uses it even when the volume carries no table, and it must map names as the table from
    // WriteUpcaseTable does.
    static const std::vector<std::uint16_t> table = [] {
        std::vector<std::uint16_t> t(65536);
        // The counter is wider than 16 bits because a 16-bit one would wrap before it reached
        // 65536.
        for (std::size_t u = 0; u < t.size(); ++u) t[u] = static_cast<std::uint16_t>(u);
        for (std::uint16_t u = 'a'; u <= 'z'; ++u) t[u] = static_cast<std::uint16_t>(u - 'a' + 'A');
        return t;
    }();
    return table;
}

// Works for any unit above 0, not just powers of two: 408 with unit 512 gives 512, and 0 stays 0.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

ExfatTestVolume::ExfatTestVolume(const ExfatTestVolumeOptions& options) : options_(options) {
    clusterBytes_ = 1u << (options.sectorShift + options.clusterShift);
    const std::uint32_t sectorBytes = 1u << options.sectorShift;
    // Four bytes for each cluster plus 8 for the two reserved entries: 100 clusters need 408
    // bytes, which is one sector of 512.
    fatLength_ = static_cast<std::uint32_t>(RoundUp(4ull * options.clusterCount + 8, sectorBytes) / sectorBytes);
    const std::uint64_t fatsEnd = options.fatOffset + std::uint64_t{options.numberOfFats} * fatLength_;
    const std::uint64_t sectorsPerCluster = std::uint64_t{1} << options.clusterShift;
    // A given offset is taken as it stands. Otherwise the heap starts at the first cluster-sized
    // boundary after the last FAT, counted from the start of the volume.
    heapOffset_ = options.heapOffset != 0 ? options.heapOffset
                                          : static_cast<std::uint32_t>(RoundUp(fatsEnd, sectorsPerCluster));
    volumeSectors_ = heapOffset_ + (std::uint64_t{options.clusterCount} << options.clusterShift);
    // The volume is at least 1 MiB, 2048 sectors of 512 bytes. The added sectors lie behind the
    // heap and do not raise the cluster count.
    volumeSectors_ = std::max<std::uint64_t>(volumeSectors_, (1ull << 20) >> options.sectorShift);
    bytes.assign(static_cast<std::size_t>(volumeSectors_ << options.sectorShift), 0);
    // Two extra elements let a cluster number serve as the index; 0 and 1 are never allocated.
    inUse_.assign(options.clusterCount + 2, false);
    for (unsigned fat = 0; fat < options.numberOfFats; ++fat) {
        const std::uint64_t at = (std::uint64_t{options.fatOffset} + fat * std::uint64_t{fatLength_}) << options.sectorShift;
        // The first two FAT entries are reserved and belong to no cluster, so they are set here
        // and not through a chain.
        StoreU32Le(&bytes[at], 0xFFFFFFF8u);
        StoreU32Le(&bytes[at + 4], 0xFFFFFFFFu);
    }
    const std::uint32_t bitmapClusters =
        static_cast<std::uint32_t>(RoundUp((options.clusterCount + 7) / 8, clusterBytes_) / clusterBytes_);
    const auto bitmap = Allocate(bitmapClusters);
    bitmapCluster_ = bitmap.front();
    WriteChain(bitmap);
    if (options.upcaseTable) WriteUpcaseTable();
    const auto root = Allocate(1);
    WriteChain(root);
    root_.firstCluster = root.front();
    root_.bytes = clusterBytes_;
    WriteSystemEntries();
}

std::uint64_t ExfatTestVolume::HeapOffsetBytes() const { return std::uint64_t{heapOffset_} << options_.sectorShift; }

// The heap's first cluster has number 2, so the number must be at least 2. With clusters of 4096
// bytes, cluster 5 lies 12288 bytes into the heap.
std::uint64_t ExfatTestVolume::ClusterOffset(std::uint32_t cluster) const {
    return HeapOffsetBytes() + std::uint64_t{cluster - 2} * clusterBytes_;
}

// Takes the lowest free clusters in ascending order; they are adjacent only where no used cluster
// lies between them. When too few are free it throws before any is marked, so a failed call
// changes nothing.
std::vector<std::uint32_t> ExfatTestVolume::Allocate(std::uint32_t count) {
    std::vector<std::uint32_t> clusters;
    for (std::uint32_t c = 2; c < inUse_.size() && clusters.size() < count; ++c) {
        if (!inUse_[c]) clusters.push_back(c);
    }
    if (clusters.size() < count) throw std::runtime_error("test volume full");
    for (const auto c : clusters) inUse_[c] = true;
    return clusters;
}

// Changes the bitmap that Build will write and leaves the FAT alone, so a test can make the two
// disagree. A number beyond the volume throws.
void ExfatTestVolume::SetInUse(std::uint32_t cluster, bool inUse) { inUse_.at(cluster) = inUse; }

// Writes the value to the same entry of every FAT, so the copies stay equal.
void ExfatTestVolume::SetFat(std::uint32_t cluster, std::uint32_t value) {
    for (unsigned fat = 0; fat < options_.numberOfFats; ++fat) {
        const std::uint64_t at = ((std::uint64_t{options_.fatOffset} + fat * std::uint64_t{fatLength_})
                                  << options_.sectorShift) + 4ull * cluster;
        StoreU32Le(&bytes.at(at), value);
    }
}

// Each entry names the next cluster and the last holds the end mark: for 5, 6, 9 entry 5 holds 6,
// entry 6 holds 9 and entry 9 ends the chain. An empty list writes nothing.
void ExfatTestVolume::WriteChain(const std::vector<std::uint32_t>& clusters) {
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        SetFat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : 0xFFFFFFFFu);
    }
}

// The rest of a partly filled last cluster keeps its earlier bytes, and data beyond the given
// clusters is not written.
void ExfatTestVolume::WriteData(const std::vector<std::uint32_t>& clusters, const std::vector<std::uint8_t>& data) {
    std::uint64_t at = 0;
    for (const auto c : clusters) {
        if (at >= data.size()) break;
        const std::uint64_t n = std::min<std::uint64_t>(clusterBytes_, data.size() - at);
        std::memcpy(&bytes.at(ClusterOffset(c)), data.data() + at, n);
        at += n;
    }
}

void ExfatTestVolume::WriteUpcaseTable() {
    // Compressed form: identity up to 'a', then 'A'..'Z'; the rest stays identity.
    std::vector<std::uint8_t> table;
    auto put = [&table](std::uint16_t unit) {
        table.push_back(static_cast<std::uint8_t>(unit));
        table.push_back(static_cast<std::uint8_t>(unit >> 8));
    };
    for (std::uint16_t u = 0; u < 'a'; ++u) put(u);
    for (std::uint16_t u = 'a'; u <= 'z'; ++u) put(static_cast<std::uint16_t>(u - 'a' + 'A'));
    // The table has 97 + 26 = 123 units, or 246 bytes, so one cluster is enough even at 512 bytes.
    // The checksum below covers these stored bytes, not the expanded form.
    const auto clusters = Allocate(1);
    WriteChain(clusters);
    WriteData(clusters, table);
    upcaseCluster_ = clusters.front();
    upcaseBytes_ = static_cast<std::uint32_t>(table.size());
    upcaseChecksum_ = ExfatTableChecksum(table.data(), table.size());
}

// nextSlot counts bytes, not entries. The position is reckoned from the first cluster alone, so a
// directory of several clusters must occupy adjacent ones. A set that does not fit throws before
// anything is written.
void ExfatTestVolume::WriteRawEntries(ExfatTestDirectory& directory, std::vector<std::uint8_t> entries) {
    if (directory.nextSlot + entries.size() > directory.bytes) throw std::runtime_error("test directory full");
    const std::uint64_t at = ClusterOffset(directory.firstCluster) + directory.nextSlot;
    std::memcpy(&bytes.at(at), entries.data(), entries.size());
    directory.nextSlot += entries.size();
}

void ExfatTestVolume::WriteSystemEntries() {
    std::vector<std::uint8_t> entries;
    // Adds one zeroed entry and returns its offset, not a pointer, because the next resize may
    // move the buffer.
    auto entry = [&entries]() {
        entries.resize(entries.size() + kDirectoryEntryBytes, 0);
        return entries.size() - kDirectoryEntryBytes;
    };
    if (!options_.label.empty()) {
        const std::size_t e = entry();
        entries[e] = 0x83;
        entries[e + 1] = static_cast<std::uint8_t>(options_.label.size());
        for (std::size_t i = 0; i < options_.label.size() && i < 11; ++i) {
            StoreU16Le(&entries[e + 2 + 2 * i], static_cast<std::uint16_t>(options_.label[i]));
        }
    }
    for (unsigned fat = 0; fat < options_.numberOfFats; ++fat) {
        const std::size_t e = entry();
        entries[e] = 0x81;
        entries[e + 1] = static_cast<std::uint8_t>(fat);
        StoreU32Le(&entries[e + 20], bitmapCluster_);
        // The length is in bytes, rounded up: 100 clusters take 13.
        StoreU64Le(&entries[e + 24], (options_.clusterCount + 7) / 8);
    }
    if (options_.upcaseTable) {
        const std::size_t e = entry();
        entries[e] = 0x82;
        StoreU32Le(&entries[e + 4], upcaseChecksum_);
        StoreU32Le(&entries[e + 20], upcaseCluster_);
        StoreU64Le(&entries[e + 24], upcaseBytes_);
    }
    WriteRawEntries(root_, std::move(entries));
}

// Writes one entry set: the file entry, the stream entry, then the name in pieces of 15 units. A
// name of 20 units needs two name entries, so the secondary count is 3 and the set takes 128
// bytes. Clusters are neither allocated nor filled here; the caller supplies them.
FileId ExfatTestVolume::AddEntry(ExfatTestDirectory& directory, const ExfatTestFile& file) {
    const std::uint64_t nameEntries = (file.name.size() + 14) / 15;
    // A count given by the test must be at least nameEntries + 1, since the stream and name
    // entries are written regardless of it.
    const std::uint64_t secondary = file.secondaryCount != 0 ? file.secondaryCount : nameEntries + 1;
    std::vector<std::uint8_t> set((secondary + 1) * kDirectoryEntryBytes, 0);
    set[0] = 0x85;
    set[1] = static_cast<std::uint8_t>(secondary);
    StoreU16Le(&set[4], file.attributes);
    StoreU32Le(&set[8], file.modified);
    StoreU32Le(&set[12], file.modified);
    StoreU32Le(&set[16], file.modified);
    set[23] = file.modifiedUtcOffset;
    std::uint8_t* stream = &set[32];
    stream[0] = 0xC0;
    stream[1] = static_cast<std::uint8_t>((file.allocationPossible ? kFlagAllocationPossible : 0) |
                                          (file.noFatChain ? kFlagNoFatChain : 0));
    stream[3] = static_cast<std::uint8_t>(file.name.size());
    std::vector<std::uint16_t> units(file.name.begin(), file.name.end());
    StoreU16Le(&stream[4], ExfatNameHash(units, AsciiUpcaseTable()));
    // All bits set means that the valid length follows the data length; any other value, 0
    // included, is stored as given.
    const std::uint64_t valid = file.validLength == ~std::uint64_t{0} ? file.dataLength : file.validLength;
    StoreU64Le(&stream[8], valid);
    StoreU32Le(&stream[20], file.clusters.empty() ? 0 : file.clusters.front());
    StoreU64Le(&stream[24], file.dataLength);
    for (std::uint64_t k = 0; k < nameEntries; ++k) {
        std::uint8_t* name = &set[(2 + k) * kDirectoryEntryBytes];
        name[0] = 0xC1;
        for (std::uint64_t i = 0; i < 15 && k * 15 + i < units.size(); ++i) StoreU16Le(&name[2 + 2 * i], units[k * 15 + i]);
    }
    // A larger secondary count leaves slots after the name; they get the type of a benign
    // secondary entry. With one name entry and a count of 5 these are slots 3 to 5.
    for (std::uint64_t k = nameEntries + 2; k <= secondary; ++k) set[k * kDirectoryEntryBytes] = 0xE0;
    // The checksum is taken before the in-use bits are cleared below, so a deleted set keeps the
    // sum it had while live.
    StoreU16Le(&set[2], ExfatSetChecksum(set.data(), secondary + 1, false));
    if (file.deleted) {
        for (std::uint64_t k = 0; k <= secondary; ++k) set[k * kDirectoryEntryBytes] &= 0x7F;
    }
    // A file without a FAT chain is found by its first cluster and length, and a deleted one has
    // lost its chain, so in both cases the FAT entries stay as they were.
    if (!file.noFatChain && !file.deleted) WriteChain(file.clusters);
    // The id is the byte offset of the set's first entry in the volume. It must be taken before
    // WriteRawEntries moves nextSlot on.
    const FileId id = ClusterOffset(directory.firstCluster) + directory.nextSlot;
    WriteRawEntries(directory, std::move(set));
    return id;
}

FileId ExfatTestVolume::AddFile(ExfatTestDirectory& directory, const std::wstring& name, const std::vector<std::uint8_t>& data,
                           bool noFatChain) {
    ExfatTestFile file;
    file.name = name;
    file.dataLength = data.size();
    file.noFatChain = noFatChain;
    // Empty data takes no cluster, and AddEntry then stores 0 as the first cluster. Otherwise the
    // count is rounded up: 4097 bytes in clusters of 4096 take two.
    if (!data.empty()) {
        file.clusters = Allocate(static_cast<std::uint32_t>((data.size() + clusterBytes_ - 1) / clusterBytes_));
        WriteData(file.clusters, data);
    }
    return AddEntry(directory, file);
}

// Needs at least one cluster. The returned object holds the write position, so further entries
// must go through that same object; a stale copy would write over them.
ExfatTestDirectory ExfatTestVolume::AddDirectory(ExfatTestDirectory& parent, const std::wstring& name, std::uint32_t clusters,
                                       bool deleted) {
    ExfatTestFile file;
    file.name = name;
    file.attributes = 0x10;
    file.clusters = Allocate(clusters);
    file.dataLength = std::uint64_t{clusters} * clusterBytes_;
    file.deleted = deleted;
    ExfatTestDirectory directory;
    directory.id = AddEntry(parent, file);
    directory.firstCluster = file.clusters.front();
    directory.bytes = file.dataLength;
    if (deleted) {
        // Freed only after the entry is written. The directory's bytes remain and can still be
        // filled through the returned object, but a later Allocate may hand the clusters out
        // again.
        for (const auto c : file.clusters) inUse_[c] = false;
    }
    return directory;
}

// Fills twelve sectors: the boot sector, eight extended boot sectors, two left zero and the
// checksum sector. Build calls it for sectors 0 and 12, so a FAT placed below sector 24 would be
// overwritten.
void ExfatTestVolume::WriteBootRegion(std::vector<std::uint8_t>& image, std::uint64_t sector) const {
    const std::uint32_t sectorBytes = SectorBytes();
    std::uint8_t* region = &image.at(sector * sectorBytes);
    std::memset(region, 0, 12ull * sectorBytes);
    region[0] = 0xEB;
    region[1] = 0x76;
    region[2] = 0x90;
    std::memcpy(region + 3, "EXFAT   ", 8);
    StoreU64Le(region + 72, volumeSectors_);
    StoreU32Le(region + 80, options_.fatOffset);
    StoreU32Le(region + 84, fatLength_);
    StoreU32Le(region + 88, heapOffset_);
    StoreU32Le(region + 92, options_.clusterCount);
    StoreU32Le(region + 96, root_.firstCluster);
    StoreU32Le(region + 100, options_.serial);
    StoreU16Le(region + 104, 0x0100);
    StoreU16Le(region + 106, options_.volumeFlags);
    region[108] = static_cast<std::uint8_t>(options_.sectorShift);
    region[109] = static_cast<std::uint8_t>(options_.clusterShift);
    region[110] = options_.numberOfFats;
    region[510] = 0x55;
    region[511] = 0xAA;
    // The boot sector's mark stays at byte 510 whatever the sector size, while these sit at the
    // end of their sector, at byte 4094 when it has 4096 bytes.
    for (unsigned s = 1; s <= 8; ++s) {
        region[s * sectorBytes + sectorBytes - 2] = 0x55;
        region[s * sectorBytes + sectorBytes - 1] = 0xAA;
    }
    // Must come after all fields are set, since it covers the sectors before it. The last sector
    // repeats the sum throughout, 128 times for 512 bytes.
    const std::uint32_t sum = core::ExfatBootChecksum(region, sectorBytes);
    for (std::uint32_t i = 0; i < sectorBytes; i += 4) StoreU32Le(region + 11ull * sectorBytes + i, sum);
}

// Leaves the volume itself unchanged, so it can be called again after more additions. Changes made
// in bytes to the boot regions or the bitmap do not survive it; bitmap changes go through
// SetInUse.
std::vector<std::uint8_t> ExfatTestVolume::Build() const {
    std::vector<std::uint8_t> image = bytes;
    WriteBootRegion(image, 0);
    WriteBootRegion(image, 12);
    std::vector<std::uint8_t> bitmap((options_.clusterCount + 7) / 8, 0);
    for (std::uint32_t c = 2; c < inUse_.size(); ++c) {
        // Cluster 2 is bit 0 of byte 0, so cluster 11 is bit 1 of byte 1.
        if (inUse_[c]) bitmap[(c - 2) / 8] |= static_cast<std::uint8_t>(1u << ((c - 2) % 8));
    }
    std::memcpy(&image.at(ClusterOffset(bitmapCluster_)), bitmap.data(), bitmap.size());
    return image;
}

// The device holds the volume as it is at this call; files added later do not appear in it.
std::shared_ptr<engine::io::BlockDevice> ExfatTestVolume::Device() const { return MemoryVolumeDevice(Build(), SectorBytes()); }

std::shared_ptr<engine::io::BlockDevice> MemoryVolumeDevice(std::vector<std::uint8_t> image, std::uint32_t sectorSize) {
    return std::make_shared<FaultDevice>(
        std::make_shared<const std::vector<std::uint8_t>>(std::move(image)), sectorSize);
}

}  // namespace velmora::test
