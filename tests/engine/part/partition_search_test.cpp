// The search's own rules, with a scripted detector whose hits are known exactly: how evidence
// becomes confidence, stale backups, lengths from the table, the next volume or the disk end,
// Linux volume ends, overlaps; and how a search ends (complete, cancelled, device lost, failed)
// when the device or a detector fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/part/partition_search.h"
#include "engine/part/search/searcher.h"
#include "part_test_support.h"
#include "scripted_detector.h"
#include "support/engine_log_capture.h"
#include "support/fault_device.h"

namespace velmora::engine::part {
namespace partition_search_test {

using test::part::ScriptedDetector;
using test::part::ScriptedHit;

// Runs the partition search against devices with known contents and detectors that report hits at
// chosen offsets, so expected lengths and scores can be worked out by hand. Search collects the
// final list, the finds reported on the way, the progress and the outcome; At picks a volume from
// the final list. Later tests drive search::Searcher directly, calling SetUp, then DecideStyle,
// then AddInitialCandidates where boundaries are walked. One test uses the built-in detectors
// through SearchPartitions on a disk full of boot sectors.
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kDisk = 64 * kMiB;

// `reported` holds each volume as it looked when the callback fired, `found` the final judgement.
// The two can differ, since backups and the second look add evidence later.
struct Searched {
    std::vector<FoundPartition> found;
    std::vector<FoundPartition> reported;
    std::vector<core::Progress> progress;
    SearchOutcome outcome;
};

Searched Search(io::BlockDevice& device, const std::vector<fs::IFsDetector*>& detectors, SearchOptions options,
           const core::CancelToken* cancel = nullptr, std::function<void(const FoundPartition&)> onFound = {}) {
    Searched run;
    run.found = SearchPartitionsWith(
        detectors, device, options, cancel,
        [&](const FoundPartition& f) {
            // Recorded before the test's own callback runs, so a find is kept even if that
            // callback cancels the search.
            run.reported.push_back(f);
            if (onFound) onFound(f);
        },
        [&](const core::Progress& p) { run.progress.push_back(p); }, &run.outcome);
    return run;
}

// Scheme 3 asks for GPT style and 2 for MBR style; the default of 0 in SearchOptions leaves the
// choice to the search.
SearchOptions Deep(std::uint8_t scheme = 3) {
    SearchOptions options;
    options.deep = 1;
    options.scheme = scheme;
    return options;
}

// Both start and kind must match, because two volumes of different kinds can share a start. The
// pointer leads into `run.found`, so `run` has to outlive it; null means no such volume.
const FoundPartition* At(const Searched& run, std::uint64_t start, fs::FsKind kind) {
    for (const FoundPartition& f : run.found) {
        if (f.start == start && f.fsKind == kind) return &f;
    }
    return nullptr;
}

// A disk of 64 MiB whose bytes are never all zero, so that every position is probed.
test::FaultDevice PatternDisk(std::uint64_t size = kDisk) { return test::FaultDevice(test::FaultDeviceGeometry{size}); }

TEST(PartitionSearch, ABootSectorWithBackupInTheTableConfirmedScoresItsDetectorScore) {
    auto disk = PatternDisk();
    ScriptedDetector ntfs(fs::kFsNtfs);
    // The boot sector lies at 1 MiB and its copy in the volume's last sector, 11 MiB - 512. Both
    // name the same start, size and serial, so they merge into one find.
    ntfs.hits = {{kMiB, false, kMiB, 10 * kMiB, 95, 7, kMiB}, {11 * kMiB - 512, true, kMiB, 10 * kMiB, 95, 7, kMiB}};
    ntfs.verdict = fs::ProbeVerdict::Confirmed;
    SearchOptions options = Deep();
    // The table entry matches the volume's start and length exactly, which adds to the confidence.
    PartitionEntry entry;
    entry.start = kMiB;
    entry.length = 10 * kMiB;
    options.tableEntries = {entry};
    const Searched run = Search(disk, {&ntfs}, options);
    ASSERT_EQ(run.found.size(), 1u);
    const FoundPartition& f = run.found[0];
    EXPECT_EQ(f.length, 10 * kMiB);
    EXPECT_EQ(f.confidence, 95);  // 75 + 10 + 10 + 5 + 10, capped at 100, times 95 %
    EXPECT_EQ(f.backupAgrees, 1);
    EXPECT_EQ(f.metadataChecked, 1);
    EXPECT_EQ(f.backupOnly, 0);
    EXPECT_EQ(f.serial, 7u);
    EXPECT_EQ(run.outcome.end, SearchEnd::Complete);
    ASSERT_EQ(run.reported.size(), 1u);
    EXPECT_EQ(run.reported[0].confidence, 95);  // while searching: the detector's score
    EXPECT_EQ(run.reported[0].backupAgrees, 0);  // the boot sector came first
    ASSERT_FALSE(run.progress.empty());
    EXPECT_EQ(run.progress.back().fraction, 1.0);
    EXPECT_EQ(run.progress.back().bytesDone, kDisk);
    EXPECT_EQ(run.progress.back().itemsDone, 1u);
}

TEST(PartitionSearch, ABackupCopyAloneOnNoBoundary) {
    auto disk = PatternDisk();
    ScriptedDetector ntfs(fs::kFsNtfs);
    // Odd sector counts keep both the start and the end off any 1 MiB boundary, so alignment adds
    // nothing to the score.
    const std::uint64_t start = 3 * kMiB + 7 * 512;
    const std::uint64_t size = 2 * kMiB + 5 * 512;
    ntfs.hits = {{start + size - 512, true, start, size, 80, 0, 0}};
    ntfs.verdict = fs::ProbeVerdict::Doubtful;
    const Searched run = Search(disk, {&ntfs}, Deep());
    ASSERT_EQ(run.found.size(), 1u);
    EXPECT_EQ(run.found[0].start, start);
    EXPECT_EQ(run.found[0].backupOnly, 1);
    // A lone backup counts 40, scaled by the detector's 80 %: 32.
    EXPECT_EQ(run.found[0].confidence, 40 * 80 / 100);
}

TEST(PartitionSearch, AStaleBackupOfAResizedVolumeIsDropped) {
    test::EngineLogCapture log;
    auto disk = PatternDisk();
    ScriptedDetector fat(fs::kFsFat16);
    // Both hits share start and serial but disagree on size, 8 MiB against 4 MiB. The boot
    // sector's size wins, and the backup makes no second volume.
    fat.hits = {{8 * kMiB, false, 8 * kMiB, 8 * kMiB, 90, 0x1234},
                {8 * kMiB + 3072, true, 8 * kMiB, 4 * kMiB, 90, 0x1234}};
    const Searched run = Search(disk, {&fat}, Deep());
    ASSERT_EQ(run.found.size(), 1u);
    EXPECT_EQ(run.found[0].length, 8 * kMiB);
    const std::vector<std::wstring> lines = log.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        L"1 partition search: stale backup boot structure merged into the volume at its start"),
              lines.end());
}

