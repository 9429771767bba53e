#include "ui/widgets/text_box.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "support/ui/fixed_text_engine.h"
#include "support/ui/probe_widget.h"
#include "support/ui/recording_render_context.h"
#include "ui/window_core.h"

namespace velmora::ui {
namespace {

using test::DrawCall;
using test::ProbeWidget;
using test::RecordingRenderContext;

class Port : public WindowPort {
public:
    NativeWindowHandle Handle() override { return native ? this : nullptr; }
    float Dpi() override { return dpi; }
    SizeF ClientSize() override { return {600, 400}; }
    void InvalidateAll() override {}
    void StartTimer(int, unsigned) override {}
    void StopTimer(int) override {}
    void CaptureMouse() override {}
    void ReleaseMouseIfHeld() override {}
    void PostDeleteClosedOverlays() override {}
    void DrawCaptionIcon(RenderContext&, const RectF&) override {}
    void ApplyBackdrop() override {}
    float dpi = 96;
    bool native = true;
};

// Records what the box asks of its native edit; `typed` stands for the user's keystrokes.
struct EditLog {
    std::wstring text;
    std::vector<PixelRect> placed;
    std::vector<std::optional<PixelRect>> clips;
    int hides = 0;
    int focuses = 0;
    bool hasFocus = false;
    bool selectAll = false;
    int caret = -1;
    int caretX = -1;
    std::wstring cue;
    bool digits = false;
    int fonts = 0;
};

class FakeEdit : public NativeEdit {
public:
    FakeEdit(EditLog& log, NativeEditEvents& events) : log_(log), events_(events) {}
    bool Alive() const override { return alive_; }
    // The window destroys the control.
    void Destroy() {
        alive_ = false;
        events_.OnNativeDestroyed();
    }
    void SetText(const std::wstring& text) override {
        if (text == log_.text) return;
        log_.text = text;
        events_.OnNativeTextChanged();  // EN_CHANGE arrives inside the write
    }
    std::wstring Text() override { return log_.text; }
    void SetDigitsOnly() override { log_.digits = true; }
    void SetCueBanner(const std::wstring& text) override { log_.cue = text; }
    bool ApplyFont(float dpi, const std::wstring&) override {
        if (dpi == fontDpi_) return false;
        fontDpi_ = dpi;
        ++log_.fonts;
        return true;
    }
    void Place(const PixelRect& rect) override { log_.placed.push_back(rect); }
    void SetClip(const PixelRect* visible) override {
        log_.clips.push_back(visible != nullptr ? std::optional<PixelRect>(*visible) : std::nullopt);
    }
    void Hide() override { ++log_.hides; }
    void Focus() override {
        ++log_.focuses;
        log_.hasFocus = true;
    }
    bool HasFocus() override { return log_.hasFocus; }
    void GiveFocusToParent() override { log_.hasFocus = false; }
    void SelectAll() override { log_.selectAll = true; }
    void SetCaret(int position) override { log_.caret = position; }
    int CaretAtWindowX(int windowX) override {
        log_.caretX = windowX;
        return 3;
    }
    void SendChar(wchar_t ch) override { Type(log_.text + ch); }
    void Repaint() override {}
    // The user types: the control's text changes and EN_CHANGE follows.
    void Type(const std::wstring& text) {
        log_.text = text;
        events_.OnNativeTextChanged();
    }
    NativeEditEvents& Events() { return events_; }

private:
    EditLog& log_;
    NativeEditEvents& events_;
    float fontDpi_ = 0;
    bool alive_ = true;
};

class TextBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetNativeEditFactory([this](NativeWindowHandle parent, const std::wstring& text, bool digits, NativeEditEvents& events) {
            EXPECT_EQ(parent, &port);
            log.text = text;
            log.digits = digits;
            auto edit = std::make_unique<FakeEdit>(log, events);
            fake = edit.get();
            ++created;
            return edit;
        });
        auto root = std::make_unique<ProbeWidget>("root");
        rootWidget = root.get();
        core.SetRoot(std::move(root));
        core.Layout();
        box = static_cast<TextBox*>(rootWidget->AddChild(std::make_unique<TextBox>(UiText(std::wstring(L"Search")), L"")));
        box->bounds = RectF{100, 100, 200, 32};
        other = rootWidget->Add("other", {10, 300, 50, 30});
        other->focusable = true;
    }
    void TearDown() override { SetNativeEditFactory({}); }

