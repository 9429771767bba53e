/*
 * Lays out an NTFS boot sector as compare-table rows, in the order of the fields in the sector.
 * Plain fields go through FieldTable, which makes the texts and compares the copies. The cluster
 * size and the two record sizes are stored in encoded bytes, so their rows take only the
 * comparison from AddRow and get their texts from the two functions here.
 */
#include "engine/repair/ntfs/ntfs_fields.h"

#include "core/hex_number.h"
#include "engine/repair/field_table.h"
#include "engine/repair/repair.h"

namespace velmora::engine::repair {

std::wstring NtfsClusterSizeText(std::uint8_t value) {
    if (value < 240) return std::to_wstring(value);
    // 247 stands for 2^(256 - 247) = 2^9 = 512 sectors in a cluster.
    return std::to_wstring(value) + L" (2^" + std::to_wstring(256 - value) + L")";
}

std::wstring NtfsRecordSizeText(const std::vector<std::uint8_t>& sector, std::uint32_t offset) {
    const std::uint8_t raw = sector[offset];
    const auto value = static_cast<std::int8_t>(raw);
    // A negative byte is a power of two in bytes, whatever the cluster size: 0xF6 is -10, so 2^10
    // = 1024 B.
    if (value >= -31 && value <= -1) return std::to_wstring(std::uint64_t{1} << -value) + L" B";
    // A positive byte counts clusters, so the size needs this sector's own geometry from bytes 11
    // to 13: 2 clusters of 8 sectors of 512 bytes are 8192 B.
    if (value > 0 && sector.size() >= 14) {
        const std::uint32_t bytesPerSector = sector[11] | (sector[12] << 8);
        const std::uint8_t clusterByte = sector[13];
        // From 240 on the shift is at most 16, so it cannot overflow.
        const std::uint64_t sectorsPerCluster = clusterByte < 240 ? clusterByte : std::uint64_t{1} << (256 - clusterByte);
        const bool sectorOk = bytesPerSector >= 512 && bytesPerSector <= 4096 && (bytesPerSector & (bytesPerSector - 1)) == 0;
        const bool clusterOk = sectorsPerCluster != 0 && (sectorsPerCluster & (sectorsPerCluster - 1)) == 0;
        if (sectorOk && clusterOk)
            return std::to_wstring(static_cast<std::uint64_t>(value) * sectorsPerCluster * bytesPerSector) + L" B";
    }
    // Zero, values below -31 and counts beside an unusable geometry have no size in bytes, so the
    // raw byte is shown.
    return core::HexNumberText(raw, 2);
}

std::vector<FieldRow> NtfsBootFields(const std::vector<std::uint8_t>& primary, const std::vector<std::uint8_t>& backup) {
    std::vector<FieldRow> rows;
    FieldTable table(primary, backup, rows);
    table.AddBytesRow("engine.repair.field.jump", 0, 3);
    table.AddTextRow("engine.repair.field.oem", 3, 8);
    table.AddNumberRow("engine.repair.field.bytes_per_sector", 11, 2, false);
    FieldRow& cluster = table.AddRow("engine.repair.field.sectors_per_cluster", 13, 1);
    if (primary.size() > 13) cluster.primary = NtfsClusterSizeText(primary[13]);
    if (backup.size() > 13) cluster.backup = NtfsClusterSizeText(backup[13]);
    table.AddNumberRow("engine.repair.field.media", 21, 1, true);
    table.AddNumberRow("engine.repair.field.sectors_per_track", 24, 2, false);
    table.AddNumberRow("engine.repair.field.heads", 26, 2, false);
    table.AddNumberRow("engine.repair.field.hidden_sectors", 28, 4, false);
    table.AddNumberRow("engine.repair.field.total_sectors", 40, 8, false);
    table.AddNumberRow("engine.repair.field.mft_cluster", 48, 8, false);
    table.AddNumberRow("engine.repair.field.mftmirr_cluster", 56, 8, false);
    // AddRow compares only the single byte. Two bytes of 01 look equal to it, yet with 8 and 16
    // sectors of 512 bytes per cluster they mean 4096 B and 8192 B.
    for (const auto& [key, offset] : {std::pair{"engine.repair.field.mft_record_size", 64u},
                                      std::pair{"engine.repair.field.index_record_size", 68u}}) {
        FieldRow& row = table.AddRow(key, offset, 1);
        if (primary.size() > offset) row.primary = NtfsRecordSizeText(primary, offset);
        if (backup.size() > offset) row.backup = NtfsRecordSizeText(backup, offset);
        // A positive byte counts clusters: the same byte beside another cluster or sector size is
        // another record size, and a copy whose cluster size is unreadable cannot be decoded at
        // all. The row is marked whenever the two copies mean different sizes.
        if (!row.primary.empty() && !row.backup.empty() && row.primary != row.backup) row.differs = true;
    }
    table.AddNumberRow("engine.repair.field.serial", 72, 8, true);
    table.AddBytesRow("engine.repair.field.signature", 510, 2);
    return rows;
}

}  // namespace velmora::engine::repair
