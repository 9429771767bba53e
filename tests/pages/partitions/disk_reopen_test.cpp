// Finding the written disk again on a machine whose disks come and go: numbers are places in the
// machine's list, so a disk attached or detached between two questions moves the numbers of the
// disks after it. The written disk is found by its device path whatever moved, and a disk that
// leaves in the middle costs only itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pages/partitions/table_write.h"
#include "support/fault_device.h"

namespace velmora::pages::partitions {
namespace disk_reopen_test {

using engine::ErrorCode;

// A machine as a list of attached disks (their device paths); a disk's number is its place in
// the list when asked. `afterListing` runs once the disks were listed, before anything is opened.
struct ScriptedMachine {
    std::vector<std::wstring> attached;
    std::function<void(ScriptedMachine&)> afterListing;

    engine::io::OpenResult Open(const std::wstring& path) const {
        if (std::find(attached.begin(), attached.end(), path) == attached.end()) {
            return {nullptr, {ErrorCode::not_found, 2}};
        }
        engine::io::SourceInfo info;
        info.kind = engine::io::SourceKind::Disk;
        info.path = path;
        info.id = "disk:" + std::string(path.begin(), path.end());
        return {std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{1 << 20}, info), engine::Result::Ok()};
    }

    DiskReopenCalls Calls() {
        DiskReopenCalls calls;
        calls.listDisks = [this](engine::Result*) {
            std::vector<engine::io::DiskInfo> disks;
            for (std::size_t i = 0; i < attached.size(); ++i) {
                engine::io::DiskInfo disk;
                disk.number = static_cast<std::uint32_t>(i);
                disk.devicePath = attached[i];
                disks.push_back(disk);
            }
            if (afterListing) std::exchange(afterListing, {})(*this);
            return disks;
        };
        calls.openDisk = [this](std::uint32_t number) -> engine::io::OpenResult {
            if (number >= attached.size()) return {nullptr, {ErrorCode::not_found, 2}};
            return Open(attached[number]);
        };
        calls.openListed = [this](const engine::io::DiskInfo& disk) { return Open(disk.devicePath); };
        return calls;
    }
};

void Detach(ScriptedMachine& machine, const std::wstring& path) { std::erase(machine.attached, path); }

TEST(PartitionsDiskReopen, TheWrittenDiskIsFoundByItsPathWhileOtherDisksComeAndGo) {
    const std::wstring written = L"/dev/loop7";
    struct Case {
        const char* name;
        std::vector<std::wstring> attached;
        std::uint32_t number;  // the written disk's number when it was opened
        std::function<void(ScriptedMachine&)> afterListing;
        bool found;
    };
    const Case cases[] = {
        {"its number still names it", {L"/dev/sda", written}, 1, {}, true},
        {"a disk listed before it left before the reopening", {L"/dev/sda", written}, 2, {}, true},
        {"a disk listed before it leaves between the listing and the opening",
         {L"/dev/loop1", L"/dev/loop2", L"/dev/sda", written},
         4,
         [](ScriptedMachine& m) { Detach(m, L"/dev/loop1"); },
         true},
        {"a disk comes before it between the listing and the opening",
         {L"/dev/sda", written},
         3,
         [](ScriptedMachine& m) { m.attached.insert(m.attached.begin(), L"/dev/loop0"); },
         true},
        {"its number names another disk and it is gone", {L"/dev/sda", L"/dev/sdb"}, 1, {}, false},
        {"it leaves itself between the listing and the opening",
         {L"/dev/sda", written},
         2,
         [&](ScriptedMachine& m) { Detach(m, written); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMachine machine{c.attached, c.afterListing};
        engine::io::SourceInfo info;
        info.kind = engine::io::SourceKind::Disk;
        info.path = written;
        info.diskNumber = c.number;
        const engine::io::OpenResult reopened = ReopenDisk(info, machine.Calls());
        if (c.found) {
            EXPECT_TRUE(reopened.device) << int(reopened.result.code) << " " << reopened.result.detail;
            if (reopened.device) {
                EXPECT_EQ(reopened.device->Info().path, written);
            }
        } else {
            EXPECT_FALSE(reopened.device);
            EXPECT_EQ(reopened.result.code, ErrorCode::not_found);
        }
    }
}

}  // namespace disk_reopen_test
}  // namespace velmora::pages::partitions
