/*
 * Turns a list into a plan through a chain of refusals, each with its own key: scheme, device,
 * entry bounds, disk size, then the layout issues that block writing. Only then does the builder
 * for the scheme fill the plan, which gets its purpose and is sorted. AddChangedSectors compares
 * wanted bytes with the device and plans just the differing runs. The device is read but not
 * written.
 */
#include "engine/part/table_writer.h"

#include <algorithm>
#include <cstring>

#include "engine/part/disk_sectors.h"
#include "engine/part/gpt_header.h"
#include "engine/part/table_layout.h"

namespace velmora::engine::part {

namespace {

// Start and length are 32-bit sector fields in an MBR. At 512 bytes per sector the limit is 2 TiB.
constexpr std::uint64_t kMbrFieldLimit = 1ull << 32;

// A table carries partition starts relative to the disk, and an undo needs the disk itself: a
// table written through a volume or a partition could not be taken back.
bool IsWholeDisk(const io::SourceInfo& info) {
    return info.kind != io::SourceKind::Volume && info.kind != io::SourceKind::Slice && info.absoluteOffset == 0;
}

// Gives the key for the first entry that fails, null when all pass. Extended entries do not matter
// to a GPT and are passed over.
const char* CheckEntryBounds(TableScheme scheme, const std::vector<PartitionEntry>& entries, std::uint32_t ss) {
    for (const PartitionEntry& e : entries) {
        if (e.status == PartStatus::NotWritten) continue;
        if (scheme == TableScheme::Gpt && e.status == PartStatus::Extended) continue;
        // Depends on the target's sector size: a start of 1049088 is whole at 512 bytes but leaves
        // 512 over at 4096.
        if (e.start % ss != 0 || e.length % ss != 0) return "engine.part.err.unaligned";
        if (e.length == 0) return "engine.part.err.empty_partition";
        // Start and length are each tested by sector number: 4294967295 still passes, 4294967296
        // does not.
        if (scheme == TableScheme::Mbr && (e.start / ss >= kMbrFieldLimit || e.length / ss >= kMbrFieldLimit)) {
            return "engine.part.err.mbr_too_large";
        }
    }
    return nullptr;
}

// Null when no issue blocks. Codes absent from the table below do not stop a write.
const char* BlockingIssueKey(TableScheme scheme, const std::vector<PartitionIssue>& issues) {
    struct Blocking {
        IssueCode code;
        const char* key;
    };
    // This order, not that of the issues, picks the message: a list with both an overlap and an
    // entry beyond the disk is refused for the latter.
    const Blocking order[] = {
        {IssueCode::too_many_primaries,
         scheme == TableScheme::Gpt ? "engine.part.err.too_many_entries" : "engine.part.err.too_many_primaries"},
        {IssueCode::no_room_for_ebr, "engine.part.err.no_room_for_ebr"},
        {IssueCode::beyond_disk, "engine.part.err.beyond_disk"},
        {IssueCode::overlap, "engine.part.err.overlap"},
        {IssueCode::extended_chain_loop, "engine.part.err.bad_extended"},
        {IssueCode::multiple_bootable, "engine.part.err.multiple_bootable"},
    };
    for (const Blocking& blocking : order) {
        const bool present = std::any_of(issues.begin(), issues.end(),
                                         [&](const PartitionIssue& issue) { return issue.code == blocking.code; });
        if (present) return blocking.key;
    }
    return nullptr;
}

}  // namespace

void AddChangedSectors(io::BlockDevice& device, std::uint32_t sectorSize, std::uint64_t firstLba,
                       const std::vector<std::uint8_t>& bytes, safety::WritePlan& plan) {
    const std::uint64_t count = bytes.size() / sectorSize;
    std::vector<std::uint8_t> current;
    // The range is read in one go, so a failure anywhere in it makes the whole range one changed
    // run.
    const bool readable = ReadSectors(device, firstLba, count, sectorSize, current) && current.size() == bytes.size();
    std::uint64_t runStart = 0;
    bool inRun = false;
    // Runs one step past the last sector: there `changed` is false, which closes a run reaching
    // the end. Of four sectors with 1 and 2 changed, one item of two sectors starts at firstLba +
    // 1.
    for (std::uint64_t i = 0; i <= count; ++i) {
        // The order of the tests matters: `current` is compared only inside the range and only
        // when it was read in full.
        const bool changed = i < count && (!readable || std::memcmp(current.data() + i * sectorSize,
                                                                    bytes.data() + i * sectorSize, sectorSize) != 0);
        if (changed && !inRun) {
            runStart = i;
            inRun = true;
        } else if (!changed && inRun) {
            safety::WriteItem item;
            item.offset = (firstLba + runStart) * sectorSize;
            item.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(runStart * sectorSize),
                              bytes.begin() + static_cast<std::ptrdiff_t>(i * sectorSize));
            plan.items.push_back(std::move(item));
            inRun = false;
        }
    }
}

std::optional<safety::WritePlan> PrepareTableWrite(io::BlockDevice& device, TableScheme scheme,
                                                   const std::vector<PartitionEntry>& entries, std::string& errorKey) {
    errorKey.clear();
    try {
        if (scheme != TableScheme::Mbr && scheme != TableScheme::Gpt) {
            errorKey = "engine.part.err.unsupported_kind";
            return std::nullopt;
        }
        if (!IsWholeDisk(device.Info())) {
            errorKey = "engine.part.err.not_whole_disk";
            return std::nullopt;
        }
        const std::uint32_t ss = device.SectorSize();
        if (!IsValidSectorSize(ss) || SectorCount(device, ss) < 2) {
            errorKey = "engine.part.err.read_failed";
            return std::nullopt;
        }
        // Comes before the layout check and the builder, so the entries they are to write are
        // whole, non-empty sectors.
        if (const char* key = CheckEntryBounds(scheme, entries, ss)) {
            errorKey = key;
            return std::nullopt;
        }
        // The front holds sector 0, a header and the array, the back an array and a header. With
        // an array of 32 sectors that is 34 + 33, so the minimum of 68 leaves one sector for data.
        if (scheme == TableScheme::Gpt && SectorCount(device, ss) < 2 * (GptArraySectors(ss) + 2)) {
            errorKey = "engine.part.err.disk_too_small";
            return std::nullopt;
        }
        if (const char* key = BlockingIssueKey(scheme, CheckTableLayout(scheme, entries, device.Size(), ss))) {
            errorKey = key;
            return std::nullopt;
        }
        safety::WritePlan plan;
        const bool built = scheme == TableScheme::Mbr ? BuildMbrWrite(device, entries, plan, errorKey)
                                                      : BuildGptWrite(device, entries, plan, errorKey);
        // The builder has set `errorKey` itself.
        if (!built) return std::nullopt;
        plan.purpose = scheme == TableScheme::Mbr ? kPurposeWriteMbr : kPurposeWriteGpt;
        // Stable, so items at the same offset keep the builder's order.
        std::stable_sort(plan.items.begin(), plan.items.end(),
                         [](const safety::WriteItem& a, const safety::WriteItem& b) { return a.offset < b.offset; });
        return plan;
    } catch (...) {
        // The plan is local, so no half-built one gets out.
        errorKey = "engine.part.err.internal";
        return std::nullopt;
    }
}

}  // namespace velmora::engine::part