    test::FixedTextEngine engine;
    Port port;
    WindowCore core{port};
    ProbeWidget* rootWidget = nullptr;
    ProbeWidget* other = nullptr;
    TextBox* box = nullptr;
    FakeEdit* fake = nullptr;
    int created = 0;
    EditLog log;
};

TEST(TextBoxFilter, LineBreaksTabsControlsAndDigits) {
    struct Case {
        std::wstring in;
        bool digits;
        std::wstring out;
    };
    for (const Case& c : {Case{L"a\tb\r\nc", false, L"a b c"}, Case{L"\r\nabc", false, L"abc"},
                          Case{L"a  b\x01\x1F", false, L"a  b"}, Case{L"12 34\n5x", true, L"12345"},
                          Case{L"\t\n", false, L""}, Case{L"x\U0001F600", false, L"x\U0001F600"}}) {
        EXPECT_EQ(TextBox::FilterText(c.in, c.digits), c.out);
    }
    struct Word {
        std::wstring text;
        std::size_t caret, start;
    };
    for (const Word& w : {Word{L"one two", 7, 4}, Word{L"one two  ", 9, 4}, Word{L"one", 99, 0}, Word{L"", 0, 0}}) {
        EXPECT_EQ(TextBox::WordDeleteStart(w.text, w.caret), w.start) << w.caret;
    }
}

TEST_F(TextBoxTest, DrawnInputReportsChangesWithACopyOfTheText) {
    port.native = false;  // no native window: the box takes characters itself
    std::vector<std::wstring> changes;
    box->onChange = [&](const std::wstring& t) { changes.push_back(t); };
    box->SetText(L"ab");
    EXPECT_TRUE(changes.empty());  // setters never report
    core.FocusWidget(box);
    EXPECT_EQ(box->Edit(), nullptr);
    EXPECT_TRUE(box->OnChar(L'c'));
    EXPECT_FALSE(box->OnChar(L'\t'));
    EXPECT_FALSE(box->OnChar(0x01));  // a control character is dropped
    box->SetText(L"x\U0001F600");
    EXPECT_TRUE(box->OnKeyDown(KeyEvent{0x08}));
    EXPECT_EQ(box->Text(), L"x");    // never half a surrogate pair
    EXPECT_EQ(changes, (std::vector<std::wstring>{L"abc", L"x"}));

    // A callback that destroys the box still reads its text.
    std::wstring submitted;
    box->onSubmit = [&](const std::wstring& t) {
        rootWidget->RemoveChild(box);
        box = nullptr;
        submitted = t;
    };
    TextBox* target = box;
    EXPECT_TRUE(target->OnKeyDown(KeyEvent{0x0D}));
    EXPECT_EQ(submitted, L"x");
}

TEST_F(TextBoxTest, TheClearButtonEmptiesAndReports) {
    box->SetClearButton(true);
    box->SetText(L"abc");
    int changes = 0;
    box->onChange = [&](const std::wstring& t) {
        ++changes;
        EXPECT_EQ(t, L"");
    };
    const RectF button = box->ClearButtonRect();
    const PointF centre{button.x + 10, button.y + 10};
    box->OnMouseMove(MouseEvent{centre});
    EXPECT_EQ(box->Cursor(), CursorKind::None);
    EXPECT_TRUE(box->OnMouseDown(MouseEvent{centre}));
    EXPECT_TRUE(box->OnMouseUp(MouseEvent{centre}));
    EXPECT_EQ(box->Text(), L"");
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(box->ClearButtonShown());
}

