/*
 * Fills one scrolling page with sample widgets in their various states, so that their look and
 * behaviour can be tried on made-up data. The constructor runs the Build methods in order; each
 * adds a card to a column or to the body, and widgets needed later are kept in members. Event
 * handlers read those members when they run, so a handler may be attached before the widget it
 * drives exists. Texts already put together from translations or formatters do not follow a
 * language change by themselves, so OnLanguageChanged runs the refresh methods again. The sample
 * sources are members that widgets point to, which fixes the order of teardown.
 */
#include "ui/gallery/gallery_root.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/language_manager.h"
#include "core/languages.h"
#include "core/locale_format.h"
#include "ui/builders.h"
#include "ui/formatters.h"
#include "ui/theme.h"
#include "ui/widgets/filter_bar.h"
#include "ui/widgets/partition_bar.h"
#include "ui/widgets/preview_pane.h"
#include "ui/widgets/sector_map.h"
#include "ui/widgets/segmented.h"
#include "ui/widgets/split_pane.h"

namespace velmora::ui::gallery {

namespace {

// Two equal columns whose cards keep their own heights.
std::pair<VStack*, VStack*> AddColumns(Stack* body) {
    // Start alignment is what lets a short card stay short beside a tall one; the equal flex
    // weights split the width in half. The pair is returned left first, and callers unpack it in
    // that order.
    auto* row = Add<HStack>(body);
    row->SetSpacing(16);
    row->crossAlign = CrossAlign::Start;
    auto* left = Add<VStack>(row, ChildLayout::Flex(1));
    auto* right = Add<VStack>(row, ChildLayout::Flex(1));
    left->SetSpacing(16);
    right->SetSpacing(16);
    return {left, right};
}

// The returned card is itself the stack that the section's content is added to, so the title has
// to go in first to stand on top.
Card* AddSection(Stack* parent, const char* titleKey) {
    auto* card = Add<Card>(parent);
    card->SetSpacing(12);
    Add<Label>(card, UiText(titleKey), TextStyle::Subtitle, ColorId::TextPrimary);
    return card;
}

// Rows wrap by default because a row of buttons can be wider than half the page. A caller that
// needs its items on one line turns wrap off afterwards, as BuildCards and BuildTree do.
HStack* AddRow(Stack* card, float spacing = 8) {
    auto* row = Add<HStack>(card);
    row->SetSpacing(spacing);
    row->wrap = true;
    return row;
}

// Returns the label so that a caller can keep it and set its text later; several captions start
// out empty and are filled by a refresh method or a handler.
Label* AddCaption(Stack* parent, UiText text) {
    auto* label = Add<Label>(parent, std::move(text), TextStyle::Caption, ColorId::TextSecondary);
    label->SetWrap();
    return label;
}

// Hands back the same pointer with its own type, so it can be wrapped around an Add call without
// losing the widget.
template <class T>
T* Disabled(T* widget) {
    widget->SetEnabled(false);
    return widget;
}

// Start and count are in sectors of 512 bytes, and count must be at least 1 because the tooltip
// names the last sector inclusively. For start 2048 and count 204800 the size is 104857600 bytes
// and the sectors shown are 2048 to 206847.
PartitionSegment MakeSegment(std::uint64_t start, std::uint64_t count, ColorId color, std::wstring label) {
    PartitionSegment segment;
    segment.start = start;
    segment.length = count;
    segment.color = color;
    segment.detail = app::FormatSize(count * 512);
    // The tooltip copies the label's text, so it has to be put together before the label is moved
    // into the segment below; the other way round its first line could come out empty.
    segment.tooltip = label + L"\n" + FormatSizeAndBytes(count * 512) + L"\n" +
                      app::TrFormat("ui.gallery.part.sectors",
                                    {app::FormatCount(start), app::FormatCount(start + count - 1)});
    segment.label = std::move(label);
    segment.selectable = true;
    return segment;
}

// The separator goes in front of a part once some text is there, so the result neither starts nor
// ends with one when the parts are not empty: two parts "a" and "b" give "a · b", and an empty
// list gives an empty string.
std::wstring Joined(std::initializer_list<std::wstring> parts) {
    std::wstring text;
    for (const std::wstring& part : parts) {
        if (!text.empty()) text += L" \u00B7 ";
        text += part;
    }
    return text;
}

}  // namespace

// Each boot sector sample is made twice: once as a source for the hex view and once as plain bytes
// that RefreshCompare decodes into table rows. Both copies must come from the same call with the
// same argument, or table and hex view would disagree. The file list is given the addresses of the
// three file members, so it relies on them staying where they are.
GalleryRoot::GalleryRoot()
    : mbrSample(MakeSampleMbr()),
      bootSector(MakeSampleNtfsBootSector(0)),
      backupBootSector(MakeSampleNtfsBootSector(1)),
      pictureFile(L"IMG_2041.BMP", MakeSampleBitmap(480, 300)),
      textFile(L"trip-notes.txt", MakeSampleText()),
      dataFile(L"backup-2024-06.dat", MakeSampleBlob()),
      fileList({&pictureFile, &textFile, &dataFile}),
      bootBytes_(MakeSampleNtfsBootSector(0)),
      backupBytes_(MakeSampleNtfsBootSector(1)) {
    // The header is added to the page itself and not to the scrolled body, so it stays in place
    // while the sections move. The scroll view then takes the height that is left.
    BuildHeader();
    scroll = Add<ScrollView>(this, ChildLayout::Flex(1));
    auto* body = scroll->SetContent<VStack>();
    body->SetPadding(24, 0, 24, 24);
    body->SetSpacing(16);

    auto [left1, right1] = AddColumns(body);
    BuildButtons(left1);
    BuildSelection(left1);
    BuildText(left1);
    BuildOverlays(left1);
    BuildProgress(right1);
    BuildStatus(right1);
    BuildCards(right1);

    // BuildCompare runs before BuildHex, so the table's selection handler is attached while the
    // hex view it drives has not been made yet. The handler checks for that, and BuildHex chooses
    // its own first offset.
    auto [left2, right2] = AddColumns(body);
    BuildTextBoxes(left2);
    BuildPartitionBars(left2);
    BuildCompare(left2);
    BuildSectorMap(right2);
    // The lines get a stack of their own inside the card, because BuildFormats clears its
    // container on each run and would otherwise remove the section title too.
    Card* formats = AddSection(right2, "ui.gallery.section.format");
    formatsList = Add<VStack>(formats);
    formatsList->SetSpacing(4);
    BuildFormats();

    BuildHex(body);
    BuildPreview(body);
    Card* icons = AddSection(body, "ui.gallery.section.icons");
    Add<IconGrid>(icons);
    BuildTree(body);
}

// Members are destroyed after this body but before the base class, which holds the child widgets.
// Without the explicit clearing, the widgets would outlive the sources they point to.
GalleryRoot::~GalleryRoot() {
    // The widgets below hold plain pointers to the sources: they go first.
    ClearChildren();
}

// Without a host the message is dropped silently, so handlers can call this without a check of
// their own. The kinds used on this page are 0 for information, 1 for success, 2 for a warning and
// 3 for an error.
void GalleryRoot::ShowToast(const std::wstring& text, int kind) {
    if (WidgetHost* h = Host()) h->ShowToast(text, kind);
}

void GalleryRoot::BuildHeader() {
    auto* header = Add<HStack>(this);
    header->SetPadding(24, 12, 24, 12);
    header->SetSpacing(12);
    Add<Label>(header, UiText("ui.gallery.title"), TextStyle::Title, ColorId::TextPrimary);
    header->AddStretch(1);
    Add<Label>(header, UiText("ui.gallery.theme"), TextStyle::Body, ColorId::TextSecondary);
    // The segment index and the ThemeMode value are cast into each other, here and in the handler,
    // so the order of these three entries must match the numeric order of the enum.
    auto* theme = Add<Segmented>(header, std::vector<UiText>{"ui.theme.system", "ui.theme.light", "ui.theme.dark"},
                                 static_cast<int>(Theme::Get().Mode()));
    // The choice acts on this process only: nothing is written to the settings.
    theme->onChange = [](int index) {
        if (index >= 0 && index <= 2) Theme::Get().SetMode(static_cast<ThemeMode>(index));
    };
    Add<Label>(header, UiText("ui.gallery.language"), TextStyle::Body, ColorId::TextSecondary);
    const std::vector<app::LanguageInfo>& languages = app::AvailableLanguages();
    std::vector<UiText> names;
    // Stays -1, meaning no entry is chosen, when the current language is not among the available
    // ones.
    int current = -1;
    const std::wstring code = app::CurrentLanguage();
    for (std::size_t i = 0; i < languages.size(); ++i) {
        // One name is added per language in list order, so the combo box index is also the index
        // into AvailableLanguages. The handler depends on this when it turns the index back into a
        // code.
        names.emplace_back(languages[i].nativeName);
        if (languages[i].code == code) current = static_cast<int>(i);
    }
    auto* language = Add<ComboBox>(header, std::move(names), current);
    language->onChange = [](int index) {
        // The list is fetched again when the choice is made instead of being captured, and the
        // index is checked against that list. The check for a negative index comes first because
        // the cast to an unsigned type would turn -1 into a huge number.
        const std::vector<app::LanguageInfo>& all = app::AvailableLanguages();
        if (index >= 0 && static_cast<std::size_t>(index) < all.size()) app::SetLanguage(all[static_cast<std::size_t>(index)].code);
    };
}

// These buttons get no click handlers: they are here to show styles, icons and the disabled and
// active states.
void GalleryRoot::BuildButtons(Stack* column) {
    Card* card = AddSection(column, "ui.gallery.section.buttons");
    HStack* row1 = AddRow(card);
    Add<Button>(row1, UiText("ui.gallery.primary"), ButtonStyle::Primary);
    Add<Button>(row1, UiText("ui.gallery.secondary"), ButtonStyle::Secondary);
    Add<Button>(row1, UiText("ui.gallery.subtle"), ButtonStyle::Subtle);
    Add<Button>(row1, UiText("ui.gallery.danger"), ButtonStyle::Danger);
    HStack* row2 = AddRow(card);
    Add<Button>(row2, UiText("ui.gallery.scan"), ButtonStyle::Primary, IconId::Search);
    Add<Button>(row2, UiText("ui.gallery.open_folder"), ButtonStyle::Secondary, IconId::FolderOpen);
    Add<Button>(row2, UiText("ui.gallery.write"), ButtonStyle::Danger, IconId::Disc);
    HStack* row3 = AddRow(card);
    for (ButtonStyle style : {ButtonStyle::Primary, ButtonStyle::Secondary, ButtonStyle::Subtle, ButtonStyle::Danger}) {
        Disabled(Add<Button>(row3, UiText("ui.gallery.disabled"), style));
    }
    HStack* row4 = AddRow(card);
    Add<IconButton>(row4, IconId::Refresh, UiText("ui.gallery.refresh"), 32.0f);
    Add<IconButton>(row4, IconId::More, UiText("ui.gallery.more"), 32.0f);
    Add<IconButton>(row4, IconId::Pause, UiText("ui.gallery.pause"), 32.0f);
    Add<IconButton>(row4, IconId::Filter, UiText("ui.gallery.filter"), 32.0f)->active = true;
    Disabled(Add<IconButton>(row4, IconId::Settings, UiText("ui.gallery.disabled"), 32.0f));
}

void GalleryRoot::BuildSelection(Stack* column) {
    Card* card = AddSection(column, "ui.gallery.section.selection");
    HStack* row1 = AddRow(card, 24);
    Add<CheckBox>(row1, UiText("ui.gallery.check.unchecked"), CheckState::Unchecked);
    Add<CheckBox>(row1, UiText("ui.gallery.check.checked"), CheckState::Checked);
    Add<CheckBox>(row1, UiText("ui.gallery.check.indeterminate"), CheckState::Partial);
    HStack* row2 = AddRow(card, 24);
    Disabled(Add<CheckBox>(row2, UiText("ui.gallery.disabled"), CheckState::Checked));
    Disabled(Add<CheckBox>(row2, UiText("ui.gallery.disabled"), CheckState::Unchecked));
    for (CheckState state : {CheckState::Unchecked, CheckState::Checked, CheckState::Partial}) {
        // Boxes without a label, one per state, show how the bare mark looks when no text stands
        // beside it.
        Add<CheckBox>(row2, UiText(), state);
    }
    HStack* row3 = AddRow(card, 24);
    Add<Toggle>(row3, UiText("ui.gallery.toggle.on"), true);
    Add<Toggle>(row3, UiText("ui.gallery.toggle.off"), false);
    Disabled(Add<Toggle>(row3, UiText("ui.gallery.disabled"), true));
    HStack* row4 = AddRow(card);
    const std::vector<UiText> scans = {"ui.gallery.segment.quick", "ui.gallery.segment.deep"};
    Add<Segmented>(row4, scans, 0);
    Disabled(Add<Segmented>(row4, scans, 1));
    HStack* row5 = AddRow(card);
    // Kept in a member because StageOverlays opens this list from code.
    menuCombo = Add<ComboBox>(row5,
                              std::vector<UiText>{"ui.gallery.combo.all", "ui.gallery.combo.days30", "ui.gallery.combo.days90",
                                                  "ui.gallery.combo.days180", "ui.gallery.combo.days365"},
                              0);
    // The index -1 leaves nothing chosen, which is the state the placeholder text is meant for.
    auto* placeholder = Add<ComboBox>(row5, std::vector<UiText>{"ui.gallery.combo.all", "ui.gallery.combo.days30"}, -1);
    placeholder->SetPlaceholder(UiText("ui.gallery.combo.placeholder"));
    Disabled(Add<ComboBox>(row5, std::vector<UiText>{"ui.gallery.combo.all"}, 0));
}

void GalleryRoot::BuildText(Stack* column) {
    Card* card = AddSection(column, "ui.gallery.section.text");
    Add<Label>(card, UiText("ui.gallery.text.display"), TextStyle::Display, ColorId::TextPrimary);
    Add<Label>(card, UiText("ui.gallery.text.title"), TextStyle::Title, ColorId::TextPrimary);
    Add<Label>(card, UiText("ui.gallery.text.subtitle"), TextStyle::Subtitle, ColorId::TextPrimary);
    Add<Label>(card, UiText("ui.gallery.text.strong"), TextStyle::BodyStrong, ColorId::TextPrimary);
    Add<Label>(card, UiText("ui.gallery.text.body"), TextStyle::Body, ColorId::TextPrimary);
    Add<Label>(card, UiText("ui.gallery.text.secondary"), TextStyle::Body, ColorId::TextSecondary);
    Add<Label>(card, UiText("ui.gallery.text.caption"), TextStyle::Caption, ColorId::TextTertiary);
    // A wide string is shown as it stands, while the narrow strings around it are translation
    // keys. Sample data that must read the same in each language is therefore written wide.
    Add<Label>(card, UiText(L"0x0000001BE  55 AA  120,127,487"), TextStyle::Monospace, ColorId::TextPrimary);
    Add<Label>(card, UiText("ui.gallery.text.paragraph"), TextStyle::Body, ColorId::TextSecondary)->SetWrap();
    // A path too long for the column: cut with an ellipsis, whole in the tooltip.
    Add<Label>(card, UiText(L"E:\\DCIM\\100CANON\\Recovered\\IMG_20240612_183455_HDR_portrait_final_edit_v2.JPG"),
               TextStyle::Body, ColorId::TextPrimary, ChildLayout::Aligned(CrossAlign::Start));
}

void GalleryRoot::BuildOverlays(Stack* column) {
    Card* card = AddSection(column, "ui.gallery.section.overlays");
    HStack* row1 = AddRow(card);
    // The dialog's texts are translated inside the handler, at the moment of the click, so a
    // dialog opened after a language change uses the new language. The answer callback uses the
    // page, which must still exist when the dialog is answered.
    Add<Button>(row1, UiText("ui.gallery.dialog.show"), ButtonStyle::Secondary)->onClick = [this] {
        WidgetHost* h = Host();
        if (h == nullptr) return;
        DialogSpec spec;
        spec.title = app::Tr("ui.gallery.dialog.title");
        spec.message = app::Tr("ui.gallery.dialog.message");
        spec.buttons = {app::Tr("common.ok"), app::Tr("common.cancel")};
        h->ShowDialog(spec, [this](const DialogResult& result) {
            ShowToast(app::TrFormat("ui.gallery.dialog.result", {std::to_wstring(result.button)}), 0);
        });
    };
    Add<Button>(row1, UiText("ui.gallery.dialog.danger"), ButtonStyle::Danger)->onClick = [this] { ShowDangerDialog(); };
    HStack* row2 = AddRow(card);
    // Each pair holds the button's translation key and the toast kind. The message key is derived
    // from the first: "ui.gallery.toast.info" becomes "ui.gallery.toast.info.text".
    static constexpr std::array<std::pair<const char*, int>, 4> kToasts = {
        std::pair{"ui.gallery.toast.info", 0}, std::pair{"ui.gallery.toast.success", 1},
        std::pair{"ui.gallery.toast.warning", 2}, std::pair{"ui.gallery.toast.error", 3}};
    for (const auto& [key, kind] : kToasts) {
        const std::string textKey = std::string(key) + ".text";
        // The kind is copied into a plain local because a lambda cannot capture a structured
        // binding before C++20. The key is likewise captured as its own string, since the loop
        // variable is gone when the click comes.
        const int toastKind = kind;
        Add<Button>(row2, UiText(key), ButtonStyle::Subtle)->onClick = [this, textKey, toastKind] {
            ShowToast(app::Tr(textKey), toastKind);
        };
    }
    HStack* row3 = AddRow(card);
    Button* menu = Add<Button>(row3, UiText("ui.gallery.menu.show"), ButtonStyle::Secondary, IconId::More);
    // The button's own pointer is captured so that its position is read at the click, after any
    // layout or scrolling. The menu opens 4 units below the button's lower left corner: a button
    // at y 100 with height 32 puts it at y 136.
    menu->onClick = [this, menu] {
        WidgetHost* h = Host();
        if (h == nullptr) return;
        const std::vector<MenuItem> items = {{app::Tr("ui.gallery.menu.open"), 1, true, false},
                                             {app::Tr("ui.gallery.menu.recover"), 2, true, false},
                                             {L"", 3, true, true},
                                             {app::Tr("ui.gallery.disabled"), 4, false, false}};
        h->ShowContextMenu(PointF{menu->bounds.x, menu->bounds.y + menu->bounds.height + 4}, items, [this](int id) {
            // Item ids start at 1, which leaves 0 free to mean that nothing was picked; no toast
            // is shown then.
            if (id != 0) ShowToast(app::TrFormat("ui.gallery.menu.picked", {std::to_wstring(id)}), 0);
        });
    };
}

// Shared by the danger button and by StageOverlays. The answer is discarded, so neither the button
// that speaks of writing nor the check box has an effect here.
void GalleryRoot::ShowDangerDialog() {
    WidgetHost* h = Host();
    if (h == nullptr) return;
    DialogSpec spec;
    spec.title = app::Tr("ui.gallery.dialog.danger_title");
    spec.message = app::Tr("ui.gallery.dialog.danger_message");
    spec.buttons = {app::Tr("ui.gallery.write"), app::Tr("common.cancel")};
    spec.dangerDefault = true;
    spec.checkLabel = app::Tr("ui.gallery.dialog.dont_ask");
    h->ShowDialog(spec, [](const DialogResult&) {});
}

void GalleryRoot::BuildProgress(Stack* column) {
    Card* card = AddSection(column, "ui.gallery.section.progress");
    Add<ProgressBar>(card)->SetValue(0.35f);
    Add<ProgressBar>(card)->indeterminate = true;
    auto* amber = Add<ProgressBar>(card);
    amber->SetValue(0.6f);
    amber->tone = ProgressTone::Warning;
    auto* red = Add<ProgressBar>(card);
    red->SetValue(0.8f);
    red->tone = ProgressTone::Error;
    HStack* rings = AddRow(card, 24);
    Add<ProgressRing>(rings, 32.0f)->SetValue(0.7f);
    Add<ProgressRing>(rings, 32.0f)->indeterminate = true;
    auto* action = Add<ProgressRing>(rings, 140.0f);
    action->filled = true;
    action->SetText(UiText("ui.gallery.ring.scan"));
    // A click turns the filled button into a running ring and leaves it so; there is no way back
    // on this page. The two flags are written directly as fields, hence the explicit Invalidate at
    // the end.
    action->onClick = [action] {
        action->filled = false;
        action->indeterminate = true;
        action->SetText(UiText("ui.gallery.ring.scanning"));
        action->SetSubText(UiText(app::FormatSize(6442450944ULL)));
        action->Invalidate();
    };
    // Kept because its text is a formatted number that OnLanguageChanged sets again. The share
    // 0.62 is written out there as well, so a new value has to be changed in both places or the
    // text will jump when the language changes.
    percentRing = Add<ProgressRing>(rings, 140.0f);
    percentRing->SetValue(0.62f);
    percentRing->SetText(UiText(FormatPercent(0.62)));
    percentRing->SetSubText(UiText("ui.gallery.ring.found"));
    auto* usage = Add<UsageBar>(card);
    // These values are plain fields and not setters, so the bar has to be told by hand to redraw
    // and to be laid out again once they are in place. The sample disk is about 77 percent used.
    usage->total = 249351372800ULL;
    usage->used = 191155404800ULL;
    usage->reclaimable = 0;
    usage->showLabels = true;
    usage->Invalidate();
    usage->RequestLayout();
}

void GalleryRoot::BuildStatus(Stack* column) {
    Card* card = AddSection(column, "ui.gallery.section.status");
    HStack* badges = AddRow(card);
    for (RiskLevel level : {RiskLevel::None, RiskLevel::Low, RiskLevel::Medium, RiskLevel::High, RiskLevel::Locked}) {
        Add<Badge>(badges, level);
    }
    Add<InfoBar>(card, InfoKind::Info, UiText("ui.gallery.info.title"), UiText("ui.gallery.info.message"));
    auto* warning =
        Add<InfoBar>(card, InfoKind::Warning, UiText("ui.gallery.warning.title"), UiText("ui.gallery.warning.message"));
    warning->SetAction(UiText("ui.gallery.retry"), [this] { ShowToast(app::Tr("ui.gallery.retry"), 0); });
    warning->SetClosable();
    Add<InfoBar>(card, InfoKind::Error, UiText("ui.gallery.error.title"), UiText("ui.gallery.error.message"));
    // The empty second text shows an info bar that has a title and no message.
    Add<InfoBar>(card, InfoKind::Success, UiText("ui.gallery.success.title"), UiText());
}

void GalleryRoot::BuildCards(Stack* column) {
    Card* section = AddSection(column, "ui.gallery.section.cards");
    HStack* row = AddRow(section);
    // Undoes the wrapping that AddRow turned on: the two cards are to share the width side by
    // side, and stretching gives them the same height even when one description takes more lines.
    row->wrap = false;
    row->crossAlign = CrossAlign::Stretch;
    const std::wstring size = app::FormatSize(3865470566ULL);
    for (int i = 0; i < 2; ++i) {
        auto* card = Add<Card>(row, ChildLayout::Flex(1));
        Add<Label>(card, UiText(i == 0 ? "ui.gallery.card.clickable" : "ui.gallery.card.selected"), TextStyle::BodyStrong,
                   ColorId::TextPrimary);
        Add<Label>(card, UiText(size), TextStyle::Title, ColorId::Accent);
        Add<Label>(card, UiText("ui.gallery.card.desc"), TextStyle::Caption, ColorId::TextSecondary)->SetWrap();
        // The first card reacts to clicks and the second only shows the selected look, so the two
        // states can be compared next to each other.
        if (i == 0) {
            card->onClick = [this] { ShowToast(app::Tr("ui.gallery.card.clicked"), 1); };
        } else {
            card->selected = true;
        }
    }
}

void GalleryRoot::BuildTextBoxes(Stack* column) {
    Card* card = AddSection(column, "ui.gallery.section.textbox");
    // Kept for FocusSearchBox, which scrolls to this box, fills it and gives it the focus.
    searchBox = Add<TextBox>(card, UiText("ui.gallery.textbox.search"), std::wstring());
    searchBox->SetIcon(IconId::Search);
    searchBox->SetClearButton(true);
    auto* row = Add<HStack>(card);
    row->SetSpacing(8);
    auto* named = Add<TextBox>(row, UiText("ui.gallery.textbox.search"), std::wstring(L"IMG_2041.JPG"), ChildLayout::Flex(1));
    named->SetIcon(IconId::Search);
    named->SetClearButton(true);
    auto* sector = Add<TextBox>(row, UiText("ui.gallery.textbox.start_sector"), std::wstring(L"2048"));
    sector->SetDigitsOnly();
    sector->SetMinWidth(130);
    auto* folder = Add<TextBox>(row, UiText(), std::wstring(L"D:\\Recovered"));
    folder->SetMinWidth(130);
    Disabled(folder);
    AddCaption(card, UiText("ui.gallery.textbox.filter_hint"));
    auto* filter = Add<FilterBar>(card);
    FilterState state;
    state.deletedOnly = true;
    state.sizeBucket = 2;
    filter->SetState(state);
    filter->UpdateMoreButton();
    // Attached after the initial state has been set, so preparing the bar cannot raise a toast;
    // only later changes do.
    filter->onChange = [this](const FilterState& changed) {
        ShowToast(app::TrFormat("ui.gallery.filter.changed", {changed.search}), 0);
    };
}

void GalleryRoot::BuildPartitionBars(Stack* column) {
    Card* card = AddSection(column, "ui.gallery.section.partition");
    struct BarSpec {
        const char* caption;
        std::uint64_t end;
        std::vector<PartitionSegment> segments;
    };
    std::vector<BarSpec> bars;
    // Sector numbers are chosen so that the segments join without gaps: 2048 + 204800 = 206848,
    // then + 32768 = 239616, then + 998437552 = 998677168. The last one ends at 1000213168, which
    // leaves 2048 sectors before the end of the disk.
    bars.push_back({"ui.gallery.part.system", 1000215216ULL,
                    {MakeSegment(2048, 204800, ColorId::Chart5, app::Tr("ui.gallery.part.efi")),
                     MakeSegment(206848, 32768, ColorId::Chart7, app::Tr("ui.gallery.part.msr")),
                     MakeSegment(239616, 998437552ULL, ColorId::Chart1, L"C: NTFS"),
                     MakeSegment(998677168ULL, 1536000, ColorId::Chart2, app::Tr("ui.gallery.part.recovery"))}});
    // The single partition ends at sector 62916608 of 120127488, so nearly half of this disk
    // belongs to no partition. This is the sample with a large gap for FillGaps to deal with.
    bars.push_back({"ui.gallery.part.usb", 120127488ULL, {MakeSegment(2048, 62914560ULL, ColorId::Chart3, L"E: exFAT")}});
    // The second partition starts where the first ends, 8192 + 65536 = 73728, and ends exactly at
    // the disk's end, 73728 + 124661760 = 124735488.
    bars.push_back({"ui.gallery.part.sd", 124735488ULL,
                    {MakeSegment(8192, 65536, ColorId::Chart4, L"FAT16"),
                     MakeSegment(73728, 124661760ULL, ColorId::Chart3, L"F: exFAT")}});
    std::vector<PartitionBar*> made;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        AddCaption(card, UiText(bars[i].caption));
        auto* bar = Add<PartitionBar>(card);
        // The segments are moved out, so the entry's list must not be read after this. From here
        // on an index refers to the bar's own Segments(), which can hold more entries than were
        // passed in once gaps are filled.
        bar->SetSegments(PartitionBar::FillGaps(bars[i].end, std::move(bars[i].segments), 4096, 512));
        if (i == 0) bar->SetSelected(bar->Segments().size() > 2 ? 2 : -1);
        if (i == 2) bar->SetBarHeight(36);
        made.push_back(bar);
    }
    partitionStatus = AddCaption(card, UiText(std::wstring()));
    // A second loop, because the status caption has to stand below the bars and so is made after
    // them. The handlers write to that caption, and each looks up the segment in its own bar when
    // it runs.
    for (PartitionBar* bar : made) {
        bar->onSelect = [this, bar](int index) {
            if (index < 0 || static_cast<std::size_t>(index) >= bar->Segments().size()) return;
            const PartitionSegment& segment = bar->Segments()[static_cast<std::size_t>(index)];
            partitionStatus->SetText(UiText(app::TrFormat("ui.gallery.part.selected", {segment.label, segment.detail})));
        };
    }
    // Calls the handler directly so that the caption describes the first bar's preselected segment
    // from the start. The handler's range check covers a bar with fewer than three segments, for
    // which nothing was preselected either.
    made[0]->onSelect(2);
}

