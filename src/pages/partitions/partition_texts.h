#pragma once
// How the partitions page names partitions, table kinds, sectors and table issues, so that the
// header, the rows, the preview and the editor all say the same thing.
#include <cstdint>
#include <string>

#include "engine/part/partition_search.h"
#include "engine/part/partition_table.h"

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

[[nodiscard]] inline bool OverlapsOnly(const engine::part::FoundPartition& found) {
    return found.overlapsBetter != 0 && found.beyondDisk == 0;
}
[[nodiscard]] inline bool EndsBeyondDisk(const engine::part::FoundPartition& found) { return found.beyondDisk != 0; }

}  // namespace velmora::pages::partitions
