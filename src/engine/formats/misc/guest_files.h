#pragma once
// What the blocks of a virtual disk hold for the guest that uses it: the disk's parser names where
// each block lies in the disk file and on the guest's disk, then offers the file's bytes as they
// arrive. From them the FAT volumes on the guest's disk are learnt (a boot sector on any sector:
// the disk's start, a partition, an image inside a file), and the files their directory slots name
// (first cluster and size). A whole file found in the disk's blocks is the guest's own content
// where a volume names a file of exactly its length whose first cluster lies where it starts: a
// file the guest wrote, not one written over a disk cut short. Nothing else is vouched for: the
// disk has no trailer, and the blocks of a disk cut short hold whatever was written after it.
#include <cstdint>
#include <vector>

#include "engine/fs/fat/fat_boot.h"

namespace velmora::engine::formats::misc {

class GuestFiles {
public:
    // A block of `length` bytes at `fileOffset` in the disk file holding the guest's disk from
    // `guestOffset`, both whole sectors. Every block is named before Seal.
    void Name(std::uint64_t fileOffset, std::uint64_t guestOffset, std::uint64_t length);
    // Once the disk's tables are read: later bytes are read through the blocks named.
    void Seal();
    [[nodiscard]] bool Sealed() const { return sealed_; }
    // The disk file's bytes from `fileOffset`, in order; those of no named block are left alone.
    void Offer(std::uint64_t fileOffset, const std::uint8_t* data, std::uint64_t count);
    // Whether a volume of the guest names a file of exactly `length` bytes that starts at
    // `fileOffset` of the disk file, lying in one run of blocks the guest sees as contiguous. Of a
    // disk cut short, as far as its bytes were offered. Not while bytes are offered.
    [[nodiscard]] bool Names(std::uint64_t fileOffset, std::uint64_t length) const;

private:
    struct Run {
        std::uint64_t file = 0;
        std::uint64_t guest = 0;
        std::uint64_t length = 0;
    };
    struct Volume {
        std::uint64_t guest = 0;
        fs::fat::FatBootParams params;
    };

    void Sector(std::uint64_t guest, const std::uint8_t* bytes);
    void SortSlots() const;
    void Take(std::uint64_t guest, const std::uint8_t* data, std::uint64_t count);

    std::vector<Run> runs_;
    bool sealed_ = false;
    std::size_t next_ = 0;  // the first run that may still hold bytes to come
    std::vector<Volume> volumes_;
    // First cluster << 32 | size. Sorted when asked (a run asks about each header it passed, up
    // to thousands, after it ended), not for every slot found.
    mutable std::vector<std::uint64_t> slots_;
    mutable bool sorted_ = true;
    std::uint8_t sector_[512] = {};
    std::uint64_t sectorGuest_ = 0;
    std::uint64_t sectorFill_ = 0;
};

}  // namespace velmora::engine::formats::misc
