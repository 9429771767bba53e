// The chain of layer files behind one virtual disk, and the device that reads it.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>

#include "core/engine_log.h"
#include "core/path.h"
#include "core/text.h"
#include "engine/io/raw_device.h"
#include "engine/io/vdisk/layer.h"
#include "engine/io/virtual_disk.h"

namespace velmora::engine::io::vdisk {
namespace {

// Compares exactly 8 bytes without the terminator, so the magic must have at least 8 characters
// and bytes must point to at least 8.
bool StartsWith(const std::uint8_t* bytes, const char* magic) { return std::memcmp(bytes, magic, 8) == 0; }

// A RawDevice over the top layer; reads never need bounce buffers (alignment 1).
class VirtualDiskDevice final : public detail::RawDevice {
public:
    // A logical sector size of 0 becomes 512, and the physical size is raised to at least the
    // logical one: 4096 logical with 512 physical gives 4096 for both. The base is built before
    // top_, so top can still be asked for its size there.
    VirtualDiskDevice(std::unique_ptr<Layer> top, std::uint32_t logicalSectorSize, std::uint32_t physicalSectorSize,
                      SourceInfo info)
        : RawDevice(std::move(info), top->VirtualSize(), logicalSectorSize == 0 ? 512 : logicalSectorSize,
                    std::max(physicalSectorSize, logicalSectorSize == 0 ? 512u : logicalSectorSize), 1, 1),
          top_(std::move(top)) {}

    // Bytes past the virtual end are zeros with status 0; only the part inside goes to the top
    // layer, whose status is returned as it is.
    [[nodiscard]] std::uint32_t ReadDirect(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        const std::uint64_t virtualSize = top_->VirtualSize();
        const std::uint64_t n = offset >= virtualSize ? 0 : std::min(length, virtualSize - offset);
        if (n < length) std::memset(static_cast<std::uint8_t*>(buffer) + n, 0, length - n);
        return n > 0 ? top_->Read(offset, buffer, n) : 0;
    }
    // The layer files are read through the OS cache (but inside a PastCacheScope).
    [[nodiscard]] bool ReadsThroughCache() const override { return true; }

private:
    std::unique_ptr<Layer> top_;
};

}  // namespace

// A range that Holds refuses returns kStatusEof without touching the file.
std::uint32_t FileRef::ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length) const {
    if (!Holds(offset, length)) return kStatusEof;
    return file->ReadAt(offset, buffer, length);
}

// Reads what a child layer takes from its parent. No parent, or an offset past the parent's end,
// gives zeros with status 0. A smaller parent supplies what it has: with 1000 bytes, a read of 300
// at 900 takes 100 from it and zeros 200.
std::uint32_t ReadFromParent(Layer* parent, std::uint64_t offset, void* buffer, std::uint64_t length) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::uint64_t m = 0;
    if (parent != nullptr && offset < parent->VirtualSize()) m = std::min(length, parent->VirtualSize() - offset);
    if (m < length) std::memset(bytes + m, 0, length - m);
    return m > 0 ? parent->Read(offset, bytes, m) : 0;
}

