// The imaging page's run part: starting, pausing, stopping and continuing a run, its progress
// and its result.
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

namespace {

// A map of at most this many spans is turned into the sector map's runs on the window's thread;
// a larger one on the job's thread or the pool.
constexpr std::size_t kSpansDrawnAtOnce = 4096;

}  // namespace

// Starts a stretch of running, either a new run from the setup or the continuation of a paused
// one. A new run takes its range and spans from lastCheck and resets the counters. A continued one
// skips that block, so range, status, elapsed time and drawn spans carry over.
void ImagingPage::Run(ImageOptions options) {
    // A paused run goes on with the device it began with, even if the app-wide source has changed
    // since.
    std::shared_ptr<BlockDevice> device = phase == Phase::Paused ? runSource : source;
    if (!device) return;
    if (phase == Phase::Setup) {
        runSource = device;
        const bool resume = options.resume;
        // When an image already on disk is continued, the range is the one from its map, not the
        // one in the setup's boxes. The done and bad bytes follow suit, so progress may start at
        // 400 of 1,000 MB instead of at 0.
        runStart = resume ? lastCheck.mapStart : lastCheck.start;
        runLength = resume ? lastCheck.mapLength : lastCheck.length;
        // The check's map is taken, not copied: the setup reads it no more, and the next check
        // replaces it.
        SpanList fromCheck;
        if (resume && !lastCheck.spans.empty()) {
            fromCheck = std::make_shared<const std::vector<engine::image::MapSpan>>(std::move(lastCheck.spans));
        }
        // A moved-from vector has no specified content, so it is emptied explicitly; this also
        // drops spans that a run without resume does not use.
        lastCheck.spans.clear();
        status = ImageStatus{};
        status.doneBytes = resume ? lastCheck.doneBytes : 0;
        status.totalBytes = runLength;
        status.badBytes = resume ? lastCheck.badBytes : 0;
        elapsedSeconds = 0;
        // RunFrame reads runSource, runStart and runLength, so they must be set by now. SetSpans
        // below draws with the same frame.
        const SectorFrame frame = RunFrame();
        sectorMap->SetExtent(frame.firstSector, frame.sectorCount);
        SetSpans(std::move(fromCheck));
    }
    // Copied before options is moved into the job: resuming, the map read at the end and the
    // result buttons still need the target.
    runOptions = options;
    phase = Phase::Running;
    // A map still being read belongs to the stretch that ended: this one draws its own.
    ++runGeneration;
    mapLoading = false;
    runRequest = RunRequest::None;
    runResult = engine::Result::Ok();
    digest.clear();
    noticeText.clear();
    // A nonzero startTick means that the clock is running; OnFinished adds the stretch to
    // elapsedSeconds and sets it back to 0.
    startTick = platform::TickCount64();
    std::weak_ptr<int> weak = alive;
    // Both callbacks run on the job's thread. The frame is a copy and the cell count a shared
    // atomic, so neither is read from the page there; the page itself is touched in the posted
    // part.
    const bool started = job.Start(
        device, std::move(options),
        [this, weak, frame = RunFrame(), cells = mapCells](const ImageStatus& report) {
            ImageStatus copy = report;
            // The window gets the runs for its grid rather than the snapshot to convert, which on a
            // damaged disk holds hundreds of thousands of spans several times a second.
            std::optional<ui::SectorPicture> picture;
            if (copy.spans) picture = PictureOfSpans(*copy.spans, frame, cells->load(std::memory_order_relaxed));
            PostIfAlive(weak, [this, copy = std::move(copy), picture = std::move(picture)]() mutable {
                OnProgress(std::move(copy), std::move(picture));
            });
        },
        [this, weak](engine::Result result, std::string message) {
            PostIfAlive(weak, [this, result, message = std::move(message)]() mutable {
                OnFinished(result, std::move(message));
            });
        });
    // Without a thread no finish callback will come, so the end state is set here. The clock must
    // stop too, or RefreshRun would go on counting.
    if (!started) {
        phase = Phase::Finished;
        runResult = engine::Result::Error(engine::ErrorCode::internal);
        startTick = 0;
    }
    Refresh();
}

