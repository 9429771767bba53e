#include "pages/home_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/language_manager.h"
#include "core/ui_dispatcher.h"
#include "pages/page_registry.h"
#include "shell/elevation.h"
#include "shell/shell_root.h"
#include "shell/source_hub.h"
#include "support/pages/fake_machine.h"
#include "support/pages/pump_ui.h"
#include "support/repair_support.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"

namespace velmora::pages {
namespace home_page_test {

using engine::ErrorCode;
using engine::Result;

std::shared_ptr<engine::io::BlockDevice> Device(const std::string& id, std::size_t bytes = 1 << 20) {
    return test::repair::MemoryDevice(test::repair::Image(bytes, 0), 512, id);
}

// Every disk holds two NTFS partitions in an MBR table; the second is mounted as C:.
struct Machine : test::FakeMachine {
    Machine() {
        table.scheme = engine::part::TableScheme::Mbr;
        engine::part::PartitionEntry first;
        first.start = 4096;
        first.length = 256 * 1024;
        first.fsKind = engine::fs::kFsNtfs;
        engine::part::PartitionEntry second = first;
        second.start = 512 * 1024;
        table.entries = {first, second};
    }

    // `id` is the opened device's id; an empty one does not open, with `failure`.
    void AddDisk(std::uint32_t number, const std::wstring& model, const std::string& id,
                 ErrorCode failure = ErrorCode::ok) {
        Disk disk;
        disk.info.number = number;
        disk.info.model = model;
        disk.info.size = 1 << 20;
        engine::io::VolumeInfo volume;
        volume.driveLetter = L'C';
        volume.offset = 512 * 1024;
        volume.length = 256 * 1024;
        volume.fileSystem = L"NTFS";
        disk.info.volumes = {volume};
        if (!id.empty()) disk.open = [id] { return Device(id); };
        disk.failure = failure;
        disks.push_back(disk);
    }
};

class HomePageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(app::SetLanguage(L"en"));
        app::UiDispatcher::Instance().StartWith([] { return true; }, [](bool) {});
        shell::SetElevationQuery([this] { return elevated; });
        app::SourceHub::Get().SetSource(nullptr);
    }
    void TearDown() override {
        if (page != nullptr) window.SetRoot(std::unique_ptr<ui::Widget>());
        // Late results of the page's tasks find it gone; drain them before the dispatcher stops.
        Pump([] { return false; }, 50);
        app::UiDispatcher::Instance().Shutdown();
        shell::SetElevationQuery({});
        ui::SetNavigateHook({});
        app::SourceHub::Get().SetSource(nullptr);
    }

    HomePage* MakePage() {
        HomePageServices services;
        services.makeLoader = [this] { return machine.Loader(); };
        services.probe = [](DiskSnapshot& snapshot) { snapshot.info.healthLevel = 1; };
        services.pickImage = [this](ui::NativeWindowHandle) { return picked; };
        page = window.SetRoot(std::make_unique<HomePage>(std::move(services)));
        return page;
    }

    // Runs the UI queue until `done` holds; the pool works meanwhile. False after `limitMs`.
    // The limit only keeps a hung page from hanging the run; a loaded machine may need minutes.
    static bool Pump(const std::function<bool()>& done, int limitMs = 600000) {
        return test::PumpUi(done, limitMs);
    }
    bool Loaded() {
        return Pump([this] { return !page->refreshing && page->loadedOnce; });
    }

    test::FixedTextEngine text;
    test::TestWindow window{{1100, 900}};
    Machine machine;
    bool elevated = true;
    std::optional<std::wstring> picked;
    HomePage* page = nullptr;
};

TEST_F(HomePageTest, FirstShowingLoadsOnceAndRefreshKeepsTheSelection) {
    machine.AddDisk(0, L"System SSD", "disk:a");
    machine.AddDisk(1, L"", "", ErrorCode::read_error);
    MakePage();
    EXPECT_TRUE(page->snapshots.empty());
    page->OnShow();
    EXPECT_TRUE(page->loadingArea->visible);  // painted before any work starts
    ASSERT_TRUE(Loaded());
    page->OnShow();  // a second showing never loads again
    EXPECT_EQ(machine.loads.load(), 1);
    ASSERT_EQ(page->cards.size(), 2u);
    EXPECT_FALSE(page->loadingArea->visible);
    EXPECT_FALSE(page->adminBar->visible);
    EXPECT_FALSE(page->emptyLabel->visible);
    EXPECT_EQ(page->snapshots[0].info.healthLevel, 1);  // probed on the worker

    page->SetSelection(0, 1);
    EXPECT_EQ(page->selectionLabel->Text().Resolve(), L"Selected: C: NTFS on System SSD");
    EXPECT_EQ(page->cards[0]->bar->Selected(), 1);
    EXPECT_TRUE(page->cards[0]->selected);

    // A refresh finds the disk at another place and keeps the selection, partition included.
    {
        std::lock_guard lock(machine.mutex);
        std::swap(machine.disks[0], machine.disks[1]);
    }
    page->refreshButton->Activate();
    EXPECT_FALSE(page->refreshButton->IsEnabledInTree());
    page->refreshButton->Activate();  // pressing again while loading does nothing
    ASSERT_TRUE(Loaded());
    EXPECT_EQ(machine.loads.load(), 2);
    EXPECT_EQ(page->selectedDisk, 1);
    EXPECT_EQ(page->selectedPartition, 1);

    // The language follows, selection kept.
    ASSERT_TRUE(app::SetLanguage(L"de"));
    window.core.OnLanguageChanged();
    EXPECT_EQ(page->selectionLabel->Text().Resolve(), L"Ausgewählt: C: NTFS auf System SSD");
    EXPECT_EQ(page->selectedPartition, 1);
    ASSERT_TRUE(app::SetLanguage(L"en"));
}

