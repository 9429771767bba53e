/*
 * Builds made-up disks, a damaged table and a ready list of found partitions, then puts the
 * partitions page into the state it would have after a finished search. A builder makes the data
 * first. LoadPartitionsDemo then writes it straight into the page and its model: the device, an
 * optional sector-size view, the table and the found rows, in that order. It goes on to call the
 * page's own refresh, selection and planning methods, so the picture is drawn by the same code as
 * real use. No worker takes part, because the page plans at once when its demo flag is set.
 */
#include "pages/partitions/partitions_demo.h"

#include <array>
#include <string>
#include <utility>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/settings.h"
#include "engine/fs/fs_kind.h"
#include "pages/demo/zero_device.h"
#include "pages/partitions/partitions_page.h"
#include "pages/partitions/table_write.h"
#include "shell/source_hub.h"

namespace velmora::pages::partitions {

namespace {

using engine::io::BlockDevice;
using engine::io::SourceInfo;
using engine::part::FoundPartition;

// 120,127,488 sectors of 512 bytes are 61,505,273,856 bytes. The second partition in
// MakePartitionsDemo starts at 1,048,576 and is 61,504,225,280 bytes long, so it ends exactly
// there; a change here must be matched there.
constexpr std::uint64_t kStickSectors = 120127488;
constexpr std::uint64_t kBigSectors = 1953519616;

// Forwards reads, sizes and bad ranges to the wrapped device and differs from it only in its own
// SourceInfo copy, where the system-disk mark is set. The page reads that mark, for instance to
// keep Undo disabled.
class SystemDiskDemo final : public BlockDevice {
public:
    // inner_ is declared before info_ and so is initialised first; info_ must read the member,
    // since the parameter has been moved from by then.
    explicit SystemDiskDemo(std::shared_ptr<BlockDevice> inner) : inner_(std::move(inner)), info_(inner_->Info()) {
        info_.isSystemDisk = 1;
    }
    [[nodiscard]] std::uint64_t Size() const override { return inner_->Size(); }
    [[nodiscard]] std::uint32_t SectorSize() const override { return inner_->SectorSize(); }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override { return inner_->PhysicalSectorSize(); }
    [[nodiscard]] const SourceInfo& Info() const override { return info_; }
    [[nodiscard]] engine::io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        return inner_->Read(offset, buffer, length);
    }
    [[nodiscard]] std::vector<engine::ByteRange> BadRanges() const override { return inner_->BadRanges(); }
    // Goes through the plain Read, so the wrapped device's own tolerant read is never reached from
    // here.
    [[nodiscard]] engine::io::ReadResult ReadTolerant(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        return Read(offset, buffer, length);
    }

private:
    std::shared_ptr<BlockDevice> inner_;
    SourceInfo info_;
};

std::shared_ptr<BlockDevice> MakeDemoDisk(std::uint64_t sectors, const wchar_t* model, const char* id) {
    SourceInfo info;
    // The kind None matters to the page: it is shown as a whole disk, and after a commit it counts
    // as in memory, so it is planned again on the same device and not reopened.
    info.kind = engine::io::SourceKind::None;
    info.displayName = model;
    info.model = model;
    info.busKind = engine::io::BusKind::Usb;
    info.isRemovable = 1;
    info.id = id;
    info.parentKind = static_cast<std::uint32_t>(engine::io::SourceKind::None);
    return MakeZeroDevice(std::move(info), sectors * 512, 512);
}

// No scheme is recognised and the one issue concerns the table as a whole, so the page shows the
// entire disk as unallocated and names no row in the warning.
engine::part::PartitionTable DamagedTable() {
    engine::part::PartitionTable table;
    table.scheme = engine::part::TableScheme::None;
    table.issues = {{engine::part::IssueCode::bad_signature, engine::part::kWholeTable}};
    return table;
}

// The fields are filled by position in the builders below, so their order here must stay in step
// with those lists.
struct FoundSpec {
    const wchar_t* label;
    std::uint64_t start;
    std::uint64_t length;
    engine::fs::FsKind kind;
    std::uint32_t cluster;
    std::uint8_t confidence;
    std::uint64_t serial;
    std::uint32_t fsSectorSize;
    bool backupOnly;
    bool backupAgrees;
    bool checked;
    bool overlapsBetter;
};

// Turns the flags into the 0 or 1 that FoundPartition holds. Fields that the spec lacks, such as
// beyondDisk and nested, keep their defaults.
FoundPartition Found(const FoundSpec& spec) {
    FoundPartition found;
    found.label = spec.label;
    found.start = spec.start;
    found.length = spec.length;
    found.fsKind = spec.kind;
    found.clusterSize = spec.cluster;
    found.confidence = spec.confidence;
    found.serial = spec.serial;
    found.fsSectorSize = spec.fsSectorSize;
    found.backupOnly = spec.backupOnly ? 1 : 0;
    found.backupAgrees = spec.backupAgrees ? 1 : 0;
    found.metadataChecked = spec.checked ? 1 : 0;
    found.overlapsBetter = spec.overlapsBetter ? 1 : 0;
    return found;
}

constexpr std::array<std::string_view, 5> kScenarios = {"partitions", "partitions-system", "partitions-expert",
                                                        "partitions-sector-size", "partitions-sector-view"};

}  // namespace