TEST(PartitionSearch, LinuxVolumesEndOnTheirPartitionGrid) {
    auto disk = PatternDisk();
    ScriptedDetector ext(fs::kFsExt4);
    ScriptedDetector ntfs(fs::kFsNtfs);
    // The first volume ends 4,096 bytes short of 6 MiB with nothing in the gap, so its length
    // grows to 5 MiB. The third ends at 64 MiB - 20,480; rounding it up would run over the backup
    // GPT, which begins at 64 MiB - 16,896.
    ext.hits = {{kMiB, false, kMiB, 5 * kMiB - 4096},                 // rounded up to 6 MiB
                {20 * kMiB, false, 20 * kMiB, 3 * kMiB - 4096},       // the next volume starts before 23 MiB
                {60 * kMiB, false, 60 * kMiB, 4 * kMiB - 20480}};     // 64 MiB is in the backup GPT
    // Starts 2,048 bytes before 23 MiB. Rounding the second ext4 volume up to 23 MiB would overlap
    // it, so that volume keeps its recorded size.
    ntfs.hits = {{23 * kMiB - 2048, false, 23 * kMiB - 2048, kMiB}};
    const Searched run = Search(disk, {&ext, &ntfs}, Deep());
    ASSERT_NE(At(run, kMiB, fs::kFsExt4), nullptr);
    EXPECT_EQ(At(run, kMiB, fs::kFsExt4)->length, 5 * kMiB);
    EXPECT_EQ(At(run, 20 * kMiB, fs::kFsExt4)->length, 3 * kMiB - 4096);
    EXPECT_EQ(At(run, 60 * kMiB, fs::kFsExt4)->length, 4 * kMiB - 20480);
}

