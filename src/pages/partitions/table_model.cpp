/*
 * Turns a partition table and a list of search results into editable rows, and judges whether
 * those rows can be written. SetTable and SetFound may come in either order: each stores its input
 * and rebuilds the rows, which merge both sources once results exist. The write kind steers how
 * statuses are laid out, which choices are offered and which checks apply. Changes made through
 * the methods raise the revision, so a holder of an older number can tell that the model moved on.
 * A rebuild replaces the rows, gives them fresh ids and drops status edits and manual rows.
 */
#include "pages/partitions/table_model.h"

#include <algorithm>
#include <utility>

#include "engine/io/slice_device.h"
#include "engine/part/sector_size_view.h"
#include "engine/part/table_from_found.h"
#include "engine/part/table_layout.h"
#include "platform/unicode/utf.h"

namespace velmora::pages::partitions {

using engine::part::FoundPartition;
using engine::part::IssueCode;
using engine::part::PartitionEntry;
using engine::part::PartStatus;
using engine::part::TableScheme;

namespace {

// The highest sector count that still defaults to MBR when the table has no known scheme. With
// 512-byte sectors, a disk of exactly 2 TiB has 4294967296 sectors, one above the limit, and so
// defaults to GPT.
constexpr std::uint64_t kMbrSectorLimit = 0xFFFFFFFFull;
constexpr std::uint8_t kTableRecordConfidence = 40;

// Kinds other than GPT, including 0 and kKindNone, map to MBR. RowsFromFound relies on this when
// results arrive before a table; LayoutIssues and ChangeWriteKind test the kind first.
TableScheme SchemeOfKind(std::uint8_t kind) { return kind == kKindGpt ? TableScheme::Gpt : TableScheme::Mbr; }

// Finds an entry again after the engine has arranged a list, whose order may differ. Status is
// left out of the comparison because arranging is what assigns it.
bool SameShape(const PartitionEntry& a, const PartitionEntry& b) {
    return a.start == b.start && a.length == b.length && a.fsKind == b.fsKind && a.label == b.label;
}

// True when an issue of the table points at this entry; RowsFromFound then distrusts the entry's
// length.
bool TableNamesEntry(const engine::part::PartitionTable& table, std::size_t index) {
    return std::any_of(table.issues.begin(), table.issues.end(),
                       [&](const auto& issue) { return issue.index == static_cast<std::int32_t>(index); });
}

}  // namespace

void TableModel::SetDevice(std::shared_ptr<engine::io::BlockDevice> device) {
    // Copied before the move on the next line, which leaves the parameter null. Both pointers
    // being equal is what marks the disk as read with its own sector size.
    view = device;
    base = std::move(device);
    ResetTable();
}

bool TableModel::SetViewSectorSize(std::uint32_t sectorSize) {
    if (!base) return false;
    std::shared_ptr<engine::io::BlockDevice> next;
    if (sectorSize == 0 || sectorSize == base->SectorSize()) {
        // Reusing the base pointer, not wrapping it, matters: WriteIssueText refuses to write
        // whenever view and base differ.
        next = base;
    } else {
        next = engine::part::MakeSectorSizeView(base, sectorSize);
        if (!next) return false;
    }
    view = std::move(next);
    ResetTable();
    return true;
}

// Leaves the device pointers and nextRowId alone. Because the id counter runs on, an id remembered
// from before the reset finds no row afterwards, not a wrong one.
void TableModel::ResetTable() {
    kindChosen = 0;
    table = {};
    loaded = 0;
    writeKind = 0;
    found.clear();
    hasFound = 0;
    partial = 0;
    incomplete = 0;
    rows.clear();
    ++revision;
}

// Falls back to 512 without a view or when the device reports 0, so callers can divide by the
// result.
std::uint32_t TableModel::SectorSize() const {
    if (!view) return 512;
    const std::uint32_t size = view->SectorSize();
    return size == 0 ? 512 : size;
}

std::uint64_t TableModel::ViewSize() const { return view ? view->Size() : 0; }

void TableModel::SetTable(engine::part::PartitionTable newTable) {
    table = std::move(newTable);
    loaded = 1;
    // The write kind must be settled before the rows are rebuilt, since RowsFromFound arranges the
    // entries for it.
    switch (table.scheme) {
    case TableScheme::WholeDisk: writeKind = kKindNone; break;
    case TableScheme::Mbr: writeKind = kKindMbr; break;
    case TableScheme::Gpt: writeKind = kKindGpt; break;
    default:
        writeKind = view && ViewSize() / SectorSize() > kMbrSectorLimit ? kKindGpt : kKindMbr;
        break;
    }
    if (hasFound) {
        RowsFromFound();
    } else {
        RowsFromTable();
    }
    ++revision;
}

// An empty result list still sets hasFound, which changes the message for having no rows. The
// incomplete flag is cleared here, so a caller that wants it set must do so after this call.
void TableModel::SetFound(std::vector<FoundPartition> results, bool isPartial) {
    found = std::move(results);
    partial = isPartial ? 1 : 0;
    incomplete = 0;
    hasFound = 1;
    RowsFromFound();
    ++revision;
}

void TableModel::SortRows() {
    // Stable, so rows that start at the same byte keep the order in which they were added.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const TableRow& a, const TableRow& b) { return a.entry.start < b.entry.start; });
}

void TableModel::RowsFromTable() {
    rows.clear();
    for (const auto& entry : table.entries) {
        if (entry.status == PartStatus::Extended || entry.length == 0) continue;
        rows.push_back(TableRow{nextRowId++, entry, RowOrigin::Table, -1});
    }
    SortRows();
}

// Merges in three steps: search results enriched from table entries with the same start, then the
// table entries left over, then one arrangement of both. It works on copies and leaves found
// untouched, so it can run again when a table arrives later.
void TableModel::RowsFromFound() {
    std::vector<bool> taken(table.entries.size(), false);
    std::vector<FoundPartition> merged;
    std::vector<std::int32_t> sources;
    merged.reserve(found.size() + table.entries.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        FoundPartition copy = found[i];
        for (std::size_t t = 0; t < table.entries.size(); ++t) {
            const auto& entry = table.entries[t];
            // An entry serves one result at most; a second result with the same start needs
            // another entry or stays as found.
            if (taken[t] || entry.status == PartStatus::Extended || entry.start != copy.start) continue;
            taken[t] = true;
            copy.mbrType = entry.mbrType;
            copy.typeGuid = entry.typeGuid;
            copy.uniqueGuid = entry.uniqueGuid;
            copy.name = entry.name;
            copy.gptAttributes = entry.gptAttributes;
            copy.active = entry.active;
            // The table's length wins over the search's, unless an issue names the entry or the
            // length is zero.
            if (!TableNamesEntry(table, t) && entry.length != 0) copy.length = entry.length;
            break;
        }
        merged.push_back(std::move(copy));
        // Runs parallel to merged: the index into found, or -1 for a record that came from the
        // table alone.
        sources.push_back(static_cast<std::int32_t>(i));
    }
    const std::uint64_t diskSize = ViewSize();
    for (std::size_t t = 0; t < table.entries.size(); ++t) {
        const auto& entry = table.entries[t];
        if (taken[t] || entry.status == PartStatus::Extended || entry.length == 0) continue;
        FoundPartition record;
        // Assigns only the base part, so the search-specific fields keep their defaults until the
        // next lines set two of them.
        static_cast<PartitionEntry&>(record) = entry;
        record.confidence = kTableRecordConfidence;
        record.beyondDisk = engine::part::EndOf(entry) > diskSize ? 1 : 0;
        merged.push_back(std::move(record));
        sources.push_back(-1);
    }
    const auto arranged = engine::part::TableFromFound(SchemeOfKind(writeKind), merged, diskSize, SectorSize());
    rows.clear();
    std::vector<bool> matched(merged.size(), false);
    for (const auto& entry : arranged) {
        if (entry.status == PartStatus::Extended) continue;
        TableRow row{nextRowId++, entry, RowOrigin::Table, -1};
        // The arranged entries carry no link to their source, so it is recovered by shape. The
        // matched flags let two identical records each claim their own row. An entry that matches
        // nothing stays a table row without a search result.
        for (std::size_t m = 0; m < merged.size(); ++m) {
            if (matched[m] || !SameShape(merged[m], entry)) continue;
            matched[m] = true;
            row.foundIndex = sources[m];
            if (sources[m] >= 0) row.origin = RowOrigin::Found;
            break;
        }
        rows.push_back(std::move(row));
    }
    SortRows();
}

int TableModel::IndexOfRow(std::uint32_t id) const {
    if (id == 0) return -1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].id == id) return static_cast<int>(i);
    }
    return -1;
}

