/*
 * Judges a list of partition entries and appends what it finds to a list of issues, each tied to
 * an entry's index or to the whole table. CheckEntries first tests every entry on its own and
 * sorts it into extended containers or plain partitions. CheckOverlaps then compares the plain
 * ones with each other, and a last pass compares them with the containers. Reports go through an
 * IssueSink, which drops pairs that are already listed.
 */
#include "engine/part/entry_checks.h"

#include <algorithm>
#include <set>
#include <utility>

namespace velmora::engine::part {

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

// Keeps the position in the caller's list, since sorting would otherwise lose the number that
// issues refer to.
struct Indexed {
    const PartitionEntry* entry;
    std::int32_t index;
};

// AddIssue with a set beside the list, so that a table of thousands of overlapping GPT entries
// costs no quadratic search.
class IssueSink {
public:
    explicit IssueSink(std::vector<PartitionIssue>& issues) : issues_(issues) {
        // Seeding from the existing list keeps issues found by earlier checks from being added
        // again. The sink refers to that list, so the list has to outlive it.
        for (const PartitionIssue& issue : issues) seen_.insert(Key(issue.code, issue.index));
    }
    void Add(IssueCode code, std::int32_t index) {
        if (seen_.insert(Key(code, index)).second) issues_.push_back({code, index});
    }

private:
    static std::pair<std::uint8_t, std::int32_t> Key(IssueCode code, std::int32_t index) {
        return {static_cast<std::uint8_t>(code), index};
    }
    std::vector<PartitionIssue>& issues_;
    std::set<std::pair<std::uint8_t, std::int32_t>> seen_;
};

// Neither on a 1 MiB boundary nor on a whole sector whose number is a multiple of 63 (the old
// track boundary of DOS tools).
bool Misaligned(std::uint64_t start, std::uint32_t sectorSize) {
    // With 512-byte sectors, sector 2048 passes here as exactly 1 MiB. Sector 63 passes the next
    // line as a multiple of 63, while sector 64 fails both and counts as misaligned.
    if (start % kMiB == 0) return false;
    return start % sectorSize != 0 || (start / sectorSize) % 63 != 0;
}

// Takes its list by value, so sorting leaves the caller's order alone. After the sort, one sweep
// is enough: holder is the entry that reaches furthest so far, and a later entry that starts
// before that end overlaps it. With 0-100, 10-20 and 50-60, the third is still measured against
// 100 and not against 20.
void CheckOverlaps(std::vector<Indexed> plain, IssueSink& issues) {
    std::stable_sort(plain.begin(), plain.end(),
                     [](const Indexed& a, const Indexed& b) { return a.entry->start < b.entry->start; });
    const Indexed* holder = nullptr;
    std::uint64_t furthest = 0;
    for (const Indexed& item : plain) {
        if (item.entry->length == 0) continue;
        const std::uint64_t end = EndOf(*item.entry);
        if (holder != nullptr && item.entry->start < furthest) {
            issues.Add(IssueCode::overlap, holder->index);
            issues.Add(IssueCode::overlap, item.index);
        }
        if (holder == nullptr || end > furthest) {
            holder = &item;
            furthest = end;
        }
    }
}

}  // namespace

void AddIssue(std::vector<PartitionIssue>& issues, IssueCode code, std::int32_t index) {
    const PartitionIssue issue{code, index};
    if (std::find(issues.begin(), issues.end(), issue) == issues.end()) issues.push_back(issue);
}

bool Intersects(const PartitionEntry& a, const PartitionEntry& b) {
    // The comparisons are strict, so ranges that merely touch, such as 0-100 and 100-200, do not
    // intersect.
    return a.length != 0 && b.length != 0 && a.start < EndOf(b) && b.start < EndOf(a);
}

void CheckEntries(TableScheme scheme, const std::vector<const PartitionEntry*>& entries, std::uint64_t diskSize,
                  std::uint32_t sectorSize, std::uint64_t firstUsable, std::uint64_t usableEnd,
                  std::vector<PartitionIssue>& list) {
    // Misaligned divides by the sector size, so a 0 must not get that far.
    if (!IsValidSectorSize(sectorSize)) sectorSize = 512;
    IssueSink issues(list);
    std::vector<Indexed> extended;
    std::vector<Indexed> plain;
    int activePrimaries = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PartitionEntry* entry = entries[i];
        if (entry == nullptr || entry->status == PartStatus::NotWritten) continue;
        const auto index = static_cast<std::int32_t>(i);
        // True when start + length would pass the 64-bit limit. It is tested first below, so the
        // sums are compared only when they did not wrap.
        const bool wraps = entry->length > ~std::uint64_t{0} - entry->start;
        if (wraps || entry->start + entry->length > diskSize || entry->start + entry->length > usableEnd) {
            issues.Add(IssueCode::beyond_disk, index);
        }
        if (entry->start < firstUsable) issues.Add(IssueCode::overlap, index);
        // A container skips the alignment test and the plain sweep, where its own logical
        // partitions would count as overlaps.
        if (entry->status == PartStatus::Extended) {
            extended.push_back({entry, index});
            continue;
        }
        if (scheme == TableScheme::Mbr && entry->status == PartStatus::Primary && entry->active) ++activePrimaries;
        if (Misaligned(entry->start, sectorSize)) issues.Add(IssueCode::misaligned, index);
        plain.push_back({entry, index});
    }
    // Several active primaries give one issue for the table, not one for each entry.
    if (activePrimaries > 1) issues.Add(IssueCode::multiple_bootable, kWholeTable);
    CheckOverlaps(plain, issues);
    for (std::size_t x = 0; x < extended.size(); ++x) {
        const PartitionEntry& container = *extended[x].entry;
        for (const Indexed& item : plain) {
            // Logical partitions belong inside a container and are passed over. For other entries
            // the issue goes to the partition, not to the container.
            if (item.entry->status != PartStatus::Logical && Intersects(*item.entry, container)) {
                issues.Add(IssueCode::overlap, item.index);
            }
        }
        // Starting at x + 1 visits each pair of containers once and marks the later one.
        for (std::size_t y = x + 1; y < extended.size(); ++y) {
            if (Intersects(*extended[y].entry, container)) issues.Add(IssueCode::overlap, extended[y].index);
        }
    }
}

}  // namespace velmora::engine::part
