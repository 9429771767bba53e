#pragma once
// The repair page's demo states: an NTFS partition of a USB disk whose primary boot sector has
// three damaged fields and whose backup is sound, analysed as the engine would have done it. The
// volume lives in memory and reads zeros; the page answers every repair in a demo state with a
// note that nothing is written, so no prepared write ever exists.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/io/block_device.h"
#include "engine/repair/repair_analysis.h"

namespace velmora::pages::repair {

class RepairPage;

struct RepairDemoData {
    std::shared_ptr<engine::io::BlockDevice> device;
    engine::repair::RepairAnalysis analysis;  // holds no repair state: nothing can be prepared from it
};

// A sound NTFS boot sector of the demo volume (512 bytes), with filler where boot code would be.
[[nodiscard]] std::vector<std::uint8_t> MakeDemoNtfsBootSector();
[[nodiscard]] RepairDemoData MakeRepairDemo();

// Stages "repair" or "repair-expert" on the page; false, with nothing changed, for any other name.
bool LoadRepairDemo(RepairPage& page, std::string_view scenario);

}  // namespace velmora::pages::repair
