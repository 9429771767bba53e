/*
 * Translates between device offsets and positions in a stream made of separate extents, and plans
 * which offsets are tested for file starts. FromRanges puts the ranges in order, the constructor
 * sums their lengths into starts_, and the lookups search both lists by halves. ReadLogical uses
 * Ranges to split a read at extent borders. BuildScanSegments lays step and phase over the same
 * extents, and NextScanPosition goes to the device offset, raises it to the grid and maps it back.
 */
#include "engine/carve/stream_layout.h"

#include <algorithm>
#include <utility>

namespace velmora::engine::carve::detail {

std::vector<ByteRange> StreamLayout::FromRanges(std::vector<ByteRange> ranges, std::uint64_t deviceSize) {
    // Only an empty list means the whole device; ranges that all fall away below leave no extents.
    if (ranges.empty()) ranges.push_back({0, deviceSize});
    std::vector<ByteRange> kept;
    kept.reserve(ranges.size());
    for (const ByteRange& r : ranges) {
        if (r.length == 0 || r.offset >= deviceSize) continue;
        // This cut keeps offset + length within deviceSize, so the sums below cannot wrap.
        kept.push_back({r.offset, std::min(r.length, deviceSize - r.offset)});
    }
    std::sort(kept.begin(), kept.end(), [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
    std::vector<ByteRange> merged;
    merged.reserve(kept.size());
    for (const ByteRange& r : kept) {
        if (!merged.empty()) {
            ByteRange& last = merged.back();
            const std::uint64_t lastEnd = last.offset + last.length;
            if (r.offset <= lastEnd) {
                // The larger end wins, since a range may lie inside the last one: {0, 100} then
                // {20, 30} stays {0, 100}.
                last.length = std::max(lastEnd, r.offset + r.length) - last.offset;
                continue;
            }
        }
        merged.push_back(r);
    }
    return merged;
}

StreamLayout::StreamLayout(std::vector<ByteRange> extents) : extents_(std::move(extents)) {
    starts_.reserve(extents_.size());
    for (const ByteRange& e : extents_) {
        // Extents {100, 50} and {300, 20} give starts 0 and 50 and a total of 70.
        starts_.push_back(total_);
        total_ += e.length;
    }
}

std::uint64_t StreamLayout::PhysicalToLogical(std::uint64_t d) const {
    const auto after = std::upper_bound(extents_.begin(), extents_.end(), d,
                                        [](std::uint64_t v, const ByteRange& e) { return v < e.offset; });
    if (after == extents_.begin()) return 0;
    const auto i = static_cast<std::size_t>(after - extents_.begin()) - 1;
    const ByteRange& e = extents_[i];
    if (d - e.offset < e.length) return starts_[i] + (d - e.offset);
    // With extents {100, 50} and {300, 20}, offset 200 lies in the gap and gives 50, while 400
    // gives 70.
    return i + 1 < extents_.size() ? starts_[i + 1] : total_;
}

std::uint64_t StreamLayout::LogicalToPhysical(std::uint64_t p) const {
    if (extents_.empty()) return 0;
    if (p >= total_) return extents_.back().offset + extents_.back().length;
    // The first start is 0, so one at or before p exists. With starts 0 and 50, position 50
    // belongs to the second extent, not to the end of the first.
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), p);
    const auto i = static_cast<std::size_t>(after - starts_.begin()) - 1;
    return extents_[i].offset + (p - starts_[i]);
}

std::vector<fs::FileExtent> StreamLayout::Ranges(std::uint64_t p, std::uint64_t n) const {
    std::vector<fs::FileExtent> out;
    if (p >= total_) return out;
    // Clipped without computing p + n, which could wrap. With extents {100, 50} and {300, 20}, 20
    // bytes from 40 become {140, 10} and {300, 10}.
    n = std::min(n, total_ - p);
    auto i = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), p) - starts_.begin()) - 1;
    while (n > 0 && i < extents_.size()) {
        const std::uint64_t into = p - starts_[i];
        const std::uint64_t take = std::min(extents_[i].length - into, n);
        out.push_back({extents_[i].offset + into, take, 0});
        p += take;
        n -= take;
        ++i;
    }
    return out;
}

