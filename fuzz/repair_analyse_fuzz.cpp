// The repair analysis over damaged boot regions of every family: the first input byte picks the
// kind the user asks for (or detection), the rest is the start of the volume, followed by one
// more copy of its first sector where a backup boot sector would lie. Whatever the bytes, the
// analysis must end, allocate within bounds, and offer only plans that lie inside the device in
// whole sectors; Prepare must hand back exactly the proven plans. Each plan's bytes are also
// compared as the pages read a write back, with what the device held there and the other way round.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/io/raw_device.h"
#include "engine/repair/repair.h"
#include "engine/repair/volatile_fields.h"
#include "engine/safety/write_plan.h"

namespace {

using namespace velmora::engine;

constexpr std::uint32_t kSector = 512;

class MemoryDevice final : public io::detail::RawDevice {
public:
    explicit MemoryDevice(std::vector<std::uint8_t> bytes)
        : RawDevice(Identity(), bytes.size(), kSector, kSector, 1, 1), bytes_(std::move(bytes)) {}
    std::uint32_t ReadDirect(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        if (offset > bytes_.size() || length > bytes_.size() - offset) return 38;
        if (length != 0) std::memcpy(buffer, bytes_.data() + offset, length);
        return 0;
    }

private:
    static io::SourceInfo Identity() {
        io::SourceInfo info;
        info.kind = io::SourceKind::RawImage;
        info.id = "fuzz";
        return info;
    }
    std::vector<std::uint8_t> bytes_;
};

void CheckPlan(const safety::WritePlan& plan, std::uint64_t size) {
    if (!safety::ValidateWriteItems(plan, kSector, size).ok()) std::abort();
}

// The read-back's comparison of a plan with the bytes the device held where it writes: a write
// holds itself; against the device, whatever the bytes, it must end.
void CheckReadBack(const safety::WritePlan& plan, const std::vector<std::uint8_t>& image) {
    for (const safety::WriteItem& item : plan.items) {
        const std::uint8_t* written = item.bytes.data();
        const std::size_t length = item.bytes.size();
        if (!repair::SameApartFromVolatileFields(written, written, length)) std::abort();
        if (repair::NtfsRecordLengthAt(written, length) > length) std::abort();
        const std::uint8_t* held = image.data() + item.offset;
        (void)repair::SameApartFromVolatileFields(written, held, length);
        (void)repair::SameApartFromVolatileFields(held, written, length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > (4u << 20)) return 0;
    static constexpr std::uint8_t kKinds[] = {0, 1, 2, 3, 4, 5, 6, 8, 0};
    const std::uint8_t kind = kKinds[data[0] % sizeof(kKinds)];
    std::vector<std::uint8_t> image(data + 1, data + size);
    image.resize((image.size() + kSector - 1) / kSector * kSector, 0);
    if (image.size() >= kSector) image.insert(image.end(), image.begin(), image.begin() + kSector);
    const std::uint64_t deviceSize = image.size();
    const std::vector<std::uint8_t> held = image;
    MemoryDevice device(std::move(image));

    const repair::RepairAnalysis analysis = repair::Analyse(device, kind, nullptr);
    if (!analysis.state) std::abort();
    for (const repair::RepairCandidate& candidate : analysis.state->candidates) {
        CheckPlan(candidate.plan, deviceSize);
        CheckPlan(candidate.planAsIs, deviceSize);
        CheckReadBack(candidate.plan, held);
        CheckReadBack(candidate.planAsIs, held);
        for (const bool hinted : {false, true}) {
            std::string error;
            const auto plan = repair::Prepare(device, analysis, candidate.action, hinted, error);
            if (!plan || plan->items != (hinted ? candidate.plan : candidate.planAsIs).items) std::abort();
        }
    }
    return 0;
}
