/*
 * Recognises camera raws built on TIFF and hands them to the TIFF file parser. The constructor
 * fills the descriptor; CheckHeader probes the header, takes only the accepted raw kinds and sets
 * score, name and, where needed, extension; CreateParser passes on the descriptor's size limit.
 */
#include "engine/formats/raw/tiff_raw_module.h"

#include <algorithm>

#include "engine/formats/image/tiff_file_parser.h"

namespace velmora::engine::formats::raw {

TiffRawModule::TiffRawModule(std::string name, std::vector<std::string> extensions,
                             std::vector<image::TiffRawKind> accepted, std::uint8_t score, std::uint64_t maxSize)
    : accepted_(std::move(accepted)), score_(score) {
    // Built before the move below, which leaves name with unspecified content.
    d_.key = "formats." + name;
    d_.name = std::move(name);
    d_.category = carve::FormatCategory::camera_raw;
    d_.extensions = std::move(extensions);
    d_.signatures = {{0, {0x49, 0x49, 0x2A, 0x00}}, {0, {0x4D, 0x4D, 0x00, 0x2A}}};
    d_.headerWindow = 65536;
    d_.minSize = 65536;
    d_.maxSize = maxSize;
}

bool TiffRawModule::CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const {
    image::TiffHeaderInfo info;
    if (!image::ProbeTiff(data, length, info) || !info.ifd0Read || !info.hasImageData || info.header.bigTiff) {
        return false;
    }
    if (std::find(accepted_.begin(), accepted_.end(), info.kind) == accepted_.end()) return false;
    // Unsorted tags cost ten points, so 90 becomes 80; a score_ under 10 would wrap in the cast.
    match.score = info.tagsSorted ? score_ : static_cast<std::uint8_t>(score_ - 10);
    const std::string kindName = image::TiffRawKindName(info.kind);
    // Needs a non-empty extension list, as front() on an empty one is undefined.
    if (kindName != d_.extensions.front()) match.extension = kindName;
    match.name = info.name;
    return true;
}

std::unique_ptr<carve::IFormatParser> TiffRawModule::CreateParser(const carve::HeaderMatch&) const {
    return std::make_unique<image::TiffFileParser>(d_.maxSize, false);
}

}  // namespace velmora::engine::formats::raw