TEST(PartitionSearch, LengthsOfVolumesThatRecordNoSize) {
    for (const std::uint8_t scheme : {2, 3}) {
        SCOPED_TRACE(int(scheme));
        auto disk = PatternDisk();
        ScriptedDetector swap(fs::kFsLinuxSwap);
        ScriptedDetector ntfs(fs::kFsNtfs);
        // A size of 0 means the volume records none, and kNoClaimedStart that it does not say
        // where it begins. The search has to infer the end from what follows.
        swap.hits = {{kMiB, false, kMiB, 0, 90, 0, fs::kNoClaimedStart, 0},
                     {40 * kMiB, false, 40 * kMiB, 0, 90, 0, fs::kNoClaimedStart, 0}};
        ntfs.hits = {{6 * kMiB, false, 6 * kMiB, kMiB}};
        const Searched run = Search(disk, {&swap, &ntfs}, Deep(scheme));
        const FoundPartition* first = At(run, kMiB, fs::kFsLinuxSwap);
        ASSERT_NE(first, nullptr);
        // The next volume starts at 6 MiB, so the swap area at 1 MiB gets the 5 MiB between them,
        // marked as inferred.
        EXPECT_EQ(first->length, 5 * kMiB);
        EXPECT_EQ(first->lengthInferred, 1);
        // Up to the disk end, or on a GPT-style disk up to where its backup array begins.
        const FoundPartition* last = At(run, 40 * kMiB, fs::kFsLinuxSwap);
        ASSERT_NE(last, nullptr);
        // From 40 MiB this gives 24 MiB in scheme 2. Scheme 3 takes off the header sector and
        // 16,384 bytes of entries, 16,896 bytes in all.
        EXPECT_EQ(last->length, (scheme == 2 ? kDisk : kDisk - 512 - 16384) - 40 * kMiB);
    }
}

TEST(PartitionSearch, AVolumeSizedBySecondLookOrTheTable) {
    auto disk = PatternDisk();
    ScriptedDetector ntfs(fs::kFsNtfs);
    ScriptedDetector fat(fs::kFsFat32);
    ntfs.hits = {{10 * kMiB, false, 10 * kMiB, 2 * kMiB}, {30 * kMiB, false, 30 * kMiB, 2 * kMiB}};
    fat.hits = {{33 * kMiB, false, 33 * kMiB, kMiB}};
    SearchOptions options = Deep();
    PartitionEntry longer;
    longer.start = 10 * kMiB;
    longer.length = 5 * kMiB;
    // The copy keeps the 5 MiB length, so this entry spans 30 to 35 MiB and contains the FAT32
    // volume at 33 MiB.
    PartitionEntry holding = longer;
    holding.start = 30 * kMiB;  // another volume starts inside it
    options.tableEntries = {longer, holding};
    const Searched run = Search(disk, {&ntfs, &fat}, options);
    // The first volume records 2 MiB but takes the 5 MiB of its table entry, since nothing else
    // starts inside. The second keeps its own 2 MiB.
    EXPECT_EQ(At(run, 10 * kMiB, fs::kFsNtfs)->length, 5 * kMiB);
    EXPECT_EQ(At(run, 30 * kMiB, fs::kFsNtfs)->length, 2 * kMiB);

    ScriptedDetector unknown(fs::kFsExFat);
    unknown.hits = {{kMiB, false, kMiB, 0, 90, 0, fs::kNoClaimedStart, 0}};
    // The second look supplies the missing size, so the length counts as read and not as inferred.
    unknown.refinedSize = 3 * kMiB;
    const Searched refined = Search(disk, {&unknown}, Deep());
    ASSERT_EQ(refined.found.size(), 1u);
    EXPECT_EQ(refined.found[0].length, 3 * kMiB);
    EXPECT_EQ(refined.found[0].lengthInferred, 0);
}

