// Picture and camera-raw modules fuzz harness: the first byte picks the module, the rest is one
// carving candidate driven as in format_fuzz_support.h (header check, pieces, clone, finish,
// describe).
#include <cstddef>
#include <cstdint>

#include "format_fuzz_support.h"

namespace {

constexpr const char* kPictureModules[] = {"gif",  "webp", "ico", "psd", "svg", "jxl", "tif",
                                           "arw",  "cr2",  "dng", "nef", "orf", "pef", "srw",
                                           "heic", "avif", "cr3", "raf", "rw2", "x3f"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora::fuzz::FuzzSelected(kPictureModules, data, size);
    return 0;
}
