#pragma once
// How the partitions page names partitions, table kinds, sectors and table issues, so that the
// header, the rows, the preview and the editor all say the same thing.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/part/partition_search.h"
#include "engine/part/partition_table.h"
#include "ui/widgets/partition_bar.h"

namespace velmora::engine::io {
class BlockDevice;
}

namespace velmora::pages::partitions {

class TableModel;

[[nodiscard]] std::wstring FsKindText(std::uint8_t kind);
// The kind, then a blank and the label when there is one.
[[nodiscard]] std::wstring EntryLabelText(const engine::part::PartitionEntry& entry);
[[nodiscard]] std::wstring TableKindText(std::uint8_t kind);
// Cylinder/head/sector under 255 heads and 63 sectors a track; "beyond CHS" past its reach.
[[nodiscard]] std::wstring ChsText(std::uint64_t sector);
[[nodiscard]] std::wstring HexByteText(std::uint8_t value);
// The issue's text, naming the row and its first sector when the issue is about one row.
[[nodiscard]] std::wstring IssueRowText(const engine::part::PartitionIssue& issue, const TableModel& model);
// The result line of a finished, stopped or failed search.
[[nodiscard]] std::wstring SearchResultText(bool cancelled, std::uint64_t count);
[[nodiscard]] std::wstring SearchFailedText(const engine::part::SearchOutcome& outcome, std::uint64_t count);

// One block of a partition bar for an entry, coloured by its file system; lengths in sectors.
[[nodiscard]] ui::PartitionSegment SegmentForEntry(const engine::part::PartitionEntry& entry, std::uint32_t sectorSize);
// The segments in disk order with free stretches of at least 1 MiB shown as unallocated.
[[nodiscard]] std::vector<ui::PartitionSegment> SegmentsWithGaps(std::vector<ui::PartitionSegment> segments,
                                                                 std::uint64_t diskBytes, std::uint32_t sectorSize);
// The bar of the table the rows would write.
[[nodiscard]] std::vector<ui::PartitionSegment> PreviewSegments(const TableModel& model);

struct ProbedFileSystem {
    std::uint8_t kind = 0;  // 0: nothing recognised
    std::wstring label;
    std::uint32_t clusterSize = 0;
};
// The file system that starts at a byte offset of a device (a partition entered by hand); runs on
// a worker. Nothing recognised, a failed read or a start past the end give kind 0.
[[nodiscard]] ProbedFileSystem ProbeFileSystemAt(engine::io::BlockDevice& device, std::uint64_t offset);

[[nodiscard]] inline bool OverlapsOnly(const engine::part::FoundPartition& found) {
    return found.overlapsBetter != 0 && found.beyondDisk == 0;
}
[[nodiscard]] inline bool EndsBeyondDisk(const engine::part::FoundPartition& found) { return found.beyondDisk != 0; }

}  // namespace velmora::pages::partitions