std::vector<PartStatus> TableModel::StatusChoices() const {
    if (writeKind == kKindGpt) return {PartStatus::GptEntry, PartStatus::NotWritten};
    return {PartStatus::Primary, PartStatus::Logical, PartStatus::Extended, PartStatus::NotWritten};
}

std::vector<PartitionEntry> TableModel::Entries() const {
    std::vector<PartitionEntry> entries;
    entries.reserve(rows.size());
    for (const auto& row : rows) entries.push_back(row.entry);
    return entries;
}

std::vector<engine::part::PartitionIssue> TableModel::LayoutIssues() const {
    if (writeKind != kKindMbr && writeKind != kKindGpt) return {};
    return engine::part::ValidateLayout(SchemeOfKind(writeKind), Entries(), ViewSize(), SectorSize());
}

bool TableModel::IsWritten(const TableRow& row) const {
    const PartStatus status = row.entry.status;
    return status != PartStatus::NotWritten && !(writeKind == kKindGpt && status == PartStatus::Extended);
}

// The pointer refers into found and becomes invalid when SetFound or ResetTable replaces that
// list.
const FoundPartition* TableModel::FoundOf(const TableRow& row) const {
    if (row.foundIndex < 0 || static_cast<std::size_t>(row.foundIndex) >= found.size()) return nullptr;
    return &found[static_cast<std::size_t>(row.foundIndex)];
}

