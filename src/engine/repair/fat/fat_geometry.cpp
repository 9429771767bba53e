/*
 * Works out the layout of a FAT volume from its surviving FATs and directories, without a boot
 * sector. FindFatGeometry drives it: a pair of equal FAT heads fixes the reserved area and FAT
 * size, then each type the head allows is tried against the "." entries found behind the FATs. The
 * steps share one FatGeometry and depend on their order: type and FAT size must be set before the
 * cluster size is fitted, and the cluster size and total before the FAT32 root is searched. After
 * a false result the structure may be partly filled.
 */
#include "engine/repair/fat/fat_geometry.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <optional>

#include "engine/base/byte_view.h"
#include "engine/repair/fat/fat_boot_copy.h"

namespace velmora::engine::repair {
namespace {

constexpr std::uint64_t kChunkBytes = 1 << 20;
constexpr std::uint64_t kDirectoryScanBytes = 64ull << 20;
constexpr std::size_t kMaxHits = 64;
constexpr std::size_t kMaxRememberedHeads = 4;
// A first FAT is accepted below this sector, which keeps the reserved count within 16 bits.
constexpr std::uint64_t kHeadSectorLimit = 65536;
// 268,435,445 clusters, the upper bound FitClusterGeometry accepts, plus the two entries at the
// front that belong to no cluster.
constexpr std::uint64_t kLargestFat32Fat = 1073741788;  // bytes: 268,435,447 entries
constexpr std::uint64_t kRootSearchBytes = 64ull << 20;
constexpr std::uint64_t kChainWalkBytes = 2ull << 20;
constexpr std::uint8_t kAttrDirectory = 0x10;
constexpr std::uint8_t kAttrVolumeLabel = 0x08;
constexpr std::uint8_t kAttrLongName = 0x0F;
// The order settles ties in FindFatGeometry: a later count must win strictly more votes to replace
// an earlier one.
constexpr std::uint32_t kRootEntryCounts[] = {512, 224, 1024, 2048, 256, 128, 112, 64, 4096, 16};

// Bytes of 0x80 and above pass, since short names may hold code-page characters. The period passes
// too, which lets the "." and ".." entries through.
bool ValidNameByte(std::uint8_t b) {
    if (b < 0x20 || (b >= 0x61 && b <= 0x7A)) return false;
    static constexpr char kInvalid[] = "\"*+,/:;<=>?[\\]|";
    return std::memchr(kInvalid, b, sizeof(kInvalid) - 1) == nullptr;
}

// The first entry is "." (0x2E and ten blanks) with the directory attribute.
bool IsDotStart(const std::uint8_t* bytes, std::uint64_t length) {
    static constexpr std::uint8_t kDot[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    return length >= 32 && std::memcmp(bytes, kDot, 11) == 0 && (bytes[11] & kAttrDirectory) != 0;
}

// Needs both leading entries: "." at byte 0 and ".." at byte 32, whose attribute is byte 43 (32 +
// 11).
bool IsDirectoryClusterStart(const std::uint8_t* bytes, std::uint64_t length) {
    static constexpr std::uint8_t kDotDot[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    return length >= 64 && IsDotStart(bytes, length) && std::memcmp(bytes + 32, kDotDot, 11) == 0 &&
           (bytes[43] & kAttrDirectory) != 0;
}

std::uint32_t EntryCluster(ByteView entry, bool fat32) {
    const std::uint32_t low = entry.LoadU16Le(26);
    // The high half at byte 20 counts on FAT32 alone: a high half of 1 and a low half of 2 give
    // cluster 65538.
    return fat32 ? (std::uint32_t{entry.LoadU16Le(20)} << 16) | low : low;
}

void TakeLabel(const std::uint8_t* bytes, std::uint64_t length, FatGeometry& geometry) {
    for (std::uint64_t at = 0; at + 32 <= length; at += 32) {
        const std::uint8_t* entry = bytes + at;
        if (entry[0] == 0) return;
        // The attribute must equal the label bit exactly. A mere bit test would also match
        // long-name parts, whose 0x0F contains 0x08.
        if (entry[0] == 0xE5 || entry[11] != kAttrVolumeLabel) continue;
        std::copy_n(entry, 11, geometry.label.begin());
        geometry.labelFound = true;
        return;
    }
}

// A live directory entry (not free, not a long-name part) for a subdirectory named in `subdirs`.
bool NamesSubdirectory(const std::uint8_t* bytes, std::uint64_t length, const std::vector<std::uint32_t>& subdirs) {
    for (std::uint64_t at = 0; at + 32 <= length; at += 32) {
        const ByteView entry(bytes + at, 32);
        const std::uint8_t first = entry.LoadU8(0);
        const std::uint8_t attr = entry.LoadU8(11);
        // A zero first byte is skipped rather than ending the loop. Callers have already passed
        // the buffer through LooksLikeDirectory, so what follows it is zeros as well.
        if (first == 0 || first == 0xE5 || attr == kAttrLongName || (attr & kAttrDirectory) == 0) continue;
        if (std::find(subdirs.begin(), subdirs.end(), EntryCluster(entry, true)) != subdirs.end()) return true;
    }
    return false;
}

// The root has no "." entry, unlike a subdirectory. An all-zero cluster also looks like a
// directory, so when a list exists the cluster must name one of its subdirectories too.
bool IsRootDirectoryCluster(const std::uint8_t* bytes, std::uint64_t length, const std::vector<std::uint32_t>& subdirs,
                            bool useList) {
    if (IsDotStart(bytes, length) || !LooksLikeDirectory(bytes, length)) return false;
    return !useList || NamesSubdirectory(bytes, length, subdirs);
}

// The buffer is sized to a full cluster and zeroed even when the result is false. Data clusters
// are numbered from 2: with the data area at sector 100 and 8 sectors per cluster, cluster 5
// starts at sector 124.
bool ReadCluster(Analyser& analyser, const FatGeometry& geometry, std::uint64_t dataStart, std::uint32_t cluster,
                 std::vector<std::uint8_t>& bytes) {
    const std::uint64_t s = analyser.sectorSize;
    const std::uint64_t clusterBytes = std::uint64_t{geometry.sectorsPerCluster} * s;
    bytes.assign(clusterBytes, 0);
    if (cluster < 2) return false;
    const std::uint64_t sector = dataStart + std::uint64_t{geometry.sectorsPerCluster} * (cluster - 2);
    // Keeps the byte offset below from wrapping around 64 bits.
    if (sector > ~std::uint64_t{0} / s) return false;
    return analyser.ReadAt(sector * s, bytes.data(), clusterBytes);
}

// Clusters 3 and up, about 1 MiB at a time, for one that looks like part of the root directory.
// Nothing when cancelled.
std::optional<std::optional<std::uint32_t>> SearchRootCandidate(Analyser& analyser, const FatGeometry& geometry,
                                                                std::uint64_t dataStart, std::uint64_t clusterBytes,
                                                                std::uint64_t clusterCount,
                                                                const std::vector<std::uint32_t>& subdirs) {
    // The highest cluster number is the count plus one, because numbering starts at 2. The other
    // bound caps the search at 64 MiB: with 4096-byte clusters it ends at cluster 16386.
    const std::uint64_t last = std::min(clusterCount + 1, kRootSearchBytes / clusterBytes + 2);
    const std::uint64_t batch = std::max<std::uint64_t>(1, kChunkBytes / clusterBytes);
    const std::uint64_t s = analyser.sectorSize;
    std::vector<std::uint8_t> bytes;
    for (std::uint64_t first = 3; first <= last; first += batch) {
        if (analyser.Cancelled()) return std::nullopt;
        const std::uint64_t count = std::min(batch, last - first + 1);
        const std::uint64_t sector = dataStart + std::uint64_t{geometry.sectorsPerCluster} * (first - 2);
        bytes.assign(count * clusterBytes, 0);
        // One failed batch ends the search as "not found", the inner empty value, which makes the
        // caller fall back to a guess. The outer empty value is kept for cancelling.
        if (!analyser.ReadAt(sector * s, bytes.data(), bytes.size())) return std::optional<std::uint32_t>{};
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint8_t* cluster = bytes.data() + i * clusterBytes;
            if (!IsDotStart(cluster, clusterBytes) && LooksLikeDirectory(cluster, clusterBytes) &&
                NamesSubdirectory(cluster, clusterBytes, subdirs))
                return std::optional<std::uint32_t>{static_cast<std::uint32_t>(first + i)};
        }
    }
    return std::optional<std::uint32_t>{};
}

// The candidate may be a later cluster of the root directory: its chain is followed backwards
// through the first FAT as far as the clusters still look like directory clusters. Nothing when
// cancelled.
std::optional<std::uint32_t> WalkToChainStart(Analyser& analyser, const FatGeometry& geometry, std::uint64_t dataStart,
                                              std::uint64_t clusterBytes, std::uint64_t clusterCount,
                                              std::uint32_t candidate) {
    const std::uint64_t s = analyser.sectorSize;
    bool read = false;
    // The 64 MiB cap covers 16,777,216 entries. Clusters beyond what was read have no known
    // predecessor, so the walk stops there.
    const std::uint64_t fatBytes = std::min<std::uint64_t>(std::uint64_t{geometry.fatSize} * s, kDirectoryScanBytes);
    const std::vector<std::uint8_t> fat = analyser.ReadBytes(std::uint64_t{geometry.reserved} * s, fatBytes, &read);
    // Without the FAT the candidate itself is the best answer left.
    if (!read) return candidate;
    const std::uint64_t count = std::min<std::uint64_t>(clusterCount + 2, fat.size() / 4);
    std::vector<std::uint32_t> predecessor(count, 0);
    const ByteView table(fat.data(), fat.size());
    for (std::uint64_t i = 2; i < count; ++i) {
        const std::uint32_t next = table.LoadU32Le(i * 4) & 0x0FFFFFFF;
        // Turns the forward links round. Zero can mean "no predecessor" because cluster numbers
        // start at 2, and end-of-chain marks drop out as they are not below count. If two clusters
        // point to the same one, the lower is kept.
        if (next > 1 && next < count && predecessor[next] == 0) predecessor[next] = static_cast<std::uint32_t>(i);
    }
    std::vector<std::uint32_t> chain = {candidate};
    std::uint32_t current = candidate;
    // The candidate counts as the first cluster of at most 2 MiB, which is 65536 entries of 32
    // bytes. With 4096-byte clusters that leaves 511 steps back.
    std::uint64_t steps = std::max<std::uint64_t>(1, kChainWalkBytes / clusterBytes) - 1;
    std::vector<std::uint8_t> bytes;
    while (steps-- > 0) {
        if (analyser.Cancelled()) return std::nullopt;
        if (current >= count || predecessor[current] == 0) break;
        const std::uint32_t previous = predecessor[current];
        // A damaged FAT can link in a circle; stopping at a cluster already seen keeps the walk
        // from going round until its steps run out.
        if (std::find(chain.begin(), chain.end(), previous) != chain.end()) break;
        if (!ReadCluster(analyser, geometry, dataStart, previous, bytes) || IsDotStart(bytes.data(), bytes.size()) ||
            !LooksLikeDirectory(bytes.data(), bytes.size()))
            break;
        chain.push_back(previous);
        current = previous;
    }
    return current;
}

// A directory's "." entry names its own cluster, so its distance from the data start divided by
// (cluster - 2) is the cluster size. With the data at sector 1000, a hit at sector 1048 naming
// cluster 8 votes for 48 / 6 = 8. Votes that are not a power of two up to 128 are dropped. Without
// a vote the winner is 0.
std::uint32_t VoteCount(const std::vector<DirectoryHit>& hits, std::uint64_t dataStart, std::uint32_t* winner) {
    std::map<std::uint32_t, std::uint32_t> votes;
    for (const DirectoryHit& hit : hits) {
        // Cluster 2 lies at the data start whatever the cluster size, so it tells nothing and
        // would divide by zero below.
        if (hit.dotCluster < 3 || hit.sector <= dataStart) continue;
        const std::uint64_t distance = hit.sector - dataStart;
        const std::uint64_t clusters = hit.dotCluster - 2;
        if (distance % clusters != 0) continue;
        const std::uint64_t size = distance / clusters;
        if (size >= 1 && size <= 128 && std::has_single_bit(size)) ++votes[static_cast<std::uint32_t>(size)];
    }
    std::uint32_t best = 0;
    std::uint32_t bestVotes = 0;
    for (const auto& [size, count] : votes) {  // ascending: the smaller size wins a tie
        if (count > bestVotes) {
            best = size;
            bestVotes = count;
        }
    }
    if (winner != nullptr) *winner = best;
    return bestVotes;
}

}  // namespace

// Checks each entry until the first zero byte, after which the rest of the buffer must be zero. An
// empty directory therefore passes, as does a buffer shorter than one entry, so callers wanting
// evidence of content must look further.
bool LooksLikeDirectory(const std::uint8_t* bytes, std::uint64_t length) {
    for (std::uint64_t at = 0; at + 32 <= length; at += 32) {
        const std::uint8_t* entry = bytes + at;
        if (entry[0] == 0) return AllZero(entry, length - at);
        if (entry[0] == 0xE5) continue;
        const std::uint8_t attr = entry[11];
        if (attr == kAttrLongName) {
            // The mask drops the 0x40 mark of the last part. Subtracting one maps parts 1 to 20
            // onto 0 to 19, and an invalid part 0 wraps to 255 and fails the same test.
            const auto sequence = static_cast<std::uint8_t>((entry[0] & 0x3F) - 1);
            if (sequence > 19 || entry[26] != 0 || entry[27] != 0) return false;
            continue;
        }
        if ((attr & 0xC0) != 0 || entry[0] == 0x20) return false;
        // A first byte of 0x05 is let through because FAT stores it in place of a real 0xE5, which
        // would mark the entry as deleted.
        for (int i = 0; i < 11; ++i)
            if (!(i == 0 && entry[0] == 0x05) && !ValidNameByte(entry[i])) return false;
    }
    return true;
}

// Remembers a few early FAT heads and compares each later head with them in full. The two sector
// numbers are reported with the flags and first byte of the earlier one.
bool FindFatPair(Analyser& analyser, std::uint64_t sectorLimit, FatPair& pair) {
    struct Head {
        std::uint64_t sector;
        std::vector<std::uint8_t> bytes;
        std::uint32_t flags;
    };
    const std::uint64_t s = analyser.sectorSize;
    const std::uint64_t perChunk = std::max<std::uint64_t>(1, kChunkBytes / s);
    std::vector<Head> heads;
    std::vector<std::uint8_t> chunk;
    // Sector 0 is left out because it is the boot sector's place.
    for (std::uint64_t first = 1; first < sectorLimit; first += perChunk) {
        if (analyser.Cancelled()) return false;
        const std::uint64_t count = std::min(perChunk, sectorLimit - first);
        chunk.assign(count * s, 0);
        (void)analyser.device->Read(first * s, chunk.data(), chunk.size());  // unreadable sectors stay zeros
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint8_t* sector = chunk.data() + i * s;
            const std::uint32_t flags = ClassifyFatHead(sector);
            if (flags == 0) continue;
            const std::uint64_t number = first + i;
            // The geometry keeps the FAT's position and size in 32 bits, so no later sector can be
            // used.
            if (number > 0xFFFFFFFFu) return false;
            for (const Head& head : heads) {
                if (std::memcmp(head.bytes.data(), sector, s) == 0) {
                    pair = {head.sector, number, head.flags, head.bytes[0]};
                    return true;
                }
            }
            // Storing comes after comparing, so a sector cannot match itself. Once the list is
            // full or the limit passed, heads are still compared but no longer kept.
            if (heads.size() < kMaxRememberedHeads && number < kHeadSectorLimit)
                heads.push_back({number, std::vector<std::uint8_t>(sector, sector + s), flags});
        }
        // From here on no head can be remembered, so with an empty list no pair can form.
        if (heads.empty() && first >= kHeadSectorLimit) return false;
    }
    return false;
}

// A cancelled scan returns the hits so far, so the caller has to check for cancelling before it
// relies on them. Unreadable chunks add to the gaps, not to an error.
std::vector<DirectoryHit> FindDirectoryClusters(Analyser& analyser, std::uint64_t firstSector, std::uint64_t endSector,
                                                bool fat32) {
    const std::uint64_t s = analyser.sectorSize;
    const std::uint64_t perChunk = std::max<std::uint64_t>(1, kChunkBytes / s);
    std::vector<DirectoryHit> hits;
    std::vector<std::uint8_t> chunk;
    for (std::uint64_t first = firstSector; first < endSector && hits.size() < kMaxHits; first += perChunk) {
        if (analyser.Cancelled()) break;
        const std::uint64_t count = std::min(perChunk, endSector - first);
        chunk.assign(count * s, 0);
        (void)analyser.device->Read(first * s, chunk.data(), chunk.size());
        for (std::uint64_t i = 0; i < count && hits.size() < kMaxHits; ++i) {
            const std::uint8_t* sector = chunk.data() + i * s;
            if (!IsDirectoryClusterStart(sector, s)) continue;
            const ByteView view(sector, s);
            DirectoryHit hit{first + i, EntryCluster(view, fat32), EntryCluster(view.Sub(32, 32), fat32)};
            if (hit.dotCluster > 1) hits.push_back(hit);
        }
    }
    return hits;
}

std::uint32_t VoteClusterSize(const std::vector<DirectoryHit>& hits, std::uint64_t dataStart) {
    std::uint32_t size = 0;
    (void)VoteCount(hits, dataStart, &size);
    return size;
}

// Picks a cluster size and a total that agree with the device, the FAT's capacity and the type.
// The geometry is changed after all checks have passed, so a false result leaves both fields as
// they were.
bool FitClusterGeometry(Analyser& analyser, FatGeometry& geometry, std::uint64_t dataStart,
                        const std::vector<DirectoryHit>& hits, bool allowSmallFat32) {
    const std::uint64_t s = analyser.sectorSize;
    const std::uint64_t deviceSectors = analyser.DeviceSize() / s;
    if (dataStart >= deviceSectors) return false;
    const std::uint64_t fatBytes = s * geometry.fatSize;
    std::uint64_t entries = 0;
    switch (geometry.type) {
        // A FAT12 entry takes one and a half bytes: 9 sectors of 512 bytes hold 3072 entries.
        case kGeometryFat12: entries = fatBytes * 2 / 3; break;
        case kGeometryFat16: entries = fatBytes / 2; break;
        default: entries = fatBytes / 4; break;
    }
    if (entries <= 2) return false;
    // Entries 0 and 1 belong to no cluster.
    const std::uint64_t mostClusters = entries - 2;
    const std::uint64_t available = deviceSectors - dataStart;

    std::uint64_t size = VoteClusterSize(hits, dataStart);
    if (size == 0) {
        for (std::uint64_t candidate = 1; candidate <= 128; candidate *= 2) {
            // Without votes, takes the smallest size whose clusters the FAT can cover. With
            // 1,000,000 sectors available and room for 51,198 clusters, 16 gives 62,500 and is too
            // small, so 32 is chosen.
            if (available / candidate <= mostClusters) {
                size = candidate;
                break;
            }
        }
        if (size == 0) return false;
    }
    std::uint64_t clusters = available / size;
    std::uint64_t total = deviceSectors;
    // The FAT cannot describe the whole device, so the volume ends earlier. A voted size of 8 in
    // the same example gives a total of dataStart + 409,584.
    if (clusters > mostClusters) {
        clusters = mostClusters;
        total = dataStart + size * clusters;
    }
    bool suits = false;
    // FAT drivers tell the type from the cluster count, so a count outside the type's range would
    // make the volume read as another type. The small FAT32 exception is for callers with stronger
    // evidence from the FAT head.
    switch (geometry.type) {
        case kGeometryFat12: suits = clusters >= 1 && clusters <= 4084; break;
        case kGeometryFat16: suits = clusters >= 4085 && clusters <= 65524; break;
        default: suits = (clusters >= 65525 && clusters <= 268435445) || (allowSmallFat32 && clusters >= 1 && clusters <= 268435445); break;
    }
    if (!suits || total > 0xFFFFFFFFu) return false;
    geometry.sectorsPerCluster = static_cast<std::uint32_t>(size);
    geometry.totalSectors = total;
    return true;
}

bool FindRootCluster(Analyser& analyser, FatGeometry& geometry, std::uint64_t dataStart,
                     const std::vector<DirectoryHit>& hits) {
    const std::uint64_t clusterBytes = std::uint64_t{geometry.sectorsPerCluster} * analyser.sectorSize;
    std::vector<std::uint32_t> subdirs;
    for (const DirectoryHit& hit : hits)
        if (hit.dotDotCluster == 0) subdirs.push_back(hit.dotCluster);

    std::vector<std::uint8_t> bytes;
    std::uint32_t root = 2;
    // Cluster 2 is the usual root and is tried first. With no known subdirectories it is enough
    // that it looks like a directory, and the result is then not marked as guessed.
    const bool second = ReadCluster(analyser, geometry, dataStart, 2, bytes);
    if (second && IsRootDirectoryCluster(bytes.data(), bytes.size(), subdirs, !subdirs.empty())) {
        root = 2;
    } else if (subdirs.empty()) {
        geometry.rootGuessed = true;
    } else {
        const std::uint64_t clusterCount = (geometry.totalSectors - dataStart) / geometry.sectorsPerCluster;
        // The search can hit any cluster of the root's chain, so its result still has to be walked
        // back to the start.
        const auto found = SearchRootCandidate(analyser, geometry, dataStart, clusterBytes, clusterCount, subdirs);
        if (!found) return false;
        if (*found) {
            const auto start = WalkToChainStart(analyser, geometry, dataStart, clusterBytes, clusterCount, **found);
            if (!start) return false;
            root = *start;
        } else {
            geometry.rootGuessed = true;
        }
    }
    geometry.rootCluster = root;
    // The buffer may hold cluster 2 while the root is elsewhere, so the root is read again for its
    // label. A failed read just leaves the default label.
    if (ReadCluster(analyser, geometry, dataStart, root, bytes)) TakeLabel(bytes.data(), bytes.size(), geometry);
    return true;
}

bool FindFatGeometry(Analyser& analyser, std::uint8_t kind, FatGeometry& geometry) {
    const std::uint64_t s = analyser.sectorSize;
    const std::uint64_t deviceSectors = analyser.DeviceSize() / s;
    // The second FAT can start no later than the last allowed first FAT plus the largest FAT32
    // size: 2,162,688 sectors at 512 bytes.
    const std::uint64_t limit =
        std::min({deviceSectors, analyser.scanLimit / s, (kLargestFat32Fat + s - 1) / s + kHeadSectorLimit});
    FatPair pair;
    if (!FindFatPair(analyser, limit, pair)) return false;
    geometry.reserved = static_cast<std::uint32_t>(pair.first);
    // The copies are taken to adjoin, so their distance is the FAT size: heads at 32 and 1056 give
    // 1024 sectors.
    geometry.fatSize = static_cast<std::uint32_t>(pair.second - pair.first);
    geometry.media = pair.media;

    std::vector<std::uint8_t> types;
    // Kind 4 admits FAT32 alone, 0 admits each type the head allows, and other values leave out
    // FAT32. An exact FAT32 head rules out FAT16 and FAT12.
    if ((kind == 0 || kind == 4) && (pair.flags & kHeadFat32) != 0) types.push_back(kGeometryFat32);
    if (kind != 4 && (pair.flags & kHeadFat32Exact) == 0) {
        if ((pair.flags & kHeadFat16) != 0) types.push_back(kGeometryFat16);
        if ((pair.flags & kHeadFat12) != 0) types.push_back(kGeometryFat12);
    }
    const std::uint64_t d = std::uint64_t{geometry.reserved} + 2ull * geometry.fatSize;
    const std::uint64_t scanEnd = std::min(deviceSectors, d + kDirectoryScanBytes / s);
    for (const std::uint8_t type : types) {
        geometry.type = type;
        const bool fat32 = type == kGeometryFat32;
        // Scanned anew for each type, because the cluster number in an entry is read differently
        // on FAT32.
        const std::vector<DirectoryHit> hits = FindDirectoryClusters(analyser, d, scanEnd, fat32);
        if (analyser.Cancelled()) return false;
        if (fat32) {
            const bool strong = (pair.flags & kHeadFat32Exact) != 0;
            if (!(geometry.reserved > 8 || (geometry.reserved != 0 && strong))) continue;
            geometry.rootEntries = 0;
            if (!FitClusterGeometry(analyser, geometry, d, hits, strong)) continue;
            // No other type is tried after this, since a false result here means cancelled.
            return FindRootCluster(analyser, geometry, d, hits);
        }
        std::uint32_t bestCount = 512;
        std::uint32_t bestVotes = 0;
        for (const std::uint32_t count : kRootEntryCounts) {
            const std::uint64_t rootSectors = (std::uint64_t{count} * 32 + s - 1) / s;
            // The root directory lies between the FATs and the data, so its size shifts the data
            // start: 512 entries take 32 sectors of 512 bytes. The count that lets the most hits
            // agree is kept, and 512 stands when none gets a vote.
            const std::uint32_t votes = VoteCount(hits, d + rootSectors, nullptr);
            if (votes > bestVotes) {
                bestVotes = votes;
                bestCount = count;
            }
        }
        geometry.rootEntries = bestCount;
        const std::uint64_t rootSectors = (std::uint64_t{bestCount} * 32 + s - 1) / s;
        if (!FitClusterGeometry(analyser, geometry, d + rootSectors, hits, false)) continue;
        bool read = false;
        const std::vector<std::uint8_t> root = analyser.ReadBytes(d * s, std::uint64_t{bestCount} * 32, &read);
        // The area taken for the root must read as a directory, or the next type is tried.
        if (read && LooksLikeDirectory(root.data(), root.size())) {
            TakeLabel(root.data(), root.size(), geometry);
            return true;
        }
    }
    return false;
}

}  // namespace velmora::engine::repair
