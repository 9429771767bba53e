// The partitions page driven as a user drives it, on a copy of a disk image whose table was
// wiped: load, search, write through the gate with a stand-in confirmation, undo from the backup;
// and the faults: a search over a disk that stops answering, a commit held open across a source
// change and OnShow, and shut-down waiting for it, a disk that cannot be opened again after a write.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/language_manager.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "engine/io/slice_device.h"
#include "engine/part/table_reader.h"
#include "engine/safety/safety_errors.h"
#include "engine/safety/write_gate.h"
#include "pages/files/files_page.h"
#include "pages/partitions/files_hand_off.h"
#include "pages/partitions/partitions_page.h"
#include "pages/partitions/table_write.h"
#include "platform/unicode/utf.h"
#include "shell/source_hub.h"
#include "support/fault_device.h"
#include "support/gate_support.h"
#include "support/icat_listing.h"
#include "support/pages/picker_support.h"
#include "support/pages/dialog_host.h"
#include "support/pages/files_beside.h"
#include "support/pages/page_test.h"
#include "support/posix_loop.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"
#include "ui/overlay_widgets.h"
#include "ui/widgets/dialog_overlay.h"

namespace velmora::pages::partitions {
namespace partitions_page_test {

using engine::safety::PreparedWrite;
using engine::safety::WriteConfirmation;

class PartitionsPageTest : public test::PageTest<PartitionsPage> {
protected:
    PartitionsPageTest() : PageTest(ui::SizeF{1100, 800}) {}

    void SetUp() override {
        PageTest::SetUp();
        RememberDialogs();
    }

    // A copy of a wiped fixture, opened as the program opens an image.
    std::shared_ptr<engine::io::BlockDevice> CopyOf(const char* fixture) {
        const std::string from = platform::WideToUtf8(test::FixturePath(L"part/" + platform::Utf8ToWide(fixture)));
        image = (env.Scratch().path() / fixture).string();
        if (!test::RunQuietly({"cp", "--sparse=always", from, image})) {
            return nullptr;
        }
        return test::gate::OpenImage(platform::Utf8ToWide(image));
    }

    void MakePage(PartitionsPageServices services = {}) {
        // A pool of the test's own, ended with the test: its threads leave while the crypto
        // library still runs, so their per-thread state goes with them.
        services.runner = &pool;
        if (!services.confirmWrite) {
            // The stand-in for the confirmation dialog: the user confirms, the gate issues the token.
            services.confirmWrite = [this](ui::WidgetHost&, std::shared_ptr<const PreparedWrite> write,
                                           std::function<void(std::optional<WriteConfirmation>)> done) {
                ++confirmations;
                done(engine::safety::WriteGate::Confirm(write->planId));
            };
        }
        page = window.SetRoot(std::make_unique<PartitionsPage>(std::move(services)));
        page->OnShow();
    }

    // Source in, table read, GPT chosen, deep search to its end.
    void SearchGpt(std::shared_ptr<engine::io::BlockDevice> device) {
        app::SourceHub::Get().SetSource(device);
        ASSERT_TRUE(Pump([this] { return page->model.loaded && page->opState == PartitionsPage::kIdle; }));
        page->ChangeWriteKind(kKindGpt);
        page->StartSearch(true);
        ASSERT_TRUE(page->searching);
        ASSERT_TRUE(Pump([this] { return !page->searching; }));
        ASSERT_TRUE(Pump([this] { return page->CurrentWriteStatus().code == 0; }))
            << page->CurrentWriteStatus().key;
    }

    // The toasts shown so far have run their time and gone.
    void DropToasts() {
        window.Tick(ui::kToastLifetimeMs);
        ASSERT_TRUE(window.core.Toasts().empty());
    }
    std::vector<std::wstring> ToastTexts() const {
        std::vector<std::wstring> texts;
        for (const auto& toast : window.core.Toasts()) texts.push_back(toast.text);
        return texts;
    }

