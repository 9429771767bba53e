/*
 * Turns the sample tables of a movie's tracks into answers about file offsets: whether a range is
 * exactly one sample, whether a byte lies among samples that hold no file, and where the next
 * checkable sample starts. AddMovieTracks goes down the box tree to the tables and hands them to
 * AddTrack, which checks them and keeps copies. The lookups rest on those checks: chunk offsets
 * that never go back and run entries in rising order let FindChunk halve its way through both.
 * Walk keeps one cursor per track and merges them by offset, reading the tables through the
 * MovieSamples it is given.
 */
#include "engine/formats/media/movie_samples.h"

#include <algorithm>
#include <iterator>

namespace velmora::engine::formats::media {
namespace {

// Samples of one chunk walked one by one for a question; a chunk of more is not searched (writers
// put a few thousand at most in one; sound of one-byte samples states a constant size instead).
constexpr std::uint64_t kMaxSamplesWalked = 65536;
constexpr unsigned kMaxBoxesPerLevel = 4096;
// Tracks whose samples a walk merges; a movie has one or two picture tracks, and each step of the
// walk looks at every track it merges.
constexpr std::size_t kMaxWalkedTracks = 16;
// Sample descriptions of a track looked at for its coding; writers give one, rarely a few.
constexpr std::uint64_t kMaxDescriptions = 16;

// Packs the letters as a big-endian load reads them, so "stco" is 0x7374636F and compares directly
// with LoadU32Be. The cast to uint8_t comes first because a signed char above 0x7F would otherwise
// spread its sign over the higher bytes.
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
        // A size of 1 means the real size follows the type as 64 bits, which makes the header 16
        // bytes long; 0 means the box runs to the end of the region.
        if (size == 1) {
            size = region.LoadU64Be(at + 8);
            header = 16;
        } else if (size == 0) {
            size = region.length - at;
        }
        // A size below the header would wrap `size - header`, and a size of 0 would leave `at` in
        // place. Past this check each step moves on by at least 8 bytes.
        if (size < header || !region.Fits(at, size)) return;
        visit(region.LoadU32Be(at + 4), region.Sub(at + header, size - header));
        at += size;
    }
}

// A track owns its bytes, so the caller's buffer may go away once AddTrack returns.
std::vector<std::uint8_t> Copy(ByteView v, std::uint64_t from, std::uint64_t size) {
    const ByteView part = v.Sub(from, size);
    return std::vector<std::uint8_t>(part.data, part.data + part.length);
}

}  // namespace

// For nal4 these are the four length bytes and the first byte of the NAL header.
std::uint64_t SampleStartBytes(SampleStart kind) {
    switch (kind) {
        case SampleStart::jpeg: return 3;
        case SampleStart::nal4: return 5;
        case SampleStart::unknown: break;
    }
    return 0;
}

// `head` needs only the sample's first SampleStartBytes(kind) bytes, while `size` is that of the
// whole sample.
bool StartsAsSample(SampleStart kind, ByteView head, std::uint64_t size) {
    if (!head.Fits(0, SampleStartBytes(kind))) return false;
    switch (kind) {
        case SampleStart::jpeg: return head.LoadU8(0) == 0xFF && head.LoadU8(1) == 0xD8 && head.LoadU8(2) == 0xFF;
        case SampleStart::nal4: {
            // The first NAL unit's length fits the sample; its header's forbidden bit is 0.
            const std::uint64_t unit = head.LoadU32Be(0);
            // `size >= 4` is tested first so that `size - 4` cannot wrap. A sample of 100 bytes
            // takes a first unit of 1 to 96 bytes.
            return unit != 0 && size >= 4 && unit <= size - 4 && (head.LoadU8(4) & 0x80) == 0;
        }
        case SampleStart::unknown: break;
    }
    return false;
}

