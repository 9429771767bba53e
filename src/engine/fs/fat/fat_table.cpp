/*
 * Turns a cluster number into a normalised FAT entry: the entry's byte offset picks a page,
 * LoadPage fetches it from the cache or the device, and Decode and Normalise extract the value.
 * ForEachEntry does the same for a range but loads each FAT16/32 page once, and CountNonFree
 * builds on it with a kept count per page. The cache, the last device error and the counts share
 * one mutex, which is released before device reads and callbacks.
 */
#include "engine/fs/fat/fat_table.h"

#include <algorithm>

#include "core/engine_result.h"

namespace velmora::engine::fs::fat {

FatTable::FatTable(std::shared_ptr<io::BlockDevice> device, const FatBootParams& params)
    : device_(std::move(device)), params_(params) {
    // The smaller of the two sizes wins, so fatBytes_ never exceeds one copy; ReadPage relies on
    // this when it subtracts.
    fatBytes_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(params_.sectorsPerFat) * params_.bytesPerSector,
                                        params_.FatEntryBytes());
}

std::uint32_t FatTable::LastDeviceError() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lastDeviceError_;
}

std::vector<std::uint8_t> FatTable::ReadPage(std::uint64_t page, std::uint32_t& lostStatus) {
    const std::uint64_t copyBytes = static_cast<std::uint64_t>(params_.sectorsPerFat) * params_.bytesPerSector;
    const std::uint64_t start = page * kPageBytes;
    // Past the entries the page is empty, and Decode reads its missing bytes as zero.
    if (start >= fatBytes_) return {};
    std::vector<std::uint8_t> bytes(std::min(kPageBytes, copyBytes - start));
    // The active copy first; a copy whose page came back damaged yields to the next one.
    for (std::uint32_t attempt = 0; attempt < params_.fatCount; ++attempt) {
        // With activeFat = 1 and two copies the order is 1, then 0.
        const std::uint32_t copy = (params_.activeFat + attempt) % params_.fatCount;
        const std::uint64_t at = params_.FatSector(copy) * params_.bytesPerSector + start;
        const io::ReadResult read = device_->Read(at, bytes.data(), bytes.size());
        // The status is kept even if a later copy delivers the page, so LastDeviceError can be set
        // although the read succeeded.
        if (io::IsDeviceLostError(read.status)) {
            lostStatus = read.status;
            continue;
        }
        // A copy is taken only if its whole page was read; good sectors of different copies are
        // not merged.
        if (read.zeroFilledSectors == 0) return bytes;
    }
    // The last attempt may have left partial data. Clearing it makes every entry of a page that no
    // copy could deliver decode as free.
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

// The returned pointer shares ownership, so a page stays valid for its holder after the cache
// drops it.
FatTable::Page FatTable::LoadPage(std::uint64_t page) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (const auto it = pages_.find(page); it != pages_.end()) return it->second;
    }
    std::uint32_t lostStatus = 0;
    auto loaded = std::make_shared<const std::vector<std::uint8_t>>(ReadPage(page, lostStatus));
    std::lock_guard<std::mutex> guard(lock_);
    if (lostStatus != 0) lastDeviceError_ = lostStatus;
    // Another thread may have loaded the same page while the lock was released. Its page is
    // returned and this one dropped, so cachedBytes_ counts the page once.
    if (const auto it = pages_.find(page); it != pages_.end()) return it->second;
    // Emptying the whole cache at the limit keeps the bookkeeping to one counter; FAT walks are
    // sequential, so a page dropped early is rarely wanted again soon.
    if (cachedBytes_ + loaded->size() > kMaxCachedBytes) {
        pages_.clear();
        cachedBytes_ = 0;
    }
    cachedBytes_ += loaded->size();
    pages_.emplace(page, loaded);
    return loaded;
}

// Maps the markers of each width to the shared constants. On FAT16, 0xFFF7 becomes kFatBad, 0xFFF8
// and above become kFatEndOfChain, and 5 stays 5. Other values pass unchecked, so a result may lie
// outside the volume's clusters; passing it to Entry then gives kFatBad.
std::uint32_t FatTable::Normalise(std::uint32_t raw) const {
    std::uint32_t bad = 0x0FFFFFF7;
    if (params_.fatType == kFat12) bad = 0xFF7;
    if (params_.fatType == kFat16) bad = 0xFFF7;
    if (raw == 0) return kFatFree;
    if (raw == bad) return kFatBad;
    if (raw > bad) return kFatEndOfChain;
    return raw;
}

std::uint32_t FatTable::Decode(const std::vector<std::uint8_t>& page, std::uint64_t offsetInPage,
                               std::uint32_t cluster) const {
    const auto byteAt = [&](std::uint64_t i) -> std::uint32_t { return i < page.size() ? page[i] : 0; };
    switch (params_.fatType) {
        case kFat12: {
            // Two FAT12 entries share three bytes. With 03 40 00 at offset 3, cluster 2 reads
            // 0x4003 and keeps the low 12 bits, 3; cluster 3 reads 0x0040 at offset 4 and shifts
            // it down to 4.
            const std::uint32_t word = byteAt(offsetInPage) | (byteAt(offsetInPage + 1) << 8);
            return Normalise((cluster & 1) != 0 ? word >> 4 : word & 0x0FFF);
        }
        case kFat16: return Normalise(byteAt(offsetInPage) | (byteAt(offsetInPage + 1) << 8));
        default: {
            const std::uint32_t value = byteAt(offsetInPage) | (byteAt(offsetInPage + 1) << 8) |
                                        (byteAt(offsetInPage + 2) << 16) | (byteAt(offsetInPage + 3) << 24);
            // The top four bits of a FAT32 entry are reserved and must be masked off before the
            // marker comparison.
            return Normalise(value & 0x0FFFFFFF);
        }
    }
}

