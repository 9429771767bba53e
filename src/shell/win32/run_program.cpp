// The program's start, called by the toolkit's entry function: one main window per session, COM,
// the core services, the language and theme, the main window, and the orderly stop once it has
// closed.
#include <optional>
#include <string>

#include "core/app_paths.h"
#include "core/detached_work.h"
#include "platform/process_start.h"
#include "shell/core_startup.h"
#include "shell/launch_options.h"
#include "shell/launch_theme.h"
#include "shell/log_warning.h"
#include "shell/win32/gallery_win32.h"
#include "shell/win32/main_window_win32.h"
#include "ui/program_entry.h"
#include "ui/win32/theme_system_win32.h"
#include "ui/win32/window.h"

namespace velmora {

int RunProgram(int showCommand) {
    platform::RestrictLibrarySearchToSystem();

    LaunchOptions options = ParseLaunchArguments(platform::ProgramArguments());
    ResetInactiveOptions(options);

    // A picture or the gallery runs beside an open program: it must not end in bringing that
    // window forward, nor keep the program from starting while it runs.
    std::optional<platform::SingleInstance> instance;
    if (ClaimsSingleInstance(options)) {
        instance.emplace(L"Velmora.SingleInstance");
        if (instance->HeldElsewhere()) {
            platform::BringWindowForward(ui::win32::kWindowClassName);
            return 0;
        }
    }
    if (platform::EnterComApartment() != 0) return 1;

    shell::StartCoreServices({app::SystemAppPathInputs(), options.language});
    if (!options.cappedScale.empty()) app::LogWarning(ScaleCappedText(options.cappedScale));
    // The theme reads the system's dark mode, accent and fonts through the Windows backend.
    ui::win32::InstallBackend();
    shell::ApplyLaunchTheme(options);
    const int exitCode = options.gallery ? shell::RunGallery(options, showCommand)
                                         : shell::RunMainWindow(options, showCommand);
    shell::StopCoreServices();
    // An imaging run stuck in a read of a dying disk outlived the pages' shut-down: returning would
    // destroy the static objects its thread still reads, so the process ends here, its logs written.
    if (app::RunningDetachedWork() != 0) platform::EndProcessNow(exitCode);
    platform::LeaveComApartment();
    return exitCode;
}

}  // namespace velmora
