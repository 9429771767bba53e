// The write-safety layer's small rules: which volumes a write must lock, where a backup may lie,
// what a source's root is, ids of sector-size views, result keys, the purposes an undo may write
// back, and the escaping of audit fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/safety/audit.h"
#include "engine/safety/backup_file.h"
#include "engine/safety/backups_list.h"
#include "engine/safety/safety_errors.h"
#include "engine/safety/target_access.h"
#include "engine/safety/target_disks.h"
#include "engine/safety/volume_locks.h"
#include "platform/folders.h"

namespace velmora::engine::safety {
namespace safety_rules_test {

using io::DiskExtent;

// Makes a volume whose extents could be read. The ones that could not be are written out in the
// test, with false and an error number in place of the true and 0 used here.
VolumeExtents Volume(const wchar_t* name, std::vector<DiskExtent> extents) {
    return VolumeExtents{name, true, 0, std::move(extents)};
}

TEST(VolumesToLock, ChoosesTheVolumesARangeTouchesOrAllWhenOutside) {
    // On disk 1, A covers 1 to 11 MiB and B follows at once, from 11 to 21 MiB; C lies on disk 2
    // and must not be chosen. Neither of the last two volumes has known extents: the one with
    // error 21 is left out, while the one with error 5 is named in every case on this list, since
    // its place on the disk cannot be ruled out.
    const std::vector<VolumeExtents> volumes = {
        Volume(L"A", {{1, 1 << 20, 10 << 20}}),
        Volume(L"B", {{1, 11 << 20, 10 << 20}}),
        Volume(L"C", {{2, 1 << 20, 10 << 20}}),
        VolumeExtents{L"not ready", false, 21, {}},
        VolumeExtents{L"denied", false, 5, {}},
    };
    struct Case {
        const char* what;
        std::vector<ByteRange> ranges;
        // True when some range does not lie wholly within one volume; the choice then widens to
        // the disk's other volumes.
        bool outside;
        std::vector<std::wstring> names;
    };
    // The straddling range starts at 11,534,336 - 512 = 11,533,824 and is 1,024 bytes long, so
    // half of it is in A and half in B. Each byte belongs to a volume, yet no single volume holds
    // the range, and it counts as outside. In the case with two ranges the names follow the order
    // of the volume list, not of the ranges, and 1 << 20 shows that a volume's first byte belongs
    // to it.
    const Case cases[] = {
        {"inside A", {{2 << 20, 512}}, false, {L"A", L"denied"}},
        {"the MBR", {{0, 512}}, true, {L"A", L"B", L"denied"}},
        {"straddling A and B", {{(11 << 20) - 512, 1024}}, true, {L"A", L"B", L"denied"}},
        {"inside B and inside A", {{12 << 20, 512}, {1 << 20, 512}}, false, {L"A", L"B", L"denied"}},
        {"past every volume", {{30 << 20, 512}}, true, {L"A", L"B", L"denied"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const VolumeChoice choice = VolumesToLock(1, c.ranges, volumes);
        EXPECT_EQ(choice.outside, c.outside);
        EXPECT_EQ(choice.names, c.names);
    }
    const VolumeChoice none = VolumesToLock(1, {{0, 512}}, {});
    EXPECT_TRUE(none.outside) << "with no volumes every range is outside";
    EXPECT_TRUE(none.names.empty());
}

TEST(BackupsFolder, ABackupMustLieDirectlyInIt) {
    // The separator tells which path style the platform uses, so the shared checks below run on
    // both.
    const wchar_t sep = platform::NativeSeparator();
    const std::wstring root = sep == L'\\' ? L"C:\\ProgramData\\Velmora\\backups" : L"/var/lib/velmora/backups";
    const std::wstring file = root + sep + L"Velmora-1.vxbak";
    EXPECT_TRUE(IsInBackupsFolder(file, root));
    // Trailing separators on the folder make no difference.
    EXPECT_TRUE(IsInBackupsFolder(file, root + sep + sep));
    EXPECT_FALSE(IsInBackupsFolder(root + sep + L"sub" + sep + L"x.vxbak", root));
    // An empty folder or an empty file path must not match anything.
    EXPECT_FALSE(IsInBackupsFolder(file, L""));
    EXPECT_FALSE(IsInBackupsFolder(L"", root));
    if (sep == L'\\') {
        EXPECT_TRUE(IsInBackupsFolder(L"c:\\programdata\\velmora\\BACKUPS\\x.vxbak", L"\\\\?\\" + root + L"\\"));
        // A drive root keeps one separator, because C: alone means the current folder on that
        // drive.
        EXPECT_EQ(NormaliseFolderPath(L"C:\\\\\\"), L"C:\\");
        EXPECT_EQ(NormaliseFolderPath(L"\\\\?\\C:\\a\\b\\\\"), L"C:\\a\\b");
    } else {
        // File names tell letter cases apart here: another case is another folder.
        EXPECT_FALSE(IsInBackupsFolder(L"/var/lib/Velmora/backups/x.vxbak", root));
        // The root folder is nothing but its separator, so that one stays while the three after
        // /a/b go.
        EXPECT_EQ(NormaliseFolderPath(L"/"), L"/");
        EXPECT_EQ(NormaliseFolderPath(L"/a/b///"), L"/a/b");
    }
}

TEST(SourceRoots, APartitionIsWrittenThroughTheDiskOrImageUnderIt) {
    io::SourceInfo disk;
    disk.kind = io::SourceKind::Disk;
    disk.path = L"\\\\.\\PhysicalDrive2";
    disk.parentPath = disk.path;
    disk.parentKind = 0;
    EXPECT_EQ(RootOf(disk).kind, io::SourceKind::Disk);
    EXPECT_TRUE(HasWritableRoot(disk));

    // The copy keeps the disk's parent fields and changes the kind to Slice. The root's kind must
    // therefore come from parentKind, where 0 stands for Disk, and not from the partition's own
    // kind.
    io::SourceInfo partition = disk;
    partition.kind = io::SourceKind::Slice;
    partition.absoluteOffset = 1 << 20;
    EXPECT_EQ(RootOf(partition).kind, io::SourceKind::Disk);
    EXPECT_EQ(RootOf(partition).path, disk.path);

    io::SourceInfo image;
    image.kind = io::SourceKind::RawImage;
    image.path = L"/images/a.img";  // no parent fields: its own root
    EXPECT_EQ(RootOf(image).kind, io::SourceKind::RawImage);
    EXPECT_EQ(RootOf(image).path, image.path);

    io::SourceInfo memory;  // a demo device: kind none, no paths
    EXPECT_FALSE(HasWritableRoot(memory));
    // The image above also lacks parent fields and is its own root, but a slice is only a range of
    // something else, so its own path is not enough.
    io::SourceInfo orphan;
    orphan.kind = io::SourceKind::Slice;
    orphan.path = L"x";
    EXPECT_FALSE(HasWritableRoot(orphan)) << "a slice without a parent has no root";
}

TEST(SourceRoots, SectorSizeViewsAreRecognisedAndStripped) {
    // Only the id is filled in, as the answer is expected to depend on it alone.
    auto view = [](const char* id) {
        io::SourceInfo info;
        info.id = id;
        return IsReinterpretedView(info);
    };
    // A tag is #ss followed by digits. More text may come after the digits, as in #ss512@0+100.
    EXPECT_TRUE(view("disk:M|S|100#ss4096"));
    EXPECT_TRUE(view("disk:M|S|100#ss512@0+100"));
    // Without a digit after #ss there is no tag, so a letter, a cut-off marker or a bare ending
    // must all be turned down.
    EXPECT_FALSE(view("disk:M|S|100#ssx"));
    EXPECT_FALSE(view("#s"));
    EXPECT_FALSE(view("disk:M|S|100#ss"));
    EXPECT_EQ(StripSectorSizeTag("disk:M|S|100#ss4096"), "disk:M|S|100");
    // Both tags go, but the text between them stays: #ss512 and #ss4096 are cut out and @0+100 is
    // kept.
    EXPECT_EQ(StripSectorSizeTag("disk:M|S|100#ss512@0+100#ss4096"), "disk:M|S|100@0+100");
    // Neither #ss here is followed by a digit, so the id comes back unchanged.
    EXPECT_EQ(StripSectorSizeTag("a#ssb#ss"), "a#ssb#ss");
}

TEST(SafetyErrors, CodesAndKeys) {
    // The first argument is a Windows error number and the second the code to fall back on. Error
    // 23 shows the fallback: it has no code of its own here and returns the write_error passed in.
    EXPECT_EQ(SafetyErrorCode(2, ErrorCode::read_error), ErrorCode::not_found);
    EXPECT_EQ(SafetyErrorCode(5, ErrorCode::read_error), ErrorCode::access_denied);
    EXPECT_EQ(SafetyErrorCode(1167, ErrorCode::read_error), ErrorCode::device_removed);
    EXPECT_EQ(SafetyErrorCode(33, ErrorCode::write_error), ErrorCode::locked);
    EXPECT_EQ(SafetyErrorCode(112, ErrorCode::write_error), ErrorCode::out_of_space);
    EXPECT_EQ(SafetyErrorCode(23, ErrorCode::write_error), ErrorCode::write_error);
    // The key depends on the code and the detail together. The code locked alone leads to three
    // keys below: one for the system disk's table, the general one for error 32, and another for
    // detail 0.
    EXPECT_STREQ(SafetyResultKey({ErrorCode::write_error, kDetailCommitPartial}), "engine.safety.commit_partial");
    EXPECT_STREQ(SafetyResultKey({ErrorCode::locked, kDetailSystemDiskTable}), "engine.safety.system_disk_table");
    EXPECT_STREQ(SafetyResultKey({ErrorCode::locked, 32}), "engine.err.locked");
    // The commit that found its ranges changed since Prepare locked nothing and wrote nothing.
    EXPECT_STREQ(SafetyResultKey({ErrorCode::locked, 0}), "engine.safety.changed_since_prepare");
}

// The saved bytes are zeros because the cases below differ only in where the items lie and how
// long they are.
BackupItem Saved(std::uint64_t offset, std::uint64_t length) {
    BackupItem item;
    item.offset = offset;
    item.oldBytes.assign(length, 0);
    return item;
}

// Each purpose limits where its items may lie and how long they may be, mostly counted in sectors.
// The repair rows probe both sides of such limits: 65,536 bytes pass for the MFT mirror and 512
// more fail; for exFAT, sectors 0 to 23 pass and sector 24 fails; a FAT item may have 16 sectors
// but not 17.
TEST(PurposeMatches, WhatEachOperationCouldHaveWritten) {
    // 64 MiB is a multiple of 512, 4,096 and 65,536, so items measured back from the end start on
    // a sector boundary for each sector size used below.
    const std::uint64_t n512 = 64ull << 20;
    struct Case {
        const char* what;
        const char* purpose;
        std::uint32_t sector;
        // Not 0 when the record belongs to a partition. The MBR row with 1 << 20 must fail for
        // that reason, while the FAT rebuild row with the same offset passes.
        std::uint64_t deviceOffset;
        std::uint64_t deviceSize;
        // One item out of place spoils the record: GPT in the middle has a valid first item and
        // still fails. An empty list fails as well.
        std::vector<BackupItem> items;
        bool expected;
    };
    // For the MBR, 2,048 bytes on 512 and 16,384 on 4,096 are both four sectors and pass, while
    // 4,096 bytes on 512 are eight and fail. GPT lengths follow from its header sector and
    // 16,384-byte entry array. On 4,096-byte sectors the front holds the MBR, the header and four
    // array sectors, 6 x 4,096 = 24,576 bytes; the end has no MBR, so 5 x 4,096 = 20,480.
    const Case cases[] = {
        {"MBR one sector", "engine.part.write.mbr", 512, 0, n512, {Saved(0, 512)}, true},
        {"MBR 2,048 bytes", "engine.part.write.mbr", 512, 0, n512, {Saved(0, 2048)}, true},
        {"MBR 4,096 bytes on 512", "engine.part.write.mbr", 512, 0, n512, {Saved(0, 4096)}, false},
        {"MBR 16 KiB on 4K", "engine.part.write.mbr", 4096, 0, n512, {Saved(0, 16384)}, true},
        {"MBR on a partition", "engine.part.write.mbr", 512, 1 << 20, n512, {Saved(0, 512)}, false},
        {"MBR past the end", "engine.part.write.mbr", 512, 0, n512, {Saved(n512, 512)}, false},
        {"GPT both ends", "engine.part.write.gpt", 512, 0, n512, {Saved(0, 16896), Saved(n512 - 16896, 16896)}, true},
        {"GPT in the middle", "engine.part.write.gpt", 512, 0, n512, {Saved(0, 16896), Saved(n512 / 2, 512)}, false},
        {"GPT on 4K", "engine.part.write.gpt", 4096, 0, n512, {Saved(0, 24576), Saved(n512 - 20480, 20480)}, true},
        // The entry array takes whole sectors: one 64 KiB sector on 64 KiB disks.
        {"GPT on 64K sectors", "engine.part.write.gpt", 65536, 0, n512,
         {Saved(0, 3 * 65536), Saved(n512 - 2 * 65536, 2 * 65536)}, true},
        {"NTFS restore two sectors", "engine.repair.purpose.ntfs_restore", 512, 0, n512, {Saved(0, 512), Saved(n512 - 512, 512)}, true},
        {"NTFS restore three sectors", "engine.repair.purpose.ntfs_restore", 512, 0, n512,
         {Saved(0, 512), Saved(1024, 512), Saved(2048, 512)}, false},
        {"NTFS restore two-sector item", "engine.repair.purpose.ntfs_restore", 512, 0, n512, {Saved(0, 1024)}, false},
        {"disk test zero both", "disktest.boot.zero_both", 512, 0, n512, {Saved(0, 512), Saved(n512 - 512, 512)}, true},
        {"disk test wipe GPT", "disktest.table.wipe_gpt", 512, 0, n512, {Saved(0, 17408)}, true},
        {"MFT mirror 64 KiB", "engine.repair.purpose.ntfs_mft_from_mirror", 512, 0, n512, {Saved(1 << 20, 65536)}, true},
        {"MFT mirror too much", "engine.repair.purpose.ntfs_mft_from_mirror", 512, 0, n512, {Saved(1 << 20, 65536 + 512)}, false},
        {"exFAT boot region", "engine.repair.purpose.exfat_restore", 512, 0, n512, {Saved(0, 12 * 512), Saved(12 * 512, 12 * 512)}, true},
        {"exFAT past 24 sectors", "engine.repair.purpose.exfat_checksum", 512, 0, n512, {Saved(24 * 512, 512)}, false},
        {"FAT rebuild", "engine.repair.purpose.fat_rebuild", 512, 1 << 20, n512, {Saved(0, 512), Saved(6 * 512, 16 * 512)}, true},
        {"FAT item of 17 sectors", "engine.repair.purpose.fat_restore", 512, 0, n512, {Saved(0, 17 * 512)}, false},
        {"unknown purpose", "engine.other", 512, 0, n512, {Saved(0, 512)}, false},
        {"no items", "engine.part.write.mbr", 512, 0, n512, {}, false},
        {"sector size 0", "engine.part.write.mbr", 0, 0, n512, {Saved(0, 512)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BackupRecord record;
        record.purpose = c.purpose;
        // The limits are counted in this unit, so a size of 0 must give false even for an item
        // that is valid on 512-byte sectors.
        record.sectorSize = c.sector;
        record.deviceOffset = c.deviceOffset;
        record.deviceSize = c.deviceSize;
        record.items = c.items;
        EXPECT_EQ(record.PurposeMatches(), c.expected);
    }
    // An undo of an undo is judged by the write it finally goes back to.
    BackupRecord undo;
    // The purpose says only that this was an undo, so the limits have to come from basePurpose,
    // here those of an MBR write.
    undo.purpose = "engine.safety.undo";
    undo.basePurpose = "engine.part.write.mbr";
    undo.sectorSize = 512;
    undo.deviceSize = n512;
    undo.items = {Saved(0, 512)};
    EXPECT_TRUE(undo.PurposeMatches());
    // With the base purpose gone there is nothing to judge the items by, and the same record must
    // now fail.
    undo.basePurpose.clear();
    EXPECT_FALSE(undo.PurposeMatches());
}

TEST(AuditFields, EscapedFieldsStayOnOneLineAndReadBack) {
    const std::wstring nasty = L"C:\\images\\\"odd\"\r\nname\t\x01\x7f\x85\u2028end";
    const std::wstring escaped = EscapeAuditField(nasty);
    // Besides the ASCII controls, the range 0x80 to 0x9F and the separators 0x2028 and 0x2029 must
    // not appear raw, since some readers break lines at them.
    for (const wchar_t c : escaped) {
        EXPECT_TRUE(c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F) && c != 0x2028 && c != 0x2029)
            << "raw control " << static_cast<int>(c);
    }
    // The first quote must sit one place after the first backslash-quote pair. If the text held no
    // quote at all, npos + 1 would wrap to 0 and the comparison would fail too.
    EXPECT_EQ(escaped.find(L'"'), escaped.find(L"\\\"") + 1) << "every quote is escaped";
    std::wstring back;
    ASSERT_TRUE(UnescapeAuditField(escaped, back));
    EXPECT_EQ(back, nasty);
    EXPECT_FALSE(UnescapeAuditField(L"\\", back));
    EXPECT_FALSE(UnescapeAuditField(L"\\u12", back));
    EXPECT_FALSE(UnescapeAuditField(L"\\q", back));
}

}  // namespace
}  // namespace velmora::engine::safety
