#pragma once
// Repairs are first expressed as byte patches at device offsets; the write gate takes only whole
// sectors. A patch plan reads the sectors a patch covers in part, merges the patch into them and
// joins consecutive sectors into one write item. The device bytes it merges become snapshots, so
// that Prepare notices when they change. Also here: the two sector builders several analysers
// share (the hidden-sectors hint and the boot stub of a rebuilt boot sector).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/repair/analyser.h"
#include "engine/safety/write_plan.h"

namespace velmora::engine::repair {

struct Patch {
    std::uint64_t offset = 0;
    const std::vector<std::uint8_t>* bytes = nullptr;  // owned by the caller
};

class PatchPlan {
public:
    explicit PatchPlan(Analyser& analyser) : analyser_(&analyser), sectorSize_(analyser.sectorSize) {}

    // False once any patch failed: outside the device, a zero sector size, or a partly covered
    // sector that could not be read. Later patches then do nothing.
    bool AddPatch(std::uint64_t offset, const std::vector<std::uint8_t>& bytes);
    [[nodiscard]] bool Ok() const { return ok_; }
    // The purpose and one item per run of consecutive sectors; no items after a failure.
    [[nodiscard]] safety::WritePlan Finish(std::string purpose) const;

private:
    Analyser* analyser_;
    std::uint32_t sectorSize_;
    std::map<std::uint64_t, std::vector<std::uint8_t>> sectors_;  // sector index -> full contents
    bool ok_ = true;
};

// All patches in order; an empty plan (no purpose, no items) when any failed.
[[nodiscard]] safety::WritePlan MakeWritePlan(Analyser& analyser, std::string purpose,
                                              const std::vector<Patch>& patches);

// The partition start written as hidden sectors (u32 at byte 28 of an NTFS or FAT boot sector)
// when it is known and fits.
[[nodiscard]] std::vector<std::uint8_t> ApplyHiddenSectorsHint(std::vector<std::uint8_t> sector,
                                                              const Analyser& analyser);

// A jump to `codeOffset`, then a short real-mode program that prints "This volume is not
// bootable. Remove it and restart." and halts; zeros from the program's end up to byte 509.
// `sector` holds at least 512 bytes; `codeOffset` is at most 512 - 85.
void WriteBootStub(std::uint8_t* sector, std::uint32_t codeOffset);

}  // namespace velmora::engine::repair
