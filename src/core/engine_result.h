#pragma once
// The status every engine operation returns, and its mapping from Win32 error codes.
#include <cstdint>

namespace velmora::engine {

enum class ErrorCode : std::uint8_t {
    ok = 0,
    cancelled = 1,
    read_error = 2,
    write_error = 3,
    access_denied = 4,
    not_found = 5,
    unsupported = 6,
    corrupt = 7,
    too_large = 8,
    out_of_space = 9,
    target_on_source = 10,
    locked = 11,
    verify_failed = 12,
    device_removed = 13,
    internal = 14,
};

// A code plus a detail; the detail is the Win32 error of the failing call when there was one
// (the write-safety layer also stores its own details, with bit 29 set).
struct [[nodiscard]] Result {
    ErrorCode code = ErrorCode::ok;
    std::uint32_t detail = 0;

    [[nodiscard]] bool ok() const { return code == ErrorCode::ok; }
    bool operator==(const Result&) const = default;

    static Result Ok() { return {}; }
    static Result Cancelled() { return {ErrorCode::cancelled, 0}; }
    static Result Error(ErrorCode code, std::uint32_t detail = 0) { return {code, detail}; }
};

// The language key of a code ("engine.err.ok" ...); values above 14 give "engine.err.internal".
[[nodiscard]] const char* ErrorKey(ErrorCode code);

}  // namespace velmora::engine

namespace velmora::engine::io {

// Win32 error -> engine error code, first matching rule: 0 ok; file/path/drive/net-name/name
// not found -> not_found; access denied, privilege -> access_denied; out of memory -> internal;
// sharing/lock violations -> locked; any device-lost code -> device_removed; else read_error.
[[nodiscard]] ErrorCode ResultCodeFromWin32(std::uint32_t win32Error);

// True for the thirteen codes that mean the device or medium went away; read loops stop on
// them instead of salvaging. 2, 3 and 53 are here too, though the mapping above says not_found.
[[nodiscard]] bool IsDeviceLostError(std::uint32_t win32Error);

// A Result from a failed Win32 call: its mapped code with the error as detail.
[[nodiscard]] inline Result ResultFromWin32(std::uint32_t win32Error) {
    return Result{ResultCodeFromWin32(win32Error), win32Error};
}

}  // namespace velmora::engine::io
