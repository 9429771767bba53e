/*
 * Gathers byte patches into full sectors, held in a map by sector index, and turns them into write
 * items in ascending order. AddPatch fills in what a patch leaves uncovered from the device, and
 * Finish joins neighbouring sectors. A failure is remembered in `ok_`, which blocks later patches
 * and keeps sectors already merged out of the result. The last two functions only edit sector
 * bytes in memory.
 */
#include "engine/repair/patch_plan.h"

#include <algorithm>
#include <cstring>

#include "engine/base/byte_view.h"

namespace velmora::engine::repair {

bool PatchPlan::AddPatch(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    if (!ok_) return false;
    if (bytes.empty()) return true;
    const std::uint64_t deviceSize = analyser_->DeviceSize();
    if (sectorSize_ == 0 || !InsideDevice(offset, bytes.size(), deviceSize)) {
        ok_ = false;
        return false;
    }
    std::uint64_t done = 0;
    while (done < bytes.size()) {
        // With 512-byte sectors, 100 bytes at offset 1000 put 24 bytes at position 488 of sector
        // 1, then 76 at the start of sector 2.
        const std::uint64_t at = offset + done;
        const std::uint64_t index = at / sectorSize_;
        const std::uint64_t position = at % sectorSize_;
        const std::uint64_t rest = bytes.size() - done;
        auto found = sectors_.find(index);
        // A sector already held is not read again, since that would lose the bytes of earlier
        // patches.
        if (found == sectors_.end()) {
            std::vector<std::uint8_t> sector(sectorSize_, 0);
            // A sector the patch covers whole needs no read, so it can be replaced even where the
            // device cannot read it.
            if (position != 0 || rest < sectorSize_) {
                // The bytes the patch leaves alone come from the device; the write rests on them.
                const std::uint64_t sectorOffset = index * sectorSize_;
                // The patch may fit while its last sector does not, if the device size is no
                // multiple of the sector size.
                if (!InsideDevice(sectorOffset, sectorSize_, deviceSize)) {
                    ok_ = false;
                    return false;
                }
                const io::ReadResult read = analyser_->device->Read(sectorOffset, sector.data(), sectorSize_);
                // Zero-filled data must not be merged, or the write would put those zeros on the
                // device as if they had been there.
                if (read.zeroFilledSectors != 0 || read.status != 0) {
                    ok_ = false;
                    return false;
                }
                // The snapshot must be taken before the patch is copied in, while the buffer still
                // equals the device.
                analyser_->RecordSnapshot(sectorOffset, sector);
            }
            found = sectors_.emplace(index, std::move(sector)).first;
        }
        const std::uint64_t count = std::min<std::uint64_t>(rest, sectorSize_ - position);
        std::memcpy(found->second.data() + position, bytes.data() + done, count);
        done += count;
    }
    return true;
}

safety::WritePlan PatchPlan::Finish(std::string purpose) const {
    safety::WritePlan plan;
    plan.purpose = std::move(purpose);
    if (!ok_) return plan;
    std::uint64_t previous = 0;
    for (const auto& [index, sector] : sectors_) {
        // The emptiness test keeps the initial `previous` of 0 from counting as a neighbour of
        // sector 1. Sectors 4, 5 and 9 give two items, the first two sectors long.
        if (!plan.items.empty() && index == previous + 1) {
            auto& last = plan.items.back().bytes;
            last.insert(last.end(), sector.begin(), sector.end());
        } else {
            plan.items.push_back({index * sectorSize_, sector});
        }
        previous = index;
    }
    return plan;
}

safety::WritePlan MakeWritePlan(Analyser& analyser, std::string purpose, const std::vector<Patch>& patches) {
    PatchPlan plan(analyser);
    for (const Patch& patch : patches)
        if (patch.bytes != nullptr) plan.AddPatch(patch.offset, *patch.bytes);
    // Finish alone would still carry the purpose after a failure; here that is dropped too.
    if (!plan.Ok()) return {};
    return plan.Finish(std::move(purpose));
}

std::vector<std::uint8_t> ApplyHiddenSectorsHint(std::vector<std::uint8_t> sector, const Analyser& analyser) {
    if (analyser.hintKnown && analyser.hiddenSectorsHint <= 0xFFFFFFFFu && sector.size() >= 32)
        StoreU32Le(sector.data() + 28, static_cast<std::uint32_t>(analyser.hiddenSectorsHint));
    return sector;
}

void WriteBootStub(std::uint8_t* sector, std::uint32_t codeOffset) {
    static constexpr char kMessage[] = "This volume is not bootable. Remove it and restart.\r\n";
    constexpr std::uint32_t kProgramBytes = 31;
    sector[0] = 0xEB;
    // The jump distance counts from the end of the two-byte instruction: code at 84 gives 82.
    sector[1] = static_cast<std::uint8_t>(codeOffset - 2);
    sector[2] = 0x90;
    std::memset(sector + codeOffset, 0, 510 - codeOffset);
    // The BIOS loads the sector at 0x7C00 and the text directly follows the program, so code at 84
    // puts it at 0x7C73.
    const std::uint16_t message = static_cast<std::uint16_t>(0x7C00 + codeOffset + kProgramBytes);
    // Both short jumps and kProgramBytes depend on these exact instruction lengths; changing one
    // means recomputing them.
    const std::uint8_t program[kProgramBytes] = {
        0xFA,                                            // cli
        0x31, 0xC0, 0x8E, 0xD8, 0x8E, 0xD0,              // xor ax,ax; mov ds,ax; mov ss,ax
        0xBC, 0x00, 0x7C,                                // mov sp,0x7C00
        0xFB,                                            // sti
        0xBE, static_cast<std::uint8_t>(message), static_cast<std::uint8_t>(message >> 8),  // mov si,msg
        0xAC,                                            // lodsb
        0x84, 0xC0, 0x74, 0x09,                          // test al,al; jz halt
        0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10,        // teletype output, page 0, attribute 7
        0xEB, 0xF2,                                      // back to lodsb
        0xF4, 0xEB, 0xFD,                                // hlt, for ever
    };
    std::memcpy(sector + codeOffset, program, kProgramBytes);
    // The zero byte is what ends the print loop.
    std::memcpy(sector + codeOffset + kProgramBytes, kMessage, sizeof(kMessage));  // with its zero byte
}

}  // namespace velmora::engine::repair