void GalleryRoot::BuildCompare(Stack* column) {
    Card* card = AddSection(column, "ui.gallery.section.compare");
    compareSummary = AddCaption(card, UiText(std::wstring()));
    compareTable = Add<CompareTable>(card);
    compareTable->SetHeaders(UiText("ui.gallery.compare.field"), UiText("ui.gallery.compare.primary"),
                             UiText("ui.gallery.compare.backup"));
    compareTable->onSelect = [this](int index) {
        const std::vector<BootField>& fields = BootSectorFields();
        // RefreshCompare makes one row per field in the order of BootSectorFields, so a row index
        // can be used as a field index. Changing the order or leaving out rows there would make
        // this select the wrong bytes.
        if (index < 0 || static_cast<std::size_t>(index) >= fields.size() || compareHex == nullptr) return;
        compareHex->SelectOffset(fields[static_cast<std::size_t>(index)].offset);
    };
    // Needs both the summary label and the table to exist already: without the table it returns at
    // once, and without the label the count of differences would not be shown.
    RefreshCompare();
    compareTable->SetSelected(compareTable->Rows().size() >= 5 ? 4 : -1);
    compareTable->Invalidate();
}

// Decodes both copies field by field into rows of text. It runs again after a language change
// because the field names are translated strings stored in the rows.
void GalleryRoot::RefreshCompare() {
    if (compareTable == nullptr) return;
    std::vector<CompareRow> rows;
    int differing = 0;
    for (const BootField& field : BootSectorFields()) {
        CompareRow row;
        row.field = app::Tr(field.key);
        row.first = FieldValueText(bootBytes_, field);
        row.second = FieldValueText(backupBytes_, field);
        // The decoded texts are compared, not the raw bytes, so a row is marked exactly when the
        // reader sees two different values.
        row.differs = row.first != row.second;
        differing += row.differs ? 1 : 0;
        rows.push_back(std::move(row));
    }
    // The selection is read before the rows are replaced and put back afterwards, so a refresh
    // does not lose it. An index past the new end becomes -1, and a selection of -1 passes through
    // unchanged.
    const int selected = compareTable->Selected();
    compareTable->SetRows(std::move(rows));
    compareTable->SetSelected(selected < static_cast<int>(compareTable->Rows().size()) ? selected : -1);
    compareTable->Invalidate();
    if (compareSummary != nullptr) {
        compareSummary->SetText(UiText(app::TrFormat("ui.gallery.compare.summary", {std::to_wstring(differing)})));
    }
}

