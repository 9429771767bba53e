#pragma once
// Where a file's samples may hold a picture of their own, kept to answer for a file found among them
// after the file's structure went on past them (IFormatParser::Holds): runs of samples of a coding
// that may (pictures, or not known), with the samples of codings that cannot between them.
#include <cstdint>
#include <vector>

#include "engine/formats/media/movie_samples.h"

namespace velmora::engine::formats::media {

class SampleRuns {
public:
    // The samples [from, until) of the file, of `coding`, after every one noted before. What lies
    // between two of a coding that may hold a picture with none of another coding between them
    // joins their run: a header there is no sample, and never asked about.
    void Note(std::uint64_t from, std::uint64_t until, SampleCoding coding);
    // Whether the byte at `offset` may lie in a sample that holds a picture: inside a run, or
    // anywhere once more runs came than are kept.
    [[nodiscard]] bool MayHoldAt(std::uint64_t offset) const;

private:
    struct Run {
        std::uint64_t from = 0;
        std::uint64_t until = 0;
    };

    std::vector<Run> runs_;
    bool overflow_ = false;
    bool lastMayHold_ = false;  // the samples noted last may hold a picture
};

}  // namespace velmora::engine::formats::media
