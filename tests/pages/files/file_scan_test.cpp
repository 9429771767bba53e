// The scan driver over a real disk (tests/fixtures/gen/files_scan_disk.sh: a GPT disk with NTFS,
// FAT32, ext4 and exFAT volumes whose deleted pictures were deleted by the file systems' own
// tools, and pictures in the space after the last partition): quick listings equal fls and read
// as icat, deep scans carve every picture, full scans carve only what no file system knows,
// stops and restarts lose nothing and do nothing twice, and a saved scan continues in a new run.
#include "pages/files/file_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "engine/fs/fs_kind.h"
#include "engine/session/session_store.h"
#include "pages/files/scan_session.h"
#include "platform/unicode/utf.h"
#include "scan_test_support.h"
#include "support/fault_device.h"
#include "support/fixtures.h"

namespace velmora::pages::files {
namespace {

using engine::ErrorCode;
using engine::index::EntryInfo;
using engine::index::FileIndex;
using test::files::Picture;
using test::files::ScanDisk;
using test::files::ScanRun;
using test::files::SharedScan;

namespace State = engine::index::EntryState;

std::vector<ScanPhase> Phases(const std::vector<ScanProgress>& reports) {
    std::vector<ScanPhase> phases;
    for (const ScanProgress& p : reports) {
        if (phases.empty() || phases.back() != p.phase) phases.push_back(p.phase);
    }
    return phases;
}

std::set<std::string> Digests(const std::map<std::uint32_t, std::string>& carved) {
    std::set<std::string> out;
    for (const auto& [entry, digest] : carved) out.insert(digest);
    return out;
}

std::set<std::string> PictureDigests(const ScanDisk& disk, const std::function<bool(const Picture&)>& take) {
    std::set<std::string> out;
    for (const Picture& p : disk.pictures) {
        if (take(p)) out.insert(p.sha256);
    }
    return out;
}

// The index's entries of one volume by the path fls prints for them: '/' between names, the
// volume's folder left out, orphans under $OrphanFiles.
std::map<std::string, EntryInfo> VolumeEntries(const ScanRun& run, std::uint64_t volumeOffset) {
    std::set<std::uint8_t> openers;
    const engine::session::SessionHeader header = run.scan->BuildSessionHeader();
    for (std::size_t id = 0; id < header.openers.size(); ++id) {
        if (header.openers[id].kind == engine::session::OpenerKind::kFileSystem &&
            header.openers[id].volumeOffset == volumeOffset) {
            openers.insert(static_cast<std::uint8_t>(id));
        }
    }
    std::map<std::string, EntryInfo> byPath;
    const std::wstring orphans = run.index->RootName() + L"\\";
    for (std::uint32_t i = 2; i < run.index->EntryCount(); ++i) {
        const EntryInfo e = run.index->Entry(i);
        if (openers.count(e.openerId) == 0) continue;
        std::wstring path = run.index->PathOf(i);
        if (path.starts_with(orphans)) {
            path = L"$OrphanFiles\\" + path.substr(orphans.size());
        } else {
            path = path.substr(std::min(path.size(), path.find(L'\\') + 1));
        }
        std::replace(path.begin(), path.end(), L'\\', L'/');
        byPath.emplace(platform::WideToUtf8(path), e);
    }
    return byPath;
}

// FAT loses the first letter of a deleted name, which fls shows as "_": such paths compare from
// the second letter of each name on, without case.
std::string DeletedKey(const std::string& path) {
    std::string key;
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        std::string part = path.substr(at, end - at);
        if (!part.empty()) part[0] = '?';
        for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        key += (key.empty() ? "" : "/") + part;
        at = end + 1;
    }
    return key;
}

void CheckVolumeAgainstTheSleuthKit(const ScanDisk& disk, const ScanRun& run, const test::files::VolumeLine& volume) {
    SCOPED_TRACE("partition " + std::to_string(volume.number));
    const std::map<std::string, EntryInfo> byPath = VolumeEntries(run, volume.start);
    std::set<std::string> live;
    std::set<std::string> deleted;
    for (const test::FlsLine& line : disk.fls.at(volume.number)) {
        // TSK's virtual entries and the volumes' system files are not found files.
        if (line.type == "v/v" || line.type == "V/V" || line.path.starts_with("$") ||
            line.path.ends_with("(Volume Label Entry)")) {
            continue;
        }
        (line.deleted ? deleted : live).insert(line.path);
    }
    std::set<std::string> deletedInIndex;
    for (const auto& [path, entry] : byPath) {
        if (entry.state == State::kLive) {
            EXPECT_TRUE(live.count(path) != 0) << "live in the index, not in fls: " << path;
        } else {
            deletedInIndex.insert(DeletedKey(path));
        }
    }
    for (const std::string& path : live) {
        const auto found = byPath.find(path);
        if (found == byPath.end()) {
            ADD_FAILURE() << "missing: " << path;
        } else {
            EXPECT_EQ(found->second.state, State::kLive) << path;
        }
    }
    for (const std::string& path : deleted) EXPECT_TRUE(deletedInIndex.count(DeletedKey(path)) != 0) << path;
    for (const test::files::LiveFile& file : disk.icat.at(volume.number)) {
        const auto found = byPath.find(file.path);
        ASSERT_NE(found, byPath.end()) << file.path;
        EXPECT_EQ(found->second.size, file.size) << file.path;
        EXPECT_EQ(test::files::EntryDigest(*run.index, found->second.index), file.sha256) << file.path;
    }
}

std::uint8_t KindOfBlkidType(const std::string& type) {
    const std::map<std::string, std::uint8_t> kinds = {{"ntfs", engine::fs::kFsNtfs},   {"vfat", engine::fs::kFsFat32},
                                                       {"ext4", engine::fs::kFsExt4},   {"exfat", engine::fs::kFsExFat},
                                                       {"", engine::fs::kFsUnknown}};
    const auto found = kinds.find(type);
    return found == kinds.end() ? 0xFF : found->second;
}

TEST(FileScanQuick, VolumesAreThePartitionsBlkidSees) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    const ScanRun& run = SharedScan(ScanMode::Quick);
    ASSERT_TRUE(run.result.ok()) << int(run.result.code);
    const std::vector<ScanVolume> volumes = run.scan->Volumes();
    ASSERT_EQ(volumes.size(), disk->volumes.size());
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        const test::files::VolumeLine& expected = disk->volumes[i];
        SCOPED_TRACE(expected.number);
        EXPECT_EQ(volumes[i].number, expected.number);
        EXPECT_EQ(volumes[i].offset, expected.start);
        EXPECT_EQ(volumes[i].length, expected.length);
        EXPECT_EQ(volumes[i].fsKind, KindOfBlkidType(expected.type));
        EXPECT_EQ(platform::WideToUtf8(volumes[i].label), expected.label);
        // The Microsoft reserved partition holds no file system and says so.
        EXPECT_EQ(volumes[i].reservedPartition, expected.number == 1);
        EXPECT_EQ(volumes[i].status == 0, !expected.type.empty());
    }
}