void GalleryRoot::BuildFormats() {
    if (formatsList == nullptr) return;
    // The method runs again on each language change, so the old lines have to go first or the list
    // would double.
    formatsList->ClearChildren();
    // The samples belong together: a disk of 120127488 sectors has 120127487 as its last sector,
    // and 120127488 * 512 gives the 61505273856 bytes used for the offset and the size. The sector
    // map caption uses the same size.
    const std::vector<std::pair<const char*, std::wstring>> lines = {
        {"ui.gallery.format.sector", app::FormatCount(120127487ULL)},
        {"ui.gallery.format.offset", FormatOffset(446, true, 8) + L"   " + FormatOffset(61505273856ULL, false, 0)},
        {"ui.gallery.format.size", FormatSizeAndBytes(61505273856ULL)},
        {"ui.gallery.format.bytes", Joined({FormatBytes(1), FormatBytes(512)})},
        {"ui.gallery.format.speed", Joined({FormatSpeed(186400000.0), FormatSpeed(912.0)})},
        {"ui.gallery.format.duration",
         Joined({FormatDuration(45), FormatDuration(200), FormatDuration(7500), FormatDuration(266400)})},
        {"ui.gallery.format.percent", Joined({FormatPercent(0.62), FormatPercent(0.004), FormatPercent(1.0)})},
    };
    for (const auto& [key, value] : lines) {
        auto* row = Add<HStack>(formatsList);
        row->SetSpacing(12);
        Add<Label>(row, UiText(key), TextStyle::Body, ColorId::TextSecondary);
        Add<Label>(row, UiText(value), TextStyle::Body, ColorId::TextPrimary, ChildLayout::Flex(1))->AlignEnd();
    }
}

