# cmake -DINPUT=<pack> -DOUTPUT=<cpp> -DID=<resource id> -P EmbedLanguagePack.cmake
# Writes the pack's bytes as a constant array that the platform loader finds by id.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
"// Generated from ${INPUT}; edit the pack, not this file.
#include <cstddef>

namespace velmora::platform::embedded {

// One spare byte keeps the array valid when a pack is empty; the size excludes it.
extern const unsigned char kLanguagePack${ID}[] = {
    ${bytes}0x00};
extern const std::size_t kLanguagePack${ID}Size = ${size};

}  // namespace velmora::platform::embedded
")
