#include "pages/imaging/imaging_page.h"

#include <utility>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/path.h"
#include "core/settings.h"
#include "engine/io/open_source.h"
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

namespace {

// Shutdown waits this long for the imaging thread; a read stuck in a dying disk keeps its
// thread, whose results then go nowhere.
constexpr std::uint64_t kShutdownWaitNs = 3'000'000'000ull;

void ShowIf(ui::Widget* widget, bool value) {
    if (widget != nullptr && widget->visible != value) widget->SetVisible(value);
}
void EnableIf(ui::Widget* widget, bool value) {
    if (widget != nullptr && widget->enabled != value) widget->SetEnabled(value);
}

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

ImagingPage::ImagingPage(ImagingPageServices pageServices)
    : services(std::move(pageServices)), job(services.createImage) {
    Build();
    std::weak_ptr<int> weak = alive;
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
    badDiskToggle->onChange = [this](bool) { RefreshSetup(); };
    AddWrappedLabel(optionsCard, "imaging.option.bad_disk.hint");

    auto* startRow = ui::Add<ui::HStack>(setupPart);
    startRow->SetSpacing(12);
    startNote = AddLabel(startRow, "imaging.start.note", TextStyle::Caption, ColorId::TextSecondary);
    startNote->SetWrap();
    startRow->SetChildLayout(startNote, ChildLayout::Flex(1));
    startButton = ui::Add<ui::Button>(startRow, ui::UiText("imaging.start"), ui::ButtonStyle::Primary, IconId::Disc);
    startButton->minWidth = 150;
    startButton->onClick = [this] { Start(); };
}

void ImagingPage::BuildRun(ui::VStack* content) {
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

void ImagingPage::PostWork(std::function<void()> task) {
    (services.runner != nullptr ? *services.runner : app::TaskRunner::Instance()).Post(std::move(task));
}

void ImagingPage::RequestRepaint() {
    RequestLayout();
    Invalidate();
}

void ImagingPage::Arrange() {
    scroll->bounds = bounds;
    scroll->Arrange();
}

void ImagingPage::OnLanguageChanged() {
    Widget::OnLanguageChanged();
    // The hint is a translated string: rebuild it in the new language.
    if (!demo && phase == Phase::Setup) RequestCheck();
    Refresh();
}

bool ImagingPage::IsBusy() { return !demo && job.IsRunning(); }

void ImagingPage::Shutdown() { job.CancelAndWait(kShutdownWaitNs); }

void ImagingPage::OnShow() {
    shown = true;
    const bool expert = app::GetSettings().expertMode;
    const bool changed = expert != expertMode;
    expertMode = expert;
    if (sourceStale && !demo && phase == Phase::Setup) {
        ApplySource(app::SourceHub::Get().source);
    } else if (changed) {
        Refresh();
        RequestCheck();
    }
}

void ImagingPage::OnSourceChanged() {
    if (demo) return;
    if (!shown || phase != Phase::Setup) {
        sourceStale = true;
        return;
    }
    ApplySource(app::SourceHub::Get().source);
}

void ImagingPage::ApplySource(std::shared_ptr<BlockDevice> device) {
    sourceStale = false;
    source = std::move(device);
    if (source) {
        firstSectorBox->SetText(L"0");
        // Whole sectors: a range may end only at a sector's end, so a partial last sector would
        // make the filled-in count an error the moment the range is turned on.
        const std::uint64_t whole = source->Size() / SectorSizeOf(source.get());
        sectorCountBox->SetText(std::to_wstring(whole != 0 ? whole : SectorCountOf(*source)));
    }
    rangeToggle->SetOn(false);
    RequestCheck();
    Refresh();
}

void ImagingPage::Refresh() {
    RefreshSetup();
    RefreshRun();
    RequestRepaint();
}

void ImagingPage::PickSource() {
    if (demo || phase != Phase::Setup) return;
    // Sources are chosen on the home page, which lists the disks, volumes and image files; the
    // choice comes back through the app-wide source.
    ui::RequestNavigate("home");
}

// --- Setup ---

void ImagingPage::RefreshSetup() {
    const bool setup = phase == Phase::Setup;
    if (source) {
        chooseButton->SetText(ui::UiText(SourceLabel(*source) + L"  \u25BE"));
    } else {
        chooseButton->SetText(ui::UiText("imaging.source.choose"));
    }
    EnableIf(chooseButton, setup && !demo);
    ShowIf(noSourceBar, !source && setup && !demo);
    stoppedNotice->SetMessage(ui::UiText(noticeText));
    ShowIf(stoppedNotice, setup && !noticeText.empty());
    ShowIf(setupPart, setup);
    ShowIf(sourceCard, source != nullptr);
    if (source) {
        sourceDescription->SetText(ui::UiText(app::TrFormat(
            "imaging.source.summary", {SourceLabel(*source), app::FormatCount(SectorCountOf(*source)),
                                       app::FormatCount(source->SectorSize())})));
    } else {
        sourceDescription->SetText(ui::UiText("imaging.source.none.message"));
    }
    const bool rangeShown = expertMode && source != nullptr;
    ShowIf(rangeToggle, rangeShown);
    ShowIf(rangeRow, rangeShown && rangeToggle->On());
    if (rangeErrorKey != nullptr) {
        rangeLabel->SetText(ui::UiText(rangeErrorKey));
        rangeLabel->SetColor(ColorId::Danger);
    } else if (source && rangeToggle->On()) {
        const SectorRange range = ParseSectorRange(firstSectorBox->Text(), sectorCountBox->Text(), source->Size(),
                                                   SectorSizeOf(source.get()));
        rangeLabel->SetText(ui::UiText(app::TrFormat("imaging.range.size", {app::FormatSize(range.ok ? range.length : 0)})));
        rangeLabel->SetColor(ColorId::TextSecondary);
    } else {
        rangeLabel->SetText(ui::UiText(std::wstring()));
    }
    if (checking) {
        targetHint->SetText(ui::UiText("imaging.hint.checking"));
        targetHint->SetColor(ColorId::TextSecondary);
    } else {
        targetHint->SetText(ui::UiText(hintText));
        const bool good = readiness == Readiness::NewImage || readiness == Readiness::Continue;
        targetHint->SetColor(hintIsError ? ColorId::Danger : good ? ColorId::Success : ColorId::TextSecondary);
    }
    startButton->SetText(ui::UiText(readiness == Readiness::Continue ? "imaging.continue" : "imaging.start"));
    EnableIf(startButton, setup && !checking && !demo &&
                              (readiness == Readiness::NewImage || readiness == Readiness::Continue));
    const bool modeChanged = readiness == Readiness::Continue && badDiskToggle->On() != lastCheck.mapBadDisk;
    startNote->SetText(ui::UiText(modeChanged ? "imaging.start.mode_changed" : "imaging.start.note"));
}

void ImagingPage::SetTargetText(const std::wstring& text) {
    targetBox->SetText(text);
    OnTargetEdited();
}

void ImagingPage::OnTargetEdited() {
    targetPath = TrimTarget(targetBox->Text());
    noticeText.clear();
    RequestCheck();
}

void ImagingPage::Browse() {
    ui::WidgetHost* host = Host();
    if (host == nullptr || demo || phase != Phase::Setup) return;
    std::wstring name = DefaultImageName(source.get());
    std::wstring folder;
    if (!targetPath.empty() && !IsRelativeTarget(targetPath)) {
        const std::wstring full = FullPath(targetPath);
        folder = core::ParentPath(full);
        name = std::wstring(core::FileNamePart(full));
    } else {
        folder = app::GetSettings().recoverDir;
    }
    const ui::PickResult picked =
        ui::PickSaveFile(host->NativeHandle(), name, {{ui::UiText("imaging.picker.image"), L"*.img"}, ui::AllFilesFilter()},
                         folder, ui::UiText("imaging.picker.title"));
    if (!picked.ok) return;
    SetTargetText(picked.path);
}

ImageOptions ImagingPage::MakeOptions(bool resume) const {
    ImageOptions options;
    options.target = FullPath(targetPath);
    options.badDisk = badDiskToggle->On();
    options.sha256 = sha256Toggle->On();
    options.resume = resume;
    if (!resume && expertMode && rangeToggle->On() && source) {
        const SectorRange range = ParseSectorRange(firstSectorBox->Text(), sectorCountBox->Text(), source->Size(),
                                                   SectorSizeOf(source.get()));
        if (range.ok) {
            options.start = range.start;
            options.length = range.length;
        }
    }
    return options;
}

void ImagingPage::RequestCheck() {
    if (phase != Phase::Setup) return;
    ++checkGeneration;
    rangeErrorKey = nullptr;
    if (source && expertMode && rangeToggle->On()) {
        rangeErrorKey = ParseSectorRange(firstSectorBox->Text(), sectorCountBox->Text(), source->Size(),
                                         SectorSizeOf(source.get()))
                            .errorKey;
    }
    // A relative path would land in whatever folder the program runs in: it is refused and
    // named, never resolved silently.
    const bool relative = IsRelativeTarget(targetPath);
    if (source && !targetPath.empty() && rangeErrorKey == nullptr && !relative) {
        checking = true;
        const ImageOptions options = MakeOptions(false);
        std::weak_ptr<int> weak = alive;
        PostWork([this, weak, generation = checkGeneration, device = source, options] {
            ImageCheck check = engine::image::CheckImageJob(device, options);
            bool resumable = false;
            if (check.block == engine::image::BlockReason::TargetExists &&
                check.resume == engine::image::ResumeVerdict::Ok && !check.mapComplete) {
                ImageOptions resume = options;
                resume.start = 0;
                resume.length = 0;
                resume.resume = true;
                check = engine::image::CheckImageJob(device, resume);
                resumable = true;
            }
            PostIfAlive(weak, [this, generation, check = std::move(check), resumable]() mutable {
                OnCheckResult(generation, std::move(check), resumable);
            });
        });
        RefreshSetup();
        return;
    }
    checking = false;
    lastCheck = ImageCheck{};
    readiness = Readiness::NotReady;
    hintIsError = false;
    if (source && rangeErrorKey != nullptr) {
        hintText = app::Tr(rangeErrorKey);
        hintIsError = true;
    } else if (!targetPath.empty() && relative) {
        hintText = app::Tr("imaging.hint.relative");
        hintIsError = true;
    } else if (source) {
        hintText = app::Tr("imaging.hint.choose_target");
    } else {
        hintText = app::Tr("imaging.hint.choose_source");
    }
    RefreshSetup();
    RequestRepaint();
}

void ImagingPage::OnCheckResult(std::uint64_t generation, ImageCheck check, bool resumable) {
    if (generation != checkGeneration) return;
    checking = false;
    lastCheck = std::move(check);
    CheckVerdict verdict = VerdictOf(lastCheck, resumable);
    readiness = verdict.readiness;
    hintText = std::move(verdict.hint);
    hintIsError = verdict.error;
    RefreshSetup();
    RequestRepaint();
}

void ImagingPage::Start() {
    if (phase != Phase::Setup || checking || !source) return;
    if (readiness == Readiness::NewImage) {
        Run(MakeOptions(false));
    } else if (readiness == Readiness::Continue) {
        ImageOptions options = MakeOptions(true);
        options.start = 0;
        options.length = 0;
        Run(std::move(options));
    }
}

// --- Run ---

void ImagingPage::Run(ImageOptions options) {
    std::shared_ptr<BlockDevice> device = phase == Phase::Paused ? runSource : source;
    if (!device) return;
    if (phase == Phase::Setup) {
        runSource = device;
        const bool resume = options.resume;
        runStart = resume ? lastCheck.mapStart : lastCheck.start;
        runLength = resume ? lastCheck.mapLength : lastCheck.length;
        spans = resume ? lastCheck.spans : std::vector<engine::image::MapSpan>();
        status = ImageStatus{};
        status.doneBytes = resume ? lastCheck.doneBytes : 0;
        status.totalBytes = runLength;
        status.badBytes = resume ? lastCheck.badBytes : 0;
        elapsedSeconds = 0;
        const std::uint64_t s = SectorSizeOf(device.get());
        sectorMap->SetExtent(runStart / s, runLength / s + (runLength % s != 0 ? 1 : 0));
        UpdateSectorMap();
    }
    runOptions = options;
    phase = Phase::Running;
    runRequest = RunRequest::None;
    runResult = engine::Result::Ok();
    digest.clear();
    noticeText.clear();
    startTick = platform::TickCount64();
    std::weak_ptr<int> weak = alive;
    const bool started = job.Start(
        device, std::move(options),
        [this, weak](const ImageStatus& report) {
            ImageStatus copy = report;
            PostIfAlive(weak, [this, copy = std::move(copy)]() mutable { OnProgress(std::move(copy)); });
        },
        [this, weak](engine::Result result, std::string message) {
            PostIfAlive(weak, [this, result, message = std::move(message)]() mutable {
                OnFinished(result, std::move(message));
            });
        });
    if (!started) {
        phase = Phase::Finished;
        runResult = engine::Result::Error(engine::ErrorCode::internal);
        startTick = 0;
    }
    Refresh();
}

void ImagingPage::OnProgress(ImageStatus report) {
    if (phase != Phase::Running) return;
    std::shared_ptr<const std::vector<engine::image::MapSpan>> snapshot = std::move(report.spans);
    status = std::move(report);
    if (snapshot) {
        spans = *snapshot;
        UpdateSectorMap();
    }
    RefreshRun();
}

void ImagingPage::OnFinished(engine::Result result, std::string message) {
    if (startTick != 0) {
        elapsedSeconds += (platform::TickCount64() - startTick) / 1000;
        startTick = 0;
    }
    runResult = result;
    const RunRequest request = runRequest;
    runRequest = RunRequest::None;
    std::vector<engine::image::MapSpan> fromMap = engine::image::LoadImageMapSpans(runOptions.target);
    if (!fromMap.empty()) {
        spans = std::move(fromMap);
        UpdateSectorMap();
    }
    if (result.ok()) {
        phase = Phase::Finished;
        digest = std::move(message);
        status.doneBytes = status.totalBytes;
        Refresh();
    } else if (result.code == engine::ErrorCode::cancelled) {
        phase = Phase::Paused;
        if (request == RunRequest::Pause) {
            Refresh();
        } else {
            Stop();
        }
    } else {
        phase = Phase::Finished;
        Refresh();
    }
}

void ImagingPage::PauseOrResume() {
    if (demo) return;
    if (phase == Phase::Paused) {
        ImageOptions options;
        options.target = runOptions.target;
        options.badDisk = runOptions.badDisk;
        options.sha256 = runOptions.sha256;
        options.resume = true;
        Run(std::move(options));
    } else if (phase == Phase::Running && runRequest == RunRequest::None) {
        runRequest = RunRequest::Pause;
        job.Cancel();
        RefreshRun();
    }
}

void ImagingPage::Stop() {
    if (demo) return;
    if (phase == Phase::Running && runRequest != RunRequest::Stop) {
        runRequest = RunRequest::Stop;
        job.Cancel();
        RefreshRun();
    } else if (phase == Phase::Paused) {
        noticeText = app::TrFormat("imaging.notice.stopped",
                                   {app::FormatSize(status.doneBytes), app::FormatSize(status.totalBytes)});
        BackToSetup();
    }
}

void ImagingPage::BackToSetup() {
    phase = Phase::Setup;
    if (sourceStale && !demo) {
        ApplySource(app::SourceHub::Get().source);
    } else {
        RequestCheck();
    }
    Refresh();
}

void ImagingPage::NewImage() {
    if (phase != Phase::Finished) return;
    runResult = engine::Result::Ok();
    BackToSetup();
}

void ImagingPage::OpenLocation() {
    if (demo || runOptions.target.empty()) return;
    (void)core::RevealInExplorer(FullPath(runOptions.target));
}

void ImagingPage::UseImage() {
    if (demo || phase != Phase::Finished || !runResult.ok()) return;
    std::weak_ptr<int> weak = alive;
    PostWork([this, weak, path = FullPath(runOptions.target)] {
        engine::io::OpenResult opened = engine::io::OpenPath(path);
        PostIfAlive(weak, [this, opened = std::move(opened)]() mutable {
            if (!opened.device) {
                if (ui::WidgetHost* host = Host()) {
                    host->ShowToast(app::TrFormat("imaging.result.open_failed", {app::Tr(engine::ErrorKey(opened.result.code))}),
                                    static_cast<int>(ui::ToastKind::Error));
                }
                return;
            }
            // The files page takes the app-wide source when it is shown.
            app::SourceHub::Get().SetSource(std::move(opened.device));
            ui::RequestNavigate("files");
        });
    });
}

void ImagingPage::UpdateSectorMap() {
    sectorMap->SetRuns(SpansToRuns(spans, runStart, SectorSizeOf(runSource.get())));
}

void ImagingPage::RefreshRun() {
    const bool setup = phase == Phase::Setup;
    ShowIf(runCard, !setup);
    if (setup) return;
    const std::uint64_t s = SectorSizeOf(runSource.get());
    const double fraction =
        status.totalBytes == 0 ? 0.0 : static_cast<double>(status.doneBytes) / static_cast<double>(status.totalBytes);
    const std::uint64_t badSectors = status.badBytes / s + (status.badBytes % s != 0 ? 1 : 0);
    std::uint64_t elapsed = demo ? demoElapsedSeconds : elapsedSeconds;
    if (!demo && startTick != 0) elapsed += (platform::TickCount64() - startTick) / 1000;
    const bool failed = phase == Phase::Finished && !runResult.ok();

    runTitle->SetText(ui::UiText(runSource ? app::TrFormat("imaging.run.summary",
                                                           {SourceLabel(*runSource), FullPath(runOptions.target)})
                                           : std::wstring()));
    ring->SetValue(static_cast<float>(fraction));
    ring->SetText(ui::UiText(PercentOf(status.doneBytes, status.totalBytes)));
    progressBar->SetValue(static_cast<float>(fraction));
    progressBar->tone = failed                    ? ui::ProgressTone::Error
                        : phase == Phase::Paused ? ui::ProgressTone::Warning
                                                 : ui::ProgressTone::Normal;

    const std::wstring percent = PercentOf(status.doneBytes, status.totalBytes);
    const std::wstring done = app::FormatSize(status.doneBytes);
    const std::wstring total = app::FormatSize(status.totalBytes);
    const std::wstring shortDetails =
        app::TrFormat("imaging.run.details_short", {app::FormatCount(badSectors), ui::FormatDuration(elapsed)});
    std::wstring statusText;
    std::wstring details = shortDetails;
    if (phase == Phase::Running) {
        if (runRequest == RunRequest::Pause) {
            statusText = app::Tr("imaging.run.pausing");
        } else if (runRequest == RunRequest::Stop) {
            statusText = app::Tr("imaging.run.stopping");
        } else if (status.phase == engine::image::Phase::kReadingBack) {
            statusText = app::TrFormat("imaging.run.hashing", {PercentOf(status.hashedBytes, status.doneBytes), done});
        } else if (status.phase == engine::image::Phase::kFinishing) {
            statusText = app::TrFormat("imaging.run.finishing", {PercentOf(status.hashedBytes, status.totalBytes)});
        } else {
            statusText = app::TrFormat("imaging.run.progress", {percent, done, total});
        }
        if (status.phase == engine::image::Phase::kCopying && status.bytesPerSecond > 0 &&
            status.doneBytes < status.totalBytes) {
            const double left = static_cast<double>(status.totalBytes - status.doneBytes) / status.bytesPerSecond;
            const auto seconds = left >= 1.8e19 ? ~0ull : static_cast<std::uint64_t>(left);
            details = app::TrFormat("imaging.run.details", {ui::FormatSpeed(status.bytesPerSecond),
                                                            ui::FormatDuration(seconds), app::FormatCount(badSectors),
                                                            ui::FormatDuration(elapsed)});
        }
        if (runOptions.badDisk) {
            details = app::Tr(status.pass > 1 ? "imaging.run.pass2" : "imaging.run.pass1") + L" \u00B7 " + details;
        }
    } else if (phase == Phase::Paused) {
        statusText = app::TrFormat("imaging.run.paused", {percent, done, total});
    } else if (failed) {
        statusText = app::Tr("imaging.run.failed");
    } else {
        statusText = app::TrFormat("imaging.run.done", {total});
    }
    statusLabel->SetText(ui::UiText(statusText));
    detailsLabel->SetText(ui::UiText(BreakOnlyAtSeparators(details)));

    const bool active = phase == Phase::Running || phase == Phase::Paused;
    ShowIf(pauseButton, active);
    ShowIf(stopButton, active);
    if (phase == Phase::Paused) {
        pauseButton->SetText(ui::UiText("imaging.run.resume"));
        pauseButton->icon = IconId::Play;
    } else {
        pauseButton->SetText(ui::UiText("imaging.run.pause"));
        pauseButton->icon = IconId::Pause;
    }
    EnableIf(pauseButton, phase == Phase::Paused || runRequest == RunRequest::None);
    EnableIf(stopButton, runRequest != RunRequest::Stop);

    const bool finished = phase == Phase::Finished;
    ShowIf(resultBar, finished);
    ShowIf(digestLabel, finished && !failed && !digest.empty());
    ShowIf(resultRow, finished);
    ShowIf(useButton, finished && !failed);
    if (finished) {
        if (failed) {
            resultBar->SetKind(ui::InfoKind::Error);
            resultBar->SetTitle(ui::UiText("imaging.result.failed.title"));
            resultBar->SetMessage(ui::UiText(
                app::TrFormat("imaging.result.failed.message", {app::Tr(engine::ErrorKey(runResult.code))})));
        } else if (badSectors > 0) {
            resultBar->SetKind(ui::InfoKind::Warning);
            resultBar->SetTitle(ui::UiText("imaging.result.bad.title"));
            resultBar->SetMessage(ui::UiText(app::TrFormat("imaging.result.bad.message", {app::FormatCount(badSectors)})));
        } else {
            resultBar->SetKind(ui::InfoKind::Success);
            resultBar->SetTitle(ui::UiText("imaging.result.ok.title"));
            resultBar->SetMessage(
                ui::UiText(app::TrFormat("imaging.result.ok.message", {total, ui::FormatDuration(elapsed)})));
        }
        digestLabel->SetText(ui::UiText(app::TrFormat("imaging.result.hash", {platform::Utf8ToWide(digest)})));
    }
    RequestRepaint();
}

}  // namespace velmora::pages::imaging
