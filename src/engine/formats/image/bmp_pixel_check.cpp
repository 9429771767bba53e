#include "engine/formats/image/bmp_pixel_check.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/base/byte_view.h"

namespace velmora::engine::formats::image {
namespace {

constexpr std::uint32_t kMaxWidth = 100000;
constexpr std::uint32_t kMaxRows = 100000;
// Means are kept in sixteenths of a unit of change (the sum of three channels' differences).
constexpr std::uint32_t kScale = 16;
// A sector is judged once the picture's typical change is known from this many sectors.
constexpr std::uint32_t kLeastHistory = 8;
// Pixels of a row before a grid point that tell whether the row was continuous up to it.
constexpr std::uint64_t kLeastBefore = 16;
// The very last pixels before it: a line of the picture that begins a few pixels before the point.
constexpr std::uint64_t kLastPixels = 4;
// The first pixels after a grid point: foreign data changes at once, not somewhere inside the
// sector as the top edge of an object in the picture does.
constexpr std::uint64_t kEarlyPixels = 32;
// The least rise over the typical change that counts: in a flat picture (a diagram, a
// screenshot) three channels of about 20 levels each, since lines and text vary it by more than
// its tiny spread suggests; in a noisy one (whose spread shows how it varies) about 13.
constexpr std::uint32_t kLeastRiseFlat = 64 * kScale;
constexpr std::uint32_t kLeastRiseNoisy = 40 * kScale;
// A pixel's change counts up to twice the typical change, and at least this much: a thin line or
// a glyph of text changes a few pixels a lot, foreign data changes nearly every pixel.
constexpr std::uint32_t kLeastCap = 160;
// The least rise of the row after a join that tells a shifted continuation.
constexpr std::uint64_t kLeastJoinRise = 12 * kScale;
// Pixels of the row after a join that the test needs.
constexpr std::uint64_t kLeastJoinPixels = 32;
// Below this typical change (x16) a picture is flat: most of its pixels do not change at all.
constexpr std::uint32_t kFlatTypical = 40 * kScale;
// Spreads (median absolute deviations of sector means) that a rise must exceed.
constexpr std::uint32_t kSpreads = 6;

}  // namespace

bool ReadBmpPixelLayout(const std::uint8_t* head, std::uint64_t length, BmpPixelLayout& layout) {
    const ByteView v(head, length);
    if (length < 26 || !v.Matches(0, "BM")) return false;
    const std::uint32_t h = v.LoadU32Le(14);
    const bool core = h == 12;
    if (!(core || h == 40 || h == 52 || h == 56 || h == 64 || h == 108 || h == 124)) return false;
    if (!core && length < 54) return false;
    const std::int64_t width = core ? v.LoadU16Le(18) : static_cast<std::int32_t>(v.LoadU32Le(18));
    const std::int64_t height = core ? v.LoadU16Le(20) : static_cast<std::int32_t>(v.LoadU32Le(22));
    const std::uint32_t bits = v.LoadU16Le(core ? 24 : 28);
    const std::uint32_t compression = core ? 0 : v.LoadU32Le(30);
    if (width < 1 || width > kMaxWidth || height == 0 || std::llabs(height) > kMaxRows) return false;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
    const bool bitFields = compression == 3 || compression == 6;
    if (compression != 0 && !(bitFields && (bits == 16 || bits == 32))) return false;

    BmpPixelLayout out;
    out.pixelOffset = v.LoadU32Le(10);
    out.width = static_cast<std::uint32_t>(width);
    out.rows = static_cast<std::uint32_t>(std::llabs(height));
    out.bits = bits;
    out.stride = (std::uint64_t{out.width} * bits + 31) / 32 * 4;
    if (out.pixelOffset < std::uint64_t{h} + 14) return false;

    if (bits == 16) {
        // 5-5-5 unless bit fields say otherwise; after a 40-byte header they follow it.
        out.masks = {0x001F, 0x03E0, 0x7C00};
        if (bitFields) {
            const std::uint64_t at = h >= 52 ? 14 + 40 : 14 + std::uint64_t{h};
            if (!v.Fits(at, 12)) return false;
            out.masks = {v.LoadU32Le(at + 8), v.LoadU32Le(at + 4), v.LoadU32Le(at)};
            for (std::uint32_t& m : out.masks) m &= 0xFFFF;
        }
    } else if (bits == 8) {
        // The colour table follows the DIB header: 3-byte entries after a core header, else 4.
        const std::uint64_t entry = core ? 3 : 4;
        const std::uint64_t table = 14 + std::uint64_t{h};
        std::uint64_t colours = core ? 256 : v.LoadU32Le(46);
        if (colours == 0 || colours > 256) colours = 256;
        colours = std::min(colours, (out.pixelOffset - table) / entry);
        if (colours == 0 || !v.Fits(table, colours * entry)) return false;
        for (std::uint64_t i = 0; i < colours; ++i) {
            for (int c = 0; c < 3; ++c) out.palette[i][c] = v.LoadU8(table + i * entry + c);
        }
    }
    layout = out;
    return true;
}

BmpPixelCheck::BmpPixelCheck(const BmpPixelLayout& layout)
    : layout_(layout),
      bytesPerPixel_(layout.bits / 8),
      arrayBytes_(std::uint64_t{layout.rows} * layout.stride),
      now_(layout.stride),
      up_(layout.stride) {
    // A judgement reaches back at most a row and four sectors (the row above a join's row); the
    // ring holds twice the sectors' pixels. It is counted in pixels, not bytes: repair copies the
    // check at every cluster, so a ring larger than it needs is copied over and over.
    const std::uint64_t reach = std::uint64_t{layout.width} + 8 * kGrid / std::max<std::uint64_t>(bytesPerPixel_, 1);
    std::uint64_t capacity = 1;
    while (capacity < reach) capacity <<= 1;
    sums_.assign(capacity, 0);
    sumMask_ = capacity - 1;
    // A 16-bit channel's field is scaled to 0..255 by a fixed-point factor (16 fraction bits).
    for (int c = 0; c < 3; ++c) {
        const std::uint32_t mask = layout.masks[c] & 0xFFFF;
        if (mask == 0) continue;
        while (((mask >> shift_[c]) & 1) == 0) ++shift_[c];
        scale_[c] = (255u << 16) / (mask >> shift_[c]);
    }
    nextGrid_ = (kGrid - layout.pixelOffset % kGrid) % kGrid;  // pixel-array offset of the first grid point
    gridDue_ = nextGrid_ < arrayBytes_ ? PixelIndexAt(nextGrid_ + kGrid) : kNoBreak;
}

void BmpPixelCheck::Feed(std::uint64_t at, const std::uint8_t* data, std::uint64_t count) {
    if (break_ != kNoBreak || layout_.stride == 0) return;
    const std::uint64_t begin = layout_.pixelOffset + fed_;
    const std::uint64_t end = layout_.pixelOffset + arrayBytes_;
    if (count == 0 || at + count <= begin || at > begin || begin >= end) return;
    std::uint64_t skip = begin - at;
    std::uint64_t left = std::min(count - skip, end - begin);
    const std::uint8_t* p = data + skip;
    while (left > 0 && break_ == kNoBreak) {
        const std::uint64_t take = std::min(left, layout_.stride - rowFill_);
        std::memcpy(now_.data() + rowFill_, p, take);
        rowFill_ += take;
        fed_ += take;
        p += take;
        left -= take;
        const std::uint32_t full = static_cast<std::uint32_t>(std::min<std::uint64_t>(layout_.width, rowFill_ / bytesPerPixel_));
        while (column_ < full && break_ == kNoBreak) {
            // Pixels in a run up to the next one at which a window completes.
            std::uint64_t due = std::min(gridDue_, joinDue_);
            if (!pending_.empty()) due = std::min(due, pending_.front().due);
            const std::uint32_t run = static_cast<std::uint32_t>(std::min<std::uint64_t>(full - column_, due - pixels_));
            Pixels(run);
            column_ += run;
            Events();
        }
        if (rowFill_ == layout_.stride) RowDone();
    }
}

// The change of `count` pixels from the column `column_` on from the row above: the sum of the
// three channels' differences, counted up to the cap, added to the running sums.
void BmpPixelCheck::Pixels(std::uint32_t count) {
    const std::uint64_t from = std::uint64_t{column_} * bytesPerPixel_;
    const std::uint8_t* a = now_.data() + from;
    const std::uint8_t* b = up_.data() + from;
    const std::uint32_t cap = static_cast<std::uint32_t>(cap_);
    std::uint32_t running = running_;
    std::uint64_t pixels = pixels_;
    const auto add = [&](int change) {
        running += std::min(static_cast<std::uint32_t>(change), cap);
        sums_[++pixels & sumMask_] = running;
    };
    if (row_ == 0) {
        for (std::uint32_t i = 0; i < count; ++i) sums_[++pixels & sumMask_] = running;
    } else if (layout_.bits == 8) {
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto& x = layout_.palette[a[i]];
            const auto& y = layout_.palette[b[i]];
            add(std::abs(x[0] - y[0]) + std::abs(x[1] - y[1]) + std::abs(x[2] - y[2]));
        }
    } else if (layout_.bits == 16) {
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t x = a[2 * i] | std::uint32_t{a[2 * i + 1]} << 8;
            const std::uint32_t y = b[2 * i] | std::uint32_t{b[2 * i + 1]} << 8;
            int change = 0;
            for (int c = 0; c < 3; ++c) {
                const std::uint32_t mask = layout_.masks[c];
                const std::uint32_t u = ((x & mask) >> shift_[c]) * scale_[c] >> 16;
                const std::uint32_t w = ((y & mask) >> shift_[c]) * scale_[c] >> 16;
                change += std::abs(static_cast<int>(u) - static_cast<int>(w));
            }
            add(change);
        }
    } else {
        const std::uint32_t step = bytesPerPixel_;
        for (std::uint32_t i = 0; i < count; ++i, a += step, b += step) {
            add(std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]));
        }
    }
    running_ = running;
    pixels_ = pixels;
}

