#pragma once
// The camera raws on TIFF (ARW, CR2, DNG, NEF, ORF, PEF, SRW): one module per family, each
// claiming the TIFF raw kinds its make and tags reveal, scored above the plain TIFF module so that
// the engine gives a raw file to its own module.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/carve/format_module.h"
#include "engine/formats/image/tiff_structure.h"

namespace velmora::engine::formats::raw {

class TiffRawModule : public carve::IFormatModule {
public:
    TiffRawModule(std::string name, std::vector<std::string> extensions, std::vector<image::TiffRawKind> accepted,
                  std::uint8_t score, std::uint64_t maxSize);

    const carve::FormatDescriptor& Descriptor() const override { return d_; }
    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override;
    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch& match) const override;

protected:
    // For the families whose files start otherwise than a plain TIFF.
    void ReplaceSignatures(std::vector<carve::FormatSignature> signatures) { d_.signatures = std::move(signatures); }

private:
    carve::FormatDescriptor d_;
    std::vector<image::TiffRawKind> accepted_;
    std::uint8_t score_;
};

}  // namespace velmora::engine::formats::raw
