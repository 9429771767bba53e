#pragma once
// The message dialog behind WidgetHost::ShowDialog: a scrim over the content area with a centred
// panel (title, message, optional check box, a row of buttons). It answers exactly once, with the
// chosen button and the check box's state; keys never pass through it and presses on the scrim
// do nothing. A long message scrolls inside the panel, so the buttons always stay in view.
#include <functional>
#include <vector>

#include "ui/dialog_types.h"
#include "ui/overlay_widgets.h"

namespace velmora::ui {

class Button;
class CheckBox;
class ScrollView;
class Stack;

class DialogOverlay : public DialogOverlayWidget {
public:
    DialogOverlay(const DialogSpec& spec, std::function<void(const DialogResult&)> onResult);

    void Arrange() override;
    void Paint(RenderContext& ctx) override;
    bool OnMouseDown(const MouseEvent& /*event*/) override { return true; }
    bool OnMouseUp(const MouseEvent& /*event*/) override { return true; }
    bool OnWheel(PointF /*position*/, float /*notches*/) override { return true; }
    bool OnKeyDown(const KeyEvent& event) override;
    Widget* DefaultFocus() override;

    // Answers once; later calls do nothing.
    void Answer(int index);

    [[nodiscard]] Stack* Panel() const { return panel_; }
    [[nodiscard]] ScrollView* Body() const { return body_; }
    [[nodiscard]] Stack* Footer() const { return footer_; }
    [[nodiscard]] CheckBox* Check() const { return checkBox_; }
    [[nodiscard]] const std::vector<Button*>& Buttons() const { return buttons_; }
    [[nodiscard]] int DefaultIndex() const { return defaultIndex_; }
    [[nodiscard]] int CancelIndex() const { return cancelIndex_; }
    [[nodiscard]] bool Answered() const { return answered_; }

private:
    Stack* panel_ = nullptr;
    ScrollView* body_ = nullptr;
    Stack* footer_ = nullptr;
    CheckBox* checkBox_ = nullptr;
    std::vector<Button*> buttons_;
    int defaultIndex_ = 0;
    int cancelIndex_ = 0;
    bool answered_ = false;
    std::function<void(const DialogResult&)> onResult_;
};

// Makes the window's dialogs and context menus real: until this runs at start-up every dialog
// answers cancel and every context menu is dismissed at once.
void RegisterOverlayWidgets();

}  // namespace velmora::ui
