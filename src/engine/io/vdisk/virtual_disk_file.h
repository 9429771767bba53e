#pragma once
// The file under one layer of a virtual-disk chain, and the hooks that open such files.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/engine_result.h"
#include "platform/device_handle.h"

namespace velmora::engine::io::detail {

// A layer file, read at explicit offsets from any thread.
class VirtualDiskFile {
public:
    virtual ~VirtualDiskFile() = default;
    // The file size in bytes, taken when the file was opened.
    [[nodiscard]] virtual std::uint64_t Size() const = 0;
    // 0 when every byte arrived; 38 when the file ended first; any other Win32 code as the system
    // reports it. After a failure the buffer contents are undefined.
    [[nodiscard]] virtual std::uint32_t ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length) = 0;
};

// What a file-open hook answers.
struct VirtualDiskFileOpen {
    std::shared_ptr<VirtualDiskFile> file;  // empty on failure
    std::wstring finalPath;                 // the path the system reports for the open file; may be empty
    std::uint64_t lastWriteTime = 0;        // FILETIME
    std::uint64_t volumeSerial = 0;
    std::uint64_t fileIndex = 0;
    Result result;
};

using FileOpenHook = std::function<VirtualDiskFileOpen(const std::wstring&)>;

// A layer file over a handle that is already open (the chosen file, opened and classified once):
// the final path comes from the handle, `fallbackPath` when the system tells none.
[[nodiscard]] VirtualDiskFileOpen VirtualDiskFileFromHandle(platform::DeviceHandle handle,
                                                            const platform::SourceNodeFacts& facts,
                                                            const std::wstring& fallbackPath);

// The hook for the file that was chosen: opens it for reading when it is a regular file or a
// block device (never waiting on a FIFO).
[[nodiscard]] VirtualDiskFileOpen OpenVirtualDiskFile(const std::wstring& path);

// The hook for parent files: refuses paths without a local root, links and junctions on the way,
// directories and files that are not on a local drive.
[[nodiscard]] VirtualDiskFileOpen OpenParentFile(const std::wstring& path);

}  // namespace velmora::engine::io::detail
