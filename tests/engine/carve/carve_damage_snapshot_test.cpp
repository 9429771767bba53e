// A pass over a damaged disk: whether a kept file touches unreadable sectors is judged against a
// snapshot of the device's bad ranges taken per segment, not a copy of the whole list per file.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "carve_test_support.h"
#include "scripted_formats.h"

namespace velmora::test::carve {
namespace {

// Counts how often the bad-range list is asked for.
class CountingDevice final : public engine::io::BlockDevice {
public:
    explicit CountingDevice(std::shared_ptr<engine::io::BlockDevice> inner) : inner_(std::move(inner)) {}
    std::uint64_t Size() const override { return inner_->Size(); }
    std::uint32_t SectorSize() const override { return inner_->SectorSize(); }
    std::uint32_t PhysicalSectorSize() const override { return inner_->PhysicalSectorSize(); }
    const engine::io::SourceInfo& Info() const override { return inner_->Info(); }
    engine::io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        return inner_->Read(offset, buffer, length);
    }
    engine::io::ReadResult ReadTolerant(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        return inner_->ReadTolerant(offset, buffer, length);
    }
    std::vector<engine::ByteRange> BadRanges() const override {
        ++asked;
        return inner_->BadRanges();
    }
    mutable std::atomic<std::uint64_t> asked{0};

private:
    std::shared_ptr<engine::io::BlockDevice> inner_;
};

TEST(CarveDamage, BadRangesAreTakenPerSegmentNotPerFile) {
    constexpr std::uint64_t kFiles = 2000;
    constexpr std::uint64_t kSpacing = 8192;
    Script script;
    script.length = 3000;
    std::vector<std::uint8_t> image(kFiles * kSpacing + 65536, 0);
    for (std::uint64_t n = 0; n < kFiles; ++n) Put(image, n * kSpacing, ScriptedFile(script, 3000));
    auto faults = MemoryDevice(image);
    // A bad sector in the gap after every file, and inside every hundredth file.
    for (std::uint64_t n = 0; n < kFiles; ++n) {
        faults->FailSector((n * kSpacing + 6144) / 512, 23);
        if (n % 100 == 0) faults->FailSector((n * kSpacing + 1024) / 512, 23);
    }
    auto device = std::make_shared<CountingDevice>(faults);
    CarveSession session(device);
    ASSERT_TRUE(session.Run(RequestFor({kScriptName})).ok());
    const std::vector<CarvedFile> files = session.Files();
    ASSERT_EQ(files.size(), kFiles);
    for (const CarvedFile& f : files) EXPECT_EQ(f.kind, (f.key / kSpacing) % 100 == 0 ? 2 : 0) << f.key;
    EXPECT_LT(device->asked.load(), kFiles / 10);
}

}  // namespace
}  // namespace velmora::test::carve
