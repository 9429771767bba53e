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

// Opens the bytes as a chain and reads a few ranges of the device.
inline void OpenAndRead(std::vector<std::uint8_t> file) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(file));
    std::uint64_t nextIndex = 1;
    const engine::io::detail::FileOpenHook hook = [&](const std::wstring& path) {
        engine::io::detail::VirtualDiskFileOpen r;
        r.file = std::make_shared<MemoryFile>(bytes);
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

}  // namespace velmora::fuzz
