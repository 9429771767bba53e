#pragma once
// The editing model of the partitions page: the device it works on (a sector-size view of the
// disk or the disk itself), the table as read, the partitions the search found, and the rows the
// user edits into the table to write. UI thread only; holds no lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/io/block_device.h"
#include "engine/part/partition_search.h"
#include "engine/part/partition_table.h"

namespace velmora::pages::partitions {

enum class RowOrigin : std::uint8_t { Found = 0, Table = 1, Manual = 2 };

// Write kinds: 1 no table (one file system fills the disk, or the user chose none), 2 MBR, 3 GPT;
// 0 before any table.
inline constexpr std::uint8_t kKindNone = 1;
inline constexpr std::uint8_t kKindMbr = 2;
inline constexpr std::uint8_t kKindGpt = 3;

struct TableRow {
    std::uint32_t id = 0;  // from 1, never reused; 0 means no row
    engine::part::PartitionEntry entry;
    RowOrigin origin = RowOrigin::Table;
    std::int32_t foundIndex = -1;  // the search result behind the row; readers check the bound
};

// Why the rows cannot be written now (code 0 and no key: they can).
struct WriteStatus {
    std::uint8_t code = 0;
    std::string key;
    bool operator==(const WriteStatus&) const = default;
};

class TableModel {
public:
    // A new device (or none): everything but the row ids starts over.
    void SetDevice(std::shared_ptr<engine::io::BlockDevice> device);
    // Reads the base device with another sector size (0 or its own: the base itself); false, and
    // nothing changed, without a base or when no such view can be made.
    bool SetViewSectorSize(std::uint32_t sectorSize);
    void ResetTable();
    [[nodiscard]] std::uint32_t SectorSize() const;
    void SetTable(engine::part::PartitionTable table);
    void SetFound(std::vector<engine::part::FoundPartition> found, bool partial);

    [[nodiscard]] int IndexOfRow(std::uint32_t id) const;
    [[nodiscard]] std::vector<engine::part::PartStatus> StatusChoices() const;
    [[nodiscard]] std::vector<engine::part::PartitionEntry> Entries() const;
    [[nodiscard]] std::vector<engine::part::PartitionIssue> LayoutIssues() const;
    [[nodiscard]] std::uint64_t CountNotWritten(const std::function<bool(const engine::part::FoundPartition&)>& pred) const;
    [[nodiscard]] bool IsWritten(const TableRow& row) const;
    // The search result behind a row, or null when its index is out of range.
    [[nodiscard]] const engine::part::FoundPartition* FoundOf(const TableRow& row) const;
    // The row as a device of its own (a slice of the view, named after its file system and label).
    [[nodiscard]] std::shared_ptr<engine::io::BlockDevice> OpenRow(int index) const;
    [[nodiscard]] WriteStatus WriteIssueText() const;
    // Sets the write kind and lays the rows' statuses out anew for it (the kind selector).
    void ChangeWriteKind(std::uint8_t kind);
    // Applies a status the user picked, mapped to what the write kind allows; true when it changed.
    bool ChangeStatus(std::uint32_t rowId, engine::part::PartStatus status);
    // Removes a row the user added by hand; false for any other row.
    bool RemoveManualRow(int index);

    std::shared_ptr<engine::io::BlockDevice> view;
    std::shared_ptr<engine::io::BlockDevice> base;
    std::uint8_t kindChosen = 0;
    engine::part::PartitionTable table;
    std::uint8_t loaded = 0;
    std::uint8_t writeKind = 0;
    std::vector<engine::part::FoundPartition> found;
    std::uint8_t hasFound = 0;
    std::uint8_t partial = 0;
    // The last search ended on a disk that stopped answering: its rows may miss partitions.
    std::uint8_t incomplete = 0;
    std::vector<TableRow> rows;
    std::uint32_t nextRowId = 1;
    std::uint64_t revision = 1;

private:
    void RowsFromTable();
    void RowsFromFound();
    void SortRows();
    [[nodiscard]] std::uint64_t ViewSize() const;
};

}  // namespace velmora::pages::partitions
