#pragma once
// Where the samples of an ISO base media movie lie, from each track's sample tables: the chunk
// offsets (`stco` or `co64`), the samples of each chunk (`stsc`) and each sample's size (`stsz`).
// The tables are kept as their bytes (they are parts of the movie box, whose size the walker
// bounds) with one number per sample-to-chunk entry, and searched when asked: a carved movie is
// asked about the few whole files found inside its media data, whether each is exactly one of its
// samples (a Motion-JPEG frame, an audiobook's chapter picture). The samples of tracks whose coding
// makes every sample start alike can be walked in file order, for a walker to check each start.
#include <cstdint>
#include <vector>

#include "engine/base/byte_view.h"

namespace velmora::engine::formats::media {

// How the first bytes of a track's samples tell them from other bytes.
enum class SampleStart : std::uint8_t {
    unknown = 0,  // sound, or a coding whose samples may start with anything
    jpeg = 1,     // JPEG pictures (Motion JPEG, Photo-JPEG): FF D8 FF
    nal4 = 2,     // H.264 or H.265 access units: a 4-byte NAL unit length that fits, then a NAL header
};

// What a track's samples are, for a whole file found among them.
enum class SampleCoding : std::uint8_t {
    unknown = 0,   // not known: they may hold anything
    pictures = 1,  // pictures of their own (Motion JPEG, PNG): a picture there may be one of them
    other = 2,     // sound, or a video coding whose samples are no pictures: they hold no file
};

// The bytes a sample's start is checked by; whether they start a sample of that size.
[[nodiscard]] std::uint64_t SampleStartBytes(SampleStart kind);
[[nodiscard]] bool StartsAsSample(SampleStart kind, ByteView head, std::uint64_t size);
// How the samples of the track whose `stsd` payload (after its box header) this is start: known
// only for a track of one sample description.
[[nodiscard]] SampleStart SampleStartOf(ByteView sampleDescriptions);
// What the samples of the track of that `stsd` payload and that handler (`hdlr`'s type) are.
[[nodiscard]] SampleCoding SampleCodingOf(ByteView sampleDescriptions, std::uint32_t handler);

class MovieSamples {
public:
    // One track's tables, each the payload after its box header (version and flags first). A track
    // whose tables disagree with themselves (entries past the table, chunk offsets that go back,
    // sample-to-chunk entries out of order) is left out: it answers nothing.
    void AddTrack(ByteView chunkOffsets, bool offsets64, ByteView samplesPerChunk, ByteView sampleSizes,
                  SampleStart start = SampleStart::unknown, SampleCoding coding = SampleCoding::unknown);
    // Every track of a movie box's payload (after its header): the tables of each `trak` found in
    // its `mdia`, `minf` and `stbl`.
    void AddMovieTracks(ByteView movie);

    // Whether [offset, offset + length) of the file is exactly one sample of a track.
    [[nodiscard]] bool IsSample(std::uint64_t offset, std::uint64_t length) const;
    // Whether the byte at `offset` of the file lies inside a sample of a track whose samples hold
    // no file (SampleCoding::other), and of no track whose samples may.
    [[nodiscard]] bool HoldsNoFileAt(std::uint64_t offset) const;
    [[nodiscard]] bool Empty() const { return tracks_.empty(); }

    // The samples of the tracks whose starts can be checked, merged in file order. It holds track
    // numbers, not the tracks: it is asked with the samples it was made from.
    class Walk {
    public:
        Walk() = default;
        explicit Walk(const MovieSamples& samples);
        // The next sample that starts at or after `from` (samples too short to check are passed);
        // false when there is none.
        bool Next(const MovieSamples& samples, std::uint64_t from, std::uint64_t& offset, std::uint64_t& size,
                  SampleStart& kind);

    private:
        struct Cursor {
            std::size_t track = 0;
            std::uint64_t chunk = 0;  // the next chunk to enter
            std::uint64_t run = 0;
            std::uint64_t sample = 0;  // number of the sample at `offset`
            std::uint64_t left = 0;    // samples of the current chunk from `offset` on
            std::uint64_t offset = 0;
            bool done = false;
        };
        static void Advance(const MovieSamples& samples, Cursor& c);
        static void Skip(const MovieSamples& samples, Cursor& c, std::uint64_t from);
        std::vector<Cursor> cursors_;
    };

private:
    struct Track {
        std::vector<std::uint8_t> chunkOffsets;  // the entries alone, 4 or 8 bytes each
        std::uint64_t chunks = 0;
        bool offsets64 = false;
        std::vector<std::uint8_t> runs;         // sample-to-chunk entries, 12 bytes each
        std::vector<std::uint64_t> runFirst;    // the number of the first sample of each entry's first chunk
        std::uint64_t constantSize = 0;         // every sample's size, or 0: each has its own
        std::vector<std::uint8_t> sizes;        // the sizes alone, 4 bytes each
        std::uint64_t samples = 0;
        SampleStart start = SampleStart::unknown;
        SampleCoding coding = SampleCoding::unknown;
    };

    // The samples of the chunk that holds the file's offset: the chunk's start, the number of its
    // first sample and how many it has; false where no chunk starts at or before the offset.
    struct ChunkAt {
        std::uint64_t start = 0;
        std::uint64_t first = 0;
        std::uint64_t count = 0;
    };
    [[nodiscard]] static bool FindChunk(const Track& t, std::uint64_t offset, ChunkAt& chunk);

    [[nodiscard]] static std::uint64_t SizeOf(const Track& t, std::uint64_t sample);

    [[nodiscard]] static bool Holds(const Track& t, std::uint64_t offset, std::uint64_t length);
    [[nodiscard]] static bool Inside(const Track& t, std::uint64_t offset);
    [[nodiscard]] static std::uint64_t ChunkOffset(const Track& t, std::uint64_t index);

    std::vector<Track> tracks_;
};

}  // namespace velmora::engine::formats::media
