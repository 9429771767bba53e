/*
 * Learns which files a guest's FAT volumes name from the bytes of the virtual disk's blocks as
 * they pass. Blocks are collected by Name, then Seal sorts and joins them into runs; Offer and
 * Names do nothing until that is done. Offer cuts the incoming bytes to the runs and hands them to
 * Take, which rebuilds whole guest sectors for Sector to search for boot sectors and directory
 * slots. Names goes the other way, from a place in the disk file to a guest cluster, and looks
 * that cluster and the length up among the slots. Offer must be called with ascending offsets,
 * since its first run only moves forward.
 */
#include "engine/formats/misc/guest_files.h"

#include <algorithm>
#include <cstring>

#include "engine/base/byte_view.h"
#include "engine/fs/fat/fat_directory.h"

namespace velmora::engine::formats::misc {
namespace {

constexpr std::uint64_t kSectorBytes = 512;
constexpr std::uint64_t kSlot = 32;
// A disk of 64 KiB grains allocated in no order at all still fits (16 GiB of them); qemu-img's
// and Hyper-V's disks are a few runs. Past the bounds the disk names fewer files, nothing more.
constexpr std::size_t kMaxRuns = std::size_t{1} << 18;
constexpr std::size_t kMaxVolumes = 64;
constexpr std::size_t kMaxSlots = std::size_t{1} << 20;

// A short slot of a file, live or deleted: no directory, label or long-name part, no reserved
// attribute or case bits, a valid name, data of its own.
bool FileSlot(const std::uint8_t* s, std::uint64_t& key) {
    // Mask 0xD8 covers the label bit (0x08), the directory bit (0x10) and the two top bits;
    // long-name parts carry 0x0F and fall to the label bit. Mask 0xE7 leaves only the two case
    // flags of byte 12. Byte 13 counts hundredths of a second over two seconds, so it stays below
    // 200.
    if (s[0] == 0 || (s[11] & 0xD8) != 0 || (s[12] & 0xE7) != 0 || s[13] >= 200) return false;
    const ByteView v(s, kSlot);
    const std::uint64_t size = v.LoadU32Le(28);
    const std::uint64_t cluster = std::uint64_t{v.LoadU16Le(20)} << 16 | v.LoadU16Le(26);
    if (size == 0 || cluster < 2 || !fs::fat::IsValidShortName(s)) return false;
    // The size fills the low 32 bits, so one integer comparison tests cluster and size together.
    key = cluster << 32 | size;
    return true;
}

}  // namespace

void GuestFiles::Name(std::uint64_t fileOffset, std::uint64_t guestOffset, std::uint64_t length) {
    // ~length is the largest offset to which length can be added without wrapping, so later sums
    // of offset and length need no check.
    if (sealed_ || length == 0 || length % kSectorBytes != 0 || fileOffset % kSectorBytes != 0 ||
        guestOffset % kSectorBytes != 0 || fileOffset > ~length || guestOffset > ~length) {
        return;
    }
    if (!runs_.empty()) {
        Run& last = runs_.back();
        // Growing the last run takes no new entry, so this still works when the list has reached
        // kMaxRuns.
        if (last.file + last.length == fileOffset && last.guest + last.length == guestOffset) {
            last.length += length;
            return;
        }
    }
    if (runs_.size() < kMaxRuns) runs_.push_back({fileOffset, guestOffset, length});
}

void GuestFiles::Seal() {
    if (sealed_) return;
    sealed_ = true;
    std::sort(runs_.begin(), runs_.end(), [](const Run& a, const Run& b) { return a.file < b.file; });
    // Runs that follow each other in both the file and the guest's disk become one; a run that
    // overlaps the one before it in the file (tables naming one block twice) is left out.
    std::vector<Run> merged;
    for (const Run& r : runs_) {
        if (!merged.empty()) {
            Run& last = merged.back();
            if (r.file < last.file + last.length) continue;
            if (r.file == last.file + last.length && r.guest == last.guest + last.length) {
                last.length += r.length;
                continue;
            }
        }
        merged.push_back(r);
    }
    // The runs are now ascending and disjoint in the file, which the forward walk in Offer and the
    // binary search in Names depend on.
    runs_ = std::move(merged);
}

void GuestFiles::Offer(std::uint64_t fileOffset, const std::uint8_t* data, std::uint64_t count) {
    if (!sealed_ || data == nullptr || count == 0 || fileOffset > ~count) return;
    const std::uint64_t end = fileOffset + count;
    while (next_ < runs_.size() && runs_[next_].file + runs_[next_].length <= fileOffset) ++next_;
    // A separate index walks ahead because a run reaching past these bytes must still be current
    // at the next call.
    for (std::size_t i = next_; i < runs_.size() && runs_[i].file < end; ++i) {
        const Run& r = runs_[i];
        const std::uint64_t from = std::max(r.file, fileOffset);
        const std::uint64_t to = std::min(r.file + r.length, end);
        if (from < to) Take(r.guest + (from - r.file), data + (from - fileOffset), to - from);
    }
}

// Bytes of the guest's disk from `guest`, gathered into whole sectors.
void GuestFiles::Take(std::uint64_t guest, const std::uint8_t* data, std::uint64_t count) {
    std::uint64_t at = 0;
    if (sectorFill_ != 0) {
        if (guest == sectorGuest_ + sectorFill_) {
            at = std::min(kSectorBytes - sectorFill_, count);
            std::memcpy(sector_ + sectorFill_, data, at);
            sectorFill_ += at;
            if (sectorFill_ < kSectorBytes) return;
            Sector(sectorGuest_, sector_);
        }
        // Reached after a completed sector, or when the new bytes do not continue the part held,
        // which is then dropped.
        sectorFill_ = 0;
    }
    std::uint64_t g = guest + at;
    // Bytes before the next sector boundary cannot form a whole sector: from guest offset 1000, 24
    // bytes are skipped to reach 1024.
    if (g % kSectorBytes != 0) {
        const std::uint64_t skip = kSectorBytes - g % kSectorBytes;
        if (skip >= count - at) return;
        at += skip;
        g += skip;
    }
    for (; count - at >= kSectorBytes; at += kSectorBytes, g += kSectorBytes) Sector(g, data + at);
    if (at < count) {
        std::memcpy(sector_, data + at, count - at);
        sectorGuest_ = g;
        sectorFill_ = count - at;
    }
}

void GuestFiles::Sector(std::uint64_t guest, const std::uint8_t* bytes) {
    if (bytes[510] == 0x55 && bytes[511] == 0xAA && volumes_.size() < kMaxVolumes) {
        Volume v;
        v.guest = guest;
        if (fs::fat::ParseFatBoot(bytes, kSectorBytes, v.params)) volumes_.push_back(v);
    }
    for (std::uint64_t k = 0; k < kSectorBytes && slots_.size() < kMaxSlots; k += kSlot) {
        std::uint64_t key = 0;
        if (FileSlot(bytes + k, key)) {
            slots_.push_back(key);
            sorted_ = false;
        }
    }
}

void GuestFiles::SortSlots() const {
    if (sorted_) return;
    sorted_ = true;
    std::sort(slots_.begin(), slots_.end());
    slots_.erase(std::unique(slots_.begin(), slots_.end()), slots_.end());
}

bool GuestFiles::Names(std::uint64_t fileOffset, std::uint64_t length) const {
    // Slot sizes have 32 bits; a longer length would spill into the cluster half of the key.
    if (!sealed_ || length == 0 || length > 0xFFFFFFFFu || fileOffset > ~length) return false;
    // Finds the first run starting after the offset; as runs are disjoint, only the one before it
    // can hold the offset.
    const auto after = std::upper_bound(runs_.begin(), runs_.end(), fileOffset,
                                        [](std::uint64_t at, const Run& r) { return at < r.file; });
    if (after == runs_.begin()) return false;
    const Run& r = *(after - 1);
    if (fileOffset + length > r.file + r.length) return false;
    const std::uint64_t guest = r.guest + (fileOffset - r.file);
    for (const Volume& v : volumes_) {
        const fs::fat::FatBootParams& p = v.params;
        const std::uint64_t dataStart = v.guest + p.DataStartByte();
        const std::uint64_t volumeEnd = v.guest + p.totalSectors * p.bytesPerSector;
        if (guest < dataStart || guest + length > volumeEnd || (guest - dataStart) % p.clusterSize != 0) continue;
        // Data clusters are numbered from 2: with 4096-byte clusters, a file 8192 bytes into the
        // data area starts at cluster 4.
        const std::uint64_t cluster = (guest - dataStart) / p.clusterSize + 2;
        if (!p.IsCluster(cluster)) continue;
        SortSlots();
        if (std::binary_search(slots_.begin(), slots_.end(), cluster << 32 | length)) return true;
    }
    return false;
}

}  // namespace velmora::engine::formats::misc