TEST(PartitionSearch, AWeakerVolumeOverTheSameRange) {
    auto disk = PatternDisk();
    ScriptedDetector ntfs(fs::kFsNtfs);
    ScriptedDetector fat(fs::kFsFat16);
    // Each kind has a boot sector, a backup and a claimed start that agree, so the evidence is
    // alike and the detector scores of 80 and 60 decide which is stronger.
    ntfs.hits = {{2 * kMiB, false, 2 * kMiB, 4 * kMiB, 80, 0, 2 * kMiB},
                 {6 * kMiB - 512, true, 2 * kMiB, 4 * kMiB, 80, 0, 2 * kMiB}};
    fat.hits = {{2 * kMiB, false, 2 * kMiB, 4 * kMiB, 60, 0, 2 * kMiB},
                {2 * kMiB + 3072, true, 2 * kMiB, 4 * kMiB, 60, 0, 2 * kMiB},
                {3 * kMiB, false, 3 * kMiB, kMiB, 30, 0, 3 * kMiB}};
    const Searched run = Search(disk, {&ntfs, &fat}, Deep());
    EXPECT_EQ(At(run, 2 * kMiB, fs::kFsNtfs)->confidence, 80);
    EXPECT_EQ(At(run, 2 * kMiB, fs::kFsNtfs)->overlapsBetter, 0);
    const FoundPartition* weaker = At(run, 2 * kMiB, fs::kFsFat16);
    // NTFS keeps its full 80, while FAT16 ends 20 below its own 60 because a better volume covers
    // the same range.
    EXPECT_EQ(weaker->confidence, 40);
    EXPECT_EQ(weaker->overlapsBetter, 1);
    EXPECT_EQ(weaker->nested, 1);
    // This one spans 3 to 4 MiB, well inside the NTFS volume from 2 to 6 MiB.
    EXPECT_EQ(At(run, 3 * kMiB, fs::kFsFat16)->nested, 1);
}

// The quick walk jumps over a volume seen through a backup copy that names its own start, unless
// a volume of another size with the same serial has its boot sector at that start.
TEST(PartitionSearch, TheQuickWalkJumpsOverTrustedVolumes) {
    for (const bool otherSize : {false, true}) {
        SCOPED_TRACE(otherSize);
        auto disk = PatternDisk();
        ScriptedDetector ntfs(fs::kFsNtfs);
        ScriptedDetector fat(fs::kFsFat32);
        // The copy at 1 MiB + 1,024 describes a volume from 1 to 9 MiB. Jumping to its end passes
        // over the FAT32 volume at 6 MiB.
        ntfs.hits = {{kMiB + 1024, true, kMiB, 8 * kMiB, 90, 5, kMiB}};
        // A boot sector with the same serial but 4 MiB puts the 8 MiB claim in doubt, so the walk
        // must go on inside and reach the FAT32 volume.
        if (otherSize) ntfs.hits.push_back({kMiB, false, kMiB, 4 * kMiB, 90, 5, kMiB});
        fat.hits = {{6 * kMiB, false, 6 * kMiB, kMiB}};
        SearchOptions options;
        options.scheme = 3;
        const Searched run = Search(disk, {&ntfs, &fat}, options);
        EXPECT_NE(At(run, kMiB, fs::kFsNtfs), nullptr);
        EXPECT_EQ(At(run, 6 * kMiB, fs::kFsFat32) != nullptr, otherSize);
    }
}

// Volumes start anywhere: one a track past a 1 MiB boundary (a few sectors on 4,096-byte
// sectors), one a gap behind it that ends on a boundary, one 116 sectors behind that, and one far
// from all of them. The quick walk finds each where it starts, as the deep pass does.
TEST(PartitionSearch, TheQuickWalkProbesEverySectorOutsideTheVolumesItRecognised) {
    for (const std::uint32_t ss : {512u, 4096u}) {
        SCOPED_TRACE(ss);
        test::FaultDevice disk(test::FaultDeviceGeometry{kDisk, ss, ss});
        const std::uint64_t a = 3 * kMiB + (ss == 512 ? 63 : 7) * ss;
        const std::uint64_t aSize = 2 * kMiB + 300 * 1024;
        const std::uint64_t b = a + aSize + 100 * ss;
        // Makes the volume end on a 1 MiB boundary, more than 1 and at most 2 MiB after its start.
        // With 512-byte sectors it starts at 5,633,536, is 1,706,496 long and ends at 7 MiB.
        const std::uint64_t bSize = (b / kMiB + 2) * kMiB - b;
        const std::uint64_t c = b + bSize + 116 * ss;
        const std::uint64_t d = 20 * kMiB + 300 * 1024;
        ScriptedDetector ntfs(fs::kFsNtfs);
        ntfs.hits = {{a, false, a, aSize, 90, 1},
                     {b, false, b, bSize, 90, 2},
                     {c, false, c, kMiB, 90, 3},
                     {d, false, d, kMiB, 90, 4}};
        SearchOptions options;
        options.scheme = 3;
        for (const SearchOptions& pass : {options, Deep()}) {
            const Searched run = Search(disk, {&ntfs}, pass);
            for (const std::uint64_t start : {a, b, c, d}) {
                EXPECT_NE(At(run, start, fs::kFsNtfs), nullptr) << start << (pass.deep != 0 ? " deep" : " quick");
            }
            // An exact count also catches a volume listed twice or an extra one found inside
            // another.
            EXPECT_EQ(run.found.size(), 4u);
        }
    }
}

