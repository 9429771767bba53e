/*
 * Names Win32 error codes as plain integers without needing windows.h. The values equal those of
 * the system's own ERROR_ constants, so a GetLastError result can be returned or compared without
 * conversion. They must therefore never be renumbered.
 */
#pragma once
// Win32 error codes: the one error vocabulary of the platform layer on every OS.
// The posix side maps errno onto these (see posix/errno_map.cpp), so results,
// logs and the engine's rules read the same on Linux and Windows.
#include <cstdint>

namespace velmora::platform::win32err {

inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kInvalidFunction = 1;
inline constexpr std::uint32_t kFileNotFound = 2;
// Windows reports 3 when a folder on the way is missing and 2 when only the last name is, so a
// test for a missing file often needs both.
inline constexpr std::uint32_t kPathNotFound = 3;
inline constexpr std::uint32_t kTooManyOpenFiles = 4;
inline constexpr std::uint32_t kAccessDenied = 5;
// Also the answer of TargetHandle's methods when they are called without an open handle.
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kNotEnoughMemory = 8;
inline constexpr std::uint32_t kOutOfMemory = 14;
inline constexpr std::uint32_t kInvalidDrive = 15;
inline constexpr std::uint32_t kNotSameDevice = 17;
inline constexpr std::uint32_t kWriteProtect = 19;
inline constexpr std::uint32_t kNotReady = 21;
inline constexpr std::uint32_t kCrc = 23;
inline constexpr std::uint32_t kSeek = 25;
inline constexpr std::uint32_t kWriteFault = 29;
inline constexpr std::uint32_t kReadFault = 30;
inline constexpr std::uint32_t kGenFailure = 31;
inline constexpr std::uint32_t kSharingViolation = 32;
inline constexpr std::uint32_t kLockViolation = 33;
// TargetHandle::ReadAt turns this code into success with zero bytes done, so its callers do not
// see it.
inline constexpr std::uint32_t kHandleEof = 38;
inline constexpr std::uint32_t kHandleDiskFull = 39;
inline constexpr std::uint32_t kNotSupported = 50;
inline constexpr std::uint32_t kBadNetPath = 53;
inline constexpr std::uint32_t kDevNotExist = 55;
inline constexpr std::uint32_t kUnexpNetErr = 59;
inline constexpr std::uint32_t kNetNameDeleted = 64;
inline constexpr std::uint32_t kBadNetName = 67;
inline constexpr std::uint32_t kFileExists = 80;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kBrokenPipe = 109;
// Windows has two codes for a full disk, this and kHandleDiskFull (39); a check for lack of space
// must accept both.
inline constexpr std::uint32_t kDiskFull = 112;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kInvalidName = 123;
inline constexpr std::uint32_t kNegativeSeek = 131;
inline constexpr std::uint32_t kDirNotEmpty = 145;
inline constexpr std::uint32_t kBusy = 170;
// CreateDirectoryW reports an existing name with 183, while CreateFileW with CREATE_NEW reports 80
// (kFileExists).
inline constexpr std::uint32_t kAlreadyExists = 183;
inline constexpr std::uint32_t kFilenameExcedRange = 206;
inline constexpr std::uint32_t kFileTooLarge = 223;
inline constexpr std::uint32_t kDirectory = 267;
inline constexpr std::uint32_t kNoSuchDevice = 433;
inline constexpr std::uint32_t kOperationAborted = 995;
// Not a failure: an overlapped operation has started and will finish later.
inline constexpr std::uint32_t kIoPending = 997;
inline constexpr std::uint32_t kFileInvalid = 1006;
inline constexpr std::uint32_t kMediaChanged = 1110;
inline constexpr std::uint32_t kNoMediaInDrive = 1112;
inline constexpr std::uint32_t kIoDevice = 1117;
inline constexpr std::uint32_t kDeviceNotConnected = 1167;
inline constexpr std::uint32_t kInvalidOwner = 1307;
inline constexpr std::uint32_t kPrivilegeNotHeld = 1314;
inline constexpr std::uint32_t kDeviceRemoved = 1617;
inline constexpr std::uint32_t kCantResolveFilename = 1921;
// The only entry out of numeric order.
inline constexpr std::uint32_t kTimeout = 1460;

}  // namespace velmora::platform::win32err
