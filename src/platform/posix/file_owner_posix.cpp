#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/file_owner.h"
#include "platform/posix/errno_map.h"
#include "platform/unicode/utf.h"
#include "platform/win32_errors.h"

namespace velmora::platform {

std::uint32_t GetFileOwnerId(std::wstring_view path, std::uint32_t& userId) {
    userId = 0;
    const std::string native = platform::WideToUtf8(path);
    struct stat st {};
    if (::lstat(native.c_str(), &st) != 0) return posix::LastWin32Error();
    userId = static_cast<std::uint32_t>(st.st_uid);
    return win32err::kSuccess;
}

std::uint32_t SetFileOwnerId(std::wstring_view path, std::uint32_t userId) {
    const std::string native = platform::WideToUtf8(path);
    if (::lchown(native.c_str(), static_cast<uid_t>(userId), static_cast<gid_t>(userId)) != 0) {
        return posix::LastWin32Error();
    }
    return win32err::kSuccess;
}

}  // namespace velmora::platform