// Rows without a search result behind them are not counted, whatever the predicate would say.
std::uint64_t TableModel::CountNotWritten(const std::function<bool(const FoundPartition&)>& pred) const {
    std::uint64_t count = 0;
    for (const auto& row : rows) {
        if (IsWritten(row)) continue;
        const FoundPartition* result = FoundOf(row);
        if (result && pred(*result)) ++count;
    }
    return count;
}

std::shared_ptr<engine::io::BlockDevice> TableModel::OpenRow(int index) const {
    if (!view || index < 0 || static_cast<std::size_t>(index) >= rows.size()) return nullptr;
    const auto& entry = rows[static_cast<std::size_t>(index)].entry;
    if (entry.length == 0 || entry.start >= view->Size()) return nullptr;
    std::wstring name = platform::Utf8ToWide(engine::io::FsKindName(entry.fsKind));
    if (!entry.label.empty()) name += L" " + entry.label;
    return engine::io::MakeSlice(view, entry.start, entry.length, std::move(name));
}

// The first obstacle met is the one reported, so the order of the checks is a priority. Device
// conditions come first, then unfinished input, then the rows and their layout.
WriteStatus TableModel::WriteIssueText() const {
    if (!view) return {1, "partitions.write.no_disk"};
    if (base && view != base) return {6, "partitions.write.reinterpreted"};
    if (view->Info().isSystemDisk != 0) return {7, "engine.safety.system_disk_table"};
    if (partial != 0 || loaded == 0) return {2, "partitions.write.busy"};
    if (incomplete != 0) return {2, "partitions.write.search_incomplete"};
    if (writeKind != kKindMbr && writeKind != kKindGpt) return {3, "partitions.write.kind_none"};
    if (rows.empty()) return {4, hasFound ? "partitions.write.no_rows_found" : "partitions.write.no_rows"};
    for (const auto& row : rows) {
        const FoundPartition* result = FoundOf(row);
        // A differing sector size blocks only while the row is to be written; setting that row to
        // NotWritten lifts the obstacle.
        if (IsWritten(row) && result && result->sectorSizeDiffers != 0) return {5, "partitions.write.sector_size"};
    }
    const auto issues = LayoutIssues();
    // The order of this list, not that of the issues, picks the message: with both an overlap and
    // a partition beyond the disk, the latter is reported. Issue codes outside the list do not
    // block writing.
    for (const IssueCode code : {IssueCode::too_many_primaries, IssueCode::no_room_for_ebr, IssueCode::beyond_disk,
                                 IssueCode::overlap, IssueCode::extended_chain_loop, IssueCode::multiple_bootable}) {
        if (std::none_of(issues.begin(), issues.end(), [&](const auto& issue) { return issue.code == code; })) continue;
        switch (code) {
        case IssueCode::overlap: return {8, "engine.part.err.overlap"};
        case IssueCode::beyond_disk: return {8, "engine.part.err.beyond_disk"};
        case IssueCode::multiple_bootable: return {8, "engine.part.err.multiple_bootable"};
        case IssueCode::extended_chain_loop: return {8, "engine.part.err.bad_extended"};
        case IssueCode::no_room_for_ebr: return {8, "engine.part.err.no_room_for_ebr"};
        default:
            return {8, writeKind == kKindGpt ? "engine.part.err.too_many_entries" : "engine.part.err.too_many_primaries"};
        }
    }
    return {};
}