// Windows that the pixels done complete: the sector after the next grid point once the first
// pixel at or past its end would be next, the row after a join, the rows below suspect points.
void BmpPixelCheck::Events() {
    while (break_ == kNoBreak && pixels_ >= gridDue_) {
        OnGridPoint(nextGrid_);
        nextGrid_ += kGrid;
        gridDue_ = nextGrid_ < arrayBytes_ ? PixelIndexAt(nextGrid_ + kGrid) : kNoBreak;
    }
    if (pixels_ >= joinDue_) JudgeJoin();
    while (break_ == kNoBreak && !pending_.empty() && pixels_ >= pending_.front().due) {
        const Pending p = pending_.front();
        pending_.erase(pending_.begin());
        Judge(p, WindowMean(p.at + layout_.stride, p.at + layout_.stride + kGrid, kGrid / bytesPerPixel_ / 2));
    }
}

void BmpPixelCheck::ExpectJoin(std::uint64_t at) {
    joinDue_ = kNoBreak;
    joinAt_ = kNoBreak;
    if (at < layout_.pixelOffset || at - layout_.pixelOffset < fed_ || break_ != kNoBreak) return;
    const std::uint64_t q = at - layout_.pixelOffset;
    if (q % kGrid != nextGrid_ % kGrid || q < layout_.stride || q >= arrayBytes_) return;
    // The rest of its row, up to four sectors: the next row may begin with an edge of its own.
    const std::uint64_t rowEnd = (q / layout_.stride + 1) * layout_.stride;
    joinAt_ = q;
    joinWindow_ = std::min(rowEnd - q, 4 * kGrid);
    if (joinWindow_ < kLeastJoinPixels * bytesPerPixel_) return;
    joinDue_ = PixelIndexAt(q + joinWindow_);
}

