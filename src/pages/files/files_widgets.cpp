/*
 * Lays out and paints the fixed parts around the result list. The toolbar plans its lines from the
 * natural sizes of its visible children: Measure turns the plan into a height and Arrange makes it
 * again for the final width before placing anything. The empty panel works the same way, with
 * Arrange and Paint both taking their positions from Measured, so the button stays in line with
 * the painted text. The notice row is put together once, in its constructor, and leaves its layout
 * to the stack it derives from.
 */
#include "pages/files/files_widgets.h"

#include <algorithm>

#include "ui/builders.h"
#include "ui/render_context.h"
#include "ui/theme.h"

namespace velmora::pages::files {

using ui::SizeF;

namespace {

bool Shown(const ui::Widget* w) { return w != nullptr && w->visible; }

// A missing or hidden widget counts as zero by zero, so callers can add up sizes without a check
// of their own.
SizeF NaturalSize(ui::Widget* w) { return Shown(w) ? w->Measure(ui::kUnbounded) : SizeF{0, 0}; }

}  // namespace

// Ownership passes to AddChild in these three setters; the members are plain pointers kept for
// layout, and middle widgets keep the order in which they were added.
void ScanToolbar::SetLead(std::unique_ptr<ui::Widget> widget) { lead_ = AddChild(std::move(widget)); }
void ScanToolbar::AddMiddle(std::unique_ptr<ui::Widget> widget) { middle_.push_back(AddChild(std::move(widget))); }
void ScanToolbar::SetTrailing(std::unique_ptr<ui::Widget> widget) { trailing_ = AddChild(std::move(widget)); }

ScanToolbar::Plan ScanToolbar::Lay(float width) {
    const SizeF lead = NaturalSize(lead_);
    float middleWidth = 0;
    float middleHeight = 0;
    int middleShown = 0;
    for (ui::Widget* w : middle_) {
        if (!Shown(w)) continue;
        const SizeF s = NaturalSize(w);
        // The gap is added only from the second visible widget on, so a hidden one leaves no hole.
        // The groups below are joined in the same way.
        middleWidth += s.width + (middleShown > 0 ? kGap : 0);
        middleHeight = std::max(middleHeight, s.height);
        ++middleShown;
    }
    const SizeF trailing = NaturalSize(trailing_);
    const float a = lead.width;
    const float b = middleWidth;
    const float c = trailing.width;
    float natural = 0;
    int groups = 0;
    for (const float part : {a, b, c}) {
        if (part <= 0) continue;
        natural += part + (groups > 0 ? kGap : 0);
        ++groups;
    }
    natural_ = natural;
    Plan plan;
    // The half unit absorbs rounding, so a toolbar that gets exactly its natural width does not
    // wrap.
    if (width >= ui::kUnbounded || width + 0.5f >= natural) {
        plan.middleLine = 0;
        plan.trailingLine = 0;
    } else {
        plan.middleLine = b > 0 ? 1 : 0;
        if (a + kGap + c <= width + 0.5f) {
            plan.trailingLine = 0;
        } else if (b + kGap + c <= width + 0.5f) {
            plan.trailingLine = plan.middleLine;
        } else {
            plan.trailingLine = plan.middleLine + 1;
        }
    }
    const int lines = std::max(plan.middleLine, plan.trailingLine) + 1;
    // Heights start at zero and each group can only raise its own line, so a shared line ends up
    // as tall as its tallest group.
    plan.lineHeights.assign(static_cast<std::size_t>(lines), 0.0f);
    plan.lineHeights[0] = std::max(plan.lineHeights[0], lead.height);
    plan.lineHeights[static_cast<std::size_t>(plan.middleLine)] =
        std::max(plan.lineHeights[static_cast<std::size_t>(plan.middleLine)], middleHeight);
    plan.lineHeights[static_cast<std::size_t>(plan.trailingLine)] =
        std::max(plan.lineHeights[static_cast<std::size_t>(plan.trailingLine)], trailing.height);
    // Hidden groups are reported as -1 only here; the plan keeps a real index for them because
    // lineHeights is indexed with it above.
    middleLine_ = middleShown > 0 ? plan.middleLine : -1;
    trailingLine_ = Shown(trailing_) ? plan.trailingLine : -1;
    return plan;
}

SizeF ScanToolbar::Measure(float availableWidth) {
    const Plan plan = Lay(availableWidth);
    float height = 0;
    for (std::size_t i = 0; i < plan.lineHeights.size(); ++i) height += plan.lineHeights[i] + (i > 0 ? kLineGap : 0);
    // natural_ is current only because Lay has just run.
    return {availableWidth >= ui::kUnbounded ? natural_ : availableWidth, height};
}

void ScanToolbar::Arrange() {
    const Plan plan = Lay(bounds.width);
    std::vector<float> tops(plan.lineHeights.size(), bounds.y);
    for (std::size_t i = 1; i < tops.size(); ++i) tops[i] = tops[i - 1] + plan.lineHeights[i - 1] + kLineGap;
    auto place = [&](ui::Widget* w, float x, int line) {
        const SizeF s = NaturalSize(w);
        const auto l = static_cast<std::size_t>(line);
        // Centres the widget within its line: one 20 high on a line of 32 sits 6 lower than the
        // line's top.
        w->bounds = {x, tops[l] + (plan.lineHeights[l] - s.height) / 2, s.width, s.height};
        w->Arrange();
        return s.width;
    };
    float x0 = bounds.x;
    if (Shown(lead_)) x0 += place(lead_, bounds.x, 0) + kGap;
    float x = plan.middleLine == 0 ? x0 : bounds.x;
    for (ui::Widget* w : middle_) {
        if (Shown(w)) x += place(w, x, plan.middleLine) + kGap;
    }
    if (Shown(trailing_)) {
        const SizeF s = NaturalSize(trailing_);
        place(trailing_, bounds.x + bounds.width - s.width, plan.trailingLine);
    }
}

namespace {

struct EmptyTexts {
    const char* title;
    const char* hint;
    ui::IconId icon;
};

// These are text keys, resolved by the callers at each measure and paint. A value outside the enum
// gets the Start texts.
EmptyTexts TextsOf(EmptyStateKind kind) {
    switch (kind) {
        case EmptyStateKind::NoSource: return {"files.empty.no_source.title", "files.empty.no_source.hint", ui::IconId::Drive};
        case EmptyStateKind::Scanning: return {"files.empty.scanning.title", "files.empty.scanning.hint", ui::IconId::Search};
        case EmptyStateKind::Loading: return {"files.empty.loading.title", "files.empty.loading.hint", ui::IconId::Search};
        case EmptyStateKind::NothingFound: return {"files.empty.nothing.title", "files.empty.nothing.hint", ui::IconId::InfoCircle};
        case EmptyStateKind::Start:
        default: return {"files.empty.start.title", "files.empty.start.hint", ui::IconId::File};
    }
}

// Measuring and painting must use this same spec, or the wrapped text would not fit the height
// measured for it.
ui::TextSpec CentredWrapped(ui::TextStyle style) {
    ui::TextSpec spec;
    spec.style = style;
    spec.halign = 1;
    spec.valign = 0;
    spec.wrap = true;
    return spec;
}

}  // namespace

FilesEmptyState::FilesEmptyState() {
    choose_ = ui::Add<ui::Button>(this, ui::UiText("files.source.choose"), ui::ButtonStyle::Primary, ui::IconId::Drive);
    choose_->onClick = [this] {
        if (onChoose) onChoose();
    };
    // kind_ starts as Start and SetState ignores an unchanged kind, so the button has to be hidden
    // here.
    choose_->visible = false;
}

void FilesEmptyState::SetState(EmptyStateKind kind) {
    if (kind == kind_) return;
    kind_ = kind;
    choose_->SetVisible(kind == EmptyStateKind::NoSource);
    RequestLayout();
    Invalidate();
}

SizeF FilesEmptyState::Measure(float availableWidth) {
    return {availableWidth >= ui::kUnbounded ? 400.0f : availableWidth, 200.0f};
}

FilesEmptyState::Geometry FilesEmptyState::Measured() const {
    const EmptyTexts texts = TextsOf(kind_);
    Geometry g;
    // Leaves 24 on each side up to a width of 620: a panel of 500 gives 452. Below 48 the result
    // is held at 0.
    g.textWidth = std::max(0.0f, std::min(bounds.width - 48, 620.0f));
    g.titleHeight = ui::MeasureText(ui::UiText(texts.title).Resolve(), CentredWrapped(ui::TextStyle::Subtitle), g.textWidth).height;
    g.hintHeight = ui::MeasureText(ui::UiText(texts.hint).Resolve(), CentredWrapped(ui::TextStyle::Body), g.textWidth).height;
    // The sum is circle, gap, title, gap and hint, plus a flat 48 for the button and the space
    // above it. A title of 28 and a hint of 20 make 144, or 192 with the button. Content taller
    // than the panel starts at its top edge instead of above it.
    const float content = 72 + 16 + g.titleHeight + 8 + g.hintHeight + (kind_ == EmptyStateKind::NoSource ? 48.0f : 0.0f);
    g.top = bounds.y + std::max((bounds.height - content) / 2, 0.0f);
    g.centreX = bounds.x + bounds.width / 2;
    return g;
}

void FilesEmptyState::Arrange() {
    const Geometry g = Measured();
    const SizeF s = choose_->Measure(ui::kUnbounded);
    // The 88 is the circle's 72 plus the gap of 16. Paint uses the same offsets, so change them
    // together, along with the sum in Measured.
    choose_->bounds = {g.centreX - s.width / 2, g.top + 88 + g.titleHeight + 8 + g.hintHeight + 16, s.width, s.height};
    choose_->Arrange();
}

void FilesEmptyState::Paint(ui::RenderContext& ctx) {
    const ui::Theme& theme = ui::Theme::Get();
    const EmptyTexts texts = TextsOf(kind_);
    const Geometry g = Measured();
    ctx.FillEllipse({g.centreX, g.top + 36}, 36, 36, theme.Color(ui::ColorId::SelectedBackground));
    ctx.Icon(texts.icon, {g.centreX - 18, g.top + 18, 36, 36}, theme.Color(ui::ColorId::Accent));
    const float left = g.centreX - g.textWidth / 2;
    ctx.Text(ui::UiText(texts.title).Resolve(), {left, g.top + 88, g.textWidth, g.titleHeight},
             CentredWrapped(ui::TextStyle::Subtitle), theme.Color(ui::ColorId::TextPrimary));
    ctx.Text(ui::UiText(texts.hint).Resolve(), {left, g.top + 88 + g.titleHeight + 8, g.textWidth, g.hintHeight},
             CentredWrapped(ui::TextStyle::Body), theme.Color(ui::ColorId::TextSecondary));
}

NoticeRow::NoticeRow() {
    SetSpacing(8);
    crossAlign = ui::CrossAlign::Centre;
    // Flex(1) gives the notice the width that the repair button leaves over.
    notice_ = ui::Add<ui::InfoBar>(this, ui::InfoKind::Warning, ui::UiText("files.nofs.title"), ui::UiText(std::wstring()),
                                   ui::ChildLayout::Flex(1));
    notice_->SetClosable();
    notice_->onClose = [this] { SetVisible(false); };
    repair_ = ui::Add<ui::Button>(this, ui::UiText("files.nofs.repair"), ui::ButtonStyle::Secondary, ui::IconId::Wrench);
}

}  // namespace velmora::pages::files
