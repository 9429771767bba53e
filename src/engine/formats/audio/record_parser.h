#pragma once
// The two requests the audio parsers make of the record base: a fresh record of n bytes, or the
// record just handed over extended to n bytes.
#include <cstdint>

#include "engine/formats/media/stream_parser.h"

namespace velmora::engine::formats::audio {

class RecordParser : public media::StreamParser {
protected:
    using media::StreamParser::StreamParser;

    std::uint8_t Ask(std::uint64_t n) {
        need = n;
        return carve::FeedResult::kMore;
    }
    std::uint8_t Extend(std::uint64_t n) {
        need = n;
        grow = true;
        return carve::FeedResult::kMore;
    }
};

}  // namespace velmora::engine::formats::audio
