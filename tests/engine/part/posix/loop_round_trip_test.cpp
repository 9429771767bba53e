// The whole recovery on loop devices (512 and 4,096-byte sectors): search a wiped disk, write the
// proposed table through the write gate, let sgdisk, sfdisk, mmls, blkid and each file system's
// checker judge the result, plan the read-back table again, and undo back to the very bytes.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/part/partition_search.h"
#include "engine/part/table_from_found.h"
#include "engine/part/table_layout.h"
#include "engine/part/table_reader.h"
#include "engine/part/table_writer.h"
#include "platform/unicode/utf.h"
#include "support/gate_support.h"
#include "support/partition_references.h"
#include "support/posix_loop.h"

namespace velmora::engine::part {
namespace loop_round_trip_test {

using test::gate::GateEnvironment;
using test::Argv;
using test::RunCapturing;
using test::RunQuietly;
using test::loop::Loop;

// sha256sum prints 64 hex digits, then the file name. Only the digits are kept, so two digests
// compare by content alone.
std::string FileDigest(const std::string& path) {
    std::string out;
    EXPECT_TRUE(RunCapturing({"sha256sum", path}, out));
    return out.substr(0, 64);
}

// Partition starts (device sectors) by number from `sfdisk -d`.
std::map<int, std::uint64_t> SfdiskStarts(const std::string& device) {
    std::string out;
    EXPECT_TRUE(RunCapturing({"sfdisk", "-d", device}, out)) << "sfdisk -d fails";
    std::map<int, std::uint64_t> starts;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // Partition lines look like "/dev/loop0p5 : start=        2048, size=...". The header
        // lines of the dump lack this marker and are skipped.
        const auto colon = line.find(" : start=");
        if (colon == std::string::npos) continue;
        // Walks back from the character before the marker to the last non-digit, the "p" of
        // "loop0p5", so the text between the two is the partition number, 5. The marker is 9
        // characters long, hence colon + 9; stoull then skips the padding blanks and stops at the
        // comma.
        const auto digits = line.find_last_not_of("0123456789", colon - 1);
        starts[std::stoi(line.substr(digits + 1, colon - digits - 1))] = std::stoull(line.substr(colon + 9));
    }
    return starts;
}

std::vector<std::uint64_t> MmlsStarts(const std::string& device, std::uint32_t ss) {
    std::string out;
    // With -b, mmls counts in the device's sectors, so its starts compare directly with those of
    // sfdisk.
    EXPECT_TRUE(RunCapturing({"mmls", "-b", std::to_string(ss), device}, out)) << "mmls fails";
    std::vector<std::uint64_t> starts;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string row, slot, start;
        // A table row begins with an index such as "002:", which drops the titles and the column
        // heads. Slot "Meta" marks the tables themselves and a slot of dashes marks unallocated
        // space; what is left are partitions, with slots such as "000:000".
        if (fields >> row >> slot >> start && row.back() == ':' && slot != "Meta" && slot.find('-') == std::string::npos) {
            starts.push_back(std::stoull(start));
        }
    }
    return starts;
}

// The checker of each kind in its read-only form; empty when none is run.
Argv CheckerFor(fs::FsKind kind) {
    // The caller appends the device as the last argument, so each command must end where its
    // device operand belongs. The -f for e2fsck forces a full check even when the file system is
    // marked clean.
    switch (kind) {
        case fs::kFsNtfs: return {"ntfsfix", "-n"};
        case fs::kFsFat12:
        case fs::kFsFat16:
        case fs::kFsFat32: return {"fsck.vfat", "-n"};
        case fs::kFsExFat: return {"fsck.exfat", "-n"};
        case fs::kFsExt2:
        case fs::kFsExt3:
        case fs::kFsExt4: return {"e2fsck", "-fn"};
        case fs::kFsXfs: return {"xfs_repair", "-n"};
        case fs::kFsBtrfs: return {"btrfs", "check", "--readonly"};
        default: return {};
    }
}

// blkid reports every FAT width as "vfat". A kind without a case gives "?", which matches no type,
// so the caller's expectation fails instead of passing unnoticed.
std::string BlkidType(fs::FsKind kind) {
    switch (kind) {
        case fs::kFsNtfs: return "ntfs";
        case fs::kFsFat12:
        case fs::kFsFat16:
        case fs::kFsFat32: return "vfat";
        case fs::kFsExFat: return "exfat";
        case fs::kFsExt4: return "ext4";
        case fs::kFsLinuxSwap: return "swap";
        case fs::kFsXfs: return "xfs";
        case fs::kFsBtrfs: return "btrfs";
        default: return "?";
    }
}

// One fixture, named without folder and extension, with the sector size its loop device must have
// and the scheme of the table to write.
struct LoopCase {
    const char* copy;
    std::uint32_t sectorSize;
    TableScheme scheme;
};