// The rest of the row after a join (up to four sectors) changes from the row above it by no more than half
// again the larger of the picture's typical change and that of the same columns one row up,
// unless the row before the join changed as much.
void BmpPixelCheck::JudgeJoin() {
    joinDue_ = kNoBreak;
    if (historyCount_ < kLeastHistory) return;
    const std::uint32_t after = WindowMean(joinAt_, joinAt_ + joinWindow_, kLeastJoinPixels);
    const std::uint32_t above = WindowMean(joinAt_ - layout_.stride, joinAt_ - layout_.stride + joinWindow_, kLeastJoinPixels);
    if (after == kUnknown) return;
    std::uint32_t typical = 0;
    std::uint32_t margin = 0;
    std::uint32_t spread = 0;
    Typical(typical, margin, &spread);
    const std::uint64_t base = std::max(typical, above == kUnknown ? 0 : above);
    std::uint64_t high = base + std::max<std::uint64_t>(base / 2, kLeastJoinRise);
    // Over two sectors or more a noisy picture's rows vary far less than over one: data that
    // raises the change by less than the sector test's margin (random bytes after noise) shows
    // against the typical change and a row above that changed as usual.
    if (after <= high && joinWindow_ >= 2 * kGrid) {
        const std::uint64_t fine = std::uint64_t{typical} + std::max<std::uint64_t>({3 * std::uint64_t{spread}, typical / 12, kLeastJoinRise});
        if (above == kUnknown || above <= fine) high = fine;
    }
    // An edge of the picture that runs across the whole row began before the join, on the same row.
    const std::uint64_t rowStart = joinAt_ / layout_.stride * layout_.stride;
    const std::uint32_t before = WindowMean(std::max(rowStart, joinAt_ - std::min(joinAt_, kGrid)), joinAt_, kLeastBefore);
    if (after > high && (before == kUnknown || before <= high)) break_ = layout_.pixelOffset + joinAt_;
}

