// Set-up of a search, its table style and geometries, the candidate set and the cylinder grid,
// progress reports, and the entry point that runs the steps in their fixed order.
#include "engine/part/search/searcher.h"

#include <algorithm>
#include <string>

#include "core/engine_log.h"
#include "engine/base/byte_view.h"
#include "engine/fs/detect/probe_registry.h"
#include "platform/system.h"

namespace velmora::engine::part {

namespace search {

namespace {

constexpr std::uint32_t kProtectiveType = 0xEE;

}  // namespace

// Uses the same six fields that operator== compares, so equal keys hash alike; each step mixes in
// the running value, which makes the order of the fields matter.
std::size_t HitKeyHash::operator()(const HitKey& k) const {
    std::uint64_t h = k.kind;
    for (const std::uint64_t v : {k.foundAt, std::uint64_t{k.fromBackup}, k.start, k.serial, k.size}) {
        h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    }
    return static_cast<std::size_t>(h);
}

// Options, detectors and both callbacks are held by reference, so the caller's objects must
// outlive the searcher; range and sector size stay at their defaults until SetUp runs.
Searcher::Searcher(io::BlockDevice& device, const SearchOptions& options,
                   const std::vector<fs::IFsDetector*>& detectors, const core::CancelToken* cancel,
                   const FoundCallback& found, const core::ProgressCallback& progress)
    : device_(device),
      options_(options),
      detectors_(detectors),
      cancel_(cancel),
      found_(found),
      progress_(progress),
      window_(device) {}

void Searcher::SetUp() {
    size_ = device_.Size();
    const std::uint32_t reported = device_.SectorSize();
    // A reported size outside 512 to 65536, zero included, becomes 512, which keeps the divisions
    // by ss_ valid.
    ss_ = reported >= 512 && reported <= 65536 ? reported : 512;
    start_ = std::min(options_.start - options_.start % ss_, size_);
    end_ = options_.end != 0 ? std::min(options_.end, size_) : size_;
    // An end before the start gives an empty range instead of an underflow in end_ - start_.
    end_ = std::max(end_, start_);
    maxProbe_ = 0;
    needs_.clear();
    for (const fs::IFsDetector* detector : detectors_) {
        needs_.push_back(detector->BytesNeeded());
        maxProbe_ = std::max(maxProbe_, needs_.back());
    }
    // At least 24 sectors, 12288 bytes at 512 per sector, even when no detector needs that much.
    probeLength_ = std::max<std::uint64_t>(maxProbe_, 24ull * ss_);
    for (const PartitionEntry& entry : options_.tableEntries) {
        if (entry.length != 0) tableStarts_.insert(entry.start);
    }
    position_ = start_;
}

// Schemes 2 and 3 settle the style directly; any other value is decided from the first 1024 bytes
// of the disk. Needs size_ and ss_ from SetUp.
void Searcher::DecideStyle() {
    if (options_.scheme == 2) {
        mbrStyle_ = ss_ == 512;
    } else if (options_.scheme == 3) {
        mbrStyle_ = false;
    } else {
        const std::uint64_t length = std::min<std::uint64_t>(size_, 1024);
        // Zero-filled and read without a status check: if the read leaves the buffer untouched,
        // neither GPT sign is found and a disk with 512-byte sectors counts as MBR style.
        std::vector<std::uint8_t> head(1024, 0);
        (void)device_.Read(0, head.data(), length);
        const ByteView b(head.data(), length);
        // Byte 450 is the type of the first MBR partition entry (446 + 4); it counts only with the
        // 0x55 0xAA signature at the sector's end.
        const bool protective = length >= 512 && b.LoadU8(450) == kProtectiveType && b.LoadU8(510) == 0x55 &&
                                b.LoadU8(511) == 0xAA;
        const bool gptHeader = length >= 520 && b.Matches(512, "EFI PART");
        mbrStyle_ = ss_ == 512 && !protective && !gptHeader;
    }
    geometries_.clear();
    if (ss_ != 512) return;
    geometries_.push_back({255, 63});
    const std::uint64_t sectors = size_ / 512;
    std::uint64_t heads = 255;
    for (const std::uint64_t h : {16ull, 32ull, 64ull, 128ull}) {
        // The smallest head count whose 1024 cylinders of 63 sectors cover the disk wins. For 1
        // GiB, 2097152 sectors, 32 heads reach 2064384 and fall short, so 64 is taken.
        if (h * 1024 * 63 >= sectors) {
            heads = h;
            break;
        }
    }
    if (heads != 255) geometries_.push_back({heads, 63});
}

void Searcher::AddCandidate(std::uint64_t position) {
    if (position >= start_ && position <= end_) candidates_.insert(position);
}

void Searcher::AddInitialCandidates() {
    for (const PartitionEntry& entry : options_.tableEntries) {
        AddCandidate(entry.start);
        AddCandidate(EndOf(entry));
    }
    // Two sectors plus a 16384-byte GPT entry array: at 512-byte sectors this is 17408, sector 34,
    // and rounded up to 4096 it is 20480.
    const std::uint64_t afterArray = 2ull * ss_ + 16384;
    AddCandidate(afterArray);
    AddCandidate(RoundUpTo(afterArray, 4096));
    for (const std::uint64_t sectors : {32ull, 63ull}) {
        AddCandidate(sectors * ss_);
        for (const std::uint64_t heads : {16ull, 32ull, 64ull, 128ull, 240ull, 255ull}) {
            // One cylinder, then one cylinder plus a track: 63 sectors and 255 heads at 512 bytes
            // give 8225280 and 8257536.
            AddCandidate(sectors * heads * ss_);
            AddCandidate(sectors * (heads + 1) * ss_);
        }
    }
    AddCandidate(size_);
    if (size_ > ss_ + 16384ull) AddCandidate(size_ - ss_ - 16384);
}

// A position already on a cylinder boundary stays there, since it is rounded up; the second
// candidate lies one track further in.
void Searcher::AddCylinderCandidates(std::uint64_t position, const Geometry& geometry) {
    const std::uint64_t cylinder = RoundUpTo(position, geometry.Cylinder());
    AddCandidate(cylinder);
    AddCandidate(SaturatingAdd(cylinder, geometry.Track()));
}

// The first match wins, so 255 heads and 63 sectors take precedence where both geometries fit, as
// at position 0.
std::optional<Geometry> Searcher::CylinderOf(std::uint64_t position) const {
    if (ss_ != 512 || position % 512 != 0) return std::nullopt;
    for (const Geometry& g : geometries_) {
        const std::uint64_t within = position % g.Cylinder();
        if (within == 0 || within == g.Track()) return g;
    }
    return std::nullopt;
}

// A cancellation once seen stays seen, and Fill reads this flag, not the token; one that comes
// after the last check does not reach the outcome.
bool Searcher::Cancelled() {
    if (cancel_ != nullptr && cancel_->IsCancelled()) cancelSeen_ = true;
    return cancelSeen_;
}

// A read that failed because the device went away ends the passes; one the device refused
// outright (access denied, invalid handle, aborted) ends them too, as a failure: either way the
// rest of the disk was not searched and the caller must not read "nothing found" into it.
void Searcher::NoteReadStatus(std::uint32_t status) {
    if (status == 0) return;
    // The first lost status and the first failure are kept; any other error lets the search go on.
    if (io::IsDeviceLostError(status)) {
        if (!deviceLost_) lostStatus_ = status;
        deviceLost_ = true;
    } else if (io::IsFatalReadStatus(status) && !failure_) {
        failure_ = io::ResultFromWin32(status);
    }
}

void Searcher::Report(bool force) {
    if (!progress_) return;
    const std::uint64_t now = platform::TickCount64();
    if (!throttle_.Due(now) && !force) return;
    const std::uint64_t at = std::clamp(position_, start_, end_);
    core::Progress report;
    report.fraction = end_ > start_ ? static_cast<double>(at - start_) / static_cast<double>(end_ - start_) : 1.0;
    report.bytesDone = at - start_;
    report.itemsDone = finished_ ? results_ : reported_.size();
    progress_(report);
}

void Searcher::Warn(std::wstring_view text) { EngineLog(EngineLogLevel::Warn, text); }

// The order sets precedence: a lost device outranks a failure, and both outrank a cancellation
// seen in the same search.
void Searcher::Fill(SearchOutcome& outcome) const {
    outcome.position = position_;
    if (deviceLost_) {
        outcome.end = SearchEnd::DeviceLost;
        outcome.result = {ErrorCode::device_removed, lostStatus_};
    } else if (failure_) {
        outcome.end = SearchEnd::Failed;
        outcome.result = *failure_;
    } else if (cancelSeen_) {
        outcome.end = SearchEnd::Cancelled;
        outcome.result = Result::Cancelled();
    } else {
        outcome.end = SearchEnd::Complete;
        outcome.result = Result::Ok();
    }
}

std::vector<FoundPartition> Searcher::Run(SearchOutcome& outcome) {
    SetUp();
    if (size_ == 0 || detectors_.empty()) {
        Fill(outcome);
        return {};
    }
    DecideStyle();
    // A failure inside a pass (memory, a callback that throws) ends the pass; what was found up
    // to there is still grouped and merged, and the outcome says the search did not complete.
    try {
        if (options_.deep != 0) {
            RunDeep();
        } else {
            RunQuick();
            if (!Stopped()) RecheckBackupOnly();
        }
    } catch (...) {
        if (!failure_) failure_ = Result::Error(ErrorCode::internal);
    }
    // Grouping is tried a second time after an exception; the failure noted by the first try
    // remains, so a successful retry still does not end as Complete.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            UpdateGroups(nullptr, nullptr, true);
            break;
        } catch (...) {
            if (!failure_) failure_ = Result::Error(ErrorCode::internal);
        }
    }
    if (hitLimit_) Warn(L"partition search: detector hit limit reached, later hits ignored");
    std::vector<FoundPartition> result;
    try {
        result = Finish();
    } catch (...) {
        if (!failure_) failure_ = Result::Error(ErrorCode::internal);
        result.clear();
    }
    // Filled last so that a failure in the merge also shows in the outcome.
    Fill(outcome);
    return result;
}

}  // namespace search

std::vector<FoundPartition> SearchPartitionsWith(const std::vector<fs::IFsDetector*>& detectors,
                                                 io::BlockDevice& device, const SearchOptions& options,
                                                 const core::CancelToken* cancel, const FoundCallback& found,
                                                 const core::ProgressCallback& progress, SearchOutcome* outcome) {
    SearchOutcome local;
    SearchOutcome& out = outcome != nullptr ? *outcome : local;
    try {
        search::Searcher searcher(device, options, detectors, cancel, found, progress);
        return searcher.Run(out);
    } catch (...) {
        // Exceptions from SetUp or DecideStyle, which Run calls outside its own try blocks, end
        // here as a failed outcome.
        out.end = SearchEnd::Failed;
        out.result = Result::Error(ErrorCode::internal);
        return {};
    }
}

std::vector<FoundPartition> SearchPartitions(io::BlockDevice& device, const SearchOptions& options,
                                             const core::CancelToken* cancel, const FoundCallback& found,
                                             const core::ProgressCallback& progress, SearchOutcome* outcome) {
    return SearchPartitionsWith(fs::RegisteredDetectors(), device, options, cancel, found, progress, outcome);
}

}  // namespace velmora::engine::part
