#pragma once
// In-memory layer files for the virtual-disk harnesses: the input is the top file, and every
// parent path opens the same bytes under a new identity, so chains nest until their limits.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/io/virtual_disk.h"

namespace velmora::fuzz {

class MemoryFile final : public engine::io::detail::VirtualDiskFile {
public:
    explicit MemoryFile(std::shared_ptr<const std::vector<std::uint8_t>> bytes) : bytes_(std::move(bytes)) {}
    [[nodiscard]] std::uint64_t Size() const override { return bytes_->size(); }
    [[nodiscard]] std::uint32_t ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        if (offset > bytes_->size() || length > bytes_->size() - offset) return 38;
        if (length != 0) std::memcpy(buffer, bytes_->data() + offset, length);
        return 0;
    }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// A file of a given size that is zero except for a few placed pieces, so a layout of many MiB
// costs only the bytes that were placed. A later piece overwrites an earlier one where they meet.
class SparseFile final : public engine::io::detail::VirtualDiskFile {
public:
    explicit SparseFile(std::uint64_t size) : size_(size) {}

    // Ignored when the piece does not lie wholly inside the file.
    void Place(std::uint64_t at, const std::uint8_t* data, std::size_t n) {
        if (at > size_ || n > size_ - at || n == 0) return;
        pieces_.push_back(Piece{at, std::vector<std::uint8_t>(data, data + n)});
    }

    [[nodiscard]] std::uint64_t Size() const override { return size_; }
    [[nodiscard]] std::uint32_t ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        if (offset > size_ || length > size_ - offset) return 38;
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::memset(out, 0, length);
        const std::uint64_t end = offset + length;
        for (const Piece& piece : pieces_) {
            const std::uint64_t pieceEnd = piece.at + piece.bytes.size();
            const std::uint64_t from = std::max(offset, piece.at);
            const std::uint64_t to = std::min(end, pieceEnd);
            if (from < to) std::memcpy(out + (from - offset), piece.bytes.data() + (from - piece.at), to - from);
        }
        return 0;
    }

private:
    struct Piece {
        std::uint64_t at = 0;
        std::vector<std::uint8_t> bytes;
    };
    std::uint64_t size_ = 0;
    std::vector<Piece> pieces_;
};

// Parent files one open may find. Each differencing layer tries several locator paths and the
// chain open allows a few hundred files, each reading a metadata region of a MiB or more: with
// that many a differencing input costs hundreds of milliseconds. The open budget itself is tested
// by the unit tests; here a short chain keeps the fuzzer fast.
inline constexpr std::uint64_t kFuzzParentOpens = 3;

// Opens the file as a chain and reads a few ranges of the device. Every open, the top one and
// each parent, gets the same (read-only) file under a new identity, until the parent budget is
// spent; after that a parent is not found.
inline void OpenAndRead(const std::shared_ptr<engine::io::detail::VirtualDiskFile>& file) {
    std::uint64_t nextIndex = 1;
    const engine::io::detail::FileOpenHook hook = [&](const std::wstring& path) {
        engine::io::detail::VirtualDiskFileOpen r;
        if (nextIndex > kFuzzParentOpens + 1) {
            r.result = engine::Result::Error(engine::ErrorCode::not_found, 2);
            return r;
        }
        r.file = file;
        r.finalPath = path;
        r.fileIndex = nextIndex++;
        return r;
    };
    const engine::io::OpenResult opened = engine::io::detail::OpenVirtualDisk(L"/fuzz/top.vhd", hook, hook);
    if (!opened.device) return;
    std::vector<std::uint8_t> buffer(65536);
    const std::uint64_t size = opened.device->Size();
    for (const std::uint64_t at : {std::uint64_t{0}, size / 2, size > 65536 ? size - 65536 : 0}) {
        (void)opened.device->ReadTolerant(at, buffer.data(), buffer.size());
    }
    (void)opened.device->Read(0, buffer.data(), 4096);
}

inline void OpenAndRead(std::vector<std::uint8_t> file) {
    OpenAndRead(std::make_shared<MemoryFile>(std::make_shared<const std::vector<std::uint8_t>>(std::move(file))));
}

}  // namespace velmora::fuzz