void GalleryRoot::BuildHex(Stack* body) {
    Card* card = AddSection(body, "ui.gallery.section.hex");
    AddCaption(card, UiText("ui.gallery.hex.mbr"));
    auto* row = Add<HStack>(card);
    row->SetSpacing(8);
    auto* box = Add<TextBox>(row, UiText("ui.gallery.hex.goto"), std::wstring(), ChildLayout::Flex(1));
    Button* go = Add<Button>(row, UiText("ui.gallery.hex.go"), ButtonStyle::Secondary);
    // Enter and Go share one action, which reads the box's current text.
    box->onSubmit = [this, box](const std::wstring&) { GoToOffset(box->Text()); };
    go->onClick = [this, box] { GoToOffset(box->Text()); };
    mbrHex = Add<HexView>(card, ChildLayout::Fixed(260));
    mbrHex->SetSource(&mbrSample);
    // Each entry gives offset and length within the 512-byte sector. The first partition entry
    // covers 446 to 461, so the second starts at 462; the signature takes the last two bytes, 510
    // and 511.
    mbrHex->SetHighlights({{440, 4, ColorId::Chart1, app::Tr("ui.gallery.hex.field.signature")},
                           {446, 16, ColorId::Chart2, app::TrFormat("ui.gallery.hex.field.entry", {L"1"})},
                           {462, 16, ColorId::Chart3, app::TrFormat("ui.gallery.hex.field.entry", {L"2"})},
                           {510, 2, ColorId::Chart5, app::Tr("ui.gallery.hex.field.boot_signature")}});
    mbrHex->SelectOffset(446);

    AddCaption(card, UiText("ui.gallery.hex.compare"));
    compareHex = Add<HexView>(card, ChildLayout::Fixed(200));
    compareHex->SetSource(&bootSector);
    compareHex->SetCompareSource(&backupBootSector);
    // The highlights and selections for this view still use offsets counted from the start of the
    // sector; this base is not added to them.
    compareHex->SetBaseOffset(0x100000);
    static constexpr std::array<ColorId, 6> kFieldColors = {ColorId::Chart1, ColorId::Chart2, ColorId::Chart3,
                                                            ColorId::Chart4, ColorId::Chart6, ColorId::Chart8};
    std::vector<HexHighlight> fields;
    const std::vector<BootField>& list = BootSectorFields();
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The colours repeat after six fields, so field 6 gets the first colour again. The divisor
        // must equal the size of the colour array, or the index could run past its end.
        fields.push_back({list[i].offset, list[i].length, kFieldColors[i % 6], app::Tr(list[i].key)});
    }
    compareHex->SetHighlights(std::move(fields));
    compareHex->SelectOffset(40);

    AddCaption(card, UiText("ui.gallery.hex.big"));
    auto* big = Add<HexView>(card, ChildLayout::Fixed(150));
    big->SetSource(&bigDisk);
    // Starts 40 bytes before the end of the source, so the view opens on the largest offsets it
    // has to display.
    big->SelectOffset(BigDiskSource::kSize - 40);
}

