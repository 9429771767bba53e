// The partitions page in a real window under the virtual display, on a wiped disk image opened by
// its Z:\ path: exported to PNG in both themes after the table was read, while a search runs and
// with the table editor open, each checked for cut or overlapping texts; then the way a new user
// goes on a disk whose table was wiped: search, keep what was found, write through the
// confirmation dialog, hand a partition to the files page and read its files there, undo; and a
// write whose disk cannot be opened again.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>

#include "core/language_manager.h"
#include "core/languages.h"
#include "core/settings.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "engine/io/open_source.h"
#include "pages/files/files_page.h"
#include "pages/partitions/files_hand_off.h"
#include "pages/partitions/partitions_page.h"
#include "pages/write_confirm_dialog.h"
#include "platform/unicode/utf.h"
#include "shell/source_hub.h"
#include "support/fixtures.h"
#include "support/gate_support.h"
#include "support/icat_listing.h"
#include "support/pages/dialog_host.h"
#include "support/pages/files_beside.h"
#include "support/ui/widget_board.h"
#include "ui/win32/widget_window.h"
#include "ui/overlay_widgets.h"
#include "ui/widgets/dialog_overlay.h"
#include "ui/widgets/scroll_view.h"

namespace velmora::pages::partitions {
namespace partitions_window_test {

// Reads pass through until the search reaches `holdFrom`; there they wait until released (at most
// two minutes, so that a broken test cannot hang the run), which holds the search half-way.
class HeldDevice final : public engine::io::BlockDevice {
public:
    HeldDevice(std::shared_ptr<engine::io::BlockDevice> inner, std::uint64_t holdFrom)
        : inner_(std::move(inner)), holdFrom_(holdFrom) {}
    std::uint64_t Size() const override { return inner_->Size(); }
    std::uint32_t SectorSize() const override { return inner_->SectorSize(); }
    std::uint32_t PhysicalSectorSize() const override { return inner_->PhysicalSectorSize(); }
    const engine::io::SourceInfo& Info() const override { return inner_->Info(); }
    std::vector<engine::ByteRange> BadRanges() const override { return inner_->BadRanges(); }
    engine::io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        if (armed_ && offset + length > holdFrom_) {
            std::unique_lock lock(mutex_);
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::minutes(10), [this] { return released_; });  // a hang guard only
        }
        return inner_->Read(offset, buffer, length);
    }
    // Reads hold only from now on (the table itself is read whole).
    void Arm() { armed_ = true; }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool Held() {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    std::shared_ptr<engine::io::BlockDevice> inner_;
    std::uint64_t holdFrom_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<bool> armed_{false};
    bool held_ = false;
    bool released_ = false;
};

// Copies an image, leaving its zero runs as holes (the fixtures are mostly empty).
bool SparseCopy(const std::wstring& from, const std::wstring& to) {
    std::ifstream in(std::filesystem::path(from), std::ios::binary);
    std::ofstream out(std::filesystem::path(to), std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    std::vector<char> block(1u << 20);
    std::uint64_t at = 0;
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        const auto n = static_cast<std::size_t>(in.gcount());
        if (std::any_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n), [](char c) { return c != 0; })) {
            out.seekp(static_cast<std::streamoff>(at));
            out.write(block.data(), static_cast<std::streamsize>(n));
        }
        at += n;
    }
    out.close();
    std::error_code error;
    std::filesystem::resize_file(std::filesystem::path(to), at, error);
    return !error && out.good();
}

bool SameContent(const std::wstring& a, const std::wstring& b) {
    std::ifstream one(std::filesystem::path(a), std::ios::binary);
    std::ifstream two(std::filesystem::path(b), std::ios::binary);
    std::vector<char> x(1u << 20);
    std::vector<char> y(1u << 20);
    while (one && two) {
        one.read(x.data(), static_cast<std::streamsize>(x.size()));
        two.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (one.gcount() != two.gcount() || !std::equal(x.begin(), x.begin() + one.gcount(), y.begin())) return false;
    }
    return !one && !two;
}

