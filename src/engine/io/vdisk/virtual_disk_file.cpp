#include "engine/io/vdisk/virtual_disk_file.h"

#include "core/engine_log.h"
#include "core/path.h"
#include "platform/file.h"
#include "platform/local_path.h"
#include "platform/win32_errors.h"

namespace velmora::engine::io::detail {
namespace {

// A layer file on a platform file handle. Reads carry explicit offsets, so threads may share it.
class HandleFile final : public VirtualDiskFile {
public:
    HandleFile(platform::File file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

    [[nodiscard]] std::uint64_t Size() const override { return size_; }

    [[nodiscard]] std::uint32_t ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        if (length == 0) return 0;
        std::uint64_t got = 0;
        const std::uint32_t status = file_.ReadAt(offset, buffer, length, got);
        if (status != 0) return status;
        return got == length ? 0 : platform::win32err::kHandleEof;
    }

private:
    platform::File file_;
    std::uint64_t size_;
};

VirtualDiskFileOpen Failed(std::uint32_t error) {
    VirtualDiskFileOpen out;
    out.result = ResultFromWin32(error);
    return out;
}

// Fills the record of an opened file; the file is checked by the caller.
VirtualDiskFileOpen Describe(platform::File file, const platform::FileDetails& details, std::wstring fallback) {
    VirtualDiskFileOpen out;
    platform::FileIdentity identity;
    std::uint64_t size = 0;
    if (const std::uint32_t e = file.GetIdentity(identity); e != 0) return Failed(e);
    if (const std::uint32_t e = file.GetSize(size); e != 0) return Failed(e);
    std::wstring final;
    if (file.GetFinalPath(final) != 0 || final.empty()) final = std::move(fallback);
    out.finalPath = core::StripLongPathPrefix(final);
    out.lastWriteTime = details.lastWriteTime;
    out.volumeSerial = identity.volumeSerial;
    out.fileIndex = identity.fileIndex;
    out.file = std::make_shared<HandleFile>(std::move(file), size);
    return out;
}

}  // namespace

VirtualDiskFileOpen OpenVirtualDiskFile(const std::wstring& path) {
    std::wstring full = path;
    if (path.rfind(L"\\\\?\\", 0) != 0 && path.rfind(L"\\\\.\\", 0) != 0) {
        if (std::wstring f = platform::FullPathName(path); !f.empty()) full = std::move(f);
    }
    if (platform::KindOfPath(full) == platform::PathKind::Directory) {
        VirtualDiskFileOpen out;
        out.result = {ErrorCode::not_found, platform::win32err::kFileNotFound};
        return out;
    }
    platform::File file;
    if (const std::uint32_t e = platform::File::Open(full, {}, file); e != 0) return Failed(e);
    platform::FileDetails details;
    if (const std::uint32_t e = platform::GetFileDetails(file, details); e != 0) return Failed(e);
    if (details.isDirectory) {
        VirtualDiskFileOpen out;
        out.result = {ErrorCode::not_found, platform::win32err::kFileNotFound};
        return out;
    }
    return Describe(std::move(file), details, core::StripLongPathPrefix(full));
}

VirtualDiskFileOpen OpenParentFile(const std::wstring& path) {
    const auto refuse = [&](const wchar_t* message) {
        EngineLog(EngineLogLevel::Warn, std::wstring(message) + path);
        VirtualDiskFileOpen out;
        out.result = {ErrorCode::access_denied, platform::win32err::kAccessDenied};
        return out;
    };
    if (platform::LocalRootLength(path) == 0) return refuse(L"io: parent path refused (link on the way): ");
    switch (platform::WalkPathForLinks(path)) {
        case platform::PathWalk::Plain: break;
        case platform::PathWalk::LinkOnTheWay: return refuse(L"io: parent path refused (link on the way): ");
        case platform::PathWalk::Special: return refuse(L"io: parent refused (not a plain local file): ");
    }
    platform::File file;
    if (const std::uint32_t e = platform::File::Open(path, {}, file); e != 0) return Failed(e);
    platform::FileDetails details;
    if (const std::uint32_t e = platform::GetFileDetails(file, details); e != 0) return Failed(e);
    if (details.isDirectory || details.isLink || !details.isRegular || !details.onLocalDrive) {
        return refuse(L"io: parent refused (not a plain local file): ");
    }
    VirtualDiskFileOpen out = Describe(std::move(file), details, {});
    return out;
}

}  // namespace velmora::engine::io::detail