// Opens one file of the chain, records it in the shared state and passes it to the opener of its
// format, along with its depth. On false, failure holds the reason.
bool OpenChainLayer(const std::wstring& path, std::uint32_t depth, ChainState& state, Opened& out,
                    OpenFailure& failure) {
    if (depth > kMaxChainDepth) {
        failure = {ErrorCode::too_large, 0};
        return false;
    }
    if (*state.opensLeft == 0) {
        EngineLog(EngineLogLevel::Warn, L"io: virtual disk parent search gave up (too many files tried): " + path);
        failure = {ErrorCode::too_large, 0};
        return false;
    }
    // Counted before the hook runs, so a path that fails to open uses up the budget too.
    --*state.opensLeft;
    // The top file has its own hook; deeper files use the parent hook, or the top one when no
    // parent hook was given.
    const detail::FileOpenHook& hook =
        (depth == 0 || state.parentHook == nullptr || !*state.parentHook) ? *state.topHook : *state.parentHook;
    detail::VirtualDiskFileOpen r = hook(path);
    if (!r.file) {
        // A hook that gives no file but says ok is turned into not_found, so that a failure never
        // carries a success code.
        failure = {r.result.code == ErrorCode::ok ? ErrorCode::not_found : r.result.code, r.result.detail};
        return false;
    }
    FileRef file;
    file.file = std::move(r.file);
    file.path = r.finalPath.empty() ? path : r.finalPath;
    file.size = file.file->Size();
    file.lastWriteTime = r.lastWriteTime;
    file.volumeSerial = r.volumeSerial;
    file.fileIndex = r.fileIndex;

    // Keyed by volume serial and file index, not by path, so a file reached again under another
    // spelling is still recognised as already in the chain.
    if (!state.seenFiles.insert({file.volumeSerial, file.fileIndex}).second) {
        EngineLog(EngineLogLevel::Warn, L"io: virtual disk parent chain loops back to " + file.path);
        failure = {ErrorCode::corrupt, 0};
        return false;
    }
    if (depth == 0) state.topLastWriteTime = file.lastWriteTime;
    // The file at depth 0 gets here first, which makes the front entry the top layer's path.
    state.paths.push_back(file.path);

    // A file under 512 bytes leaves both blocks zeroed, matches no signature and ends as corrupt.
    // At exactly 512 bytes both reads return the same sector.
    std::array<std::uint8_t, 512> head{}, tail{};
    if (file.size >= 512) {
        std::uint32_t e = file.ReadAt(0, head.data(), head.size());
        if (e == 0) e = file.ReadAt(file.size - 512, tail.data(), tail.size());
        if (e != 0) {
            failure = ResultFromWin32(e);
            return false;
        }
    }
    if (StartsWith(head.data(), "vhdxfile")) return OpenVhdx(std::move(file), depth, state, out, failure);
    // Either end of the file may carry this signature, so both blocks go to the opener.
    if (StartsWith(tail.data(), "conectix") || StartsWith(head.data(), "conectix")) {
        return OpenVhd(std::move(file), head.data(), tail.data(), depth, state, out, failure);
    }
    failure = {ErrorCode::corrupt, 0};
    return false;
}

}  // namespace velmora::engine::io::vdisk

namespace velmora::engine::io::detail {

// Opens the whole chain from the top file, then describes the disk by that file alone. Failures,
// exceptions included, come back as a null device with a code.
OpenResult OpenVirtualDisk(const std::wstring& path, const FileOpenHook& topHook, const FileOpenHook& parentHook) {
    using namespace vdisk;
    try {
        ChainState state;
        state.topHook = &topHook;
        state.parentHook = &parentHook;
        Opened opened;
        OpenFailure failure{ErrorCode::corrupt, 0};
        if (!OpenChainLayer(path, 0, state, opened, failure)) return {nullptr, failure};
        // The chain opened without error, yet its result cannot be served as a device, so this is
        // reported as unsupported and not as corrupt.
        if (opened.kind == 2 || (opened.kind == 3 && state.blockSize == 0) || !opened.layer) {
            return {nullptr, {ErrorCode::unsupported, 0}};
        }
        const std::wstring topPath = state.paths.empty() ? path : state.paths.front();
        SourceInfo info;
        info.kind = static_cast<SourceKind>(state.kind);
        info.path = topPath;
        info.displayName = std::wstring(core::FileNamePart(topPath));
        // The same form as ImageIdentity, but with the size of the virtual disk in place of the
        // file's. The time is the top file's, so a change to a parent file alone leaves the id as
        // it was.
        info.id = "image:" + platform::WideToUtf8(core::ToLowerInvariant(topPath)) + "|" +
                  std::to_string(opened.layer->VirtualSize()) + "|" + std::to_string(state.topLastWriteTime);
        info.parentPath = topPath;
        info.parentKind = state.kind;
        // The layer moves into the device here, so its size has to be read for the id before this.
        auto device = std::make_shared<VirtualDiskDevice>(std::move(opened.layer), state.logicalSectorSize,
                                                          state.physicalSectorSize, std::move(info));
        return {std::move(device), Result::Ok()};
    } catch (const std::bad_alloc&) {
        // Running out of memory is reported with the same code as a chain over its limits.
        return {nullptr, {ErrorCode::too_large, 0}};
    } catch (...) {
        return {nullptr, {ErrorCode::internal, 0}};
    }
}

}  // namespace velmora::engine::io::detail
