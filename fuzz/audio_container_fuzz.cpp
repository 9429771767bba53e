// Audio container modules fuzz harness (WAV, AIFF, Ogg, AMR, MIDI, M4A): the first byte picks the
// module, the rest is one carving candidate driven as in format_fuzz_support.h (header check,
// pieces, clone, finish, describe).
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "format_fuzz_support.h"

namespace {

// The selector byte's meaning is fixed, so that seeds keep pointing at their module.
constexpr const char* kAudioContainerModules[] = {"wav", "aiff", "ogg", "amr", "mid", "m4a"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    velmora::fuzz::FuzzFormat(kAudioContainerModules[data[0] % std::size(kAudioContainerModules)], data + 1, size - 1);
    return 0;
}