TEST(FileScanQuick, EachVolumeInItsFolderListsWhatFlsListsAndReadsAsIcat) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    const ScanRun& run = SharedScan(ScanMode::Quick);
    ASSERT_TRUE(run.result.ok());
    std::vector<std::wstring> top;
    for (std::uint64_t i = 0; i < run.index->ChildCount(engine::index::kTopEntry); ++i) {
        top.push_back(run.index->Entry(run.index->ChildAt(engine::index::kTopEntry, i)).name);
    }
    // The root of lost files is always there; the volumes get a folder each.
    EXPECT_EQ(top, (std::vector<std::wstring>{L"Lost files", L"Partition 2 (NTFS, Data)", L"Partition 3 (FAT32)",
                                              L"Partition 4 (ext4)", L"Partition 5 (exFAT)"}));
    for (const test::files::VolumeLine& volume : disk->volumes) {
        if (!volume.type.empty()) CheckVolumeAgainstTheSleuthKit(*disk, run, volume);
    }
    EXPECT_TRUE(test::files::CarvedDigests(*run.index).empty());
}

TEST(FileScanQuick, ReportsEachVolumeAndFinishesOnce) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    const ScanRun& run = SharedScan(ScanMode::Quick);
    ASSERT_TRUE(run.result.ok());
    EXPECT_EQ(Phases(run.reports),
              (std::vector<ScanPhase>{ScanPhase::Preparing, ScanPhase::FileSystems, ScanPhase::Finishing}));
    std::vector<std::uint32_t> starts;
    for (const ScanProgress& p : run.reports) {
        if (p.phase == ScanPhase::FileSystems) {
            EXPECT_EQ(p.volumeCount, 4u);
            if (p.fraction == 0.0) starts.push_back(p.volumeNumber);
        } else {
            EXPECT_EQ(p.volumeCount, 0u);
        }
        EXPECT_EQ(p.bytesTotal, 0u);
    }
    EXPECT_EQ(starts, (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(run.reports.back().fraction, 1.0);
    EXPECT_EQ(run.reports.back().filesFound, run.index->Totals().files);
    EXPECT_TRUE(run.scan->Finished());
    EXPECT_FALSE(run.scan->CanContinue());
    // Finished: a second run returns at once and says nothing.
    int reports = 0;
    EXPECT_TRUE(run.scan->Run(core::CancelToken{}, [&](const ScanProgress&) { ++reports; }).ok());
    EXPECT_EQ(reports, 0);
}

TEST(FileScanDeep, EveryPictureOutsideAnArchiveComesBackByteIdentical) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    const ScanRun& run = SharedScan(ScanMode::Deep);
    ASSERT_TRUE(run.result.ok()) << int(run.result.code);
    const std::set<std::string> carved = Digests(test::files::CarvedDigests(*run.index));
    // Members of a tar are carved as the tar; every other picture, live, deleted, inside an
    // unknown file or outside every partition, on its own.
    for (const Picture& p : disk->pictures) {
        const bool inTar = p.state == "member" && p.name.find("-in3.") == std::string::npos;
        if (!inTar) {
            EXPECT_TRUE(carved.count(p.sha256) != 0) << p.where << " " << p.name;
        }
    }
    EXPECT_EQ(Phases(run.reports),
              (std::vector<ScanPhase>{ScanPhase::Preparing, ScanPhase::Carving, ScanPhase::Finishing}));
    const ScanProgress& last = run.reports[run.reports.size() - 2];
    EXPECT_EQ(last.bytesDone, last.bytesTotal);
    EXPECT_EQ(last.bytesTotal, disk->device->Size());
    EXPECT_FALSE(run.scan->CanContinue());
    EXPECT_EQ(run.scan->CarvePosition(), disk->device->Size());
}

