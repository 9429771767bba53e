// MP3, AAC, FLAC and APE modules and the audio tag readers: the first byte picks the target, the
// rest is one carving candidate driven as in format_fuzz_support.h (header check, pieces, clone,
// finish, describe), or the bytes of a tag for the readers.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "engine/formats/audio/audio_tags.h"
#include "engine/formats/audio/flac_frame_scanner.h"
#include "format_fuzz_support.h"

namespace {

namespace audio = velmora::engine::formats::audio;

// The selector byte's meaning is fixed, so that seeds keep pointing at their target; the last
// entry stands for the tag readers.
constexpr const char* kTargets[] = {"mp3", "aac", "flac", "ape", "tags"};

bool Registered(const char* name) {
    for (const velmora::engine::carve::IFormatModule* m : velmora::engine::carve::FormatModules()) {
        if (m->Descriptor().name == name) return true;
    }
    return false;
}

// Each reader gets an exact heap copy, so that a read past its input is caught.
void FuzzTags(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> copy(data, data + size);
    const std::uint8_t* bytes = copy.empty() ? nullptr : copy.data();
    (void)audio::Id3v2Title(bytes, copy.size());
    (void)audio::VorbisCommentTitle(bytes, copy.size());
    (void)audio::RemoveUnsync(bytes, copy.size());
    if (copy.size() >= 128) (void)audio::Id3v1Title(bytes);
    audio::FlacStreamInfo info;
    info.channels = 2;
    info.bitsPerSample = 16;
    info.sampleRate = 44100;
    info.maxBlockSize = 65535;
    audio::FlacFrameHeader header;
    (void)audio::ParseFlacFrameHeader(bytes, copy.size(), info, header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t target = data[0] % std::size(kTargets);
    if (target == std::size(kTargets) - 1) {
        FuzzTags(data + 1, size - 1);
        return 0;
    }
    if (!Registered(kTargets[target])) return 0;
    velmora::fuzz::FuzzFormat(kTargets[target], data + 1, size - 1);
    return 0;
}
