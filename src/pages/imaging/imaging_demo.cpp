/*
 * Fills the imaging page with an invented run that stands still in the middle of its first pass.
 * DemoSpans lays out the map, MakeImagingDemo derives the byte counts from those spans so that
 * figures and map agree, and LoadImagingDemo copies the result into the page's fields. The page's
 * Refresh comes last, once every field it may show is set.
 */
#include "pages/imaging/imaging_demo.h"

#include <utility>

#include "core/settings.h"
#include "pages/demo/zero_device.h"
#include "pages/imaging/imaging_page.h"
#include "ui/widgets/button.h"
#include "ui/widgets/sector_map.h"
#include "ui/widgets/text_box.h"

namespace velmora::pages::imaging {

namespace {

using engine::image::MapSpan;
using engine::image::SpanState;
using engine::io::SourceInfo;

// Exactly 58656 MiB, or 120127488 sectors of 512 bytes, so the end of the stick lies on a whole
// MiB too.
constexpr std::uint64_t kStickBytes = 61505273856ULL;
constexpr std::uint64_t kMiB = 1ULL << 20;

// The byte at this fraction of the stick, on a whole MiB.
std::uint64_t MiBAt(double fraction) {
    // Clearing the low 20 bits rounds down: 0.095 of the stick is about 5572.3 MiB and becomes
    // 5572 MiB.
    return static_cast<std::uint64_t>(static_cast<double>(kStickBytes) * fraction) & ~(kMiB - 1);
}

struct Stretch {
    double until;  // fraction of the stick copied before the damage
    std::uint64_t unreadable;
    std::uint64_t skipped;  // what pass 1 jumped over behind it
};

constexpr Stretch kStretches[] = {
    {0.095, 4096, 4 * kMiB},
    {0.18, 32768, 128 * kMiB},
    {0.184, 8192, 256 * kMiB},
    {0.41, kMiB, 512 * kMiB},
    {0.553, 2048, 8 * kMiB},
};

std::vector<MapSpan> DemoSpans() {
    std::vector<MapSpan> spans;
    std::uint64_t at = 0;
    // Each span starts where the last one ended, so the list is sorted, without gaps or overlaps.
    const auto add = [&](std::uint64_t length, SpanState state) {
        spans.push_back({at, length, static_cast<std::uint8_t>(state)});
        at += length;
    };
    for (const Stretch& stretch : kStretches) {
        const std::uint64_t end = MiBAt(stretch.until);
        // The fractions must rise far enough to clear the damage before them, or this copied part
        // is left out. The stretch at 0.18 ends a little past 10686 MiB and the next begins at
        // 10792 MiB, so about 106 MiB are copied between them.
        if (end > at) add(end - at, SpanState::Copied);
        add(stretch.unreadable, SpanState::Unreadable);
        add(stretch.skipped, SpanState::Skipped);
    }
    const std::uint64_t reached = MiBAt(0.625);
    // The lengths are unsigned, so this point must lie behind the last stretch: 36660 MiB against
    // about 32444 MiB.
    add(reached - at, SpanState::Copied);
    add(kStickBytes - reached, SpanState::Pending);
    return spans;
}

}  // namespace

ImagingDemoData MakeImagingDemo() {
    SourceInfo info;
    info.kind = engine::io::SourceKind::None;
    info.displayName = L"SanDisk Ultra USB 3.0";
    info.model = L"SanDisk Ultra USB 3.0";
    info.busKind = engine::io::BusKind::Usb;
    info.isRemovable = 1;
    info.id = "memory:demo-imaging";
    info.parentKind = static_cast<std::uint32_t>(engine::io::SourceKind::None);

    ImagingDemoData data;
    data.device = MakeZeroDevice(std::move(info), kStickBytes, 512);
    data.target = L"E:\\Images\\SanDisk Ultra USB 3.0.img";
    data.rangeStart = 0;
    data.rangeLength = kStickBytes;
    data.badDisk = true;
    data.spans = DemoSpans();
    data.status.totalBytes = kStickBytes;
    for (const MapSpan& span : data.spans) {
        const auto state = static_cast<SpanState>(span.state);
        // Unreadable bytes count as done as well as bad, while skipped and pending ones count as
        // neither. The five stretches give 1095680 bad bytes.
        if (state == SpanState::Copied || state == SpanState::Unreadable) data.status.doneBytes += span.length;
        if (state == SpanState::Unreadable) data.status.badBytes += span.length;
    }
    data.status.bytesPerSecond = 38600000.0;
    data.status.pass = 1;
    data.status.phase = engine::image::Phase::kCopying;
    data.elapsedSeconds = 892;
    return data;
}

bool LoadImagingDemo(ImagingPage& page, std::string_view scenario) {
    // Another scenario's name leaves the page untouched.
    if (scenario != "imaging") return false;
    page.demo = true;
    page.expertMode = app::GetSettings().expertMode;
    ImagingDemoData data = MakeImagingDemo();
    page.source = data.device;
    page.runSource = data.device;
    page.sourceStale = false;
    page.targetPath = data.target;
    page.targetBox->SetText(data.target);
    if (page.badDiskToggle->On() != data.badDisk) page.badDiskToggle->SetOn(data.badDisk);
    page.runOptions.target = data.target;
    page.runOptions.badDisk = data.badDisk;
    page.runStart = data.rangeStart;
    page.runLength = data.rangeLength;
    page.status = std::move(data.status);
    page.demoElapsedSeconds = data.elapsedSeconds;
    page.phase = ImagingPage::Phase::Running;
    std::uint32_t s = data.device->SectorSize();
    // Keeps the divisions below from dividing by zero.
    if (s == 0) s = 512;
    // The map counts in sectors, and a partial last sector counts as a whole one; here the length
    // divides evenly and gives 120127488.
    page.sectorMap->SetExtent(data.rangeStart / s, data.rangeLength / s + (data.rangeLength % s != 0 ? 1 : 0));
    page.SetSpans(std::make_shared<const std::vector<MapSpan>>(std::move(data.spans)));
    page.Refresh();
    return true;
}

bool ImagingPage::LoadDemo(std::string_view scenario, ui::WindowCore& /*window*/) {
    return LoadImagingDemo(*this, scenario);
}

}  // namespace velmora::pages::imaging
