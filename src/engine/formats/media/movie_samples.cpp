#include "engine/formats/media/movie_samples.h"

#include <algorithm>

namespace velmora::engine::formats::media {
namespace {

// Samples of one chunk walked one by one for a question; a chunk of more is not searched (writers
// put a few thousand at most in one; sound of one-byte samples states a constant size instead).
constexpr std::uint64_t kMaxSamplesWalked = 65536;
constexpr unsigned kMaxBoxesPerLevel = 4096;

constexpr std::uint32_t FourCc(const char (&s)[5]) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[2])) << 8 | static_cast<std::uint8_t>(s[3]);
}

// Calls `visit(type, payload)` for the boxes of `region` one after another; stops at a header
// that is not valid or runs past the region.
template <typename Visit>
void ForEachBox(ByteView region, Visit visit) {
    std::uint64_t at = 0;
    for (unsigned n = 0; n < kMaxBoxesPerLevel && region.Fits(at, 8); ++n) {
        std::uint64_t size = region.LoadU32Be(at);
        std::uint64_t header = 8;
        if (size == 1) {
            size = region.LoadU64Be(at + 8);
            header = 16;
        } else if (size == 0) {
            size = region.length - at;
        }
        if (size < header || !region.Fits(at, size)) return;
        visit(region.LoadU32Be(at + 4), region.Sub(at + header, size - header));
        at += size;
    }
}

std::vector<std::uint8_t> Copy(ByteView v, std::uint64_t from, std::uint64_t size) {
    const ByteView part = v.Sub(from, size);
    return std::vector<std::uint8_t>(part.data, part.data + part.length);
}

}  // namespace

void MovieSamples::AddTrack(ByteView chunkOffsets, bool offsets64, ByteView samplesPerChunk, ByteView sampleSizes) {
    Track t;
    t.offsets64 = offsets64;
    const std::uint64_t entrySize = offsets64 ? 8 : 4;
    t.chunks = chunkOffsets.LoadU32Be(4);
    if (t.chunks == 0 || chunkOffsets.length < 8 || t.chunks > (chunkOffsets.length - 8) / entrySize) return;
    t.chunkOffsets = Copy(chunkOffsets, 8, t.chunks * entrySize);
    for (std::uint64_t i = 1; i < t.chunks; ++i) {
        if (ChunkOffset(t, i) < ChunkOffset(t, i - 1)) return;
    }

    const std::uint64_t runs = samplesPerChunk.LoadU32Be(4);
    if (runs == 0 || samplesPerChunk.length < 8 || runs > (samplesPerChunk.length - 8) / 12) return;
    const ByteView table = samplesPerChunk.Sub(8, runs * 12);
    std::uint64_t first = 0;
    std::uint64_t kept = 0;
    for (; kept < runs; ++kept) {
        const std::uint64_t firstChunk = table.LoadU32Be(12 * kept);
        if (firstChunk == 0 || firstChunk > t.chunks) break;
        if (kept > 0) {
            const std::uint64_t previousChunk = table.LoadU32Be(12 * (kept - 1));
            if (firstChunk <= previousChunk) return;
            const std::uint64_t perChunk = table.LoadU32Be(12 * (kept - 1) + 4);
            // At most 2^32 chunks of 2^32 samples: the sum cannot wrap.
            first += (firstChunk - previousChunk) * perChunk;
        }
        t.runFirst.push_back(first);
    }
    if (kept == 0) return;
    t.runs = Copy(table, 0, kept * 12);

    t.constantSize = sampleSizes.LoadU32Be(4);
    t.samples = sampleSizes.LoadU32Be(8);
    if (sampleSizes.length < 12) return;
    if (t.constantSize == 0) {
        if (t.samples > (sampleSizes.length - 12) / 4) return;
        t.sizes = Copy(sampleSizes, 12, t.samples * 4);
    }
    tracks_.push_back(std::move(t));
}

void MovieSamples::AddMovieTracks(ByteView movie) {
    ForEachBox(movie, [this](std::uint32_t type, ByteView trak) {
        if (type != FourCc("trak")) return;
        ByteView offsets;
        ByteView runs;
        ByteView sizes;
        bool offsets64 = false;
        ForEachBox(trak, [&](std::uint32_t t1, ByteView mdia) {
            if (t1 != FourCc("mdia")) return;
            ForEachBox(mdia, [&](std::uint32_t t2, ByteView minf) {
                if (t2 != FourCc("minf")) return;
                ForEachBox(minf, [&](std::uint32_t t3, ByteView stbl) {
                    if (t3 != FourCc("stbl")) return;
                    ForEachBox(stbl, [&](std::uint32_t table, ByteView payload) {
                        if (table == FourCc("stco") || table == FourCc("co64")) {
                            offsets = payload;
                            offsets64 = table == FourCc("co64");
                        } else if (table == FourCc("stsc")) {
                            runs = payload;
                        } else if (table == FourCc("stsz")) {
                            sizes = payload;
                        }
                    });
                });
            });
        });
        AddTrack(offsets, offsets64, runs, sizes);
    });
}

std::uint64_t MovieSamples::ChunkOffset(const Track& t, std::uint64_t index) {
    const ByteView v(t.chunkOffsets.data(), t.chunkOffsets.size());
    return t.offsets64 ? v.LoadU64Be(8 * index) : v.LoadU32Be(4 * index);
}

bool MovieSamples::IsSample(std::uint64_t offset, std::uint64_t length) const {
    if (length == 0) return false;
    return std::any_of(tracks_.begin(), tracks_.end(), [&](const Track& t) { return Holds(t, offset, length); });
}

bool MovieSamples::Holds(const Track& t, std::uint64_t offset, std::uint64_t length) {
    // The last chunk that starts at or before the offset (the offsets never go back).
    std::uint64_t low = 0;
    std::uint64_t high = t.chunks;
    while (low < high) {
        const std::uint64_t mid = low + (high - low) / 2;
        if (ChunkOffset(t, mid) <= offset) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low == 0) return false;
    const std::uint64_t chunk = low;  // 1-based, as the sample-to-chunk table counts
    const std::uint64_t chunkStart = ChunkOffset(t, chunk - 1);

    const ByteView runs(t.runs.data(), t.runs.size());
    const std::uint64_t runCount = t.runFirst.size();
    std::uint64_t lowRun = 0;
    std::uint64_t highRun = runCount;
    while (lowRun < highRun) {
        const std::uint64_t mid = lowRun + (highRun - lowRun) / 2;
        if (runs.LoadU32Be(12 * mid) <= chunk) {
            lowRun = mid + 1;
        } else {
            highRun = mid;
        }
    }
    if (lowRun == 0) return false;
    const std::uint64_t run = lowRun - 1;
    const std::uint64_t perChunk = runs.LoadU32Be(12 * run + 4);
    const std::uint64_t first = t.runFirst[run] + (chunk - runs.LoadU32Be(12 * run)) * perChunk;
    if (first >= t.samples) return false;
    const std::uint64_t inChunk = std::min(perChunk, t.samples - first);

    const std::uint64_t into = offset - chunkStart;
    if (t.constantSize != 0) {
        return into % t.constantSize == 0 && into / t.constantSize < inChunk && length == t.constantSize;
    }
    const ByteView sizes(t.sizes.data(), t.sizes.size());
    std::uint64_t at = 0;
    for (std::uint64_t i = 0; i < inChunk && i < kMaxSamplesWalked && at <= into; ++i) {
        const std::uint64_t size = sizes.LoadU32Be(4 * (first + i));
        if (at == into && size != 0) return size == length;
        at += size;
    }
    return false;
}

}  // namespace velmora::engine::formats::media
