#include "engine/io/vdisk/virtual_disk_file.h"

#include "core/engine_log.h"
#include "core/path.h"
#include "engine/io/read_past_cache.h"
#include "platform/device_handle.h"
#include "platform/local_path.h"
#include "platform/win32_errors.h"

namespace velmora::engine::io::detail {
namespace {

// A layer file on a device handle: reads carry explicit offsets and, on Windows, are overlapped
// on the calling thread's own event, so threads reading one layer at once never wait for each
// other. Reads go through the OS cache, but inside a PastCacheScope (the read engine narrowing a
// failed read down to single sectors), where the file's uncached twin serves them.
class HandleFile final : public VirtualDiskFile {
public:
    HandleFile(platform::DeviceHandle handle, std::uint64_t size) : handle_(std::move(handle)), size_(size) {}

    [[nodiscard]] std::uint64_t Size() const override { return size_; }

    [[nodiscard]] std::uint32_t ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        if (length == 0) return 0;
        if (ReadsPastCache()) return twin_.Read(handle_, size_, offset, buffer, length);
        return handle_.ReadAt(offset, buffer, length);
    }

private:
    platform::DeviceHandle handle_;
    std::uint64_t size_;
    UncachedTwin twin_;
};

VirtualDiskFileOpen Failed(std::uint32_t error) {
    VirtualDiskFileOpen out;
    out.result = ResultFromWin32(error);
    return out;
}

VirtualDiskFileOpen NotFound() {
    VirtualDiskFileOpen out;
    out.result = {ErrorCode::not_found, platform::win32err::kFileNotFound};
    return out;
}

}  // namespace

VirtualDiskFileOpen VirtualDiskFileFromHandle(platform::DeviceHandle handle, const platform::SourceNodeFacts& facts,
                                              const std::wstring& fallbackPath) {
    VirtualDiskFileOpen out;
    std::wstring final;
    if (handle.FinalPath(final) != 0 || final.empty()) final = fallbackPath;
    out.finalPath = core::StripLongPathPrefix(final);
    out.lastWriteTime = facts.lastWriteTime;
    out.volumeSerial = facts.volumeSerial;
    out.fileIndex = facts.fileIndex;
    out.file = std::make_shared<HandleFile>(std::move(handle), facts.size);
    return out;
}

VirtualDiskFileOpen OpenVirtualDiskFile(const std::wstring& path) {
    std::wstring full = path;
    if (path.rfind(L"\\\\?\\", 0) != 0 && path.rfind(L"\\\\.\\", 0) != 0) {
        if (std::wstring f = platform::FullPathName(path); !f.empty()) full = std::move(f);
    }
    platform::DeviceHandle handle;
    platform::SourceNodeFacts facts;
    const std::uint32_t e = platform::DeviceHandle::OpenSource(full, {}, handle, facts);
    if (facts.kind == platform::SourceNodeKind::Directory) return NotFound();
    if (e != 0) return Failed(e);
    return VirtualDiskFileFromHandle(std::move(handle), facts, core::StripLongPathPrefix(full));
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
    // Opened once, the file itself not followed, and judged by that handle: a link put in its
    // place after the walk shows as a link here, and a pipe never blocks the open.
    platform::DeviceHandle handle;
    platform::SourceNodeFacts facts;
    platform::SourceOpenOptions options;
    options.noFollow = true;
    const std::uint32_t e = platform::DeviceHandle::OpenSource(path, options, handle, facts);
    if (facts.kind == platform::SourceNodeKind::Link) return refuse(L"io: parent path refused (link on the way): ");
    if (e == platform::win32err::kNotSupported && facts.kind != platform::SourceNodeKind::File) {
        return refuse(L"io: parent refused (not a plain local file): ");
    }
    if (e != 0) return Failed(e);
    if (facts.kind != platform::SourceNodeKind::File || !facts.onLocalDrive) {
        return refuse(L"io: parent refused (not a plain local file): ");
    }
    return VirtualDiskFileFromHandle(std::move(handle), facts, {});
}

}  // namespace velmora::engine::io::detail
