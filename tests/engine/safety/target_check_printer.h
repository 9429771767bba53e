#pragma once
// Verdicts printed as "{code, detail}" in failure messages.
#include <ostream>

#include "engine/safety/target_check.h"

namespace velmora::engine::safety {

inline void PrintTo(const TargetCheckResult& result, std::ostream* out) {
    *out << "{" << int(result.code) << ", " << result.detail << "}";
}

}  // namespace velmora::engine::safety