// Zeroes what a table wipe (`sgdisk --zap-all`) zeroes on a GPT disk of 512-byte sectors: the
// protective MBR, the primary header and entries, and the backup entries and header at the end.
bool WipeGptTable(const std::wstring& path) {
    std::error_code error;
    const std::uint64_t size = std::filesystem::file_size(std::filesystem::path(path), error);
    if (error || size < 67 * 512) return false;
    std::fstream disk(std::filesystem::path(path), std::ios::binary | std::ios::in | std::ios::out);
    const std::vector<char> zeros(34 * 512, 0);
    disk.seekp(0);
    disk.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    disk.seekp(static_cast<std::streamoff>(size - 33 * 512));
    disk.write(zeros.data(), 33 * 512);
    return disk.good();
}

// The live regular files `icat` read from a partition of the scan disk (address, SHA-256, size,
// path per line), as path and size.
std::set<std::pair<std::wstring, std::uint64_t>> IcatFiles(const std::wstring& name) {
    std::set<std::pair<std::wstring, std::uint64_t>> files;
    for (test::IcatLine& file : test::ReadIcatListing(name)) {
        std::replace(file.path.begin(), file.path.end(), '/', '\\');
        files.emplace(platform::Utf8ToWide(file.path), file.size);
    }
    return files;
}

// Every file the files page's result list offers, as path below the volume and size: the list's
// own data source walked from the top (a single volume's folders), folders opened as a user would.
// A folder met again below itself is a fault (the list would never end) and is noted in `loops`.
void ListedFiles(files::IndexTreeSource& tree, std::uint64_t node, const std::wstring& path,
                 std::vector<std::uint64_t>& above, std::set<std::pair<std::wstring, std::uint64_t>>& out,
                 std::vector<std::wstring>& loops) {
    const std::uint64_t count = tree.ChildCount(node);
    above.push_back(node);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t child = tree.ChildAt(node, i);
        const std::wstring name = tree.CellText(child, 0);
        const std::wstring childPath = path.empty() ? name : path + L"\\" + name;
        if (std::find(above.begin(), above.end(), child) != above.end()) {
            loops.push_back(childPath);
            continue;
        }
        const auto entry = tree.Index()->Entry(static_cast<std::uint32_t>(child - 1));
        if (tree.ChildCount(child) > 0 || (entry.Exists() && entry.folder != 0)) {
            ListedFiles(tree, child, childPath, above, out, loops);
        } else {
            out.emplace(childPath, entry.Exists() ? entry.size : 0);
        }
    }
    above.pop_back();
}

template <class T>
T* FindWidget(ui::Widget* root) {
    if (root == nullptr) return nullptr;
    if (auto* found = dynamic_cast<T*>(root)) return found;
    for (auto& child : root->children) {
        if (T* found = FindWidget<T>(child.get())) return found;
    }
    return nullptr;
}

ui::Button* FindButton(ui::Widget* root, std::wstring_view text) {
    if (root == nullptr) return nullptr;
    if (auto* button = dynamic_cast<ui::Button*>(root); button != nullptr && button->Label().Resolve() == text) {
        return button;
    }
    for (auto& child : root->children) {
        if (ui::Button* found = FindButton(child.get(), text)) return found;
    }
    return nullptr;
}

class PartitionsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(app::SetLanguage(L"en"));
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
        if (ui::win32::D2DFactory() == nullptr || ui::win32::DWriteFactory() == nullptr) {
            VELMORA_SKIP_OR_FAIL("no Direct2D or DirectWrite");
        }
        app::UiDispatcher::Instance().StartWith([] { return true; }, [](bool) {});
        app::SourceHub::Get().SetSource(nullptr);
        // The message dialogs, as the program registers them at start-up.
        ui::SetDialogFactory([](const ui::DialogSpec& spec, std::function<void(const ui::DialogResult&)> answer) {
            return std::make_unique<ui::DialogOverlay>(spec, std::move(answer));
        });
        ASSERT_TRUE(window.Create(ui::win32::WindowOptions{L"Velmora partitions", 1180, 860, 600, 500}));
        auto root = std::make_unique<test::OverlayRoot>();
        PartitionsPageServices services;
        services.runner = &pool;
        page = ui::Add<PartitionsPage>(root.get(), std::move(services));
        window.SetRoot(std::move(root));
        ShowWindow(window.NativeWindow(), SW_SHOWNOACTIVATE);
        page->OnShow();
        Pump([] { return false; }, 100);
    }
    void TearDown() override {
        ui::SetNavigateHook({});
        if (held) held->Release();
        if (page != nullptr) {
            page->Shutdown();
            Pump([this] { return !page->searching; });
        }
        window.SetRoot(std::unique_ptr<ui::Widget>());
        ui::SetDialogFactory({});
        pool.Shutdown();
        app::UiDispatcher::Instance().Shutdown();
        app::SourceHub::Get().SetSource(nullptr);
        app::SettingsData settings = app::GetSettings();
        settings.expertMode = false;
        app::UpdateSettings(settings);
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
    }

    // Window messages and the page's post-backs until `done`, at most `limitMs`. The messages get
    // a quarter second at most per turn: while the files page scans, its progress ring asks for
    // the next paint on every frame, so the queue never empties, and the post-backs (the scan's
    // end among them) would never get their turn.
    static bool Pump(const std::function<bool()>& done, int limitMs = 600000) {
        const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(limitMs);
        while (GetTickCount64() < until) {
            MSG message;
            const ULONGLONG turn = GetTickCount64() + 250;
            while (GetTickCount64() < turn && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            app::UiDispatcher::Instance().OnWake();
            if (done()) return true;
            Sleep(5);
        }
        return false;
    }
    bool Idle() { return page->model.loaded && !page->searching && page->opState == PartitionsPage::kIdle; }
    void Click(ui::Widget* widget) {
        ASSERT_NE(widget, nullptr);
        window.Core().Layout();
        test::ClickAt(window, {widget->bounds.x + widget->bounds.width / 2, widget->bounds.y + widget->bounds.height / 2});
        Pump([] { return false; }, 50);
    }

    // Both themes, after checking the page for cut or overlapping texts.
    void ExportBoth(const std::wstring& name, ui::Widget* checked = nullptr) {
        window.Core().Layout();
        const std::vector<std::string> faults = test::LayoutFaults(checked != nullptr ? *checked : *page);
        EXPECT_TRUE(faults.empty()) << faults.size() << " layout faults, the first: " << faults.front();
        for (ui::ThemeMode mode : {ui::ThemeMode::Light, ui::ThemeMode::Dark}) {
            ui::Theme::Get().SetMode(mode);
            test::PumpMessages();
            EXPECT_FALSE(test::ExportBothScales(window, name).Empty());
        }
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
    }

    app::TaskRunner pool{2};
    test::gate::GateEnvironment env;
    ui::win32::Window window;
    PartitionsPage* page = nullptr;
    std::shared_ptr<HeldDevice> held;
};

TEST_F(PartitionsWindowTest, LoadedSearchingAndEditingOnAZDrivePath) {
    const std::wstring path = test::FixturePath(L"part\\gpt.zap.img");
    if (path.empty() || !test::FixtureExists(L"part\\gpt.zap.img")) VELMORA_SKIP_OR_FAIL("gpt.zap.img fixture missing");
    ASSERT_EQ(path.rfind(L"Z:\\", 0), 0u);
    engine::io::OpenResult opened = engine::io::OpenPath(path);
    ASSERT_TRUE(opened.device) << opened.result.detail;
    held = std::make_shared<HeldDevice>(opened.device, opened.device->Size() / 2);

    app::SourceHub::Get().SetSource(held);
    ASSERT_TRUE(Pump([this] { return Idle(); }));
    EXPECT_EQ(page->summaryLabel->Text().Resolve(), L"No partition table found");
    EXPECT_TRUE(page->quickButton->enabled);
    ExportBoth(L"partitions-loaded");

    // The user picks GPT for the new table and runs a deep search, held half-way.
    page->kindCombo->onChange(1);
    held->Arm();
    Click(page->deepButton);
    ASSERT_TRUE(page->searching);
    ASSERT_TRUE(Pump([this] { return held->Held() && !page->model.rows.empty(); }));
    Pump([] { return false; }, 300);
    EXPECT_TRUE(page->progressBar->visible);
    EXPECT_TRUE(page->stopButton->visible);
    ExportBoth(L"partitions-searching");
    held->Release();
    ASSERT_TRUE(Pump([this] { return Idle(); }));
    EXPECT_EQ(page->statusText(), L"Search finished: 9 partitions found.");
    // The page as wide as in the smallest main window (900 DIPs less the sidebar): the other
    // columns give way and every status drop-down still shows its status whole, in English and
    // in German, whose statuses are the longest.
    window.SetClientSize(900 - 208, 600);
    ExportBoth(L"partitions-narrow");
    ASSERT_TRUE(app::SetLanguage(L"de"));
    window.Core().OnLanguageChanged();
    ExportBoth(L"partitions-narrow-de");
    ASSERT_TRUE(app::SetLanguage(L"en"));
    window.Core().OnLanguageChanged();
    window.SetClientSize(1180, 860);

    // In expert mode the selected row opens in the editor.
    app::SettingsData settings = app::GetSettings();
    settings.expertMode = true;
    app::UpdateSettings(settings);
    ASSERT_TRUE(Pump([this] { return page->expertMode; }));
    Click(page->resultsTable->rows.at(1));
    Click(page->editButton);
    ASSERT_TRUE(page->editorOpen);
    EXPECT_EQ(page->editorStart->Text(), L"67584");
    // The focused box shows the native edit control, which an export does not draw.
    window.Core().SetFocus(nullptr);
    ExportBoth(L"partitions-editor");
}

