// MPEG-4 audio (M4A, M4B audio books, M4P, F4A, F4B): ISO-BMFF files whose brands say audio,
// carved by the box walker in its audio mode, which leaves video and still-image brands to their
// own modules.
#include <memory>

#include "engine/carve/format_registry.h"
#include "engine/formats/video/bmff_walker.h"

namespace velmora::engine::formats::audio {
namespace {

class M4aModule final : public carve::IFormatModule {
public:
    M4aModule() {
        d_.name = "m4a";
        d_.category = carve::FormatCategory::audio;
        d_.key = "formats.m4a";
        d_.extensions = {"m4a", "m4b", "m4p", "f4a", "f4b"};
        d_.signatures = {{4, {'f', 't', 'y', 'p'}}};
        d_.headerWindow = 4096;
        d_.minSize = 1024;
        d_.maxSize = 0x400000000ull;  // 16 GiB
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        return video::CheckBmffHeader(data, length, video::kBmffAudio, match);
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return video::CreateBmffParser(video::kBmffAudio);
    }

private:
    carve::FormatDescriptor d_;
};

const M4aModule m4aModule;
const carve::FormatRegistration m4aModuleRegistration(&m4aModule);

}  // namespace
}  // namespace velmora::engine::formats::audio