std::uint64_t StreamLayout::ReadLogical(io::BlockDevice& device, std::uint64_t position, std::uint8_t* buffer,
                                        std::uint64_t length, StreamReadStatus& status) const {
    std::uint64_t done = 0;
    for (const fs::FileExtent& piece : Ranges(position, length)) {
        const io::ReadResult r = device.Read(piece.deviceOffset, buffer + done, piece.length);
        status.zeroFilled = SaturatingAdd(status.zeroFilled, r.zeroFilledSectors);
        if (status.fatalStatus == 0 && io::IsFatalReadStatus(r.status)) status.fatalStatus = r.status;
        if (IsUncountedDamage(r.status, r.zeroFilledSectors)) status.uncounted.push_back({piece.deviceOffset, piece.length});
        // Moves on even when a piece failed, so later pieces keep their place in the buffer; the
        // result counts bytes covered, not bytes read intact.
        done += piece.length;
    }
    return done;
}

std::shared_ptr<const StreamLayout> MakeStreamLayout(std::vector<ByteRange> extents) {
    return std::make_shared<const StreamLayout>(std::move(extents));
}

bool RaiseToPhase(std::uint64_t value, std::uint32_t step, std::uint64_t phase, std::uint64_t& out) {
    if (step == 0) step = 1;
    phase %= step;
    const std::uint64_t rest = value % step;
    // Adding step first keeps the difference from wrapping. Value 1000 with step 512 and phase 0
    // has rest 488, adds 24 and gives 1024; 1024 itself adds 0.
    const std::uint64_t add = (phase + step - rest) % step;
    if (value > ~std::uint64_t{0} - add) return false;
    out = value + add;
    return true;
}

std::vector<ScanRange> BuildScanSegments(const std::vector<ByteRange>& extents, std::vector<GeometryRange> geometry,
                                         std::uint32_t step, std::uint64_t offset) {
    const std::uint32_t defaultStep = step == 0 ? 512 : step;
    const std::uint64_t defaultPhase = offset % defaultStep;
    std::erase_if(geometry, [](const GeometryRange& g) { return g.clusterSize == 0 || g.length == 0; });
    // Stable, so of ranges with the same offset the first listed wins where they overlap.
    std::stable_sort(geometry.begin(), geometry.end(),
                     [](const GeometryRange& a, const GeometryRange& b) { return a.deviceOffset < b.deviceOffset; });

    std::vector<ScanRange> plan;
    const auto add = [&plan](std::uint64_t a, std::uint64_t b, std::uint32_t s, std::uint64_t phase) {
        if (a >= b) return;
        // Phases refer to device offsets, so touching pieces with equal grids join without moving
        // a tested position.
        if (!plan.empty() && plan.back().end == a && plan.back().step == s && plan.back().phase == phase) {
            plan.back().end = b;
            return;
        }
        plan.push_back({a, b, s, phase});
    };
    for (const ByteRange& extent : extents) {
        std::uint64_t cursor = extent.offset;
        const std::uint64_t extentEnd = extent.offset + extent.length;
        for (const GeometryRange& g : geometry) {
            const std::uint64_t gEnd =
                g.length > ~std::uint64_t{0} - g.deviceOffset ? ~std::uint64_t{0} : g.deviceOffset + g.length;
            // Starting at the cursor leaves an overlap to the earlier range. Extent [0, 10000)
            // with step 512 and 2048-byte clusters over [4096, 8192) is cut at 4096 and 8192.
            const std::uint64_t a = std::max(g.deviceOffset, cursor);
            const std::uint64_t b = std::min(extentEnd, gEnd);
            if (a >= b) continue;
            add(cursor, a, defaultStep, defaultPhase);
            add(a, b, g.clusterSize, g.clusterOffset % g.clusterSize);
            cursor = b;
        }
        add(cursor, extentEnd, defaultStep, defaultPhase);
    }
    return plan;
}

std::vector<ScanRange>::const_iterator RangeFrom(const std::vector<ScanRange>& plan, std::uint64_t d) {
    // Ends are exclusive, so an offset equal to a range's end goes to the next range.
    return std::upper_bound(plan.begin(), plan.end(), d, [](std::uint64_t v, const ScanRange& r) { return v < r.end; });
}

std::uint64_t NextScanPosition(const StreamLayout& layout, const std::vector<ScanRange>& plan, std::uint64_t p) {
    if (p >= layout.Total()) return layout.Total();
    const std::uint64_t d = layout.LogicalToPhysical(p);
    for (auto it = RangeFrom(plan, d); it != plan.end(); ++it) {
        std::uint64_t q = 0;
        // A range may hold no tested position: [10, 100) with step 512 and phase 0 raises to 512,
        // past its end, so the next range is tried.
        if (RaiseToPhase(std::max(d, it->start), it->step, it->phase, q) && q < it->end) {
            return layout.PhysicalToLogical(q);
        }
    }
    return layout.Total();
}

}  // namespace velmora::engine::carve::detail
