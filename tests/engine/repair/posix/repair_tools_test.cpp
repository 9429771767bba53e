// The file systems' own checkers judge what the repairs wrote: each repair goes through the write
// gate onto an image file (or a loop device with 4,096-byte sectors), then ntfsfix, fsck.fat,
// fsck.exfat or e2fsck checks it and The Sleuth Kit's icat reads every known file back.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "engine/io/slice_device.h"
#include "engine/repair/repair.h"
#include "engine/repair/repair_keys.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/fs_listing.h"
#include "support/gate_support.h"
#include "support/posix/icat_files.h"
#include "support/posix_loop.h"
#include "support/repair_support.h"

namespace velmora::engine::repair {
namespace repair_tools_test {

using namespace test::repair;
using test::gate::GateEnvironment;
using test::gate::ReadFileBytes;
using test::gate::WriteFileBytes;
using test::Argv;
using test::HaveProgram;
using test::RunQuietly;

// One missing program of the seven is enough to return false, and the tests that ask skip or fail
// as a whole, even where they run a single checker. The FAT32 rebuild test asks for mkfs.fat and
// mcopy on top of this list.
bool HaveTools() {
    for (const char* tool : {"ntfsfix", "fsck.fat", "fsck.exfat", "e2fsck", "fls", "icat", "sha256sum"})
        if (!HaveProgram(tool)) return false;
    return true;
}

using test::IcatFiles;

// A checker that passes by its exit status may still print a complaint, so both are kept: callers
// assert on the status, search the text and print it when an expectation fails. The status starts
// as false, so a default value never counts as a pass.
struct Checked {
    bool exitedZero = false;
    std::string output;
};

// The checker's verdict on `image`, its errors among its output.
Checked Check(Argv checker, const std::string& image) {
    // The argument list is taken by value, so the image path lands at the end of a private copy,
    // after the options, where these checkers expect it.
    checker.push_back(image);
    Checked checked;
    checked.exitedZero = test::RunCapturing(checker, checked.output, {.errorsToOutput = true});
    return checked;
}

// Chooses the checker by the kind number: 1 is NTFS, 2 to 4 are FAT, 5 is exFAT. Any other number
// runs nothing and so passes, which is why the ext test calls e2fsck itself. The -n option makes
// each checker report without changing the image, so what is judged is exactly what the repair
// wrote.
void ExpectCheckerClean(std::uint8_t kind, const std::string& image) {
    if (kind == 1) {
        const Checked c = Check({"ntfsfix", "-n"}, image);
        EXPECT_TRUE(c.exitedZero) << c.output;
        // The exit status is not the whole verdict: this line of output shows that ntfsfix also
        // compared the boot sector with its copy at the end of the volume.
        EXPECT_NE(c.output.find("Checking the alternate boot sector... OK"), std::string::npos) << c.output;
    } else if (kind >= 2 && kind <= 4) {
        const Checked c = Check({"fsck.fat", "-n"}, image);
        EXPECT_TRUE(c.exitedZero) << c.output;
        // A mismatch between the two FAT32 boot sectors is looked for in the text too, so a repair
        // that mends one copy and leaves the other behind is caught by name.
        EXPECT_EQ(c.output.find("differences between boot sector and its backup"), std::string::npos) << c.output;
    } else if (kind == 5) {
        const Checked c = Check({"fsck.exfat", "-n"}, image);
        EXPECT_TRUE(c.exitedZero) << c.output;
        // fsck.exfat reads only the main region: check the backup the same way from a copy whose
        // main region is the backup.
        const std::vector<std::uint8_t> bytes = ReadFileBytes(platform::Utf8ToWide(image));
        std::vector<std::uint8_t> swapped = bytes;
        // Byte 108 of an exFAT boot sector is the sector size as a power of two: 9 gives 512
        // bytes, 12 gives 4,096. It is read from the main region, so the repair must have made
        // that region sound before this point.
        const std::uint64_t s = 1ull << bytes[108];
        // A boot region is 12 sectors long and the backup follows the main one. With 512-byte
        // sectors, bytes 6,144 to 12,287 replace bytes 0 to 6,143. The rest of the volume stays,
        // so the checker finds the same FAT and files through the backup's fields.
        std::copy(bytes.begin() + 12 * s, bytes.begin() + 24 * s, swapped.begin());
        const std::string copy = image + ".backup-as-main";
        WriteFileBytes(platform::Utf8ToWide(copy), swapped);
        const Checked b = Check({"fsck.exfat", "-n"}, copy);
        EXPECT_TRUE(b.exitedZero) << b.output;
    }
}

// One damage and the repair expected to undo it. The kind picks the checker afterwards and is not
// passed to the analysis, which has to detect the file system by itself. The name also becomes
// part of the test's name.
struct ToolCase {
    const char* name;
    const char* volume;
    std::uint8_t kind;
    std::function<void(Image&)> damage;
    RepairAction action;
};

// The damage offsets below are counted in 512-byte sectors; volumes with 4,096-byte sectors have a
// test of their own further down.
constexpr std::uint64_t S = 512;

// Each row's action must be among those offered, though others may be offered beside it. The torn
// MFT row finds its byte from the boot sector: offset 48 holds the MFT's first cluster, clusters
// are 4,096 bytes and records 1,024. With the MFT at cluster 4 that is 16,384 + 2,048 + 510 =
// 18,942, in the last two bytes of the first sector of record 2, where NTFS keeps the update
// sequence number that reveals a torn write.
const ToolCase kCases[] = {
    {"ntfs primary zeroed", "ntfs_c512", 1, [](Image& i) { Zero(i, 0, S); }, RepairAction::restore_from_backup},
    {"ntfs backup zeroed", "ntfs_c64k", 1, [](Image& i) { Zero(i, i.size() - S, S); },
     RepairAction::copy_primary_to_backup},
    {"ntfs both zeroed", "ntfs_c4k", 1,
     [](Image& i) {
         // NTFS keeps its second boot sector in the last sector of the volume. With both gone
         // there is nothing to copy from, so the fields have to be worked out again from the rest
         // of the volume.
         Zero(i, 0, S);
         Zero(i, i.size() - S, S);
     },
     RepairAction::rebuild},
    {"ntfs MFT record torn", "ntfs_c4k", 1, [](Image& i) { i[GetU64(i, 48) * 4096 + 2 * 1024 + 510] ^= 1; },
     RepairAction::repair_mft_from_mirror},
    {"fat32 primary region zeroed", "fat32", 4, [](Image& i) { Zero(i, 0, 3 * S); }, RepairAction::restore_from_backup},
    {"fat32 backup zeroed", "fat32", 4, [](Image& i) { Zero(i, 6 * S, 3 * S); }, RepairAction::copy_primary_to_backup},
    {"fat32 both zeroed", "fat32", 4,
     [](Image& i) {
         // The FAT32 boot area here is sectors 0 to 2, with its copy in sectors 6 to 8. Zeroing
         // both takes away FSInfo and its copy as well as the boot sectors, so the rebuild has to
         // supply them all.
         Zero(i, 0, 3 * S);
         Zero(i, 6 * S, 3 * S);
     },
     RepairAction::rebuild},
    {"fat32 two reserved, zeroed", "fat32_r2", 4, [](Image& i) { Zero(i, 0, S); }, RepairAction::rebuild},
    {"fat16 zeroed", "fat16_r224", 3, [](Image& i) { Zero(i, 0, S); }, RepairAction::rebuild},
    {"fat12 zeroed", "fat12", 2, [](Image& i) { Zero(i, 0, S); }, RepairAction::rebuild},
    {"exfat main zeroed", "exfat", 5, [](Image& i) { Zero(i, 0, S); }, RepairAction::restore_from_backup},
    {"exfat backup zeroed", "exfat", 5, [](Image& i) { Zero(i, 12 * S, 12 * S); }, RepairAction::copy_primary_to_backup},
    {"exfat checksums", "exfat", 5,
     [](Image& i) {
         // Sector 11 of a region holds its checksum, so the backup's is sector 12 + 11 = 23. One
         // flipped bit in each, at bytes 5,639 and 11,783, makes both regions fail while their
         // fields stay intact, which leaves recomputing as the repair.
         i[11 * S + 7] ^= 0x40;
         i[23 * S + 7] ^= 0x40;
     },
     RepairAction::recompute_checksum},
};

// The plain TESTs below share this name without using this fixture. That works because GoogleTest
// puts the instantiation prefix before the parameterized suite, Cases/RepairToolChecks, so the two
// kinds of test never meet in one suite.
class RepairToolChecks : public ::testing::TestWithParam<ToolCase> {};

// GoogleTest accepts only letters, digits and underscores in a parameter name, and names must be
// unique within the suite. "fat32 two reserved, zeroed" becomes "fat32_two_reserved__zeroed", so
// two rows must differ in more than punctuation.
std::string CaseName(const ::testing::TestParamInfo<ToolCase>& info) {
    std::string name = info.param.name;
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

// Runs the whole path for one row: damage a copy, analyse it, plan the chosen action, commit the
// plan through the gate, then let outside tools judge the image file.
TEST_P(RepairToolChecks, CheckerCleanAndFilesIntact) {
    const ToolCase& c = GetParam();
    if (!HaveTools()) VELMORA_SKIP_OR_FAIL("ntfsfix, fsck.fat, fsck.exfat, e2fsck, fls, icat (install-deps)");
    const auto original = LoadVolume(c.volume);
    if (!original) VELMORA_SKIP_OR_FAIL(std::string("fixture repair/") + c.volume + ".img (repair_volumes.sh)");
    GateEnvironment env;
    Image damaged = *original;
    c.damage(damaged);
    const std::wstring path = env.Scratch().Wide(L"volume.img");
    WriteFileBytes(path, damaged);
    auto device = test::gate::OpenImage(path);
    const RepairAnalysis analysis = Analyse(*device, 0, nullptr);
    // This has to stop the test, because planning an action the analysis did not offer would tell
    // nothing about the repair. The message shows what was offered instead.
    ASSERT_NE(std::find(analysis.actions.begin(), analysis.actions.end(), c.action), analysis.actions.end())
        << ActionNames(analysis) << " / " << analysis.advice;
    const safety::WritePlan plan = PlanOf(*device, analysis, c.action);
    const test::gate::Committed done = test::gate::PrepareConfirmCommit(*device, plan);
    ASSERT_EQ(done.commit, Result::Ok());

    const std::string image = platform::WideToUtf8(path);
    // A checker can accept a volume whose geometry is wrong but consistent, so the known files are
    // read back as well; an empty string is the expected answer there.
    ExpectCheckerClean(c.kind, image);
    EXPECT_EQ(IcatFiles(image, 0, ReadSideFile(c.volume, "files")), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, RepairToolChecks, ::testing::ValuesIn(kCases), CaseName);

// Compares planned bytes without writing anything: the restore's first write must equal the boot
// sector recorded from ntfsfix for the same volume. The three volumes differ in cluster size.
// Using at(0) turns an empty plan into a failed test instead of undefined behaviour.
TEST(RepairToolChecks, NtfsfixRestoresTheSameBootSector) {
    for (const char* volume : {"ntfs_c512", "ntfs_c4k", "ntfs_c64k"}) {
        const auto original = LoadVolume(volume);
        const std::vector<std::uint8_t> ntfsfix = ReadSideBytes(volume, "ntfsfix");
        if (!original || ntfsfix.empty()) VELMORA_SKIP_OR_FAIL(std::string("fixture repair/") + volume + ".ntfsfix");
        Image damaged = *original;
        Zero(damaged, 0, S);
        auto device = MemoryDevice(damaged);
        const RepairAnalysis analysis = Analyse(*device, 0, nullptr);
        EXPECT_EQ(PlanOf(*device, analysis, RepairAction::restore_from_backup).items.at(0).bytes, ntfsfix) << volume;
    }
}

// 4,096-byte sectors: the volumes on a loop device that reports them, opened as the program opens
// a disk.
TEST(RepairToolChecks, FourKSectorLoopDevices) {
    if (!HaveTools()) VELMORA_SKIP_OR_FAIL("ntfsfix, fsck.exfat (install-deps)");
    struct Case {
        const char* volume;
        std::uint8_t kind;
        std::uint64_t zero;  // bytes zeroed at the start: the primary boot structure
    };
    for (const Case& c : {Case{"ntfs_s4k", 1, 4096}, Case{"exfat_4kn", 5, 4096}}) {
        SCOPED_TRACE(c.volume);
        const auto original = LoadVolume(c.volume);
        if (!original) VELMORA_SKIP_OR_FAIL(std::string("fixture repair/") + c.volume + ".img (repair_volumes.sh)");
        GateEnvironment env;
        Image damaged = *original;
        Zero(damaged, 0, c.zero);
        const std::wstring path = env.Scratch().Wide(L"disk.img");
        WriteFileBytes(path, damaged);
        // The loop is declared before the disk opened on it, so at the end of each pass the disk
        // is closed first and the loop goes after it.
        const test::loop::Loop loop(platform::WideToUtf8(path), {"--sector-size", "4096"});
        if (loop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
        auto disk = test::loop::OpenLoopDisk(loop);
        ASSERT_NE(disk, nullptr);
        // Guards the point of the test: if the loop device reported 512 bytes, the repair could
        // pass without ever having dealt with 4,096-byte sectors.
        ASSERT_EQ(disk->SectorSize(), 4096u);
        const RepairAnalysis analysis = Analyse(*disk, 0, nullptr);
        EXPECT_EQ(analysis.sectorSize, 4096u);
        ASSERT_EQ(ActionNames(analysis), "restore_from_backup") << analysis.advice;
        const safety::WritePlan plan = PlanOf(*disk, analysis, RepairAction::restore_from_backup);
        const test::gate::Committed done = test::gate::PrepareConfirmCommit(*disk, plan);
        ASSERT_EQ(done.commit, Result::Ok());
        // Read from the backing file and not through the device, so the comparison sees what
        // reached the image. The sizes are asserted equal first because std::equal below takes no
        // end for the original.
        Image repaired = ReadFileBytes(path);
        ASSERT_EQ(repaired.size(), original->size());
        if (c.kind == 5) {
            // The backup region never carries the volume flags and percent in use that the main
            // region had (the boot checksum skips them): the restore takes the backup's.
            for (std::uint64_t at : {106u, 107u, 112u}) repaired[at] = (*original)[at];
        }
        // For NTFS this compares the repaired volume with no allowance at all; for exFAT the three
        // bytes set just above are the one exception.
        EXPECT_TRUE(std::equal(repaired.begin(), repaired.end(), original->begin())) << "restored byte for byte";
        if (c.kind == 5) ExpectCheckerClean(5, platform::WideToUtf8(path));
        EXPECT_EQ(CheckKnownFiles(repaired, 4096, c.kind, ReadSideFile(c.volume, "files")), "");
    }
}

// A volume in a partition whose backup boot sector still tells the start it had before a move:
// the restore writes the partition's start into both copies, as ntfsfix expects them equal.
TEST(RepairToolChecks, NtfsRestoreInAPartitionLeavesBothBootSectorsAlike) {
    if (!HaveTools()) VELMORA_SKIP_OR_FAIL("ntfsfix (install-deps)");
    const auto original = LoadVolume("gpt_ntfs");
    if (!original) VELMORA_SKIP_OR_FAIL("fixture repair/gpt_ntfs.img (repair_volumes.sh)");
    // The partition starts at 1 MiB, which is sector 2,048 of 512 bytes, and is 16 MiB long. The
    // expected values at the end follow from this.
    constexpr std::uint64_t kStart = 1 << 20;
    constexpr std::uint64_t kLength = 16 << 20;
    GateEnvironment env;
    Image damaged = *original;
    Zero(damaged, kStart, S);
    // Offset 28 of an NTFS boot sector holds the hidden sectors, the partition's start on the
    // disk. The copy sits in the partition's last sector, so the field is at byte 17,825,308 of
    // the disk; zero stands for the place before the move.
    PutU32(damaged, kStart + kLength - S + 28, 0);
    const std::wstring path = env.Scratch().Wide(L"disk.img");
    WriteFileBytes(path, damaged);
    auto partition = io::MakeSlice(test::gate::OpenImage(path), kStart, kLength, L"");
    const RepairAnalysis analysis = Analyse(*partition, 0, nullptr);
    ASSERT_EQ(ActionNames(analysis), "restore_from_backup") << analysis.advice;
    // The last argument asks for the partition's start to be written. Without it the restore would
    // carry the backup's zero over into the primary.
    const safety::WritePlan plan = PlanOf(*partition, analysis, RepairAction::restore_from_backup, true);
    ASSERT_EQ(test::gate::PrepareConfirmCommit(*partition, plan).commit, Result::Ok());
    const Image repaired = ReadFileBytes(path);
    const std::string volume = platform::WideToUtf8(env.Scratch().Wide(L"volume.img"));
    // The checker is given a bare volume, so the partition's 16 MiB are cut out of the disk image
    // into a file of their own.
    WriteFileBytes(platform::Utf8ToWide(volume), Image(repaired.begin() + kStart, repaired.begin() + kStart + kLength));
    ExpectCheckerClean(1, volume);
    // 1 MiB divided by 512 is 2,048. Both copies are checked, since the restore had to correct the
    // backup it read from too.
    EXPECT_EQ(GetU32(repaired, kStart + 28), 2048u);
    EXPECT_EQ(GetU32(repaired, kStart + kLength - S + 28), 2048u);
}

// The first bytes of a file.
Image HeadOf(const std::string& path, std::size_t length) {
    // The buffer starts as zeros, so a file that is shorter than asked, or cannot be opened,
    // yields zeros and no error.
    Image bytes(length, 0);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    return bytes;
}

// mkfs.fat leaves the last 24 sectors of a 300 MiB device out of its FAT32 volume. A rebuild
// must keep the free-cluster count of FSInfo true to the volume it writes, and take the size the
// backup still tells when the backup is there to tell it.
TEST(RepairToolChecks, Fat32RebuildOfAVolumeShorterThanItsDevice) {
    if (!HaveTools() || !HaveProgram("mkfs.fat") || !HaveProgram("mcopy")) {
        VELMORA_SKIP_OR_FAIL("fsck.fat, mkfs.fat, mcopy (install-deps)");
    }
    test::ScratchDir scratch;
    const std::string made = (scratch.path() / "made.img").string();
    const std::string file = (scratch.path() / "a.bin").string();
    ASSERT_TRUE(RunQuietly({"truncate", "-s", "300M", made}));
    ASSERT_TRUE(RunQuietly({"mkfs.fat", "-F", "32", "-n", "REBUILT", made}));
    // Gives the volume some clusters in use, so its free count is not that of an empty volume.
    ASSERT_TRUE(RunQuietly({"head", "-c", "200000", "/dev/urandom"}, {.output = file}));
    ASSERT_TRUE(RunQuietly({"mcopy", "-i", made, file, "::/"}, {.environment = {"MTOOLS_SKIP_CHECK=1"}}));
    const std::uint32_t volumeSectors = GetU32(HeadOf(made, S), 32);
    // The case depends on the formatter leaving a tail unused: 300 MiB is 614,400 sectors, and a
    // volume 24 short has 614,376. If it filled the device, a wrong size could not be told from
    // the right one.
    ASSERT_LT(volumeSectors, 300u * 2048) << "mkfs.fat used the whole device";

    // The numbers are text because they go straight into dd's arguments. The damage begins at bs
    // times seek bytes and runs for bs times count.
    struct Zeroed {
        const char* bs;
        const char* seek;
        const char* count;
    };
    struct Case {
        const char* what;
        std::vector<Zeroed> damage;  // zeros written by dd
        std::uint32_t total;         // 0: any the FATs allow
    };
    // In the second case byte 3,582 is 6 * 512 + 510, the signature of the backup boot sector. The
    // backup is then no longer valid as a whole, yet its size field is still readable, so the
    // rebuilt volume must have exactly that size.
    const Case cases[] = {
        {"both boot sectors zeroed, FSInfo kept", {{"512", "0", "1"}, {"512", "6", "1"}}, 0},
        {"primary zeroed, backup's signature gone", {{"512", "0", "1"}, {"1", "3582", "2"}}, volumeSectors},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GateEnvironment env;
        const std::string image = platform::WideToUtf8(env.Scratch().Wide(L"volume.img"));
        ASSERT_TRUE(RunQuietly({"cp", "--sparse=always", made, image}));
        for (const Zeroed& z : c.damage) {
            // Without conv=notrunc dd would cut the image off right after the zeros it writes.
            ASSERT_TRUE(RunQuietly({"dd", "if=/dev/zero", "of=" + image, std::string("bs=") + z.bs,
                                    std::string("seek=") + z.seek, std::string("count=") + z.count, "conv=notrunc",
                                    "status=none"}));
        }
        auto device = test::gate::OpenImage(platform::Utf8ToWide(image));
        const RepairAnalysis analysis = Analyse(*device, 0, nullptr);
        ASSERT_EQ(ActionNames(analysis), "rebuild") << analysis.advice;
        const safety::WritePlan plan = PlanOf(*device, analysis, RepairAction::rebuild);
        ASSERT_EQ(test::gate::PrepareConfirmCommit(*device, plan).commit, Result::Ok());
        // Closes the image before other programs read it.
        device.reset();
        if (c.total != 0) {
            EXPECT_EQ(GetU32(HeadOf(image, S), 32), c.total);
        }
        const Checked checked = Check({"fsck.fat", "-n"}, image);
        EXPECT_TRUE(checked.exitedZero) << checked.output;
        // fsck.fat prints this when the free count in FSInfo disagrees with the FAT, which is how
        // a count made for the whole device would show up.
        EXPECT_EQ(checked.output.find("Free cluster summary"), std::string::npos) << checked.output;
        EXPECT_EQ(checked.output.find("differences between boot sector and its backup"), std::string::npos)
            << checked.output;
    }
}

// ext gets advice only; the advised command, run on a copy, must give a clean volume.
TEST(RepairToolChecks, AdvisedE2fsckRepairsTheExtVolume) {
    if (!HaveTools()) VELMORA_SKIP_OR_FAIL("e2fsck, fls, icat (install-deps)");
    for (const char* volume : {"ext2_1k", "ext3_4k"}) {
        SCOPED_TRACE(volume);
        const std::wstring source = test::FixturePath(platform::Utf8ToWide(std::string("repair/") + volume + ".img"));
        if (!test::FixtureExists(platform::Utf8ToWide(std::string("repair/") + volume + ".img")))
            VELMORA_SKIP_OR_FAIL(std::string("fixture repair/") + volume + ".img (repair_volumes.sh)");
        test::ScratchDir scratch;
        const std::string copy = (scratch.path() / "volume.img").string();
        ASSERT_TRUE(RunQuietly({"cp", "--sparse=always", platform::WideToUtf8(source), copy}));
        // The primary ext superblock is at byte 1,024 whatever the block size, so one block of
        // 1,024 bytes at position 1 hits it on both volumes.
        ASSERT_TRUE(RunQuietly({"dd", "if=/dev/zero", "of=" + copy, "bs=1024", "seek=1", "count=1", "conv=notrunc",
                                "status=none"}));
        auto device = test::gate::OpenImage(platform::Utf8ToWide(copy));
        const RepairAnalysis analysis = Analyse(*device, 0, nullptr);
        ASSERT_EQ(analysis.advice, keys::kAdviceExtBackup);
        // Stops here before the two arguments are indexed: the block of the backup superblock
        // first, then the block size, as -b and -B need them.
        ASSERT_EQ(analysis.adviceArgs.size(), 2u);
        device.reset();
        const std::string block = platform::WideToUtf8(analysis.adviceArgs[0]);
        const std::string size = platform::WideToUtf8(analysis.adviceArgs[1]);
        (void)RunQuietly({"e2fsck", "-fy", "-b", block, "-B", size, copy});
        // The repairing run's status is dropped because e2fsck exits with a non-zero status when
        // it has corrected something. This second run changes nothing and has to exit with zero.
        const Checked c = Check({"e2fsck", "-fn"}, copy);
        EXPECT_TRUE(c.exitedZero) << c.output;
        EXPECT_EQ(IcatFiles(copy, 0, ReadSideFile(volume, "files")), "");
    }
}

}  // namespace
}  // namespace velmora::engine::repair
