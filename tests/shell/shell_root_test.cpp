#include "shell/shell_root.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/language_manager.h"
#include "shell/main_window_logic.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"
#include "ui/widgets/dialog_overlay.h"
#include "ui/widgets/button.h"

namespace velmora::shell {
namespace shell_root_test {

// A page that records what the shell asks of it.
class ProbePage : public pages::VelPage {
public:
    ProbePage(std::string id, std::string* log) : id_(std::move(id)), log_(log) {}
    std::string Id() override { return id_; }
    void OnShow() override { *log_ += "show:" + id_ + " "; }
    void OnHide() override { *log_ += "hide:" + id_ + " "; }
    bool LoadDemo(std::string_view scenario, ui::WindowCore&) override { return scenario == "demo-" + id_; }
    bool IsBusy() override {
        *log_ += "busy?" + id_ + " ";
        return busy;
    }
    bool WouldLoseWorkOnClose() override { return IsBusy() || holdsWork; }
    void Shutdown() override { *log_ += "shutdown:" + id_ + " "; }
    bool busy = false;
    bool holdsWork = false;  // work that exists nowhere else, not running

private:
    std::string id_;
    std::string* log_;
};

struct Shell {
    explicit Shell(ui::SizeF size = {1100, 700}) : window(size) {
        auto made = std::make_unique<ShellRoot>();
        for (const char* id : {"home", "files", "partitions", "repair", "imaging", "settings", "about"}) {
            const bool bottom = std::string(id) == "settings" || std::string(id) == "about";
            auto page = std::make_unique<ProbePage>(id, &log);
            probes.push_back(page.get());
            made->AddPage(PageEntry{std::move(page), std::string("shell.nav.") + id, ui::IconId::Home, bottom});
        }
        root = window.SetRoot(std::move(made));
        ui::SetNavigateHook([this](std::string_view id) { root->Navigate(id); });
    }
    ~Shell() { ui::SetNavigateHook({}); }
    NavItem* Item(const std::string& id) {
        for (NavItem* item : root->sidebar->AllItems()) {
            if (item->pageId == id) return item;
        }
        return nullptr;
    }