void ImagingPage::OnProgress(ImageStatus report, std::optional<ui::SectorPicture> picture) {
    // A report handled after the phase has left Running must not overwrite the final status.
    if (phase != Phase::Running) return;
    // The list is split off, so status keeps the numbers and the page holds the spans in one
    // place. A report without a snapshot leaves the current picture standing.
    SpanList snapshot = std::move(report.spans);
    status = std::move(report);
    if (snapshot) SetSpans(std::move(snapshot), std::move(picture));
    RefreshRun();
}

// Turns the result into the next phase: success and errors end in Finished, while a cancelled run
// is either paused or on its way back to the setup. A run that completes before it notices a pause
// or stop request counts as a success.
void ImagingPage::OnFinished(engine::Result result, std::string message) {
    if (startTick != 0) {
        // Ticks are milliseconds, so a stretch of 90,500 ms adds 90 s. Zeroing the tick below
        // keeps a pause out of the elapsed time.
        elapsedSeconds += (platform::TickCount64() - startTick) / 1000;
        startTick = 0;
    }
    runResult = result;
    // Saved before it is cleared, because a cancelled result alone does not tell a pause from a
    // stop.
    const RunRequest request = runRequest;
    runRequest = RunRequest::None;
    LoadMapSpans();
    if (result.ok()) {
        phase = Phase::Finished;
        // On success the message carries the digest of the image.
        digest = std::move(message);
        // The last report may have come short of the end, so the count is completed here.
        status.doneBytes = status.totalBytes;
        Refresh();
    } else if (result.code == engine::ErrorCode::cancelled) {
        // Set for a stop as well: Stop takes a paused run back to the setup, so the call below
        // completes what was asked for while the thread was still working.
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

void ImagingPage::LoadMapSpans() {
    // The map of a badly damaged disk is megabytes of spans: it is read on the pool, and the page
    // shows the run's end at once with the last picture the run sent.
    mapLoading = true;
    std::weak_ptr<int> weak = alive;
    // The task carries its own target, loader and frame, since the page may start another stretch
    // or be gone before the pool gets to it.
    PostWork([this, weak, generation = runGeneration, target = runOptions.target, load = services.loadMapSpans,
              frame = RunFrame(), cells = mapCells] {
        SpanList fromMap = std::make_shared<const std::vector<engine::image::MapSpan>>(
            load ? load(target) : engine::image::LoadImageMapSpans(target));
        ui::SectorPicture picture = PictureOfSpans(*fromMap, frame, cells->load(std::memory_order_relaxed));
        PostIfAlive(weak, [this, generation, fromMap = std::move(fromMap), picture = std::move(picture)]() mutable {
            OnMapSpansLoaded(generation, std::move(fromMap), std::move(picture));
        });
    });
}

void ImagingPage::OnMapSpansLoaded(std::uint64_t generation, SpanList fromMap, ui::SectorPicture picture) {
    // If the run was paused in generation 1 and resumed as 2, the map read for 1 arrives here too
    // late and is dropped. mapLoading was already cleared by Run.
    if (generation != runGeneration) return;
    mapLoading = false;
    // With nothing read, the last picture from the run stays instead of an empty map.
    if (fromMap->empty()) return;
    SetSpans(std::move(fromMap), std::move(picture));
    RequestRepaint();
}

void ImagingPage::PauseOrResume() {
    if (demo) return;
    if (phase == Phase::Paused) {
        // The range is not filled in: a resumed run continues from the image map, and the page
        // keeps runStart and runLength from before the pause.
        ImageOptions options;
        options.target = runOptions.target;
        options.badDisk = runOptions.badDisk;
        options.sha256 = runOptions.sha256;
        options.resume = true;
        Run(std::move(options));
    } else if (phase == Phase::Running && runRequest == RunRequest::None) {
        // A pause is a cancel with a note of why: the engine sees the same flag as for a stop, and
        // OnFinished reads the note to choose the phase.
        runRequest = RunRequest::Pause;
        job.Cancel();
        RefreshRun();
    }
}

void ImagingPage::Stop() {
    if (demo) return;
    // A stop may replace a pending pause, but not the other way round, since a pause requires
    // RunRequest::None. The phase stays Running until the thread's end is reported.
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
    // A source that changed during the run is taken up now. Otherwise a new check is needed, since
    // Run has taken the last one's spans and the target may have been written to.
    if (sourceStale && !demo) {
        ApplySource(app::SourceHub::Get().source);
    } else {
        RequestCheck();
    }
    Refresh();
}

void ImagingPage::NewImage() {
    if (phase != Phase::Finished) return;
    // Clears a failure so that it does not linger in the setup.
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
    // Opening a file can wait on the disk, so it is done on the pool with a copy of the path; the
    // result comes back to the window's thread.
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
            // Comes after the source is set, so that the files page finds the new image. If the
            // hub notifies this page as well, the Finished phase merely marks its source stale.
            ui::RequestNavigate("files");
        });
    });
}