void BmpPixelCheck::RowDone() {
    std::swap(now_, up_);
    ++row_;
    rowFill_ = 0;
    column_ = 0;
}

std::uint64_t BmpPixelCheck::PixelIndexAt(std::uint64_t q) const {
    q = std::min(q, arrayBytes_);
    const std::uint64_t row = q / layout_.stride;
    const std::uint64_t inRow = q % layout_.stride;
    const std::uint64_t column = (inRow + bytesPerPixel_ - 1) / bytesPerPixel_;
    if (column >= layout_.width) return (row + 1) * layout_.width;
    return row * layout_.width + column;
}

std::uint32_t BmpPixelCheck::WindowMean(std::uint64_t from, std::uint64_t to, std::uint64_t least) const {
    const std::uint64_t k0 = PixelIndexAt(from);
    const std::uint64_t k1 = PixelIndexAt(to);
    const std::uint64_t first = std::max<std::uint64_t>(k0, layout_.width);  // row 0 has no row above
    if (k1 <= first || k1 > pixels_ || pixels_ - k0 > sumMask_) return kUnknown;
    const std::uint64_t count = k1 - first;
    if (count < std::max<std::uint64_t>(least, 1)) return kUnknown;
    const std::uint32_t sum = sums_[k1 & sumMask_] - sums_[first & sumMask_];
    return static_cast<std::uint32_t>(std::uint64_t{sum} * kScale / count);
}

// Both medians come from the ranked means, which is called on every sector: the median is the
// middle one, and the deviations from it grow outwards on both sides, so their median is found by
// merging the two sides.
void BmpPixelCheck::Typical(std::uint32_t& typical, std::uint32_t& margin, std::uint32_t* spread) const {
    const std::uint32_t n = historyCount_;
    const std::uint32_t mid = n / 2;
    typical = ranked_[mid];
    std::uint32_t low = mid;       // next deviation below: typical - ranked_[low]
    std::uint32_t high = mid + 1;  // next above: ranked_[high] - typical
    std::uint32_t deviation = 0;
    for (std::uint32_t taken = 0; taken <= mid; ++taken) {
        const bool fromLow = high >= n || (low != kUnknown && typical - ranked_[low] <= ranked_[high] - typical);
        if (fromLow) {
            deviation = typical - ranked_[low];
            low = low == 0 ? kUnknown : low - 1;
        } else {
            deviation = ranked_[high] - typical;
            ++high;
        }
    }
    const std::uint32_t least = std::max(kLeastRiseNoisy, kLeastRiseFlat - std::min(kLeastRiseFlat, typical / 4));
    margin = std::max({kSpreads * deviation, typical / 12, least});
    if (spread != nullptr) *spread = deviation;
}

// A sector's mean joins the recent ones, in place of the oldest once there are as many as kept.
void BmpPixelCheck::Remember(std::uint32_t mean) {
    std::uint32_t n = historyCount_;
    if (n == history_.size()) {
        const auto old = std::lower_bound(ranked_.begin(), ranked_.end(), history_[historyNext_]);
        std::copy(old + 1, ranked_.end(), old);
        --n;
    }
    const auto at = std::upper_bound(ranked_.begin(), ranked_.begin() + n, mean);
    std::copy_backward(at, ranked_.begin() + n, ranked_.begin() + n + 1);
    *at = mean;
    history_[historyNext_] = mean;
    historyNext_ = (historyNext_ + 1) % history_.size();
    historyCount_ = n + 1;
}

