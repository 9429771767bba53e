#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/engine_log.h"
#include "core/path.h"
#include "engine/io/handle_device.h"
#include "engine/io/open_source.h"
#include "engine/io/vdisk/vhd_format.h"
#include "engine/io/virtual_disk.h"
#include "platform/device_handle.h"
#include "platform/file.h"
#include "platform/local_path.h"
#include "platform/win32_errors.h"

namespace velmora::engine::io {
namespace {

bool StartsWith(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

enum class Route : std::uint8_t { Direct, VirtualDisk };

struct Classification {
    Route route = Route::Direct;
    SourceKind kind = SourceKind::RawImage;
    std::uint64_t dataSize = 0;
    bool warnChecksum = false;
};

// Decides from the first and last bytes of the file how it is read.
Classification Classify(std::uint64_t fileSize, const std::vector<std::uint8_t>& head,
                        const std::vector<std::uint8_t>& tail) {
    Classification c;
    c.dataSize = fileSize;
    if (head.size() >= 8 && std::memcmp(head.data(), "vhdxfile", 8) == 0) {
        c.route = Route::VirtualDisk;
        c.kind = SourceKind::Vhdx;
        return c;
    }
    VhdFooterCheck footer;
    std::uint64_t footerBytes = 0;
    if (fileSize >= 512) {
        if (CheckVhdFooter(tail.data(), 512, footer)) {
            footerBytes = 512;
        } else if (CheckVhdFooter(tail.data() + 1, 511, footer)) {
            footerBytes = 511;
        }
    }
    if (footerBytes != 0) {
        const std::uint64_t withoutFooter = fileSize - footerBytes;
        if (footer.diskType == vdisk::kVhdDiskDynamic || footer.diskType == vdisk::kVhdDiskDifferencing) {
            c.route = Route::VirtualDisk;
            c.kind = SourceKind::Vhd;
        } else if (footer.diskType == vdisk::kVhdDiskFixed &&
                   (footer.checksumMatches || footer.currentSize == withoutFooter)) {
            c.kind = SourceKind::Vhd;
            c.dataSize = (footer.currentSize != 0 && footer.currentSize <= withoutFooter) ? footer.currentSize
                                                                                          : withoutFooter;
            c.warnChecksum = !footer.checksumMatches;
        }
        return c;
    }
    VhdFooterCheck copy;
    if (fileSize >= 1024 && CheckVhdFooter(head.data(), 512, copy) && copy.checksumMatches &&
        (copy.diskType == vdisk::kVhdDiskDynamic || copy.diskType == vdisk::kVhdDiskDifferencing)) {
        c.route = Route::VirtualDisk;
        c.kind = SourceKind::Vhd;
    }
    return c;
}

}  // namespace

OpenResult OpenPath(const std::wstring& path) {
    ThreadErrorModeGuard guard;
    if (path.empty()) return {nullptr, {ErrorCode::not_found, platform::win32err::kInvalidName}};
    std::wstring full = path;
    if (!StartsWith(path, L"\\\\?\\") && !StartsWith(path, L"\\\\.\\")) {
        if (std::wstring f = platform::FullPathName(path); !f.empty()) full = std::move(f);
    }
    if (platform::KindOfPath(full) == platform::PathKind::Directory) return {nullptr, {ErrorCode::not_found, 0}};

    platform::File file;
    if (const std::uint32_t e = platform::File::Open(full, {}, file); e != 0) return {nullptr, ResultFromWin32(e)};
    platform::FileDetails details;
    std::uint64_t fileSize = 0;
    if (std::uint32_t e = platform::GetFileDetails(file, details); e != 0 || (e = file.GetSize(fileSize)) != 0) {
        return {nullptr, ResultFromWin32(e)};
    }
    if (details.isDirectory) return {nullptr, {ErrorCode::not_found, 0}};

    const std::uint64_t probe = std::min<std::uint64_t>(512, fileSize);
    std::vector<std::uint8_t> head(512, 0), tail(512, 0);
    std::uint64_t got = 0;
    std::uint32_t e = file.ReadAt(0, head.data(), probe, got);
    if (e == 0 && got != probe) e = platform::win32err::kHandleEof;
    if (e == 0) {
        e = file.ReadAt(fileSize - probe, tail.data(), probe, got);
        if (e == 0 && got != probe) e = platform::win32err::kHandleEof;
    }
    if (e != 0) return {nullptr, ResultFromWin32(e)};

    const Classification c = Classify(fileSize, head, tail);
    if (c.route == Route::VirtualDisk) {
        file.Close();
        return detail::OpenVirtualDisk(full, detail::OpenVirtualDiskFile, detail::OpenParentFile);
    }

    std::wstring finalPath;
    if (file.GetFinalPath(finalPath) != 0 || finalPath.empty()) finalPath = full;
    finalPath = core::StripLongPathPrefix(finalPath);
    if (c.warnChecksum) {
        EngineLog(EngineLogLevel::Warn, L"io: fixed VHD footer checksum mismatch, opened anyway: " + full);
    }
    SourceInfo info;
    info.kind = c.kind;
    info.path = finalPath;
    info.displayName = std::wstring(core::FileNamePart(finalPath));
    info.id = ImageIdentity(finalPath, c.dataSize, details.lastWriteTime);
    info.parentKind = static_cast<std::uint32_t>(c.kind);
    info.parentPath = finalPath;
    platform::DeviceHandle handle;
    if (const std::uint32_t openError = platform::DeviceHandle::Open(full, false, handle); openError != 0) {
        return {nullptr, ResultFromWin32(openError)};
    }
    file.Close();
    auto device = std::make_shared<detail::HandleDevice>(std::move(handle), c.dataSize, 512, 512, false,
                                                         std::move(info));
    return {std::move(device), Result::Ok()};
}

}  // namespace velmora::engine::io