// A FAT32 boot sector whose hidden-sector count names no start (mkfs.fat on 4,096-byte sectors
// counts it in 512-byte units) passes both probes: as a boot sector it starts a volume where it
// lies, as a backup one 6 sectors before. Its backup copy 6 sectors on decides, also when the boot
// sector lies in the last sector of the run past a boundary.
TEST(PartitionSearch, ABootSectorThatAlsoPassesAsItsBackupKeepsItsStart) {
    const std::uint32_t ss = 4096;
    test::FaultDevice disk(test::FaultDeviceGeometry{kDisk, ss, ss});
    const std::uint64_t p = 3 * kMiB + 7 * ss;
    ScriptedDetector fat(fs::kFsFat32);
    // The second hit reads the boot sector at `p` as a backup and would put a volume at p -
    // 24,576. The third, 24,576 bytes after `p`, names `p` and settles it.
    fat.hits = {{p, false, p, 8 * kMiB}, {p, true, p - 6 * ss, 8 * kMiB}, {p + 6 * ss, true, p, 8 * kMiB}};
    SearchOptions options;
    options.scheme = 3;
    const Searched run = Search(disk, {&fat}, options);
    ASSERT_EQ(run.found.size(), 1u);
    EXPECT_EQ(run.found[0].start, p);
    EXPECT_EQ(run.found[0].backupAgrees, 1);
}

// A volume that begins before the searched range, seen by the walk only through a backup copy
// inside it: the second look finds its boot structure at the start the copy gives.
TEST(PartitionSearch, AVolumeSeenOnlyThroughABackupIsLookedForAtItsStart) {
    auto disk = PatternDisk();
    const std::uint64_t s = 5 * kMiB + 300 * 1024;
    ScriptedDetector xfs(fs::kFsXfs);
    xfs.hits = {{s, false, s, 20 * kMiB, 90, 4}, {10 * kMiB + 4096, true, s, 20 * kMiB, 90, 4}};
    SearchOptions options;
    options.scheme = 3;
    // The range begins at 8 MiB, past the boot sector at 5 MiB + 300 KiB, while the backup just
    // above 10 MiB is inside it.
    options.start = 8 * kMiB;
    const Searched run = Search(disk, {&xfs}, options);
    ASSERT_EQ(run.found.size(), 1u);
    EXPECT_EQ(run.found[0].start, s);
    // Finding the boot sector outside the range turns a backup-only find into one where both
    // structures agree.
    EXPECT_EQ(run.found[0].backupOnly, 0);
    EXPECT_EQ(run.found[0].backupAgrees, 1);
}

TEST(PartitionSearch, ASecondLookThatFailsCountsAsDoubtful) {
    auto disk = PatternDisk();
    ScriptedDetector ntfs(fs::kFsNtfs);
    ntfs.hits = {{kMiB, false, kMiB, kMiB, 90}};
    ntfs.verdict = fs::ProbeVerdict::Confirmed;
    // The scripted verdict is Confirmed, but the exception prevents it from being delivered, so it
    // must not raise the score.
    ntfs.throwInRefine = true;
    const Searched run = Search(disk, {&ntfs}, Deep());
    ASSERT_EQ(run.found.size(), 1u);
    EXPECT_EQ(run.found[0].metadataChecked, 0);
    // Works out as 65 × 90 / 100 = 58 in integer arithmetic, with no share for checked metadata.
    EXPECT_EQ(run.found[0].confidence, (50 + 10 + 5) * 90 / 100);
    EXPECT_EQ(run.outcome.end, SearchEnd::Complete);
}

TEST(PartitionSearch, AFailingDetectorIsNoHitAndLoggedOnce) {
    test::EngineLogCapture log;
    auto disk = PatternDisk(8 * kMiB);
    ScriptedDetector broken(fs::kFsFat12);
    broken.throwInProbe = true;
    ScriptedDetector ntfs(fs::kFsNtfs);
    ntfs.hits = {{kMiB, false, kMiB, kMiB}};
    // One pass per search mode. The message is expected once per search, hence twice in total,
    // however many probes throw.
    for (const std::uint8_t deep : {0, 1}) {
        SearchOptions options = Deep();
        options.deep = deep;
        const Searched run = Search(disk, {&broken, &ntfs}, options);
        ASSERT_EQ(run.found.size(), 1u);
        EXPECT_EQ(run.outcome.end, SearchEnd::Complete);
    }
    const std::vector<std::wstring> lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         L"2 partition search: the FAT12 detector failed; its probes count as no hit"),
              2);
}

