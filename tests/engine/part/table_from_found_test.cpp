// A proposed partition list from found partitions.
#include <gtest/gtest.h>

#include <vector>

#include "engine/part/table_from_found.h"

namespace velmora::engine::part {
namespace table_from_found_test {

// The cases are laid out on a 64 MiB disk, which is 131072 sectors of 512 bytes.
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kDisk = 64 * kMiB;

FoundPartition F(std::uint64_t start, std::uint64_t length, std::uint8_t confidence) {
    FoundPartition f;
    f.start = start;
    f.length = length;
    f.confidence = confidence;
    f.fsKind = fs::kFsExt4;
    f.label = L"label";
    f.status = PartStatus::Logical;  // whatever the record says, the list decides
    return f;
}

// Does not sort: the statuses come out in list order, so the expected vectors also pin the order
// in which TableFromFound returns its entries. A null starts skips the second output.
std::vector<PartStatus> StatusesByStart(const std::vector<PartitionEntry>& entries, std::vector<std::uint64_t>* starts) {
    std::vector<PartStatus> statuses;
    for (const PartitionEntry& e : entries) {
        statuses.push_back(e.status);
        if (starts != nullptr) starts->push_back(e.start);
    }
    return statuses;
}

TEST(TableFromFound, TheMoreConfidentClaimTheirSpaceFirst) {
    const PartStatus G = PartStatus::GptEntry;
    const PartStatus N = PartStatus::NotWritten;
    // Either order: the 90 is written, the 70 over the same range is not.
    for (const bool reversed : {false, true}) {
        std::vector<FoundPartition> found{F(kMiB, 8 * kMiB, 70), F(kMiB, 8 * kMiB, 90)};
        found[1].label = L"strong";
        // Swapping after the label is set makes the label travel with the 90, so it identifies the
        // stronger find in both orders.
        if (reversed) std::swap(found[0], found[1]);
        const auto entries = TableFromFound(TableScheme::Gpt, found, kDisk, 512);
        ASSERT_EQ(entries.size(), 2u);
        // An equivalence, so it fails both when the 90 is refused and when the 70 is written.
        for (const PartitionEntry& e : entries) EXPECT_EQ(e.status == G, e.label == L"strong");
    }
    // Equal confidence: the first in the list.
    const auto equal = TableFromFound(TableScheme::Gpt, {F(kMiB, 8 * kMiB, 80), F(4 * kMiB, 8 * kMiB, 80)}, kDisk, 512);
    // The ranges 1 to 9 MiB and 4 to 12 MiB only partly overlap, and that is enough to refuse the
    // second.
    EXPECT_EQ(StatusesByStart(equal, nullptr), (std::vector<PartStatus>{G, N}));
}

TEST(TableFromFound, WhatCannotBeWrittenStaysOutWithoutBlockingOthers) {
    const PartStatus G = PartStatus::GptEntry;
    const PartStatus N = PartStatus::NotWritten;
    // With 99 this find is considered before the 50 over the same range, so the 50 is written only
    // if a refused find claims no space.
    FoundPartition beyond = F(10 * kMiB, 4 * kMiB, 99);
    beyond.beyondDisk = 1;
    // The fifth find ends 16384 bytes before the disk end, at sector 131040. The backup GPT takes
    // the last 33 sectors, from 131039, so one sector collides. The 60 to 68 MiB find also covers
    // the last one, at 62 MiB, which must still be written.
    const std::vector<FoundPartition> found{
        beyond,                                  // flagged beyond the disk
        F(60 * kMiB, 8 * kMiB, 98),              // past the disk end
        F(20 * kMiB, 0, 97),                     // empty
        F(17 * 512, kMiB, 96),                   // before the GPT's first usable sector
        F(kDisk - kMiB, kMiB - 16384, 95),       // into the backup GPT array
        F(10 * kMiB, 4 * kMiB, 50),              // under the refused ones
        F(20 * kMiB, 2 * kMiB, 50),
        F(kDisk - 2 * kMiB, kMiB, 50),
    };
    std::vector<std::uint64_t> starts;
    const auto entries = TableFromFound(TableScheme::Gpt, found, kDisk, 512);
    // Sorted by start; at 10 and 20 MiB, where two finds share a start, the refused one with the
    // higher confidence comes first.
    EXPECT_EQ(StatusesByStart(entries, &starts), (std::vector<PartStatus>{N, N, G, N, G, N, G, N}));
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{17 * 512, 10 * kMiB, 10 * kMiB, 20 * kMiB, 20 * kMiB, 60 * kMiB,
                                                  kDisk - 2 * kMiB, kDisk - kMiB}));

    // An MBR leaves everything after sector 0 to partitions.
    const auto mbr = TableFromFound(TableScheme::Mbr, {F(0, kMiB, 90), F(512, kMiB, 80), F(kDisk - kMiB, kMiB, 70)},
                                    kDisk, 512);
    // Only the find at sector 0 is refused. The one at sector 1 overlaps it and is still written,
    // and the last may end exactly at the disk end.
    EXPECT_EQ(StatusesByStart(mbr, nullptr),
              (std::vector<PartStatus>{PartStatus::NotWritten, PartStatus::Primary, PartStatus::Primary}));
    EXPECT_TRUE(TableFromFound(TableScheme::Mbr, {}, kDisk, 512).empty());
}

TEST(TableFromFound, EntriesKeepWhatTheSearchKnew) {
    FoundPartition f = F(kMiB, kMiB, 90);
    // One non-zero byte is enough to tell the GUID from an unset one.
    f.uniqueGuid[0] = 7;
    f.name = L"name";
    f.clusterSize = 4096;
    const auto entries = TableFromFound(TableScheme::Gpt, {f}, kDisk, 512);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].uniqueGuid, f.uniqueGuid);
    EXPECT_EQ(entries[0].name, L"name");
    EXPECT_EQ(entries[0].label, L"label");
    EXPECT_EQ(entries[0].fsKind, fs::kFsExt4);
    EXPECT_EQ(entries[0].clusterSize, 4096u);
    EXPECT_EQ(entries[0].length, kMiB);
}

}  // namespace
}  // namespace velmora::engine::part
