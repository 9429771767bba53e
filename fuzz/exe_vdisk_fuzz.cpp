// Executable, torrent and virtual-disk modules fuzz harness: the first byte picks the module by
// its code (any other value picks one by remainder), the rest is one carving candidate driven
// through CheckHeader, CreateParser, Feed in pieces, Finish and Describe (format_fuzz_support.h).
#include <cstddef>
#include <cstdint>

#include "format_fuzz_support.h"

namespace {

struct Target {
    char code;
    const char* module;
};
constexpr Target kTargets[] = {{'D', "vhd"}, {'X', "vhdx"}, {'K', "vmdk"}, {'T', "torrent"}, {'M', "exe"}};
constexpr std::size_t kTargetCount = sizeof kTargets / sizeof kTargets[0];

const char* Pick(std::uint8_t code) {
    for (const Target& t : kTargets) {
        if (static_cast<std::uint8_t>(t.code) == code) return t.module;
    }
    return kTargets[code % kTargetCount].module;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    velmora::fuzz::FuzzFormat(Pick(data[0]), data + 1, size - 1);
    return 0;
}
