/*
 * Keeps a used-cluster count for each bitmap page and caches the bits of mixed pages only. A page
 * is filled and counted on first need; after that a page wholly free or wholly used is answered
 * from its count alone, while a mixed page evicted from the cache is filled again. Single lookups
 * and the run walk both go through the same loader. The counts, cache, recency list and scratch
 * buffer are shared between threads and change only under the mutex, and bits are handed out as
 * shared pointers that outlive eviction.
 */
#include "engine/fs/paged_cluster_map.h"

#include <bit>
#include <cstring>

namespace velmora::engine::fs {
namespace {

// Keeps every page count far below kUncounted, which has to stay distinguishable from a real
// count.
constexpr std::uint64_t kMaxClustersPerPage = 0x1000000;
// Bounds the count table, at four bytes a page, to 16 MiB.
constexpr std::uint64_t kMaxPages = 0x400000;
constexpr std::uint64_t kCacheBytes = 0x2000000;  // 32 MiB of mixed pages
constexpr std::uint64_t kUniformPagesPerCancelPoll = 1000;

}  // namespace

std::size_t PagedClusterMap::PageKeyHash::operator()(std::uint64_t page) const {
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a over the little-endian bytes
    for (int i = 0; i < 8; ++i) {
        hash ^= (page >> (8 * i)) & 0xFF;
        hash *= 0x100000001b3ull;
    }
    return static_cast<std::size_t>(hash);
}

PagedClusterMap::PagedClusterMap(std::uint64_t totalClusters, std::uint64_t clustersPerPage, FillFn fill)
    : totalClusters_(totalClusters), clustersPerPage_(clustersPerPage), fill_(std::move(fill)) {
    // A multiple of 64 makes each full page a whole number of words, so only the last page can end
    // inside one. Returning early leaves the map invalid, and its queries then answer without
    // touching a page.
    if (clustersPerPage_ == 0 || clustersPerPage_ % 64 != 0 || clustersPerPage_ > kMaxClustersPerPage || !fill_) return;
    pageCount_ = totalClusters_ / clustersPerPage_ + (totalClusters_ % clustersPerPage_ != 0 ? 1 : 0);
    if (pageCount_ > kMaxPages) {
        pageCount_ = 0;
        return;
    }
    const std::uint64_t pageBytes = clustersPerPage_ / 8;
    // Pages of 32768 clusters take 4096 bytes each, which allows 8192 of them.
    maxCachedPages_ = std::max<std::uint64_t>(1, kCacheBytes / pageBytes);
    pageUsed_.assign(static_cast<std::size_t>(pageCount_), kUncounted);
    pagesUncounted_ = pageCount_;
    valid_ = true;
}

// The page must be below pageCount_, otherwise the subtraction wraps.
std::uint64_t PagedClusterMap::ClustersOnPage(std::uint64_t page) const {
    const std::uint64_t start = page * clustersPerPage_;
    return std::min(totalClusters_ - start, clustersPerPage_);
}

bool PagedClusterMap::IsUniform(std::uint64_t page, std::uint32_t used) const {
    return used != kUncounted && (used == 0 || used == ClustersOnPage(page));
}

PagedClusterMap::PageWords PagedClusterMap::Page(std::uint64_t page) {
    if (auto found = cache_.find(page); found != cache_.end()) {
        // Splicing moves the list node without invalidating the iterator stored in the cache
        // entry.
        recency_.splice(recency_.begin(), recency_, found->second.recency);
        return found->second.bits;
    }
    const std::uint64_t clusters = ClustersOnPage(page);
    const std::uint64_t bytes = (clusters + 7) / 8;
    scratch_.assign(static_cast<std::size_t>(bytes), 0);
    try {
        fill_(page, scratch_.data(), bytes);
    } catch (...) {
        // Drops whatever the callback wrote before it threw, so a half-filled page is not taken
        // for data.
        std::fill(scratch_.begin(), scratch_.end(), 0);
    }
    auto words = std::make_shared<Words>(static_cast<std::size_t>((clusters + 63) / 64), 0);
    // Bit i of byte j lands on bit 8j + i of the words because the platform is little-endian;
    // bytes missing from the last word stay zero.
    std::memcpy(words->data(), scratch_.data(), static_cast<std::size_t>(bytes));
    // Clears bits past the volume's end, which would inflate the count and keep a full last page
    // from looking uniform. With 100 clusters the second word keeps its low 36 bits.
    if (clusters % 64 != 0) words->back() &= (std::uint64_t{1} << (clusters % 64)) - 1;

    std::uint64_t used = 0;
    for (std::uint64_t word : *words) used += static_cast<std::uint64_t>(std::popcount(word));
    // A page loaded again after eviction must not be added to the total twice.
    if (pageUsed_[page] == kUncounted) {
        pageUsed_[page] = static_cast<std::uint32_t>(used);
        --pagesUncounted_;
        usedTotal_ += used;
    }
    if (used > 0 && used < clusters) {
        while (cache_.size() >= maxCachedPages_ && !recency_.empty()) {
            // The key is read from the list node, so the cache entry goes before the node does.
            cache_.erase(recency_.back());
            recency_.pop_back();
        }
        recency_.push_front(page);
        cache_.emplace(page, CachedPage{words, recency_.begin()});
    }
    return words;
}

PagedClusterMap::PageState PagedClusterMap::PageBits(std::uint64_t page) {
    PageState state;
    if (!valid_ || page >= pageCount_) return state;
    std::lock_guard lock(mutex_);
    state.used = pageUsed_[page];
    if (IsUniform(page, state.used)) return state;
    PageWords bits = Page(page);
    // Page may just have counted this page for the first time, and it may turn out uniform, in
    // which case no bits are returned.
    state.used = pageUsed_[page];
    if (!IsUniform(page, state.used)) state.bits = std::move(bits);
    return state;
}

bool PagedClusterMap::IsUsed(std::uint64_t cluster) {
    if (!valid_ || cluster >= totalClusters_) return false;
    const std::uint64_t page = cluster / clustersPerPage_;
    const PageState state = PageBits(page);
    // Without bits the page is uniform, so any nonzero count means all of its clusters are used.
    if (!state.bits) return state.used != 0;
    const std::uint64_t bit = cluster - page * clustersPerPage_;
    return ((*state.bits)[bit / 64] >> (bit % 64)) & 1u;
}

bool PagedClusterMap::WalkRuns(bool used, const RunFn& fn, const core::CancelToken* cancel) {
    if (!valid_ || totalClusters_ == 0) return true;
    std::uint64_t pendingStart = 0, pendingLength = 0;
    // Holds back the latest run until one arrives that does not adjoin it. Runs (0, 64) and (64,
    // 10) thus reach the callback as one run (0, 74).
    auto emit = [&](std::uint64_t start, std::uint64_t length) {
        if (pendingLength != 0 && pendingStart + pendingLength == start) {
            pendingLength += length;
            return true;
        }
        if (pendingLength != 0 && !fn(pendingStart, pendingLength)) return false;
        pendingStart = start;
        pendingLength = length;
        return true;
    };
    std::uint64_t uniformInARow = 0;
    for (std::uint64_t page = 0; page < pageCount_; ++page) {
        const std::uint64_t first = page * clustersPerPage_;
        const std::uint64_t clusters = ClustersOnPage(page);
        PageWords bits;
        std::uint32_t count;
        {
            std::unique_lock lock(mutex_);
            count = pageUsed_[page];
            if (IsUniform(page, count)) {
                // Uniform pages go by so quickly that polling on each would dominate the walk. A
                // cancelled walk returns without delivering the run held back.
                if (++uniformInARow % kUniformPagesPerCancelPoll == 0 && cancel && cancel->IsCancelled()) return false;
            } else {
                uniformInARow = 0;
                lock.unlock();
                if (cancel && cancel->IsCancelled()) return false;
                lock.lock();
                // Another thread may have counted the page while the mutex was free, and a page
                // now known to be uniform needs no load.
                count = pageUsed_[page];
                if (!IsUniform(page, count)) {
                    bits = Page(page);
                    count = pageUsed_[page];
                }
            }
        }
        // The mutex is released by now, so the run callback may query this map, and the shared
        // bits stay valid even if the page is evicted meanwhile.
        if (IsUniform(page, count)) {
            const bool allUsed = count != 0;
            if (allUsed == used && !emit(first, clusters)) return false;
            continue;
        }
        // Mixed page: stretches of the wanted value, found a word at a time.
        std::uint64_t bit = 0;
        while (bit < clusters) {
            // Finds the first bit at or after from with the wanted value, or returns clusters if
            // there is none. Searching for clear bits inverts the word, which also sets the
            // padding past the page's end, hence the clamp.
            auto next = [&](std::uint64_t from, bool wantSet) {
                while (from < clusters) {
                    std::uint64_t word = (*bits)[from / 64];
                    if (!wantSet) word = ~word;
                    word &= ~std::uint64_t{0} << (from % 64);
                    if (word != 0) return std::min(clusters, (from / 64) * 64 + std::countr_zero(word));
                    from = (from / 64 + 1) * 64;
                }
                return clusters;
            };
            const std::uint64_t start = next(bit, used);
            if (start >= clusters) break;
            // In a page whose only set bits are 1 and 2, a walk of used clusters gets start 1 and
            // stop 3, and emits two clusters.
            const std::uint64_t stop = next(start, !used);
            if (!emit(first + start, stop - start)) return false;
            bit = stop;
        }
    }
    // The last run has no successor to push it out.
    if (pendingLength != 0) return fn(pendingStart, pendingLength);
    return true;
}

PagedClusterMap::Counts PagedClusterMap::GetCounts() const {
    // One lock covers both values, so they describe the same moment.
    std::lock_guard lock(mutex_);
    return {pagesUncounted_, usedTotal_};
}

bool PagedClusterMap::FreeClusters(std::uint64_t& free) const {
    if (!valid_) return false;
    const Counts counts = GetCounts();
    // Until every page is counted, the total covers only part of the volume and would overstate
    // the free space.
    if (counts.pagesUncounted != 0) return false;
    free = totalClusters_ - std::min(totalClusters_, counts.usedTotal);
    return true;
}

}  // namespace velmora::engine::fs
