/*
 * Checks a list of partitions against the rules of an MBR or GPT table, and arranges a list to
 * suit one. For MBR, the entries are first split by status into index lists and a container range
 * for the logical partitions, and the checks build on that split. Arranging goes the other way: it
 * assigns statuses by start order and adds the extended entry itself. Starts and lengths are
 * bytes; they are divided into sectors where a field limit matters. Checks append issues and leave
 * the entries unchanged.
 */
#include "engine/part/table_layout.h"

#include <algorithm>

#include "engine/part/entry_checks.h"
#include "engine/part/gpt_header.h"

namespace velmora::engine::part {

namespace {

// The start and count fields of an MBR slot are 32 bits wide and count sectors.
constexpr std::uint64_t kMaxMbrField = 0xFFFFFFFFull;

// Falling back to 512 keeps a zero or odd size out of the divisions below. A size already passed
// through here comes back unchanged, so nested calls agree.
std::uint32_t UsableSectorSize(std::uint32_t sectorSize) { return IsValidSectorSize(sectorSize) ? sectorSize : 512; }

// Indexes of `entries` whose range holds byte `point`, looked up by start order: the largest end
// among the entries starting at or before a point tells whether any of them reaches past it.
class CoverageIndex {
public:
    CoverageIndex(const std::vector<PartitionEntry>& entries, const std::vector<std::int32_t>& members) {
        for (const std::int32_t i : members) {
            const PartitionEntry& e = entries[static_cast<std::size_t>(i)];
            if (e.length != 0) spans_.push_back({e.start, EndOf(e)});
        }
        std::sort(spans_.begin(), spans_.end());
        std::uint64_t furthest = 0;
        // Each end becomes the largest end so far, because an earlier, longer span can outreach
        // later ones. Spans 0-100, 10-20 and 50-60 all end at 100 afterwards, so a lookup of 70
        // that lands on the span starting at 50 still finds it covered.
        for (Span& span : spans_) {
            furthest = std::max(furthest, span.end);
            span.end = furthest;
        }
    }
    [[nodiscard]] bool Covers(std::uint64_t point) const {
        // Steps back from the first span starting after the point to the last one starting at or
        // before it. Ends are exclusive: a lone span 10-20 covers 19 but not 20.
        const auto after = std::upper_bound(spans_.begin(), spans_.end(), point,
                                            [](std::uint64_t p, const Span& s) { return p < s.start; });
        return after != spans_.begin() && std::prev(after)->end > point;
    }

private:
    struct Span {
        std::uint64_t start;
        std::uint64_t end;
        bool operator<(const Span& other) const { return start < other.start; }
    };
    std::vector<Span> spans_;
};

}  // namespace

// The result holds indexes into `entries`, so the list must keep its order while the layout is in
// use. A negative firstExtended means there is no extended entry.
MbrLayout SplitMbrLayout(const std::vector<PartitionEntry>& entries, std::uint32_t sectorSize) {
    sectorSize = UsableSectorSize(sectorSize);
    MbrLayout layout;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto index = static_cast<std::int32_t>(i);
        switch (entries[i].status) {
            case PartStatus::Logical: layout.logicals.push_back(index); break;
            case PartStatus::Extended:
                if (layout.firstExtended < 0) layout.firstExtended = index;
                else layout.extraExtended.push_back(index);
                break;
            case PartStatus::NotWritten: break;
            // Any status not named above takes a primary slot, including one left over from a GPT
            // list.
            default: layout.primaries.push_back(index); break;
        }
    }
    std::stable_sort(layout.logicals.begin(), layout.logicals.end(), [&entries](std::int32_t a, std::int32_t b) {
        return entries[static_cast<std::size_t>(a)].start < entries[static_cast<std::size_t>(b)].start;
    });
    // An extended entry's own range counts only when there are no logical partitions; otherwise
    // the container is derived from them and the entry's range is ignored.
    if (layout.logicals.empty()) {
        if (layout.firstExtended >= 0) {
            const PartitionEntry& container = entries[static_cast<std::size_t>(layout.firstExtended)];
            layout.hasContainer = true;
            layout.containerStart = container.start;
            layout.containerEnd = EndOf(container);
        }
        return layout;
    }
    const std::uint64_t firstStart = entries[static_cast<std::size_t>(layout.logicals.front())].start;
    layout.hasContainer = true;
    // The container begins one sector early to hold the first extended boot record: a logical
    // partition at 1,048,576 with 512-byte sectors gives 1,048,064. A start inside sector 0 gives
    // 0 rather than wrapping.
    layout.containerStart = firstStart >= sectorSize ? firstStart - sectorSize : 0;
    for (const std::int32_t i : layout.logicals) {
        // The last logical partition by start need not end last when they overlap, hence the
        // maximum over all of them.
        layout.containerEnd = std::max(layout.containerEnd, EndOf(entries[static_cast<std::size_t>(i)]));
    }
    return layout;
}

