#pragma once
// The one upper-case table behind every case-insensitive comparison of found names (name order,
// the index filter, the files page), the same on every platform: it is frozen data in the source
// tree, not the system's case tables, so a session sorts and filters alike wherever it is opened.
#include <array>
#include <cstdint>

namespace velmora::engine {

using UpperCaseTable = std::array<char16_t, 65536>;

// Built once per process on first use (thread-safe) and kept until the process ends. Unit 0 and
// the surrogates map to themselves; every other unit to its simple upper-case form.
[[nodiscard]] const UpperCaseTable& BuildUpperCaseTable();

[[nodiscard]] inline char16_t UpperCaseUnit(char16_t unit) { return BuildUpperCaseTable()[unit]; }

}  // namespace velmora::engine