TEST_F(TextBoxTest, MeasuresThePlaceholderUpTo240) {
    box->SetPlaceholder(UiText(std::wstring(200, L'w')));
    EXPECT_EQ(box->Measure(1000), (SizeF{260, 32}));
    box->SetIcon(IconId::Search);
    box->SetClearButton(true);
    EXPECT_EQ(box->Measure(1000).width, 24 + 20 + 22 + 240);
    box->SetPlaceholder(UiText(std::wstring(L"ab")));
    EXPECT_EQ(box->Measure(1000).width, 120);
}

TEST_F(TextBoxTest, TheNativeEditFollowsFocusDpiAndClipping) {
    std::vector<std::wstring> changes;
    box->onChange = [&](const std::wstring& t) { changes.push_back(t); };
    box->SetText(L"hello");
    core.FocusWidget(box);  // a tab into the box
    ASSERT_NE(fake, nullptr);
    EXPECT_TRUE(log.selectAll);
    EXPECT_TRUE(box->EditShown());
    EXPECT_EQ(log.cue, L"Search");
    // 14-DIP body text lays out 18 DIPs high (17.5 rounded up), so the line is 20 high, centred.
    const float top = 101 + (29 - 20) / 2.0f;
    ASSERT_EQ(log.placed.size(), 1u);
    EXPECT_EQ(log.placed[0], (PixelRect{110, static_cast<int>(std::lround(top)), 290, static_cast<int>(std::lround(top + 20))}));
    EXPECT_TRUE(log.clips.empty());

    // What the user types is reported once; what the box writes is not.
    fake->Type(L"hello!");
    box->SetText(L"reset");
    EXPECT_EQ(log.text, L"reset");
    EXPECT_EQ(changes, (std::vector<std::wstring>{L"hello!"}));

    // At 144 DPI the rectangle scales by 1.5 and a new font is made.
    const int fontsBefore = log.fonts;
    port.dpi = 144;
    box->OnDpiChanged();
    box->SyncWindow();
    EXPECT_EQ(log.fonts, fontsBefore + 1);
    EXPECT_EQ(log.placed.back(), (PixelRect{165, static_cast<int>(std::lround(top * 1.5f)), 435,
                                            static_cast<int>(std::lround((top + 20) * 1.5f))}));
    port.dpi = 96;
    box->SyncWindow();

    // A clipping parent that cuts the box's right part: a region; fully outside: hidden.
    rootWidget->clips = true;
    rootWidget->bounds = RectF{0, 0, 200, 400};
    box->SyncWindow();
    ASSERT_FALSE(log.clips.empty());
    ASSERT_TRUE(log.clips.back().has_value());
    EXPECT_EQ(*log.clips.back(), (PixelRect{0, 0, 90, log.placed.back().bottom - log.placed.back().top}));
    rootWidget->bounds = RectF{0, 0, 50, 400};
    box->SyncWindow();
    EXPECT_EQ(log.hides, 1);
    EXPECT_FALSE(box->EditShown());
    RecordingRenderContext ctx;
    box->Paint(ctx);
    EXPECT_EQ(ctx.Find([](const DrawCall& c) { return c.op == DrawCall::Op::Text && c.text == L"reset"; }).size(), 1u);
    rootWidget->bounds = RectF{0, 40, 600, 360};
    box->SyncWindow();
    EXPECT_FALSE(log.clips.back().has_value());  // whole again: the region goes

    // Blur hands the focus back to the window and hides the control.
    core.FocusWidget(other);
    EXPECT_FALSE(log.hasFocus);
    EXPECT_EQ(log.hides, 2);
    EXPECT_FALSE(box->EditShown());
}

