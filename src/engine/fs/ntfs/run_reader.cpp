/*
 * Byte ranges of a run-mapped stream are cut into spans that are each wholly inside one run or
 * wholly inside a gap, and each span is handed to a callback in stream order. Both the reader and
 * the bad-range test are thin callbacks over that one walk, so they agree on which bytes have
 * storage behind them. Nothing here keeps state between calls.
 */
#include "engine/fs/ntfs/run_reader.h"

#include <algorithm>
#include <cstring>

namespace velmora::engine::fs::ntfs {
void MergeReadResult(io::ReadResult& into, const io::ReadResult& from) {
    // Compares with the room left below the cap, since adding first could wrap to a small count.
    into.zeroFilledSectors = into.zeroFilledSectors > io::kCountOverflow - from.zeroFilledSectors
                                 ? io::kCountOverflow
                                 : into.zeroFilledSectors + from.zeroFilledSectors;
    if (from.status != 0) into.status = from.status;
}

void ForEachRunSpan(const std::vector<DataRun>& runs, std::uint32_t clusterSize, std::uint64_t offset,
                    std::uint64_t length, const RunSpanFn& fn) {
    if (clusterSize == 0 || length == 0) return;
    // A range running past 64 bits is cut at the largest offset instead of wrapping to an end
    // below its start.
    const std::uint64_t end = offset > ~std::uint64_t{0} - length ? ~std::uint64_t{0} : offset + length;
    std::uint64_t at = offset;
    while (at < end) {
        const std::uint64_t vcn = at / clusterSize;
        // The last run starting at or before this cluster.
        auto it = std::upper_bound(runs.begin(), runs.end(), vcn,
                                   [](std::uint64_t v, const DataRun& run) { return v < run.vcn; });
        const DataRun* holding = nullptr;
        // The search guarantees that the previous run starts at or before vcn, so the subtraction
        // cannot wrap.
        if (it != runs.begin() && vcn - std::prev(it)->vcn < std::prev(it)->length) holding = &*std::prev(it);
        if (holding == nullptr) {
            // A gap up to the next run (or the end).
            std::uint64_t stop = end;
            // The run's start is compared in clusters, so the product is formed only when it lies
            // below end. With 4096-byte clusters and end 10000, a run at VCN 2 stops the gap at
            // 8192, one at VCN 3 leaves it at 10000.
            if (it != runs.end() && it->vcn <= (end - 1) / clusterSize) stop = std::min(end, it->vcn * clusterSize);
            fn(at, stop - at, false, 0);
            at = stop;
            continue;
        }
        const std::uint64_t runEndVcn = holding->vcn + holding->length;
        const std::uint64_t runEnd = runEndVcn > ~std::uint64_t{0} / clusterSize ? end : runEndVcn * clusterSize;
        const std::uint64_t stop = std::min(end, runEnd);
        // With 4096-byte clusters and a run of VCN 10 at LCN 100, stream byte 50000 is VCN 12,
        // byte 848, so device byte 102 * 4096 + 848 = 418640.
        const std::uint64_t device = (holding->lcn + (vcn - holding->vcn)) * clusterSize + at % clusterSize;
        fn(at, stop - at, !holding->sparse, device);
        at = stop;
    }
}

io::ReadResult ReadThroughRuns(io::BlockDevice& device, const std::vector<DataRun>& runs, std::uint32_t clusterSize,
                               std::uint64_t offset, std::uint8_t* out, std::uint64_t length) {
    io::ReadResult result;
    if (length == 0) return result;
    // An unmappable range reads as zeros with a default result, not as a failure.
    if (clusterSize == 0 || offset > ~std::uint64_t{0} - length) {
        std::memset(out, 0, static_cast<std::size_t>(length));
        return result;
    }
    // The device writes every byte it is asked for: only the gaps between runs are zeroed here.
    ForEachRunSpan(runs, clusterSize, offset, length,
                   [&](std::uint64_t at, std::uint64_t n, bool stored, std::uint64_t deviceOffset) {
                       if (!stored) {
                           std::memset(out + (at - offset), 0, static_cast<std::size_t>(n));
                           return;
                       }
                       MergeReadResult(result, device.Read(deviceOffset, out + (at - offset), n));
                   });
    return result;
}

bool TouchesRanges(const std::vector<DataRun>& runs, std::uint32_t clusterSize, std::uint64_t offset,
                   std::uint64_t length, const std::vector<ByteRange>& bad) {
    bool touches = false;
    ForEachRunSpan(runs, clusterSize, offset, length,
                   [&](std::uint64_t, std::uint64_t n, bool stored, std::uint64_t deviceOffset) {
                       // The callback cannot end the walk, so later spans return here and keep the
                       // hit.
                       if (!stored || touches) return;
                       // The first bad range ending after the span's start.
                       auto it = std::upper_bound(bad.begin(), bad.end(), deviceOffset,
                                                  [](std::uint64_t at, const ByteRange& r) { return at < r.offset + r.length; });
                       // Ranges are half-open: a bad range that starts exactly where the span ends
                       // does not touch it.
                       touches = it != bad.end() && it->offset < deviceOffset + n;
                   });
    return touches;
}

}  // namespace velmora::engine::fs::ntfs