// Built from the run's own range and device, so edits and source changes in the setup do not shift
// the map.
SectorFrame ImagingPage::RunFrame() const { return FrameOf(runStart, runLength, SectorSizeOf(runSource.get())); }

// The new generation is counted before the picture is shown, as ShowPicture compares against it.
// If the grid has changed since the picture was made, say from 1,000 to 1,200 cells, it is shown
// first and UpdateSectorMap then replaces it.
void ImagingPage::SetSpans(SpanList list, std::optional<ui::SectorPicture> picture) {
    spans = std::move(list);
    ++spansGeneration;
    if (picture) ShowPicture(spansGeneration, std::move(*picture));
    UpdateSectorMap();
}

void ImagingPage::ShowPicture(std::uint64_t generation, ui::SectorPicture picture) {
    if (generation != spansGeneration) return;
    drawnGeneration = generation;
    // Records the count that the picture was made for, not the present one, so UpdateSectorMap can
    // tell when the two differ.
    pictureCells = picture.cells;
    sectorMap->SetPicture(std::move(picture));
}

void ImagingPage::UpdateSectorMap() {
    const std::uint64_t cells = sectorMap->CellCount();
    // Relaxed order is enough: this is a single number, and no other data is published with it.
    mapCells->store(cells, std::memory_order_relaxed);
    if (drawnGeneration == spansGeneration && pictureCells == cells) return;
    // 4,096 spans are still converted right here, 4,097 go to the pool. A null list is drawn as an
    // empty one, which clears the map of an earlier run.
    if (!spans || spans->size() <= kSpansDrawnAtOnce) {
        // A named empty vector keeps both sides of the conditional below lvalues of one type, so
        // the spans are passed by reference and not copied.
        static const std::vector<engine::image::MapSpan> kNone;
        ShowPicture(spansGeneration, PictureOfSpans(spans ? *spans : kNone, RunFrame(), cells));
        return;
    }
    // One at a time: a window dragged wider asks on every layout, and the end of this one asks
    // again for whatever is current then.
    if (pictureBusy) return;
    pictureBusy = true;
    std::weak_ptr<int> weak = alive;
    // The task shares ownership of the list, so SetSpans may replace it on the page while the pool
    // still reads it.
    PostWork([this, weak, list = spans, generation = spansGeneration, frame = RunFrame(), cells] {
        ui::SectorPicture picture = PictureOfSpans(*list, frame, cells);
        PostIfAlive(weak, [this, generation, picture = std::move(picture)]() mutable {
            // Cleared before the update below, which would otherwise return at once. If the grid
            // grew from 1,200 to 1,500 cells meanwhile, the 1,200-cell picture is shown and one
            // more is requested.
            pictureBusy = false;
            ShowPicture(generation, std::move(picture));
            UpdateSectorMap();
        });
    });
}

