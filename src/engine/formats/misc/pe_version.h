#pragma once
// Names a carved executable after its version resource: the OriginalFilename (else the
// InternalName) string of its StringFileInfo block, read from the resource data the parser
// gathered; and tells the resources' data apart. Nothing here rejects a candidate.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/carve/format_module.h"

namespace velmora::engine::formats::misc {

// `resources` holds the resource section's bytes from the resource directory on, whose RVA is
// `resourceRva`; null when they were not gathered. Sets the match's extension to
// `imageExtension`, then name and extension from the version strings where they hold one.
// Whether the resource data entries (`resources` as above) name a resource of at least `length`
// bytes at `rva`: a file found there is one of the image's own resources.
[[nodiscard]] bool IsResourceData(const std::vector<std::uint8_t>& resources, std::uint32_t rva, std::uint64_t length);

void DescribeFromVersion(const std::vector<std::uint8_t>* resources, std::uint32_t resourceRva,
                         const std::string& imageExtension, carve::HeaderMatch& match);

}  // namespace velmora::engine::formats::misc