void TableModel::ChangeWriteKind(std::uint8_t kind) {
    // Set even when the kind stays the same, because confirming the current kind is a choice too.
    kindChosen = 1;
    if (kind == writeKind) return;
    writeKind = kind;
    if (kind == kKindMbr || kind == kKindGpt) {
        const bool gpt = kind == kKindGpt;
        const auto leftOut = [gpt](PartStatus s) {
            return s == PartStatus::NotWritten || (gpt && s == PartStatus::Extended);
        };
        std::vector<PartitionEntry> copies;
        copies.reserve(rows.size());
        for (const auto& row : rows) {
            PartitionEntry copy = row.entry;
            // Old statuses are reduced to written or not, so that ArrangeEntries assigns them
            // afresh for the new scheme. A GptEntry row going to MBR enters as Primary, and the
            // arrangement decides what it becomes.
            copy.status = leftOut(copy.status) ? PartStatus::NotWritten : PartStatus::Primary;
            copies.push_back(std::move(copy));
        }
        const auto arranged = engine::part::ArrangeEntries(SchemeOfKind(kind), std::move(copies), SectorSize());
        std::vector<bool> used(arranged.size(), false);
        for (auto& row : rows) {
            // The fallback for a row whose shape is not among the arranged entries. Only the
            // status is taken over from an arranged entry; the row's id, position and origin stay.
            PartStatus next = leftOut(row.entry.status) ? PartStatus::NotWritten
                                                        : (gpt ? PartStatus::GptEntry : PartStatus::Primary);
            for (std::size_t a = 0; a < arranged.size(); ++a) {
                if (used[a] || arranged[a].status == PartStatus::Extended || !SameShape(arranged[a], row.entry)) continue;
                used[a] = true;
                next = arranged[a].status;
                break;
            }
            row.entry.status = next;
        }
    }
    ++revision;
}

bool TableModel::ChangeStatus(std::uint32_t rowId, PartStatus status) {
    const int index = IndexOfRow(rowId);
    if (index < 0) return false;
    if (writeKind == kKindGpt) {
        // Under GPT both MBR kinds of partition mean the same thing, so picking Primary on a row
        // that is already GptEntry ends as no change and returns false.
        if (status == PartStatus::Primary || status == PartStatus::Logical) status = PartStatus::GptEntry;
        if (status != PartStatus::GptEntry && status != PartStatus::NotWritten) return false;
    } else if (status == PartStatus::GptEntry || static_cast<std::uint8_t>(status) > 4) {
        return false;
    }
    auto& entry = rows[static_cast<std::size_t>(index)].entry;
    if (entry.status == status) return false;
    entry.status = status;
    ++revision;
    return true;
}

// Takes a position in rows, not an id, so an index obtained before a rebuild or removal may name
// another row.
bool TableModel::RemoveManualRow(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= rows.size()) return false;
    if (rows[static_cast<std::size_t>(index)].origin != RowOrigin::Manual) return false;
    rows.erase(rows.begin() + index);
    ++revision;
    return true;
}

}  // namespace velmora::pages::partitions
