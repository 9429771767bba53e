/*
 * Builds a fixed page, a title above a card with an icon and a message, whose content hangs from
 * one scroll area that takes the page's whole bounds.
 */
#include "pages/placeholder_page.h"

#include <utility>

#include "shell/icon_view.h"
#include "shell/page_layout.h"
#include "ui/builders.h"
#include "ui/render_context.h"
#include "ui/theme.h"
#include "ui/widgets/label.h"

namespace velmora::pages {

PlaceholderPage::PlaceholderPage(std::string id, const char* titleKey) : id_(std::move(id)) {
    ui::VStack* column = shell::AddPageColumn(this, scroll_);
    ui::Add<ui::Label>(column, titleKey, ui::TextStyle::Title, ui::ColorId::TextPrimary);
    ui::Card* card = ui::Add<ui::Card>(column);
    auto* row = ui::Add<ui::HStack>(card);
    row->SetSpacing(12);
    row->crossAlign = ui::CrossAlign::Start;
    ui::Add<IconView>(row, ui::IconId::Clock, 20.0f, ui::ColorId::Info);
    // Flex(1) gives the message the row's remaining width beside the icon; wrapping then breaks a
    // long translation within it.
    auto* message = ui::Add<ui::Label>(row, "shell.placeholder.message", ui::TextStyle::Body,
                                       ui::ColorId::TextSecondary, ui::ChildLayout::Flex(1));
    message->SetWrap();
}

void PlaceholderPage::Arrange() {
    // The bounds go in first, as the scroll area's own Arrange works from them.
    scroll_->bounds = bounds;
    scroll_->Arrange();
}

void PlaceholderPage::Paint(ui::RenderContext& ctx) {
    ctx.FillRect(bounds, ui::Theme::Get().Color(ui::ColorId::PageBackground), 0);
}

}  // namespace velmora::pages
