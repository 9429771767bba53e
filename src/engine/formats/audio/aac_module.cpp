// AAC in ADTS frames. Seven bytes of sync and fields are common in other data, so a bare stream
// needs six matching frames; behind an ID3v2 tag two will do.
#include "engine/carve/format_registry.h"
#include "engine/formats/audio/audio_stream.h"

namespace velmora::engine::formats::audio {
namespace {

class AacModule final : public AudioStreamModule {
public:
    AacModule()
        : AudioStreamModule("aac", {"aac"}, {{0xFF, 0xF1}, {0xFF, 0xF9}, {0xFF, 0xF0}, {0xFF, 0xF8}, {'I', 'D', '3'}}, 1024,
                            0x80000000ull) {}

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
};

const AacModule aacModule;
const carve::FormatRegistration aacModuleRegistration(&aacModule);

}  // namespace
}  // namespace velmora::engine::formats::audio
