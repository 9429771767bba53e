// Native FLAC streams: "fLaC" and a valid STREAMINFO block, possibly behind an ID3v2 tag.
#include <memory>

#include "engine/carve/format_registry.h"
#include "engine/formats/audio/audio_stream.h"

namespace velmora::engine::formats::audio {
namespace {

class FlacModule final : public carve::IFormatModule {
public:
    FlacModule() {
        d_.name = "flac";
        d_.category = carve::FormatCategory::audio;
        d_.key = "formats.flac";
        d_.extensions = {"flac"};
        d_.signatures = {{0, {'f', 'L', 'a', 'C'}}, {0, {'I', 'D', '3'}}};
        d_.headerWindow = 65536;
        d_.minSize = 64;
        d_.maxSize = 0x100000000ull;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        AudioProbe probe;
        if (!ProbeAudioStream(data, length, probe) || probe.kind != AudioKind::flac || !probe.streamInfoValid) {
            return false;
        }
        match.score = 90;
        match.extension = "flac";
        match.name = probe.title;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return CreateAudioStreamParser();
    }

private:
    carve::FormatDescriptor d_;
};

const FlacModule module;
const carve::FormatRegistration registration(&module);

}  // namespace
}  // namespace velmora::engine::formats::audio
