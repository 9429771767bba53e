// MPEG audio (MPEG-1, 2 and 2.5, layers I to III). Bare frame headers are weak evidence: a run of
// four matching frames without a VBR header scores low, while frames behind an ID3v2 tag or with
// a "Xing", "Info" or "VBRI" header are taken as sure.
#include "engine/carve/format_registry.h"
#include "engine/formats/audio/audio_stream.h"

namespace velmora::engine::formats::audio {
namespace {

class Mp3Module final : public AudioStreamModule {
public:
    Mp3Module()
        : AudioStreamModule("mp3", {"mp3", "mp2", "mp1"},
                            {{'I', 'D', '3'}, {0xFF, 0xFB}, {0xFF, 0xFA}, {0xFF, 0xF3}, {0xFF, 0xF2}, {0xFF, 0xE3},
                             {0xFF, 0xE2}, {0xFF, 0xFD}, {0xFF, 0xFC}, {0xFF, 0xF5}, {0xFF, 0xF4}},
                            1024, 0x40000000ull) {}

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        AudioProbe probe;
        if (!ProbeAudioStream(data, length, probe)) return false;
        if (probe.hasId3) {
            if (probe.kind == AudioKind::adts || probe.kind == AudioKind::flac) return false;
            if (probe.kind == AudioKind::mpeg) {
                if (probe.frames < 2 && probe.broken) return false;
                match.score = 85;
                match.extension = MpegLayerExtension(probe.layer);
            } else {
                // The tag fills the window: what follows it is unknown yet.
                match.score = 60;
                match.extension.clear();
            }
        } else {
            if (probe.kind != AudioKind::mpeg || probe.frames < 4) return false;
            match.score = probe.hasVbrHeader ? 85 : 30;
            match.extension = MpegLayerExtension(probe.layer);
        }
        match.name = probe.title;
        return true;
    }
};

const Mp3Module mp3Module;
const carve::FormatRegistration mp3ModuleRegistration(&mp3Module);

}  // namespace
}  // namespace velmora::engine::formats::audio
