/*
 * Builds the rows that set a primary FAT boot sector beside its backup, field by field.
 * FatFieldRows goes through the parameter block by byte offset and hands its result list to a
 * FieldTable, with the FAT32 flag choosing the layout from byte 36 on. AddFsInfoRows works without
 * that table: it decodes two counters from each copy itself and appends to the rows already in the
 * analysis.
 */
#include "engine/repair/fat/fat_fields.h"

#include "engine/base/byte_view.h"
#include "engine/repair/field_table.h"

namespace velmora::engine::repair {

std::vector<FieldRow> FatFieldRows(bool fat32, const std::vector<std::uint8_t>& primary,
                                   const std::vector<std::uint8_t>& backup) {
    std::vector<FieldRow> rows;
    FieldTable table(primary, backup, rows);
    // The fields just ahead of this text keep the same distance from it in both layouts, so one
    // base serves both: the serial at b - 15 is byte 67 on FAT32 and byte 39 on FAT12/16.
    const std::uint32_t b = fat32 ? 82 : 54;  // the file-system type text of the extended BPB
    table.AddBytesRow("engine.repair.field.jump", 0, 3);
    table.AddTextRow("engine.repair.field.oem", 3, 8);
    table.AddNumberRow("engine.repair.field.bytes_per_sector", 11, 2, false);
    table.AddNumberRow("engine.repair.field.sectors_per_cluster", 13, 1, false);
    table.AddNumberRow("engine.repair.field.reserved_sectors", 14, 2, false);
    table.AddNumberRow("engine.repair.field.fat_count", 16, 1, false);
    table.AddNumberRow("engine.repair.field.root_entries", 17, 2, false);
    table.AddNumberRow("engine.repair.field.total_sectors_16", 19, 2, false);
    table.AddNumberRow("engine.repair.field.media", 21, 1, true);
    table.AddNumberRow("engine.repair.field.fat_size_16", 22, 2, false);
    table.AddNumberRow("engine.repair.field.sectors_per_track", 24, 2, false);
    table.AddNumberRow("engine.repair.field.heads", 26, 2, false);
    table.AddNumberRow("engine.repair.field.hidden_sectors", 28, 4, false);
    table.AddNumberRow("engine.repair.field.total_sectors_32", 32, 4, false);
    // On FAT12/16 byte 36 is already the drive number (54 - 18), so these rows must stay
    // conditional.
    if (fat32) {
        table.AddNumberRow("engine.repair.field.fat_size_32", 36, 4, false);
        table.AddNumberRow("engine.repair.field.ext_flags", 40, 2, true);
        table.AddNumberRow("engine.repair.field.fs_version", 42, 2, true);
        table.AddNumberRow("engine.repair.field.root_cluster", 44, 4, false);
        table.AddNumberRow("engine.repair.field.fsinfo_sector", 48, 2, false);
        table.AddNumberRow("engine.repair.field.backup_boot_sector", 50, 2, false);
    }
    table.AddNumberRow("engine.repair.field.drive_number", b - 18, 1, true);
    table.AddNumberRow("engine.repair.field.boot_signature", b - 16, 1, true);
    table.AddNumberRow("engine.repair.field.serial", b - 15, 4, true);
    table.AddTextRow("engine.repair.field.label", b - 11, 11);
    table.AddTextRow("engine.repair.field.fs_type", b, 8);
    table.AddBytesRow("engine.repair.field.signature", 510, 2);
    return rows;
}

void AddFsInfoRows(RepairAnalysis& analysis, const FatBootCopy& primary, const FatBootCopy& backup,
                   std::uint32_t sectorSize, std::uint32_t fsInfoSector) {
    if (fsInfoSector != 1 && fsInfoSector != 2) return;
    const std::uint64_t at = std::uint64_t{fsInfoSector} * sectorSize;
    auto text = [&](const FatBootCopy& copy, std::uint32_t field) -> std::wstring {
        // The whole sector must lie inside the copy before it is tested: sector 1 of 512 bytes
        // needs 1024 bytes. A copy that fails gives an empty cell, and the row is still added.
        if (!copy.readOk || copy.bytes.size() < at + sectorSize || !IsFsInfoSector(copy.bytes.data() + at)) return {};
        const std::uint32_t value = ByteView(copy.bytes.data(), copy.bytes.size()).LoadU32Le(at + field);
        // All ones means "unknown" in FSInfo, so a dash is shown instead of 4294967295.
        return value == 0xFFFFFFFF ? std::wstring(L"\u2014") : std::to_wstring(value);
    };
    for (const auto& [key, field] : {std::pair{"engine.repair.field.fsinfo_free", 488u},
                                     std::pair{"engine.repair.field.fsinfo_next", 492u}}) {
        FieldRow row;
        row.key = key;
        row.primary = text(primary, field);
        row.backup = text(backup, field);
        analysis.rows.push_back(std::move(row));
    }
}

}  // namespace velmora::engine::repair
