#pragma once
// The recording date of an AVI header list's "IDIT" chunk as a dated name.
#include <cstdint>
#include <string>

namespace velmora::engine::formats::video {

// "VID_" + the date of an IDIT text: digit groups ("2008:03:10 15:04:43") or the C library's
// text form ("Mon Mar 10 15:04:43 2008"); empty when neither reads.
[[nodiscard]] std::wstring DatedNameFromIditText(const std::uint8_t* bytes, std::uint64_t length);

}  // namespace velmora::engine::formats::video
