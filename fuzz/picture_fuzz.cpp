// Picture and camera-raw modules fuzz harness: the first byte picks the module, the rest is one
// carving candidate driven as in format_fuzz_support.h (header check, pieces, clone, finish,
// describe).
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "format_fuzz_support.h"

namespace {

// The selector byte's meaning is fixed, so that seeds keep pointing at their module; modules not
// registered in this build are passed over.
constexpr const char* kPictureModules[] = {"gif", "webp", "ico", "psd", "svg",  "jxl", "tif",
                                           "arw", "cr2",  "dng", "nef", "orf",  "pef", "srw",
                                           "heic", "avif", "cr3", "raf", "rw2", "x3f"};

bool Registered(const char* name) {
    for (const velmora::engine::carve::IFormatModule* m : velmora::engine::carve::FormatModules()) {
        if (m->Descriptor().name == name) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const char* name = kPictureModules[data[0] % std::size(kPictureModules)];
    if (!Registered(name)) return 0;
    velmora::fuzz::FuzzFormat(name, data + 1, size - 1);
    return 0;
}