TEST(PartitionSearch, CancellingKeepsWhatWasFoundAndTheProgressMade) {
    for (const std::uint8_t deep : {0, 1}) {
        SCOPED_TRACE(int(deep));
        auto disk = PatternDisk();
        ScriptedDetector ntfs(fs::kFsNtfs);
        ntfs.hits = {{kMiB, false, kMiB, kMiB}, {40 * kMiB, false, 40 * kMiB, kMiB}};
        core::CancelToken cancel;
        SearchOptions options = Deep();
        options.deep = deep;
        // Cancels from inside the callback on the first find, so the volume at 40 MiB is not
        // reached.
        const Searched run = Search(disk, {&ntfs}, options, &cancel, [&cancel](const FoundPartition&) { cancel.Cancel(); });
        EXPECT_EQ(run.outcome.end, SearchEnd::Cancelled);
        EXPECT_EQ(run.outcome.result, Result::Cancelled());
        ASSERT_EQ(run.found.size(), 1u);
        EXPECT_EQ(run.found[0].start, kMiB);
        // The second look does not run after a cancel, so the find keeps the evidence from the
        // walk alone.
        EXPECT_EQ(run.found[0].metadataChecked, 0);
        ASSERT_FALSE(run.progress.empty());
        EXPECT_LT(run.progress.back().fraction, 1.0);
        EXPECT_EQ(run.progress.back().itemsDone, 1u);
    }
}

// `arm` is a plain function pointer, so the lambdas in the table cannot capture anything; they get
// the disk as an argument. `end` and `result` are the expected outcome.
struct DeviceFault {
    const char* name;
    void (*arm)(test::FaultDevice&);
    SearchEnd end;
    Result result;
};

TEST(PartitionSearch, DevicesThatFailEndTheSearchAsIncomplete) {
    // The unreadable run covers sectors 4,096 to 4,199, starting at 2 MiB right behind the volume.
    // It lets the search finish, while errors 5 and 995 at sector 30,720 (15 MiB) stop it, each
    // with its own result.
    const DeviceFault faults[] = {
        {"unreadable sectors are zeros", [](test::FaultDevice& d) { for (std::uint64_t s = 4096; s < 4200; ++s) d.FailSector(s, 23); },
         SearchEnd::Complete, Result::Ok()},
        {"the device goes away", [](test::FaultDevice& d) { d.LoseDeviceAfter(4, 1167); }, SearchEnd::DeviceLost,
         {ErrorCode::device_removed, 1167}},
        {"access is refused", [](test::FaultDevice& d) { d.FailSector(30720, 5); }, SearchEnd::Failed,
         {ErrorCode::access_denied, 5}},
        {"the handle's reads are aborted", [](test::FaultDevice& d) { d.FailSector(30720, 995); }, SearchEnd::Failed,
         {ErrorCode::read_error, 995}},
    };
    for (const DeviceFault& fault : faults) {
        for (const std::uint8_t deep : {0, 1}) {
            SCOPED_TRACE(std::string(fault.name) + (deep ? " deep" : " quick"));
            // A new disk for each pass keeps a fault or a lost device from carrying over into the
            // next.
            auto disk = PatternDisk();
            fault.arm(disk);
            ScriptedDetector ntfs(fs::kFsNtfs);
            ntfs.hits = {{kMiB, false, kMiB, kMiB}};
            SearchOptions options = Deep();
            options.deep = deep;
            const Searched run = Search(disk, {&ntfs}, options);
            EXPECT_EQ(run.outcome.end, fault.end);
            EXPECT_EQ(run.outcome.result, fault.result);
            ASSERT_FALSE(run.progress.empty());
            if (fault.end == SearchEnd::Complete) {
                EXPECT_EQ(run.progress.back().fraction, 1.0);
                EXPECT_EQ(run.found.size(), 1u);
            } else {
                EXPECT_LT(run.progress.back().fraction, 1.0);
                // An incomplete search also has to say where it stopped, which must be short of
                // the disk end.
                EXPECT_LT(run.outcome.position, kDisk);
            }
        }
    }
}