void CheckMbrLayout(const std::vector<PartitionEntry>& entries, std::uint64_t diskSize, std::uint32_t sectorSize,
                    std::vector<PartitionIssue>& issues) {
    sectorSize = UsableSectorSize(sectorSize);
    const MbrLayout layout = SplitMbrLayout(entries, sectorSize);
    // Kept parallel to `entries`, so that positions match the indexes used in issues; extended and
    // not-written entries stay null.
    std::vector<const PartitionEntry*> pointers(entries.size(), nullptr);
    std::vector<std::int32_t> written = layout.primaries;
    written.insert(written.end(), layout.logicals.begin(), layout.logicals.end());
    for (const std::int32_t i : written) pointers[static_cast<std::size_t>(i)] = &entries[static_cast<std::size_t>(i)];
    // The usable area starts at sector 1 because sector 0 holds the MBR itself.
    CheckEntries(TableScheme::Mbr, pointers, diskSize, sectorSize, sectorSize, diskSize, issues);

    // The container uses one of the four slots: three primaries with it fit, four with it do not.
    if (layout.primaries.size() + (layout.hasContainer ? 1 : 0) > 4) {
        AddIssue(issues, IssueCode::too_many_primaries, kWholeTable);
    }
    for (const std::int32_t i : layout.extraExtended) AddIssue(issues, IssueCode::extended_chain_loop, i);
    for (const std::int32_t i : written) {
        const PartitionEntry& e = entries[static_cast<std::size_t>(i)];
        if (e.start / sectorSize > kMaxMbrField || e.length / sectorSize > kMaxMbrField) {
            AddIssue(issues, IssueCode::beyond_disk, i);
        }
    }
    if (layout.hasContainer) {
        // A container without logical partitions takes its range from its own entry, which was not
        // among the pointers checked above, so its bounds are tested here.
        if (layout.logicals.empty()) {
            if (layout.containerEnd > diskSize || layout.containerEnd <= layout.containerStart) {
                AddIssue(issues, IssueCode::beyond_disk, layout.firstExtended);
            }
            if (layout.containerStart < sectorSize) AddIssue(issues, IssueCode::overlap, layout.firstExtended);
        }
        const std::uint64_t containerLength =
            layout.containerEnd > layout.containerStart ? layout.containerEnd - layout.containerStart : 0;
        // Two logical partitions can each fit the 32-bit fields while the container spanning both
        // does not.
        if (layout.containerStart / sectorSize > kMaxMbrField || containerLength / sectorSize > kMaxMbrField) {
            AddIssue(issues, IssueCode::beyond_disk,
                     layout.logicals.empty() ? layout.firstExtended : layout.logicals.back());
        }
    }
    // Each logical partition's extended boot record takes the sector just before it.
    const CoverageIndex coverage(entries, written);
    for (const std::int32_t i : layout.logicals) {
        const std::uint64_t start = entries[static_cast<std::size_t>(i)].start;
        // The first test leaves sector 0 to the MBR and keeps the subtraction from wrapping. For
        // the second, a partition starting exactly where its neighbour ends is reported, since its
        // boot record would land in the neighbour's last sector; one free sector between them is
        // enough.
        if (start < 2ull * sectorSize || coverage.Covers(start - sectorSize)) {
            AddIssue(issues, IssueCode::no_room_for_ebr, i);
        }
    }
    if (layout.hasContainer) {
        // A primary in the gap between two logical partitions overlaps neither, yet lies inside
        // the container, so it is compared with the whole range.
        PartitionEntry container;
        container.start = layout.containerStart;
        container.length = layout.containerEnd > layout.containerStart ? layout.containerEnd - layout.containerStart : 0;
        for (const std::int32_t i : layout.primaries) {
            if (Intersects(entries[static_cast<std::size_t>(i)], container)) AddIssue(issues, IssueCode::overlap, i);
        }
    }
}

