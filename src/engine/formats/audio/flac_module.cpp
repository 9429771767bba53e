// Native FLAC streams: "fLaC" and a valid STREAMINFO block, possibly behind an ID3v2 tag.
#include "engine/carve/format_registry.h"
#include "engine/formats/audio/audio_stream.h"

namespace velmora::engine::formats::audio {
namespace {

// Accepts a candidate as FLAC on the word of ProbeAudioStream and fills in its score, extension
// and title; the rest of the module's work is inherited from AudioStreamModule.
class FlacModule final : public AudioStreamModule {
public:
    FlacModule()
        : AudioStreamModule("flac", {"flac"}, {{'f', 'L', 'a', 'C'}, {'I', 'D', '3'}}, 64, 0x100000000ull) {}

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        AudioProbe probe;
        // MP3 files can open with the same ID3 tag, so that signature counts only once the probe
        // finds FLAC behind it.
        if (!ProbeAudioStream(data, length, probe) || probe.kind != AudioKind::flac || !probe.streamInfoValid) {
            return false;
        }
        match.score = 90;
        match.extension = "flac";
        match.name = probe.title;
        return true;
    }
};

const FlacModule flacModule;
const carve::FormatRegistration flacModuleRegistration(&flacModule);

}  // namespace
}  // namespace velmora::engine::formats::audio