void BmpPixelCheck::OnGridPoint(std::uint64_t at) {
    const std::uint64_t perSector = kGrid / bytesPerPixel_;
    const std::uint32_t after = WindowMean(at, at + kGrid, perSector / 2);
    if (after == kUnknown) return;
    if (historyCount_ >= kLeastHistory) {
        Pending p;
        p.at = at;
        p.after = after;
        p.early = WindowMean(at, at + kEarlyPixels * bytesPerPixel_, kEarlyPixels / 2);
        const std::uint64_t rowStart = at / layout_.stride * layout_.stride;
        p.before = WindowMean(std::max(rowStart, at >= kGrid ? at - kGrid : 0), at, kLeastBefore);
        // Pixels wholly before the point: the one across it already holds foreign bytes.
        const std::uint64_t whole = at - std::min<std::uint64_t>(at, bytesPerPixel_ - 1);
        p.near = WindowMean(std::max(rowStart, whole - std::min(whole, kLeastBefore * bytesPerPixel_)), whole, kLeastBefore / 2);
        p.last = WindowMean(std::max(rowStart, whole - std::min(whole, kLastPixels * bytesPerPixel_)), whole, kLastPixels);
        p.above = at >= layout_.stride ? WindowMean(at - layout_.stride, at - layout_.stride + kGrid, perSector / 2)
                                       : kUnknown;
        Typical(p.typical, p.margin);
        cap_ = static_cast<int>(std::max(2 * p.typical / kScale, kLeastCap));
        if (Suspect(p)) {
            p.due = PixelIndexAt(at + layout_.stride + kGrid);
            pending_.push_back(p);
        }
    }
    Remember(after);
}

// Foreign data may begin at a grid point when the change from the row above jumps there far
// above the picture's typical change, at once, while the same columns one row up changed as
// usual and the row up to the point was continuous (an edge of the picture that runs across the
// whole row began before it).
bool BmpPixelCheck::Suspect(const Pending& p) const {
    const std::uint64_t high = std::uint64_t{p.typical} + p.margin;
    const auto elevated = [&](std::uint32_t x) { return x != kUnknown && x > high; };
    // Up to the point the row changed as usual (or far less than after it), and so did the few
    // pixels just before it, within what so few pixels of a noisy picture vary (up to half its
    // typical change).
    const auto usual = [&](std::uint32_t x, std::uint64_t slack) {
        return x == kUnknown || x <= std::uint64_t{p.typical} + slack;
    };
    const std::uint64_t half = p.margin / 2;
    // The first pixels after the point change (nearly) as much as the whole sector: the change
    // begins at the point, not somewhere inside the sector.
    const std::uint64_t few = std::max<std::uint64_t>(half, p.typical / 2);
    if (!elevated(p.after) || elevated(p.above) || !Throughout(p, p.at)) return false;
    // Where a join is tried, the place is known: what comes before it need not tell.
    if (p.at == joinAt_) return true;
    return p.early != kUnknown && p.early + few >= p.after &&
           (usual(p.before, half) || p.before + std::uint64_t{p.margin} <= p.after) && usual(p.near, few) &&
           usual(p.last, few);
}

// Foreign data changes the whole sector, while an edge that slants across the row or a line of
// text changes only part of it: every quarter of the sector rises (within what so few pixels of
// the picture vary), and in a flat picture (a diagram, a screenshot) most pixels change by the
// most that counts (lines of text reach about half of that).
bool BmpPixelCheck::Throughout(const Pending& p, std::uint64_t from) const {
    const std::uint64_t few = std::max<std::uint64_t>(p.margin / 2, p.typical / 2);
    const std::uint64_t least = std::uint64_t{p.typical} + p.margin - std::min<std::uint64_t>(p.margin, few);
    constexpr std::uint64_t kQuarter = kGrid / 4;
    for (std::uint64_t q = 0; q < 4; ++q) {
        const std::uint32_t part = WindowMean(from + q * kQuarter, from + (q + 1) * kQuarter, 1);
        if (part != kUnknown && part < least) return false;
    }
    if (p.typical >= kFlatTypical) return true;
    const std::uint32_t whole = WindowMean(from, from + kGrid, 1);
    return whole != kUnknown && std::uint64_t{whole} * 8 >= std::uint64_t{kLeastCap} * kScale * 5;
}

// The row below must be as discontinuous: foreign bytes are unrelated to the row above them as
// well as to the row below them, and the row after foreign data is compared with foreign data;
// while where a picture's content begins (the top of an object, a window in a screenshot, a
// line of text) the row below continues it.
void BmpPixelCheck::Judge(const Pending& p, std::uint32_t below) {
    const std::uint64_t high = std::uint64_t{p.typical} + p.margin;
    // A point whose row below lies past the pixels stays unconfirmed; braced for foreign data, it
    // is taken as the break: foreign data in the last row would otherwise pass.
    if (below == kUnknown) {
        if (braced_) break_ = layout_.pixelOffset + p.at;
        return;
    }
    if (below <= high || !Throughout(p, p.at + layout_.stride)) return;
    break_ = layout_.pixelOffset + p.at;
}

}  // namespace velmora::engine::formats::image