TEST(PartitionSearch, NothingToSearch) {
    ScriptedDetector ntfs(fs::kFsNtfs);
    test::FaultDevice empty(test::FaultDeviceGeometry{0});
    bool called = false;
    SearchOutcome outcome;
    // A device of zero bytes gives an empty list without a single find or progress call.
    const auto found = SearchPartitionsWith({&ntfs}, empty, Deep(), nullptr,
                                            [&](const FoundPartition&) { called = true; },
                                            [&](const core::Progress&) { called = true; }, &outcome);
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(called);
    auto disk = PatternDisk();
    // An empty detector list on a normal disk is accepted too, along with empty callbacks and a
    // null outcome.
    EXPECT_TRUE(SearchPartitionsWith({}, disk, Deep(), nullptr, {}, {}, nullptr).empty());
}

TEST(PartitionSearch, TheRangeIsClampedAndOnSectors) {
    auto disk = PatternDisk();
    ScriptedDetector ntfs(fs::kFsNtfs);
    ntfs.hits = {{kMiB, false, kMiB, kMiB}, {2 * kMiB, false, 2 * kMiB, kMiB}};
    SearchOptions options = Deep();
    // After rounding, the range is the single sector at 1 MiB. Its volume is found although it
    // extends past the range; the one at 2 MiB is not probed.
    options.start = kMiB + 100;  // rounded down to a sector
    options.end = kMiB + 512;
    EXPECT_EQ(Search(disk, {&ntfs}, options).found.size(), 1u);
    // Both limits lie far beyond the 64 MiB disk, so nothing is left to search, yet progress must
    // still arrive at 1.0.
    options.start = 1ull << 40;
    options.end = 1ull << 41;
    const Searched beyond = Search(disk, {&ntfs}, options);
    EXPECT_TRUE(beyond.found.empty());
    EXPECT_EQ(beyond.progress.back().fraction, 1.0);
}

// A disk full of copies of one boot sector, each a hit: the search keeps its bounds and ends.
TEST(PartitionSearch, TwoHundredThousandCraftedBootSectors) {
    test::EngineLogCapture log;
    test::part::MemoryDisk disk(104 * kMiB);
    // A FAT16 boot sector as mkfs.fat lays it out, 4 sectors reserved, 32 sectors per cluster.
    std::uint8_t* first = disk.At(0);
    const std::uint8_t boot[] = {0xEB, 0x3C, 0x90, 'm', 'k', 'f', 's', '.', 'f', 'a', 't', 0x00, 0x02, 0x20,
                                 0x04, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0xF8, 0x20, 0x00, 0x20, 0x00,
                                 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
    std::copy(std::begin(boot), std::end(boot), first);
    first[38] = 0x29;
    // An 11-byte label and an 8-byte type name, 19 bytes together, copied without a terminator.
    std::copy_n("NO NAME    FAT16   ", 19, first + 43);
    // The signature goes in before the loop below, so the copies carry it as well.
    disk.Signature(0);
    // Fills the remaining 212,991 of 212,992 sectors, so each probe position looks like the start
    // of a volume.
    for (std::uint64_t s = 1; s < 104 * 2048; ++s) std::copy_n(first, 512, disk.At(s * 512));
    const auto device = disk.Device();
    for (const std::uint8_t deep : {1, 0}) {
        SearchOptions options;
        options.deep = deep;
        SearchOutcome outcome;
        const auto found = SearchPartitions(*device, options, nullptr, {}, {}, &outcome);
        // Reaching the hit limit must not turn the outcome into a failure: later hits are dropped
        // and the search still completes.
        EXPECT_EQ(outcome.end, SearchEnd::Complete);
        EXPECT_FALSE(found.empty());
    }
    const std::vector<std::wstring> lines = log.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        L"2 partition search: detector hit limit reached, later hits ignored"),
              lines.end());
}

