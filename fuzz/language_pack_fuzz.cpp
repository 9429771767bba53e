// Language pack texts: any bytes must parse into a pack, with every problem reported by line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/language_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora::app::PackProblems problems;
    const auto pack = velmora::app::ParsePackText(std::string_view(reinterpret_cast<const char*>(data), size), problems);
    if (!pack) std::abort();
    for (std::size_t line : problems.malformedLines) {
        if (line == 0 || line > size + 1) std::abort();
    }
    return 0;
}
