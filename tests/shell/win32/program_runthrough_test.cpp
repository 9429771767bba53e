// The program's main job as a new user meets it, under wine with the virtual display: the main
// window with its close guard, an NTFS image of a camera folder opened on the home page through
// the (injected) image picker, a full scan on the files page, a photo previewed, everything ticked
// and recovered into a Z:\ folder chosen through the (injected) folder picker. Every file that
// tsk_recover -e writes must come out byte for byte, and the photo that only carving finds too.
// Then a second scan is closed half-way through the window's close question, the window is made
// again and the offer to continue the saved scan is taken, which must finish. Pictures of each
// step go to build/fixtures/ui-screens/runthrough-*.png.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../ui/win32/screen_pixels.h"
#include "core/cancel_token.h"
#include "core/language_manager.h"
#include "core/ui_dispatcher.h"
#include "engine/session/session_store.h"
#include "pages/files/files_page.h"
#include "pages/files/recover_result_panel.h"
#include "pages/home_page.h"
#include "pages/recover_dialog.h"
#include "platform/sha256.h"
#include "platform/unicode/utf.h"
#include "shell/folder_picker.h"
#include "shell/main_window_logic.h"
#include "shell/source_hub.h"
#include "shell/win32/main_window_win32.h"
#include "support/fixtures.h"
#include "support/ui/program_process.h"
#include "support/ui/real_window.h"
#include "support/ui/widget_board.h"
#include "ui/theme.h"
#include "ui/widgets/dialog_overlay.h"
#include "ui/win32/d2d_render_context.h"
#include "ui/win32/dwrite_text.h"

namespace velmora::shell {
namespace program_runthrough_test {

namespace fs = std::filesystem;
using pages::files::FilesPage;
using pages::files::PageState;

bool PumpWhile(const std::function<bool()>& done, unsigned ms = 600000) { return test::PumpUntil(done, ms); }

// Rows of a tab-separated manifest made on Linux.
std::vector<std::vector<std::string>> ManifestRows(const std::wstring& name) {
    std::ifstream in(fs::path(test::FixturePath(name)), std::ios::binary);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> row;
        std::stringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, '\t')) row.push_back(cell);
        if (!row.empty()) rows.push_back(std::move(row));
    }
    return rows;
}

std::string DigestHex(const std::vector<char>& bytes) {
    std::uint8_t digest[platform::kSha256Bytes];
    if (!platform::Sha256Digest(bytes.data(), bytes.size(), digest)) return {};
    static const char* const kDigits = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : digest) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

// Every file below `folder`: its SHA-256 and its path relative to the folder, with '/'.
std::multimap<std::string, std::string> DigestsBelow(const fs::path& folder) {
    std::multimap<std::string, std::string> out;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        out.emplace(DigestHex(bytes),
                    platform::WideToUtf8(fs::relative(entry.path(), folder).generic_wstring()));
    }
    return out;
}

// The image held after its first reads, so that a scan is still running when the window closes.
class SlowImage final : public engine::io::BlockDevice {
public:
    explicit SlowImage(std::shared_ptr<engine::io::BlockDevice> inner) : inner_(std::move(inner)) {}
    [[nodiscard]] std::uint64_t Size() const override { return inner_->Size(); }
    [[nodiscard]] std::uint32_t SectorSize() const override { return inner_->SectorSize(); }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override { return inner_->PhysicalSectorSize(); }
    [[nodiscard]] const engine::io::SourceInfo& Info() const override { return inner_->Info(); }
    [[nodiscard]] engine::io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        Wait();
        return inner_->Read(offset, buffer, length);
    }
    [[nodiscard]] engine::io::ReadResult ReadTolerant(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        Wait();
        return inner_->ReadTolerant(offset, buffer, length);
    }
    [[nodiscard]] std::vector<engine::ByteRange> BadRanges() const override { return inner_->BadRanges(); }
    std::atomic<int> reads{0};
    // The running scan's token: the close cancels it, which lets the held reads go.
    std::atomic<const core::CancelToken*> stop{nullptr};