// Parses the text first and touches the view only on success; text that is not a number raises a
// warning toast and leaves the selection where it was.
void GalleryRoot::GoToOffset(const std::wstring& text) {
    std::uint64_t offset = 0;
    if (!ParseNumber(text, &offset)) {
        ShowToast(app::Tr("ui.gallery.hex.bad_offset"), 2);
        return;
    }
    if (mbrHex != nullptr) mbrHex->SelectOffset(offset);
}

void GalleryRoot::BuildSectorMap(Stack* column) {
    Card* card = AddSection(column, "ui.gallery.section.sectormap");
    sectorMapCaption = AddCaption(card, UiText(std::wstring()));
    auto* map = Add<SectorMap>(card);
    map->SetExtent(0, 120127488ULL);
    map->SetRuns(MakeSampleSectorMap(0.62));
    auto* small = Add<SectorMap>(card, ChildLayout::Fixed(64));
    small->SetCellSize(14);
    small->SetShowLegend(false);
    small->SetExtent(0, 96);
    // Each run gives start, length and state, and each starts where the one before ends: 0 + 40 =
    // 40, 40 + 2 = 42, 42 + 6 = 48. The last ends at 68 of 96, so the remaining 28 sectors have no
    // run.
    small->SetRuns({{0, 40, SectorState::Good}, {40, 2, SectorState::Bad}, {42, 6, SectorState::Skipped},
                    {48, 20, SectorState::Good}});
    UpdateSectorMapCaption();
}