// The expert demo state with its editor open, as large as the page in the main window at its
// first size (1100 x 720 DIPs less the sidebar): in every language all of it fits, so the page
// does not scroll and no fold cuts through its actions.
TEST_F(PartitionsWindowTest, ExpertStateFitsTheFirstWindowSizeInEveryLanguage) {
    window.SetClientSize(1100 - 208, 720);
    for (const app::LanguageInfo& language : app::AvailableLanguages()) {
        const std::string code = platform::WideToUtf8(language.code);
        ASSERT_TRUE(app::SetLanguage(language.code));
        window.Core().OnLanguageChanged();
        // Staged in the language, as the program stages it at its start.
        ASSERT_TRUE(page->LoadDemo("partitions-expert", window.Core()));
        window.Core().Layout();
        EXPECT_LE(page->Scroller()->MaxOffset(), 0.0) << code << ": the page scrolls by " << page->Scroller()->MaxOffset();
        EXPECT_LE(page->writeNote->bounds.Bottom(), page->bounds.Bottom()) << code;
        if (code == "de" || code == "fr") ExportBoth(L"partitions-expert-" + language.code);
    }
    ASSERT_TRUE(app::SetLanguage(L"en"));
    window.Core().OnLanguageChanged();
}

TEST_F(PartitionsWindowTest, NewUserRecoversTheWipedTableAndUndoesIt) {
    // The files page's scan disk (four volumes filled through their own tools) with its table
    // wiped: after the write, its NTFS volume's files must be readable again in the files page.
    if (!test::FixtureExists(L"files_scan\\disk.img")) VELMORA_SKIP_OR_FAIL("files_scan disk.img fixture missing");
    const std::wstring image = env.Scratch().Wide(L"lost-table.img");
    const std::wstring wiped = env.Scratch().Wide(L"wiped.img");
    ASSERT_TRUE(SparseCopy(test::FixturePath(L"files_scan\\disk.img"), image));
    ASSERT_TRUE(WipeGptTable(image));
    ASSERT_TRUE(SparseCopy(image, wiped));

    // The files page stands beside this one, as in the program, and the shell's navigation
    // hides the one and shows the other.
    auto* filesPage = test::AddFilesPageBeside(window.Core().Root(), page, pool, env.Scratch().Wide(L"sessions"));

    engine::io::OpenResult opened = engine::io::OpenPath(image);
    ASSERT_TRUE(opened.device);
    app::SourceHub::Get().SetSource(opened.device);
    ASSERT_TRUE(Pump([this] { return Idle(); }));
    EXPECT_EQ(page->summaryLabel->Text().Resolve(), L"No partition table found");

    // GPT for the new table, a deep search, every found partition kept as it is offered.
    page->kindCombo->onChange(1);
    Click(page->deepButton);
    ASSERT_TRUE(Pump([this] { return Idle(); }));
    ASSERT_FALSE(page->model.rows.empty());
    ASSERT_TRUE(Pump([this] { return page->writeButton->enabled; })) << page->CurrentWriteStatus().key;

    // Write: the confirmation dialog names the changes; the user ticks the box and confirms.
    Click(page->writeButton);
    ASSERT_TRUE(Pump([this] { return FindWidget<WriteConfirmDialog>(window.Core().Root()) != nullptr; }));
    auto* dialog = FindWidget<WriteConfirmDialog>(window.Core().Root());
    Click(dialog->AcknowledgeBox());
    ASSERT_TRUE(dialog->ConfirmButton()->enabled);
    window.Core().Layout();
    ExportBoth(L"partitions-confirm", dialog);
    Click(dialog->ConfirmButton());
    ASSERT_TRUE(Pump([this] { return page->opState == PartitionsPage::kIdle && page->model.loaded &&
                                     page->model.table.scheme == engine::part::TableScheme::Gpt; }));
    // The four volumes are back (the reserved partition holds nothing a search could find).
    std::vector<std::uint64_t> starts;
    for (const TableRow& row : page->model.rows) starts.push_back(row.entry.start);
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{2097152, 27262976, 69206016, 85983232}));

    // "Recover files" on the NTFS volume: the files page takes the partition and scans it.
    const auto ntfs = std::find(starts.begin(), starts.end(), 2097152u);
    ASSERT_NE(ntfs, starts.end());
    Click(page->resultsTable->rows.at(static_cast<std::size_t>(ntfs - starts.begin())));
    Click(page->recoverButton);
    ASSERT_TRUE(filesPage->visible);
    ASSERT_TRUE(filesPage->source);
    EXPECT_EQ(filesPage->source->Size(), 25165824u);
    EXPECT_FALSE(PendingFilesScan().has_value());
    ASSERT_TRUE(Pump([filesPage] { return filesPage->scanFinishedOnce && !filesPage->IsBusy(); }))
        << int(filesPage->state) << " " << platform::WideToUtf8(filesPage->lastError);
    EXPECT_TRUE(filesPage->lastError.empty()) << platform::WideToUtf8(filesPage->lastError);
    EXPECT_GT(filesPage->list->Model().RowCount(), 0);

    // Its list shows every live file `icat` read from that partition, at its size.
    std::set<std::pair<std::wstring, std::uint64_t>> listed;
    std::vector<std::uint64_t> above;
    std::vector<std::wstring> loops;
    ListedFiles(filesPage->tree, 0, std::wstring(), above, listed, loops);
    EXPECT_TRUE(loops.empty()) << loops.size() << " folders listed below themselves, the first: "
                               << platform::WideToUtf8(loops.front());
    const auto expected = IcatFiles(L"files_scan\\p2.icat");
    ASSERT_FALSE(expected.empty());
    for (const auto& [path, size] : expected) {
        EXPECT_EQ(listed.count({path, size}), 1u) << platform::WideToUtf8(path) << " (" << size << " bytes)";
    }
    ExportBoth(L"partitions-handoff-files", filesPage);

    // Back on the partitions page.
    filesPage->SetVisible(false);
    page->SetVisible(true);
    page->OnShow();
    ui::SetNavigateHook({});
    ASSERT_TRUE(Pump([this] { return Idle(); }));

    // Undo: the chooser names the backup, then the same confirmation.
    Click(page->undoButton);
    const auto chooser = [this] {
        ui::Button* inLayer = FindButton(window.Core().TopLayer(), L"Continue");
        return inLayer != nullptr ? inLayer : FindButton(window.Core().Root(), L"Continue");
    };
    ASSERT_TRUE(Pump([&] { return chooser() != nullptr; }))
        << page->undoButton->enabled << " " << int(page->opState) << " "
        << (window.Core().Toasts().empty() ? std::string() : platform::WideToUtf8(window.Core().Toasts().back().text));
    Click(chooser());
    ASSERT_TRUE(Pump([this] { return FindWidget<WriteConfirmDialog>(window.Core().Root()) != nullptr; }));
    dialog = FindWidget<WriteConfirmDialog>(window.Core().Root());
    // A longer dialog: the user scrolls down to the box.
    for (ui::Widget* w = dialog->AcknowledgeBox(); w != nullptr; w = w->parent) {
        if (auto* scroll = dynamic_cast<ui::ScrollView*>(w)) scroll->ScrollTo(scroll->MaxOffset(), false);
    }
    Click(dialog->AcknowledgeBox());
    ExportBoth(L"partitions-confirm-undo", dialog);
    ASSERT_TRUE(dialog->ConfirmButton()->enabled);
    Click(dialog->ConfirmButton());
    ASSERT_TRUE(Pump([this] { return page->opState == PartitionsPage::kIdle && page->model.loaded &&
                                     page->model.table.scheme == engine::part::TableScheme::None; }, 60000))
        << int(page->opState) << " scheme " << int(page->model.table.scheme) << " dialog "
        << (FindWidget<WriteConfirmDialog>(window.Core().Root()) != nullptr) << " "
        << (window.Core().Toasts().empty() ? std::string() : platform::WideToUtf8(window.Core().Toasts().back().text));
    opened.device.reset();
    filesPage->Shutdown();
    EXPECT_TRUE(SameContent(image, wiped));
}

