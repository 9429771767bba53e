/*
 * Provides a block device that stores no data and fills every buffer with zeros, but reports reads
 * beyond its size through the status. MakeZeroDevice hands it out as a shared BlockDevice, with
 * the physical sector size chosen by the caller.
 */
#include "pages/demo/zero_device.h"

#include <cstring>
#include <utility>
#include <vector>

namespace velmora::pages {

namespace {

class ZeroDevice final : public engine::io::BlockDevice {
public:
    ZeroDevice(engine::io::SourceInfo info, std::uint64_t size, std::uint32_t physical)
        : info_(std::move(info)), size_(size), physical_(physical) {}
    [[nodiscard]] std::uint64_t Size() const override { return size_; }
    [[nodiscard]] std::uint32_t SectorSize() const override { return 512; }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override { return physical_; }
    [[nodiscard]] const engine::io::SourceInfo& Info() const override { return info_; }
    [[nodiscard]] engine::io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        if (buffer != nullptr && length != 0) std::memset(buffer, 0, static_cast<std::size_t>(length));
        engine::io::ReadResult result;
        // 38 is the Win32 end-of-file code; the buffer has been zeroed even then. Testing the
        // offset first keeps size_ - offset from wrapping, and no sum can overflow. With size 1024
        // and offset 512, length 512 passes and 513 gives 38.
        if (offset > size_ || length > size_ - offset) result.status = 38;
        return result;
    }
    [[nodiscard]] std::vector<engine::ByteRange> BadRanges() const override { return {}; }
    [[nodiscard]] engine::io::ReadResult ReadTolerant(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        // Tolerant reads get the same zeros and the same end-of-file status.
        return Read(offset, buffer, length);
    }

private:
    engine::io::SourceInfo info_;
    std::uint64_t size_;
    std::uint32_t physical_;
};

}  // namespace

std::shared_ptr<engine::io::BlockDevice> MakeZeroDevice(engine::io::SourceInfo info, std::uint64_t size,
                                                        std::uint32_t physicalSectorSize) {
    return std::make_shared<ZeroDevice>(std::move(info), size, physicalSectorSize);
}

}  // namespace velmora::pages
