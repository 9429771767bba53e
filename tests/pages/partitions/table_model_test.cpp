// The partitions page's model over the tool-made layouts: the rows of a table as read agree with
// sfdisk, the rows after a search of a wiped copy hold every partition blkid saw, and the write
// check names the first reason a layout cannot be written.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/part/partition_search.h"
#include "engine/part/table_reader.h"
#include "pages/partitions/partition_texts.h"
#include "pages/partitions/table_model.h"
#include "support/fault_device.h"
#include "support/fixtures.h"
#include "support/partition_references.h"

namespace velmora::pages::partitions {
namespace table_model_test {

using engine::part::FoundPartition;
using engine::part::PartitionEntry;
using engine::part::PartStatus;

// These are the MBR type codes of extended partitions, in the lower-case hex without prefix that
// sfdisk prints. Such an entry is a shell around logical partitions and holds no file system of
// its own.
bool IsContainerType(const std::string& type) { return type == "5" || type == "f" || type == "85"; }

TEST(PartitionsTableModel, RowsOfTheTableAsReadMatchSfdisk) {
    for (const char* name : {"gpt", "mbr", "hybrid", "odd", "offsets", "mbr4k", "gpt4k"}) {
        SCOPED_TRACE(name);
        test::part::LayoutReference ref;
        if (!test::part::LoadLayout(name, ref)) VELMORA_SKIP_OR_FAIL(std::string("layout fixture missing: ") + name);
        auto device = test::part::OpenLayoutImage(std::string(name) + ".img", ref.sectorSize);
        ASSERT_TRUE(device);
        TableModel model;
        model.SetDevice(device);
        model.SetTable(engine::part::ReadPartitionTable(*device));
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
        for (const auto& e : ref.sfdisk.entries) {
            // Empty slots and extended shells get no row in the model, so they must not be
            // expected either. The type is looked at under a dos label alone, because GPT types
            // are GUIDs and never match these short codes.
            if (e.size == 0 || (ref.sfdisk.label == "dos" && IsContainerType(e.type))) continue;
            // sfdisk counts in sectors while the model's rows are in bytes. A start of 2048
            // becomes 1048576 with 512-byte sectors and 8388608 with 4096-byte ones.
            expected.emplace_back(e.start * ref.sectorSize, e.size * ref.sectorSize);
        }
        // Only the expected list is sorted, so the comparison below also requires the model to
        // give its rows in order of start, even where the table's slots are out of order.
        std::sort(expected.begin(), expected.end());
        std::vector<std::pair<std::uint64_t, std::uint64_t>> rows;
        for (const auto& row : model.rows) {
            EXPECT_EQ(row.origin, RowOrigin::Table);
            rows.emplace_back(row.entry.start, row.entry.length);
        }
        EXPECT_EQ(rows, expected);
        EXPECT_EQ(model.writeKind, ref.sfdisk.label == "gpt" ? kKindGpt : kKindMbr);
        // A table taken over unchanged must pass the write check; the key names the reason if it
        // does not.
        EXPECT_EQ(model.WriteIssueText().code, 0) << model.WriteIssueText().key;
    }
}

// Quick and deep search of wiped copies: every partition holding a file system comes back as a
// written row at its start, backed by a search result, and the layout can be written.
TEST(PartitionsTableModel, SearchOfWipedCopiesGivesTheLostPartitionsAsRows) {
    struct Case {
        const char* layout;
        const char* copy;
        std::uint8_t deep;
    };
    for (const Case c : {Case{"gpt", "gpt.zap.img", 0}, Case{"mbr", "mbr.zap.img", 0}, Case{"mbr", "mbr.s0.img", 1},
                         Case{"gpt4k", "gpt4k.zap.img", 1}}) {
        SCOPED_TRACE(std::string(c.copy) + (c.deep ? " deep" : " quick"));
        test::part::LayoutReference ref;
        // The reference describes the layout before the wipe, while the device opened next is the
        // wiped copy, read at the sector size of that reference.
        if (!test::part::LoadLayout(c.layout, ref)) VELMORA_SKIP_OR_FAIL(std::string("fixture missing: ") + c.layout);
        auto device = test::part::OpenLayoutImage(c.copy, ref.sectorSize);
        ASSERT_TRUE(device);
        TableModel model;
        model.SetDevice(device);
        model.SetTable(engine::part::ReadPartitionTable(*device));
        engine::part::SearchOptions options;
        options.deep = c.deep;
        // A wiped disk this small reads as MBR; the user of a GPT disk picks GPT first.
        if (ref.sfdisk.label == "gpt") {
            model.ChangeWriteKind(kKindGpt);
            // The search gets the same kind as the model, so that what it finds is meant for the
            // table the rows will be written to.
            options.scheme = kKindGpt;
        }
        engine::part::SearchOutcome outcome;
        auto found = engine::part::SearchPartitions(*device, options, nullptr, {}, {}, &outcome);
        // A search that ended early could miss partitions, and the row checks below would then
        // blame the model for it.
        EXPECT_EQ(outcome.end, engine::part::SearchEnd::Complete);
        model.SetFound(std::move(found), false);
        for (const auto& [start, length] : ref.parts) {
            const auto blkid = ref.blkid.find(start);
            // Without a file system that blkid named and the fixtures can map to a kind, there is
            // nothing to compare a search result with.
            if (blkid == ref.blkid.end() || test::part::KindOfBlkid(blkid->second) == 0) continue;
            // Rows are matched by start alone, since the length may differ. The capture copies
            // start into a plain variable, because a lambda could not capture a structured binding
            // before C++20.
            const auto row = std::find_if(model.rows.begin(), model.rows.end(),
                                          [start = start](const TableRow& r) { return r.entry.start == start; });
            ASSERT_NE(row, model.rows.end()) << "no row at " << start;
            EXPECT_TRUE(model.IsWritten(*row));
            EXPECT_EQ(row->origin, RowOrigin::Found);
            ASSERT_NE(model.FoundOf(*row), nullptr);
            EXPECT_EQ(row->entry.fsKind, test::part::KindOfBlkid(blkid->second));
            // A file system may end before its partition does, so a shorter row is accepted, but
            // one reaching past the old partition is not.
            EXPECT_LE(row->entry.length, length);
        }
        EXPECT_EQ(model.WriteIssueText().code, 0) << model.WriteIssueText().key;
    }
}

// Start and length are in MiB: Entry(5, 10) covers the bytes from 5 MiB up to 15 MiB.
PartitionEntry Entry(std::uint64_t startMiB, std::uint64_t lengthMiB, PartStatus status = PartStatus::Primary) {
    PartitionEntry e;
    e.start = startMiB << 20;
    e.length = lengthMiB << 20;
    e.status = status;
    e.fsKind = engine::fs::kFsNtfs;
    return e;
}

std::shared_ptr<engine::io::BlockDevice> MemoryDisk(std::uint64_t mib, std::uint8_t systemDisk = 0) {
    engine::io::SourceInfo info;
    info.kind = engine::io::SourceKind::RawImage;
    info.id = "image:memory|1";
    info.isSystemDisk = systemDisk;
    return std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{mib << 20, 512, 512, 1, 1}, info);
}

// Each case puts the model's state together by hand, without reading a table or running a search,
// so that a single reason can be set up at a time.
TEST(PartitionsTableModel, WriteCheckNamesTheFirstReason) {
    struct Case {
        const char* what;
        std::uint8_t systemDisk;
        bool loaded;
        std::uint8_t kind;
        std::vector<PartitionEntry> rows;
        bool searched;
        std::uint8_t sectorSizeDiffers;
        WriteStatus expected;
    };
    // On the 64 MiB disk, Entry(1, 10) ends at 11 MiB, so a second entry at 5 MiB overlaps it,
    // while one at 11 MiB merely touches it and is ready to write. Entry(1, 100) would end at 101
    // MiB. Five primaries exceed the four slots of an MBR.
    const std::vector<Case> cases = {
        {"system disk", 1, true, kKindMbr, {Entry(1, 10)}, false, 0, {7, "engine.safety.system_disk_table"}},
        {"not loaded", 0, false, kKindMbr, {Entry(1, 10)}, false, 0, {2, "partitions.write.busy"}},
        {"no table kind", 0, true, kKindNone, {Entry(1, 10)}, false, 0, {3, "partitions.write.kind_none"}},
        {"no rows", 0, true, kKindMbr, {}, false, 0, {4, "partitions.write.no_rows"}},
        {"no rows found", 0, true, kKindGpt, {}, true, 0, {4, "partitions.write.no_rows_found"}},
        {"other sector size", 0, true, kKindMbr, {Entry(1, 10)}, true, 1, {5, "partitions.write.sector_size"}},
        {"overlap", 0, true, kKindMbr, {Entry(1, 10), Entry(5, 10)}, false, 0, {8, "engine.part.err.overlap"}},
        {"beyond the disk", 0, true, kKindGpt, {Entry(1, 100)}, false, 0, {8, "engine.part.err.beyond_disk"}},
        {"five primaries", 0, true, kKindMbr,
         {Entry(1, 1), Entry(2, 1), Entry(3, 1), Entry(4, 1), Entry(5, 1)}, false, 0,
         {8, "engine.part.err.too_many_primaries"}},
        {"ready", 0, true, kKindGpt, {Entry(1, 10), Entry(11, 10)}, false, 0, {0, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TableModel model;
        model.SetDevice(MemoryDisk(64, c.systemDisk));
        model.loaded = c.loaded ? 1 : 0;
        model.writeKind = c.kind;
        model.hasFound = c.searched ? 1 : 0;
        if (c.sectorSizeDiffers) {
            FoundPartition f;
            f.sectorSizeDiffers = 1;
            model.found.push_back(f);
        }
        for (const auto& e : c.rows) {
            // The last field ties the row to the search result at that place in found: 0 is the
            // one pushed above, -1 means none.
            model.rows.push_back(TableRow{model.nextRowId++, e, RowOrigin::Found, c.sectorSizeDiffers ? 0 : -1});
        }
        EXPECT_EQ(model.WriteIssueText(), c.expected);
    }
    TableModel none;
    EXPECT_EQ(none.WriteIssueText(), (WriteStatus{1, "partitions.write.no_disk"}));
    TableModel view;
    view.SetDevice(MemoryDisk(64));
    ASSERT_TRUE(view.SetViewSectorSize(4096));
    // No rows were added and loaded was not set here, yet the changed view is the reason expected.
    EXPECT_EQ(view.WriteIssueText(), (WriteStatus{6, "partitions.write.reinterpreted"}));
    EXPECT_FALSE(view.SetViewSectorSize(1000));
}

// Switching the kind lays the rows out again: under GPT everything written is an entry; under
// MBR the fourth and later partitions become logical. A status the kind cannot hold is refused.
TEST(PartitionsTableModel, KindSwitchAndStatusChangesFollowTheKind) {
    TableModel model;
    model.SetDevice(MemoryDisk(64));
    model.loaded = 1;
    model.writeKind = kKindGpt;
    // The rows start at 1, 3, 5, 7 and 9 MiB and are 1 MiB long. The free MiB ahead of each leaves
    // room for the boot record that a logical partition needs in front of it.
    for (int i = 0; i < 5; ++i) model.rows.push_back(TableRow{model.nextRowId++, Entry(1 + 2 * i, 1, PartStatus::GptEntry)});
    // With the fifth row left out, exactly four are written, which fit the four MBR slots as
    // primaries.
    model.rows[4].entry.status = PartStatus::NotWritten;
    const auto revision = model.revision;
    model.ChangeWriteKind(kKindMbr);
    EXPECT_GT(model.revision, revision);
    std::vector<PartStatus> statuses;
    for (const auto& row : model.rows) statuses.push_back(row.entry.status);
    EXPECT_EQ(statuses, (std::vector<PartStatus>{PartStatus::Primary, PartStatus::Primary, PartStatus::Primary,
                                                 PartStatus::Primary, PartStatus::NotWritten}));
    EXPECT_TRUE(model.ChangeStatus(model.rows[4].id, PartStatus::Primary));
    model.ChangeWriteKind(kKindMbr);
    // Clearing the kind makes the next call a real change of kind, so the rows are laid out again,
    // now with five to write.
    model.writeKind = 0;
    model.ChangeWriteKind(kKindMbr);
    // Five partitions need an extended one, which takes a slot itself: three stay primary and the
    // rows at 3 and 4 become logical.
    EXPECT_EQ(model.rows[3].entry.status, PartStatus::Logical);
    EXPECT_EQ(model.rows[4].entry.status, PartStatus::Logical);
    model.ChangeWriteKind(kKindGpt);
    for (const auto& row : model.rows) EXPECT_EQ(row.entry.status, PartStatus::GptEntry);
    EXPECT_FALSE(model.ChangeStatus(model.rows[0].id, PartStatus::Extended));
    EXPECT_FALSE(model.ChangeStatus(model.rows[0].id, PartStatus::Primary));  // taken as an entry: unchanged
    EXPECT_TRUE(model.ChangeStatus(model.rows[0].id, PartStatus::NotWritten));
    EXPECT_FALSE(model.RemoveManualRow(0));
    // There are five rows, so 7 names none of them.
    EXPECT_EQ(model.OpenRow(7), nullptr);
    auto slice = model.OpenRow(0);
    ASSERT_TRUE(slice);
    EXPECT_EQ(slice->Size(), 1u << 20);
}

TEST(PartitionsTexts, ChsAndHexForms) {
    struct Case {
        std::uint64_t sector;
        const wchar_t* text;
    };
    // The text is cylinder/head/sector with 255 heads and 63 sectors per track, sectors counted
    // from 1. Sector 2048 is 32 full tracks (2016) plus 32, hence 0/32/33. Sector 16450559 is the
    // last one of 1024 * 255 * 63.
    for (const Case c : {Case{0, L"0/0/1"}, Case{2048, L"0/32/33"}, Case{16450559, L"1023/254/63"}}) {
        EXPECT_EQ(ChsText(c.sector), c.text);
    }
    // Cylinder 1024 does not fit the ten bits an MBR entry has for it, so plain arithmetic must
    // not be shown; the test leaves open what is shown instead.
    EXPECT_NE(ChsText(16450560), L"1024/0/1");
    EXPECT_EQ(HexByteText(0x07), L"0x07");
    EXPECT_EQ(HexByteText(0xEE), L"0xEE");
}

}  // namespace table_model_test
}  // namespace velmora::pages::partitions