TEST(LoopRoundTrip, FoundPartitionsWrittenJudgedByTheToolsAndUndone) {
    const LoopCase cases[] = {
        {"rt.s0ebr", 512, TableScheme::Mbr},
        {"gpt.gptzero", 512, TableScheme::Gpt},
        {"gpt4k.gptzero", 4096, TableScheme::Gpt},
        {"mbr4k.s0ebr", 4096, TableScheme::Mbr},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.copy);
        const std::wstring fixture = test::FixturePath(L"part/" + platform::Utf8ToWide(c.copy) + L".img");
        if (!test::FixtureExists(L"part/" + platform::Utf8ToWide(c.copy) + L".img")) {
            VELMORA_SKIP_OR_FAIL("fixtures part/ missing (partition_layouts.sh)");
        }
        GateEnvironment env;
        // All writing goes to a scratch copy, so the shared fixture stays as it is for other
        // tests.
        const std::string image = (env.Scratch().path() / "disk.img").string();
        ASSERT_TRUE(RunQuietly({"cp", "--sparse=always", platform::WideToUtf8(fixture), image}));
        // Taken before anything is attached or written; the undo at the end must bring back
        // exactly this digest.
        const std::string before = FileDigest(image);
        const Argv options = c.sectorSize == 4096 ? Argv{"--sector-size", "4096"} : Argv{};
        const Loop loop(image, options);
        if (loop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
        auto disk = test::loop::OpenLoopDisk(loop);
        ASSERT_NE(disk, nullptr);
        // The byte offsets below are divided by c.sectorSize, so a device with another sector size
        // would make each comparison meaningless.
        ASSERT_EQ(disk->SectorSize(), c.sectorSize);

        SearchOptions search;
        search.deep = 1;
        const std::vector<FoundPartition> found = SearchPartitions(*disk, search, nullptr, {}, {});
        const std::vector<PartitionEntry> entries = TableFromFound(c.scheme, found, disk->Size(), c.sectorSize);
        std::string key;
        const auto plan = PrepareTableWrite(*disk, c.scheme, entries, key);
        ASSERT_TRUE(plan) << key;
        // Kept until the end of the case, because the undo needs the backup path held in its
        // write.
        const test::gate::Committed forward = test::gate::PrepareConfirmCommit(*disk, *plan);
        ASSERT_EQ(forward.prepare, Result::Ok());
        ASSERT_EQ(forward.commit, Result::Ok());

        if (c.scheme == TableScheme::Gpt) {
            std::string verdict;
            EXPECT_TRUE(RunCapturing({"sgdisk", "-v", loop.device()}, verdict));
            EXPECT_NE(verdict.find("No problems found"), std::string::npos) << verdict;
        }
        const std::map<int, std::uint64_t> numbered = SfdiskStarts(loop.device());
        const std::vector<std::uint64_t> mmls = MmlsStarts(loop.device(), c.sectorSize);
        for (const PartitionEntry& e : entries) {
            // Such entries stay in the list but have no slot in the table, so the tools cannot
            // show them.
            if (e.status == PartStatus::NotWritten) continue;
            // Entries hold bytes while the tools print sectors: a start of 1 MiB is sector 2048 at
            // 512 bytes and 256 at 4,096.
            const std::uint64_t sector = e.start / c.sectorSize;
            SCOPED_TRACE(sector);
            // sfdisk numbers from 1, so 0 means no partition has this start. The match goes by
            // start because the order of the entries need not be the tool's numbering.
            int number = 0;
            for (const auto& [n, start] : numbered) {
                if (start == sector) number = n;
            }
            ASSERT_NE(number, 0) << "sfdisk does not list it";
            // MBR roles: sfdisk numbers logical partitions from 5.
            if (c.scheme == TableScheme::Mbr && e.status != PartStatus::Extended) {
                // Comparing the two conditions checks both directions: a logical partition
                // numbered 3 fails, and so does a primary one numbered 5.
                EXPECT_EQ(number >= 5, e.status == PartStatus::Logical);
            }
            // An extended partition is only a container: there is no file system to probe, and
            // mmls lists it as "Meta", which MmlsStarts drops.
            if (e.status == PartStatus::Extended) continue;
            EXPECT_NE(std::find(mmls.begin(), mmls.end(), sector), mmls.end()) << "mmls does not list it";
            // The partition as a device of its own: a loop over its bytes (the kernel's partition
            // nodes would depend on how it counts the sectors of an extended partition).
            Argv partOptions = {"-r"};
            // The partition's loop needs the same sector size as the disk's, since file systems
            // record the size they were made for.
            partOptions.insert(partOptions.end(), options.begin(), options.end());
            // losetup takes both values in bytes, so they are not divided. The limit ends the
            // device where the partition ends, and -r keeps the tools from changing the image
            // whose digest is compared later.
            partOptions.insert(partOptions.end(), {"-o", std::to_string(e.start), "--sizelimit", std::to_string(e.length)});
            const Loop part(image, partOptions);
            ASSERT_FALSE(part.device().empty());
            std::string probe;
            EXPECT_TRUE(RunCapturing({"blkid", "-p", "-o", "export", part.device()}, probe));
            // The newline closes the value, so a longer type name that merely begins with the
            // expected one does not match.
            EXPECT_NE(probe.find("TYPE=" + BlkidType(e.fsKind) + "\n"), std::string::npos) << probe;
            Argv checker = CheckerFor(e.fsKind);
            if (!checker.empty()) {
                checker.push_back(part.device());
                std::string report;
                EXPECT_TRUE(RunCapturing(checker, report)) << test::ArgvText(checker) << ": " << report;
            }
        }

        // Opened anew, so the read-back does not depend on the handle that did the writing.
        disk = test::loop::OpenLoopDisk(loop);
        const PartitionTable table = ReadPartitionTable(*disk);
        EXPECT_TRUE(table.issues.empty());
        const auto again = PrepareTableWrite(*disk, c.scheme, table.entries, key);
        ASSERT_TRUE(again) << key;
        // An empty plan means that the table read back already equals what would be written, so
        // reader and writer agree on every entry.
        EXPECT_TRUE(again->items.empty());

        const test::gate::Committed undo = test::gate::UndoBackup(*disk, forward.write->backupPath);
        ASSERT_EQ(undo.prepare, Result::Ok());
        ASSERT_EQ(undo.commit, Result::Ok());
        // The digest covers the whole image, so a stray write outside the table sectors fails here
        // too.
        EXPECT_EQ(FileDigest(image), before);
    }
}

