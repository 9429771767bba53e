/*
 * Builds the about page's widget tree once and fills its varying texts separately. The constructor
 * runs Build, which stores pointers to the version label and the three value labels, then
 * RefreshInfo, which writes through those pointers and so must come second. RefreshInfo runs again
 * on showing, on a language change and when the demo is taken, and the demo flag swaps most of the
 * real facts for fixed ones. Version and date are read from the module once per process; the other
 * facts are asked for at each refresh.
 */
#include "shell/about_page.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/app_paths.h"
#include "core/language_manager.h"
#include "core/path.h"
#include "platform/program_image.h"
#include "shell/about_info.h"
#include "shell/elevation.h"
#include "shell/icon_view.h"
#include "shell/page_layout.h"
#include "ui/builders.h"
#include "ui/render_context.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "ui/widgets/stack.h"

namespace velmora::shell {
namespace {

using ui::Add;
using ui::ChildLayout;
using ui::ColorId;
using ui::CrossAlign;
using ui::HStack;
using ui::IconId;
using ui::Label;
using ui::TextStyle;
using ui::VStack;

// Build takes these by index: 0 portable, 1 administrator, 2 data folder. ColumnWidth measures the
// same list, so a new row's name belongs here too, or the column would not allow for it.
constexpr const char* kInfoNameKeys[] = {"shell.about.portable", "shell.about.admin", "shell.about.data_dir"};

Label* AddWrappedLabel(ui::Widget* parent, ui::UiText text, TextStyle style, ColorId colour) {
    Label* label = Add<Label>(parent, std::move(text), style, colour);
    label->SetWrap();
    return label;
}

// The text column has the row's only flexible share, so the wrapped text gets the width that the
// icon and the spacing leave.
void AddInfoCard(VStack* column, IconId icon, ColorId colour, const char* titleKey, const char* textKey) {
    ui::Card* card = Add<ui::Card>(column);
    auto* row = Add<HStack>(card);
    row->SetSpacing(12);
    row->crossAlign = CrossAlign::Start;
    Add<pages::IconView>(row, icon, 20.0f, colour);
    auto* texts = Add<VStack>(row, ChildLayout::Flex(1));
    texts->SetSpacing(4);
    Add<Label>(texts, titleKey, TextStyle::Subtitle, ColorId::TextPrimary);
    AddWrappedLabel(texts, textKey, TextStyle::Body, ColorId::TextSecondary);
}

// Returns the value label, which stays empty until RefreshInfo sets it. Each row is an HStack of
// its own; the values line up only because InfoName reports the same width in all of them.
Label* AddInfoRow(ui::Card* card, const char* nameKey) {
    auto* row = Add<HStack>(card);
    row->SetSpacing(12);
    row->crossAlign = CrossAlign::Start;
    auto* name = Add<InfoName>(row, ui::UiText(nameKey), TextStyle::Body, ColorId::TextSecondary);
    name->SetWrap();
    auto* value = Add<Label>(row, ui::UiText(std::wstring()), TextStyle::Body, ColorId::TextPrimary, ChildLayout::Flex(1));
    value->SetWrap();
    return value;
}

// The program's own build facts, read once: the module does not change while it runs.
struct BuildFacts {
    std::wstring version;
    std::wstring date;
};
// The static is filled on the first call, and later calls return the same object, so the reference
// stays valid for callers.
const BuildFacts& OwnBuildFacts() {
    static const BuildFacts facts = [] {
        BuildFacts read;
        read.version = VersionFromResource(platform::OwnVersionResource());
        const std::vector<std::uint8_t> headers = platform::OwnImageHeaders();
        // Without a stamp the date stays empty, which VersionLine turns into its word for an
        // unknown part.
        if (const std::optional<std::uint32_t> stamp = LinkTimeOfImage(headers)) read.date = BuildDateText(*stamp);
        return read;
    }();
    return facts;
}

// A failure is told as a toast through the origin's host; an origin without a host shows none.
void OpenLogFolderFrom(ui::Widget& origin) {
    if (core::ShellOpen(app::AppPaths::Get().logsFolder)) return;
    if (ui::WidgetHost* host = origin.Host()) {
        host->ShowToast(app::Tr("shell.settings.logs.failed"), static_cast<int>(ui::ToastKind::Error));
    }
}

}  // namespace

float InfoName::ColumnWidth() {
    float widest = 0;
    for (const char* key : kInfoNameKeys) {
        const ui::TextSpec oneLine{TextStyle::Body, 0, 0, false, false};
        widest = std::max(widest, ui::MeasureText(app::Tr(key), oneLine, ui::kUnbounded).width);
    }
    // Rounding up and adding 2 keeps the widest name on one line: 200.3 gives 203. A widest name
    // of 150 still gets 180, and one of 300 is held to 260, where the name wraps.
    return std::clamp(std::ceil(widest) + 2, 180.0f, 260.0f);
}

// The offered width is ignored, since a narrower answer in one row would break the common column.
// The height is measured at the column's width, so a name that wraps makes its row taller.
ui::SizeF InfoName::Measure(float /*availableWidth*/) {
    const float width = ColumnWidth();
    return {width, ui::MeasureText(Text().Resolve(), Spec(), width).height};
}

void AppLogo::Paint(ui::RenderContext& ctx) {
    // The shapes are laid out on a 1024-unit square, and u is the size of one unit. At an edge of
    // 64, u is 0.0625: the background starts 2 in from the corner and is 60 wide.
    const float u = edge / 1024.0f;
    const float x = bounds.x;
    const float y = bounds.y;
    const ui::ColorF white{1, 1, 1, 1};
    const float side = std::max(edge - 64 * u, 0.0f);
    ctx.FillRect(ui::RectF{x + 32 * u, y + 32 * u, side, side}, ui::ColorFromRgb(0x0E6ED0), 200 * u);
    ctx.Arc(ui::PointF{x + 512 * u, y + 522 * u}, 270 * u, 125, 250, white, 90 * u);
    ctx.FillRect(ui::RectF{x + 362 * u, y + 447 * u, 300 * u, 150 * u}, white, 36 * u);
    // Drawn last, since it lies on the white bar: the bar spans 447 to 597 vertically, so 522 is
    // its middle.
    ctx.FillEllipse(ui::PointF{x + 600 * u, y + 522 * u}, 26 * u, 26 * u, ui::ColorFromRgb(0x0056B3));
}

AboutPage::AboutPage() {
    Build();
    RefreshInfo();
}

void AboutPage::Build() {
    VStack* column = AddPageColumn(this, scroll);
    Add<Label>(column, "shell.nav.about", TextStyle::Title, ColorId::TextPrimary);

    ui::Card* header = Add<ui::Card>(column);
    header->SetSpacing(16);
    auto* headerRow = Add<HStack>(header);
    headerRow->SetSpacing(16);
    headerRow->crossAlign = CrossAlign::Start;
    Add<AppLogo>(headerRow, 64.0f);
    auto* names = Add<VStack>(headerRow, ChildLayout::Flex(1));
    names->SetSpacing(4);
    Add<Label>(names, "shell.app.title", TextStyle::Title, ColorId::TextPrimary);
    versionLabel = AddWrappedLabel(names, std::wstring(), TextStyle::Body, ColorId::TextPrimary);
    AddWrappedLabel(names, "shell.about.free", TextStyle::Body, ColorId::TextSecondary);
    Add<Label>(names, "shell.about.copyright", TextStyle::Body, ColorId::TextSecondary);

    AddInfoCard(column, IconId::WarningTriangle, ColorId::Warning, "shell.about.disclaimer.title",
                "shell.about.disclaimer.text");
    AddInfoCard(column, IconId::ShieldCheck, ColorId::Success, "shell.about.safety.title", "shell.about.safety.text");
    AddInfoCard(column, IconId::Package, ColorId::Accent, "shell.about.third_party.title",
                "shell.about.third_party.text");

    ui::Card* runtime = Add<ui::Card>(column);
    runtime->SetSpacing(12);
    Add<Label>(runtime, "shell.about.runtime", TextStyle::Subtitle, ColorId::TextPrimary);
    portableValue = AddInfoRow(runtime, kInfoNameKeys[0]);
    adminValue = AddInfoRow(runtime, kInfoNameKeys[1]);
    dataFolderValue = AddInfoRow(runtime, kInfoNameKeys[2]);
    logsButton = Add<ui::Button>(runtime, ui::UiText("shell.settings.logs.open"), ui::ButtonStyle::Secondary,
                                 IconId::Document, ChildLayout::Aligned(CrossAlign::Start));
    // The lambda holds the page's plain pointer, so the button must not be clicked after the page
    // is gone. The host is looked up at the click, not while building.
    logsButton->onClick = [this] { OpenLogFolderFrom(*this); };
}

void AboutPage::RefreshInfo() {
    const BuildFacts& facts = OwnBuildFacts();
    // The demo's version, date, administrator answer and folder are fixed, so they look the same
    // on every machine; the portable row reads AppPaths in both cases.
    const std::wstring version = demo ? L"0.1.0" : facts.version;
    const std::wstring date = demo ? L"2026.10.04" : facts.date;
    versionLabel->SetText(VersionLine(version, date));
    const app::AppPaths& paths = app::AppPaths::Get();
    portableValue->SetText(ui::UiText(paths.portable ? "common.yes" : "common.no"));
    adminValue->SetText(ui::UiText(demo || ProcessIsElevated() ? "common.yes" : "common.no"));
    std::wstring folder = demo ? std::wstring(L"C:\\Users\\Demo\\AppData\\Local\\Velmora") : paths.dataRoot;
    // The fallback is stored as translated text rather than as a key, so it follows a language
    // change only through another refresh.
    if (folder.empty()) folder = app::Tr("common.unknown");
    dataFolderValue->SetText(std::move(folder));
}

bool AboutPage::LoadDemo(std::string_view scenario, ui::WindowCore& /*window*/) {
    if (scenario != "about") return false;
    // Nothing here clears the flag again, so later refreshes keep the staged facts.
    demo = true;
    RefreshInfo();
    return true;
}

void AboutPage::Arrange() {
    // The scroll view needs its new bounds before it arranges its content within them.
    scroll->bounds = bounds;
    scroll->Arrange();
}

void AboutPage::Paint(ui::RenderContext& ctx) {
    ctx.FillRect(bounds, ui::Theme::Get().Color(ColorId::PageBackground), 0);
}

void AboutPage::OnLanguageChanged() {
    RefreshInfo();
    Widget::OnLanguageChanged();
}

}  // namespace velmora::shell
