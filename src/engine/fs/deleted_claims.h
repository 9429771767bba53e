#pragma once
// Deleted files whose entries still name clusters: where two of them name the same cluster, only
// the one written last can still hold its bytes there, whatever the allocation map says (both
// are free). The readers collect what their deleted entries claim while they enumerate, and
// judge the claims before handing those entries over, so that no verdict promises bytes that a
// later file, deleted too, has taken.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/fs/file_system.h"

namespace velmora::engine::fs {

class DeletedClaims {
public:
    // At most this many cluster ranges are kept; claims beyond it are not judged.
    static constexpr std::size_t kMaxRanges = 1u << 20;

    struct Outcome {
        std::uint64_t claimed = 0;  // clusters the entry names (each once)
        std::uint64_t taken = 0;    // of those, clusters a claim at least as new names too
    };

    // `age`: when the entry was written last (its newest time); equal ages cannot be told apart,
    // so neither claim wins a cluster they share.
    void Claim(FileId id, std::uint64_t age, std::uint64_t firstCluster, std::uint64_t count);
    [[nodiscard]] bool Empty() const { return ranges_.empty(); }
    // Judges everything claimed so far and forgets it; only entries that lost clusters appear.
    [[nodiscard]] std::unordered_map<FileId, Outcome> Judge();

private:
    struct Range {
        std::uint64_t first = 0;
        std::uint64_t end = 0;
        std::uint32_t claimant = 0;
    };
    struct Claimant {
        FileId id = kNoFileId;
        std::uint64_t age = 0;
    };
    std::vector<Claimant> claimants_;
    std::unordered_map<FileId, std::uint32_t> byId_;
    std::vector<Range> ranges_;
};

// A verdict against the current allocation, lowered by what newer deleted entries took: all of
// it taken is overwritten, some of it at most partial.
[[nodiscard]] Recoverability LowerVerdict(Recoverability verdict, const DeletedClaims::Outcome& outcome);

}  // namespace velmora::engine::fs
