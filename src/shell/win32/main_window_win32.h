#pragma once
// The program's main window on Windows: the shell root with every page inside a toolkit window,
// its saved placement, the navigation hook and the title that follows the current source. The
// decisions live in the portable shell; this is the glue to the window, which speaks to the system
// through the toolkit's backend (no system type here). UI thread only.
#include <memory>

#include "core/settings.h"
#include "pages/home_page.h"
#include "shell/launch_options.h"
#include "shell/shell_root.h"
#include "ui/widget.h"
#include "ui/win32/window.h"
#include "ui/win32/window_system.h"

namespace velmora::shell {

// Moves the window to the saved rectangle, fitted into the nearest monitor's work area; false
// when nothing was saved (or the monitor cannot be asked).
bool RestoreWindowPlacement(ui::NativeWindowHandle window, const app::SettingsData& settings);
// Stores the window's normal rectangle and maximized state in the settings and writes them.
void SaveWindowPlacement(ui::NativeWindowHandle window);

// The home page's services of the real program: the defaults with the system's file dialog.
[[nodiscard]] pages::HomePageServices ProgramHomeServices();

class MainWindow {
public:
    explicit MainWindow(pages::HomePageServices homeServices = ProgramHomeServices());
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Creates the native window (hidden), hands it the root and connects navigation and title.
    // False when the window cannot be made.
    bool Create();
    void ApplyTitle();
    // Lays the root out below the caption band, as the window's first paint will.
    void LayOut();

    ui::win32::Window window;
    ShellRoot* root = nullptr;  // owned by the window once Create succeeded

private:
    std::unique_ptr<ShellRoot> pendingRoot_;
    int titleListener_ = 0;
    ui::win32::PictureRequests pictureRequests_;
};

// From the window's creation to the end of its message loop; the process's exit code.
int RunMainWindow(const LaunchOptions& options, int showCommand);

}  // namespace velmora::shell
