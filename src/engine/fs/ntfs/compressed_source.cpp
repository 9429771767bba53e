#include "engine/fs/ntfs/compressed_source.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/fs/ntfs/lznt1.h"
#include "engine/fs/ntfs/run_reader.h"

namespace velmora::engine::fs::ntfs {
namespace {

constexpr std::uint64_t kNoUnit = ~std::uint64_t{0};

// One stretch of allocated clusters inside a unit.
struct UnitPiece {
    std::uint64_t clusterInUnit = 0;
    std::uint64_t lcn = 0;
    std::uint64_t clusters = 0;
};

class CompressedSource final : public recover::ByteSource {
public:
    CompressedSource(std::shared_ptr<io::BlockDevice> device, std::vector<DataRun> runs, std::uint32_t clusterSize,
                     std::uint32_t clustersPerUnit, std::uint64_t dataSize, std::uint64_t initializedSize)
        : device_(std::move(device)),
          runs_(std::move(runs)),
          clusterSize_(clusterSize),
          clustersPerUnit_(clustersPerUnit),
          unitSize_(std::uint64_t{clusterSize} * clustersPerUnit),
          dataSize_(dataSize),
          validSize_(std::min(dataSize, initializedSize)),
          decoded_(unitSize_),
          raw_(unitSize_) {
        const std::uint32_t sectorSize = device_->SectorSize();
        sectorSize_ = sectorSize != 0 ? sectorSize : kDefaultSectorSize;
        FindLostUnits();
    }

    std::uint64_t Size() const override { return dataSize_; }
    std::uint64_t MadeUpBytes() const override { return madeUp_; }

    recover::ReadResult ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        recover::ReadResult result;
        if (length == 0) return result;
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::memset(out, 0, static_cast<std::size_t>(length));
        const std::uint64_t available = offset >= dataSize_ ? 0 : std::min(dataSize_ - offset, length);
        if (available < length) result.status = io::kStatusEndOfData;
        const std::uint64_t end = std::min(validSize_, offset + available);
        if (end <= offset) return result;

        std::lock_guard lock(mutex_);
        std::uint64_t madeUpSectors = 0;
        for (std::uint64_t unit = offset / unitSize_; unit <= (end - 1) / unitSize_; ++unit) {
            if (unit != cachedUnit_) {
                cachedUnit_ = kNoUnit;
                cachedLoad_ = LoadUnit(unit);
                cachedUnit_ = unit;
            }
            // A unit whose reads failed keeps saying so for as long as it is served from memory.
            MergeReadResult(result, cachedLoad_);
            const std::uint64_t unitStart = unit * unitSize_;
            const std::uint64_t from = std::max(offset, unitStart);
            const std::uint64_t to = std::min(end, unitStart + unitSize_);
            if (Lost(unit)) madeUpSectors += (to + sectorSize_ - 1) / sectorSize_ - from / sectorSize_;
            std::memcpy(out + (from - offset), decoded_.data() + (from - unitStart), static_cast<std::size_t>(to - from));
        }
        // Made-up zeros are counted unless a read failed outright, which must still look failed.
        const bool hardFailure = result.status != 0 && result.status != io::kStatusEndOfData && result.zeroFilledSectors == 0;
        if (!hardFailure) {
            MergeReadResult(result, {static_cast<std::uint32_t>(std::min<std::uint64_t>(madeUpSectors, io::kCountOverflow)), 0});
        }
        return result;
    }

private:
    static constexpr std::uint32_t kDefaultSectorSize = 512;

    // Units with clusters below the initialised size that no run names (a run dropped for lying
    // off the volume, a run list cut short): what they hold is not on the volume, and a unit
    // cannot be decoded in part. They read as zeros that are made up.
    void FindLostUnits() {
        const std::uint64_t clusters = validSize_ / clusterSize_ + (validSize_ % clusterSize_ != 0 ? 1 : 0);
        std::uint64_t covered = 0;
        const auto lose = [&](std::uint64_t from, std::uint64_t to) {
            const std::uint64_t firstUnit = from / clustersPerUnit_;
            const std::uint64_t lastUnit = (to - 1) / clustersPerUnit_;
            if (!lostUnits_.empty() && lostUnits_.back().second >= firstUnit) {
                lostUnits_.back().second = std::max(lostUnits_.back().second, lastUnit);
            } else {
                lostUnits_.emplace_back(firstUnit, lastUnit);
            }
        };
        for (const DataRun& run : runs_) {
            if (covered >= clusters) break;
            if (run.vcn > covered) lose(covered, std::min(run.vcn, clusters));
            covered = std::max(covered, run.vcn + run.length);
        }
        if (covered < clusters) lose(covered, clusters);
        for (const auto& [first, last] : lostUnits_) {
            const std::uint64_t from = first * unitSize_;
            const std::uint64_t to = last >= validSize_ / unitSize_ ? validSize_ : (last + 1) * unitSize_;
            if (to > from) madeUp_ += to - from;
        }
    }

