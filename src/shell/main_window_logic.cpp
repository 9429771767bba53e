/*
 * Decides title, start page, launch source, demo and closing, and hands the results back to the
 * caller that runs the window. OpenLaunchSource reports failure as a language key, which
 * LaunchSourceFailedText turns into text for the user. Closing may take two requests: the first is
 * refused while a dialog asks, and a yes sets closeConfirmed and calls postClose, so that the next
 * request skips the questions.
 */
#include "shell/main_window_logic.h"

#include <utility>

#include "core/language_manager.h"
#include "core/log.h"
#include "core/path.h"
#include "core/text.h"
#include "engine/io/open_source.h"
#include "platform/local_path.h"
#include "platform/unicode/utf.h"
#include "shell/source_hub.h"

namespace velmora::shell {

std::wstring WindowTitleFor(const engine::io::BlockDevice* source) {
    if (source != nullptr && !source->Info().displayName.empty()) {
        return app::TrFormat("shell.app.title_source", {source->Info().displayName});
    }
    return app::Tr("shell.app.title");
}

std::string OpenLaunchSource(const std::wstring& path) {
    if (path.empty()) return {};
    std::wstring full = platform::FullPathName(path);
    // When no absolute form is found, the path is tried as given, so a failure still carries the
    // engine's own error.
    if (full.empty()) full = path;
    engine::io::OpenResult opened = engine::io::OpenPath(full);
    if (opened.device) {
        app::SourceHub::Get().SetSource(std::move(opened.device));
        app::Log(app::LogLevel::Info, L"shell: opened --source " + full);
        return {};
    }
    const char* key = engine::ErrorKey(opened.result.code);
    app::Log(app::LogLevel::Warn,
             core::FormatText(L"shell: cannot open --source {0} ({1})", {full, platform::Utf8ToWide(key)}));
    return key;
}

std::wstring LaunchSourceFailedText(const std::wstring& path, const std::string& errorKey) {
    return app::TrFormat("shell.source.open_failed", {core::FileNamePart(path), app::Tr(errorKey)});
}

std::string StartPageId(const LaunchOptions& options) { return options.page.empty() ? "home" : options.page; }

bool OfferDemo(ShellRoot& root, ui::WindowCore& window, const std::string& scenario, const std::string& startPage,
               const std::function<void()>& layout) {
    if (layout) layout();
    for (pages::VelPage* page : root.pages) {
        root.Navigate(page->Id());
        if (layout) layout();
        if (page->LoadDemo(scenario, window)) return true;
    }
    app::Log(app::LogLevel::Warn, L"shell: unknown --demo scenario " + platform::Utf8ToWide(scenario));
    // The loop has left the last page showing, so the start page must be brought back.
    root.Navigate(startPage);
    return false;
}

void ShutDownPages(const std::vector<pages::VelPage*>& pages) {
    for (pages::VelPage* page : pages) page->Shutdown();
}

CloseGuard::CloseGuard(std::vector<pages::VelPage*> pages, ui::WidgetHost& host, std::function<void()> postClose,
                       std::function<void()> onClosing)
    : pages_(std::move(pages)), host_(host), postClose_(std::move(postClose)), onClosing_(std::move(onClosing)) {}

bool CloseGuard::OnCloseRequest() {
    if (!closeConfirmed) {
        // The first page with work to lose supplies the message, and one yes covers all pages.
        for (pages::VelPage* page : pages_) {
            if (!page->WouldLoseWorkOnClose()) continue;
            // Tested only after a page reports work: if that work ends while the dialog is open, a
            // new request goes through without an answer.
            if (dialogOpen) return false;
            dialogOpen = true;
            ui::DialogSpec spec;
            spec.title = app::Tr("shell.close.title");
            const std::wstring own = page->BusyCloseMessage();
            spec.message = own.empty() ? app::Tr("shell.close.message") : own;
            spec.buttons = {app::Tr("shell.close.confirm"), app::Tr("shell.close.keep")};
            // Button 1 keeps the program running and is both default and cancel, so only an
            // explicit choice of button 0 closes.
            spec.defaultButton = 1;
            spec.cancelButton = 1;
            spec.dangerDefault = false;
            spec.dangerButton = 0;
            // The callback uses this guard, which must therefore outlive the dialog.
            host_.ShowDialog(spec, [this](const ui::DialogResult& result) {
                dialogOpen = false;
                if (result.button != 0) return;
                // Set before postClose, which may bring the next close request at once.
                closeConfirmed = true;
                if (postClose_) postClose_();
            });
            return false;
        }
    }
    ShutDownPages(pages_);
    if (onClosing_) onClosing_();
    return true;
}

}  // namespace velmora::shell