private:
    // After the first reads the scan is held until it is cancelled, so it is surely still running
    // when the window closes, however slowly the machine took the pictures. Ten minutes at most.
    void Wait() {
        const int read = ++reads;
        for (int waited = 0; read > 2 && waited < 60000; ++waited) {
            const core::CancelToken* token = stop.load();
            if (token != nullptr && token->IsCancelled()) break;
            Sleep(10);
        }
    }
    std::shared_ptr<engine::io::BlockDevice> inner_;
};

class ProgramRunThroughTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (ui::win32::D2DFactory() == nullptr || ui::win32::DWriteFactory() == nullptr) {
            VELMORA_SKIP_OR_FAIL("no Direct2D or DirectWrite");
        }
        if (!test::FixtureExists(L"runthrough\\photos.img")) VELMORA_SKIP_OR_FAIL("fixture runthrough\\photos.img missing");
        app::UiDispatcher::Instance().Start();
        ASSERT_TRUE(app::SetLanguage(L"en"));
        ui::Theme::Get().SetMode(ui::ThemeMode::Light);
        fs::create_directories(fs::path(scratch.Wide(L"sessions")));
        fs::create_directories(fs::path(scratch.Wide(L"Recovered")));
        SetFolderPicker([this](const FolderPickRequest&) -> std::optional<std::wstring> {
            return scratch.Wide(L"Recovered");
        });
    }
    void TearDown() override {
        CloseProgram();
        SetFolderPicker({});
        app::SourceHub::Get().SetSource(nullptr);
        app::UiDispatcher::Instance().Shutdown();
    }

    // The main window as the program makes it, with its close guard; the files page keeps its
    // sessions in this test's folder, so that a second window finds what the first one saved.
    void StartProgram() {
        pages::HomePageServices services = pages::DefaultHomePageServices();
        services.pickImage = [](ui::NativeWindowHandle) -> std::optional<std::wstring> {
            return test::FixturePath(L"runthrough\\photos.img");
        };
        main = std::make_unique<MainWindow>(std::move(services));
        ASSERT_TRUE(main->Create());
        HWND hwnd = main->window.NativeWindow();
        guard = std::make_unique<CloseGuard>(
            main->root->pages, main->window.Core(), [hwnd] { PostMessageW(hwnd, WM_CLOSE, 0, 0); }, nullptr);
        main->window.onCloseRequest = [this] { return guard->OnCloseRequest(); };
        ShowWindow(hwnd, SW_SHOWNOACTIVATE);
        home = dynamic_cast<pages::HomePage*>(main->root->FindPage("home"));
        files = dynamic_cast<FilesPage*>(main->root->FindPage("files"));
        ASSERT_NE(home, nullptr);
        ASSERT_NE(files, nullptr);
        files->sessions = std::make_shared<engine::session::SessionStore>(scratch.Wide(L"sessions"));
    }
    void CloseProgram() {
        if (!main) return;
        main->window.onCloseRequest = nullptr;
        for (pages::VelPage* page : main->root->pages) page->Shutdown();
        main.reset();
        guard.reset();
    }

    // The image opened as a new user does: "Open image…" on the home page, then the files page.
    void OpenImageAndGoToFiles(const wchar_t* picture = nullptr) {
        ui::RequestNavigate("home");
        ASSERT_TRUE(PumpWhile([this] { return home->loadedOnce && !home->refreshing; }));
        const std::size_t before = home->snapshots.size();
        Click(home->openImageButton);
        ASSERT_TRUE(PumpWhile([&] { return home->snapshots.size() > before; }));
        ASSERT_GE(home->selectedDisk, 0);  // the opened image's card is the selected one
        if (picture != nullptr) Export(picture);
        ASSERT_FALSE(home->taskCards.empty());
        Click(home->taskCards[0]);  // "File recovery"
        ASSERT_EQ(main->root->current, files);
        ASSERT_NE(app::SourceHub::Get().source, nullptr);
    }

    // A press and release by messages in the middle of `rect` (DIPs, window coordinates).
    void ClickAt(ui::RectF rect, float fx = 0.5f) {
        const LPARAM at = test::ClientPointOf(main->window, {rect.x + rect.width * fx, rect.y + rect.height / 2});
        HWND hwnd = main->window.NativeWindow();
        SendMessageW(hwnd, WM_MOUSEMOVE, 0, at);
        SendMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, at);
        SendMessageW(hwnd, WM_LBUTTONUP, 0, at);
        // Bounded: while a scan runs its progress ring keeps the queue from ever being empty.
        PumpWhile([] { return false; }, 200);
    }
    void Click(ui::Widget* widget, float fx = 0.5f) {
        ASSERT_NE(widget, nullptr);
        main->LayOut();
        ASSERT_TRUE(widget->visible && widget->IsEnabledInTree()) << typeid(*widget).name();
        ClickAt(widget->bounds, fx);
    }
    // The segment at `index` of a switch, clicked where it lies.
    void Choose(ui::Segmented* segments, int index) {
        main->LayOut();
        for (float fx = 0.05f; fx < 1.0f && segments->Selected() != index; fx += 0.05f) Click(segments, fx);
        ASSERT_EQ(segments->Selected(), index);
    }
    void ChooseMode(int index) { Choose(files->modeSwitch, index); }  // quick, deep, full
    template <class T>
    T* TopLayer() {
        ui::Widget* root = main->window.Core().Root();
        return root->children.empty() ? nullptr : dynamic_cast<T*>(root->children.back().get());
    }
    void Export(const std::wstring& name) {
        main->LayOut();
        PumpWhile([] { return false; }, 200);
        const std::vector<std::string> faults = test::LayoutFaults(*main->root);
        EXPECT_TRUE(faults.empty()) << faults.size() << " layout faults in " << platform::WideToUtf8(name)
                                    << ", the first: " << faults.front();
        const std::wstring path = test::ScreenFile(L"runthrough-" + name + L".png");
        EXPECT_TRUE(main->window.RenderToPng(path, 1.0f));
        EXPECT_FALSE(test::ReadPng(path).Empty());
    }
    std::uint32_t EntryNamed(const std::wstring& name) {
        for (std::uint32_t e = 2; files->index && e < files->index->EntryCount(); ++e) {
            if (files->index->Entry(e).name == name) return e;
        }
        return FilesPage::kNoEntry;
    }

    test::ScratchDir scratch;
    std::unique_ptr<MainWindow> main;
    std::unique_ptr<CloseGuard> guard;
    pages::HomePage* home = nullptr;
    FilesPage* files = nullptr;
};

