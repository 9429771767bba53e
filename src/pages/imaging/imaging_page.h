#pragma once
// The imaging page: copies a disk, partition, volume or image file (or a range of its sectors)
// into a new raw image file on a thread of its own, with the target checked first, progress on
// the sector map, pause, stop and continuing later from the image map beside the image, and
// hands a finished image to the files page. It only reads the source: no write gate, no undo.
// Everything here runs on the UI thread; the target check, the reading of the image map at a run's
// end and the opening of the finished image run on the worker pool and report back only while the
// page lives. The map of a damaged disk holds hundreds of thousands of spans: the window never
// converts them, it gets the sector map's runs for its grid, made on the job's thread for a
// progress report and on the pool otherwise.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine_result.h"
#include "core/task_runner.h"
#include "engine/image/image_check.h"
#include "engine/image/imaging_run.h"
#include "pages/disk_loader.h"
#include "pages/imaging/imaging_job.h"
#include "pages/imaging/imaging_texts.h"
#include "shell/vel_page.h"
#include "ui/text.h"

namespace velmora::ui {
class Button;
class Card;
class InfoBar;
class Label;
class ProgressBar;
class ProgressRing;
class ScrollView;
class SectorMap;
class Stack;
class TextBox;
class Toggle;
class VStack;
}  // namespace velmora::ui

namespace velmora::pages::imaging {

// Reads the spans of the image map beside an image.
using LoadMapSpansFn = std::function<std::vector<engine::image::MapSpan>(const std::wstring&)>;
// Spans shared as they came (a progress report's snapshot, a map read): never copied.
using SpanList = std::shared_ptr<const std::vector<engine::image::MapSpan>>;

struct ImagingPageServices {
    app::TaskRunner* runner = nullptr;  // null: the process's worker pool
    CreateImageFn createImage;          // empty: the engine's
    DiskLoaderFns pickerDisks;          // what the source picker lists; empty: the machine's disks
    LoadMapSpansFn loadMapSpans;        // empty: the engine's
};

class ImagingPage : public VelPage {
public:
    enum class Phase : std::uint8_t { Setup = 0, Running = 1, Paused = 2, Finished = 3 };
    enum class RunRequest : std::uint8_t { None = 0, Pause = 1, Stop = 2 };

    explicit ImagingPage(ImagingPageServices services = {});
    ~ImagingPage() override;

    void Arrange() override;
    void OnLanguageChanged() override;
    std::string Id() override { return "imaging"; }
    void OnShow() override;
    void OnHide() override { shown = false; }
    bool LoadDemo(std::string_view scenario, ui::WindowCore& window) override;  // imaging_demo.cpp
    bool IsBusy() override;
    void Shutdown() override;

    // Setup.
    void ApplySource(std::shared_ptr<engine::io::BlockDevice> device);
    void Refresh();
    void RefreshSetup();
    void PickSource();
    void OnTargetEdited();
    void SetTargetText(const std::wstring& text);  // as if typed
    void Browse();
    void RequestCheck();
    [[nodiscard]] engine::image::ImageOptions MakeOptions(bool resume) const;
    void Start();

    // Run.
    void Run(engine::image::ImageOptions options);
    void PauseOrResume();
    void Stop();
    void NewImage();
    void OpenLocation();
    void UseImage();
    void RefreshRun();
    // The spans become the page's; a picture made of them for the grid is shown at once.
    void SetSpans(SpanList list, std::optional<ui::SectorPicture> picture = {});
    // Gives the sector map runs of the spans for its grid unless it has them: made here for a
    // small map, on the pool for a large one.
    void UpdateSectorMap();
    [[nodiscard]] SectorFrame RunFrame() const;

