#pragma once
// Which clusters of a volume are in use, for allocation bitmaps too large to hold whole (an NTFS
// $Bitmap or the ext block bitmaps of a multi-terabyte volume). Pages of the on-disk bitmap are
// loaded on demand through a fill callback; each page's used count is remembered, all-free and
// all-used pages cost no memory, and at most 32 MiB of mixed pages stay cached, least recently
// used out first.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/cancel_token.h"

namespace velmora::engine::fs {

class PagedClusterMap {
public:
    using Words = std::vector<std::uint64_t>;
    using PageWords = std::shared_ptr<const Words>;
    // Writes the on-disk bitmap bytes of one page (bit i of byte j = cluster page * perPage + 8j + i,
    // 1 = in use). Bytes it leaves alone read as free; a throw makes the whole page free. It runs
    // with the map's mutex held and must not call back into the map.
    using FillFn = std::function<void(std::uint64_t page, std::uint8_t* bytes, std::uint64_t count)>;
    using RunFn = std::function<bool(std::uint64_t first, std::uint64_t count)>;

    static constexpr std::uint32_t kUncounted = 0xFFFFFFFFu;

    PagedClusterMap(std::uint64_t totalClusters, std::uint64_t clustersPerPage, FillFn fill);
    PagedClusterMap(const PagedClusterMap&) = delete;
    PagedClusterMap& operator=(const PagedClusterMap&) = delete;

    [[nodiscard]] bool Valid() const { return valid_; }
    [[nodiscard]] std::uint64_t TotalClusters() const { return totalClusters_; }
    [[nodiscard]] std::uint64_t ClustersPerPage() const { return clustersPerPage_; }
    [[nodiscard]] std::uint64_t PageCount() const { return pageCount_; }

    struct PageState {
        PageWords bits;               // only for a mixed page
        std::uint32_t used = 0;       // clusters in use on the page
    };
    // Loads the page when its count is unknown or it is mixed; bits only for a mixed page.
    [[nodiscard]] PageState PageBits(std::uint64_t page);
    // Whether one cluster is in use; false past the end or on an invalid map.
    [[nodiscard]] bool IsUsed(std::uint64_t cluster);

    // Mode true walks runs of used clusters, false runs of free clusters; runs are maximal (joined
    // across pages) and ascending. False when the callback stopped or `cancel` was set.
    [[nodiscard]] bool WalkRuns(bool used, const RunFn& fn, const core::CancelToken* cancel);

    struct Counts {
        std::uint64_t pagesUncounted = 0;
        std::uint64_t usedTotal = 0;
    };
    [[nodiscard]] Counts GetCounts() const;
    // The free-cluster count once every page was counted; false before.
    [[nodiscard]] bool FreeClusters(std::uint64_t& free) const;

private:
    struct CachedPage {
        PageWords bits;
        std::list<std::uint64_t>::iterator recency;
    };
    struct PageKeyHash {
        std::size_t operator()(std::uint64_t page) const;
    };

    [[nodiscard]] std::uint64_t ClustersOnPage(std::uint64_t page) const;
    [[nodiscard]] bool IsUniform(std::uint64_t page, std::uint32_t used) const;
    PageWords Page(std::uint64_t page);  // mutex held

    std::uint64_t totalClusters_ = 0;
    std::uint64_t clustersPerPage_ = 0;
    std::uint64_t pageCount_ = 0;
    std::uint64_t maxCachedPages_ = 1;
    bool valid_ = false;
    FillFn fill_;

    mutable std::mutex mutex_;
    std::vector<std::uint32_t> pageUsed_;
    std::uint64_t pagesUncounted_ = 0;
    std::uint64_t usedTotal_ = 0;
    std::unordered_map<std::uint64_t, CachedPage, PageKeyHash> cache_;
    std::list<std::uint64_t> recency_;  // most recent first
    std::vector<std::uint8_t> scratch_;
};

}  // namespace velmora::engine::fs
