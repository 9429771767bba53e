// Tables made by sgdisk, sfdisk and parted, read back and compared with what sfdisk -d,
// sgdisk -p/-i, mmls and blkid -p said about the same images when the fixtures were made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/base/guid_text.h"
#include "engine/part/sector_size_view.h"
#include "engine/part/table_reader.h"
#include "support/fixtures.h"
#include "support/partition_references.h"

namespace velmora::engine::part {
namespace tool_layouts_test {

using test::part::LayoutReference;

// Lower-case, without prefix or leading zero, since the result is compared with type strings such
// as "5", "f" and "85". A byte gives at most two digits, so four chars leave room for the
// terminator.
std::string Hex(std::uint8_t value) {
    char text[4];
    std::snprintf(text, sizeof(text), "%x", value);
    return text;
}

// Takes bytes, not sectors, and needs both start and length to match exactly. The pointer points
// into table.entries, so it is good only while that vector lives unchanged.
const PartitionEntry* EntryAt(const PartitionTable& table, std::uint64_t start, std::uint64_t length) {
    for (const PartitionEntry& e : table.entries) {
        if (e.start == start && e.length == length) return &e;
    }
    return nullptr;
}

struct LayoutCase {
    const char* name;
    TableScheme scheme;
    // Compared as a whole vector, so order counts, and an empty list demands that the reader
    // reports no issue.
    std::vector<PartitionIssue> issues;
};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves this function only, so
// the caller's loop goes on to its next layout.
void CompareWithTools(const LayoutReference& ref, const PartitionTable& table) {
    // The sfdisk, sgdisk and mmls figures are in sectors while the table holds bytes: sector 256
    // of a 4,096-byte layout is byte 1,048,576.
    const std::uint64_t ss = ref.sectorSize;
    // sfdisk -d: every entry, extended partitions included, with its type and boot mark.
    ASSERT_EQ(table.entries.size(), ref.sfdisk.entries.size());
    for (const test::part::SfdiskEntry& s : ref.sfdisk.entries) {
        SCOPED_TRACE(s.number);
        // Found by position, so this loop does not depend on the order of the entries.
        const PartitionEntry* e = EntryAt(table, s.start * ss, s.size * ss);
        ASSERT_NE(e, nullptr) << "no entry at sector " << s.start;
        if (ref.sfdisk.label == "dos") {
            EXPECT_EQ(Hex(e->mbrType), s.type);
            EXPECT_EQ(e->active, s.bootable);
            const bool extended = s.type == "5" || s.type == "f" || s.type == "85";
            // The container test comes first, as the number alone cannot tell: number 2 with type
            // "f" is Extended, number 2 with type "83" Primary, number 5 with type "83" Logical.
            const PartStatus status =
                extended ? PartStatus::Extended : (s.number >= 5 ? PartStatus::Logical : PartStatus::Primary);
            EXPECT_EQ(e->status, status);
        } else {
            EXPECT_EQ(e->status, PartStatus::GptEntry);
            EXPECT_EQ(test::part::Narrow(GuidToText(e->typeGuid)), s.type);
            EXPECT_EQ(test::part::Narrow(GuidToText(e->uniqueGuid)), s.uuid);
            EXPECT_EQ(test::part::Narrow(e->name), s.name);
        }
    }
    // sgdisk -i: bounds, GUIDs, names and attribute bits of every GPT entry.
    for (const test::part::SgdiskEntry& g : ref.sgdisk) {
        SCOPED_TRACE(g.number);
        // The last sector is inclusive, hence the + 1: first 2048 and last 4095 make 2048 sectors.
        const PartitionEntry* e = EntryAt(table, g.first * ss, (g.last - g.first + 1) * ss);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(test::part::Narrow(GuidToText(e->typeGuid)), g.typeGuid);
        EXPECT_EQ(test::part::Narrow(GuidToText(e->uniqueGuid)), g.uniqueGuid);
        EXPECT_EQ(e->gptAttributes, g.attributes);
        EXPECT_EQ(test::part::Narrow(e->name), g.name);
    }
    if (ref.sfdisk.label == "gpt") {
        // Without this count, an empty sgdisk list would pass the loop above unnoticed.
        EXPECT_EQ(ref.sgdisk.size(), table.entries.size());
        EXPECT_EQ(test::part::Narrow(GuidToText(table.diskGuid)), ref.sgdiskDiskGuid);
    }
    // mmls: the partitions that hold data (extended containers are its meta rows).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ours;
    for (const PartitionEntry& e : table.entries) {
        // Kept in table order and not sorted, unlike the mmls rows below, so the comparison also
        // requires the data partitions to come in ascending order of start.
        if (e.status != PartStatus::Extended) ours.emplace_back(e.start / ss, e.length / ss);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> theirs;
    for (const test::part::MmlsRow& row : ref.mmls) theirs.emplace_back(row.start, row.length);
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
    // blkid -p: kind and label of each file system.
    EXPECT_EQ(ref.blkid.size(), ref.parts.size());
    for (const auto& [start, record] : ref.blkid) {
        const fs::FsKind kind = test::part::KindOfBlkid(record);
        if (kind == fs::kFsUnknown) continue;
        SCOPED_TRACE(start);
        // The key is already a byte offset, so it is compared without ss. The init capture is
        // there because C++17 does not let a lambda capture a structured binding by name.
        const auto e = std::find_if(table.entries.begin(), table.entries.end(),
                                    [start = start](const PartitionEntry& x) { return x.start == start; });
        ASSERT_NE(e, table.entries.end());
        EXPECT_EQ(e->fsKind, kind);
        const auto label = record.find("LABEL");
        // A record without LABEL leaves the entry's label unchecked.
        if (label != record.end()) {
            EXPECT_EQ(test::part::Narrow(e->label), label->second);
        }
        EXPECT_NE(e->clusterSize, 0u);
    }
}

TEST(ToolLayouts, ReadingAgreesWithSfdiskSgdiskMmlsAndBlkid) {
    // The 1 is a zero-based entry index, meaning the second entry.
    const PartitionIssue misalignedSecond{IssueCode::misaligned, 1};
    const LayoutCase cases[] = {
        {"gpt", TableScheme::Gpt, {}},
        {"gpt4k", TableScheme::Gpt, {}},
        {"mbr", TableScheme::Mbr, {}},
        {"mbr4k", TableScheme::Mbr, {}},
        {"odd", TableScheme::Mbr, {misalignedSecond}},
        {"hybrid", TableScheme::Gpt, {}},
        {"offsets", TableScheme::Mbr, {}},
        {"recreated", TableScheme::Gpt, {}},
        {"rt", TableScheme::Mbr, {}},
        {"mbr3t", TableScheme::Mbr, {}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        LayoutReference ref;
        if (!test::part::LoadLayout(c.name, ref)) VELMORA_SKIP_OR_FAIL("fixtures part/ missing (partition_layouts.sh)");
        // The layout must be loaded first, since it supplies the sector size the image is opened
        // with.
        const auto device = test::part::OpenLayoutImage(std::string(c.name) + ".img", ref.sectorSize);
        ASSERT_NE(device, nullptr);
        const PartitionTable table = ReadPartitionTable(*device);
        EXPECT_EQ(table.scheme, c.scheme);
        EXPECT_EQ(table.issues, c.issues);
        EXPECT_FALSE(table.fromBackupGpt);
        CompareWithTools(ref, table);
    }
}

// A disk partitioned with 4,096-byte sectors and attached where it shows 512: read through the
// sector-size view it gives the same table; read as it reports itself it shows no partitions.
TEST(ToolLayouts, SectorSizeViewReadsFourKilobyteLayoutsFromA512ByteDevice) {
    for (const char* name : {"gpt4k", "mbr4k"}) {
        SCOPED_TRACE(name);
        LayoutReference ref;
        if (!test::part::LoadLayout(name, ref)) VELMORA_SKIP_OR_FAIL("fixtures part/ missing (partition_layouts.sh)");
        // Opened with 512 instead of ref.sectorSize, which is the mismatch under test.
        const auto asReported = test::part::OpenLayoutImage(std::string(name) + ".img", 512);
        ASSERT_NE(asReported, nullptr);
        const PartitionTable wrong = ReadPartitionTable(*asReported);
        const auto view = MakeSectorSizeView(asReported, 4096);
        ASSERT_NE(view, nullptr);
        const PartitionTable table = ReadPartitionTable(*view);
        // Sector numbers scale with the sector size: an MBR start of 256 means byte 131,072 at 512
        // but 1,048,576 at 4,096. The check is that the two lists differ, not what the first one
        // holds.
        EXPECT_NE(wrong.entries, table.entries);
        // CompareWithTools does not look at issues, so they are checked here.
        EXPECT_TRUE(table.issues.empty());
        CompareWithTools(ref, table);
    }
}

TEST(ToolLayouts, AProtectiveMbrAloneIsAGptDiskWithoutEntries) {
    LayoutReference ref;
    if (!test::part::LoadLayout("protective", ref)) VELMORA_SKIP_OR_FAIL("fixtures part/ missing");
    const auto device = test::part::OpenLayoutImage("protective.img", 512);
    ASSERT_NE(device, nullptr);
    const PartitionTable table = ReadPartitionTable(*device);
    EXPECT_EQ(table.scheme, TableScheme::Gpt);
    EXPECT_TRUE(table.entries.empty());
    // Exactly one issue, tied to the whole table because there is no entry to index. The extra
    // parentheses keep the macro from splitting its argument at the comma inside the braces.
    EXPECT_EQ(table.issues, (std::vector<PartitionIssue>{{IssueCode::bad_signature, kWholeTable}}));
}

}  // namespace
}  // namespace velmora::engine::part