PartitionsDemoData MakePartitionsDemo() {
    PartitionsDemoData data;
    data.device = MakeDemoDisk(kStickSectors, L"SanDisk Ultra USB 3.0", "memory:demo-partitions");
    data.table = DamagedTable();
    // The first partition starts at byte 32,256, which is sector 63, and ends at 16,000,032,256.
    // The second starts at 1,048,576, inside that range, so the less certain first one (35 against
    // 95) carries the overlap mark.
    data.found = {Found({L"OLD_CARD", 32256, 16000000000ULL, engine::fs::kFsFat32, 16384, 35, 0x1E0A77C4, 512, true,
                         false, false, true}),
                  Found({L"SANDISK", 1048576, 61504225280ULL, engine::fs::kFsExFat, 131072, 95, 0x6A3F1C52, 512, false,
                         true, true, false})};
    return data;
}

PartitionsDemoData MakeSectorSizeDemo(bool mismatch) {
    PartitionsDemoData data;
    data.device = MakeDemoDisk(kBigSectors, L"WD Elements 25A2", "memory:demo-partitions-4k");
    data.table = DamagedTable();
    // The first partition ends at 819,201,048,576 and the second starts at 819,202,097,152, which
    // leaves a gap of exactly 1 MiB between them, enough to be drawn as unallocated.
    data.found = {Found({L"WD BACKUP", 1048576, 819200000000ULL, engine::fs::kFsNtfs, 4096, 92, 0x5C2E91A07B33F0D4ULL,
                         4096, false, true, true, false}),
                  Found({L"PHOTOS", 819202097152ULL, 163840000000ULL, engine::fs::kFsExFat, 131072, 88, 0x2B7C11E0, 4096,
                         false, false, true, false})};
    // The mark is what makes RefreshViewBar count a partition and offer another sector size.
    for (FoundPartition& found : data.found) found.sectorSizeDiffers = mismatch ? 1 : 0;
    return data;
}

std::shared_ptr<BlockDevice> AsSystemDisk(std::shared_ptr<BlockDevice> device) {
    return std::make_shared<SystemDiskDemo>(std::move(device));
}

// Checks the name before touching anything, so an unknown scenario leaves the page as it was. The
// rest fills page fields directly and bypasses ApplySource, which would start a background table
// read.
bool LoadPartitionsDemo(PartitionsPage& page, std::string_view scenario) {
    bool known = false;
    for (std::string_view name : kScenarios) known = known || name == scenario;
    if (!known) return false;
    // Set before any page method runs: it makes RequestPlan work at once and keeps settings
    // changes from reaching the page.
    page.demo = true;
    page.expertMode = scenario == "partitions-expert" || app::GetSettings().expertMode;
    // A demo state ignores every later source: nothing may replace the fake disk under it.
    if (page.sourceListener != 0) {
        app::SourceHub::Get().Unsubscribe(page.sourceListener);
        page.sourceListener = 0;
    }
    const bool sectorSizes = scenario == "partitions-sector-size" || scenario == "partitions-sector-view";
    // In the sector-view scenario the disk is already viewed with 4,096-byte sectors, so its
    // partitions no longer differ from it and the mismatch mark is off.
    PartitionsDemoData data = sectorSizes ? MakeSectorSizeDemo(scenario != "partitions-sector-view") : MakePartitionsDemo();
    if (scenario == "partitions-system") data.device = AsSystemDisk(data.device);

    page.stale = false;
    page.tableBeforeWrite = false;
    page.source = data.device;
    page.sourceMode = 1;
    page.statusIsError = false;
    page.model.SetDevice(data.device);
    if (scenario == "partitions-sector-view") page.model.SetViewSectorSize(4096);
    page.model.SetTable(std::move(data.table));
    const std::uint8_t kind = sectorSizes ? 3 : 2;
    if (page.model.writeKind != kind) page.model.ChangeWriteKind(kind);
    // Taken before the list is moved into the model below; the status text keeps this number so
    // that it can be rebuilt in another language.
    const std::size_t count = data.found.size();
    page.foundList = data.found;
    page.model.SetFound(std::move(data.found), false);
    page.statusText = [count] { return SearchResultText(false, count); };
    page.opState = PartitionsPage::kIdle;
    page.RefreshHeader();
    // Selects the first row that would be written, so that the buttons and the editor have a row
    // to work on; rows left out of the table are passed over.
    for (const TableRow& row : page.model.rows) {
        if (row.entry.status == engine::part::PartStatus::NotWritten) continue;
        page.SelectRow(row.id);
        break;
    }
    page.RequestPlan();
    page.RefreshHeader();
    // Comes last, since the editor takes its values from the row selected above and needs
    // expertMode, which this scenario has switched on.
    if (scenario == "partitions-expert") page.OpenEditor(false);
    return true;
}

bool PartitionsPage::LoadDemo(std::string_view scenario, ui::WindowCore& /*window*/) {
    return LoadPartitionsDemo(*this, scenario);
}

}  // namespace velmora::pages::partitions