std::uint32_t FatTable::Entry(std::uint32_t cluster) {
    if (!params_.IsCluster(cluster)) return kFatBad;
    std::uint64_t offset = 4ull * cluster;
    if (params_.fatType == kFat12) offset = cluster + cluster / 2ull;
    if (params_.fatType == kFat16) offset = 2ull * cluster;
    const std::uint64_t page = offset / kPageBytes;
    const std::uint64_t inPage = offset % kPageBytes;
    const Page bytes = LoadPage(page);
    // Entries of 2 or 4 bytes divide the page size evenly and never straddle. In FAT12, cluster
    // 43,690 starts at byte 65,535, the last of page 0.
    if (params_.fatType == kFat12 && inPage + 1 == kPageBytes) {
        // A FAT12 entry that straddles two pages (only a FAT larger than any FAT12 needs).
        const Page next = LoadPage(page + 1);
        std::vector<std::uint8_t> pair = {inPage < bytes->size() ? (*bytes)[inPage] : std::uint8_t{0},
                                          next->empty() ? std::uint8_t{0} : (*next)[0]};
        // The pair is decoded from offset 0, but the real cluster number is still needed because
        // its parity selects the 12 bits.
        return Decode(pair, 0, cluster);
    }
    return Decode(*bytes, inPage, cluster);
}

void FatTable::ForEachEntry(std::uint32_t first, std::uint32_t last,
                            const std::function<bool(std::uint32_t cluster, std::uint32_t value)>& fn) {
    // 64-bit bounds keep clusterCount + 1 and the loop counter from wrapping when last is
    // 0xFFFFFFFF.
    const std::uint64_t from = std::max<std::uint64_t>(first, 2);
    const std::uint64_t to = std::min<std::uint64_t>(last, std::uint64_t{params_.clusterCount} + 1);
    if (from > to) return;
    if (params_.fatType == kFat12) {
        // FAT12 entries do not align with pages, so each goes through Entry, which handles the
        // straddling case.
        for (std::uint64_t n = from; n <= to; ++n) {
            if (!fn(static_cast<std::uint32_t>(n), Entry(static_cast<std::uint32_t>(n)))) return;
        }
        return;
    }
    const std::uint64_t width = params_.fatType == kFat16 ? 2 : 4;
    const std::uint64_t perPage = kPageBytes / width;
    std::uint64_t n = from;
    while (n <= to) {
        const std::uint64_t page = n / perPage;
        // Holding the page here keeps it alive even if fn calls back into the table and the cache
        // is emptied.
        const Page bytes = LoadPage(page);
        const std::uint64_t pageLast = std::min(to, (page + 1) * perPage - 1);
        for (; n <= pageLast; ++n) {
            const auto cluster = static_cast<std::uint32_t>(n);
            if (!fn(cluster, Decode(*bytes, (n % perPage) * width, cluster))) return;
        }
    }
}

std::uint64_t FatTable::CountNonFree(std::uint32_t first, std::uint32_t last, bool stopAtFirst) {
    const std::uint64_t from = std::max<std::uint64_t>(first, 2);
    const std::uint64_t to = std::min<std::uint64_t>(last, std::uint64_t{params_.clusterCount} + 1);
    std::uint64_t used = 0;
    const auto countRange = [&](std::uint64_t a, std::uint64_t b, bool stop) {
        std::uint64_t n = 0;
        ForEachEntry(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), [&](std::uint32_t, std::uint32_t value) {
            if (value != kFatFree) ++n;
            return !(stop && n != 0);
        });
        return n;
    };
    if (from > to) return 0;
    if (params_.fatType == kFat12) return countRange(from, to, stopAtFirst);
    // Cannot clash with a real count, since a page holds at most 32,768 entries.
    constexpr std::uint32_t kUncounted = 0xFFFFFFFF;
    const std::uint64_t perPage = kPageBytes / (params_.fatType == kFat16 ? 2 : 4);
    for (std::uint64_t page = from / perPage; page <= to / perPage; ++page) {
        const std::uint64_t spanFirst = std::max<std::uint64_t>(page * perPage, 2);
        const std::uint64_t spanLast = std::min<std::uint64_t>((page + 1) * perPage - 1, std::uint64_t{params_.clusterCount} + 1);
        // A partly covered page is counted afresh and not stored. On a large FAT32 volume, 100 to
        // 40,000 covers pages 0 and 2 in part, and only page 1 (16,384 to 32,767) uses the kept
        // count.
        if (from > spanFirst || to < spanLast) {
            used += countRange(std::max(from, spanFirst), std::min(to, spanLast), stopAtFirst);
        } else {
            std::uint32_t known = kUncounted;
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (page < pageNonFree_.size()) known = pageNonFree_[page];
            }
            if (known == kUncounted) {
                // Counts to the end even under stopAtFirst, because the stored number must serve
                // later full counts. The lock is free here since LoadPage takes it; two threads
                // may at worst both count the page.
                known = static_cast<std::uint32_t>(countRange(spanFirst, spanLast, false));
                std::lock_guard<std::mutex> guard(lock_);
                if (pageNonFree_.empty()) pageNonFree_.assign(fatBytes_ / kPageBytes + 1, kUncounted);
                if (page < pageNonFree_.size()) pageNonFree_[page] = known;
            }
            used += known;
        }
        // A whole page can add more than one, so the answer is cut to 1 here.
        if (stopAtFirst && used != 0) return 1;
    }
    return used;
}

}  // namespace velmora::engine::fs::fat
