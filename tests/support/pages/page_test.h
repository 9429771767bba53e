#pragma once
// What the tests of the task pages share: English texts, a UI dispatcher the test pumps by hand,
// a worker pool of the test's own, a window with the fixed text measurer, no app-wide source, and
// optionally the message dialogs remembered for the test to answer and the settings put back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/language_manager.h"
#include "core/settings.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "shell/source_hub.h"
#include "support/pages/pump_ui.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"
#include "ui/overlay_widgets.h"
#include "ui/widgets/dialog_overlay.h"

namespace velmora::test {

template <class Page>
class PageTest : public ::testing::Test {
protected:
    explicit PageTest(ui::SizeF size = {1100, 900}) : window(size) {}

    void SetUp() override {
        ASSERT_TRUE(app::SetLanguage(L"en"));
        app::UiDispatcher::Instance().StartWith([] { return true; }, [](bool) {});
        app::SourceHub::Get().SetSource(nullptr);
    }
    void TearDown() override {
        ui::SetDialogFactory({});
        if (page != nullptr) window.SetRoot(std::unique_ptr<ui::Widget>());
        // Late results of the page's tasks find it gone; drain them before the dispatcher stops.
        Pump([] { return false; }, 50);
        // The pool ends with the test: its threads leave while the crypto library still runs, so
        // their per-thread state goes with them.
        pool.Shutdown();
        app::UiDispatcher::Instance().Shutdown();
        app::SourceHub::Get().SetSource(nullptr);
        if (settingsBefore) app::UpdateSettings(*settingsBefore);
    }

    // The page at the window's root, its tasks run by the test's pool.
    template <class Services>
    Page* PlacePage(Services services) {
        services.runner = &pool;
        page = window.SetRoot(std::make_unique<Page>(std::move(services)));
        return page;
    }

    // The settings as they are now come back when the test ends, whatever it changes meanwhile.
    void KeepSettings() { settingsBefore = app::GetSettings(); }

    // Message dialogs are shown as usual and remembered: the test answers through dialogAnswer.
    void RememberDialogs() {
        ui::SetDialogFactory([this](const ui::DialogSpec& spec, std::function<void(const ui::DialogResult&)> answer) {
            dialogTitle = spec.title;
            dialogMessage = spec.message;
            dialogAnswer = answer;
            return std::make_unique<ui::DialogOverlay>(spec, std::move(answer));
        });
    }

    static bool Pump(const std::function<bool()>& done, int limitMs = 600000) {
        return test::PumpUi(done, limitMs);
    }

    app::TaskRunner pool{2};
    FixedTextEngine text;
    TestWindow window;
    Page* page = nullptr;
    std::wstring dialogTitle;
    std::wstring dialogMessage;
    std::function<void(const ui::DialogResult&)> dialogAnswer;
    std::optional<app::SettingsData> settingsBefore;
};

}  // namespace velmora::test
