/*
 * Pins how an engine outcome is translated: error code to text key, Win32 error to error code and
 * device-lost flag, and Win32 error to a Result that keeps the original number. The first two
 * tests run over tables and print the failing code, so a new mapping needs only a new row.
 */
#include "core/engine_result.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::engine {
namespace engine_result_test {

TEST(ErrorKey, KeysOfEveryCodeAndOutOfRangeValues) {
    struct Row { int code; const char* key; };
    const Row rows[] = {
        {0, "engine.err.ok"}, {1, "engine.err.cancelled"}, {2, "engine.err.read_error"},
        {3, "engine.err.write_error"}, {4, "engine.err.access_denied"}, {5, "engine.err.not_found"},
        {6, "engine.err.unsupported"}, {7, "engine.err.corrupt"}, {8, "engine.err.too_large"},
        {9, "engine.err.out_of_space"}, {10, "engine.err.target_on_source"}, {11, "engine.err.locked"},
        {12, "engine.err.verify_failed"}, {13, "engine.err.device_removed"}, {14, "engine.err.internal"},
        {15, "engine.err.internal"}, {200, "engine.err.internal"}, {255, "engine.err.internal"},
    };
    // Codes 15, 200 and 255 lie past the last named row and must still yield the internal key, so
    // a stray value cast to ErrorCode has a text.
    for (const Row& row : rows) {
        EXPECT_EQ(std::string(ErrorKey(static_cast<ErrorCode>(row.code))), row.key) << "code " << row.code;
    }
}

TEST(ResultCodeFromWin32, MappingTable) {
    struct Row { std::uint32_t win32; ErrorCode code; bool lost; };
    const Row rows[] = {
        {0, ErrorCode::ok, false},
        {1, ErrorCode::read_error, false},           // ERROR_INVALID_FUNCTION
        {2, ErrorCode::not_found, true},             // not_found row wins over device-lost
        {3, ErrorCode::not_found, true},
        {5, ErrorCode::access_denied, false},
        {8, ErrorCode::internal, false},
        {14, ErrorCode::internal, false},
        {15, ErrorCode::not_found, false},
        {21, ErrorCode::device_removed, true},
        {23, ErrorCode::read_error, false},          // ERROR_CRC: a bad sector, not a lost device
        {32, ErrorCode::locked, false},
        {33, ErrorCode::locked, false},
        {53, ErrorCode::not_found, true},
        {55, ErrorCode::device_removed, true},
        {59, ErrorCode::device_removed, true},
        {64, ErrorCode::device_removed, true},
        {67, ErrorCode::not_found, false},
        {123, ErrorCode::not_found, false},
        {433, ErrorCode::device_removed, true},
        {1006, ErrorCode::device_removed, true},
        {1110, ErrorCode::device_removed, true},
        {1112, ErrorCode::device_removed, true},
        {1167, ErrorCode::device_removed, true},
        {1314, ErrorCode::access_denied, false},
        {1617, ErrorCode::device_removed, true},
        {87, ErrorCode::read_error, false},
        {0xFFFFFFFFu, ErrorCode::read_error, false},
    };
    // The two answers are checked separately because neither follows from the other: 2, 3 and 53
    // are not_found and yet count as device loss, while 15, 67 and 123 are not_found only.
    for (const Row& row : rows) {
        EXPECT_EQ(io::ResultCodeFromWin32(row.win32), row.code) << "win32 " << row.win32;
        EXPECT_EQ(io::IsDeviceLostError(row.win32), row.lost) << "win32 " << row.win32;
    }
}

TEST(Result, SuccessCancellationAndWin32Detail) {
    EXPECT_TRUE(Result::Ok().ok());
    EXPECT_EQ(Result::Cancelled(), (Result{ErrorCode::cancelled, 0}));
    // 1167 is one of several numbers that map to device_removed. The detail keeps it unchanged, so
    // the specific cause survives the mapping.
    const Result r = io::ResultFromWin32(1167);
    EXPECT_EQ(r.code, ErrorCode::device_removed);
    EXPECT_EQ(r.detail, 1167u);
    EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace velmora::engine
