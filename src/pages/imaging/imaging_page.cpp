/*
 * Builds the widgets of the imaging page and keeps its setup side in step with the app-wide
 * source, the settings and the language. The setup part and the run card are built once into the
 * same scrolled column, and the phase decides what the page accepts. Edits of the range ask for a
 * new target check. A source that changes during a run or behind a hidden page is marked stale and
 * taken up later. Callbacks that may outlive the page hold its alive token weakly.
 */
#include "pages/imaging/imaging_page.h"

#include <utility>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/path.h"
#include "core/settings.h"
#include "engine/io/open_source.h"
#include "pages/imaging/imaging_widgets.h"
#include "pages/pick_app_source.h"
#include "pages/write_road.h"
#include "platform/system.h"
#include "platform/unicode/utf.h"
#include "shell/source_hub.h"
#include "ui/dialog_types.h"
#include "ui/formatters.h"
#include "ui/widgets/button.h"
#include "ui/widgets/info_bar.h"
#include "ui/widgets/label.h"
#include "ui/widgets/pickers.h"
#include "ui/widgets/scroll_view.h"
#include "ui/widgets/sector_map.h"
#include "ui/widgets/stack.h"
#include "ui/widgets/text_box.h"

namespace velmora::pages::imaging {

using engine::image::ImageCheck;
using engine::image::ImageOptions;
using engine::image::ImageStatus;
using engine::io::BlockDevice;
using ui::ChildLayout;
using ui::ColorId;
using ui::IconId;
using ui::TextStyle;
using detail::ShowIf;

namespace {

// Shutdown waits this long for the imaging thread; a read stuck in a dying disk keeps its
// thread, whose results then go nowhere.
constexpr std::uint64_t kShutdownWaitNs = 3'000'000'000ull;

ui::Label* AddLabel(ui::Widget* parent, ui::UiText text, TextStyle style, ColorId colour) {
    return ui::Add<ui::Label>(parent, std::move(text), style, colour);
}

ui::Card* AddCard(ui::VStack* parent) {
    auto* card = ui::Add<ui::Card>(parent);
    card->SetSpacing(8);
    return card;
}

}  // namespace

ui::Label* AddWrappedLabel(ui::Widget* parent, ui::UiText text) {
    auto* label = AddLabel(parent, std::move(text), TextStyle::Caption, ColorId::TextSecondary);
    if (label != nullptr) {
        label->SetWrap();
        label->RequestLayout();
    }
    return label;
}

// The member services is declared before job, so job is built from the createImage that already
// sits in it; pageServices has been moved from by then. Swapping the two members in the class
// would break this.
ImagingPage::ImagingPage(ImagingPageServices pageServices)
    : services(std::move(pageServices)), job(services.createImage) {
    // Comes before the refreshes below, which write to the widgets made here.
    Build();
    std::weak_ptr<int> weak = alive;
    // The token is held weakly: a notice that arrives after the destructor has dropped it does
    // nothing.
    sourceSubscription = app::SourceHub::Get().Subscribe([this, weak] {
        if (weak.lock()) OnSourceChanged();
    });
    hintText = app::Tr("imaging.hint.choose_source");
    RefreshSetup();
    RefreshRun();
    RequestLayout();
    Invalidate();
}

ImagingPage::~ImagingPage() {
    // Comes first, so that no source change is delivered to a page that is being taken apart.
    app::SourceHub::Get().Unsubscribe(sourceSubscription);
    // Not awaited: the thread ends on its own, and its post-backs find the token gone.
    job.Cancel();
    alive.reset();
}

void ImagingPage::Build() {
    scroll = ui::Add<ui::ScrollView>(this);
    auto* content = scroll->SetContent<ui::VStack>();
    content->SetPadding(24);
    content->SetSpacing(12);
    auto* header = ui::Add<ui::HStack>(content);
    header->SetSpacing(12);
    AddLabel(header, "imaging.title", TextStyle::Title, ColorId::TextPrimary);
    header->AddStretch(1);
    chooseButton = ui::Add<ui::Button>(header, ui::UiText("imaging.source.choose"), ui::ButtonStyle::Secondary,
                                       IconId::Drive);
    chooseButton->onClick = [this] { PickSource(); };
    AddWrappedLabel(content, "imaging.subtitle");
    noSourceBar = ui::Add<ui::InfoBar>(content, ui::InfoKind::Info, ui::UiText("imaging.source.none.title"),
                                       ui::UiText("imaging.source.none.message"));
    noSourceBar->SetAction("imaging.source.choose", [this] { PickSource(); });
    noSourceBar->SetVisible(false);
    stoppedNotice = ui::Add<ui::InfoBar>(content, ui::InfoKind::Info, ui::UiText("imaging.notice.stopped.title"),
                                         ui::UiText(std::wstring()));
    stoppedNotice->SetClosable();
    // Closing the bar drops the text too, so the page keeps no stop notice that the user has put
    // away.
    stoppedNotice->onClose = [this] { noticeText.clear(); };
    stoppedNotice->SetVisible(false);
    BuildSetup(content);
    BuildRun(content);
}

void ImagingPage::BuildSetup(ui::VStack* content) {
    setupPart = ui::Add<ui::VStack>(content);
    setupPart->SetSpacing(12);

    sourceCard = AddCard(setupPart);
    AddLabel(sourceCard, "imaging.section.source", TextStyle::BodyStrong, ColorId::TextPrimary);
    sourceDescription = AddLabel(sourceCard, ui::UiText(std::wstring()), TextStyle::Body, ColorId::TextSecondary);
    sourceDescription->SetWrap();
    rangeToggle = ui::Add<ui::Toggle>(sourceCard, ui::UiText("imaging.range.custom"), false);
    // The range decides how many bytes the image takes, so switching it calls for a new target
    // check, as does an edit in either box below.
    rangeToggle->onChange = [this](bool) {
        RefreshSetup();
        RequestCheck();
    };
    auto* row = ui::Add<ui::HStack>(sourceCard);
    row->SetSpacing(8);
    row->wrap = true;
    rangeRow = row;
    AddLabel(row, "imaging.range.first", TextStyle::Body, ColorId::TextSecondary);
    firstSectorBox = ui::Add<ui::TextBox>(row, ui::UiText(), std::wstring(L"0"));
    firstSectorBox->SetMinWidth(140);
    firstSectorBox->onChange = [this](const std::wstring&) { RequestCheck(); };
    AddLabel(row, "imaging.range.count", TextStyle::Body, ColorId::TextSecondary);
    // Empty until ApplySource fills in the sector count of a device.
    sectorCountBox = ui::Add<ui::TextBox>(row, ui::UiText(), std::wstring());
    sectorCountBox->SetMinWidth(140);
    sectorCountBox->onChange = [this](const std::wstring&) { RequestCheck(); };
    rangeLabel = AddLabel(row, ui::UiText(std::wstring()), TextStyle::Caption, ColorId::TextSecondary);

    auto* targetCard = AddCard(setupPart);
    AddLabel(targetCard, "imaging.section.target", TextStyle::BodyStrong, ColorId::TextPrimary);
    auto* targetRow = ui::Add<ui::HStack>(targetCard);
    targetRow->SetSpacing(8);
    targetBox = ui::Add<ui::TextBox>(targetRow, ui::UiText("imaging.target.placeholder"), std::wstring(),
                                     ChildLayout::Flex(1));
    targetBox->onChange = [this](const std::wstring&) { OnTargetEdited(); };
    browseButton = ui::Add<ui::Button>(targetRow, ui::UiText("common.browse"), ui::ButtonStyle::Secondary,
                                       IconId::FolderOpen);
    browseButton->onClick = [this] { Browse(); };
    targetHint = AddLabel(targetCard, ui::UiText(std::wstring()), TextStyle::Caption, ColorId::TextSecondary);
    targetHint->SetWrap();

    auto* optionsCard = AddCard(setupPart);
    AddLabel(optionsCard, "imaging.section.options", TextStyle::BodyStrong, ColorId::TextPrimary);
    sha256Toggle = ui::Add<ui::Toggle>(optionsCard, ui::UiText("imaging.option.sha256"), true);
    AddWrappedLabel(optionsCard, "imaging.option.sha256.hint");
    badDiskToggle = ui::Add<ui::Toggle>(optionsCard, ui::UiText("imaging.option.bad_disk"), false);
    // Unlike the range controls, this refreshes the setup without asking for a new target check.
    badDiskToggle->onChange = [this](bool) { RefreshSetup(); };
    AddWrappedLabel(optionsCard, "imaging.option.bad_disk.hint");

    auto* startRow = ui::Add<ui::HStack>(setupPart);
    startRow->SetSpacing(12);
    startNote = AddLabel(startRow, "imaging.start.note", TextStyle::Caption, ColorId::TextSecondary);
    startNote->SetWrap();
    // The note takes the free width, which keeps the start button at the end of the row.
    startRow->SetChildLayout(startNote, ChildLayout::Flex(1));
    startButton = ui::Add<ui::Button>(startRow, ui::UiText("imaging.start"), ui::ButtonStyle::Primary, IconId::Disc);
    startButton->minWidth = 150;
    startButton->onClick = [this] { Start(); };
}

void ImagingPage::BuildRun(ui::VStack* content) {
    // The labels of this card start empty: RefreshRun writes them from the phase and the status,
    // and hides the whole card during setup.
    runCard = AddCard(content);
    runCard->SetSpacing(12);
    auto* titleRow = ui::Add<ui::HStack>(runCard);
    titleRow->SetSpacing(8);
    runTitle = AddLabel(titleRow, ui::UiText(std::wstring()), TextStyle::Body, ColorId::TextSecondary);
    runTitle->SetWrap();
    titleRow->SetChildLayout(runTitle, ChildLayout::Flex(1));
    titleRow->AddSpacer(8);
    pauseButton = ui::Add<ui::Button>(titleRow, ui::UiText("imaging.run.pause"), ui::ButtonStyle::Secondary,
                                      IconId::Pause);
    pauseButton->minWidth = 112;
    // One button serves both directions: PauseOrResume looks at the phase, and RefreshRun swaps
    // the text and the icon to match.
    pauseButton->onClick = [this] { PauseOrResume(); };
    stopButton = ui::Add<ui::Button>(titleRow, ui::UiText("common.stop"), ui::ButtonStyle::Secondary, IconId::Stop);
    stopButton->minWidth = 112;
    stopButton->onClick = [this] { Stop(); };

    auto* statusRow = ui::Add<ui::HStack>(runCard);
    statusRow->SetSpacing(16);
    // 80 DIPs: at 64 the ring's text box is too narrow for "100 %" in the ring's own type size.
    ring = ui::Add<ui::ProgressRing>(statusRow, 80.0f);
    auto* lines = ui::Add<ui::VStack>(statusRow, ChildLayout::Flex(1));
    lines->SetSpacing(2);
    statusLabel = AddLabel(lines, ui::UiText(std::wstring()), TextStyle::Subtitle, ColorId::TextPrimary);
    detailsLabel = AddLabel(lines, ui::UiText(std::wstring()), TextStyle::Caption, ColorId::TextSecondary);
    detailsLabel->SetWrap();
    progressBar = ui::Add<ui::ProgressBar>(runCard);
    sectorMap = ui::Add<ui::SectorMap>(runCard, ChildLayout::Fixed(252));
    // Success is just the starting look; RefreshRun sets kind, title and message once the run has
    // finished.
    resultBar = ui::Add<ui::InfoBar>(runCard, ui::InfoKind::Success, ui::UiText("imaging.result.ok.title"),
                                     ui::UiText(std::wstring()));
    digestLabel = AddLabel(runCard, ui::UiText(std::wstring()), TextStyle::Monospace, ColorId::TextSecondary);
    digestLabel->SetWrap();
    auto* row = ui::Add<ui::HStack>(runCard);
    row->SetSpacing(8);
    row->wrap = true;
    resultRow = row;
    useButton = ui::Add<ui::Button>(row, ui::UiText("imaging.result.use"), ui::ButtonStyle::Primary, IconId::Search);
    useButton->onClick = [this] { UseImage(); };
    openLocationButton = ui::Add<ui::Button>(row, ui::UiText("common.open_location"), ui::ButtonStyle::Secondary,
                                             IconId::FolderOpen);
    openLocationButton->onClick = [this] { OpenLocation(); };
    newImageButton = ui::Add<ui::Button>(row, ui::UiText("imaging.result.new"), ui::ButtonStyle::Secondary);
    newImageButton->onClick = [this] { NewImage(); };
}

// The map read, the large sector map pictures and the opening of a finished image go through here,
// so a runner given in the services takes them over together.
void ImagingPage::PostWork(std::function<void()> task) {
    (services.runner != nullptr ? *services.runner : app::TaskRunner::Instance()).Post(std::move(task));
}

// New texts can change the height of wrapped labels, so a repaint without a layout could draw them
// in their old places.
void ImagingPage::RequestRepaint() {
    RequestLayout();
    Invalidate();
}

void ImagingPage::Arrange() {
    scroll->bounds = bounds;
    // Must come before the sector map update, which reads the cell count that results from the new
    // bounds.
    scroll->Arrange();
    // A grid of another size (the window resized, the run card shown) needs runs made for it.
    if (phase != Phase::Setup) UpdateSectorMap();
}

void ImagingPage::OnLanguageChanged() {
    Widget::OnLanguageChanged();
    // The hint is a translated string: rebuild it in the new language.
    if (!demo && phase == Phase::Setup) RequestCheck();
    // Needed in the run phases as well, where no check is made: RefreshRun builds its texts from
    // translated strings.
    Refresh();
}

// A paused run is not busy, since its thread has ended. The answer turns false slightly before
// OnFinished changes the phase, because the job clears its running flag before it calls back.
bool ImagingPage::IsBusy() { return !demo && job.IsRunning(); }

// Blocks the UI thread for at most about 3 s (3,000,000,000 ns) and goes on whether or not the run
// has ended by then.
void ImagingPage::Shutdown() { job.CancelAndWait(kShutdownWaitNs); }

void ImagingPage::OnShow() {
    shown = true;
    // Read on showing, so a change of the setting takes effect when the user comes back to the
    // page.
    const bool expert = app::GetSettings().expertMode;
    const bool changed = expert != expertMode;
    expertMode = expert;
    // sourceStale starts out true, so the first showing takes the hub's source. ApplySource
    // refreshes and checks by itself, which covers a changed expert mode too.
    if (sourceStale && !demo && phase == Phase::Setup) {
        ApplySource(app::SourceHub::Get().source);
    } else if (changed) {
        Refresh();
        RequestCheck();
    }
}

void ImagingPage::OnSourceChanged() {
    if (demo) return;
    // The change is noted, not applied: OnShow or BackToSetup fetches whatever source the hub
    // holds by then, so several changes in between cost one update.
    if (!shown || phase != Phase::Setup) {
        sourceStale = true;
        return;
    }
    ApplySource(app::SourceHub::Get().source);
}

// A null device is accepted and leaves the page without a source; the range boxes then keep their
// old texts.
void ImagingPage::ApplySource(std::shared_ptr<BlockDevice> device) {
    sourceStale = false;
    source = std::move(device);
    if (source) {
        firstSectorBox->SetText(L"0");
        // Whole sectors: a range may end only at a sector's end, so a partial last sector would
        // make the filled-in count an error the moment the range is turned on.
        const std::uint64_t whole = source->Size() / SectorSizeOf(source.get());
        // With 512-byte sectors a 1,300-byte file gives 2 here. A 300-byte file has no whole
        // sector, so SectorCountOf supplies the number instead.
        sectorCountBox->SetText(std::to_wstring(whole != 0 ? whole : SectorCountOf(*source)));
    }
    // A range typed for the previous device says nothing about this one, so it is off before the
    // check is asked for.
    rangeToggle->SetOn(false);
    RequestCheck();
    Refresh();
}

void ImagingPage::Refresh() {
    RefreshSetup();
    RefreshRun();
    // During setup RefreshRun returns before its own repaint request, so this one is needed.
    RequestRepaint();
}

void ImagingPage::PickSource() {
    ui::WidgetHost* host = Host();
    // The source belongs to the setup: while a run is going, paused or finished, the button does
    // nothing.
    if (host == nullptr || demo || phase != Phase::Setup) return;
    // The choice comes back through the app-wide source.
    PickAppSource(*host, alive, services.pickerDisks);
}

}  // namespace velmora::pages::imaging
