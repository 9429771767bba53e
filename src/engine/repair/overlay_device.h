#pragma once
// The device as it would read after a repair, without writing anything: the real device with a
// write plan laid over it and, where a trial must not reach a copy the repair leaves in place,
// some ranges reading as zeros. File-system readers open it like any other device.
#include <cstdint>
#include <vector>

#include "engine/io/block_device.h"
#include "engine/safety/write_plan.h"

namespace velmora::engine::repair {

class OverlayDevice final : public io::BlockDevice {
public:
    // `inner` and `plan` must outlive the overlay.
    OverlayDevice(io::BlockDevice* inner, const safety::WritePlan* plan, std::vector<ByteRange> zeroed)
        : inner_(inner), plan_(plan), zeroed_(std::move(zeroed)) {}

    [[nodiscard]] std::uint64_t Size() const override { return inner_->Size(); }
    [[nodiscard]] std::uint32_t SectorSize() const override { return inner_->SectorSize(); }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override { return inner_->PhysicalSectorSize(); }
    [[nodiscard]] const io::SourceInfo& Info() const override { return inner_->Info(); }
    // The inner read with zeroed ranges and then plan bytes laid over it. When the inner read
    // failed somewhere, the failures are counted again sector by sector, leaving out the sectors
    // the plan replaces whole: those read as good, whatever the device holds there.
    [[nodiscard]] io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override;
    [[nodiscard]] std::vector<ByteRange> BadRanges() const override { return inner_->BadRanges(); }

private:
    [[nodiscard]] bool CoveredByPlan(std::uint64_t offset, std::uint64_t length) const;
    [[nodiscard]] io::ReadResult ReadOutsidePlan(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length);

    io::BlockDevice* inner_;
    const safety::WritePlan* plan_;
    std::vector<ByteRange> zeroed_;
};

}  // namespace velmora::engine::repair