SampleStart SampleStartOf(ByteView sampleDescriptions) {
    // With several descriptions the samples could differ in coding, and one kind of start would
    // not fit them all.
    if (sampleDescriptions.LoadU32Be(4) != 1) return SampleStart::unknown;
    const ByteView entry = sampleDescriptions.Sub(8, sampleDescriptions.LoadU32Be(8));
    const std::uint32_t format = entry.LoadU32Be(4);
    if (format == FourCc("jpeg") || format == FourCc("mjpa") || format == FourCc("mjpb")) return SampleStart::jpeg;
    const bool avc = format == FourCc("avc1") || format == FourCc("avc3");
    const bool hevc = format == FourCc("hvc1") || format == FourCc("hev1");
    if (!avc && !hevc) return SampleStart::unknown;
    // A visual sample entry's own fields take 78 bytes after the 8 of its header; the coding's
    // configuration box among the boxes after them gives the length of a NAL unit's size field.
    SampleStart start = SampleStart::unknown;
    // Only the configuration box that belongs to the entry's format counts; without one the start
    // stays unknown.
    ForEachBox(entry.Sub(86, entry.length), [&](std::uint32_t type, ByteView config) {
        if (avc && type == FourCc("avcC") && config.Fits(4, 1)) {
            // The low two bits hold the length of the size field minus one, so 3 means four bytes,
            // the one length StartsAsSample reads. Tracks with shorter fields stay unknown and
            // Walk leaves them out.
            start = (config.LoadU8(4) & 3) == 3 ? SampleStart::nal4 : SampleStart::unknown;
        } else if (hevc && type == FourCc("hvcC") && config.Fits(21, 1)) {
            start = (config.LoadU8(21) & 3) == 3 ? SampleStart::nal4 : SampleStart::unknown;
        }
    });
    return start;
}

namespace {

// Codings whose samples are pictures, each a file of its own kind: JPEG (Photo-JPEG, Motion-JPEG
// A and B and their makers' names), JPEG 2000, PNG.
constexpr std::uint32_t kPictureCodings[] = {FourCc("jpeg"), FourCc("mjpa"), FourCc("mjpb"), FourCc("AVDJ"),
                                             FourCc("AVRn"), FourCc("ADJV"), FourCc("dmb1"), FourCc("MJPG"),
                                             FourCc("AVI1"), FourCc("mjp2"), FourCc("png "), FourCc("MPNG")};

// Video codings whose samples are coded frames, no pictures of their own: H.264, H.265, MPEG-4
// Visual, AV1, VP8 and VP9, H.263, ProRes and DV.
constexpr std::uint32_t kFrameCodings[] = {
    FourCc("avc1"), FourCc("avc2"), FourCc("avc3"), FourCc("avc4"), FourCc("hvc1"), FourCc("hev1"), FourCc("dvh1"),
    FourCc("dvhe"), FourCc("mp4v"), FourCc("av01"), FourCc("vp08"), FourCc("vp09"), FourCc("s263"), FourCc("h263"),
    FourCc("H263"), FourCc("apch"), FourCc("apcn"), FourCc("apcs"), FourCc("apco"), FourCc("ap4h"), FourCc("ap4x"),
    FourCc("dvc "), FourCc("dvcp"), FourCc("dv5n"), FourCc("dv5p")};

// The match is exact in all four bytes, case included, so h263 and H263 each need an entry.
template <std::size_t N>
bool Listed(const std::uint32_t (&list)[N], std::uint32_t format) {
    return std::find(std::begin(list), std::end(list), format) != std::end(list);
}

}  // namespace

// One picture description is enough for `pictures`, while `other` needs every description to be a
// listed frame coding: avc1 with jpeg gives `pictures`, avc1 with an unlisted format gives
// `unknown`. A table that breaks off before a picture is found also gives `unknown`, the cautious
// answer, since HoldsNoFileAt rules files out only for `other`.
SampleCoding SampleCodingOf(ByteView sampleDescriptions, std::uint32_t handler) {
    if (handler == FourCc("soun")) return SampleCoding::other;
    const std::uint64_t count = sampleDescriptions.LoadU32Be(4);
    if (count == 0 || count > kMaxDescriptions) return SampleCoding::unknown;
    bool frames = true;
    std::uint64_t at = 8;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t size = sampleDescriptions.LoadU32Be(at);
        // An entry under 8 bytes has no room for its size and format, and a size of 0 would read
        // the same entry again.
        if (size < 8 || !sampleDescriptions.Fits(at, size)) return SampleCoding::unknown;
        const std::uint32_t format = sampleDescriptions.LoadU32Be(at + 4);
        if (Listed(kPictureCodings, format)) return SampleCoding::pictures;
        // The loop goes on after an unlisted format, because a later picture description still
        // decides the answer.
        frames = frames && Listed(kFrameCodings, format);
        at += size;
    }
    return frames ? SampleCoding::other : SampleCoding::unknown;
}