TEST(SearchSetUp, TableStyleAndGeometries) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::uint32_t sectorSize;
        std::uint8_t scheme;
        bool mbrStyle;
        std::vector<search::Geometry> geometries;
        std::uint32_t working;
    };
    const std::vector<search::Geometry> only255{{255, 63}};
    // The second head count fits the smallest of 16, 32, 64 and 128 that keeps a disk within 1,024
    // cylinders of 63 sectors. For 4 GB, 7,812,500 sectors make 1,937 cylinders with 64 heads and
    // 968 with 128. At 1 TB not even 128 is enough, so 255 stands alone. Sector sizes of 100 bytes
    // and 128 KiB are replaced by 512.
    const Case cases[] = {
        {"4 GB", 7812500ull * 512, 512, 0, true, {{255, 63}, {128, 63}}, 512},
        {"300 MB", 300000000, 512, 0, true, {{255, 63}, {16, 63}}, 512},
        {"1 TB", 1000000000000, 512, 0, true, only255, 512},
        {"GPT by choice", 1000000000000, 512, 3, false, only255, 512},
        {"4 KiB sectors with an MBR", 1 << 30, 4096, 2, false, {}, 4096},
        {"100-byte sectors", 1 << 30, 100, 2, true, {{255, 63}, {64, 63}}, 512},
        {"128 KiB sectors", 1 << 30, 131072, 2, true, {{255, 63}, {64, 63}}, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FaultDevice device(test::FaultDeviceGeometry{c.size, c.sectorSize, c.sectorSize});
        SearchOptions options;
        options.scheme = c.scheme;
        ScriptedDetector ntfs(fs::kFsNtfs);
        const std::vector<fs::IFsDetector*> detectors{&ntfs};
        search::Searcher searcher(device, options, detectors, nullptr, {}, {});
        // SetUp comes before DecideStyle, and the getters are read after both.
        searcher.SetUp();
        searcher.DecideStyle();
        EXPECT_EQ(searcher.MbrStyle(), c.mbrStyle);
        EXPECT_EQ(searcher.Geometries(), c.geometries);
        EXPECT_EQ(searcher.WorkingSectorSize(), c.working);
    }
}

TEST(SearchSetUp, GptDisksAreSearchedGptStyleWhenTheCallerLeavesItOpen) {
    struct Case {
        const char* name;
        void (*build)(test::part::MemoryDisk&);
        bool mbrStyle;
    };
    // Type 0xEE in the first slot or "EFI PART" at byte 512 is enough for GPT style, each without
    // the other. A blank disk and an ordinary MBR entry give MBR style.
    const Case cases[] = {
        {"blank", [](test::part::MemoryDisk&) {}, true},
        {"protective MBR", [](test::part::MemoryDisk& d) { d.Slot(0, 0, 0, 0xEE, 1, 1000); }, false},
        {"GPT header", [](test::part::MemoryDisk& d) { std::copy_n("EFI PART", 8, d.At(512)); }, false},
        {"an MBR", [](test::part::MemoryDisk& d) { d.Slot(0, 0, 0, 0x07, 2048, 1000); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::part::MemoryDisk disk(kMiB);
        c.build(disk);
        const auto device = disk.Device();
        SearchOptions options;
        ScriptedDetector ntfs(fs::kFsNtfs);
        const std::vector<fs::IFsDetector*> detectors{&ntfs};
        search::Searcher searcher(*device, options, detectors, nullptr, {}, {});
        searcher.SetUp();
        searcher.DecideStyle();
        EXPECT_EQ(searcher.MbrStyle(), c.mbrStyle);
    }
}

TEST(SearchSetUp, TheQuickWalkVisitsTheCandidatesOfABlankDisk) {
    const std::uint64_t size = 5000000000;
    test::FaultDevice device(test::FaultDeviceGeometry{size});
    SearchOptions options;
    ScriptedDetector ntfs(fs::kFsNtfs);
    const std::vector<fs::IFsDetector*> detectors{&ntfs};
    search::Searcher searcher(device, options, detectors, nullptr, {}, {});
    searcher.SetUp();
    searcher.DecideStyle();
    // Candidates are added once the style is known, and NextBoundary depends on them.
    searcher.AddInitialCandidates();
    // NextBoundary returns the first boundary at or after its argument; stepping from `back() + 1`
    // is what keeps the loop from getting the same one again.
    std::vector<std::uint64_t> walk{searcher.NextBoundary(0)};
    while (walk.size() < 6) walk.push_back(searcher.NextBoundary(walk.back() + 1));
    // In 512-byte sectors these are 0, 32, 34, 40, 63 and 512; sector 63 is one track of the old
    // geometry.
    EXPECT_EQ(walk, (std::vector<std::uint64_t>{0, 16384, 17408, 20480, 32256, 262144}));
    EXPECT_EQ(searcher.NextBoundary(8225280 - 100), 8225280u);           // a 255-head cylinder
    EXPECT_EQ(searcher.NextBoundary(8225280 + 1), 8225280u + 32256);     // one track into it
    EXPECT_EQ(searcher.NextBoundary(size - 16896 - 1), size - 16896);    // where a backup GPT array begins
    // Past the last candidate the disk size itself comes back, which marks the end of the walk.
    EXPECT_EQ(searcher.NextBoundary(size - 16896 + 1), size);
}

}  // namespace
}  // namespace velmora::engine::part