TEST_F(ProgramRunThroughTest, FullScanPreviewRecoverThenCloseMidScanAndContinue) {
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(OpenImageAndGoToFiles(L"home"));
    ASSERT_NO_FATAL_FAILURE(ChooseMode(2));
    Click(files->startButton);
    ASSERT_TRUE(PumpWhile([this] { return files->scanFinishedOnce && !files->IsBusy(); }));
    EXPECT_FALSE(files->errorBar->visible);
    Export(L"scanned");

    // A deleted photo, previewed.
    const std::uint32_t photo = EntryNamed(L"IMG_0005.JPG");
    ASSERT_NE(photo, FilesPage::kNoEntry);
    std::vector<std::uint32_t> folders;
    for (std::uint32_t e = files->index->Entry(photo).parent; e > 1 && folders.size() < 16; e = files->index->Entry(e).parent) {
        folders.insert(folders.begin(), e);
    }
    auto& model = files->list->Model();
    for (std::uint32_t folder : folders) model.SetExpanded(folder + 1ull, true);  // path view: node = entry + 1
    files->list->Refresh();
    const std::int64_t row = model.RowOfNode(photo + 1ull);
    ASSERT_GE(row, 0);
    model.SelectRow(row);
    files->list->NotifySelection();
    ASSERT_TRUE(PumpWhile([this] { return files->previewPane->Mode() == ui::PreviewMode::Image; }));
    Export(L"preview");

    // Everything ticked and recovered into the folder the picker answers. "Select all" in the path
    // view takes what the file systems list and, in a group of its own, what carving found; the
    // type view then shows every one of them ticked.
    Click(files->selectAllBox);
    const std::uint64_t listed = files->tree.CheckedFileCount();
    ASSERT_GT(listed, 0u);
    EXPECT_EQ(files->selectAllBox->State(), ui::CheckState::Checked);
    ASSERT_NO_FATAL_FAILURE(Choose(files->viewSwitch, 1));
    EXPECT_EQ(files->selectAllBox->State(), ui::CheckState::Checked);
    EXPECT_EQ(files->tree.CheckedFileCount(), listed);
    Click(files->recoverButton);
    pages::RecoverDialog* dialog = nullptr;
    ASSERT_TRUE(PumpWhile([&] { return (dialog = TopLayer<pages::RecoverDialog>()) != nullptr; }));
    Click(dialog->BrowseButton());
    ASSERT_TRUE(PumpWhile([&] { return dialog->Level() >= 2; }));
    Export(L"target");
    ASSERT_EQ(dialog->Level(), 2) << platform::WideToUtf8(dialog->FolderLabel()->Text().Resolve());
    Click(dialog->StartButton());
    ASSERT_TRUE(PumpWhile([this] { return files->state == PageState::RecoveryFinished; }));
    Export(L"recovered");
    auto* panel = dynamic_cast<pages::files::RecoverResultPanel*>(files->resultSlot->children.front().get());
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->Report().result.ok());
    EXPECT_EQ(panel->Report().failed, 0u);

    const std::multimap<std::string, std::string> written = DigestsBelow(fs::path(scratch.Wide(L"Recovered")));
    const auto rows = ManifestRows(L"runthrough\\tsk.txt");
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 3u);
        bool samePlace = false;
        for (auto [at, end] = written.equal_range(row[0]); at != end; ++at) {
            const std::string& path = at->second;
            samePlace |= path.size() >= row[2].size() && path.compare(path.size() - row[2].size(), row[2].size(), row[2]) == 0;
        }
        EXPECT_TRUE(samePlace) << row[2] << " (" << row[0] << ") not recovered byte for byte under its name";
    }
    for (const auto& row : ManifestRows(L"runthrough\\photos.txt")) {
        EXPECT_GT(written.count(row[0]), 0u) << row[2] << " (" << row[3] << ") not recovered";
    }
    Click(panel->DoneButton());
    EXPECT_EQ(files->state, PageState::Idle);

    // A second scan, read slowly, closed half-way: the close question is answered "Close".
    auto slow = std::make_shared<SlowImage>(app::SourceHub::Get().source);
    app::SourceHub::Get().SetSource(slow);
    ASSERT_TRUE(PumpWhile([this, &slow] { return files->source == slow; }));
    ASSERT_NO_FATAL_FAILURE(ChooseMode(1));
    Click(files->startButton);
    const std::shared_ptr<core::CancelToken> scanToken = files->cancel;
    ASSERT_TRUE(scanToken);
    slow->stop = scanToken.get();
    ASSERT_TRUE(PumpWhile([&] { return slow->reads > 2; }));
    ASSERT_TRUE(files->IsBusy());
    Export(L"second-scan");
    PostMessageW(main->window.NativeWindow(), WM_CLOSE, 0, 0);
    ui::DialogOverlay* question = nullptr;
    ASSERT_TRUE(PumpWhile([&] { return (question = dynamic_cast<ui::DialogOverlay*>(main->window.Core().TopLayer())) != nullptr; }));
    Export(L"close-question");
    ASSERT_FALSE(question->Buttons().empty());
    Click(question->Buttons()[0]);
    ASSERT_TRUE(PumpWhile([this] { return !IsWindow(main->window.NativeWindow()) && !files->IsBusy(); }));
    CloseProgram();
    slow.reset();
    app::SourceHub::Get().SetSource(nullptr);

    // Started again: the same image, the offer to continue, taken; the scan finishes.
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(OpenImageAndGoToFiles());
    ASSERT_TRUE(PumpWhile([this] { return files->offer == FilesPage::SessionOffer::Saved; }));
    ASSERT_TRUE(files->sessionBar->visible);
    Export(L"offer");
    Click(files->sessionBar->Action());
    ASSERT_TRUE(PumpWhile([this] { return files->scanFinishedOnce && !files->IsBusy(); }));
    EXPECT_EQ(files->state, PageState::Idle);
    EXPECT_FALSE(files->errorBar->visible);
    EXPECT_TRUE(files->HasEntries());
    Export(L"continued");
}

}  // namespace program_runthrough_test
}  // namespace velmora::shell
