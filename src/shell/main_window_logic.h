#pragma once
// What the main window decides, apart from the operating system: its title, the start page, the
// launch source, the demo offer and the close request with its confirmation. The Windows glue
// calls these with its own window; tests call them with a window core on a fake port.
// UI thread only.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/block_device.h"
#include "shell/launch_options.h"
#include "shell/shell_root.h"
#include "ui/window_core.h"

namespace velmora::shell {

// "{0} – Velmora" with the source's display name, else "Velmora".
[[nodiscard]] std::wstring WindowTitleFor(const engine::io::BlockDevice* source);

// Opens the launch path (made absolute first) and makes it the current source. Empty on success
// or for an empty path, else the language key of the engine's error.
[[nodiscard]] std::string OpenLaunchSource(const std::wstring& path);
// The error toast's text for a launch path that could not be opened.
[[nodiscard]] std::wstring LaunchSourceFailedText(const std::wstring& path, const std::string& errorKey);

// The page asked for on the command line, else the home page.
[[nodiscard]] std::string StartPageId(const LaunchOptions& options);

// Offers the scenario to each page in registry order (each shown and laid out first through
// `layout`) until one takes it; false, with a warning logged and the start page shown, when none
// does.
bool OfferDemo(ShellRoot& root, ui::WindowCore& window, const std::string& scenario, const std::string& startPage,
               const std::function<void()>& layout);

// The close request of the main window. While a page is busy, or holds work that closing would
// lose, the user is asked first; a second request while asking is refused. Once the close goes
// ahead every page is shut down and `onClosing` runs (the window saves its placement).
class CloseGuard {
public:
    CloseGuard(std::vector<pages::VelPage*> pages, ui::WidgetHost& host, std::function<void()> postClose,
               std::function<void()> onClosing);
    // True: the window may be destroyed now.
    [[nodiscard]] bool OnCloseRequest();

    bool dialogOpen = false;
    bool closeConfirmed = false;

private:
    std::vector<pages::VelPage*> pages_;
    ui::WidgetHost& host_;
    std::function<void()> postClose_;
    std::function<void()> onClosing_;
};

// Shutdown on every page, in registry order.
void ShutDownPages(const std::vector<pages::VelPage*>& pages);

}  // namespace velmora::shell
