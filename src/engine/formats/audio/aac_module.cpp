// AAC in ADTS frames. Seven bytes of sync and fields are common in other data, so a bare stream
// needs six matching frames; behind an ID3v2 tag two will do.
#include <memory>

#include "engine/carve/format_registry.h"
#include "engine/formats/audio/audio_stream.h"

namespace velmora::engine::formats::audio {
namespace {

class AacModule final : public carve::IFormatModule {
public:
    AacModule() {
        d_.name = "aac";
        d_.category = carve::FormatCategory::audio;
        d_.key = "formats.aac";
        d_.extensions = {"aac"};
        d_.signatures = {{0, {0xFF, 0xF1}}, {0, {0xFF, 0xF9}}, {0, {0xFF, 0xF0}}, {0, {0xFF, 0xF8}}, {0, {'I', 'D', '3'}}};
        d_.headerWindow = 65536;
        d_.minSize = 1024;
        d_.maxSize = 0x80000000ull;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        AudioProbe probe;
        if (!ProbeAudioStream(data, length, probe) || probe.kind != AudioKind::adts) return false;
        if (probe.hasId3) {
            if (probe.frames < 2 && probe.broken) return false;
            match.score = 85;
        } else {
            if (probe.frames < 6) return false;
            match.score = 35;
        }
        match.extension = "aac";
        match.name = probe.title;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return CreateAudioStreamParser();
    }

private:
    carve::FormatDescriptor d_;
};

const AacModule module;
const carve::FormatRegistration registration(&module);

}  // namespace
}  // namespace velmora::engine::formats::audio