// The disk cannot be opened again after the table was written: one message says so, and the page
// keeps the table it read and the rows it wrote under the bar that says they are from before the
// write, with the search, the write and the undo off; exported in English and in German, whose
// bar is the longest.
TEST_F(PartitionsWindowTest, ATableWriteWhoseDiskCannotBeOpenedAgain) {
    if (!test::FixtureExists(L"part\\gpt.zap.img")) VELMORA_SKIP_OR_FAIL("gpt.zap.img fixture missing");
    const std::wstring image = env.Scratch().Wide(L"wiped-gpt.img");
    ASSERT_TRUE(SparseCopy(test::FixturePath(L"part\\gpt.zap.img"), image));
    page->services.reopen = [](const engine::io::SourceInfo&) {
        return engine::io::OpenResult{nullptr, {engine::ErrorCode::device_removed, 1167}};
    };
    engine::io::OpenResult opened = engine::io::OpenPath(image);
    ASSERT_TRUE(opened.device) << opened.result.detail;
    app::SourceHub::Get().SetSource(opened.device);
    ASSERT_TRUE(Pump([this] { return Idle(); }));
    page->kindCombo->onChange(1);
    Click(page->deepButton);
    ASSERT_TRUE(Pump([this] { return Idle(); }));
    ASSERT_TRUE(Pump([this] { return page->writeButton->enabled; }, 30000)) << page->CurrentWriteStatus().key;

    Click(page->writeButton);
    ASSERT_TRUE(Pump([this] { return FindWidget<WriteConfirmDialog>(window.Core().Root()) != nullptr; }));
    auto* dialog = FindWidget<WriteConfirmDialog>(window.Core().Root());
    Click(dialog->AcknowledgeBox());
    ASSERT_TRUE(dialog->ConfirmButton()->enabled);
    Click(dialog->ConfirmButton());
    ASSERT_TRUE(Pump([this] { return page->opState == PartitionsPage::kIdle && page->beforeWriteBar->visible; }));
    ASSERT_EQ(window.Core().Toasts().size(), 1u);
    EXPECT_EQ(window.Core().Toasts().front().text,
              L"The partition table was written. A backup of the old sectors was saved. The disk could not be "
              L"opened again to read its table: The disk was disconnected.");
    EXPECT_EQ(page->summaryLabel->Text().Resolve(), L"No partition table found");
    EXPECT_EQ(page->model.rows.size(), 9u);
    EXPECT_EQ(app::SourceHub::Get().source, opened.device);
    EXPECT_FALSE(page->deepButton->enabled);
    EXPECT_FALSE(page->writeButton->enabled);
    EXPECT_FALSE(page->undoButton->enabled);
    EXPECT_TRUE(page->sourceButton->enabled);
    ExportBoth(L"partitions-not-opened-again");
    ASSERT_TRUE(app::SetLanguage(L"de"));
    window.Core().OnLanguageChanged();
    ExportBoth(L"partitions-not-opened-again-de");
    ASSERT_TRUE(app::SetLanguage(L"en"));
    window.Core().OnLanguageChanged();
}

}  // namespace partitions_window_test
}  // namespace velmora::pages::partitions