// The track is built in a local and stored by the last line alone, so every early return leaves
// `tracks_` as it was.
void MovieSamples::AddTrack(ByteView chunkOffsets, bool offsets64, ByteView samplesPerChunk, ByteView sampleSizes,
                            SampleStart start, SampleCoding coding) {
    Track t;
    t.start = start;
    t.coding = coding;
    t.offsets64 = offsets64;
    const std::uint64_t entrySize = offsets64 ? 8 : 4;
    t.chunks = chunkOffsets.LoadU32Be(4);
    // Dividing the room by the entry size avoids a product that could wrap, and the length test
    // before it keeps `length - 8` from wrapping. A payload of 24 bytes has room for four 32-bit
    // offsets or two 64-bit ones.
    if (t.chunks == 0 || chunkOffsets.length < 8 || t.chunks > (chunkOffsets.length - 8) / entrySize) return;
    t.chunkOffsets = Copy(chunkOffsets, 8, t.chunks * entrySize);
    // FindChunk's search by halving needs offsets that never fall; equal neighbours are allowed.
    for (std::uint64_t i = 1; i < t.chunks; ++i) {
        if (ChunkOffset(t, i) < ChunkOffset(t, i - 1)) return;
    }

    const std::uint64_t runs = samplesPerChunk.LoadU32Be(4);
    if (runs == 0 || samplesPerChunk.length < 8 || runs > (samplesPerChunk.length - 8) / 12) return;
    const ByteView table = samplesPerChunk.Sub(8, runs * 12);
    std::uint64_t first = 0;
    std::uint64_t kept = 0;
    // Each entry holds its first chunk (counted from 1) and the samples per chunk, and lasts until
    // the next entry's first chunk. `runFirst` adds up the samples before it: entries (1, 10) and
    // (3, 5) give 0 and (3 - 1) * 10 = 20.
    for (; kept < runs; ++kept) {
        const std::uint64_t firstChunk = table.LoadU32Be(12 * kept);
        // An entry for a chunk that does not exist ends the reading but keeps the entries before
        // it, unlike one that does not rise, which drops the whole track.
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
    // Only a constant size of 0 is followed by a table of sizes, so only then must the sample
    // count fit the payload.
    if (t.constantSize == 0) {
        if (t.samples > (sampleSizes.length - 12) / 4) return;
        t.sizes = Copy(sampleSizes, 12, t.samples * 4);
    }
    tracks_.push_back(std::move(t));
}

// The views start empty for each `trak`, so tables never carry over from the track before, and
// AddTrack turns away a track that lacks its offsets, runs or sizes. The coding stays at its
// default, so HoldsNoFileAt answers false for a byte inside such a track.
void MovieSamples::AddMovieTracks(ByteView movie) {
    ForEachBox(movie, [this](std::uint32_t type, ByteView trak) {
        if (type != FourCc("trak")) return;
        ByteView offsets;
        ByteView runs;
        ByteView sizes;
        ByteView descriptions;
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
                        } else if (table == FourCc("stsd")) {
                            descriptions = payload;
                        }
                    });
                });
            });
        });
        AddTrack(offsets, offsets64, runs, sizes, SampleStartOf(descriptions));
    });
}

// Where samples have their own sizes, `sample` must be below `t.samples`; the callers check this
// first.
std::uint64_t MovieSamples::SizeOf(const Track& t, std::uint64_t sample) {
    if (t.constantSize != 0) return t.constantSize;
    return ByteView(t.sizes.data(), t.sizes.size()).LoadU32Be(4 * sample);
}