TEST(FileScanFull, OnlyDataNoFileSystemKnowsIsCarved) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    const ScanRun& run = SharedScan(ScanMode::Full);
    ASSERT_TRUE(run.result.ok()) << int(run.result.code);
    EXPECT_EQ(test::files::ImportedLines(*run.index), test::files::ImportedLines(*SharedScan(ScanMode::Quick).index));
    // Live files, pictures inside live files and deleted files the file systems still hold whole
    // are known: only the pictures outside every partition are new.
    EXPECT_EQ(Digests(test::files::CarvedDigests(*run.index)),
              PictureDigests(*disk, [](const Picture& p) { return p.where == "gap"; }));
    EXPECT_EQ(Phases(run.reports),
              (std::vector<ScanPhase>{ScanPhase::Preparing, ScanPhase::FileSystems, ScanPhase::Preparing,
                                      ScanPhase::KnownFiles, ScanPhase::Carving, ScanPhase::Finishing}));
}

TEST(FileScanDeep, FreeSpaceOnlyCarvesFreeClustersAndTheSpaceOutsidePartitions) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    const ScanRun& run = SharedScan(ScanMode::Deep, true);
    ASSERT_TRUE(run.result.ok()) << int(run.result.code);
    const std::set<std::string> carved = Digests(test::files::CarvedDigests(*run.index));
    for (const Picture& p : disk->pictures) {
        const bool free = p.state == "deleted" || p.where == "gap";
        EXPECT_EQ(carved.count(p.sha256) != 0, free) << p.where << " " << p.name;
    }
    const engine::session::SessionHeader header = run.scan->BuildSessionHeader();
    ASSERT_FALSE(header.carveRanges.empty());
    EXPECT_TRUE(header.freeSpaceOnly);
    // Four volumes with cluster grids; the stream's own grid is the sector.
    EXPECT_EQ(header.geometryRanges.size(), 4u);
    EXPECT_EQ(header.clusterSize, disk->device->SectorSize());
    const engine::ByteRange last = header.carveRanges.back();
    EXPECT_EQ(last.offset + last.length, disk->device->Size());
}

using Ranges = std::vector<engine::ByteRange>;

struct NormalizeCase {
    const char* name;
    Ranges in;
    Ranges out;
};

