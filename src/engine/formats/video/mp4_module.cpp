// MP4, QuickTime MOV, 3GP, 3G2, M4V and F4V video: the ISO-BMFF walker in video mode.
#include <memory>

#include "engine/carve/format_registry.h"
#include "engine/formats/video/bmff_walker.h"

namespace velmora::engine::formats::video {
namespace {

// Registers the ISO-BMFF video family as one carving format: the descriptor supplies signatures
// and size limits, while header checks and parsing go to the shared BMFF code, both in kBmffVideo
// mode.
class Mp4Module final : public carve::IFormatModule {
public:
    Mp4Module() {
        d_.name = "mp4";
        d_.category = carve::FormatCategory::video;
        d_.key = "formats.mp4";
        d_.extensions = {"mp4", "mov", "m4v", "3gp", "3g2", "f4v", "m4a"};
        for (const char* type : {"ftyp", "moov", "mdat", "wide", "free", "skip", "pnot"}) {
            // A box starts with a 32-bit size, so its type sits at offset 4; the pointer pair
            // takes the four letters without the terminating null.
            d_.signatures.push_back({4, {type, type + 4}});
        }
        d_.headerWindow = 4096;
        d_.minSize = 1024;
        d_.maxSize = kBmffMaxSize;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        return CheckBmffHeader(data, length, kBmffVideo, match);
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return CreateBmffParser(kBmffVideo);
    }

private:
    carve::FormatDescriptor d_;
};

// Must stay above the registration, which takes its address: objects in one source file are
// constructed in order of definition.
const Mp4Module mp4Module;
const carve::FormatRegistration mp4ModuleRegistration(&mp4Module);

}  // namespace
}  // namespace velmora::engine::formats::video
