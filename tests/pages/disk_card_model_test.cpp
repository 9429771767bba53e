/*
 * Checks how a disk snapshot becomes the title, subtitle, icon, tags, partition rows and bar
 * blocks of a disk card. Small builders make entries and snapshots in memory, the tests add a
 * table, volumes or a device, and MakeDiskCardModel turns the result into a model that is compared
 * with English text. Rows count in bytes while segments count in sectors, and segmentRows,
 * parallel to segments, leads from a block back to its row. OpenPartitionSlice takes a snapshot
 * together with the model made from it. One test loads its snapshot from an image file instead of
 * building it.
 */
#include "pages/disk_card_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "engine/base/guid_text.h"
#include "pages/disk_loader.h"
#include "support/fixtures.h"
#include "support/repair_support.h"

namespace velmora::pages {
namespace disk_card_model_test {

using engine::part::PartitionEntry;
using engine::part::PartStatus;
using engine::part::TableScheme;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
// The separator between subtitle parts. It is a plain wide array, so the expected strings below
// wrap their first part in std::wstring; two arrays cannot be joined with +.
constexpr wchar_t kDot[] = L" \u00B7 ";

// EXPECT_TRUE is used since the ASSERT macros need a function that returns void. After bad text
// the failure is recorded and the caller still gets whatever ParseGuid left in bytes.
engine::GuidBytes Guid(const wchar_t* text) {
    engine::GuidBytes bytes{};
    EXPECT_TRUE(engine::ParseGuid(text, bytes)) << "bad test GUID";
    return bytes;
}

// Start and length are byte counts, as in the rows. Type GUID, MBR type, name and status keep
// their defaults, so a test sets just the field it is about.
PartitionEntry Entry(std::uint64_t start, std::uint64_t length, engine::fs::FsKind kind = engine::fs::kFsUnknown) {
    PartitionEntry entry;
    entry.start = start;
    entry.length = length;
    entry.fsKind = kind;
    return entry;
}

// Size is in bytes. The table, the volumes and the device keep their defaults, and a test that
// needs one of them sets it afterwards.
DiskSnapshot Disk(std::uint32_t number, std::wstring model, engine::io::BusKind bus, std::uint64_t size) {
    DiskSnapshot snapshot;
    snapshot.info.number = number;
    snapshot.info.model = std::move(model);
    snapshot.info.busKind = bus;
    snapshot.info.size = size;
    return snapshot;
}

class DiskCardModelTest : public ::testing::Test {
protected:
    // The expected names are English literals, so the language has to be set before each test. A
    // failed ASSERT here makes GoogleTest skip the test body.
    void SetUp() override { ASSERT_TRUE(app::SetLanguage(L"en")); }
};

// Each case is compared on all four fields. The tag vectors are compared in order, so a changed
// order fails just as a missing tag does.
TEST_F(DiskCardModelTest, TitleSubtitleIconAndTags) {
    struct Case {
        const char* what;
        DiskSnapshot snapshot;
        std::wstring title;
        std::wstring subtitle;
        ui::IconId icon;
        std::vector<DiskTag> tags;
    };
    // Formatting the expected size with FormatSize keeps unit and decimal separator out of the
    // cases. Each case uses 512 GiB, so one string serves them all.
    const std::wstring size = app::FormatSize(512 * kGiB);
    std::vector<Case> cases;
    {
        DiskSnapshot s = Disk(1, L"Fast SSD 512", engine::io::BusKind::Sata, 512 * kGiB);
        s.hasTable = true;
        s.table.scheme = TableScheme::Gpt;
        // Together with the session below, this disk earns four tags at once, which pins their
        // order: System, ReadOnly, NoAccess, UnfinishedScan.
        s.info.isSystemDisk = 1;
        s.info.isReadOnly = 1;
        s.hasSession = true;
        cases.push_back({"model, SATA, GPT", s, L"Fast SSD 512",
                         std::wstring(L"Disk 1") + kDot + L"SATA" + kDot + L"GPT" + kDot + size, ui::IconId::Drive,
                         {DiskTag::System, DiskTag::ReadOnly, DiskTag::NoAccess, DiskTag::UnfinishedScan}});
    }
    {
        // With an empty model the disk text moves up into the title, so the subtitle starts at the
        // bus and must not say Disk 3 again.
        DiskSnapshot s = Disk(3, L"", engine::io::BusKind::Usb, 512 * kGiB);
        s.info.layout = 2;  // no table read: the layout style counts
        s.info.isVirtual = 1;
        cases.push_back({"no model: the disk text once", s, L"Disk 3", std::wstring(L"USB") + kDot + L"MBR" + kDot + size,
                         ui::IconId::Usb, {DiskTag::Virtual, DiskTag::NoAccess}});
    }
    cases.push_back({"unknown bus and layout add nothing", Disk(0, L"X", engine::io::BusKind::Unknown, 512 * kGiB), L"X",
                     std::wstring(L"Disk 0") + kDot + size, ui::IconId::Drive, {DiskTag::NoAccess}});
    // The cast gives a bus value that has no text on the card. It must look like Unknown: no bus
    // part in the subtitle and the plain drive icon.
    cases.push_back({"bus beyond the known ones", Disk(0, L"X", static_cast<engine::io::BusKind>(12), 512 * kGiB), L"X",
                     std::wstring(L"Disk 0") + kDot + size, ui::IconId::Drive, {DiskTag::NoAccess}});
    cases.push_back({"memory card", Disk(4, L"", engine::io::BusKind::Mmc, 512 * kGiB), L"Disk 4",
                     std::wstring(L"MMC") + kDot + size, ui::IconId::SdCard, {DiskTag::NoAccess}});
    {
        DiskSnapshot s;
        s.isImage = true;
        // Without a disk number the subtitle opens with Image file where other cards say Disk and
        // the number.
        s.info.number = engine::io::kNoDiskNumber;
        s.info.devicePath = L"C:\\images\\old disk.vhdx";
        s.info.size = 512 * kGiB;
        s.info.isVirtual = 1;  // an image is tagged as image, never also as virtual
        cases.push_back({"image without a display name: its file name", s, L"old disk.vhdx",
                         std::wstring(L"Image file") + kDot + size, ui::IconId::Disc, {DiskTag::Image, DiskTag::NoAccess}});
        // The case before already holds its own copy of s, so the new path affects the next case
        // alone. Nothing follows the last backslash here, and the title falls back to the full
        // path instead of being empty.
        s.info.devicePath = L"C:\\images\\";
        cases.push_back({"image path without a name part: the whole path", s, L"C:\\images\\",
                         std::wstring(L"Image file") + kDot + size, ui::IconId::Disc, {DiskTag::Image, DiskTag::NoAccess}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DiskCardModel model = MakeDiskCardModel(c.snapshot);
        EXPECT_EQ(model.title, c.title);
        EXPECT_EQ(model.subtitle, c.subtitle);
        EXPECT_EQ(model.icon, c.icon);
        EXPECT_EQ(model.tags, c.tags);
    }
    // A value outside the enum must still give a valid key. EXPECT_STREQ compares the characters,
    // where EXPECT_EQ on C strings would compare addresses.
    EXPECT_STREQ(TagText(static_cast<DiskTag>(200)), "home.tag.virtual");
}

// In MiB, EFI covers 1 to 101, the reserved partition 101 to 117, and Windows starts at 117 and
// runs for 60 GiB. These three touch, so they become blocks 0, 1 and 2; free space follows before
// the entries at 70, 80 and 90 GiB.
TEST_F(DiskCardModelTest, PartitionRowsNamesAndBlocks) {
    DiskSnapshot s = Disk(0, L"Disk", engine::io::BusKind::Nvme, 100 * kGiB);
    s.hasTable = true;
    s.table.scheme = TableScheme::Gpt;
    PartitionEntry efi = Entry(kMiB, 100 * kMiB, engine::fs::kFsFat32);
    efi.typeGuid = Guid(L"C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    PartitionEntry msr = Entry(101 * kMiB, 16 * kMiB);
    msr.typeGuid = Guid(L"e3c9e316-0b5c-4db8-817d-f92df00215ae");
    PartitionEntry windows = Entry(117 * kMiB, 60 * kGiB, engine::fs::kFsNtfs);
    PartitionEntry recovery = Entry(70 * kGiB, 600 * kMiB);
    recovery.typeGuid = Guid(L"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC");
    PartitionEntry named = Entry(80 * kGiB, kGiB);
    named.name = L"scratch";
    PartitionEntry empty = Entry(90 * kGiB, 0);
    s.table.entries = {efi, msr, windows, recovery, named, empty};
    engine::io::VolumeInfo c;
    c.driveLetter = L'C';
    // Offset and length equal those of the windows entry, which ties the letter and label to that
    // row. The entry has no name of its own, and the other entries have no volume and thus no
    // letter.
    c.offset = 117 * kMiB;
    c.length = 60 * kGiB;
    c.fileSystem = L"NTFS";
    c.label = L"Windows";
    s.info.volumes = {c};

    const DiskCardModel model = MakeDiskCardModel(s);
    ASSERT_EQ(model.rows.size(), 5u);  // the empty entry gives no row
    EXPECT_EQ(model.rows[0].name, L"EFI system partition");
    EXPECT_EQ(model.rows[0].label, L"");  // the name already says it
    EXPECT_EQ(model.rows[1].name, L"Microsoft reserved");
    EXPECT_EQ(model.rows[2].name, L"C: NTFS");
    EXPECT_EQ(model.rows[2].label, L"Windows");  // from the matching volume
    EXPECT_EQ(model.rows[3].name, L"Recovery partition");
    // This row repeats its kind in the label, unlike the EFI row, whose label stays empty.
    EXPECT_EQ(model.rows[3].label, L"Recovery partition");
    EXPECT_EQ(model.rows[4].name, L"Unknown file system");
    EXPECT_EQ(model.rows[4].label, L"scratch");  // the GPT name, when nothing else labels it

    // Blocks by start, each mapped to its row; gaps of 8 MiB or more are hatched and map to -1.
    ASSERT_EQ(model.segments.size(), model.segmentRows.size());
    int rowsSeen = 0;
    for (std::size_t i = 0; i < model.segments.size(); ++i) {
        if (model.segments[i].hatched) {
            EXPECT_EQ(model.segmentRows[i], -1);
            continue;
        }
        ASSERT_GE(model.segmentRows[i], 0);
        // Segments count sectors and rows count bytes, hence the division. For Windows, 117 MiB /
        // 512 gives sector 239,616.
        EXPECT_EQ(model.segments[i].start, model.rows[static_cast<std::size_t>(model.segmentRows[i])].start / 512);
        ++rowsSeen;
    }
    EXPECT_EQ(rowsSeen, 5);
    // The 1 MiB ahead of the first partition is below the 8 MiB limit and gets no block, so index
    // 0 is already a partition.
    EXPECT_EQ(model.segments[0].color, ui::ColorId::Chart5);  // EFI
    const std::wstring& tip = model.segments[2].tooltip;  // the Windows block
    EXPECT_NE(tip.find(L"C: NTFS \u00B7 Windows\n"), std::wstring::npos) << std::string(tip.begin(), tip.end());
    // The range includes its last sector: 60 GiB is 125,829,120 sectors, and 239,616 + 125,829,120
    // - 1 = 126,068,735.
    EXPECT_NE(tip.find(L"Sectors 239,616\u2013126,068,735"), std::wstring::npos);
}

// The tiny and the lettered partition both lie inside the container, which spans 20 to 60 MiB.
// Leaving out the container's row must not take theirs with it.
TEST_F(DiskCardModelTest, MbrEfiContainersTinyPartitionsAndSectorSizeZero) {
    DiskSnapshot s = Disk(2, L"Stick", engine::io::BusKind::Usb, 64 * kMiB);
    s.info.sectorSize = 0;  // read as 512
    s.hasTable = true;
    s.table.scheme = TableScheme::Mbr;
    PartitionEntry efi = Entry(kMiB, 10 * kMiB);
    efi.mbrType = 0xEF;
    PartitionEntry container = Entry(20 * kMiB, 40 * kMiB);
    container.status = PartStatus::Extended;
    PartitionEntry tiny = Entry(30 * kMiB, 1);
    PartitionEntry efiWithLetter = Entry(40 * kMiB, 10 * kMiB, engine::fs::kFsFat32);
    efiWithLetter.mbrType = 0xEF;
    s.table.entries = {efi, container, tiny, efiWithLetter};
    engine::io::VolumeInfo e;
    e.driveLetter = L'E';
    e.offset = 40 * kMiB;
    e.length = 10 * kMiB;
    s.info.volumes = {e};
    const DiskCardModel model = MakeDiskCardModel(s);
    ASSERT_EQ(model.rows.size(), 3u);  // no row for the container
    EXPECT_EQ(model.rows[0].name, L"EFI system partition");
    EXPECT_EQ(model.rows[0].label, L"");
    // The row keeps the exact byte length; rounding up to a sector concerns the block alone.
    EXPECT_EQ(model.rows[1].length, 1u);
    // With a drive letter, letter and file system form the name, and the kind moves into the label
    // because the volume has none. The first EFI entry has no letter, so its kind is the name and
    // its label is empty.
    EXPECT_EQ(model.rows[2].name, L"E: FAT32");
    EXPECT_EQ(model.rows[2].label, L"EFI system partition");
    bool tinyBlock = false;
    for (const ui::PartitionSegment& segment : model.segments) {
        // 30 MiB / 512 is sector 61,440. The flag stays false when no block starts there, so a
        // missing block fails the test just as a wrong length does.
        if (segment.start == 30 * kMiB / 512) tinyBlock = segment.length == 1;
    }
    EXPECT_TRUE(tinyBlock);  // a 1-byte partition still gets a block of one sector
}

// A damaged table may give entries that start past the end of the disk (their blocks are clipped
// to the end) or share a start: each block still leads to the row it was made from, never to the
// whole disk or to another row.
TEST_F(DiskCardModelTest, EveryBlockLeadsToItsOwnRow) {
    DiskSnapshot s = Disk(0, L"Disk", engine::io::BusKind::Sata, 10 * kGiB);
    s.hasTable = true;
    s.table.scheme = TableScheme::Mbr;
    // On a 10 GiB disk the entries at 20 and 30 GiB both clip to the end, and first and twin both
    // start at 1 MiB. In neither pair does the block's start identify the row, so a lookup by
    // start could pick the wrong one.
    PartitionEntry beyond = Entry(20 * kGiB, kGiB, engine::fs::kFsFat32);
    PartitionEntry first = Entry(kMiB, kGiB, engine::fs::kFsNtfs);
    PartitionEntry twin = Entry(kMiB, 2 * kGiB, engine::fs::kFsExFat);
    PartitionEntry farther = Entry(30 * kGiB, kGiB, engine::fs::kFsExt4);
    s.table.entries = {beyond, first, twin, farther};
    const DiskCardModel model = MakeDiskCardModel(s);
    ASSERT_EQ(model.rows.size(), 4u);
    ASSERT_EQ(model.segments.size(), model.segmentRows.size());
    std::vector<int> blocksOfRow(model.rows.size(), 0);
    for (std::size_t i = 0; i < model.segments.size(); ++i) {
        SCOPED_TRACE(i);
        const std::int32_t row = model.segmentRows[i];
        if (model.segments[i].hatched) {
            EXPECT_EQ(row, -1);
            continue;
        }
        // These checks are fatal because row is used as an index right after them.
        ASSERT_GE(row, 0);
        ASSERT_LT(static_cast<std::size_t>(row), model.rows.size());
        ++blocksOfRow[static_cast<std::size_t>(row)];
        // The block carries its row's colour and name, whatever its clipped start says.
        EXPECT_EQ(model.segments[i].label, model.rows[static_cast<std::size_t>(row)].name);
    }
    // Each row must own exactly one block: a dropped block leaves a 0 in the counts, and two
    // blocks leading to one row leave a 2.
    EXPECT_EQ(blocksOfRow, std::vector<int>(model.rows.size(), 1));
}

// One snapshot is changed step by step: first with a disk size, then with size 0, then with a
// device. Each step builds on the state left by the one before, so their order matters.
TEST_F(DiskCardModelTest, WholeDiskVolumesAndSlices) {
    DiskSnapshot floppy = Disk(5, L"Card", engine::io::BusKind::Sd, 32 * kMiB);
    floppy.hasTable = true;
    floppy.table.scheme = TableScheme::WholeDisk;
    floppy.table.entries = {Entry(0, 32 * kMiB, engine::fs::kFsExFat)};
    engine::io::VolumeInfo f;
    f.driveLetter = L'F';
    f.offset = 0;
    f.length = 32 * kMiB;
    f.label = L"CAMERA";
    floppy.info.volumes = {f};
    DiskCardModel model = MakeDiskCardModel(floppy);
    ASSERT_EQ(model.rows.size(), 1u);
    EXPECT_EQ(model.rows[0].name, L"F: exFAT");
    EXPECT_EQ(model.rows[0].label, L"CAMERA");
    EXPECT_EQ(model.rows[0].length, 32 * kMiB);

    floppy.info.size = 0;  // a whole-disk volume of size 0 falls back to the volumes
    // The lower-case name must still give exFAT, as FsKindFromName ignores case.
    floppy.info.volumes[0].fileSystem = L"exfat";
    model = MakeDiskCardModel(floppy);
    ASSERT_EQ(model.rows.size(), 1u);
    EXPECT_EQ(model.rows[0].fsKind, engine::fs::kFsExFat);

    EXPECT_EQ(OpenPartitionSlice(floppy, model, 0), nullptr);  // no device, no slice
    floppy.device = test::repair::MemoryDevice(test::repair::Image(64 * 1024, 0));
    // An index that names no row, whether negative or past the single row, gives the device of the
    // whole disk and not null.
    EXPECT_EQ(OpenPartitionSlice(floppy, model, -1), floppy.device);
    EXPECT_EQ(OpenPartitionSlice(floppy, model, 7), floppy.device);
    const auto slice = OpenPartitionSlice(floppy, model, 0);
    ASSERT_NE(slice, nullptr);
    EXPECT_NE(slice, floppy.device);
    // The slice is a separate device named after its row and then the disk, here F: exFAT and
    // Card.
    EXPECT_EQ(slice->Info().displayName, std::wstring(L"F: exFAT") + kDot + model.title);
}

// A volume image made by mkntfs has no partition table: its card names the file system and its
// label, not "Unknown file system".
TEST_F(DiskCardModelTest, AVolumeImageWithoutATableShowsItsFileSystem) {
    // This check stands first because the lines after it need the image to open.
    if (!test::FixtureExists(L"runthrough/photos.img")) VELMORA_SKIP_OR_FAIL("fixture runthrough/photos.img missing");
    const DiskSnapshot image = MakeImageSnapshot(test::FixturePath(L"runthrough/photos.img"), DefaultDiskLoader());
    ASSERT_NE(image.device, nullptr);
    EXPECT_EQ(image.table.scheme, TableScheme::WholeDisk);
    const DiskCardModel model = MakeDiskCardModel(image);
    ASSERT_EQ(model.rows.size(), 1u);
    EXPECT_EQ(model.rows[0].fsKind, engine::fs::kFsNtfs);
    // There is no drive letter to put in front, so the name is the file system alone.
    EXPECT_EQ(model.rows[0].name, L"NTFS");
    EXPECT_EQ(model.rows[0].label, L"Camera");
}

TEST_F(DiskCardModelTest, FileSystemNamesAndKindLabels) {
    // Case is ignored but the whole name must match: a trailing space already makes the kind
    // unknown. Plain FAT counts as FAT16.
    EXPECT_EQ(FsKindFromName(L"ntfs"), engine::fs::kFsNtfs);
    EXPECT_EQ(FsKindFromName(L"FAT"), engine::fs::kFsFat16);
    EXPECT_EQ(FsKindFromName(L"FAT32"), engine::fs::kFsFat32);
    EXPECT_EQ(FsKindFromName(L"EXFAT"), engine::fs::kFsExFat);
    EXPECT_EQ(FsKindFromName(L"ReFS"), engine::fs::kFsRefs);
    EXPECT_EQ(FsKindFromName(L"RAW"), engine::fs::kFsUnknown);
    EXPECT_EQ(FsKindFromName(L"NTFS "), engine::fs::kFsUnknown);
    // A letter or a file system alone is enough for a label. The reserved kind overrides both, so
    // R: and NTFS drop out, whereas an EFI partition with a letter shows that letter in its row
    // name.
    EXPECT_EQ(PartitionKindLabel(L'D', engine::fs::kFsUnknown, PartitionKind::Other), L"D:");
    EXPECT_EQ(PartitionKindLabel(0, engine::fs::kFsExt4, PartitionKind::Other), L"ext4");
    EXPECT_EQ(PartitionKindLabel(L'R', engine::fs::kFsNtfs, PartitionKind::MicrosoftReserved), L"Microsoft reserved");
    EXPECT_EQ(PartitionKindLabel(0, engine::fs::kFsUnknown, PartitionKind::WindowsRecovery), L"Recovery partition");
}

}  // namespace disk_card_model_test
}  // namespace velmora::pages
