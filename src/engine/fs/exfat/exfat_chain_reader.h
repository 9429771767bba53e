#pragma once
// Reads a directory's bytes through its cluster runs in windows of up to 128 KiB that start on
// 64 KiB boundaries, so that any entry set (at most 608 bytes) lies whole in one window.
// Unreadable parts read as zeros; a read that failed because the device went away is remembered.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/fs/exfat/exfat_layout.h"
#include "engine/io/block_device.h"

namespace velmora::engine::fs::exfat {

class ChainReader {
public:
    // `length` bytes of the data the runs hold (cut to what the runs cover).
    ChainReader(std::shared_ptr<io::BlockDevice> device, const ExfatGeometry& geometry, std::vector<ClusterRun> runs,
                std::uint64_t length);

    [[nodiscard]] std::uint64_t Length() const { return length_; }
    // The bytes [offset, offset + min(want, Length() - offset)); empty past the end. `want` must
    // not exceed 64 KiB. Valid until the next call.
    [[nodiscard]] ByteView View(std::uint64_t offset, std::uint64_t want);
    // The device byte offset of data byte `offset` (which must lie below Length()).
    [[nodiscard]] std::uint64_t DeviceOffset(std::uint64_t offset) const;
    [[nodiscard]] bool DeviceLost() const { return deviceLost_; }
    // True when a read failed or returned zero-filled sectors (what system files must not have).
    [[nodiscard]] bool ReadFailed() const { return readFailed_; }

    static constexpr std::uint64_t kWindowAlign = 65536;
    static constexpr std::uint64_t kWindowBytes = 131072;

private:
    void Load(std::uint64_t start);
    // The run that holds data byte `offset`.
    [[nodiscard]] std::size_t RunAt(std::uint64_t offset) const;

    std::shared_ptr<io::BlockDevice> device_;
    ExfatGeometry geometry_;
    std::vector<ClusterRun> runs_;
    std::vector<std::uint64_t> runStarts_;  // byte offset of each run within the data
    std::uint64_t length_ = 0;
    std::vector<std::uint8_t> window_;
    std::uint64_t windowStart_ = 0;
    bool windowValid_ = false;
    bool deviceLost_ = false;
    bool readFailed_ = false;
};

}  // namespace velmora::engine::fs::exfat