    ImagingPageServices services;
    ImagingJob job;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    int sourceSubscription = 0;
    bool demo = false;
    bool expertMode = false;
    bool sourceStale = true;
    bool shown = false;
    std::shared_ptr<engine::io::BlockDevice> source;
    std::wstring targetPath;
    std::uint64_t checkGeneration = 0;
    bool checking = false;
    engine::image::ImageCheck lastCheck;
    Readiness readiness = Readiness::NotReady;
    std::wstring hintText;
    bool hintIsError = false;
    const char* rangeErrorKey = nullptr;
    Phase phase = Phase::Setup;
    RunRequest runRequest = RunRequest::None;
    engine::image::ImageOptions runOptions;
    std::shared_ptr<engine::io::BlockDevice> runSource;
    std::uint64_t runStart = 0;
    std::uint64_t runLength = 0;
    engine::image::ImageStatus status;
    SpanList spans;                      // null: none
    std::uint64_t spansGeneration = 0;   // counts the span lists; a picture of an older one is dropped
    std::uint64_t drawnGeneration = 0;   // the span list the sector map's runs come from
    std::uint64_t pictureCells = 0;      // ... and the cell count they were made for
    bool pictureBusy = false;            // runs for the sector map are being made on the pool
    // The sector map's cell count as last laid out, for the job's thread.
    std::shared_ptr<std::atomic<std::uint64_t>> mapCells = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t startTick = 0;
    std::uint64_t elapsedSeconds = 0;
    std::uint64_t demoElapsedSeconds = 0;
    engine::Result runResult;
    std::uint64_t runGeneration = 0;  // counts the stretches of running; a late map read is matched by it
    bool mapLoading = false;          // the map of the stretch that ended is being read
    std::string digest;
    std::wstring noticeText;

    ui::ScrollView* scroll = nullptr;
    ui::Button* chooseButton = nullptr;
    ui::InfoBar* noSourceBar = nullptr;
    ui::InfoBar* stoppedNotice = nullptr;
    ui::VStack* setupPart = nullptr;
    ui::Card* sourceCard = nullptr;
    ui::Label* sourceDescription = nullptr;
    ui::Toggle* rangeToggle = nullptr;
    ui::Stack* rangeRow = nullptr;
    ui::TextBox* firstSectorBox = nullptr;
    ui::TextBox* sectorCountBox = nullptr;
    ui::Label* rangeLabel = nullptr;
    ui::TextBox* targetBox = nullptr;
    ui::Button* browseButton = nullptr;
    ui::Label* targetHint = nullptr;
    ui::Toggle* sha256Toggle = nullptr;
    ui::Toggle* badDiskToggle = nullptr;
    ui::Label* startNote = nullptr;
    ui::Button* startButton = nullptr;
    ui::Card* runCard = nullptr;
    ui::Label* runTitle = nullptr;
    ui::Button* pauseButton = nullptr;
    ui::Button* stopButton = nullptr;
    ui::ProgressRing* ring = nullptr;
    ui::Label* statusLabel = nullptr;
    ui::Label* detailsLabel = nullptr;
    ui::ProgressBar* progressBar = nullptr;
    ui::SectorMap* sectorMap = nullptr;
    ui::InfoBar* resultBar = nullptr;
    ui::Label* digestLabel = nullptr;
    ui::Stack* resultRow = nullptr;
    ui::Button* useButton = nullptr;
    ui::Button* openLocationButton = nullptr;
    ui::Button* newImageButton = nullptr;

private:
    void Build();
    void BuildSetup(ui::VStack* content);
    void BuildRun(ui::VStack* content);
    void OnSourceChanged();
    void OnCheckResult(std::uint64_t generation, engine::image::ImageCheck check, bool resumable);
    void OnProgress(engine::image::ImageStatus report, std::optional<ui::SectorPicture> picture);
    void OnFinished(engine::Result result, std::string message);
    void LoadMapSpans();
    void OnMapSpansLoaded(std::uint64_t generation, SpanList fromMap, ui::SectorPicture picture);
    void ShowPicture(std::uint64_t generation, ui::SectorPicture picture);
    void BackToSetup();
    void PostWork(std::function<void()> task);
    void RequestRepaint();
};

// A wrapped caption label (style 0, secondary colour, top-aligned) added to the parent.
ui::Label* AddWrappedLabel(ui::Widget* parent, ui::UiText text);

}  // namespace velmora::pages::imaging