void CheckGptLayout(const std::vector<PartitionEntry>& entries, std::uint64_t diskSize, std::uint32_t sectorSize,
                    std::vector<PartitionIssue>& issues) {
    sectorSize = UsableSectorSize(sectorSize);
    const std::uint64_t arraySectors = GptArraySectors(sectorSize);
    const std::uint64_t total = diskSize / sectorSize;
    // On a disk too small for both copies of the table this area stays reversed, from the disk's
    // end to 0, so no partition fits it.
    std::uint64_t firstUsable = diskSize;
    std::uint64_t usableEnd = 0;
    if (total >= 2 * (arraySectors + 2)) {
        // The front holds the protective MBR, the header and the array, the back another array and
        // header. If the array takes 32 sectors, a disk of 2,048 sectors leaves 34 up to but not
        // including 2,015, and the smallest accepted disk, 68 sectors, leaves just sector 34.
        firstUsable = (arraySectors + 2) * sectorSize;
        usableEnd = (total - 1 - arraySectors) * sectorSize;
    }
    std::vector<const PartitionEntry*> pointers(entries.size(), nullptr);
    std::size_t counted = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].status == PartStatus::Extended || entries[i].status == PartStatus::NotWritten) continue;
        pointers[i] = &entries[i];
        ++counted;
    }
    if (counted > kGptWrittenEntries) AddIssue(issues, IssueCode::too_many_primaries, kWholeTable);
    CheckEntries(TableScheme::Gpt, pointers, diskSize, sectorSize, firstUsable, usableEnd, issues);
}

std::vector<PartitionIssue> CheckTableLayout(TableScheme scheme, const std::vector<PartitionEntry>& entries,
                                             std::uint64_t diskSize, std::uint32_t sectorSize) {
    // For a scheme other than MBR or GPT the list stays empty, which means that nothing was
    // checked, not that the layout is valid.
    std::vector<PartitionIssue> issues;
    if (scheme == TableScheme::Mbr) CheckMbrLayout(entries, diskSize, sectorSize, issues);
    else if (scheme == TableScheme::Gpt) CheckGptLayout(entries, diskSize, sectorSize, issues);
    return issues;
}

std::vector<PartitionIssue> ValidateLayout(TableScheme scheme, const std::vector<PartitionEntry>& entries,
                                           std::uint64_t diskSize, std::uint32_t sectorSize) {
    return CheckTableLayout(scheme, entries, diskSize, sectorSize);
}

// Starts and lengths of the partitions are kept, so the result can still fail CheckTableLayout,
// for instance for lack of room before a logical partition. Entries are reordered, removed and
// added, so indexes into the old list no longer apply.
std::vector<PartitionEntry> ArrangeEntries(TableScheme scheme, std::vector<PartitionEntry> entries,
                                           std::uint32_t sectorSize) {
    sectorSize = UsableSectorSize(sectorSize);
    // Old containers go first, because a fresh one is built below from the logical partitions.
    std::erase_if(entries, [](const PartitionEntry& e) { return e.status == PartStatus::Extended; });
    const auto byStart = [](const PartitionEntry& a, const PartitionEntry& b) { return a.start < b.start; };
    std::stable_sort(entries.begin(), entries.end(), byStart);
    if (scheme == TableScheme::Gpt) {
        for (PartitionEntry& e : entries) {
            if (e.status != PartStatus::NotWritten) e.status = PartStatus::GptEntry;
        }
        return entries;
    }
    // Other schemes get the list sorted and without extended entries, but with the remaining
    // statuses unchanged.
    if (scheme != TableScheme::Mbr) return entries;
    const auto written = static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [](const PartitionEntry& e) { return e.status != PartStatus::NotWritten; }));
    std::size_t seen = 0;
    bool anyLogical = false;
    std::uint64_t firstLogical = 0;
    std::uint64_t logicalEnd = 0;
    for (PartitionEntry& e : entries) {
        if (e.status == PartStatus::NotWritten) continue;
        ++seen;
        // Four written entries all become primary. With five, the first three do, the last two
        // become logical and the container takes the fourth slot.
        if (seen <= 3 || written <= 4) {
            e.status = PartStatus::Primary;
            continue;
        }
        e.status = PartStatus::Logical;
        // The entries are sorted by start, so the first logical one met is also the lowest.
        if (!anyLogical) firstLogical = e.start;
        anyLogical = true;
        logicalEnd = std::max(logicalEnd, EndOf(e));
    }
    if (anyLogical) {
        PartitionEntry container;
        container.status = PartStatus::Extended;
        container.mbrType = 0x0F;
        // The same rule as in SplitMbrLayout, so a later check derives the same container from
        // these logical partitions.
        container.start = firstLogical >= sectorSize ? firstLogical - sectorSize : 0;
        container.length = logicalEnd - container.start;
        entries.push_back(std::move(container));
        // Moves the container from the end of the list to its place by start, ahead of the logical
        // partitions it holds.
        std::stable_sort(entries.begin(), entries.end(), byStart);
    }
    return entries;
}

}  // namespace velmora::engine::part