TEST_F(HomePageTest, TasksSetTheSourceOrWarn) {
    machine.AddDisk(0, L"Data", "disk:data");
    machine.AddDisk(1, L"Broken", "", ErrorCode::read_error);
    MakePage();
    std::vector<std::string> asked;
    ui::SetNavigateHook([&](std::string_view id) { asked.emplace_back(id); });
    page->OnShow();
    ASSERT_TRUE(Loaded());

    page->StartTask("partitions");  // nothing selected: the page opens, the source stays
    EXPECT_EQ(asked, std::vector<std::string>{"partitions"});
    EXPECT_FALSE(app::SourceHub::Get().source);

    page->SetSelection(0, 1);
    page->taskCards[0]->onClick();
    ASSERT_TRUE(app::SourceHub::Get().source);
    EXPECT_EQ(app::SourceHub::Get().source->Info().displayName, L"C: NTFS \u00B7 Data");
    EXPECT_EQ(asked.back(), "files");

    page->SetSelection(1, -1);  // a disk that did not open: a warning, no page
    page->StartTask("repair");
    EXPECT_EQ(asked.size(), 2u);
    ASSERT_EQ(window.core.Toasts().size(), 1u);
    EXPECT_EQ(window.core.Toasts()[0].text, L"This disk cannot be opened. Choose another one.");
    EXPECT_EQ(window.core.Toasts()[0].kind, 2);

    page->SetSelection(7, 3);  // out of range: nothing
    EXPECT_EQ(page->selectedDisk, -1);
    EXPECT_EQ(page->selectionLabel->Text().Resolve(), L"Nothing selected: choose a disk or a partition on the left.");
}

TEST_F(HomePageTest, AdminNoticeImagesAndTheEmptyList) {
    elevated = false;  // no access denied anywhere, yet not elevated: the notice shows
    const auto image = Device("image:z");
    machine.images[L"Z:\\disk.img"] = image;
    MakePage();
    page->OnShow();
    ASSERT_TRUE(Loaded());
    EXPECT_TRUE(page->adminBar->visible);
    EXPECT_TRUE(page->emptyLabel->visible);

    picked = L"Z:\\disk.img";
    page->OpenImage();
    ASSERT_TRUE(Pump([this] { return page->snapshots.size() == 1; }));
    EXPECT_FALSE(page->emptyLabel->visible);
    EXPECT_EQ(page->selectedDisk, 0);
    page->OpenImage();  // the same image again selects its card instead of adding one
    ASSERT_TRUE(Pump([this] { return window.core.Toasts().empty() && page->selectedDisk == 0; }));
    Pump([] { return false; }, 100);
    EXPECT_EQ(page->snapshots.size(), 1u);

    picked = L"Z:\\missing.img";
    page->OpenImage();
    ASSERT_TRUE(Pump([this] { return !window.core.Toasts().empty(); }));
    EXPECT_EQ(window.core.Toasts()[0].text, L"The image file could not be opened: Not found.");
    EXPECT_EQ(window.core.Toasts()[0].kind, 3);

    // An image that is the current source joins the list at a refresh and becomes the selection;
    // listed images survive every refresh.
    const auto other = Device("image:other");
    app::SourceHub::Get().SetSource(other);
    page->Refresh();
    ASSERT_TRUE(Loaded());
    ASSERT_EQ(page->snapshots.size(), 2u);
    EXPECT_EQ(page->selectedDisk, 1);
    EXPECT_EQ(page->snapshots[1].device, other);
}

TEST_F(HomePageTest, AccessDeniedShowsTheNoticeAndAPageGoneDropsItsResults) {
    machine.listing = Result::Error(ErrorCode::access_denied, 5);
    MakePage();
    page->OnShow();
    ASSERT_TRUE(Loaded());
    EXPECT_TRUE(page->adminBar->visible);

    page->Refresh();
    window.SetRoot(std::unique_ptr<ui::Widget>());  // the page goes while its load runs
    page = nullptr;
    Pump([] { return false; }, 200);  // the late result finds the page gone (the sanitizers watch)
}

TEST_F(HomePageTest, RegistryHoldsTheSevenPagesInSidebarOrder) {
    std::vector<shell::PageEntry> entries = shell::BuildPages();
    ASSERT_EQ(entries.size(), 7u);
    const char* ids[] = {"home", "files", "partitions", "repair", "imaging", "settings", "about"};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(entries[i].page->Id(), ids[i]);
        EXPECT_EQ(entries[i].labelKey, std::string("shell.nav.") + ids[i]);
        EXPECT_EQ(entries[i].bottom, i >= 5);
    }
    auto root = std::make_unique<shell::ShellRoot>();
    for (shell::PageEntry& entry : entries) root->AddPage(std::move(entry));
    shell::ShellRoot* shell = window.SetRoot(std::move(root));
    shell->Navigate("nonsense");
    EXPECT_EQ(shell->current->Id(), "home");
    for (const char* id : ids) {
        shell->Navigate(id);
        EXPECT_EQ(shell->current->Id(), id);
        window.Paint();  // every page lays out and paints
    }
    EXPECT_EQ(app::Tr("shell.nav.home"), L"Overview");
}

}  // namespace home_page_test
}  // namespace velmora::pages
