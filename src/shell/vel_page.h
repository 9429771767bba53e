#pragma once
// The contract between the shell and every page: a widget that fills the area right of the
// sidebar, with an id, notices when it is shown or hidden, a demo state, and a say in whether the
// window may close. UI thread only.
#include <string>
#include <string_view>

#include "ui/widget.h"

namespace velmora::ui {
class WindowCore;
}

namespace velmora::pages {

class VelPage : public ui::Widget {
public:
    [[nodiscard]] virtual std::string Id() = 0;
    // Right after the page became the visible one.
    virtual void OnShow() = 0;
    // Right after another page took its place.
    virtual void OnHide() {}
    // Puts the page into the named demo state; false (and nothing changed) for other names.
    virtual bool LoadDemo(std::string_view scenario, ui::WindowCore& window) = 0;
    // Work is running that closing the window would stop.
    [[nodiscard]] virtual bool IsBusy() { return false; }
    // Closing the window would stop or lose work: work running (IsBusy), or work the page holds
    // that exists nowhere else. The shell asks the user first.
    [[nodiscard]] virtual bool WouldLoseWorkOnClose() { return IsBusy(); }
    // The close confirmation's message for that work; empty: the shell's own, which promises that
    // an interrupted scan can be continued.
    [[nodiscard]] virtual std::wstring BusyCloseMessage() { return {}; }
    // Asks running work to stop; called when the window closes and again after the message
    // loop, so it must be safe twice and must not wait long.
    virtual void Shutdown() {}
};

}  // namespace velmora::pages