    test::FixedTextEngine text;
    test::TestWindow window;
    std::string log;
    std::vector<ProbePage*> probes;
    ShellRoot* root = nullptr;
};

TEST(ShellRoot, NavigationShowsOnePageAndMarksItsItem) {
    ASSERT_TRUE(app::SetLanguage(L"en"));
    Shell shell;
    for (pages::VelPage* page : shell.root->pages) EXPECT_FALSE(page->visible);
    ASSERT_EQ(shell.root->sidebar->topItems.size(), 5u);
    ASSERT_EQ(shell.root->sidebar->bottomItems.size(), 2u);

    ui::RequestNavigate("partitions");
    EXPECT_EQ(shell.log, "show:partitions ");
    ui::RequestNavigate("nonsense");  // an unknown id shows the home page
    EXPECT_EQ(shell.log, "show:partitions hide:partitions show:home ");
    ui::RequestNavigate("home");  // already shown: nothing
    ui::RequestNavigate("Home");  // ids are compared byte for byte: unknown, hence home, already shown
    EXPECT_EQ(shell.log, "show:partitions hide:partitions show:home ");
    int visible = 0;
    for (pages::VelPage* page : shell.root->pages) visible += page->visible ? 1 : 0;
    EXPECT_EQ(visible, 1);
    EXPECT_TRUE(shell.Item("home")->selected);
    EXPECT_FALSE(shell.Item("partitions")->selected);

    shell.window.core.Layout();
    const ui::RectF page = shell.root->current->bounds;
    EXPECT_EQ(page, (ui::RectF{kSidebarWidth, ui::kCaptionHeight, 1100 - kSidebarWidth, 700 - ui::kCaptionHeight}));
}

TEST(ShellRoot, ItemsAnswerClicksAndKeysAndTheBottomGroupSitsLow) {
    ASSERT_TRUE(app::SetLanguage(L"en"));
    Shell shell;
    shell.window.core.Layout();
    NavItem* files = shell.Item("files");
    NavItem* about = shell.Item("about");
    EXPECT_EQ(files->bounds.y, ui::kCaptionHeight + 64 + 42);
    EXPECT_EQ(about->bounds.Bottom(), 700 - 8);

    shell.window.Click({100, files->bounds.y + 20});
    EXPECT_EQ(shell.root->current->Id(), "files");
    // A press that leaves the item before the release, and the right button, change nothing.
    shell.window.Press({100, about->bounds.y + 20});
    shell.window.Release({400, 300});
    shell.window.Press({100, about->bounds.y + 20}, ui::MouseButton::Right);
    shell.window.Release({100, about->bounds.y + 20}, ui::MouseButton::Right);
    EXPECT_EQ(shell.root->current->Id(), "files");

    NavItem* imaging = shell.Item("imaging");
    shell.window.core.FocusWidget(imaging);
    shell.window.Key(ui::keys::Down);
    EXPECT_EQ(shell.window.core.FocusedWidget(), shell.Item("settings"));
    shell.window.core.FocusWidget(about);
    shell.window.Key(ui::keys::Down);  // no wrap-around
    EXPECT_EQ(shell.window.core.FocusedWidget(), about);
    shell.window.core.FocusWidget(shell.Item("home"));
    shell.window.Key(ui::keys::Up);
    EXPECT_EQ(shell.window.core.FocusedWidget(), shell.Item("home"));
    shell.window.Key(ui::keys::Enter);
    EXPECT_EQ(shell.root->current->Id(), "home");

    // Too short a window: the bottom group starts 18 DIPs below the last top item.
    shell.window.port.size = {1100, 300};
    shell.window.core.OnResized();
    shell.window.core.Layout();
    EXPECT_EQ(shell.Item("settings")->bounds.y, imaging->bounds.Bottom() + 18);
}

TEST(ShellRoot, LongLabelsWrapToTwoLinesAndThenShowATooltip) {
    ASSERT_TRUE(app::SetLanguage(L"en"));
    test::FixedTextEngine text;
    // Body: 7 DIPs a character, 140 DIPs of room at 208: 20 characters fit on a line.
    NavItem fits("a", "shell.nav.home", ui::IconId::Home);  // "Overview"
    EXPECT_EQ(fits.Measure(kSidebarWidth).height, 40);
    fits.bounds = ui::RectF{0, 0, kSidebarWidth, 40};
    EXPECT_TRUE(fits.TooltipText().empty());
    ASSERT_TRUE(app::SetLanguage(L"de"));
    NavItem german("c", "shell.nav.partitions", ui::IconId::Home);  // "Partitionen retten": 18 characters
    EXPECT_EQ(german.Measure(kSidebarWidth).height, 40);
    NavItem longer("d", "shell.close.confirm", ui::IconId::Home);  // "Trotzdem schließen": fits as well
    EXPECT_EQ(longer.Measure(kSidebarWidth).height, 40);
    NavItem wraps("e", "home.admin.title", ui::IconId::Home);  // "Administratorrechte erforderlich": two lines
    EXPECT_EQ(wraps.Measure(kSidebarWidth).height, 51);
    wraps.bounds = ui::RectF{0, 0, kSidebarWidth, 51};
    EXPECT_TRUE(wraps.TooltipText().empty());
    NavItem three("f", "home.disks.empty", ui::IconId::Home);  // a sentence: more than two lines
    EXPECT_EQ(three.Measure(kSidebarWidth).height, 52);  // two whole lines (18 each), then cut
    three.bounds = ui::RectF{0, 0, kSidebarWidth, 51};
    EXPECT_EQ(three.TooltipText(), app::Tr("home.disks.empty"));
    ASSERT_TRUE(app::SetLanguage(L"en"));
}

TEST(CloseGuard, BusyPagesAskFirstAndEveryPageShutsDownOnClose) {
    ASSERT_TRUE(app::SetLanguage(L"en"));
    ui::RegisterOverlayWidgets();
    Shell shell;
    int posted = 0;
    int saved = 0;
    CloseGuard guard(shell.root->pages, shell.window.core, [&] { ++posted; }, [&] { ++saved; });

    EXPECT_TRUE(guard.OnCloseRequest());  // idle: no dialog, pages shut down, placement saved
    EXPECT_NE(shell.log.find("shutdown:home shutdown:files"), std::string::npos);
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(shell.window.core.OverlayCount(), 0u);

    shell.log.clear();
    shell.probes[1]->busy = true;  // files scans
    shell.probes[3]->busy = true;
    EXPECT_FALSE(guard.OnCloseRequest());
    EXPECT_EQ(shell.log, "busy?home busy?files ");  // asking stops at the first busy page
    ASSERT_EQ(shell.window.core.OverlayCount(), 1u);
    EXPECT_FALSE(guard.OnCloseRequest());  // a second request while asking is refused
    EXPECT_EQ(shell.window.core.OverlayCount(), 1u);
    shell.window.Key(ui::keys::Escape);  // "Keep running"
    shell.window.DeliverPosted();
    EXPECT_EQ(posted, 0);
    EXPECT_FALSE(guard.dialogOpen);
    EXPECT_EQ(saved, 1);

    EXPECT_FALSE(guard.OnCloseRequest());
    auto* dialog = dynamic_cast<ui::DialogOverlay*>(shell.window.core.TopLayer());
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(dialog->Buttons().size(), 2u);
    EXPECT_EQ(shell.window.core.FocusedWidget(), dialog->Buttons()[1]);  // "Keep running" is the default
    EXPECT_EQ(dialog->Buttons()[0]->Label().Resolve(), L"Close anyway");
    dialog->Buttons()[0]->Activate();
    EXPECT_EQ(posted, 1);  // the window is asked to close once more
    EXPECT_TRUE(guard.closeConfirmed);
    shell.log.clear();
    EXPECT_TRUE(guard.OnCloseRequest());
    EXPECT_EQ(shell.log.find("busy?"), std::string::npos);
    EXPECT_EQ(saved, 2);
}

// A page that runs nothing but holds work closing would lose (a paused scan that could not be
// saved) is asked about as a busy one is.
TEST(CloseGuard, WorkAPageHoldsThatClosingWouldLoseAsksFirst) {
    ASSERT_TRUE(app::SetLanguage(L"en"));
    ui::RegisterOverlayWidgets();
    Shell shell;
    int posted = 0;
    CloseGuard guard(shell.root->pages, shell.window.core, [&] { ++posted; }, {});
    shell.probes[1]->holdsWork = true;
    EXPECT_FALSE(guard.OnCloseRequest());
    EXPECT_EQ(shell.log.find("shutdown:"), std::string::npos);
    ASSERT_NE(dynamic_cast<ui::DialogOverlay*>(shell.window.core.TopLayer()), nullptr);
    shell.window.Key(ui::keys::Escape);  // kept
    shell.window.DeliverPosted();
    EXPECT_EQ(posted, 0);
    shell.probes[1]->holdsWork = false;
    EXPECT_TRUE(guard.OnCloseRequest());
}

TEST(MainWindowLogic, DemoOfferStopsAtTheFirstTakerOrFallsBackToTheStartPage) {
    ASSERT_TRUE(app::SetLanguage(L"en"));
    Shell shell;
    int layouts = 0;
    EXPECT_TRUE(OfferDemo(*shell.root, shell.window.core, "demo-repair", "home", [&] { ++layouts; }));
    EXPECT_EQ(shell.root->current->Id(), "repair");
    EXPECT_EQ(layouts, 5);  // once before, then once per page offered
    EXPECT_FALSE(OfferDemo(*shell.root, shell.window.core, "no-such-demo", "about", {}));
    EXPECT_EQ(shell.root->current->Id(), "about");
    LaunchOptions options;
    EXPECT_EQ(StartPageId(options), "home");
    options.page = "files";
    EXPECT_EQ(StartPageId(options), "files");
}

}  // namespace shell_root_test
}  // namespace velmora::shell
