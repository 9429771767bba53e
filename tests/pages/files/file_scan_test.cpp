// The scan driver over a real disk (tests/fixtures/gen/files_scan_disk.sh: a GPT disk with NTFS,
// FAT32, ext4 and exFAT volumes whose deleted pictures were deleted by the file systems' own
// tools, and pictures in the space after the last partition): quick listings equal fls and read
// as icat, deep scans carve every picture, full scans carve only what no file system knows,
// stops and restarts lose nothing and do nothing twice, and a saved scan continues in a new run.
#include "pages/files/file_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "engine/fs/fs_kind.h"
#include "engine/session/session_store.h"
#include "pages/files/scan_session.h"
#include "scan_test_support.h"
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

// The entries a file system reported (carved ones left out), without their opener ids, which a
// restarted import hands out anew.
std::vector<std::string> ImportedLines(const FileIndex& index) {
    std::vector<std::string> lines;
    for (std::uint32_t i = 2; i < index.EntryCount(); ++i) {
        const EntryInfo e = index.Entry(i);
        if (e.state == State::kCarved) continue;
        lines.push_back(core::WideToUtf8(index.PathOf(i)) + "|" + std::to_string(e.state) + "|" +
                        std::to_string(e.kind) + "|" + std::to_string(e.size) + "|" + std::to_string(e.key));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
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
        byPath.emplace(core::WideToUtf8(path), e);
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
        EXPECT_EQ(core::WideToUtf8(volumes[i].label), expected.label);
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
        if (!inTar) EXPECT_TRUE(carved.count(p.sha256) != 0) << p.where << " " << p.name;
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
    EXPECT_EQ(ImportedLines(*run.index), ImportedLines(*SharedScan(ScanMode::Quick).index));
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

}  // namespace
}  // namespace velmora::pages::files
