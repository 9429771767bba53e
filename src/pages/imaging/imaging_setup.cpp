// The imaging page's setup part: the source summary, the range, the target and its check.
#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/path.h"
#include "core/settings.h"
#include "engine/io/open_source.h"
#include "pages/imaging/imaging_page.h"
#include "pages/imaging/imaging_widgets.h"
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
#include "ui/widgets/sector_map.h"
#include "ui/widgets/stack.h"
#include "ui/widgets/text_box.h"

namespace velmora::pages::imaging {

using detail::EnableIf;
using detail::ShowIf;
using engine::image::ImageCheck;
using engine::image::ImageOptions;
using engine::image::ImageStatus;
using engine::io::BlockDevice;
using ui::ColorId;
using ui::IconId;

// Brings the widgets of the setup part in line with the page's fields. It stores no result of its
// own, so callers change the fields first and call this last, as RequestCheck and OnCheckResult
// do.
void ImagingPage::RefreshSetup() {
    const bool setup = phase == Phase::Setup;
    // With a source the button names it and opens the picker again; without one it reads as a plain action.
    chooseButton->dropDown = static_cast<bool>(source);
    if (source) {
        chooseButton->SetText(ui::UiText(SourceLabel(*source)));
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
    // The error key left by RequestCheck goes before the size, so a refused range is not described
    // as if it were usable.
    if (rangeErrorKey != nullptr) {
        rangeLabel->SetText(ui::UiText(rangeErrorKey));
        rangeLabel->SetColor(ColorId::Danger);
    } else if (source && rangeToggle->On()) {
        // Parsed again because only the error key is kept from the check. First sector 2048 with
        // count 4096 on 512-byte sectors gives a length of 2,097,152 bytes.
        const SectorRange range = ParseSectorRange(firstSectorBox->Text(), sectorCountBox->Text(), source->Size(),
                                                   SectorSizeOf(source.get()));
        rangeLabel->SetText(ui::UiText(app::TrFormat("imaging.range.size", {app::FormatSize(range.ok ? range.length : 0)})));
        rangeLabel->SetColor(ColorId::TextSecondary);
    } else {
        rangeLabel->SetText(ui::UiText(std::wstring()));
    }
    // While a check runs, hintText and hintIsError still hold the previous answer, so a fixed text
    // stands in for them.
    if (checking) {
        targetHint->SetText(ui::UiText("imaging.hint.checking"));
        targetHint->SetColor(ColorId::TextSecondary);
    } else {
        targetHint->SetText(ui::UiText(hintText));
        // An error outranks the readiness colour. Readiness::Complete is neither an error nor good
        // here, so its hint gets the secondary colour.
        const bool good = readiness == Readiness::NewImage || readiness == Readiness::Continue;
        targetHint->SetColor(hintIsError ? ColorId::Danger : good ? ColorId::Success : ColorId::TextSecondary);
    }
    startButton->SetText(ui::UiText(readiness == Readiness::Continue ? "imaging.continue" : "imaging.start"));
    // RequestCheck leaves the old readiness in place while its job runs. Without the test of
    // checking, the button would stay enabled on the verdict for the previous target.
    EnableIf(startButton, setup && !checking && !demo &&
                              (readiness == Readiness::NewImage || readiness == Readiness::Continue));
    // For an image to be continued, the bad-disk toggle is compared with the mode reported by the
    // last check, and a difference changes the note beside the button.
    const bool modeChanged = readiness == Readiness::Continue && badDiskToggle->On() != lastCheck.mapBadDisk;
    startNote->SetText(ui::UiText(modeChanged ? "imaging.start.mode_changed" : "imaging.start.note"));
}

// Calls the edit handler itself, so that targetPath, the notice and the check follow the new text.
void ImagingPage::SetTargetText(const std::wstring& text) {
    targetBox->SetText(text);
    OnTargetEdited();
}

void ImagingPage::OnTargetEdited() {
    // Must come before RequestCheck, which reads targetPath and not the box.
    targetPath = TrimTarget(targetBox->Text());
    noticeText.clear();
    RequestCheck();
}

void ImagingPage::Browse() {
    ui::WidgetHost* host = Host();
    if (host == nullptr || demo || phase != Phase::Setup) return;
    // Without an absolute target the picker proposes a name made from the source, in the recovery
    // folder. With D:\Images\disk.img already entered it opens in D:\Images and proposes disk.img.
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
    // Without a pick the current target and its verdict stay as they were.
    if (!picked.ok) return;
    SetTargetText(picked.path);
}

// Reads the controls directly, so it belongs on the UI thread. RequestCheck calls it before
// posting its job and hands over the finished copy.
ImageOptions ImagingPage::MakeOptions(bool resume) const {
    ImageOptions options;
    options.target = FullPath(targetPath);
    options.badDisk = badDiskToggle->On();
    options.sha256 = sha256Toggle->On();
    options.resume = resume;
    // The typed range counts only for a new image. When resuming, or when the range does not
    // parse, start and length keep their initial values.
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

// Judges the current inputs afresh. Either it posts a job and returns with checking set, leaving
// the rest to OnCheckResult, or it settles the hint at once because something is missing or
// refused.
void ImagingPage::RequestCheck() {
    if (phase != Phase::Setup) return;
    // Raised even when no job follows, so that answers still on their way become stale. A job
    // posted as 7 is ignored once an edit has made the generation 8; otherwise it could restore
    // readiness for a target already cleared.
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
        // The job carries its own device pointer, options and generation, so later edits do not
        // reach it. The weak pointer travels along because the callback uses the page, which may
        // be gone when the check ends.
        PostWork([this, weak, generation = checkGeneration, device = source, options] {
            ImageCheck check = engine::image::CheckImageJob(device, options);
            bool resumable = false;
            // The first check asks about a new image. If the target exists with an unfinished map
            // that can be resumed, a second check asks about continuing, and its figures replace
            // the first ones.
            if (check.block == engine::image::BlockReason::TargetExists &&
                check.resume == engine::image::ResumeVerdict::Ok && !check.mapComplete) {
                ImageOptions resume = options;
                // Start clears the range in the same way, so the check and the run describe the
                // same job.
                resume.start = 0;
                resume.length = 0;
                resume.resume = true;
                check = engine::image::CheckImageJob(device, resume);
                // Says only that the second check was made. It may still report a block, and
                // VerdictOf looks at the block first.
                resumable = true;
            }
            PostIfAlive(weak, [this, generation, check = std::move(check), resumable]() mutable {
                OnCheckResult(generation, std::move(check), resumable);
            });
        });
        RefreshSetup();
        return;
    }
    // No job was posted, so the previous answer is wiped here; Start then finds NotReady and does
    // nothing.
    checking = false;
    lastCheck = ImageCheck{};
    readiness = Readiness::NotReady;
    hintIsError = false;
    // The order decides which single hint is shown: a range error first, then a relative target,
    // even without a source, and last whatever is still to be chosen.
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
    // Tested before any field changes, so a stale answer does not end the waiting state of a newer
    // check.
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
    // The test of checking matters because readiness may still belong to the previous inputs.
    // NotReady and Complete match neither branch below, so nothing runs for them.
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

}  // namespace velmora::pages::imaging
