/*
 * Presents a block device under another logical sector size while byte offsets stay as they are.
 * The factory rejects bad arguments, hands back a device that already fits, and otherwise wraps it
 * in a view that shares ownership of it. Both read calls pass through one clipping helper, which
 * cuts a request at the view's rounded-down end before the base device sees it.
 */
#include "engine/part/sector_size_view.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "engine/part/partition_table.h"

namespace velmora::engine::part {

namespace {

class SectorSizeView final : public io::BlockDevice {
public:
    SectorSizeView(std::shared_ptr<io::BlockDevice> base, std::uint32_t sectorSize)
        : base_(std::move(base)), sectorSize_(sectorSize), info_(base_->Info()) {
        info_.id += "#ss" + std::to_string(sectorSize_);
        const std::uint64_t size = base_->Size();
        // The odd tail is cut so that the size is whole sectors: 1,000,000 bytes at 4,096 leave
        // 576 over, giving 999,424.
        size_ = size - size % sectorSize_;
    }

    [[nodiscard]] std::uint64_t Size() const override { return size_; }
    [[nodiscard]] std::uint32_t SectorSize() const override { return sectorSize_; }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override {
        // A physical sector is not reported smaller than the logical one, even when the base says
        // 512 and the view 4,096.
        return std::max(base_->PhysicalSectorSize(), sectorSize_);
    }
    [[nodiscard]] const io::SourceInfo& Info() const override { return info_; }
    [[nodiscard]] io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        return Clipped(offset, buffer, length, [this](std::uint64_t o, void* b, std::uint64_t n) {
            return base_->Read(o, b, n);
        });
    }
    [[nodiscard]] std::vector<ByteRange> BadRanges() const override { return base_->BadRanges(); }
    [[nodiscard]] io::ReadResult ReadTolerant(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        return Clipped(offset, buffer, length, [this](std::uint64_t o, void* b, std::uint64_t n) {
            return base_->ReadTolerant(o, b, n);
        });
    }

private:
    // The part below the view's end goes to the base device; the rest is zeros and, unless the
    // base reported a failure, the end-of-data status.
    template <typename ReadFn>
    io::ReadResult Clipped(std::uint64_t offset, void* buffer, std::uint64_t length, ReadFn read) {
        // Testing the offset first keeps the subtraction from wrapping. With a size of 999,424,
        // reading 1,000 bytes at 999,000 takes 424 from the base and zeros the other 576.
        const std::uint64_t readable = offset < size_ ? std::min(size_ - offset, length) : 0;
        io::ReadResult result;
        if (readable != 0) result = read(offset, buffer, readable);
        if (readable < length) {
            if (buffer != nullptr) std::memset(static_cast<std::uint8_t*>(buffer) + readable, 0, length - readable);
            if (result.status == 0) result.status = io::kStatusEndOfData;
        }
        return result;
    }

    // Must stay declared before info_, whose initializer already calls through it.
    std::shared_ptr<io::BlockDevice> base_;
    std::uint32_t sectorSize_;
    io::SourceInfo info_;
    std::uint64_t size_ = 0;
};

}  // namespace

std::shared_ptr<io::BlockDevice> MakeSectorSizeView(std::shared_ptr<io::BlockDevice> device, std::uint32_t sectorSize) {
    if (device == nullptr || !IsValidSectorSize(sectorSize)) return nullptr;
    if (device->SectorSize() == sectorSize) return device;
    return std::make_shared<SectorSizeView>(std::move(device), sectorSize);
}

}  // namespace velmora::engine::part
