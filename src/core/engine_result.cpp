/*
 * Turns status codes into language keys by table position, and Win32 errors into status codes by a
 * switch whose leftovers are tested against the device-lost list.
 */
#include "core/engine_result.h"

#include <algorithm>
#include <array>

namespace velmora::engine {

const char* ErrorKey(ErrorCode code) {
    // Entries stand in the order of ErrorCode's values, so a new code needs its key at the
    // matching index; the last entry doubles as the fallback.
    static constexpr std::array<const char*, 15> kKeys = {
        "engine.err.ok",           "engine.err.cancelled",     "engine.err.read_error",
        "engine.err.write_error",  "engine.err.access_denied", "engine.err.not_found",
        "engine.err.unsupported",  "engine.err.corrupt",       "engine.err.too_large",
        "engine.err.out_of_space", "engine.err.target_on_source", "engine.err.locked",
        "engine.err.verify_failed", "engine.err.device_removed", "engine.err.internal",
    };
    const auto index = static_cast<std::size_t>(code);
    return index < kKeys.size() ? kKeys[index] : kKeys.back();
}

}  // namespace velmora::engine

namespace velmora::engine::io {

bool IsDeviceLostError(std::uint32_t e) {
    static constexpr std::uint32_t kLost[] = {2, 3, 21, 53, 55, 59, 64, 433, 1006, 1110, 1112, 1167, 1617};
    return std::find(std::begin(kLost), std::end(kLost), e) != std::end(kLost);
}

ErrorCode ResultCodeFromWin32(std::uint32_t e) {
    switch (e) {
        case 0: return ErrorCode::ok;
        case 2: case 3: case 15: case 53: case 67: case 123: return ErrorCode::not_found;
        case 5: case 1314: return ErrorCode::access_denied;
        case 8: case 14: return ErrorCode::internal;
        case 32: case 33: return ErrorCode::locked;
        default: break;
    }
    // Only codes the switch left over get here, so 2, 3 and 53 never become device_removed but 21
    // does; 87 gives read_error, even after a failed write.
    return IsDeviceLostError(e) ? ErrorCode::device_removed : ErrorCode::read_error;
}

}  // namespace velmora::engine::io