TEST(FileScanRanges, NormalisingDropsEmptySortsAndMergesOverlappingAndTouchingRanges) {
    const std::uint64_t top = ~std::uint64_t{0};
    const NormalizeCase cases[] = {
        {"empty", {}, {}},
        {"zero lengths dropped", {{5, 0}, {10, 2}, {0, 0}}, {{10, 2}}},
        {"unsorted", {{30, 5}, {10, 5}}, {{10, 5}, {30, 5}}},
        {"touching merge", {{0, 100}, {100, 50}}, {{0, 150}}},
        {"overlap keeps the larger end", {{0, 100}, {20, 10}, {90, 30}}, {{0, 120}}},
        {"a gap of one byte stays", {{0, 10}, {11, 5}}, {{0, 10}, {11, 5}}},
        {"lengths past the top saturate", {{top - 10, 100}, {top - 20, 5}}, {{top - 20, 5}, {top - 10, 10}}},
    };
    for (const NormalizeCase& c : cases) EXPECT_EQ(NormalizeRanges(c.in), c.out) << c.name;
}

struct CarveRangesCase {
    const char* name;
    std::uint64_t deviceSize;
    bool gaps;
    Ranges volumes;
    std::vector<Ranges> free;
    std::vector<bool> listed;
    Ranges out;
};

TEST(FileScanRanges, FreeSpaceCarvesListedFreeRunsWholeUnlistedVolumesAndTheGaps) {
    const CarveRangesCase cases[] = {
        {"free runs of a listed volume", 1000, false, {{100, 500}}, {{{120, 10}, {300, 50}}}, {true}, {{120, 10}, {300, 50}}},
        {"a volume without a list is carved whole", 1000, false, {{100, 500}}, {{{120, 10}}}, {false}, {{100, 500}}},
        {"gaps before, between and after", 1000, true, {{100, 100}, {300, 100}}, {{}, {}}, {true, true},
         {{0, 100}, {200, 100}, {400, 600}}},
        {"an empty listed volume between gaps", 1000, true, {{0, 1000}}, {{}}, {true}, {}},
        {"free runs touching a gap merge", 1000, true, {{100, 100}}, {{{150, 50}}}, {true}, {{0, 100}, {150, 850}}},
        {"ranges past the device are cut or dropped", 1000, false, {{900, 500}, {2000, 10}}, {{}, {}}, {false, false},
         {{900, 100}}},
        {"overlapping volumes leave no false gap", 1000, true, {{0, 600}, {100, 200}}, {{}, {}}, {false, false},
         {{0, 1000}}},
    };
    for (const CarveRangesCase& c : cases) {
        EXPECT_EQ(BuildCarveRanges(c.deviceSize, c.gaps, c.volumes, c.free, c.listed), c.out) << c.name;
    }
}

std::shared_ptr<engine::io::BlockDevice> MemoryDisk(std::vector<std::uint8_t> bytes, std::string id = {}) {
    engine::io::SourceInfo info;
    info.kind = engine::io::SourceKind::RawImage;
    info.id = std::move(id);
    return std::make_shared<test::FaultDevice>(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)),
                                               512, info);
}

