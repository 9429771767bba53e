/*
 * Decodes one ext superblock copy, works out which block groups should hold backups, and formats
 * superblock times. ParseExtSuper fills the ExtSuperInfo that ExtGroupCount and ExtBackupGroups
 * build on, so the parse has to come first. SparseBackupGroups needs no superblock and serves the
 * case where only a guessed group count exists. The functions share no state.
 */
#include "engine/repair/ext/ext_super.h"

#include <algorithm>

#include "engine/base/byte_view.h"

namespace velmora::engine::repair {

// Resets info first, then fills it even when the checks fail, so callers must look at the result
// before using the fields. Too short a buffer leaves the defaults.
bool ParseExtSuper(const std::uint8_t* bytes, std::uint64_t length, ExtSuperInfo& info) {
    info = {};
    const ByteView view(bytes, length);
    if (view.length < 1024) return false;
    const std::uint32_t logBlockSize = view.LoadU32Le(24);
    info.compat = view.LoadU32Le(92);
    info.incompat = view.LoadU32Le(96);
    info.roCompat = view.LoadU32Le(100);
    // The limit keeps the shift in range: 0 gives 1024, 2 gives 4096 and 6 gives 65536. Larger
    // values give 0, which must not be used as a divisor.
    info.blockSize = logBlockSize < 7 ? 1024u << logBlockSize : 0;
    info.blocks = view.LoadU32Le(4);
    if ((info.incompat & kExtIncompat64Bit) != 0) info.blocks |= std::uint64_t{view.LoadU32Le(336)} << 32;
    info.blocksPerGroup = view.LoadU32Le(32);
    info.firstDataBlock = view.LoadU32Le(20);
    info.group = view.LoadU16Le(90);
    info.writeTime = view.LoadU32Le(48);

    const std::uint32_t inodes = view.LoadU32Le(0);
    const std::uint32_t inodesPerGroup = view.LoadU32Le(40);
    const bool bigalloc = (info.roCompat & kExtRoCompatBigAlloc) != 0;
    // A group's block and inode bitmaps each fill one block, so 4096-byte blocks allow at most
    // 32768 of either. With bigalloc the block bitmap counts clusters, so the block limit is
    // waived.
    const std::uint64_t bitsPerBlock = 8ull * info.blockSize;
    info.valid = view.LoadU16Le(56) == 0xEF53 && logBlockSize < 7 && info.blocks != 0 && inodes != 0 &&
                 inodesPerGroup != 0 && info.blocksPerGroup != 0 &&
                 (bigalloc || info.blocksPerGroup <= bitsPerBlock) && inodesPerGroup <= bitsPerBlock &&
                 view.LoadU32Le(12) <= info.blocks && view.LoadU32Le(16) <= inodes && view.LoadU32Le(76) < 2 &&
                 view.LoadU16Le(60) < 4 &&
                 (bigalloc || info.firstDataBlock == (info.blockSize == 1024 ? 1u : 0u)) &&
                 // Bigalloc leaves the first data block unchecked; it must still lie inside the
                 // volume, or the group count wraps.
                 info.firstDataBlock < info.blocks;
    return info.valid;
}

std::uint64_t ExtGroupCount(const ExtSuperInfo& info) {
    if (info.blocksPerGroup == 0 || info.firstDataBlock >= info.blocks) return 0;
    const std::uint64_t span = info.blocks - info.firstDataBlock;
    // A remainder adds one partial group: 20480 blocks from block 1 with 8192 per group leave
    // 20479, hence 2 full groups and a third.
    return span / info.blocksPerGroup + (span % info.blocksPerGroup != 0 ? 1 : 0);
}

std::vector<std::uint64_t> ExtBackupGroups(const ExtSuperInfo& info, const std::uint8_t* bytes,
                                           std::uint64_t length) {
    const std::uint64_t count = ExtGroupCount(info);
    std::vector<std::uint64_t> groups;
    // With sparse_super2 the superblock itself names up to two backup groups. Zero marks an unused
    // slot, and a group beyond the volume is dropped.
    if ((info.compat & kExtCompatSparseSuper2) != 0) {
        const ByteView view(bytes, length);
        for (const std::uint64_t at : {588u, 592u}) {
            const std::uint64_t group = view.LoadU32Le(at);
            if (group != 0 && group < count) groups.push_back(group);
        }
        return groups;
    }
    const bool sparse = (info.roCompat & kExtRoCompatSparseSuper) != 0;
    // The value must not be 0, or the loop would never end; callers start at 1. For base 3, 27
    // reduces to 1 and passes, while 45 stops at 5 and fails.
    auto isPowerOf = [](std::uint64_t value, std::uint64_t base) {
        while (value % base == 0) value /= base;
        return value == 1;
    };
    // Without the sparse flag every group holds a copy, so the limit of 16 stops at group 16. With
    // it, the sixteenth match is group 2401.
    for (std::uint64_t group = 1; group < count && groups.size() < 16; ++group) {
        if (!sparse || group == 1 || isPowerOf(group, 3) || isPowerOf(group, 5) || isPowerOf(group, 7))
            groups.push_back(group);
    }
    return groups;
}

std::vector<std::uint64_t> SparseBackupGroups(std::uint64_t bound) {
    std::vector<std::uint64_t> groups;
    if (bound > 1) groups.push_back(1);
    for (const std::uint64_t base : {3u, 5u, 7u}) {
        for (std::uint64_t power = base; power < bound; power *= base) {
            groups.push_back(power);
            // Leaves before the next multiplication could wrap to a small value and keep the loop
            // running.
            if (power > ~std::uint64_t{0} / base) break;
        }
    }
    // Sorting comes first because unique removes only neighbouring repeats and the cut to 16 must
    // keep the lowest groups.
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    if (groups.size() > 16) groups.resize(16);
    return groups;
}

std::wstring UtcTimeText(std::uint32_t seconds) {
    if (seconds == 0) return L"\u2014";
    // Days since 1970-01-01 to a proleptic Gregorian date (eras of 400 years).
    const long long days = seconds / 86400;
    const unsigned secondOfDay = seconds % 86400;
    // Shifts the day count to start at 0000-03-01, so that a leap day ends its year. For
    // 2024-05-06, day 19849 becomes 739317: era 5, day 8832 of the era, year 24, day 66 of the
    // year, mp 2, hence May 6.
    const long long z = days + 719468;
    const long long era = z / 146097;
    const long long dayOfEra = z - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long mp = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    // Years here run from March, so January and February belong to the next calendar year.
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    auto padded = [](long long value, std::size_t digits) {
        std::wstring text = std::to_wstring(value);
        if (text.size() < digits) text.insert(0, digits - text.size(), L'0');
        return text;
    };
    return padded(year, 4) + L"-" + padded(month, 2) + L"-" + padded(day, 2) + L" " + padded(secondOfDay / 3600, 2) +
           L":" + padded((secondOfDay / 60) % 60, 2) + L" UTC";
}

}  // namespace velmora::engine::repair
