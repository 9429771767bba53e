// Video container modules fuzz harness: the first byte picks the module, the rest is one carving
// candidate driven as in format_fuzz_support.h (header check, pieces, clone, finish, describe).
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "format_fuzz_support.h"

namespace {

// The selector byte's meaning is fixed, so that seeds keep pointing at their module.
constexpr const char* kVideoModules[] = {"mp4", "avi", "mkv", "mpg", "ts", "flv", "asf", "mxf", "rm"};

bool Registered(const char* name) {
    for (const velmora::engine::carve::IFormatModule* m : velmora::engine::carve::FormatModules()) {
        if (m->Descriptor().name == name) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const char* name = kVideoModules[data[0] % std::size(kVideoModules)];
    if (!Registered(name)) return 0;
    velmora::fuzz::FuzzFormat(name, data + 1, size - 1);
    return 0;
}