// Sets the caption from fixed sample numbers, both at build time and after a language change. The
// share 0.62 must match the one that BuildSectorMap passes to its sample map.
void GalleryRoot::UpdateSectorMapCaption() {
    if (sectorMapCaption == nullptr) return;
    sectorMapCaption->SetText(UiText(app::TrFormat("ui.gallery.sectormap.caption",
                                                   {app::FormatSize(61505273856ULL), FormatPercent(0.62),
                                                    FormatSpeed(186400000.0), FormatDuration(140)})));
}

void GalleryRoot::BuildPreview(Stack* body) {
    Card* card = AddSection(body, "ui.gallery.section.split");
    AddCaption(card, UiText("ui.gallery.split.hint"));
    auto* split = Add<SplitPane>(card, ChildLayout::Fixed(340));
    split->minFirst = 240;
    split->minSecond = 280;
    split->SetRatio(0.4f);
    auto* files = split->SetFirst<TreeList>();
    files->SetShowChecks(false);
    files->SetColumns({TreeColumn{UiText("ui.gallery.tree.col.name"), 1, true, 140, 0, 0, false},
                       TreeColumn{UiText("ui.gallery.tree.col.size"), 90, false, 60, 2, 0, false}});
    files->SetSource(&fileList);
    auto* pane = split->SetSecond<PreviewPane>();
    // Attached before the first row is selected below, so that this first selection can already
    // reach the preview. A node without a file leaves the pane showing what it had.
    files->onSelect = [this, pane](std::int64_t, std::uint64_t node) {
        if (MemoryPreviewSource* file = fileList.File(node)) pane->SetSource(file);
    };
    if (files->Model().RowCount() > 0) {
        files->Model().SelectRow(0);
        files->NotifySelection();
        files->EnsureRowVisible(0);
        files->Invalidate();
    }
    auto* pair = Add<HStack>(card, ChildLayout::Fixed(240));
    pair->SetSpacing(16);
    pair->crossAlign = CrossAlign::Stretch;
    // These two panes use the same source objects as the file list above, so one source can be
    // shown by two panes at once.
    Add<PreviewPane>(pair, ChildLayout::Flex(1))->SetSource(&textFile);
    Add<PreviewPane>(pair, ChildLayout::Flex(1))->SetSource(&dataFile);
}

