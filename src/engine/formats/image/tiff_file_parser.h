#pragma once
// The carving parser of TIFF-structured files (TIFF, BigTIFF and the camera raws on TIFF): it
// follows the whole IFD structure as the bytes arrive and ends the file after the furthest byte
// of its structure proper (header, IFDs, strips, tiles, thumbnails), stretched to out-of-line
// values (maker notes, profiles, XMP) that end close behind it.
#include <cstdint>
#include <memory>

#include "engine/carve/format_module.h"

namespace velmora::engine::formats::image {

class TiffWalker;

class TiffFileParser final : public carve::IFormatParser {
public:
    // `subtypeNaming`: Describe names a camera-raw subtype found from make and model.
    TiffFileParser(std::uint64_t maxSize, bool subtypeNaming);
    ~TiffFileParser() override;

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override;
    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override;
    [[nodiscard]] bool AcceptsNestedHeader(const carve::detail::ScanHit& nested) const override;
    [[nodiscard]] std::uint64_t DeclaredSize() const override;
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override;
    [[nodiscard]] std::uint64_t VouchedUntil() const override;
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length,
                                       carve::FormatCategory category) const override;
    // Unverified where a page the chain of directories points at is lost: what is kept ends
    // before it, but the file went on.
    [[nodiscard]] std::uint8_t EndConfidence() const override;
    void Describe(carve::HeaderMatch& match) override;

    // The walker's end so far (0 while it cannot be told), for parsers that embed this one.
    [[nodiscard]] std::uint64_t WalkerEnd() const;
    [[nodiscard]] bool Failed() const { return failed_; }

private:
    std::uint64_t maxSize_;
    bool subtypeNaming_;
    std::uint8_t header_[16] = {};
    std::uint64_t headerCount_ = 0;
    bool cr2_ = false;
    std::unique_ptr<TiffWalker> walker_;
    bool failed_ = false;
};

}  // namespace velmora::engine::formats::image
