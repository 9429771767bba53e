// The record of written sources across runs: the backups the gate kept tell of writes made before
// this run, for the whole source each names, however that source is opened now.
#include "engine/safety/written_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/path.h"
#include "core/protected_files.h"
#include "engine/safety/backup_file.h"
#include "engine/safety/gate_io.h"
#include "support/gate_support.h"

namespace velmora::engine::safety {
namespace written_sources_test {

using io::SourceKind;

io::SourceInfo Source(SourceKind kind, std::wstring path, std::string id, std::wstring parentPath = {},
                      SourceKind parentKind = SourceKind::None) {
    io::SourceInfo info;
    info.kind = kind;
    info.path = std::move(path);
    info.id = std::move(id);
    info.parentPath = std::move(parentPath);
    info.parentKind = static_cast<std::uint32_t>(parentKind);
    return info;
}

// A backup of one sector, as the gate leaves it, made at `created`; its bytes.
std::vector<std::uint8_t> Backup(SourceKind rootKind, std::wstring rootPath, std::string sourceId,
                                 std::uint64_t created) {
    BackupRecord record;
    record.rootKind = static_cast<std::uint8_t>(rootKind);
    record.rootPath = std::move(rootPath);
    record.sourceId = std::move(sourceId);
    record.purpose = "engine.part.write.mbr";
    record.sectorSize = 512;
    record.deviceSize = 1u << 20;
    record.created = created;
    BackupItem item;
    item.oldBytes.assign(512, 0x5A);
    record.items.push_back(item);
    return SerialiseBackup(record);
}

// Backups of a disk's partition (in the sector-size view of the disk, at its number then), of an
// image file, and one of another image cut short: each tells of its write for the whole disk or
// file, opened now at another number, as a partition of it, or with the file's time the write
// changed; the one cut short tells of nothing, and no other source counts as written.
TEST(WrittenSources, BackupsTellOfWritesMadeInEarlierRuns) {
    test::gate::GateEnvironment env;
    const std::wstring& folder = env.BackupsFolder();
    ASSERT_TRUE(core::CreateProtectedDirectory(folder));
    const auto keep = [&folder](const wchar_t* name, const std::vector<std::uint8_t>& bytes) {
        ASSERT_TRUE(WriteBackupBytes(SystemGateIo(), core::JoinPath(folder, name), folder, bytes).ok());
    };
    keep(L"disk.vxbak", Backup(SourceKind::Disk, L"\\\\.\\PhysicalDrive1",
                               "disk:Maker Disk|SN-1|1048576#ss4096@1048576+2097152", 1000));
    keep(L"image.vxbak",
         Backup(SourceKind::RawImage, L"/cards/photos.img", "image:/cards/photos.img|1048576|50", 2000));
    std::vector<std::uint8_t> cut =
        Backup(SourceKind::RawImage, L"/cards/other.img", "image:/cards/other.img|1048576|50", 3000);
    cut.resize(cut.size() - 1);
    keep(L"cut.vxbak", cut);

    const struct {
        const char* what;
        io::SourceInfo source;
        std::uint64_t written;
    } cases[] = {
        {"the disk at another number",
         Source(SourceKind::Disk, L"\\\\.\\PhysicalDrive2", "disk:Maker Disk|SN-1|1048576"), 1000},
        {"a partition of it", Source(SourceKind::Slice, L"\\\\.\\PhysicalDrive2", "disk:Maker Disk|SN-1|1048576@0+512",
                                     L"\\\\.\\PhysicalDrive2", SourceKind::Disk),
         1000},
        {"another disk", Source(SourceKind::Disk, L"\\\\.\\PhysicalDrive3", "disk:Maker Disk|SN-2|1048576"), 0},
        {"the image, its time changed by the write", Source(SourceKind::RawImage, L"/cards/photos.img",
                                                             "image:/cards/photos.img|1048576|60"),
         2000},
        {"the image whose backup was cut short", Source(SourceKind::RawImage, L"/cards/other.img",
                                                         "image:/cards/other.img|1048576|60"),
         0},
        {"a source in memory", Source(SourceKind::None, L"", ""), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LastWriteTo(c.source), c.written);
    }
}

}  // namespace written_sources_test
}  // namespace velmora::engine::safety
