/*
 * Checks the translation of errno values in two stages: first to a Win32 error number, then from
 * that number to the engine's own result code. One table drives both, so a changed number shows up
 * together with the result code it would lead to.
 */
#include "platform/posix/errno_map.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/engine_result.h"

namespace velmora::platform::posix {
namespace errno_map_test {

TEST(ErrnoMap, NearestWin32Codes) {
    struct Row { int error; std::uint32_t win32; engine::ErrorCode engine; };
    // Different errno values may share a result: EACCES and EPERM both become 5, while ENODEV,
    // ENXIO and ENOMEDIUM keep separate numbers yet all end as device_removed.
    const Row rows[] = {
        {0, 0, engine::ErrorCode::ok},
        {ENOENT, 2, engine::ErrorCode::not_found},
        {ENOTDIR, 3, engine::ErrorCode::not_found},
        {EACCES, 5, engine::ErrorCode::access_denied},
        {EPERM, 5, engine::ErrorCode::access_denied},
        {ENOMEM, 8, engine::ErrorCode::internal},
        {EIO, 23, engine::ErrorCode::read_error},          // a bad sector reads like ERROR_CRC
        {ENODEV, 55, engine::ErrorCode::device_removed},
        {ENXIO, 1167, engine::ErrorCode::device_removed},
        {ENOMEDIUM, 1112, engine::ErrorCode::device_removed},
        {ETXTBSY, 32, engine::ErrorCode::locked},
        {EEXIST, 80, engine::ErrorCode::read_error},
        {ENOSPC, 112, engine::ErrorCode::read_error},
        {EROFS, 19, engine::ErrorCode::read_error},
        {EOPNOTSUPP, 50, engine::ErrorCode::read_error},
        {12345, 31, engine::ErrorCode::read_error},        // unknown -> ERROR_GEN_FAILURE
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Win32ErrorFromErrno(row.error), row.win32) << "errno " << row.error;
        // Feeds the first stage's output into the second, as with EIO, which becomes 23 and then
        // read_error.
        EXPECT_EQ(engine::io::ResultCodeFromWin32(Win32ErrorFromErrno(row.error)), row.engine) << "errno " << row.error;
    }
}

}  // namespace
}  // namespace velmora::platform::posix
