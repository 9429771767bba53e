#pragma once
// The parser of formats whose header states the file's total length. The base decides where the
// file ends (exactly at the stated length); a derived parser only inspects the bytes that lie
// inside that length and judges the whole once it has arrived. Bytes fed past the length are
// counted but never shown to the hooks, and an incomplete file is never kept at a guessed length.
#include <cstdint>

#include "engine/carve/format_module.h"

namespace velmora::engine::formats::misc {

class SizedParser : public carve::IFormatParser {
public:
    // `knownSize` is the HeaderMatch size; modules create this parser only when it is not 0.
    explicit SizedParser(std::uint64_t knownSize) : knownSize_(knownSize) {}
    ~SizedParser() override = default;

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override;

protected:
    // The next `count` bytes of the file from `fileOffset` on; false rejects the candidate.
    virtual bool OnBytes(std::uint64_t fileOffset, const std::uint8_t* data, std::uint64_t count) {
        (void)fileOffset;
        (void)data;
        (void)count;
        return true;
    }
    // Once, when every byte of the known size has been seen; false rejects the candidate.
    virtual bool Validate() { return true; }

    [[nodiscard]] std::uint64_t KnownSize() const { return knownSize_; }

private:
    std::uint64_t knownSize_;
    std::uint64_t fed_ = 0;
    bool rejected_ = false;
    bool completed_ = false;  // Validate has run and accepted
};

}  // namespace velmora::engine::formats::misc