// Advance on a fresh cursor enters the first chunk that has samples, so each cursor stands on a
// sample or is done. Tracks of unknown start do not count towards the limit.
MovieSamples::Walk::Walk(const MovieSamples& samples) {
    for (std::size_t i = 0; i < samples.tracks_.size() && cursors_.size() < kMaxWalkedTracks; ++i) {
        if (samples.tracks_[i].start == SampleStart::unknown) continue;
        Cursor c;
        c.track = i;
        Advance(samples, c);
        cursors_.push_back(c);
    }
}

// Moves the cursor to its track's next sample: the next in its chunk, else the first of the next
// chunk that has samples.
void MovieSamples::Walk::Advance(const MovieSamples& samples, Cursor& c) {
    const Track& t = samples.tracks_[c.track];
    // `left` counts the current sample too, so above 1 the next one follows directly in the same
    // chunk. Its offset needs the current sample's size, which is why the size is added before the
    // number moves on.
    if (c.left > 1) {
        c.offset += SizeOf(t, c.sample);
        ++c.sample;
        --c.left;
        if (c.sample < t.samples) return;
        c.done = true;
        return;
    }
    if (c.left == 1) ++c.sample;
    c.left = 0;
    const ByteView runs(t.runs.data(), t.runs.size());
    // A new chunk takes its offset from the table, as chunks need not touch. The loop passes
    // chunks of no samples, and `left` is cut to the samples the track still has.
    while (c.left == 0) {
        if (c.chunk >= t.chunks || c.sample >= t.samples) {
            c.done = true;
            return;
        }
        const std::uint64_t number = c.chunk + 1;
        while (c.run + 1 < t.runFirst.size() && runs.LoadU32Be(12 * (c.run + 1)) <= number) ++c.run;
        // When the first entry begins after chunk 1, the chunks before it have no entry: `left`
        // stays 0 and the loop passes them.
        if (runs.LoadU32Be(12 * c.run) <= number) c.left = std::min<std::uint64_t>(runs.LoadU32Be(12 * c.run + 4), t.samples - c.sample);
        c.offset = ChunkOffset(t, c.chunk);
        ++c.chunk;
    }
}

// Passed samples are gone for good, so a later call with a smaller `from` does not bring them
// back.
void MovieSamples::Walk::Skip(const MovieSamples& samples, Cursor& c, std::uint64_t from) {
    const Track& t = samples.tracks_[c.track];
    const std::uint64_t least = SampleStartBytes(t.start);
    while (!c.done && (c.offset < from || SizeOf(t, c.sample) < least)) Advance(samples, c);
}

// Every cursor is first brought to a sample that qualifies, then the lowest offset wins; on a tie
// the track added earlier goes first. Only the winner advances, and only after its values are
// read, so the others keep their samples for the next call.
bool MovieSamples::Walk::Next(const MovieSamples& samples, std::uint64_t from, std::uint64_t& offset,
                              std::uint64_t& size, SampleStart& kind) {
    Cursor* first = nullptr;
    for (Cursor& c : cursors_) {
        Skip(samples, c, from);
        if (!c.done && (first == nullptr || c.offset < first->offset)) first = &c;
    }
    if (first == nullptr) return false;
    const Track& t = samples.tracks_[first->track];
    offset = first->offset;
    size = SizeOf(t, first->sample);
    kind = t.start;
    Advance(samples, *first);
    return true;
}

std::uint64_t MovieSamples::ChunkOffset(const Track& t, std::uint64_t index) {
    const ByteView v(t.chunkOffsets.data(), t.chunkOffsets.size());
    return t.offsets64 ? v.LoadU64Be(8 * index) : v.LoadU32Be(4 * index);
}

bool MovieSamples::IsSample(std::uint64_t offset, std::uint64_t length) const {
    if (length == 0) return false;
    return std::any_of(tracks_.begin(), tracks_.end(), [&](const Track& t) { return Holds(t, offset, length); });
}

