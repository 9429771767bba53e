// gzip module fuzz harness: the input is one carving candidate (see format_fuzz_support.h).
#include <cstddef>
#include <cstdint>

#include "format_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora::fuzz::FuzzFormat("gz", data, size);
    return 0;
}