    test::gate::GateEnvironment env;
    std::string image;
    int confirmations = 0;
};

TEST_F(PartitionsPageTest, SourceButtonOpensThePickerWhoseChoiceBecomesTheSource) {
    const auto disk = test::BlankPickerDisk();
    PartitionsPageServices services;
    services.pickerDisks = test::OneDiskMachine(disk);
    MakePage(std::move(services));
    window.core.Layout();
    const ui::RectF at = page->sourceButton->bounds;
    window.Click({at.x + at.width / 2, at.y + at.height / 2});
    auto* picker = test::OpenSourcePicker(window.core);
    ASSERT_NE(picker, nullptr);
    test::ChooseFirstDisk(*picker, window.core, [](const std::function<bool()>& done) { return Pump(done); });
    EXPECT_EQ(app::SourceHub::Get().source, disk);
    EXPECT_TRUE(Pump([this, &disk] { return page->source == disk && page->opState == PartitionsPage::kIdle; }));
}

TEST_F(PartitionsPageTest, WipedDiskIsSearchedWrittenAndUndone) {
    auto device = CopyOf("gpt.zap.img");
    if (!device) VELMORA_SKIP_OR_FAIL("gpt.zap.img fixture missing");
    MakePage();
    SearchGpt(device);
    EXPECT_EQ(page->statusText(), L"Search finished: 9 partitions found.");
    EXPECT_FALSE(page->IsBusy());

    page->StartWrite();
    EXPECT_TRUE(page->IsBusy());
    ASSERT_TRUE(Pump([this] { return page->opState == PartitionsPage::kIdle && page->model.loaded; }));
    EXPECT_EQ(confirmations, 1);
    ASSERT_FALSE(window.core.Toasts().empty());
    EXPECT_EQ(window.core.Toasts().back().text,
              L"The partition table was written. A backup of the old sectors was saved.");
    // The page now reads the disk afresh: the table it wrote.
    EXPECT_NE(page->model.view, device);
    EXPECT_EQ(page->model.table.scheme, engine::part::TableScheme::Gpt);
    EXPECT_EQ(page->model.rows.size(), 9u);
    EXPECT_TRUE(test::RunQuietly({"sgdisk", "-v", image}));

    // Undo: the chooser offers the newest backup; Continue, then the stand-in confirms.
    page->StartUndo();
    ASSERT_TRUE(Pump([this] { return static_cast<bool>(dialogAnswer); }))
        << platform::WideToUtf8(window.core.Toasts().back().text);
    EXPECT_EQ(dialogTitle, L"Undo last write");
    dialogAnswer(ui::DialogResult{0, false});
    ASSERT_TRUE(Pump([this] { return confirmations == 2 && page->opState == PartitionsPage::kIdle &&
                                     page->model.loaded; }));
    EXPECT_EQ(window.core.Toasts().back().text, L"The earlier content was restored.");
    EXPECT_EQ(page->model.table.scheme, engine::part::TableScheme::None);
    const std::string original = platform::WideToUtf8(test::FixturePath(L"part/gpt.zap.img"));
    EXPECT_TRUE(test::RunQuietly({"cmp", original, image}));
}

TEST_F(PartitionsPageTest, SearchOnADiskThatStopsAnsweringShowsAnError) {
    test::FaultDeviceGeometry geometry;
    geometry.size = 64ull << 20;
    engine::io::SourceInfo info;
    info.kind = engine::io::SourceKind::RawImage;
    info.id = "image:failing|1";
    auto device = std::make_shared<test::FaultDevice>(geometry, info);
    MakePage();
    app::SourceHub::Get().SetSource(device);
    ASSERT_TRUE(Pump([this] { return page->model.loaded && page->opState == PartitionsPage::kIdle; }));
    device->LoseDeviceAfter(4, 1167);
    page->StartSearch(true);
    ASSERT_TRUE(Pump([this] { return !page->searching; }));
    EXPECT_TRUE(page->statusIsError);
    EXPECT_EQ(page->statusText().find(L"Search finished"), std::wstring::npos) << platform::WideToUtf8(page->statusText());
    EXPECT_EQ(page->model.incomplete, 1);
    EXPECT_EQ(page->CurrentWriteStatus().key, "partitions.write.search_incomplete");
}

// A commit held in the gate: the page stays committing and busy across a source change and
// OnShow, and shut-down returns only once the write is released.
TEST_F(PartitionsPageTest, HeldCommitKeepsThePageBusyAndShutdownWaits) {
    auto device = CopyOf("gpt.zap.img");
    if (!device) VELMORA_SKIP_OR_FAIL("gpt.zap.img fixture missing");
    test::gate::HeldCommit held;
    PartitionsPageServices services;
    services.commit = held.Service();
    MakePage(std::move(services));
    SearchGpt(device);
    page->StartWrite();
    ASSERT_TRUE(Pump([this] { return page->opState == PartitionsPage::kCommitting; }));
    held.WaitUntilEntered();

    // The user goes home, picks another disk and comes back while the commit runs.
    page->OnHide();
    const std::string written = image;
    app::SourceHub::Get().SetSource(CopyOf("mbr.zap.img"));
    image = written;
    EXPECT_TRUE(page->stale);
    page->OnShow();
    EXPECT_EQ(page->opState, PartitionsPage::kCommitting);
    EXPECT_TRUE(page->IsBusy());
    EXPECT_NE(page->writeButton->enabled, true);

    auto shutdown = std::async(std::launch::async, [this] { page->Shutdown(); });
    EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    held.Release();
    shutdown.get();
    ASSERT_TRUE(Pump([this] { return page->opState == PartitionsPage::kIdle; }));
    EXPECT_EQ(window.core.Toasts().front().text,
              L"The partition table was written. A backup of the old sectors was saved.");
}

// Opening the disk again fails after the commit (it throws, or answers that the disk is gone or
// not found): one message says what was written, or why it was not, and that the disk could not be
// opened again; the page keeps the table, the search results and the rows it showed, said to be
// from before the write, with nothing that would read or write the disk through the device it was
// written with. The disk chosen again from the bar (whole, or first a partition of it) is read as it
// is now; an undo whose disk cannot be opened again says so the same way.
TEST_F(PartitionsPageTest, AFailedReopenAfterTheWriteKeepsThePageAndSaysSoOnce) {
    using engine::ErrorCode;
    using engine::io::OpenResult;
    using engine::part::TableScheme;
    const std::wstring written = L"The partition table was written. A backup of the old sectors was saved.";
    const std::wstring notOpened = L" The disk could not be opened again to read its table: ";
    const engine::Result partial{ErrorCode::write_error, engine::safety::kDetailCommitPartial};
    const struct {
        const char* what;
        CommitFn commit;  // empty: the gate's
        std::function<OpenResult()> reopen;
        std::wstring toast;
        ui::ToastKind kind;
        TableScheme chosenAgain;  // the table read once the disk is chosen again
        bool partitionFirst;      // a partition of the disk is chosen in the picker, then the whole disk
    } cases[] = {
        {"a throw", {}, []() -> OpenResult { throw std::runtime_error("reopen"); },
         written + notOpened + L"Internal error.", ui::ToastKind::Warning, TableScheme::Gpt, false},
        {"the disk removed", {}, [] { return OpenResult{nullptr, {ErrorCode::device_removed, 1167}}; },
         written + notOpened + L"The disk was disconnected.", ui::ToastKind::Warning, TableScheme::Gpt, true},
        {"a failed write, the disk not found",
         [partial](engine::io::BlockDevice&, const PreparedWrite&, const WriteConfirmation&) { return partial; },
         [] { return OpenResult{nullptr, {ErrorCode::not_found, 2}}; },
         L"The partition table was not written: " + app::Tr(engine::safety::SafetyResultKey(partial)) + notOpened +
             L"Not found.",
         ui::ToastKind::Error, TableScheme::None, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto device = CopyOf("gpt.zap.img");
        if (!device) VELMORA_SKIP_OR_FAIL("gpt.zap.img fixture missing");
        PartitionsPageServices services;
        services.commit = c.commit;
        int reopens = 0;
        services.reopen = [&reopens, &c](const engine::io::SourceInfo&) {
            ++reopens;
            return c.reopen();
        };
        // The picker's machine: its one disk is the image, opened afresh at each choice.
        services.pickerDisks = test::OneDiskMachine(device);
        services.pickerDisks.OpenDisk = [this](const engine::io::DiskInfo&) {
            return OpenResult{test::gate::OpenImage(platform::Utf8ToWide(image)), {}};
        };
        services.pickerDisks.ReadPartitionTable = [](engine::io::BlockDevice& disk) {
            return engine::part::ReadPartitionTable(disk);
        };
        confirmations = 0;
        MakePage(std::move(services));
        SearchGpt(device);
        const std::size_t rows = page->model.rows.size();
        DropToasts();
        page->StartWrite();
        ASSERT_TRUE(Pump([this] { return confirmations == 1 && page->opState == PartitionsPage::kIdle; }));
        EXPECT_EQ(reopens, 1);
        EXPECT_FALSE(page->commitGuard->IsBusy());
        ASSERT_EQ(ToastTexts(), std::vector<std::wstring>{c.toast});
        EXPECT_EQ(window.core.Toasts().back().kind, static_cast<std::uint8_t>(c.kind));

        // What the page knew stays, said to be from before the write; the app-wide source too.
        EXPECT_EQ(app::SourceHub::Get().source, device);
        EXPECT_EQ(page->source, device);
        EXPECT_EQ(page->model.view, device);
        EXPECT_EQ(page->model.rows.size(), rows);
        EXPECT_EQ(page->model.found.size(), 9u);
        EXPECT_EQ(page->summaryLabel->Text().Resolve(), L"No partition table found");
        EXPECT_EQ(page->statusText(), L"Search finished: 9 partitions found.");
        EXPECT_TRUE(page->beforeWriteBar->visible);
        EXPECT_FALSE(page->IsBusy());
        // Nothing reads or writes the disk through the device it was written with.
        EXPECT_TRUE(page->sourceButton->enabled);
        for (ui::Widget* control : std::initializer_list<ui::Widget*>{
                 page->quickButton, page->deepButton, page->kindCombo, page->writeButton, page->undoButton,
                 page->browseButton, page->recoverButton}) {
            EXPECT_FALSE(control->enabled);
        }
        EXPECT_EQ(page->CurrentWriteStatus().key, "partitions.write.choose_again");
        EXPECT_EQ(page->writeNote->Text().Resolve(), L"Choose the disk again first.");
        page->StartSearch(false);
        EXPECT_FALSE(page->searching);
        page->StartWrite();
        page->StartUndo();
        EXPECT_EQ(page->opState, PartitionsPage::kIdle);
        page->BrowseSelectedRow();
        page->ChangeWriteKind(kKindMbr);
        EXPECT_EQ(app::SourceHub::Get().source, device);
        EXPECT_EQ(page->model.writeKind, kKindGpt);
        EXPECT_EQ(ToastTexts(), std::vector<std::wstring>{c.toast});

        // The disk chosen again through the bar's action and the picker: its table as it is now.
        window.core.Layout();
        ASSERT_NE(page->beforeWriteBar->Action(), nullptr);
        const ui::RectF at = page->beforeWriteBar->Action()->bounds;
        window.Click({at.x + at.width / 2, at.y + at.height / 2});
        auto* picker = test::OpenSourcePicker(window.core);
        ASSERT_NE(picker, nullptr);
        if (c.partitionFirst) {
            // A partition of the written disk is taken as it comes, with the whole disk offered.
            ASSERT_TRUE(Pump([picker] { return !picker->Loading(); }));
            ASSERT_TRUE(picker->Select(0, 0));
            picker->ChooseSelected();
            ASSERT_TRUE(Pump([this] { return test::OpenSourcePicker(window.core) == nullptr; }));
            ASSERT_TRUE(Pump([this] { return page->sourceMode == 2 && page->source == app::SourceHub::Get().source; }));
            EXPECT_FALSE(page->beforeWriteBar->visible);
            window.core.Layout();
            ASSERT_NE(page->sourceBar->Action(), nullptr);
            EXPECT_EQ(page->sourceBar->Action()->Label().Resolve(), L"Use the whole disk");
            const ui::RectF use = page->sourceBar->Action()->bounds;
            window.Click({use.x + use.width / 2, use.y + use.height / 2});
        } else {
            test::ChooseFirstDisk(*picker, window.core, [](const std::function<bool()>& done) { return Pump(done, 60000); });
        }
        ASSERT_TRUE(Pump([this, &device] {
            return page->model.view != device && page->model.loaded && page->opState == PartitionsPage::kIdle;
        }));
        EXPECT_EQ(app::SourceHub::Get().source, page->model.view);
        EXPECT_FALSE(page->beforeWriteBar->visible);
        EXPECT_EQ(page->model.table.scheme, c.chosenAgain);
        EXPECT_TRUE(page->quickButton->enabled);
        if (c.chosenAgain != TableScheme::Gpt) continue;

        // An undo whose disk cannot be opened again: the earlier content was restored, and the
        // table the page read before it stays, said to be from before that write.
        EXPECT_TRUE(page->undoButton->enabled);
        page->services.reopen = [](const engine::io::SourceInfo&) {
            return OpenResult{nullptr, {ErrorCode::device_removed, 1167}};
        };
        dialogAnswer = nullptr;
        DropToasts();
        page->StartUndo();
        ASSERT_TRUE(Pump([this] { return static_cast<bool>(dialogAnswer); }));
        dialogAnswer(ui::DialogResult{0, false});
        ASSERT_TRUE(Pump([this] { return confirmations == 2 && page->opState == PartitionsPage::kIdle; }));
        EXPECT_EQ(ToastTexts(), std::vector<std::wstring>{L"The earlier content was restored." + notOpened +
                                                          L"The disk was disconnected."});
        EXPECT_TRUE(page->beforeWriteBar->visible);
        EXPECT_EQ(page->model.table.scheme, TableScheme::Gpt);
        EXPECT_FALSE(page->undoButton->enabled);
        const std::string original = platform::WideToUtf8(test::FixturePath(L"part/gpt.zap.img"));
        EXPECT_TRUE(test::RunQuietly({"cmp", original, image}));
    }
}

// After the write the disk is opened again at its device node. Another disk now answering there (a
// stick swapped at the same node) is not shown as the written disk: the one message says the disk
// could not be opened again because another disk is in its place, and the page keeps what it read
// before the write, as for a disk that is gone. So is a second stick of the written one's model and
// size that has no serial either (a loop device has none): it answers with the written disk's
// identity, but its sectors do not hold the table just written. The written disk itself, opened
// again as the program opens a disk, is shown with the table just written.
TEST_F(PartitionsPageTest, AnotherDiskAtTheWrittenDisksNodeIsNotShownAsTheWrittenDisk) {
    using engine::io::OpenResult;
    const std::wstring written = L"The partition table was written. A backup of the old sectors was saved.";
    enum class AtNode { AnotherStick, ATwinNeverWritten, TheWrittenDisk };
    for (const AtNode atNode : {AtNode::AnotherStick, AtNode::ATwinNeverWritten, AtNode::TheWrittenDisk}) {
        SCOPED_TRACE(atNode == AtNode::AnotherStick      ? "another stick at the node"
                     : atNode == AtNode::ATwinNeverWritten ? "a stick of the same identity, never written"
                                                           : "the written disk at the node");
        if (!CopyOf("gpt.zap.img")) VELMORA_SKIP_OR_FAIL("gpt.zap.img fixture missing");
        test::loop::Loop loop(image);
        if (loop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
        const std::shared_ptr<engine::io::BlockDevice> disk = test::loop::OpenLoopDisk(loop);
        ASSERT_TRUE(disk);
        PartitionsPageServices services;
        services.reopen = [atNode, size = disk->Size()](const engine::io::SourceInfo& info) -> OpenResult {
            if (atNode == AtNode::TheWrittenDisk) return ReopenSource(info);
            if (atNode == AtNode::ATwinNeverWritten) {
                return {std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{size}, info), {}};
            }
            engine::io::SourceInfo other = info;
            other.model = L"Acme Stick";
            other.serial = L"B2";
            other.id = engine::io::DiskIdentity(other.model, other.serial, 734003200);
            return {std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{734003200}, other), {}};
        };
        confirmations = 0;
        MakePage(std::move(services));
        SearchGpt(disk);
        const std::size_t rows = page->model.rows.size();
        DropToasts();
        page->StartWrite();
        ASSERT_TRUE(Pump([this] { return confirmations == 1 && page->opState == PartitionsPage::kIdle &&
                                         page->model.loaded; }));
        if (atNode != AtNode::TheWrittenDisk) {
            EXPECT_EQ(ToastTexts(), std::vector<std::wstring>{written + L" The disk could not be opened again to read "
                                                                        L"its table: Another disk is now in its place."});
            EXPECT_EQ(page->model.view, disk);
            EXPECT_EQ(page->model.rows.size(), rows);
            EXPECT_TRUE(page->beforeWriteBar->visible);
            EXPECT_EQ(app::SourceHub::Get().source, disk);
        } else {
            EXPECT_EQ(ToastTexts(), std::vector<std::wstring>{written});
            ASSERT_NE(page->model.view, disk);
            EXPECT_EQ(page->model.view->Info().path, disk->Info().path);
            EXPECT_EQ(page->model.view->Info().id, disk->Info().id);
            EXPECT_EQ(page->model.table.scheme, engine::part::TableScheme::Gpt);
            EXPECT_FALSE(page->beforeWriteBar->visible);
            EXPECT_EQ(app::SourceHub::Get().source, page->model.view);
        }
        app::SourceHub::Get().SetSource(nullptr);
        page->ApplySource(nullptr);
    }
}

// An image file written, then replaced at its path by another file of the same size (here the
// image as it was before the write): the file opened again at that path has the written image's
// path and size, all its identity says once a write has changed the time, but not the table just
// written. It is not shown as the written image: the one message says another file is at its path.
TEST_F(PartitionsPageTest, AnotherFileOfTheSameSizeAtTheWrittenImagesPathIsNotShownAsTheWrittenImage) {
    const auto device = CopyOf("gpt.zap.img");
    if (!device) VELMORA_SKIP_OR_FAIL("gpt.zap.img fixture missing");
    const std::string other = image + ".before";
    ASSERT_TRUE(test::RunQuietly({"cp", "--sparse=always", image, other}));
    PartitionsPageServices services;
    int reopens = 0;
    services.reopen = [&](const engine::io::SourceInfo& info) {
        ++reopens;
        std::filesystem::rename(other, image);
        return ReopenSource(info);
    };
    MakePage(std::move(services));
    SearchGpt(device);
    const std::size_t rows = page->model.rows.size();
    DropToasts();
    page->StartWrite();
    ASSERT_TRUE(Pump([this] { return confirmations == 1 && page->opState == PartitionsPage::kIdle && page->model.loaded; }));
    EXPECT_EQ(reopens, 1);
    EXPECT_EQ(ToastTexts(), std::vector<std::wstring>{L"The partition table was written. A backup of the old sectors "
                                                      L"was saved. The disk could not be opened again to read its "
                                                      L"table: Another file is now at its path."});
    EXPECT_EQ(page->model.view, device);
    EXPECT_EQ(page->model.rows.size(), rows);
    EXPECT_TRUE(page->beforeWriteBar->visible);
    EXPECT_EQ(app::SourceHub::Get().source, device);
}

// The disk changes after the write was prepared, while the confirmation is open (another program
// writes a sector the table write would write): the gate writes nothing. The one message says so,
// and the disk opened afresh has its table read again as it is now: it is not another disk in its
// place, and the page asks for no new choice of the disk.
TEST_F(PartitionsPageTest, AWriteRefusedForADiskChangedSincePreparingReadsTheTableAgain) {
    const auto device = CopyOf("gpt.zap.img");
    if (!device) VELMORA_SKIP_OR_FAIL("gpt.zap.img fixture missing");
    PartitionsPageServices services;
    std::vector<std::uint8_t> changed;
    services.confirmWrite = [&](ui::WidgetHost&, std::shared_ptr<const PreparedWrite> write,
                                std::function<void(std::optional<WriteConfirmation>)> done) {
        ++confirmations;
        const auto& item = write->items.front();
        const std::uint8_t other = test::gate::ByteNeitherHeldNorWritten(*write);
        {
            std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
            out.seekp(static_cast<std::streamoff>(item.offset));
            out.put(static_cast<char>(other));
            ASSERT_TRUE(out.good());
        }
        changed = test::gate::ReadFileBytes(platform::Utf8ToWide(image));
        done(engine::safety::WriteGate::Confirm(write->planId));
    };
    MakePage(std::move(services));
    SearchGpt(device);
    DropToasts();
    page->StartWrite();
    ASSERT_TRUE(Pump([this, &device] {
        return confirmations == 1 && page->opState == PartitionsPage::kIdle &&
               (page->beforeWriteBar->visible || (page->model.view != device && page->model.loaded));
    }));
    EXPECT_EQ(ToastTexts(), std::vector<std::wstring>{L"The partition table was not written: The disk changed after "
                                                      L"the write was prepared. Nothing was written."});
    EXPECT_EQ(window.core.Toasts().back().kind, static_cast<std::uint8_t>(ui::ToastKind::Error));
    EXPECT_EQ(test::gate::ReadFileBytes(platform::Utf8ToWide(image)), changed);
    EXPECT_TRUE(env.BackupFiles().empty());
    // The disk as it is now, opened afresh, its table read again; searching and writing go on.
    ASSERT_TRUE(page->model.view);
    EXPECT_NE(page->model.view, device);
    EXPECT_EQ(page->model.view->Info().path, device->Info().path);
    EXPECT_EQ(app::SourceHub::Get().source, page->model.view);
    EXPECT_FALSE(page->beforeWriteBar->visible);
    EXPECT_TRUE(page->quickButton->enabled);
    EXPECT_TRUE(page->undoButton->enabled);
    EXPECT_NE(page->CurrentWriteStatus().key, "partitions.write.choose_again");
}

// A source chosen elsewhere while the table is written, and the written disk cannot be opened
// again: the one message says what was written and that the disk could not be opened again, and
// the page takes the source chosen meanwhile, the app's current source, instead of going on
// showing the written disk's table from before the write.
TEST_F(PartitionsPageTest, ASourceChosenDuringAWriteWhoseDiskIsNotOpenedAgainIsTaken) {
    auto device = CopyOf("gpt.zap.img");
    if (!device) VELMORA_SKIP_OR_FAIL("gpt.zap.img fixture missing");
    test::gate::HeldCommit held;
    PartitionsPageServices services;
    services.commit = held.Service();
    services.reopen = [](const engine::io::SourceInfo&) {
        return engine::io::OpenResult{nullptr, {engine::ErrorCode::device_removed, 1167}};
    };
    MakePage(std::move(services));
    SearchGpt(device);
    DropToasts();
    page->StartWrite();
    ASSERT_TRUE(Pump([this] { return page->opState == PartitionsPage::kCommitting; }));
    held.WaitUntilEntered();
    page->OnHide();
    const std::string written = image;
    const auto chosen = CopyOf("mbr.zap.img");
    ASSERT_TRUE(chosen);
    image = written;
    app::SourceHub::Get().SetSource(chosen);
    page->OnShow();
    EXPECT_EQ(page->opState, PartitionsPage::kCommitting);
    held.Release();
    ASSERT_TRUE(Pump([this, &chosen] {
        return page->opState == PartitionsPage::kIdle &&
               ((page->model.view == chosen && page->model.loaded) || page->beforeWriteBar->visible);
    }));
    EXPECT_EQ(page->model.view, chosen);
    EXPECT_EQ(ToastTexts(), std::vector<std::wstring>{L"The partition table was written. A backup of the old sectors "
                                                      L"was saved. The disk could not be opened again to read its "
                                                      L"table: The disk was disconnected."});
    EXPECT_EQ(app::SourceHub::Get().source, chosen);
    EXPECT_FALSE(page->beforeWriteBar->visible);
    EXPECT_TRUE(page->quickButton->enabled);
}

// The commit task dropped unrun by a stopped pool never reached the gate: the page says nothing
// was written and keeps the disk it shows.
TEST_F(PartitionsPageTest, CommitDroppedByAStoppedPoolKeepsTheSource) {
    auto device = CopyOf("gpt.zap.img");
    if (!device) VELMORA_SKIP_OR_FAIL("gpt.zap.img fixture missing");
    PartitionsPageServices services;
    std::function<void()> held;
    services.confirmWrite = [&held](ui::WidgetHost&, std::shared_ptr<const PreparedWrite> write,
                                    std::function<void(std::optional<WriteConfirmation>)> done) {
        held = [write, done] { done(engine::safety::WriteGate::Confirm(write->planId)); };
    };
    MakePage(std::move(services));
    SearchGpt(device);
    page->StartWrite();
    ASSERT_TRUE(Pump([&held] { return static_cast<bool>(held); }));
    pool.Shutdown();
    held();
    ASSERT_TRUE(Pump([this] { return page->opState == PartitionsPage::kIdle; }));
    EXPECT_FALSE(page->commitGuard->IsBusy());
    std::vector<std::wstring> toasts;
    for (const auto& toast : window.core.Toasts()) toasts.push_back(toast.text);
    EXPECT_EQ(toasts, std::vector<std::wstring>{L"The partition table was not written: Internal error."});
    EXPECT_EQ(app::SourceHub::Get().source, device);
    EXPECT_EQ(page->model.view, device);
    EXPECT_TRUE(env.BackupFiles().empty());
}

// A disk whose partitions were made in an enclosure with 4,096-byte sectors: the page offers that
// reading, searches again through it, and keeps the write closed there; the gate refuses too.
TEST_F(PartitionsPageTest, ForeignSectorSizeIsOfferedAndItsViewCannotBeWritten) {
    auto device = CopyOf("gpt4k.zap.img");
    if (!device) VELMORA_SKIP_OR_FAIL("gpt4k.zap.img fixture missing");
    MakePage();
    app::SourceHub::Get().SetSource(device);
    ASSERT_TRUE(Pump([this] { return page->model.loaded && page->opState == PartitionsPage::kIdle; }));
    page->StartSearch(true);
    ASSERT_TRUE(Pump([this] { return !page->searching; }));
    EXPECT_EQ(page->viewBarMode, 1);
    EXPECT_EQ(page->viewBarSize, 4096u);
    ASSERT_TRUE(page->viewBar->visible);
    ASSERT_NE(page->viewBar->Action(), nullptr);
    EXPECT_EQ(page->viewBar->Action()->Label().Resolve(), L"Read with 4,096-byte sectors");

    page->viewBar->Action()->onClick();
    EXPECT_EQ(page->model.view, device);  // the switch waits for the click handler to return
    ASSERT_TRUE(Pump([this] { return page->model.view != page->model.base && page->searching; }));
    ASSERT_TRUE(Pump([this] { return !page->searching && page->opState == PartitionsPage::kIdle; }));
    EXPECT_EQ(page->model.SectorSize(), 4096u);
    EXPECT_EQ(page->viewBarMode, 2);
    EXPECT_EQ(page->viewBar->Action()->Label().Resolve(), L"Back to 512-byte sectors");
    EXPECT_GE(page->model.rows.size(), 4u);
    EXPECT_EQ(page->CurrentWriteStatus().key, "partitions.write.reinterpreted");
    EXPECT_FALSE(page->writeButton->enabled);
    EXPECT_FALSE(page->undoButton->enabled);
    EXPECT_TRUE(page->browseButton->enabled);
    page->ChangeWriteKind(kKindGpt);
    const PrepareResult refused = PrepareTableWriteWork(page->model.view, kKindGpt, page->model.Entries());
    EXPECT_NE(refused.code, 0);
    EXPECT_FALSE(refused.write);

    page->viewBar->Action()->onClick();
    ASSERT_TRUE(Pump([this] { return page->model.view == page->model.base && page->model.loaded &&
                                     !page->searching && page->opState == PartitionsPage::kIdle; }));
    EXPECT_EQ(page->model.SectorSize(), 512u);
}


// "Recover files" on a volume of the files page's scan disk: the files page, beside this one as in
// the program, takes the partition, scans it, and its list offers every live file icat read there.
TEST_F(PartitionsPageTest, RecoverFilesHandsThePartitionToTheFilesPageWhichListsItsFiles) {
    if (!test::FixtureExists(L"files_scan/disk.img")) VELMORA_SKIP_OR_FAIL("files_scan disk.img fixture missing");
    auto root = std::make_unique<test::OverlayRoot>();
    PartitionsPageServices services;
    services.runner = &pool;
    page = ui::Add<PartitionsPage>(root.get(), std::move(services));
    auto* filesPage = test::AddFilesPageBeside(root.get(), page, pool, env.Scratch().Wide(L"sessions"));
    window.SetRoot(std::move(root));
    page->OnShow();
    app::SourceHub::Get().SetSource(test::gate::OpenImage(test::FixturePath(L"files_scan/disk.img")));
    ASSERT_TRUE(Pump([this] { return page->model.loaded && page->opState == PartitionsPage::kIdle; }));
    int ntfs = -1;
    for (std::size_t i = 0; i < page->model.rows.size(); ++i) {
        if (page->model.rows[i].entry.start == 2097152) ntfs = static_cast<int>(i);
    }
    ASSERT_GE(ntfs, 0);
    page->SelectRow(page->model.rows[static_cast<std::size_t>(ntfs)].id);
    page->RecoverSelectedRow();
    ui::SetNavigateHook({});
    ASSERT_TRUE(filesPage->visible);
    ASSERT_TRUE(filesPage->source);
    EXPECT_EQ(filesPage->source->Size(), 25165824u);
    const bool done = Pump([filesPage] { return filesPage->scanFinishedOnce && !filesPage->IsBusy(); });
    ASSERT_TRUE(done) << int(filesPage->state) << " " << platform::WideToUtf8(filesPage->lastError);
    // The list's own data source, walked as a user opens folders (the volume's folders on top).
    std::set<std::pair<std::string, std::uint64_t>> listed;
    std::vector<std::pair<std::uint64_t, std::string>> open{{0, ""}};
    std::size_t visits = 0;
    while (!open.empty() && ++visits < 10000) {
        const auto [node, path] = open.back();
        open.pop_back();
        for (std::uint64_t i = 0; i < filesPage->tree.ChildCount(node); ++i) {
            const std::uint64_t child = filesPage->tree.ChildAt(node, i);
            const auto entry = filesPage->tree.Index()->Entry(static_cast<std::uint32_t>(child - 1));
            const std::string name = platform::WideToUtf8(filesPage->tree.CellText(child, 0));
            const std::string childPath = path.empty() ? name : path + "/" + name;
            if (entry.folder != 0) {
                open.emplace_back(child, childPath);
            } else {
                listed.emplace(childPath, entry.size);
            }
        }
    }
    EXPECT_LT(visits, 10000u);
    // Every live file icat read from the partition (address, SHA-256, size, path per line).
    int expected = 0;
    for (const test::IcatLine& file : test::ReadIcatListing(L"files_scan/p2.icat")) {
        ++expected;
        EXPECT_EQ(listed.count({file.path, file.size}), 1u) << file.path << " (" << file.size << " bytes)";
    }
    EXPECT_EQ(expected, 5);
    filesPage->Shutdown();
}

// A partition of a disk chosen, then a disk listed before that disk detached: "Use the whole
// disk" opens the disk the partition lies on, found by its path, not whatever disk the old number
// names by now.
TEST_F(PartitionsPageTest, TheWholeDiskOfAPartitionIsFoundByItsPathWhenNumbersMove) {
    std::vector<std::unique_ptr<test::loop::Loop>> loops;
    for (const char* name : {"one.img", "two.img"}) {
        const std::string path = (env.Scratch().path() / name).string();
        ASSERT_TRUE(test::loop::MakePartitionedImage(path, 8, {{2048, 4096}}));
        loops.push_back(std::make_unique<test::loop::Loop>(path));
        if (loops.back()->device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
    }
    std::sort(loops.begin(), loops.end(), [](const auto& a, const auto& b) {
        return engine::io::DiskNameLess(a->Wide(), b->Wide());
    });
    const std::shared_ptr<engine::io::BlockDevice> disk = test::loop::OpenLoopDisk(*loops[1]);
    ASSERT_TRUE(disk);
    const std::wstring diskPath = disk->Info().path;
    MakePage();
    app::SourceHub::Get().SetSource(engine::io::MakeSlice(disk, 2048 * 512, 4096 * 512, L"Partition 1"));
    ASSERT_TRUE(Pump([this] { return page->sourceMode == 2 && page->opState == PartitionsPage::kIdle; }));
    loops[0].reset();

    const std::size_t toasts = window.core.Toasts().size();
    page->UseWholeDisk();
    ASSERT_TRUE(Pump([&] {
        const auto& now = app::SourceHub::Get().source;
        return (now && now->Info().kind == engine::io::SourceKind::Disk) || window.core.Toasts().size() > toasts;
    }));
    const auto& now = app::SourceHub::Get().source;
    ASSERT_TRUE(now && now->Info().kind == engine::io::SourceKind::Disk)
        << (window.core.Toasts().empty() ? std::string() : platform::WideToUtf8(window.core.Toasts().back().text));
    EXPECT_EQ(now->Info().path, diskPath);
    app::SourceHub::Get().SetSource(nullptr);
}

// A partition of a disk chosen, then that disk detached and an image of its size attached in its
// place: "Use the whole disk" does not show the disk now at that place as the partition's disk,
// and says why.
TEST_F(PartitionsPageTest, TheWholeDiskOfAPartitionIsNeverAnotherDiskInItsPlace) {
    std::string images[2];
    for (int i = 0; i < 2; ++i) {
        images[i] = (env.Scratch().path() / ("disk" + std::to_string(i) + ".img")).string();
        ASSERT_TRUE(test::loop::MakePartitionedImage(images[i], 8, {{2048, 4096}}));
    }
    auto loop = std::make_unique<test::loop::Loop>(images[0]);
    if (loop->device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached");
    // The partition as the page got it, its disk no longer held open: a disk pulled out goes,
    // whoever holds it (a loop device held open stays until its last close).
    engine::io::SourceInfo diskInfo;
    {
        const std::shared_ptr<engine::io::BlockDevice> disk = test::loop::OpenLoopDisk(*loop);
        ASSERT_TRUE(disk);
        diskInfo = disk->Info();
    }
    const auto standIn = std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{8 << 20}, diskInfo);
    MakePage();
    app::SourceHub::Get().SetSource(engine::io::MakeSlice(standIn, 2048 * 512, 4096 * 512, L"Partition 1"));
    ASSERT_TRUE(Pump([this] { return page->sourceMode == 2 && page->opState == PartitionsPage::kIdle; }));
    const std::string node = loop->device();
    loop.reset();
    const test::loop::Loop other(test::loop::Loop::AtNode{node}, images[1]);

    const std::size_t toasts = window.core.Toasts().size();
    page->UseWholeDisk();
    ASSERT_TRUE(Pump([&] {
        const auto& now = app::SourceHub::Get().source;
        return (now && now->Info().kind == engine::io::SourceKind::Disk) || window.core.Toasts().size() > toasts;
    }));
    const auto& now = app::SourceHub::Get().source;
    ASSERT_FALSE(now && now->Info().kind == engine::io::SourceKind::Disk)
        << "opened " << platform::WideToUtf8(now->Info().path) << " over "
        << platform::WideToUtf8(now->Info().backingFile) << " as the disk of a partition of "
        << platform::WideToUtf8(diskInfo.backingFile);
    // Left empty (another program may have taken the place first and gone), the place holds no disk.
    const std::wstring said = window.core.Toasts().back().text;
    const std::wstring another = L"The disk could not be opened: Another disk is now in its place.";
    if (other.device().empty() && said != another) {
        EXPECT_EQ(said, L"The disk could not be opened: Not found.");
    } else {
        EXPECT_EQ(said, another);
    }
    app::SourceHub::Get().SetSource(nullptr);
}

}  // namespace partitions_page_test
}  // namespace velmora::pages::partitions
