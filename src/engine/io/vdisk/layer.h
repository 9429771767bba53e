#pragma once
// The layers of a virtual-disk chain: one file each, the opened top file first, each owning the
// layer of its parent file. A layer that does not hold the requested bytes asks the one below it;
// below the bottom layer the disk reads as zeros.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/engine_result.h"
#include "engine/io/vdisk/virtual_disk_file.h"

namespace velmora::engine::io::vdisk {

// One opened layer file with what the hook told about it.
struct FileRef {
    std::shared_ptr<detail::VirtualDiskFile> file;
    std::wstring path;  // the hook's final path, else the path it was asked to open
    std::uint64_t size = 0;
    std::uint64_t lastWriteTime = 0;
    std::uint64_t volumeSerial = 0;
    std::uint64_t fileIndex = 0;

    // 38 without reading when the range does not lie wholly inside the file.
    [[nodiscard]] std::uint32_t ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length) const;
    // True when [offset, offset + length) lies inside the file, without wrap-around.
    [[nodiscard]] bool Holds(std::uint64_t offset, std::uint64_t length) const {
        return offset <= size && length <= size - offset;
    }
};

class Layer {
public:
    explicit Layer(std::uint64_t virtualSize) : virtualSize_(virtualSize) {}
    virtual ~Layer() = default;
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    [[nodiscard]] std::uint64_t VirtualSize() const { return virtualSize_; }
    // The caller keeps offset + length within VirtualSize(). 0: the buffer holds the disk's
    // content; 38: a layer file ended early; 1392: an invalid table entry; else a read error.
    [[nodiscard]] virtual std::uint32_t Read(std::uint64_t offset, void* buffer, std::uint64_t length) = 0;

private:
    std::uint64_t virtualSize_;
};

inline constexpr std::uint32_t kStatusEof = 38;
inline constexpr std::uint32_t kStatusFileCorrupt = 1392;

// Reads [offset, offset + length) of the disk from `parent`, zeros past its virtual size (a
// parent may be smaller than its child) or where there is no parent.
[[nodiscard]] std::uint32_t ReadFromParent(Layer* parent, std::uint64_t offset, void* buffer, std::uint64_t length);

// A fixed VHD serving as a parent: its data starts at byte 0 of the file.
class RawLayer final : public Layer {
public:
    RawLayer(FileRef file, std::uint64_t virtualSize) : Layer(virtualSize), file_(std::move(file)) {}
    [[nodiscard]] std::uint32_t Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        return file_.ReadAt(offset, buffer, length);
    }

private:
    FileRef file_;
};

using Guid = std::array<std::uint8_t, 16>;

struct Opened {
    std::unique_ptr<Layer> layer;
    std::uint8_t kind = 2;  // 2 nothing yet, 3 VHD, 4 VHDX
    Guid vhdUniqueId{};
    Guid dataWriteGuid{};
};

using OpenFailure = Result;

inline constexpr std::uint32_t kMaxChainOpens = 256;

struct ChainState {
    const detail::FileOpenHook* topHook = nullptr;
    const detail::FileOpenHook* parentHook = nullptr;  // null: the top hook serves
    std::set<std::pair<std::uint64_t, std::uint64_t>> seenFiles;  // (volume serial, file index)
    std::uint8_t kind = 3;
    std::uint32_t blockSize = 0;
    std::vector<std::wstring> paths;  // top first
    std::uint32_t logicalSectorSize = 512;
    std::uint32_t physicalSectorSize = 512;
    std::uint64_t topLastWriteTime = 0;
    // Layer files that may still be opened during this chain open, shared by every copy of the
    // state: each differencing file offers several candidates and each candidate reopens the
    // chain below it, so without a budget a deep chain with a broken bottom costs
    // candidates^depth opens.
    std::shared_ptr<std::uint32_t> opensLeft = std::make_shared<std::uint32_t>(kMaxChainOpens);
};

using ParentAccept = std::function<bool(const Opened&)>;

inline constexpr std::uint32_t kMaxChainDepth = 15;  // depths 0..15: at most 16 files

// Opens the file at `path` as the layer at `depth`, with all its parents.
[[nodiscard]] bool OpenChainLayer(const std::wstring& path, std::uint32_t depth, ChainState& state, Opened& out,
                                  OpenFailure& failure);

// The layer openers; the FileRef is consumed either way.
[[nodiscard]] bool OpenVhd(FileRef file, const std::uint8_t* head, const std::uint8_t* tail, std::uint32_t depth,
                           ChainState& state, Opened& out, OpenFailure& failure);
[[nodiscard]] bool OpenVhdx(FileRef file, std::uint32_t depth, ChainState& state, Opened& out, OpenFailure& failure);

// Tries the candidates in order and keeps the first parent that opens and is accepted.
[[nodiscard]] bool ResolveParent(const std::vector<std::wstring>& candidates, const std::wstring& childPath,
                                 std::uint32_t depth, ChainState& state, const ParentAccept& accept, Opened& out,
                                 OpenFailure& failure);

// Path rules of parent resolution.
[[nodiscard]] std::wstring NormaliseParentCandidate(const std::wstring& candidate);
[[nodiscard]] bool IsLocalParentPath(const std::wstring& path, const std::wstring& childPath);
[[nodiscard]] std::wstring ResolveRelativeLocator(const std::wstring& childFolder, std::wstring relativePath);
[[nodiscard]] std::wstring FullPathOf(const std::wstring& path);

}  // namespace velmora::engine::io::vdisk
