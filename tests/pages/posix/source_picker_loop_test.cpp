// The source picker over the machine's real disk list: a loop disk made by sgdisk and the mkfs
// tools is found, listed with its partitions, and a double click on its ext4 partition hands
// back a slice that reads that file system.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pages/source_picker_dialog.h"
#include "pages/page_widgets.h"
#include "support/fixtures.h"
#include "support/pages/dialog_host.h"
#include "support/pages/pump_ui.h"
#include "support/posix_loop.h"

namespace velmora::pages {
namespace source_picker_loop_test {

using test::RunQuietly;

// A 64 MiB GPT disk: FAT32 in the first partition, ext4 in the second.
bool MakePickerDisk(const std::string& image) {
    return RunQuietly({"truncate", "-s", "64M", image}) &&
           RunQuietly({"sgdisk", "-n", "1:2048:43007", "-t", "1:0700", "-n", "2:43008:0", "-t", "2:8300", image}) &&
           RunQuietly({"mkfs.vfat", "-F", "32", "-S", "512", "-s", "1", "--offset", "2048", image, "20480"}) &&
           RunQuietly({"mkfs.ext4", "-q", "-F", "-E", "offset=" + std::to_string(43008ull * 512), image, "8M"});
}

TEST(SourcePickerLoop, APartitionOfALoopDiskIsHandedBackAsItsSlice) {
    test::ScratchDir dir;
    const std::string image = (dir.path() / "picker.img").string();
    if (!MakePickerDisk(image)) VELMORA_SKIP_OR_FAIL("sgdisk or a mkfs tool failed");
    const test::loop::Loop loop(image);
    if (loop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");

    test::DialogHost host(ui::SizeF{900, 900});
    int calls = 0;
    std::shared_ptr<engine::io::BlockDevice> delivered;
    ShowSourcePicker(host.window.core, [&](std::shared_ptr<engine::io::BlockDevice> device) {
        ++calls;
        delivered = std::move(device);
    });
    auto* dialog = dynamic_cast<SourcePickerDialog*>(host.Root()->children.back().get());
    ASSERT_NE(dialog, nullptr);
    auto pump = [&](const std::function<bool()>& done) { return test::DrainUntil([&] { host.Drain(); }, done); };
    ASSERT_TRUE(pump([&] { return !dialog->Loading(); }));

    std::int64_t disk = -1;
    for (std::size_t i = 0; i < dialog->Snapshots().size(); ++i) {
        if (dialog->Snapshots()[i].info.devicePath == loop.Wide()) disk = static_cast<std::int64_t>(i);
    }
    ASSERT_GE(disk, 0) << "the loop disk is not listed";
    ASSERT_EQ(dialog->Models()[static_cast<std::size_t>(disk)].rows.size(), 2u);
    SelectableRow* row = nullptr;
    for (const auto& entry : dialog->Rows()) {
        if (entry.disk == static_cast<std::uint64_t>(disk) && entry.partition == 1) row = entry.row;
    }
    ASSERT_NE(row, nullptr);
    // The body scrolls; the row is reached the way the keyboard reaches it.
    host.window.core.SetFocus(row);
    host.window.Key(ui::keys::Space);
    EXPECT_EQ(dialog->SelectedPartition(), 1);
    host.window.Key(ui::keys::Enter);
    ASSERT_TRUE(pump([&] { return calls > 0; }));
    ASSERT_NE(delivered, nullptr);
    EXPECT_GE(delivered->Size(), 8u << 20);
    std::vector<std::uint8_t> superblock(1024);
    ASSERT_EQ(delivered->Read(1024, superblock.data(), superblock.size()).status, 0u);
    EXPECT_EQ(superblock[56] | superblock[57] << 8, 0xEF53);  // the ext4 magic, read through the slice
    delivered.reset();
    host.Drain();
}

}  // namespace source_picker_loop_test
}  // namespace velmora::pages
