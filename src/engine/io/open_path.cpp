/*
 * Opens a path as a readable block device, choosing the reader by what the path turns out to be.
 * The source is opened once, and that handle is passed on to the reader chosen. A block device
 * goes straight to the disk opener; a file has its first and last bytes probed and classified,
 * then is read either directly or through the virtual disk layer. A failed probe does not fail the
 * open: the file is then read as a raw image.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "core/engine_log.h"
#include "core/path.h"
#include "core/text.h"
#include "engine/io/handle_device.h"
#include "engine/io/open_source.h"
#include "engine/io/vdisk/vhd_format.h"
#include "engine/io/virtual_disk.h"
#include "platform/device_handle.h"
#include "platform/local_path.h"
#include "platform/win32_errors.h"

namespace velmora::engine::io {
namespace {

bool StartsWith(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// On the direct route a device offset is the same offset in the file, as in raw images and fixed
// VHDs; other virtual disks go to OpenVirtualDisk.
enum class Route : std::uint8_t { Direct, VirtualDisk };

struct Classification {
    Route route = Route::Direct;
    SourceKind kind = SourceKind::RawImage;
    // Bytes of disk data counted from the start of the file; only the direct route uses it.
    std::uint64_t dataSize = 0;
    bool warnChecksum = false;
};

// Decides from the first and last bytes of the file how it is read.
Classification Classify(std::uint64_t fileSize, const std::vector<std::uint8_t>& head,
                        const std::vector<std::uint8_t>& tail) {
    // Both buffers must hold 512 bytes even for a smaller file, because the footer checks read
    // them by pointer. The tests run in order: VHDX signature, VHD footer at the end, then its
    // copy at the start.
    Classification c;
    c.dataSize = fileSize;
    if (head.size() >= 8 && std::memcmp(head.data(), "vhdxfile", 8) == 0) {
        c.route = Route::VirtualDisk;
        c.kind = SourceKind::Vhdx;
        return c;
    }
    VhdFooterCheck footer;
    std::uint64_t footerBytes = 0;
    // In a shorter file the tail buffer is not filled to its end, so a footer could not sit where
    // the checks look.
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
            // A fixed VHD needs a second sign besides its footer: a matching checksum, or a size
            // equal to the data before the footer. With neither, the file stays a raw image of its
            // full length.
            c.kind = SourceKind::Vhd;
        } else if (footer.diskType == vdisk::kVhdDiskFixed &&
                   (footer.checksumMatches || footer.currentSize == withoutFooter)) {
            c.kind = SourceKind::Vhd;
            // The footer's size is used only if the file holds that much. With 1048576 bytes
            // before the footer, a stated size of 2097152 or 0 gives 1048576, so the device never
            // reaches past the data.
            c.dataSize = (footer.currentSize != 0 && footer.currentSize <= withoutFooter) ? footer.currentSize
                                                                                          : withoutFooter;
            c.warnChecksum = !footer.checksumMatches;
        }
        // A footer at the end settles the matter even when its type is not accepted; the copy at
        // the start is not consulted.
        return c;
    }
    VhdFooterCheck copy;
    // Dynamic and differencing VHDs repeat the footer in their first sector, so one whose end was
    // cut off is still recognised. Here the checksum must match, as nothing else supports the
    // claim.
    if (fileSize >= 1024 && CheckVhdFooter(head.data(), 512, copy) && copy.checksumMatches &&
        (copy.diskType == vdisk::kVhdDiskDynamic || copy.diskType == vdisk::kVhdDiskDifferencing)) {
        c.route = Route::VirtualDisk;
        c.kind = SourceKind::Vhd;
    }
    return c;
}

// The first and last min(512, size) bytes, for the format probe. A failure leaves the buffers
// zero and is answered; the caller then opens the file raw.
std::uint32_t ReadProbe(const platform::DeviceHandle& handle, std::uint64_t fileSize, std::vector<std::uint8_t>& head,
                        std::vector<std::uint8_t>& tail) {
    // For a file of 100 bytes both reads cover the same 100 bytes, and the offset of the second is
    // 0, not negative.
    const std::uint64_t probe = std::min<std::uint64_t>(512, fileSize);
    std::uint32_t e = handle.ReadAt(0, head.data(), probe);
    if (e == 0) e = handle.ReadAt(fileSize - probe, tail.data(), probe);
    if (e != 0) {
        std::fill(head.begin(), head.end(), std::uint8_t{0});
        std::fill(tail.begin(), tail.end(), std::uint8_t{0});
    }
    return e;
}

}  // namespace

OpenResult OpenPath(const std::wstring& path) {
    ThreadErrorModeGuard guard;
    if (path.empty()) return {nullptr, {ErrorCode::not_found, platform::win32err::kInvalidName}};
    std::wstring full = path;
    // These prefixes already mark a full device or verbatim path, which is kept as given. If no
    // full name can be made, the path is also used unchanged.
    if (!StartsWith(path, L"\\\\?\\") && !StartsWith(path, L"\\\\.\\")) {
        if (std::wstring f = platform::FullPathName(path); !f.empty()) full = std::move(f);
    }

    // One handle from here on: what is classified, sized and identified is what is read.
    platform::DeviceHandle handle;
    platform::SourceNodeFacts facts;
    const std::uint32_t opened = platform::DeviceHandle::OpenSource(full, {}, handle, facts);
    // Tested before the status, so a directory is answered as not found whatever the open itself
    // returned.
    if (facts.kind == platform::SourceNodeKind::Directory) return {nullptr, {ErrorCode::not_found, 0}};
    // A FIFO, socket or character device is no image: refused before anything is read from it.
    if (opened == platform::win32err::kNotSupported) return {nullptr, {ErrorCode::unsupported, opened}};
    if (opened != 0) return {nullptr, ResultFromWin32(opened)};

    std::wstring finalPath;
    // The path read back from the handle names the file really opened and goes into its identity;
    // the requested path stands in when it cannot be read.
    if (handle.FinalPath(finalPath) != 0 || finalPath.empty()) finalPath = full;
    finalPath = core::StripLongPathPrefix(finalPath);

    if (facts.kind == platform::SourceNodeKind::BlockDevice) {
        SourceInfo info = BlockDeviceSource(finalPath, facts);
        return detail::OpenBlockDevice(std::move(handle), facts.size, std::move(info));
    }

    const std::uint64_t fileSize = facts.size;
    std::vector<std::uint8_t> head(512, 0), tail(512, 0);
    Classification c;
    // Set here as well because Classify is skipped when the probe fails, and the raw device still
    // needs its length.
    c.dataSize = fileSize;
    if (const std::uint32_t e = ReadProbe(handle, fileSize, head, tail); e != 0) {
        // A damaged first or last sector says nothing about the rest: a recovery tool opens the
        // image raw and lets the salvaging reads find exactly what is unreadable.
        EngineLog(EngineLogLevel::Warn,
                  core::FormatText(L"io: the start or end of {0} could not be read (error {1}); opened as a raw image",
                                   {full, std::to_wstring(e)}));
    } else {
        c = Classify(fileSize, head, tail);
    }

    if (c.route == Route::VirtualDisk) {
        // The chain's top file is this very handle; parents are opened by their own hook.
        std::optional<platform::DeviceHandle> top(std::move(handle));
        // The first call hands over the open handle, and later calls open the file they ask for.
        // The hook refers to local variables, so it must not be used after this function returns.
        const detail::FileOpenHook topHook = [&](const std::wstring& asked) {
            if (!top) return detail::OpenVirtualDiskFile(asked);
            detail::VirtualDiskFileOpen out = detail::VirtualDiskFileFromHandle(std::move(*top), facts, finalPath);
            top.reset();
            return out;
        };
        return detail::OpenVirtualDisk(full, topHook, detail::OpenParentFile);
    }

    if (c.warnChecksum) {
        EngineLog(EngineLogLevel::Warn, L"io: fixed VHD footer checksum mismatch, opened anyway: " + full);
    }
    SourceInfo info;
    info.kind = c.kind;
    info.path = finalPath;
    info.displayName = std::wstring(core::FileNamePart(finalPath));
    info.id = ImageIdentity(finalPath, c.dataSize, facts.lastWriteTime);
    info.parentKind = static_cast<std::uint32_t>(c.kind);
    info.parentPath = finalPath;
    // The length is the data size, which leaves the footer of a fixed VHD outside the device.
    // Being buffered, it takes reads at any offset.
    auto device = std::make_shared<detail::HandleDevice>(std::move(handle), c.dataSize, 512, 512, false,
                                                         std::move(info));
    return {std::move(device), Result::Ok()};
}

}  // namespace velmora::engine::io
