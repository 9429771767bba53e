#pragma once
// The state of one partition search and the steps that share it: set-up, probing and hit
// groups, the quick walk with its re-check of backup-only volumes, the deep pass and the merge.
// One object per call, used on the calling thread only.
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/fs/detect/probe.h"
#include "engine/part/partition_search.h"
#include "engine/part/search/read_window.h"

namespace velmora::engine::part {

// SearchPartitions with the detectors given instead of the registered ones (tests hand in
// detectors that fail on purpose).
[[nodiscard]] std::vector<FoundPartition> SearchPartitionsWith(const std::vector<fs::IFsDetector*>& detectors,
                                                               io::BlockDevice& device, const SearchOptions& options,
                                                               const core::CancelToken* cancel,
                                                               const FoundCallback& found,
                                                               const core::ProgressCallback& progress,
                                                               SearchOutcome* outcome);

namespace search {

inline constexpr std::size_t kHitLimit = 200000;
inline constexpr std::size_t kRecheckLimit = 100000;
inline constexpr std::size_t kRefineLimit = 1000;
inline constexpr std::uint64_t kMiB = 1ull << 20;

struct SearchHit {
    fs::FsProbe probe;
    fs::ProbeOptions detail;
    const fs::IFsDetector* detector = nullptr;
    bool fromBackup = false;
};

struct Geometry {
    std::uint64_t heads = 0;
    std::uint64_t sectorsPerTrack = 0;
    [[nodiscard]] std::uint64_t Cylinder() const { return heads * sectorsPerTrack * 512; }
    [[nodiscard]] std::uint64_t Track() const { return sectorsPerTrack * 512; }
    bool operator==(const Geometry&) const = default;
};

struct HitKey {
    fs::FsKind kind;
    std::uint64_t foundAt;
    bool fromBackup;
    std::uint64_t start;
    std::uint64_t serial;
    std::uint64_t size;
    bool operator==(const HitKey&) const = default;
};

struct HitKeyHash {
    std::size_t operator()(const HitKey& k) const;
};

// Volume identity: hits with the same kind, serial, size and cluster size describe one volume.
using GroupKey = std::tuple<fs::FsKind, std::uint64_t, std::uint64_t, std::uint32_t>;

// Everything seen of one volume at one start.
struct StartRecord {
    std::uint64_t start = 0;
    // Found-at positions with their kinds: bit 0 a primary structure, bit 1 a backup copy.
    std::unordered_map<std::uint64_t, std::uint8_t> positions;
    std::uint32_t backupOnlyPositions = 0;
    bool hasPrimary = false;
    std::int64_t bestPrimary = -1;
    std::int64_t best = -1;
    // The highest part of a hit's position score that depends on the hit (claimed start, table
    // entry, end past the device); the part that depends on the start alone is added when ranked.
    int hitScore = INT_MIN;
};

struct Placement {
    std::uint64_t start = 0;
    std::size_t representative = 0;
    bool hasPrimary = false;
    std::uint32_t backupOnlyCount = 0;
    int positionScore = 0;
};

struct HitGroup {
    std::map<std::uint64_t, StartRecord> records;
    std::vector<Placement> placements;
    bool dirty = false;
    std::size_t recordsAtRebuild = 0;
};

using GroupMap = std::map<GroupKey, HitGroup>;

class Searcher {
public:
    Searcher(io::BlockDevice& device, const SearchOptions& options, const std::vector<fs::IFsDetector*>& detectors,
             const core::CancelToken* cancel, const FoundCallback& found, const core::ProgressCallback& progress);

    [[nodiscard]] std::vector<FoundPartition> Run(SearchOutcome& outcome);

    // Exposed for tests of the single steps.
    [[nodiscard]] std::uint64_t NextBoundary(std::uint64_t p) const;
    [[nodiscard]] const std::vector<Geometry>& Geometries() const { return geometries_; }
    [[nodiscard]] bool MbrStyle() const { return mbrStyle_; }
    [[nodiscard]] std::uint32_t WorkingSectorSize() const { return ss_; }
    [[nodiscard]] std::uint64_t RangeStart() const { return start_; }
    [[nodiscard]] std::uint64_t RangeEnd() const { return end_; }
    void SetUp();
    void DecideStyle();
    void AddInitialCandidates();

private:
    // searcher.cpp: set-up, candidates, cylinder grid, progress, outcome.
    void AddCandidate(std::uint64_t position);
    void AddCylinderCandidates(std::uint64_t position, const Geometry& geometry);
    [[nodiscard]] std::optional<Geometry> CylinderOf(std::uint64_t position) const;
    [[nodiscard]] bool OnCylinder(std::uint64_t position) const { return CylinderOf(position).has_value(); }
    [[nodiscard]] bool Cancelled();
    [[nodiscard]] bool Stopped() { return deviceLost_ || failure_.has_value() || Cancelled(); }
    void NoteReadStatus(std::uint32_t status);
    void Report(bool force);
    void Warn(std::wstring_view text);
    void Fill(SearchOutcome& outcome) const;

