// The partitions page and a source chosen elsewhere while it shows a disk: a partition of that disk
// keeps the page on it, and a partition of any other disk is taken, whatever number it was listed
// at. A number is a place in a listing: once a disk has gone, the next one attached takes it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/io/slice_device.h"
#include "pages/partitions/partitions_page.h"
#include "shell/source_hub.h"
#include "support/fault_device.h"
#include "support/pages/page_test.h"

namespace velmora::pages::partitions {
namespace source_change_test {

constexpr std::uint64_t kDiskBytes = 8 << 20;
constexpr std::uint64_t kOtherBytes = 16ull << 30;
const std::string kShownId = engine::io::DiskIdentity(L"", L"", kDiskBytes);

// A disk as the program opens it: listed at `number`, named by its identity.
engine::io::SourceInfo DiskAt(std::uint32_t number, const std::wstring& node, std::wstring_view serial,
                              std::uint64_t size, std::wstring backingFile = {}) {
    engine::io::SourceInfo info;
    info.kind = engine::io::SourceKind::Disk;
    info.path = node;
    info.serial = serial;
    info.diskNumber = number;
    info.id = engine::io::DiskIdentity(L"", serial, size);
    info.parentPath = node;
    info.parentKind = static_cast<std::uint32_t>(engine::io::SourceKind::Disk);
    info.parentDiskNumber = number;
    info.backingFile = std::move(backingFile);
    return info;
}

std::shared_ptr<engine::io::BlockDevice> Device(const engine::io::SourceInfo& info) {
    const std::uint64_t size = info.id == kShownId ? kDiskBytes : kOtherBytes;
    return std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{size}, info);
}

class PartitionsSourceChange : public test::PageTest<PartitionsPage> {};

TEST_F(PartitionsSourceChange, OnlyAPartitionOfTheShownDiskKeepsThePageOnIt) {
    const engine::io::SourceInfo shown = DiskAt(1, L"/dev/loop1", L"", kDiskBytes, L"/images/one.img");
    struct Case {
        const char* what;
        engine::io::SourceInfo disk;  // the disk of the partition chosen elsewhere
        bool stays;
    };
    const Case cases[] = {
        {"a partition of the shown disk", shown, true},
        {"a partition of the shown disk, listed at another number since", DiskAt(0, L"/dev/loop1", L"", kDiskBytes,
                                                                                  L"/images/one.img"),
         true},
        {"a partition of another disk listed at its number", DiskAt(1, L"/dev/sdb", L"A1", kOtherBytes), false},
        {"a partition of a loop device over another image of its size at its number",
         DiskAt(1, L"/dev/loop2", L"", kDiskBytes, L"/images/two.img"), false},
    };
    PlacePage(PartitionsPageServices{});
    page->OnShow();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto disk = Device(shown);
        app::SourceHub::Get().SetSource(disk);
        ASSERT_TRUE(Pump([&] {
            return page->source == disk && page->model.loaded && page->opState == PartitionsPage::kIdle;
        }));
        const auto partition = engine::io::MakeSlice(Device(c.disk), 1 << 20, 2 << 20, L"Partition 1");
        app::SourceHub::Get().SetSource(partition);
        ASSERT_TRUE(Pump([&] { return page->opState == PartitionsPage::kIdle && !page->stale; }));
        EXPECT_EQ(page->source, c.stays ? disk : partition);
        EXPECT_EQ(page->sourceMode, c.stays ? 1 : 2);
    }
}

}  // namespace source_change_test
}  // namespace velmora::pages::partitions