TEST_F(TextBoxTest, AClickPlacesTheCaretAndTheEditCanReclaimFocus) {
    box->SetText(L"hello");
    port.dpi = 120;
    core.HandleMouseButton(PointF{150, 110}, MouseButton::Left, true, false, false, false);
    core.HandleMouseButton(PointF{150, 110}, MouseButton::Left, false, false, false, false);
    ASSERT_EQ(core.FocusedWidget(), box);
    EXPECT_FALSE(log.selectAll);
    EXPECT_EQ(log.caretX, 188);  // 150 DIPs at 120 DPI
    EXPECT_EQ(log.caret, 3);

    // The user clicks into the native control while another widget has the focus.
    core.FocusWidget(other);
    fake->Events().OnNativeFocus();
    EXPECT_EQ(core.FocusedWidget(), box);
    // The window destroyed the control: the box drops it and makes a new one on the next focus.
    fake->Destroy();
    core.FocusWidget(other);
    core.FocusWidget(box);
    EXPECT_EQ(created, 2);
}

// The EDIT control's own digits-only style lets through what the system counts as digits (the
// full-width ones of an input method) and text put in by messages: the box keeps only what it
// accepts, in the control too, and full-width digits count as the digits they are.
TEST_F(TextBoxTest, ADigitsOnlyBoxFiltersWhatTheControlSendsBack) {
    box->SetDigitsOnly();
    std::vector<std::wstring> changes;
    box->onChange = [&](const std::wstring& t) { changes.push_back(t); };
    core.FocusWidget(box);
    ASSERT_NE(fake, nullptr);
    struct Case {
        std::wstring typed;
        std::wstring kept;
    };
    for (const Case& c : {Case{L"12", L"12"}, Case{L"12\uFF13\uFF14", L"1234"}, Case{L"1234\u0665x 5", L"12345"},
                          Case{L"12345\t", L"12345"}, Case{L"\uFF10", L"0"}}) {
        SCOPED_TRACE(std::string(c.kept.begin(), c.kept.end()));
        fake->Type(c.typed);
        EXPECT_EQ(box->Text(), c.kept);
        EXPECT_EQ(log.text, c.kept);  // the control shows what the box keeps
    }
    // Each change reported once, with the kept text; a typed character that was dropped again
    // changes nothing.
    EXPECT_EQ(changes, (std::vector<std::wstring>{L"12", L"1234", L"12345", L"0"}));
    EXPECT_EQ(TextBox::FilterText(L"\uFF17\uFF19", true), L"79");
    EXPECT_EQ(TextBox::FilterText(L"\uFF17\uFF19", false), L"\uFF17\uFF19");  // plain boxes keep them
}

// A native child that records its calls and may destroy another one.
class RecordingChild : public NativeChild {
public:
    RecordingChild(Widget* owner, std::vector<std::string>& log, std::string name) : owner_(owner), log_(log), name_(std::move(name)) {}
    Widget* OwnerWidget() override { return owner_; }
    void SyncWindow() override {
        log_.push_back(name_ + ":sync");
        if (onSync) onSync();
    }
    void SyncAndFocus() override { log_.push_back(name_ + ":focus"); }
    std::function<void()> onSync;

private:
    Widget* owner_;
    std::vector<std::string>& log_;
    std::string name_;
};

TEST(NativeChildren, TheWalkSkipsOtherWindowsAndChildrenDeletedOnTheWay) {
    Port port;
    WindowCore core{port};
    auto root = std::make_unique<ProbeWidget>("root");
    ProbeWidget* attached = root->Add("attached", {});
    core.SetRoot(std::move(root));
    ProbeWidget loose("loose");
    std::vector<std::string> log;
    const std::size_t before = NativeChildList().size();
    auto first = std::make_unique<RecordingChild>(attached, log, "first");
    auto second = std::make_unique<RecordingChild>(attached, log, "second");
    RecordingChild unattached(&loose, log, "loose");
    EXPECT_EQ(NativeChildList().size(), before + 3);
    first->onSync = [&] { second.reset(); };
    PositionNativeChildren(&core);
    EXPECT_EQ(log, (std::vector<std::string>{"first:sync"}));
    log.clear();
    FocusNativeChildOf(attached);
    EXPECT_EQ(log, (std::vector<std::string>{"first:focus"}));
    first.reset();
    EXPECT_EQ(NativeChildList().size(), before + 1);
}

}  // namespace
}  // namespace velmora::ui
