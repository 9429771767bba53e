#include "engine/part/table_from_found.h"

#include <algorithm>
#include <map>
#include <numeric>

#include "engine/part/gpt_header.h"
#include "engine/part/table_layout.h"

namespace velmora::engine::part {

namespace {

// The bytes a table of `scheme` leaves to partitions: after sector 0 for MBR; for GPT between
// the primary and the backup entry arrays.
struct UsableArea {
    std::uint64_t first = 0;
    std::uint64_t end = ~std::uint64_t{0};
};

UsableArea UsableAreaOf(TableScheme scheme, std::uint64_t diskSize, std::uint32_t ss) {
    if (scheme != TableScheme::Gpt) return {ss, diskSize};
    const std::uint64_t arraySectors = GptArraySectors(ss);
    const std::uint64_t total = diskSize / ss;
    if (total < 2 * (arraySectors + 2)) return {diskSize, 0};
    return {(arraySectors + 2) * ss, (total - 1 - arraySectors) * ss};
}

}  // namespace

std::vector<PartitionEntry> TableFromFound(TableScheme scheme, const std::vector<FoundPartition>& found,
                                           std::uint64_t diskSize, std::uint32_t sectorSize) {
    const std::uint32_t ss = IsValidSectorSize(sectorSize) ? sectorSize : 512;
    const UsableArea usable = UsableAreaOf(scheme, diskSize, ss);
    std::vector<std::size_t> order(found.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&found](std::size_t a, std::size_t b) { return found[a].confidence > found[b].confidence; });

    // Accepted entries never overlap each other, so the one that starts last before a new
    // entry's end is the only one that can collide with it.
    std::map<std::uint64_t, std::uint64_t> accepted;  // start -> end
    const auto collides = [&accepted](std::uint64_t start, std::uint64_t end) {
        const auto after = accepted.lower_bound(end);
        return after != accepted.begin() && std::prev(after)->second > start;
    };
    std::vector<PartitionEntry> entries;
    entries.reserve(found.size());
    for (const std::size_t i : order) {
        const FoundPartition& f = found[i];
        PartitionEntry entry = static_cast<const PartitionEntry&>(f);
        const std::uint64_t end = EndOf(entry);
        const bool fits = f.beyondDisk == 0 && end <= diskSize && entry.length != 0 && entry.start >= usable.first &&
                          end <= usable.end && !collides(entry.start, end);
        entry.status = fits ? PartStatus::Primary : PartStatus::NotWritten;
        if (fits) accepted.emplace(entry.start, end);
        entries.push_back(std::move(entry));
    }
    return ArrangeEntries(scheme, std::move(entries), ss);
}

}  // namespace velmora::engine::part