    // hit_groups.cpp: probing and groups.
    // `zeroRun`: how many bytes from `position` on are known to be zero; a detector whose whole
    // need lies in them cannot match and is not asked.
    void ProbePrimaryAt(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                        std::uint64_t zeroRun = 0);
    void ProbeBackupAt(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                       std::uint64_t zeroRun = 0);
    void ProbeAt(bool backup, const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                 std::uint64_t zeroRun);
    void LearnGeometry(const SearchHit& hit, const std::uint8_t* data, std::uint64_t length, std::uint64_t position);
    void RecordHit(SearchHit&& hit);
    void UpdateGroups(const std::uint64_t* position, std::uint64_t* skipTarget, bool final);
    void RebuildPlacements(HitGroup& group, const GroupKey& key);
    void IndexPrimaryStarts(const GroupKey& key, const HitGroup& group, bool add);
    void ReportPlacements(const GroupKey& key, HitGroup& group, const std::uint64_t* position,
                          std::uint64_t* skipTarget);
    [[nodiscard]] int HitScore(const SearchHit& hit) const;
    [[nodiscard]] int StartScore(std::uint64_t start) const;
    [[nodiscard]] FoundPartition LiveRecord(const Placement& placement) const;
    [[nodiscard]] bool OtherSizeHasPrimaryAt(const GroupKey& key, std::uint64_t start) const;
    // The quick walk's jump over a recognised volume that covers `position`.
    void ConsiderSkip(const GroupKey& key, const Placement& placement, std::uint64_t position,
                      std::uint64_t& skipTarget) const;
    // The jump for volumes seen ahead of the walk whose start it has now reached.
    void SkipVolumesReached(std::uint64_t position, std::uint64_t& skipTarget);
    void ReportFound(const FoundPartition& record);

    // quick_pass.cpp
    void RunQuick();
    // Primary and backup probes at every sector from `first` (on the sector grid) up to `stop`;
    // the window holds the bytes [w, n).
    void ProbeRun(std::uint64_t first, std::uint64_t stop, std::uint64_t w, std::uint64_t n);
    void RecheckBackupOnly();
    [[nodiscard]] std::vector<std::uint64_t> RecheckPositions();

    // deep_pass.cpp
    void RunDeep();

    // merge.cpp
    [[nodiscard]] std::vector<FoundPartition> Finish();

    io::BlockDevice& device_;
    const SearchOptions& options_;
    const std::vector<fs::IFsDetector*>& detectors_;
    const core::CancelToken* cancel_;
    const FoundCallback& found_;
    const core::ProgressCallback& progress_;

    std::uint64_t size_ = 0;
    std::uint32_t ss_ = 512;
    std::uint64_t start_ = 0;
    std::uint64_t end_ = 0;
    std::uint64_t maxProbe_ = 0;     // the largest need of any detector
    std::vector<std::uint64_t> needs_;  // each detector's need, in detector order
    std::uint64_t probeLength_ = 0;  // bytes handed to the detectors by the quick pass
    bool mbrStyle_ = false;
    std::vector<Geometry> geometries_;
    std::vector<std::uint64_t> volumeEnds_;

    bool deviceLost_ = false;
    std::uint32_t lostStatus_ = 0;
    std::optional<Result> failure_;
    bool cancelSeen_ = false;
    bool hitLimit_ = false;
    std::set<const fs::IFsDetector*> failedDetectors_;

    std::set<std::uint64_t> candidates_;
    // Starts of volumes placed ahead of the walk, with their groups, until the walk reaches them.
    std::set<std::pair<std::uint64_t, GroupKey>> skipLater_;
    std::unordered_set<std::uint64_t> tableStarts_;
    std::vector<SearchHit> hits_;
    std::unordered_set<HitKey, HitKeyHash> hitKeys_;
    GroupMap groups_;
    std::vector<GroupMap::iterator> dirtyGroups_;
    std::set<std::tuple<fs::FsKind, std::uint64_t, std::uint64_t>> reported_;
    // (kind, serial, start) -> volume sizes with a placement there that has a primary hit, and
    // how many groups of each: the skip rule asks for another size at the same start.
    std::map<std::tuple<fs::FsKind, std::uint64_t, std::uint64_t>, std::map<std::uint64_t, std::uint32_t>>
        primaryStarts_;
    ReadWindow window_;

    std::uint64_t position_ = 0;
    std::size_t results_ = 0;
    bool finished_ = false;  // the merge is done: reports carry the number of results
    core::ProgressThrottle throttle_;
};

}  // namespace search
}  // namespace velmora::engine::part