TEST(FileScanVolumes, WithoutAUsableEntryTheWholeDeviceIsOneVolume) {
    constexpr std::uint64_t kSize = 8 << 20;
    const struct {
        const char* name;
        std::vector<std::uint8_t> disk;
    } cases[] = {
        {"no table", std::vector<std::uint8_t>(kSize, 0)},
        {"only an extended container", test::files::MbrDisk(kSize, {{0x05, 2048, 4096}})},
        {"only an entry of no length", test::files::MbrDisk(kSize, {{0x07, 2048, 0}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScanRun run = test::files::RunNewScan(MemoryDisk(c.disk), {});
        ASSERT_TRUE(run.result.ok());
        const std::vector<ScanVolume> volumes = run.scan->Volumes();
        ASSERT_EQ(volumes.size(), 1u);
        EXPECT_EQ(volumes[0].number, 0u);
        EXPECT_EQ(volumes[0].offset, 0u);
        EXPECT_EQ(volumes[0].length, kSize);
        EXPECT_EQ(volumes[0].fsKind, 0);
        EXPECT_EQ(volumes[0].status, static_cast<std::uint8_t>(ErrorCode::unsupported));
    }
}

TEST(FileScanVolumes, OneReadablePartitionBesideAnUnreadableOneGetsNoFolder) {
    std::vector<std::uint8_t> volume = test::ReadFixture(L"carve/fat.img");
    if (volume.empty()) VELMORA_SKIP_OR_FAIL("carve fixtures missing (tests/fixtures/gen/carve_images.py)");
    const std::uint32_t sectors = static_cast<std::uint32_t>(volume.size() / 512);
    std::vector<std::uint8_t> disk =
        test::files::MbrDisk((2048 + sectors + 4096) * 512ull, {{0x06, 2048, sectors}, {0x07, 2048 + sectors, 4096}});
    std::copy(volume.begin(), volume.end(), disk.begin() + 2048 * 512);
    const ScanRun run = test::files::RunNewScan(MemoryDisk(std::move(disk)), {});
    ASSERT_TRUE(run.result.ok());
    const std::vector<ScanVolume> volumes = run.scan->Volumes();
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[0].number, 1u);
    EXPECT_EQ(volumes[0].fsKind, engine::fs::kFsFat16);
    EXPECT_EQ(platform::WideToUtf8(volumes[0].label), "CARVE");
    EXPECT_EQ(volumes[1].number, 2u);
    EXPECT_EQ(volumes[1].fsKind, 0);
    EXPECT_NE(volumes[1].status, 0);
    // The one volume's folders sit directly at the top, beside the root of lost files.
    for (std::uint64_t i = 0; i < run.index->ChildCount(engine::index::kTopEntry); ++i) {
        const EntryInfo e = run.index->Entry(run.index->ChildAt(engine::index::kTopEntry, i));
        EXPECT_FALSE(e.name.starts_with(L"Partition")) << platform::WideToUtf8(e.name);
    }
    EXPECT_GT(run.index->Totals().files, 0u);
}

TEST(FileScanSession, ASourceWithoutIdIsNotSaved) {
    const ScanRun run = test::files::RunNewScan(MemoryDisk(std::vector<std::uint8_t>(1 << 20, 0)), {});
    ASSERT_TRUE(run.result.ok());
    test::ScratchDir folder;
    const engine::session::SessionStore store(folder.Wide());
    EXPECT_EQ(run.scan->SaveSession(store).code, ErrorCode::unsupported);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// A session goes only where the target check clears the folder: not on the source, not where its
// disk cannot be told (it may be the source), and not where no folder to make it in exists. A
// folder beside the source image is cleared.
TEST(FileScanSession, OnlyAFolderTheCheckClearsTakesTheSession) {
    namespace Code = engine::safety::TargetCode;
    const struct {
        std::uint8_t code;
        bool saved;
    } cases[] = {
        {Code::kOk, true},          {Code::kSameDisk, false},  {Code::kSameVolumeAsImage, true},
        {Code::kInsideSource, false}, {Code::kNotFound, false}, {Code::kUnresolvable, false},
        {9, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        const ScanRun run =
            test::files::RunNewScan(MemoryDisk(std::vector<std::uint8_t>(1 << 20, 0), "image:place"), {});
        ASSERT_TRUE(run.result.ok());
        test::ScratchDir folder;
        const engine::session::SessionStore store(folder.Wide(L"sessions"));
        int checks = 0;
        const PlaceCheckFn check = [&](const engine::io::SourceInfo& source, const std::wstring& where) {
            ++checks;
            EXPECT_EQ(source.id, "image:place");
            // Not found anywhere: the folders above it are asked in turn.
            EXPECT_TRUE(store.Folder().starts_with(where)) << platform::WideToUtf8(where);
            return engine::safety::TargetCheckResult{c.code, 0};
        };
        int firstChecks = 0;
        for (int save = 0; save < 2; ++save) {  // the final save and the periodic one alike
            const engine::Result result = run.scan->SaveSession(store, check);
            if (c.saved) {
                EXPECT_TRUE(result.ok());
            } else {
                EXPECT_EQ(result, engine::Result::Error(ErrorCode::target_on_source, c.code));
            }
            if (save == 0) firstChecks = checks;
        }
        EXPECT_EQ(checks, firstChecks) << "the place is judged once per scan";
        if (c.code != Code::kNotFound) {
            EXPECT_EQ(checks, 1);
        }
        const SessionPlace place = run.scan->SessionPlaceVerdict();
        EXPECT_TRUE(place.checked);
        EXPECT_EQ(place.refused, !c.saved);
        EXPECT_EQ(std::filesystem::exists(folder.path() / "sessions"), c.saved) << "nothing is written when refused";
        EXPECT_EQ(store.Peek("image:place").has_value(), c.saved);
    }
}

// A sessions folder that is missing with its parent (a work folder not made yet, or removed) is
// judged where the store would make it, below the nearest folder that exists, and is made there;
// refused only when that folder lies on the source. The check here judges as the engine's does:
// a missing last step by its parent, anything further up missing as not found.
TEST(FileScanSession, AMissingFolderIsJudgedWhereItWouldBeMade) {
    namespace Code = engine::safety::TargetCode;
    for (const std::uint8_t there : {Code::kOk, Code::kSameDisk}) {
        SCOPED_TRACE(static_cast<int>(there));
        test::ScratchDir scratch;
        const std::filesystem::path folder = scratch.path() / "work" / "velmora" / "sessions";
        const engine::session::SessionStore store(platform::Utf8ToWide(folder.string()));
        const PlaceCheckFn check = [&](const engine::io::SourceInfo&, const std::wstring& where) {
            const std::filesystem::path path(platform::WideToUtf8(where));
            if (std::filesystem::exists(path) || std::filesystem::exists(path.parent_path())) {
                return engine::safety::TargetCheckResult{there, 0};
            }
            return engine::safety::TargetCheckResult{Code::kNotFound, 0};
        };
        const ScanRun run =
            test::files::RunNewScan(MemoryDisk(std::vector<std::uint8_t>(1 << 20, 0), "image:missing"), {});
        ASSERT_TRUE(run.result.ok());
        const SessionPlace place = run.scan->JudgeSessionPlace(store, check);
        EXPECT_TRUE(place.checked);
        EXPECT_EQ(place.check.code, there);
        EXPECT_EQ(place.refused, there != Code::kOk);
        const engine::Result saved = run.scan->SaveSession(store, check);
        if (there == Code::kOk) {
            EXPECT_TRUE(saved.ok()) << static_cast<int>(saved.code) << " " << saved.detail;
            EXPECT_TRUE(store.Peek("image:missing").has_value());
        } else {
            EXPECT_EQ(saved, engine::Result::Error(ErrorCode::target_on_source, there));
            EXPECT_FALSE(std::filesystem::exists(scratch.path() / "work")) << "nothing is made on the source";
        }
    }
}

// A sessions folder on a network share that cannot be reached, or on a drive that is gone, is
// walked up no further than the root of that share or drive, and is refused as not found. By text
// the walk would go on from "\\server\share" to "\\server" and "\", which the check takes for
// the current drive: the refusal then named that drive's verdict (here: it holds the source).
TEST(FileScanSession, AFolderOnAMissingShareOrDriveIsRefusedAsNotFound) {
    namespace Code = engine::safety::TargetCode;
    const struct {
        std::wstring folder;
        std::wstring root;  // where nothing can be reached
    } cases[] = {
        {L"\\\\server\\share\\Velmora\\sessions", L"\\\\server\\share"},
        {L"\\\\?\\UNC\\server\\share\\Velmora\\sessions", L"\\\\?\\UNC\\server\\share"},
        {L"X:\\Velmora\\sessions", L"X:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::WideToUtf8(c.folder));
        const engine::session::SessionStore store(c.folder);
        std::vector<std::wstring> asked;
        // Nothing on the share or drive answers; every other place is the current drive, which
        // holds the source.
        const PlaceCheckFn check = [&](const engine::io::SourceInfo&, const std::wstring& where) {
            asked.push_back(where);
            const bool there = where.starts_with(c.root);
            return engine::safety::TargetCheckResult{there ? Code::kNotFound : Code::kSameDisk, 0};
        };
        const ScanRun run =
            test::files::RunNewScan(MemoryDisk(std::vector<std::uint8_t>(1 << 20, 0), "image:share"), {});
        ASSERT_TRUE(run.result.ok());
        const SessionPlace place = run.scan->JudgeSessionPlace(store, check);
        EXPECT_TRUE(place.refused);
        EXPECT_EQ(place.check.code, Code::kNotFound);
        for (const std::wstring& where : asked) {
            EXPECT_TRUE(where.starts_with(c.root)) << platform::WideToUtf8(where);
        }
        EXPECT_EQ(run.scan->SaveSession(store, check), engine::Result::Error(ErrorCode::target_on_source, Code::kNotFound));
    }
}

}  // namespace
}  // namespace velmora::pages::files