// An MBR written over a GPT disk: no GPT header stays for other tools to find.
TEST(LoopRoundTrip, AnMbrOverAGptLeavesNoGptBehind) {
    const std::wstring fixture = test::FixturePath(L"part/hybrid.img");
    if (!test::FixtureExists(L"part/hybrid.img")) VELMORA_SKIP_OR_FAIL("fixtures part/ missing");
    GateEnvironment env;
    const std::string image = (env.Scratch().path() / "disk.img").string();
    ASSERT_TRUE(RunQuietly({"cp", "--sparse=always", platform::WideToUtf8(fixture), image}));
    const Loop loop(image);
    if (loop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
    auto disk = test::loop::OpenLoopDisk(loop);
    ASSERT_NE(disk, nullptr);
    // Read before the write replaces the table; its entries are the reference for the starts
    // checked at the end.
    const PartitionTable gpt = ReadPartitionTable(*disk);
    std::string key;
    // The GPT entries are arranged anew for the MBR scheme; 512 is the sector size of a loop
    // attached without options.
    const auto plan = PrepareTableWrite(*disk, TableScheme::Mbr, ArrangeEntries(TableScheme::Mbr, gpt.entries, 512), key);
    ASSERT_TRUE(plan) << key;
    ASSERT_EQ(test::gate::PrepareConfirmCommit(*disk, *plan).commit, Result::Ok());

    std::string verdict;
    EXPECT_TRUE(RunCapturing({"sgdisk", "-v", loop.device()}, verdict));
    EXPECT_NE(verdict.find("No problems found"), std::string::npos) << verdict;
    // The exit status is ignored because only the text of the listing is judged.
    std::string listing;
    (void)RunCapturing({"testdisk", "/list", loop.device()}, listing, {.workingDir = env.Scratch().path()});
    // TestDisk names GPT partitions by their type GUID ("MS Data") and MBR ones by type byte.
    EXPECT_EQ(listing.find("MS Data"), std::string::npos) << listing;
    // This also guards the check before it: an empty listing would contain no "MS Data" either,
    // but it fails here.
    EXPECT_NE(listing.find("FAT16 LBA"), std::string::npos) << listing;
    const std::map<int, std::uint64_t> numbered = SfdiskStarts(loop.device());
    // Equal counts, together with each start being found below, show that no partition was lost or
    // added in the change of scheme.
    ASSERT_EQ(numbered.size(), gpt.entries.size());
    for (const PartitionEntry& e : gpt.entries) {
        // Only starts are compared, as the numbers may differ between the schemes; sfdisk's
        // sectors are turned into bytes, so 2048 becomes 1,048,576.
        const bool listed = std::any_of(numbered.begin(), numbered.end(),
                                        [&e](const auto& n) { return n.second * 512 == e.start; });
        EXPECT_TRUE(listed) << e.start;
    }
}

}  // namespace
}  // namespace velmora::engine::part
