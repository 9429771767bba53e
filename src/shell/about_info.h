#pragma once
// The build facts the about page shows, read from the program's own version resource and image
// headers. Both are parsed as untrusted bytes: a truncated or foreign resource gives no version,
// a damaged header no date.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velmora::shell {

// "major.minor.build" from the first fixed version record (signature 0xFEEF04BD at a 4-byte
// aligned offset, with its 52 bytes inside the resource); empty when there is none.
[[nodiscard]] std::wstring VersionFromResource(std::span<const std::uint8_t> resource);

// The link time stamp (seconds since 1970 UTC) of a PE image's file header; none when the DOS or
// PE signature is missing, the header lies outside the bytes, or the stamp is 0.
[[nodiscard]] std::optional<std::uint32_t> LinkTimeOfImage(std::span<const std::uint8_t> image);

// "YYYY.MM.DD" of the stamp in local time; empty when it cannot be converted.
[[nodiscard]] std::wstring BuildDateText(std::uint32_t secondsSince1970);

// The version line: "Version {0} ({1})", each part "Unknown" when empty.
[[nodiscard]] std::wstring VersionLine(const std::wstring& version, const std::wstring& date);

}  // namespace velmora::shell
