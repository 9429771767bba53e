#pragma once
// Deleted files whose entries still name clusters: where two of them name the same cluster, only
// the one written last can still hold its bytes there, whatever the allocation map says (both
// are free). The readers collect what their deleted entries claim while they enumerate, and
// judge the claims before handing those entries over, so that no verdict promises bytes that a
// later file, deleted too, has taken.
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "engine/fs/file_system.h"

namespace velmora::engine::fs {

class DeletedClaims {
public:
    // At most this many cluster ranges are kept; claims beyond it are not judged.
    static constexpr std::size_t kMaxRanges = 1u << 20;

    struct Outcome {
        std::uint64_t claimed = 0;    // clusters the entry names (each once)
        std::uint64_t taken = 0;      // of those, clusters a newer claim holds
        std::uint64_t contested = 0;  // of those, clusters a claim of the same age names too, nothing telling whose
    };

    // Where the entry's slot lies, for telling claims of one age apart: a folder's creator puts a
    // new entry in the first free slots that hold it, so of two entries of one folder whose files
    // share clusters (the earlier freed before the later was written), the later slot is the later
    // entry, unless free slots before it held that one.
    struct Slot {
        FileId folder = kNoFileId;  // kNoFileId: no order to go by
        std::uint64_t position = 0;
    };
    // The entry's own content check on the clusters it names: 2 passes, 1 none to make, 0 fails.
    using ContentCheck = std::function<std::uint8_t(FileId id)>;

    // `age`: when the entry was written last (its newest time).
    void Claim(FileId id, std::uint64_t age, std::uint64_t firstCluster, std::uint64_t count, Slot slot);
    void Claim(FileId id, std::uint64_t age, std::uint64_t firstCluster, std::uint64_t count);
    [[nodiscard]] bool Empty() const { return ranges_.empty(); }
    // Judges everything claimed so far and forgets it; only entries that lost clusters, or may
    // have, appear. Where the newest claims on a cluster are of one age, the one whose content
    // check alone passes holds it, else the one of the later slot when they lie in one folder;
    // when nothing tells, the cluster is contested among them. `content` is asked only there.
    [[nodiscard]] std::unordered_map<FileId, Outcome> Judge(const ContentCheck& content = {});

private:
    struct Range {
        std::uint64_t first = 0;
        std::uint64_t end = 0;
        std::uint32_t claimant = 0;
    };
    struct Claimant {
        FileId id = kNoFileId;
        std::uint64_t age = 0;
        Slot slot;
        std::int16_t content = -1;  // not asked yet
    };
    // Of claimants of one age on one stretch: the one holding it, or none with `finalists` left
    // holding those that may.
    std::uint32_t TieHolder(const std::vector<std::uint32_t>& tied, const ContentCheck& content,
                            std::vector<std::uint32_t>& finalists);

    std::vector<Claimant> claimants_;
    std::unordered_map<FileId, std::uint32_t> byId_;
    std::vector<Range> ranges_;
};

// A verdict against the current allocation, lowered by what newer deleted entries took: all of
// it taken is overwritten, some of it (or some contested) at most partial.
[[nodiscard]] Recoverability LowerVerdict(Recoverability verdict, const DeletedClaims::Outcome& outcome);

}  // namespace velmora::engine::fs
