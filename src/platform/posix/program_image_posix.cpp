/*
 * Returns empty vectors for both the version resource and the image headers.
 */
#include "platform/program_image.h"

namespace velmora::platform {

std::vector<std::uint8_t> OwnVersionResource() { return {}; }

std::vector<std::uint8_t> OwnImageHeaders() { return {}; }

}  // namespace velmora::platform
