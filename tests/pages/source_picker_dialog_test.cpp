// The source picker over a machine the test describes: disks listed on the worker pool, rows per
// disk and partition, what a choice hands back (the disk, a slice of exactly the partition, an
// opened image), Cancel and Escape, an empty machine, images added while the list loads, and a
// disk pulled between listing and choosing.
#include "pages/source_picker_dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "pages/page_widgets.h"
#include "support/fault_device.h"
#include "support/pages/fake_machine.h"
#include "support/pages/dialog_host.h"
#include "support/ui/widget_board.h"
#include "ui/widgets/info_bar.h"
#include "ui/widgets/label.h"
#include "ui/widgets/pickers.h"

namespace velmora::pages {
namespace source_picker_dialog_test {

using engine::ErrorCode;
using engine::Result;

constexpr std::uint64_t kDiskBytes = 4ull << 20;
constexpr std::uint32_t kDeviceGone = 1167;  // ERROR_DEVICE_NOT_CONNECTED

std::shared_ptr<test::FaultDevice> PatternDisk(const std::string& id, const std::wstring& name) {
    engine::io::SourceInfo info;
    info.kind = engine::io::SourceKind::Disk;
    info.id = id;
    info.displayName = name;
    return std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{kDiskBytes}, info);
}

// Every device holds two NTFS partitions in a GPT; the test keeps each disk's device to fail or
// slow it.
struct Machine : test::FakeMachine {
    std::vector<std::shared_ptr<test::FaultDevice>> devices;  // null: does not open

    Machine() {
        table.scheme = engine::part::TableScheme::Gpt;
        engine::part::PartitionEntry first;
        first.start = 1 << 20;
        first.length = 1 << 20;
        first.fsKind = engine::fs::kFsNtfs;
        engine::part::PartitionEntry second = first;
        second.start = 2 << 20;
        second.length = 1536 * 1024;
        table.entries = {first, second};
    }

    void AddDisk(std::uint32_t number, const std::wstring& model, bool opens = true,
                 ErrorCode failure = ErrorCode::ok) {
        Disk disk;
        disk.info.number = number;
        disk.info.model = model;
        disk.info.size = kDiskBytes;
        auto device = opens ? PatternDisk("disk:" + std::to_string(number), model) : nullptr;
        if (device) disk.open = [device] { return device; };
        disk.failure = failure;
        disks.push_back(disk);
        devices.push_back(device);
    }
};

// Answers the open-file dialog with a path, or "not chosen" for an empty one.
class ScriptedPicker : public ui::PickerBackend {
public:
    explicit ScriptedPicker(std::wstring answer) : answer_(std::move(answer)) { ui::SetPickerBackend(this); }
    ~ScriptedPicker() override { ui::SetPickerBackend(nullptr); }
    ui::PickResult Show(const ui::PickerRequest& request) override {
        requests.push_back(request);
        return ui::PickResult{answer_, !answer_.empty()};
    }
    std::vector<ui::PickerRequest> requests;

private:
    std::wstring answer_;
};

class SourcePickerTest : public ::testing::Test {
protected:
    void TearDown() override {
        machine.Release();
        // Late results of the dialog's tasks find it gone; drain them while the dispatcher runs.
        host.window.core.SetRoot(std::unique_ptr<ui::Widget>());
        Pump([] { return false; }, 30);
    }

    SourcePickerDialog* Open() {
        ShowSourcePicker(host.window.core, machine.Loader(), [this](std::shared_ptr<engine::io::BlockDevice> device) {
            ++calls;
            delivered = std::move(device);
        });
        dialog = dynamic_cast<SourcePickerDialog*>(host.Root()->children.back().get());
        return dialog;
    }
    SourcePickerDialog* OpenLoaded() {
        if (Open() == nullptr) return nullptr;
        EXPECT_TRUE(Pump([this] { return !dialog->Loading(); }));
        return dialog;
    }

