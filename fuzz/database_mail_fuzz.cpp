// Database, mail and password-database module fuzz harness: the first byte picks the module, the
// rest is one carving candidate driven through CheckHeader, CreateParser, Feed in pieces, Finish,
// Describe and Clone (see format_fuzz_support.h).
#include <cstddef>
#include <cstdint>

#include "format_fuzz_support.h"

namespace {
const char* const kModules[] = {"sqlite", "dbf", "eml", "mbox", "mdb", "pst", "kdbx"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const char* name = kModules[data[0] % (sizeof(kModules) / sizeof(kModules[0]))];
    velmora::fuzz::FuzzFormat(name, data + 1, size - 1);
    return 0;
}
