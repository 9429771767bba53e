/*
 * Stages the repair page with made-up data instead of a real drive. A sound boot sector is
 * generated, copied and damaged in three fields, and the pair goes through the field comparison to
 * give the rows the page shows. LoadRepairDemo then overwrites the page's state with that analysis
 * and, for the expert scenario, opens the hex view at the first field that differs.
 */
#include "pages/repair/repair_demo.h"

#include <cstring>
#include <string>
#include <utility>

#include "core/settings.h"
#include "engine/repair/repair.h"
#include "pages/demo/zero_device.h"
#include "pages/repair/repair_page.h"
#include "ui/widgets/compare_table.h"
#include "ui/widgets/hex_view.h"

namespace velmora::pages::repair {

namespace {

using engine::io::SourceInfo;

constexpr std::uint64_t kVolumeBytes = 500106788864ULL;
constexpr std::uint64_t kVolumeStart = 1048576;

// Writes the lowest byte first: 512 in two bytes becomes 0x00, 0x02. The range is not checked, so
// at + length must lie within the vector.
void PutLe(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<std::uint8_t> MakeDemoNtfsBootSector() {
    std::vector<std::uint8_t> sector(512, 0);
    sector[0] = 0xEB;
    sector[1] = 0x52;
    sector[2] = 0x90;
    std::memcpy(&sector[3], "NTFS    ", 8);
    PutLe(sector, 11, 512, 2);
    sector[13] = 8;
    sector[21] = 0xF8;
    PutLe(sector, 24, 63, 2);
    PutLe(sector, 26, 255, 2);
    // Sectors before the volume: 1048576 / 512 = 2048.
    PutLe(sector, 28, kVolumeStart / 512, 4);
    PutLe(sector, 36, 0x00800080, 4);
    // One less than the 976771072 sectors of the volume, because NTFS keeps the last one for the
    // backup boot sector and does not count it. MakeRepairDemo places the backup at that same last
    // sector.
    PutLe(sector, 40, kVolumeBytes / 512 - 1, 8);
    PutLe(sector, 48, 786432, 8);
    PutLe(sector, 56, 2, 8);
    sector[64] = 0xF6;  // -10: MFT records of 1,024 bytes
    sector[68] = 1;
    PutLe(sector, 72, 0x9B2D4E60, 4);
    PutLe(sector, 76, 0x5A3C1E7F, 4);
    // Filler where boot code would stand, so the hex view shows a sector that looks used.
    for (std::size_t i = 84; i < 384; ++i) sector[i] = static_cast<std::uint8_t>((37 * i + 11) % 256);
    const char text[] = "Demo volume - not bootable.";
    // Copies the terminating zero too: 28 bytes from 384 to 411, well clear of the signature at
    // 510.
    std::memcpy(&sector[384], text, sizeof text);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

RepairDemoData MakeRepairDemo() {
    SourceInfo info;
    info.kind = engine::io::SourceKind::Slice;
    info.displayName = L"ST2000DM008 \u00B7 E:";
    info.busKind = engine::io::BusKind::Usb;
    info.isRemovable = 1;
    info.id = "memory:demo-repair@1048576+500106788864";
    info.absoluteOffset = kVolumeStart;
    info.parentKind = static_cast<std::uint32_t>(engine::io::SourceKind::None);

    RepairDemoData data;
    data.device = MakeZeroDevice(std::move(info), kVolumeBytes, 4096);
    const std::vector<std::uint8_t> backup = MakeDemoNtfsBootSector();
    // Copied before the damage, so the two sectors differ in just the three fields changed below.
    std::vector<std::uint8_t> primary = backup;
    primary[13] = 0;                               // sectors per cluster
    PutLe(primary, 40, 0xFFFFFFFFULL, 8);          // total sectors
    PutLe(primary, 48, 0x4F2A000000130000ULL, 8);  // MFT cluster

    engine::repair::RepairAnalysis& a = data.analysis;
    a.kind = 1;  // NTFS
    a.primaryOk = 0;
    a.backupOk = 1;
    // Has to run before primary is moved into the analysis further down.
    a.rows = engine::repair::NtfsBootFields(primary, backup);
    a.actions = {engine::repair::RepairAction::restore_from_backup, engine::repair::RepairAction::rebuild};
    a.advice = "engine.repair.advice.restore";
    a.primaryOffset = 0;
    a.backupOffset = kVolumeBytes - 512;
    a.primaryReason = "engine.repair.reason.fields";
    a.hasBackup = 1;
    a.primaryBytes = std::move(primary);
    a.backupBytes = backup;
    a.sectorSize = 512;
    return data;
}

bool LoadRepairDemo(RepairPage& page, std::string_view scenario) {
    if (scenario != "repair" && scenario != "repair-expert") return false;
    const bool expert = scenario == "repair-expert";
    page.demo = true;
    page.demoExpert = expert;
    // The plain scenario follows the user's setting for the view, but only the expert one reveals
    // the hex view and selects a row.
    page.expertView = expert || app::GetSettings().expertMode;

    RepairDemoData data = MakeRepairDemo();
    page.source = data.device;
    page.volume = data.device;
    page.sourceClass = SourceClass::Volume;
    page.sourcePending = false;
    page.analysis = std::move(data.analysis);
    page.analysisShown = true;
    page.op = RepairOp::Idle;
    page.builtValid = false;
    // Comes after the source, analysis and operation are set, so the header is refreshed for the
    // demo state.
    page.RefreshHeader();

    if (expert) {
        page.revealHex = true;
        page.RequestLayout();
        const auto& rows = page.analysis.rows;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Stops at the first damaged field and marks it in both the table and the hex view.
            if (rows[i].differs == 0) continue;
            page.compareTable->SetSelected(static_cast<int>(i));
            page.compareTable->Invalidate();
            page.hexView->SelectOffset(rows[i].offset);
            break;
        }
    }
    return true;
}

bool RepairPage::LoadDemo(std::string_view scenario, ui::WindowCore& /*window*/) {
    return LoadRepairDemo(*this, scenario);
}

}  // namespace velmora::pages::repair
