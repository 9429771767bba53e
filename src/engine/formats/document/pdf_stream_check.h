#pragma once
// What a parser expecting foreign data (repair's) can check of a PDF stream's bytes: a stream whose
// first filter is FlateDecode must inflate to its end inside the declared length, its Adler-32
// matching, and a stream without filter that begins as text must stay text. A DCTDecode stream
// goes through the JPEG parser, which finds where foreign bytes break its coded data but cannot
// verify a join inside it. A join that lands in such data, or in any other (fonts, binary
// samples), is not verified, so the check also tells whether some data went unchecked.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/inflate.h"
#include "engine/carve/format_module.h"

namespace velmora::engine::formats::pdf {

class StreamCheck {
public:
    enum class Kind : std::uint8_t { none, flate, text, jpeg };
    enum class Filter : std::uint8_t { none, flate, dct, other };

    StreamCheck() = default;
    StreamCheck(const StreamCheck& other);
    StreamCheck& operator=(const StreamCheck&) = delete;

    // A stream's data of `length` bytes follows, decoded first by `filter`.
    void Begin(Filter filter, std::uint64_t length);
    // False when the bytes cannot belong to the stream; `damage` is then the offset in the stream
    // data where the foreign bytes may begin.
    [[nodiscard]] bool Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t& damage);
    // At the declared end: false when the data did not end as its filter says.
    [[nodiscard]] bool End(std::uint64_t& damage);
    // Some stream data so far could not be checked.
    [[nodiscard]] bool Unchecked() const { return unchecked_; }

private:
    [[nodiscard]] bool FeedFlate(const std::uint8_t* data, std::uint64_t count, std::uint64_t& damage);
    [[nodiscard]] bool Flush(std::uint64_t& damage);
    [[nodiscard]] bool FeedJpeg(const std::uint8_t* data, std::uint64_t count, std::uint64_t& damage);
    void DropDecoder();
    core::InflateStream::Sink AdlerSink();

    Kind kind_ = Kind::none;
    std::uint64_t taken_ = 0;  // bytes of this stream's data checked
    std::vector<std::uint8_t> held_;  // bytes given one at a time, checked together
    std::uint8_t header_[2] = {};
    std::optional<core::InflateStream> decoder_;
    std::unique_ptr<carve::IFormatParser> jpeg_;
    std::uint32_t adler_ = 1;
    std::uint32_t trailer_ = 0;
    std::uint32_t trailerBytes_ = 0;
    bool ended_ = false;       // the zlib stream ended and its checksum matched
    bool unchecked_ = false;
};

}  // namespace velmora::engine::formats::pdf