    // Runs the UI queue until `done` holds; the pool works meanwhile. False after `limitMs`, a
    // limit for a hung test only.
    bool Pump(const std::function<bool()>& done, int limitMs = 600000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < until) {
            host.Drain();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    bool Delivered() {
        return Pump([this] { return calls > 0; });
    }

    SelectableRow* RowOf(std::uint64_t disk, std::int32_t partition) const {
        for (const auto& entry : dialog->Rows()) {
            if (entry.disk == disk && entry.partition == partition) return entry.row;
        }
        return nullptr;
    }
    void DoubleClick(const ui::Widget* w) {
        host.window.core.Layout();
        host.window.DoubleClick({w->bounds.x + w->bounds.width / 2, w->bounds.y + w->bounds.height / 2});
    }

    Machine machine;
    test::DialogHost host{ui::SizeF{900, 900}};
    SourcePickerDialog* dialog = nullptr;
    int calls = 0;
    std::shared_ptr<engine::io::BlockDevice> delivered;
};

// The three ways to choose and what each hands back.
TEST_F(SourcePickerTest, ADiskAPartitionOrAnImageIsHandedBackAsChosen) {
    machine.AddDisk(0, L"Alpha SSD");
    machine.AddDisk(1, L"Beta HDD");
    auto image = PatternDisk("image:/x/card.img", L"card.img");
    machine.images[L"/x/card.img"] = image;
    struct Case {
        const char* what;
        std::uint64_t disk;
        std::int32_t partition;  // -2: the image, opened through the picker
        std::uint64_t start, length;
    };
    const Case cases[] = {
        {"whole disk by double click", 1, -1, 0, kDiskBytes},
        {"second partition by double click", 1, 1, 2 << 20, 1536 * 1024},
        {"first partition of the first disk", 0, 0, 1 << 20, 1 << 20},
        {"an image opened in the dialog", 2, -2, 0, kDiskBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls = 0;
        delivered.reset();
        ASSERT_NE(OpenLoaded(), nullptr);
        EXPECT_FALSE(dialog->SelectButton()->enabled);
        EXPECT_EQ(host.window.core.FocusedWidget(), dialog->CancelButton());
        ASSERT_EQ(dialog->Rows().size(), 6u);  // per disk: the disk and its two partitions
        if (c.partition == -2) {
            ScriptedPicker picker(L"/x/card.img");
            host.ClickOn(dialog->OpenImageButton());
            EXPECT_TRUE(picker.requests.empty());  // the file dialog opens after the click
            ASSERT_TRUE(Pump([&] { return dialog->Snapshots().size() == 3; }));
            ASSERT_EQ(picker.requests.size(), 1u);
            EXPECT_EQ(picker.requests[0].kind, ui::PickerKind::OpenFile);
            EXPECT_EQ(picker.requests[0].filters.size(), ui::DiskImageFilters().size());
            EXPECT_EQ(dialog->SelectedDisk(), 2);
            EXPECT_TRUE(RowOf(2, -1)->selected);
            host.ClickOn(dialog->SelectButton());
        } else {
            DoubleClick(RowOf(c.disk, c.partition));
        }
        ASSERT_TRUE(Delivered());
        EXPECT_EQ(calls, 1);
        ASSERT_NE(delivered, nullptr);
        EXPECT_EQ(delivered->Size(), c.length);
        std::vector<std::uint8_t> bytes(4096);
        (void)delivered->Read(0, bytes.data(), bytes.size());
        EXPECT_EQ(bytes, test::PatternBytes(c.start, bytes.size()));  // exactly that partition's bytes
        if (c.partition < 0) {
            EXPECT_EQ(delivered, c.partition == -2 ? std::shared_ptr<engine::io::BlockDevice>(image)
                                                   : std::shared_ptr<engine::io::BlockDevice>(machine.devices[c.disk]));
        }
        host.Drain();  // the closed layer is removed
        EXPECT_EQ(host.Root()->children.size(), 1u);
        EXPECT_TRUE(host.page->enabled);
    }
}

TEST_F(SourcePickerTest, CancelAndEscapeHandBackNothingOnce) {
    machine.AddDisk(0, L"Alpha SSD");
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape" : "Cancel");
        calls = 0;
        ASSERT_NE(OpenLoaded(), nullptr);
        host.ClickOn(RowOf(0, 1));
        EXPECT_EQ(dialog->SelectedPartition(), 1);
        EXPECT_TRUE(dialog->SelectButton()->enabled);
        delivered = machine.devices[0];
        if (escape) {
            host.window.Key(ui::keys::Escape);
        } else {
            host.ClickOn(dialog->CancelButton());
        }
        host.window.Key(ui::keys::Escape);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(delivered, nullptr);
        host.Drain();
        EXPECT_EQ(host.window.core.FocusedWidget(), host.pageButton);
    }
}

// Nothing listed: the empty text, and an image can still be opened; a failed one adds nothing.
TEST_F(SourcePickerTest, AnEmptyListStillOpensImages) {
    machine.images[L"/x/disk.vhd"] = PatternDisk("image:/x/disk.vhd", L"disk.vhd");
    ASSERT_NE(OpenLoaded(), nullptr);
    EXPECT_TRUE(dialog->EmptyLabel()->visible);
    EXPECT_FALSE(dialog->LoadingArea()->visible);
    EXPECT_TRUE(dialog->Rows().empty());
    {
        ScriptedPicker picker(L"/x/missing.img");
        host.ClickOn(dialog->OpenImageButton());
        ASSERT_TRUE(Pump([this] { return !host.window.core.Toasts().empty(); }));
    }
    EXPECT_EQ(host.window.core.Toasts()[0].text,
              app::TrFormat("home.image.failed", {app::Tr(engine::ErrorKey(ErrorCode::not_found))}));
    EXPECT_TRUE(dialog->Snapshots().empty());
    EXPECT_FALSE(dialog->SelectButton()->enabled);
    {
        ScriptedPicker cancelled(L"");
        host.ClickOn(dialog->OpenImageButton());
        host.Drain();
        EXPECT_EQ(cancelled.requests.size(), 1u);
    }
    {
        ScriptedPicker picker(L"/x/disk.vhd");
        host.ClickOn(dialog->OpenImageButton());
        ASSERT_TRUE(Pump([this] { return dialog->Snapshots().size() == 1; }));
    }
    EXPECT_FALSE(dialog->EmptyLabel()->visible);
    EXPECT_EQ(dialog->SelectedDisk(), 0);
    {
        ScriptedPicker again(L"/x/disk.vhd");  // the same file again: the row it has
        host.ClickOn(RowOf(0, 0));
        host.ClickOn(dialog->OpenImageButton());
        ASSERT_TRUE(Pump([this] { return dialog->SelectedPartition() == -1; }));
    }
    EXPECT_EQ(dialog->Snapshots().size(), 1u);
    host.window.Key(ui::keys::Enter);  // the Select button is not focused: Enter does nothing
    host.ClickOn(dialog->SelectButton());
    ASSERT_TRUE(Delivered());
    EXPECT_EQ(delivered, machine.images[L"/x/disk.vhd"]);
}

TEST_F(SourcePickerTest, AnImageAddedWhileLoadingStaysAfterTheDisks) {
    machine.AddDisk(0, L"Alpha SSD");
    machine.images[L"/x/a.img"] = PatternDisk("image:/x/a.img", L"a.img");
    machine.holdListing = true;
    ASSERT_NE(Open(), nullptr);
    EXPECT_TRUE(dialog->Loading());
    EXPECT_TRUE(dialog->LoadingArea()->visible);
    EXPECT_FALSE(dialog->EmptyLabel()->visible);
    {
        ScriptedPicker picker(L"/x/a.img");
        host.ClickOn(dialog->OpenImageButton());
        ASSERT_TRUE(Pump([this] { return dialog->Snapshots().size() == 1; }));
    }
    EXPECT_EQ(dialog->SelectedDisk(), 0);
    machine.Release();
    ASSERT_TRUE(Pump([this] { return !dialog->Loading(); }));
    ASSERT_EQ(dialog->Snapshots().size(), 2u);
    EXPECT_FALSE(dialog->Snapshots()[0].isImage);
    EXPECT_TRUE(dialog->Snapshots()[1].isImage);
    EXPECT_EQ(dialog->SelectedDisk(), -1);
    EXPECT_FALSE(dialog->SelectButton()->enabled);
    EXPECT_FALSE(dialog->LoadingArea()->visible);
}

// A disk that does not open is listed disabled with its reason; refused access shows the notice.
TEST_F(SourcePickerTest, ADiskThatDoesNotOpenIsListedDisabledWithItsReason) {
    machine.AddDisk(0, L"Locked disk", false, ErrorCode::access_denied);
    machine.AddDisk(1, L"Beta HDD");
    ASSERT_NE(OpenLoaded(), nullptr);
    EXPECT_TRUE(dialog->AdminBar()->visible);
    ASSERT_EQ(dialog->Rows().size(), 4u);  // no table was read for the locked disk
    SelectableRow* locked = RowOf(0, -1);
    EXPECT_FALSE(locked->enabled);
    const std::wstring reason =
        app::TrFormat("home.disk.open_failed", {app::Tr(engine::ErrorKey(ErrorCode::access_denied))});
    bool shown = false;
    std::function<void(ui::Widget&)> find = [&](ui::Widget& w) {
        if (auto* label = dynamic_cast<ui::Label*>(&w); label && label->Text().Resolve().find(reason) != std::wstring::npos) {
            shown = true;
        }
        for (auto& child : w.children) find(*child);
    };
    find(*locked);
    EXPECT_TRUE(shown);
    host.ClickOn(locked);
    EXPECT_EQ(dialog->SelectedDisk(), -1);
    EXPECT_FALSE(dialog->Select(0, -1));
    EXPECT_FALSE(dialog->Select(1, 2));  // no third partition
    EXPECT_FALSE(dialog->Select(7, -1));
    EXPECT_TRUE(dialog->Select(1, 1));

    // The rows are made again in the new language; the selection stays.
    ASSERT_TRUE(app::SetLanguage(L"de"));
    host.Root()->OnLanguageChanged();
    const std::wstring german =
        app::TrFormat("home.disk.open_failed", {app::Tr(engine::ErrorKey(ErrorCode::access_denied))});
    ASSERT_NE(german, reason);
    shown = false;
    find = [&](ui::Widget& w) {
        if (auto* label = dynamic_cast<ui::Label*>(&w); label && label->Text().Resolve().find(german) != std::wstring::npos) {
            shown = true;
        }
        for (auto& child : w.children) find(*child);
    };
    find(*RowOf(0, -1));
    EXPECT_TRUE(shown);
    EXPECT_TRUE(RowOf(1, 1)->selected);
    EXPECT_EQ(dialog->SelectedPartition(), 1);
    ASSERT_TRUE(app::SetLanguage(L"en"));
}

// Pulled after it was listed: the read of its first sector fails, so the dialog keeps it, now
// disabled with the reason, says so, and stays open; nothing is handed out.
TEST_F(SourcePickerTest, ADiskPulledWhileTheDialogIsOpenIsNotHandedOut) {
    machine.AddDisk(0, L"USB stick");
    machine.AddDisk(1, L"Beta HDD");
    ASSERT_NE(OpenLoaded(), nullptr);
    machine.devices[0]->LoseDeviceAfter(0, kDeviceGone);
    DoubleClick(RowOf(0, 1));
    ASSERT_TRUE(Pump([this] { return !host.window.core.Toasts().empty(); }));
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(dialog->Closed());
    EXPECT_FALSE(dialog->Checking());
    EXPECT_EQ(host.window.core.Toasts()[0].text,
              app::TrFormat("home.disk.open_failed", {app::Tr(engine::ErrorKey(ErrorCode::device_removed))}));
    EXPECT_EQ(dialog->Snapshots()[0].device, nullptr);
    EXPECT_FALSE(RowOf(0, -1)->enabled);
    EXPECT_FALSE(RowOf(0, 1)->enabled);
    EXPECT_EQ(dialog->SelectedDisk(), -1);
    EXPECT_FALSE(dialog->SelectButton()->enabled);
    DoubleClick(RowOf(1, -1));  // another disk still works
    ASSERT_TRUE(Delivered());
    EXPECT_EQ(delivered, machine.devices[1]);
}

// Cancel while the chosen disk is still being read: nothing, once; the late answer is dropped.
TEST_F(SourcePickerTest, CancelWhileTheChoiceIsCheckedHandsBackNothing) {
    machine.AddDisk(0, L"Slow disk");
    ASSERT_NE(OpenLoaded(), nullptr);
    machine.devices[0]->SetDelay(std::chrono::milliseconds(200));
    DoubleClick(RowOf(0, -1));
    EXPECT_TRUE(dialog->Checking());
    EXPECT_FALSE(dialog->SelectButton()->enabled);
    host.ClickOn(dialog->CancelButton());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(delivered, nullptr);
    Pump([] { return false; }, 400);
    EXPECT_EQ(calls, 1);
}

// The window's content goes while the disks load: no callback, and the late list is dropped.
TEST_F(SourcePickerTest, ADialogDestroyedWhileLoadingHearsNothing) {
    machine.AddDisk(0, L"Alpha SSD");
    machine.holdListing = true;
    ASSERT_NE(Open(), nullptr);
    host.window.core.SetRoot(std::unique_ptr<ui::Widget>());
    machine.Release();
    Pump([] { return false; }, 100);
    EXPECT_EQ(calls, 0);
}

TEST_F(SourcePickerTest, TheLauncherAnswersNothingWithoutAWindow) {
    test::TestWindow rootless;
    int answers = 0;
    ShowSourcePicker(rootless.core, machine.Loader(), [&](std::shared_ptr<engine::io::BlockDevice> device) {
        answers += device ? 10 : 1;
    });
    EXPECT_EQ(answers, 1);
}

// Painted with the fixed measurer: every row's title and size is drawn inside the panel.
TEST_F(SourcePickerTest, RowsArePaintedInsideThePanel) {
    machine.AddDisk(0, L"Alpha SSD");
    ASSERT_NE(OpenLoaded(), nullptr);
    host.window.core.Layout();
    const auto& painted = host.window.Paint();
    const ui::RectF panel = dialog->Panel()->bounds;
    int inside = 0;
    for (const test::DrawCall& text : painted.Find(test::DrawCall::Op::Text)) {
        if (text.text.find(L"Alpha SSD") == std::wstring::npos && text.text != app::FormatSize(1 << 20)) continue;
        EXPECT_GE(text.rect.x, panel.x);
        EXPECT_LE(text.rect.x + text.rect.width, panel.x + panel.width);
        ++inside;
    }
    EXPECT_GE(inside, 2);
    const std::vector<std::string> faults = test::LayoutFaults(*dialog);
    EXPECT_TRUE(faults.empty()) << faults.front();
}

}  // namespace source_picker_dialog_test
}  // namespace velmora::pages