    bool Lost(std::uint64_t unit) const {
        auto it = std::upper_bound(lostUnits_.begin(), lostUnits_.end(), unit,
                                   [](std::uint64_t u, const std::pair<std::uint64_t, std::uint64_t>& r) { return u < r.first; });
        return it != lostUnits_.begin() && unit <= std::prev(it)->second;
    }

    // The allocated stretches of a unit; `sparseInside` tells whether a sparse run covers part of it.
    std::vector<UnitPiece> PiecesOf(std::uint64_t unit, bool& sparseInside) const {
        std::vector<UnitPiece> pieces;
        const std::uint64_t first = unit * clustersPerUnit_;
        const std::uint64_t last = first + clustersPerUnit_;
        auto it = std::upper_bound(runs_.begin(), runs_.end(), first,
                                   [](std::uint64_t vcn, const DataRun& run) { return vcn < run.vcn; });
        if (it != runs_.begin()) --it;
        for (; it != runs_.end() && it->vcn < last; ++it) {
            const std::uint64_t from = std::max(first, it->vcn);
            const std::uint64_t to = std::min(last, it->vcn + it->length);
            if (from >= to) continue;
            if (it->sparse) {
                sparseInside = true;
                continue;
            }
            pieces.push_back({from - first, it->lcn + (from - it->vcn), to - from});
        }
        return pieces;
    }

    // Reads `clusters` clusters at `lcn` into `out`; a position beyond 64 bits reads as zeros.
    io::ReadResult ReadClusters(std::uint64_t lcn, std::uint64_t clusters, std::uint8_t* out) {
        const std::uint64_t bytes = clusters * clusterSize_;
        if (lcn > ~std::uint64_t{0} / clusterSize_) return {0, io::kStatusEndOfData};
        return device_->Read(lcn * clusterSize_, out, bytes);
    }

    io::ReadResult LoadUnit(std::uint64_t unit) {
        io::ReadResult load;
        std::fill(decoded_.begin(), decoded_.end(), 0);
        if (Lost(unit)) return load;
        bool sparseInside = false;
        const std::vector<UnitPiece> pieces = PiecesOf(unit, sparseInside);
        if (pieces.empty()) return load;  // a sparse unit
        std::uint64_t allocated = 0;
        for (const auto& piece : pieces) allocated += piece.clusters;
        const std::uint64_t unitStart = unit * unitSize_;
        const std::uint64_t inUnit = dataSize_ > unitStart ? std::min(dataSize_ - unitStart, unitSize_) : 0;
        const std::uint64_t needed = (inUnit + clusterSize_ - 1) / clusterSize_;
        // A unit that holds sparse clusters is compressed, even when its compressed form takes as
        // many clusters as its data needs (a last unit of incompressible data: LZNT1 chunks stored
        // raw, two header bytes each, filling the clusters exactly).
        if (allocated == clustersPerUnit_ || (!sparseInside && allocated >= needed)) {
            // Stored as is: compressing did not save a cluster.
            for (const auto& piece : pieces)
                MergeReadResult(load, ReadClusters(piece.lcn, piece.clusters, decoded_.data() + piece.clusterInUnit * clusterSize_));
            return load;
        }
        std::uint64_t rawLength = 0;
        for (const auto& piece : pieces) {
            MergeReadResult(load, ReadClusters(piece.lcn, piece.clusters, raw_.data() + rawLength));
            rawLength += piece.clusters * clusterSize_;
        }
        if (rawLength > 1) DecodeLznt1Unit(raw_.data(), rawLength, decoded_.data(), unitSize_);
        return load;
    }

    std::shared_ptr<io::BlockDevice> device_;
    std::vector<DataRun> runs_;
    std::uint32_t clusterSize_;
    std::uint32_t clustersPerUnit_;
    std::uint64_t unitSize_;
    std::uint64_t dataSize_;
    std::uint64_t validSize_;
    std::uint32_t sectorSize_ = kDefaultSectorSize;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lostUnits_;  // first and last unit, ascending
    std::uint64_t madeUp_ = 0;

    std::mutex mutex_;
    std::uint64_t cachedUnit_ = kNoUnit;
    io::ReadResult cachedLoad_;
    std::vector<std::uint8_t> decoded_;
    std::vector<std::uint8_t> raw_;
};

}  // namespace

std::unique_ptr<recover::ByteSource> MakeCompressedSource(std::shared_ptr<io::BlockDevice> device,
                                                          std::vector<DataRun> runs, std::uint32_t clusterSize,
                                                          std::uint32_t clustersPerUnit, std::uint64_t dataSize,
                                                          std::uint64_t initializedSize) {
    if (!device || clusterSize == 0 || clustersPerUnit == 0) return nullptr;
    if (std::uint64_t{clusterSize} * clustersPerUnit > kMaxCompressionUnitBytes) return nullptr;
    return std::make_unique<CompressedSource>(std::move(device), std::move(runs), clusterSize, clustersPerUnit,
                                              dataSize, initializedSize);
}

}  // namespace velmora::engine::fs::ntfs