void GalleryRoot::BuildTree(Stack* body) {
    Card* card = AddSection(body, "ui.gallery.section.tree");
    HStack* row = AddRow(card);
    row->wrap = false;
    Button* expand = Add<Button>(row, UiText("ui.gallery.tree.expand_all"), ButtonStyle::Secondary, IconId::ChevronDown);
    Button* collapse = Add<Button>(row, UiText("ui.gallery.tree.collapse_all"), ButtonStyle::Secondary, IconId::ChevronUp);
    selectAll = Add<CheckBox>(row, UiText("ui.gallery.tree.select_all"), CheckState::Unchecked);
    row->AddStretch(1);
    treeStatus = Add<Label>(row, UiText(std::wstring()), TextStyle::Body, ColorId::TextSecondary);

    tree = Add<TreeList>(card, ChildLayout::Fixed(380));
    tree->SetColumns({TreeColumn{UiText("ui.gallery.tree.col.name"), 1, true, 200, 0, 0, false},
                      TreeColumn{UiText("ui.gallery.tree.col.risk"), 110, false, 80, 0, 1, false},
                      TreeColumn{UiText("ui.gallery.tree.col.count"), 90, false, 60, 2, 0, false},
                      TreeColumn{UiText("ui.gallery.tree.col.size"), 110, false, 80, 2, 0, true}});
    tree->SetSource(&treeSource);
    TreeRowModel& model = tree->Model();
    // The ids of the two groups carry the group number above the lower 32 bits: 4294967296 and
    // 8589934592. Both are opened so that the tree does not start out as a bare list of groups.
    for (std::uint64_t group : {std::uint64_t{1} << 32, std::uint64_t{2} << 32}) {
        if (model.InsertExpanded(group)) model.Rebuild();
    }
    // Picks the third row, or the last one when there are fewer: with two rows the index is min(2,
    // 1) = 1. An empty model is left without a selection, since the index would be -1.
    if (model.RowCount() > 0) model.SelectRow(std::min<std::int64_t>(2, model.RowCount() - 1));
    tree->Refresh();

    expand->onClick = [this] {
        TreeRowModel& rows = tree->Model();
        TreeDataSource* source = rows.Source();
        if (source == nullptr) return;
        // Walks the whole tree from the root, node 0, with a stack of its own instead of
        // recursion, so depth costs no call stack. Leaves are skipped; nodes already open are
        // still pushed, because their descendants may be closed. The rows are rebuilt once at the
        // end and not per node.
        std::vector<std::uint64_t> stack = {0};
        while (!stack.empty()) {
            const std::uint64_t node = stack.back();
            stack.pop_back();
            const std::uint64_t count = source->ChildCount(node);
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::uint64_t child = source->ChildAt(node, i);
                if (source->ChildCount(child) == 0) continue;
                rows.InsertExpanded(child);
                stack.push_back(child);
            }
        }
        rows.Rebuild();
        // The number of rows has changed, so the current position is handed to the tree again to
        // be applied to the new content. The status line counts rows as well and is renewed next.
        tree->UpdateScroll(tree->ScrollPosition());
        UpdateTreeStatus();
    };
    collapse->onClick = [this] {
        tree->Model().ClearExpanded();
        tree->Model().Rebuild();
        tree->UpdateScroll(tree->ScrollPosition());
        UpdateTreeStatus();
    };
    // Both Unchecked and Partial count as clearing the ticks; only Checked ticks the whole tree.
    selectAll->onChange = [this](CheckState state) { tree->CheckAll(state == CheckState::Checked); };
    tree->onCheckChanged = [this] { UpdateTreeStatus(); };
    // The column argument is ignored because the order is by size in any case. The source reorders
    // its own data, and Refresh is then needed for the tree to show it.
    tree->onSort = [this](int, bool ascending) {
        treeSource.SortBySize(ascending);
        tree->Refresh();
    };
    tree->onContextMenu = [this](std::uint64_t, std::uint64_t, PointF point) {
        WidgetHost* h = Host();
        if (h == nullptr) return;
        h->ShowContextMenu(point,
                           {{app::Tr("ui.gallery.menu.open"), 1, true, false},
                            {app::Tr("ui.gallery.menu.recover"), 2, true, false}},
                           [](int) {});
    };
    // Comes last because the text counts the visible rows, which depend on the groups opened
    // above, and because the label, tree and check box must exist.
    UpdateTreeStatus();
}