// A single track that may hold files and covers the byte outweighs all others, since tracks can
// overlap. A byte in no track's samples gives false.
bool MovieSamples::HoldsNoFileAt(std::uint64_t offset) const {
    bool other = false;
    for (const Track& t : tracks_) {
        if (!Inside(t, offset)) continue;
        if (t.coding != SampleCoding::other) return false;
        other = true;
    }
    return other;
}

// Reports the chunk even when the offset lies beyond its last sample; Holds and Inside check that
// themselves.
bool MovieSamples::FindChunk(const Track& t, std::uint64_t offset, ChunkAt& chunk) {
    // The last chunk that starts at or before the offset (the offsets never go back).
    std::uint64_t low = 0;
    std::uint64_t high = t.chunks;
    // `low` ends as the count of chunks starting at or before the offset, which is also the
    // 1-based number of the last of them. With chunks at 100, 500 and 900, offset 600 gives 2, the
    // chunk at 500.
    while (low < high) {
        const std::uint64_t mid = low + (high - low) / 2;
        if (ChunkOffset(t, mid) <= offset) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low == 0) return false;
    const std::uint64_t number = low;  // 1-based, as the sample-to-chunk table counts
    chunk.start = ChunkOffset(t, number - 1);

    const ByteView runs(t.runs.data(), t.runs.size());
    const std::uint64_t runCount = t.runFirst.size();
    std::uint64_t lowRun = 0;
    std::uint64_t highRun = runCount;
    while (lowRun < highRun) {
        const std::uint64_t mid = lowRun + (highRun - lowRun) / 2;
        if (runs.LoadU32Be(12 * mid) <= number) {
            lowRun = mid + 1;
        } else {
            highRun = mid;
        }
    }
    if (lowRun == 0) return false;
    const std::uint64_t run = lowRun - 1;
    const std::uint64_t perChunk = runs.LoadU32Be(12 * run + 4);
    // With entries (1, 10) and (3, 5), chunk 4 falls in the second: 20 + (4 - 3) * 5 = 25 is its
    // first sample.
    chunk.first = t.runFirst[run] + (number - runs.LoadU32Be(12 * run)) * perChunk;
    // The runs may promise more samples than the size table counts, so a chunk past the last
    // sample is refused and one that straddles it is cut short.
    if (chunk.first >= t.samples) return false;
    chunk.count = std::min(perChunk, t.samples - chunk.first);
    return true;
}

bool MovieSamples::Holds(const Track& t, std::uint64_t offset, std::uint64_t length) {
    ChunkAt chunk;
    if (!FindChunk(t, offset, chunk)) return false;
    const std::uint64_t into = offset - chunk.start;
    // With a constant size of 100 and five samples, 300 bytes into the chunk is the start of
    // sample 3, and the length must be 100.
    if (t.constantSize != 0) {
        return into % t.constantSize == 0 && into / t.constantSize < chunk.count && length == t.constantSize;
    }
    const ByteView sizes(t.sizes.data(), t.sizes.size());
    std::uint64_t at = 0;
    for (std::uint64_t i = 0; i < chunk.count && i < kMaxSamplesWalked && at <= into; ++i) {
        const std::uint64_t size = sizes.LoadU32Be(4 * (chunk.first + i));
        // An empty sample starts where the next one does, so it is passed and the next non-empty
        // one is compared.
        if (at == into && size != 0) return size == length;
        at += size;
    }
    return false;
}

bool MovieSamples::Inside(const Track& t, std::uint64_t offset) {
    ChunkAt chunk;
    if (!FindChunk(t, offset, chunk)) return false;
    const std::uint64_t into = offset - chunk.start;
    if (t.constantSize != 0) return into / t.constantSize < chunk.count;
    const ByteView sizes(t.sizes.data(), t.sizes.size());
    std::uint64_t at = 0;
    for (std::uint64_t i = 0; i < chunk.count && i < kMaxSamplesWalked; ++i) {
        at += sizes.LoadU32Be(4 * (chunk.first + i));
        // Earlier samples all ended at or before `into`, so the first end beyond it belongs to the
        // sample that holds the byte. With sizes 50 and 70, `into` 60 passes the end at 50 and is
        // found below 120.
        if (into < at) return true;
    }
    return false;
}

}  // namespace velmora::engine::formats::media
