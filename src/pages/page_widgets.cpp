/*
 * Draws and wires the widgets that present a disk: pills, clickable rows and the disk card. The
 * card builds its children once, in its constructor, from a snapshot and a copied model; it does
 * not keep the snapshot, so a changed disk needs a new card. User input leaves through
 * std::function members, which are copied before the call because a handler may destroy the widget
 * or replace the member while it runs. The text helpers at the end decide what the card's health
 * advice and TRIM note say.
 */
#include "pages/page_widgets.h"

#include <algorithm>
#include <cmath>

#include "core/language_manager.h"
#include "platform/unicode/utf.h"
#include "ui/builders.h"
#include "ui/render_context.h"
#include "ui/widgets/button.h"
#include "ui/widgets/label.h"

namespace velmora::pages {
namespace {

using ui::Add;
using ui::ChildLayout;
using ui::ColorId;
using ui::TextStyle;

constexpr float kTagHeight = 22;

// Tags without a case of their own share the Info colour.
ColorId TagColour(DiskTag tag) {
    switch (tag) {
        case DiskTag::System: return ColorId::Accent;
        case DiskTag::ReadOnly: return ColorId::Warning;
        case DiskTag::NoAccess: return ColorId::Danger;
        case DiskTag::UnfinishedScan: return ColorId::Success;
        default: return ColorId::Info;
    }
}

// Takes text that is already final, such as a model name or a formatted sentence, unlike the
// language keys passed to UiText elsewhere in this code.
ui::Label* AddLiteral(ui::Widget* parent, std::wstring text, TextStyle style, ColorId colour) {
    return Add<ui::Label>(parent, ui::UiText(std::move(text)), style, colour);
}

}  // namespace

ui::SizeF Tag::Measure(float availableWidth) {
    const std::wstring shown = text.Resolve();
    const float textWidth = ui::MeasureText(shown, ui::TextSpec{TextStyle::Caption, 0, 1, false, true}, ui::kUnbounded).width;
    // The pill is its text plus 16, rounded up so that a fraction does not cut the last letter,
    // then limited to the available width but not below 16. A text 40.3 wide asks for 57; with 50
    // available it gets 50, and with 5 available it gets 16.
    return {std::min(std::max(availableWidth, 16.0f), std::ceil(textWidth + 16)), kTagHeight};
}

void Tag::Paint(ui::RenderContext& ctx) {
    const ui::Theme& theme = ui::Theme::Get();
    // The pill keeps its fixed height and is centred in taller bounds: with y 10 and height 28 it
    // starts at 13.
    const float top = std::round(bounds.y + (bounds.height - kTagHeight) / 2);
    const ui::RectF pill{bounds.x, top, bounds.width, kTagHeight};
    ui::ColorF fill = theme.Color(colour);
    // The theme colour is thinned to a tint, stronger in the dark theme, so that the primary text
    // colour stays readable on it.
    fill.a *= theme.Dark() ? 0.24f : 0.14f;
    ctx.FillRect(pill, fill, 11);
    ctx.Text(text.Resolve(), ui::RectF{pill.x + 4, pill.y, std::max(pill.width - 8, 0.0f), pill.height},
             ui::TextSpec{TextStyle::Caption, 1, 1, false, true}, theme.Color(ColorId::TextPrimary));
}

SelectableRow::SelectableRow() { SetPadding(12, 8, 12, 8); }

void SelectableRow::Paint(ui::RenderContext& ctx) {
    const ui::Theme& theme = ui::Theme::Get();
    if (selected) {
        ctx.FillRect(bounds, theme.Color(ColorId::SelectedBackground), 8);
        // A marker 3 wide and 16 high at the left edge, centred vertically: in a row 40 high it
        // runs from 12 to 28.
        ctx.FillRect(ui::RectF{bounds.x + 1, bounds.y + bounds.height / 2 - 8, 3, 16}, theme.Color(ColorId::Accent), 1.5f);
    } else if (hovered && IsEnabledInTree()) {
        ctx.FillRect(bounds, theme.Color(ColorId::ControlFillHover), 8);
    }
    ui::PaintFocusRing(ctx, *this, bounds, 8);
}

// Acts on the press, not on the release. The press counts as handled even when no handler is set.
// Nothing of the row is read after the call, as the handler may have destroyed it.
bool SelectableRow::OnMouseDown(const ui::MouseEvent& event) {
    if (event.button != ui::MouseButton::Left || !IsEnabledInTree()) return false;
    if (onClick) {
        auto click = onClick;
        click();
    }
    return true;
}

bool SelectableRow::OnDoubleClick(const ui::MouseEvent& event) {
    if (event.button != ui::MouseButton::Left || !IsEnabledInTree()) return false;
    if (onActivate) {
        auto activate = onActivate;
        activate();
    }
    return true;
}

bool SelectableRow::OnKeyDown(const ui::KeyEvent& event) {
    if (event.key != ui::keys::Enter && event.key != ui::keys::Space) return false;
    // Enter activates only a row that is already selected; on another row it acts as a click, as
    // Space does in either case. Without an onActivate handler, Enter falls back to the click too.
    if (event.key == ui::keys::Enter && selected && onActivate) {
        auto activate = onActivate;
        activate();
    } else if (onClick) {
        auto click = onClick;
        click();
    }
    return true;
}

std::wstring HealthReasonsText(const engine::io::DiskInfo& info) {
    if (info.healthReasons.empty()) {
        return app::Tr(info.healthLevel == 3 ? "engine.smart.health.bad" : "engine.smart.health.caution");
    }
    std::wstring text;
    for (std::size_t i = 0; i < info.healthReasons.size(); ++i) {
        const std::wstring reason = app::Tr(info.healthReasons[i]);
        // Joins by folding through a translated pattern, so the language decides the separator:
        // three reasons are formatted as the first with the second, then that result with the
        // third.
        text = i == 0 ? reason : app::TrFormat("home.health.reason_join", {text, reason});
    }
    return text;
}

// All three conditions must hold. The last two reject only the value 0, so any other value lets
// the note appear.
bool ShowsTrimNote(const engine::io::DiskInfo& info) {
    return info.trim == 1 && info.deleteNotifications != 0 && info.noSeekPenalty != 0;
}

// The parameter has its own name so that `model` in the body means the member; the callbacks below
// read it long after the constructor's arguments are gone.
DiskCard::DiskCard(const DiskSnapshot& snapshot, const DiskCardModel& cardModel) : model(cardModel) {
    SetSpacing(12);
    auto* header = Add<ui::HStack>(this);
    header->SetSpacing(12);
    Add<IconView>(header, model.icon, 28.0f, ColorId::Accent);
    auto* names = Add<ui::VStack>(header, ChildLayout::Flex(1));
    names->SetSpacing(2);
    // A long model name beside several tags goes onto a second line rather than being cut.
    AddLiteral(names, model.title, TextStyle::Subtitle, ColorId::TextPrimary)->SetWrap();
    AddLiteral(names, model.subtitle, TextStyle::Caption, ColorId::TextSecondary)->SetWrap();
    auto* tags = Add<ui::HStack>(header);
    tags->SetSpacing(4);
    for (const DiskTag tag : model.tags) Add<Tag>(tags, ui::UiText(TagText(tag)), TagColour(tag));
    const engine::io::DiskInfo& info = snapshot.info;
    // Level 0 gives no tag, 2 caution, 3 bad, and any other level good. Images get neither this
    // tag nor the drive notes below.
    if (!snapshot.isImage && info.healthLevel != 0) {
        const char* key = info.healthLevel == 2 ? "home.tag.health_caution"
                          : info.healthLevel == 3 ? "home.tag.health_bad"
                                                  : "home.tag.health_good";
        const ColorId colour = info.healthLevel == 2 ? ColorId::Warning
                               : info.healthLevel == 3 ? ColorId::Danger
                                                       : ColorId::Success;
        Add<Tag>(tags, ui::UiText(key), colour);
    }

    bar = Add<ui::PartitionBar>(this);
    bar->SetBarHeight(44);
    bar->SetSegments(model.segments);
    // Translates a bar segment into a partition row, since the bar may also hold segments without
    // one. With segmentRows {0, -1, 1}, segment 2 selects row 1, while segment 1 or an index out
    // of range reports -1, the whole disk.
    bar->onSelect = [this](int segment) {
        int row = -1;
        if (segment >= 0 && static_cast<std::size_t>(segment) < model.segmentRows.size()) {
            row = model.segmentRows[static_cast<std::size_t>(segment)];
        }
        if (onSelectPartition) {
            auto select = onSelectPartition;
            select(row);
        }
    };
    if (!snapshot.isImage) AddDriveNotes(info, snapshot.device != nullptr);
    // Without a device the card still shows what is known of the disk and adds the translated
    // reason why opening failed.
    if (!snapshot.device) {
        const std::wstring reason = app::Tr(engine::ErrorKey(snapshot.openResult.code));
        AddLiteral(this, app::TrFormat("home.disk.open_failed", {reason}), TextStyle::Caption, ColorId::TextSecondary)
            ->SetWrap();
    }
}

void DiskCard::AddDriveNotes(const engine::io::DiskInfo& info, bool opens) {
    if (info.healthLevel == 2 || info.healthLevel == 3) {
        const bool failing = info.healthLevel == 3;
        auto* row = Add<ui::HStack>(this);
        row->SetSpacing(8);
        row->crossAlign = ui::CrossAlign::Start;
        Add<IconView>(row, failing ? ui::IconId::ErrorCircle : ui::IconId::WarningTriangle, 18.0f,
                      failing ? ColorId::Danger : ColorId::Warning);
        auto* texts = Add<ui::VStack>(row, ChildLayout::Flex(1));
        texts->SetSpacing(4);
        // A disk that cannot be opened is not offered imaging, which would fail at once: its advice
        // puts the image off until the disk opens.
        const char* advice = failing ? (opens ? "home.health.advice_bad" : "home.health.advice_bad_unopened")
                                     : (opens ? "home.health.advice_caution" : "home.health.advice_caution_unopened");
        AddLiteral(texts, app::TrFormat(advice, {HealthReasonsText(info)}), TextStyle::Caption, ColorId::TextPrimary)
            ->SetWrap();
        // imageFirstButton stays null unless the level is 2 or 3 and the disk opens, so code that
        // uses it must check first.
        if (opens) {
            auto* buttons = Add<ui::HStack>(texts);
            imageFirstButton = Add<ui::Button>(buttons, ui::UiText("home.health.image_first"),
                                               ui::ButtonStyle::Secondary, ui::IconId::Disc);
            imageFirstButton->onClick = [this] {
                if (onImageFirst) {
                    auto imageFirst = onImageFirst;
                    imageFirst();
                }
            };
        }
    }
    if (ShowsTrimNote(info)) {
        auto* row = Add<ui::HStack>(this);
        row->SetSpacing(8);
        row->crossAlign = ui::CrossAlign::Start;
        Add<IconView>(row, ui::IconId::InfoCircle, 18.0f, ColorId::Info);
        Add<ui::Label>(row, ui::UiText("home.trim.note"), TextStyle::Caption, ColorId::TextSecondary, ChildLayout::Flex(1))
            ->SetWrap();
    }
}

}  // namespace velmora::pages