void GalleryRoot::UpdateTreeStatus() {
    if (tree == nullptr || treeStatus == nullptr) return;
    const TreeTotals totals = tree->Model().RootTotals();
    const auto rows = static_cast<std::uint64_t>(tree->Model().RowCount());
    treeStatus->SetText(UiText(app::TrFormat(
        "ui.gallery.tree.status",
        {app::FormatCount(totals.checked), app::FormatCount(totals.checkable), app::FormatCount(rows)})));
    // Zero ticked items is tested first so that a tree with nothing to tick, 0 of 0, reads as
    // unchecked and not as checked. Otherwise 3 of 10 gives the partial state and 10 of 10 the
    // checked one.
    const CheckState state = totals.checked == 0                  ? CheckState::Unchecked
                             : totals.checked < totals.checkable ? CheckState::Partial
                                                                  : CheckState::Checked;
    // The box is written and redrawn only when its state really differs. This method also runs
    // after changes that the box itself started, when there is usually nothing left to set.
    if (selectAll != nullptr && selectAll->State() != state) {
        selectAll->SetState(state);
        selectAll->Invalidate();
    }
}

// The base class goes first and passes the change on; the calls after it renew texts that were
// stored as finished strings. A new widget whose text is built with Tr, TrFormat or a formatter
// needs its refresh added here.
void GalleryRoot::OnLanguageChanged() {
    VStack::OnLanguageChanged();
    if (onTitleChanged) onTitleChanged();
    UpdateTreeStatus();
    RefreshCompare();
    BuildFormats();
    UpdateSectorMapCaption();
    if (percentRing != nullptr) percentRing->SetText(UiText(FormatPercent(0.62)));
}

std::optional<std::wstring> StagingWord(std::optional<std::wstring> value) {
    // Windows answers an empty variable as it answers an unset one; the same here on every
    // platform, so that "VELMORA_GALLERY_OVERLAYS=" stages nothing and keeps the full picture.
    if (value && value->empty()) return std::nullopt;
    // A word of 16 characters or more comes back as a present but empty string, which differs from
    // the absent value returned above and matches none of the words StageOverlays knows. The order
    // of the two checks matters: reversed, such a word would become absent.
    if (value && value->size() >= 16) value->clear();
    return value;
}

// Puts overlays on screen without a click: "dialog" shows two toasts and the danger dialog, "menu"
// opens the combo list and shows an error toast. Any other word, like a missing host, does
// nothing.
void GalleryRoot::StageOverlays(std::wstring_view word) {
    WidgetHost* h = Host();
    if (h == nullptr) return;
    if (word == L"dialog") {
        h->ShowToast(app::Tr("ui.gallery.toast.success.text"), 1);
        h->ShowToast(app::Tr("ui.gallery.toast.warning.text"), 2);
        ShowDangerDialog();
    } else if (word == L"menu") {
        if (menuCombo != nullptr) menuCombo->Open();
        h->ShowToast(app::Tr("ui.gallery.toast.error.text"), 3);
    }
}

// Brings the search box into view with a margin of 8, then fills and focuses it. It works from the
// current bounds, so the page must have been laid out before the call.
void GalleryRoot::FocusSearchBox() {
    if (searchBox == nullptr || scroll == nullptr) return;
    constexpr float kMargin = 8;
    const RectF view = scroll->bounds;
    const RectF box = searchBox->bounds;
    const double offset = scroll->Offset();
    const float top = view.y + kMargin;
    const float bottom = view.y + view.height - kMargin;
    // Box and view share one coordinate space, so the overlap is added to the current offset. With
    // the view at y 60 and height 600 the limits are 68 and 652: a box at y 20 moves the offset by
    // -48, one from 700 to 732 by +80. A box taller than the space is aligned to the top.
    if (box.height > bottom - top || box.y < top) {
        scroll->ScrollTo(offset + (box.y - top), false);
    } else if (box.y + box.height > bottom) {
        scroll->ScrollTo(offset + (box.y + box.height - bottom), false);
    }
    searchBox->SetText(L"IMG_20");
    if (WidgetHost* h = Host()) h->SetFocus(searchBox);
}

}  // namespace velmora::ui::gallery