void ImagingPage::RefreshRun() {
    const bool setup = phase == Phase::Setup;
    ShowIf(runCard, !setup);
    if (setup) return;
    const std::uint64_t s = SectorSizeOf(runSource.get());
    // A run without bytes would divide by zero, so it counts as 0.
    const double fraction =
        status.totalBytes == 0 ? 0.0 : static_cast<double>(status.doneBytes) / static_cast<double>(status.totalBytes);
    // Rounded up: with 512-byte sectors, 1,300 bad bytes are 2 full sectors and a rest, shown as
    // 3.
    const std::uint64_t badSectors = status.badBytes / s + (status.badBytes % s != 0 ? 1 : 0);
    std::uint64_t elapsed = demo ? demoElapsedSeconds : elapsedSeconds;
    // elapsedSeconds holds the stretches that have ended, and the current one is added here: 120 s
    // plus 5,400 ms gives 125 s.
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
        // A pending request takes precedence over the engine's phase, so the click shows at once
        // although the thread may still be reading.
        if (runRequest == RunRequest::Pause) {
            statusText = app::Tr("imaging.run.pausing");
        } else if (runRequest == RunRequest::Stop) {
            statusText = app::Tr("imaging.run.stopping");
        } else if (status.phase == engine::image::Phase::kReadingBack) {
            // Reading back is measured against the bytes done, finishing against the total: with
            // 300 MB hashed, 400 done and 1,000 in total, the first gives 75 % and the second 30
            // %.
            statusText = app::TrFormat("imaging.run.hashing", {PercentOf(status.hashedBytes, status.doneBytes), done});
        } else if (status.phase == engine::image::Phase::kFinishing) {
            statusText = app::TrFormat("imaging.run.finishing", {PercentOf(status.hashedBytes, status.totalBytes)});
        } else {
            statusText = app::TrFormat("imaging.run.progress", {percent, done, total});
        }
        // A run asked to pause or stop ends after its current read: a time to the end of the copy
        // would say the opposite of the status beside it ("Stopping…", "about 0 s left").
        if (runRequest == RunRequest::None && status.phase == engine::image::Phase::kCopying &&
            status.bytesPerSecond > 0 && status.doneBytes < status.totalBytes) {
            // 600 MB left at 50 MB/s gives 12 s. The conditions above keep the speed from being 0
            // and the subtraction from wrapping.
            const double left = static_cast<double>(status.totalBytes - status.doneBytes) / status.bytesPerSecond;
            // Converting a double beyond the 64-bit range is undefined, so values from 1.8e19,
            // just below 2^64, become the largest integer instead.
            const auto seconds = left >= 1.8e19 ? ~0ull : static_cast<std::uint64_t>(left);
            details = app::TrFormat("imaging.run.details", {ui::FormatSpeed(status.bytesPerSecond),
                                                            ui::FormatDuration(seconds), app::FormatCount(badSectors),
                                                            ui::FormatDuration(elapsed)});
        }
        // The pass goes in front of either form of the details; passes after the second share its
        // text.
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
    // Disabled once a pause or stop is pending, so a second click cannot ask again.
    EnableIf(pauseButton, phase == Phase::Paused || runRequest == RunRequest::None);
    // Stays enabled while a pause is pending, so that it can still be turned into a stop.
    EnableIf(stopButton, runRequest != RunRequest::Stop);

    const bool finished = phase == Phase::Finished;
    ShowIf(resultBar, finished);
    // A run that delivered no digest has an empty string here, and the line is left out.
    ShowIf(digestLabel, finished && !failed && !digest.empty());
    ShowIf(resultRow, finished);
    ShowIf(useButton, finished && !failed);
    if (finished) {
        // Failure is tested before bad sectors, since a failed run may have met some too and must
        // not read as a mere warning.
        if (failed) {
            resultBar->SetKind(ui::InfoKind::Error);
            resultBar->SetTitle(ui::UiText("imaging.result.failed.title"));
            resultBar->SetMessage(ui::UiText(
                app::TrFormat("imaging.result.failed.message", {app::Tr(engine::ErrorKey(runResult.code))})));
        } else if (badSectors > 0) {
            // The run itself succeeded, but parts of the source could not be read, so the result
            // is a warning with their count.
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
    // OnProgress, PauseOrResume and Stop call this method without Refresh, so it asks for the
    // layout and repaint itself.
    RequestRepaint();
}

}  // namespace velmora::pages::imaging
