#pragma once
// Where the samples of an ISO base media movie lie, from each track's sample tables: the chunk
// offsets (`stco` or `co64`), the samples of each chunk (`stsc`) and each sample's size (`stsz`).
// The tables are kept as their bytes (they are parts of the movie box, whose size the walker
// bounds) with one number per sample-to-chunk entry, and searched when asked: a carved movie is
// asked about the few whole files found inside its media data, whether each is exactly one of its
// samples (a Motion-JPEG frame, an audiobook's chapter picture).
#include <cstdint>
#include <vector>

#include "engine/base/byte_view.h"

namespace velmora::engine::formats::media {

class MovieSamples {
public:
    // One track's tables, each the payload after its box header (version and flags first). A track
    // whose tables disagree with themselves (entries past the table, chunk offsets that go back,
    // sample-to-chunk entries out of order) is left out: it answers nothing.
    void AddTrack(ByteView chunkOffsets, bool offsets64, ByteView samplesPerChunk, ByteView sampleSizes);
    // Every track of a movie box's payload (after its header): the tables of each `trak` found in
    // its `mdia`, `minf` and `stbl`.
    void AddMovieTracks(ByteView movie);

    // Whether [offset, offset + length) of the file is exactly one sample of a track.
    [[nodiscard]] bool IsSample(std::uint64_t offset, std::uint64_t length) const;
    [[nodiscard]] bool Empty() const { return tracks_.empty(); }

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
    };

    [[nodiscard]] static bool Holds(const Track& t, std::uint64_t offset, std::uint64_t length);
    [[nodiscard]] static std::uint64_t ChunkOffset(const Track& t, std::uint64_t index);

    std::vector<Track> tracks_;
};

}  // namespace velmora::engine::formats::media
