// TIFF pictures (classic and BigTIFF). Camera raws on TIFF match the same signatures; their own
// modules score higher, and a raw found here is still marked as one from its make and model.
#include <cstdint>
#include <memory>

#include "engine/carve/format_registry.h"
#include "engine/formats/image/tiff_file_parser.h"
#include "engine/formats/image/tiff_structure.h"

namespace velmora::engine::formats::image {
namespace {

// The orf, rw2 and rwl kinds fall to the default: ClassifyTiffRaw gives them only for header
// magics other than 42 and 43, and the signatures below match just those two.
bool IsCameraRawOnTiff(TiffRawKind kind) {
    switch (kind) {
        case TiffRawKind::cr2:
        case TiffRawKind::nef:
        case TiffRawKind::nrw:
        case TiffRawKind::arw:
        case TiffRawKind::dng:
        case TiffRawKind::pef:
        case TiffRawKind::srw: return true;
        default: return false;
    }
}

class TiffModule final : public carve::IFormatModule {
public:
    TiffModule() {
        d_.name = "tif";
        d_.category = carve::FormatCategory::image;
        d_.key = "formats.tif";
        d_.extensions = {"tif", "tiff", "pef", "srw"};
        d_.signatures = {{0, {0x49, 0x49, 0x2A, 0x00}},
                         {0, {0x4D, 0x4D, 0x00, 0x2A}},
                         {0, {0x49, 0x49, 0x2B, 0x00}},
                         {0, {0x4D, 0x4D, 0x00, 0x2B}}};
        d_.headerWindow = 65536;
        d_.minSize = 128;
        d_.maxSize = 0x200000000ull;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        TiffHeaderInfo info;
        if (!ProbeTiff(data, length, info)) return false;
        if (info.ifd0Read && info.completeImage) {
            // Unsorted tags are tested first, so a raw with them gets 60 and not 70. With sorted
            // tags a complete camera raw gets 70 and a plain picture 80.
            match.score = !info.tagsSorted ? 60 : IsCameraRawOnTiff(info.kind) ? 70 : 80;
        } else {
            // Reached when IFD0 did not fit in the window, or when it was read but shows neither a
            // sized image nor SubIFDs.
            match.score = 45;
        }
        if (info.kind != TiffRawKind::tif) {
            match.extension = TiffRawKindName(info.kind);
            match.category = carve::FormatCategory::camera_raw;
        }
        match.name = info.name;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<TiffFileParser>(d_.maxSize, true);
    }

private:
    carve::FormatDescriptor d_;
};

// Statics of one file are constructed in the order they are defined, so the module is complete
// before the registration gets its address.
const TiffModule tiffModule;
const carve::FormatRegistration tiffModuleRegistration(&tiffModule);

}  // namespace
}  // namespace velmora::engine::formats::image
