// The imaging page's demo state natively: the frozen run's map and counters, what the page draws
// of them (pass, rate, time left, bad sectors, elapsed), its sector map, and a page that is not
// busy and keeps its stick when another source is chosen.
#include "pages/imaging/imaging_demo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/ui_dispatcher.h"
#include "pages/imaging/imaging_page.h"
#include "shell/source_hub.h"
#include "support/pages/page_test.h"
#include "support/ui/widget_board.h"
#include "ui/formatters.h"
#include "ui/widgets/button.h"
#include "ui/widgets/label.h"
#include "ui/widgets/sector_map.h"
#include "ui/widgets/text_box.h"

namespace velmora::pages::imaging {
namespace imaging_demo_test {

using engine::image::MapSpan;

// 61,505,273,856 bytes are exactly 120,127,488 sectors of 512 bytes, the sum the sector map has to
// reach further down.
constexpr std::uint64_t kStick = 61505273856ULL;

// Checks the demo's data without a page. The spans must follow one another without hole or overlap
// from byte 0 to the end of the stick, and the counters must fit them.
TEST(ImagingDemoData, SpansCoverTheStickAndAddUpToTheCounters) {
    const ImagingDemoData data = MakeImagingDemo();
    EXPECT_EQ(data.device->Size(), kStick);
    EXPECT_EQ(data.rangeLength, kStick);
    std::vector<std::uint8_t> buffer(1024, 0xCD);
    // The read starts 512 bytes before the end and asks for 1,024, so half of it lies outside and
    // the call must report status 38. The buffer was filled with 0xCD, so a zero in its first byte
    // shows that the device wrote there.
    EXPECT_EQ(data.device->Read(kStick - 512, buffer.data(), 1024).status, 38u);
    EXPECT_EQ(buffer[0], 0);

    ASSERT_EQ(data.spans.size(), 17u);
    // The first three spans show the pattern of a bad spot: copied data (1), 4,096 unreadable
    // bytes (3), then 4 MiB skipped (2). Each start is the previous start plus length, as in
    // 5,842,665,472 + 4,096 = 5,842,669,568.
    EXPECT_EQ(data.spans[0], (MapSpan{0, 5842665472ULL, 1}));
    EXPECT_EQ(data.spans[1], (MapSpan{5842665472ULL, 4096, 3}));
    EXPECT_EQ(data.spans[2], (MapSpan{5842669568ULL, 4194304, 2}));
    EXPECT_EQ(data.spans.back(), (MapSpan{38440796160ULL, kStick - 38440796160ULL, 0}));
    std::uint64_t at = 0;
    for (const MapSpan& span : data.spans) {
        EXPECT_EQ(span.start, at);
        EXPECT_GT(span.length, 0u);
        at += span.length;
    }
    EXPECT_EQ(at, kStick);
    EXPECT_EQ(data.status.doneBytes, 37488689152ULL);
    // 1,095,680 bytes are 2,140 sectors of 512, the number of bad sectors the page must draw.
    EXPECT_EQ(data.status.badBytes, 1095680u);
    EXPECT_EQ(data.status.totalBytes, kStick);
}

class ImagingDemoTest : public test::PageTest<ImagingPage> {
protected:
    ImagingDemoTest() : PageTest(ui::SizeF{1100, 720}) {}

    void SetUp() override {
        PageTest::SetUp();
        // Default services suffice, as the demo state starts no real job.
        PlacePage(ImagingPageServices{});
    }
};

TEST_F(ImagingDemoTest, ShowsTheFrozenFirstPassAndKeepsItsStick) {
    page->OnShow();
    ASSERT_TRUE(page->LoadDemo("imaging", window.core));
    const test::RecordingRenderContext& painted = window.Paint();
    // The details wrap only between their pieces: their blanks are no-break spaces.
    std::wstring details;
    // Only text calls that contain "bad sectors" are collected, so the pass, rate and times
    // checked below must be drawn in the same call as that count.
    for (const auto& call : painted.Find(test::DrawCall::Op::Text)) {
        std::wstring line = call.text;
        std::replace(line.begin(), line.end(), L'\u00A0', L' ');
        if (line.find(L"bad sectors") != std::wstring::npos) details += line;
    }
    EXPECT_NE(details.find(L"Pass 1 of 2"), std::wstring::npos) << details;
    EXPECT_NE(details.find(L"2,140 bad sectors"), std::wstring::npos) << details;
    // The formatters also put no-break spaces into their results, so the expected pieces are
    // normalised like the drawn text before the search.
    const auto plain = [](std::wstring text) {
        std::replace(text.begin(), text.end(), L'\u00A0', L' ');
        return text;
    };
    EXPECT_NE(details.find(plain(ui::FormatSpeed(38600000.0))), std::wstring::npos) << details;
    // 622 seconds follow from the counters: 61,505,273,856 - 37,488,689,152 leaves 24,016,584,704
    // bytes, and at 38,600,000 bytes per second that takes about 622.2 seconds.
    EXPECT_NE(details.find(L"about " + plain(ui::FormatDuration(622)) + L" left"), std::wstring::npos) << details;
    EXPECT_NE(details.find(plain(ui::FormatDuration(892)) + L" elapsed"), std::wstring::npos) << details;
    // The phase says running while no job thread exists, and the page must not count as busy
    // because of it.
    EXPECT_EQ(page->phase, ImagingPage::Phase::Running);
    EXPECT_FALSE(page->IsBusy());
    EXPECT_FALSE(page->job.IsRunning());
    EXPECT_TRUE(page->badDiskToggle->On());
    EXPECT_EQ(page->targetBox->Text(), L"E:\\Images\\SanDisk Ultra USB 3.0.img");

    const ui::SectorTotals totals = page->sectorMap->Totals();
    EXPECT_EQ(totals.good + totals.skipped + totals.bad + totals.notRead, 120127488u);
    EXPECT_EQ(totals.bad, 2140u);
    // The unread part is the last span alone: 23,064,477,696 bytes, or 45,047,808 sectors.
    EXPECT_EQ(totals.notRead, (kStick - 38440796160ULL) / 512);
    EXPECT_GT(totals.skipped, 0u);
    const std::vector<std::string> faults = test::LayoutFaults(*page);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();

    // The run's buttons do nothing, and another source leaves the stick in place.
    page->PauseOrResume();
    page->Stop();
    EXPECT_EQ(page->phase, ImagingPage::Phase::Running);
    const auto kept = page->runSource;
    app::SourceHub::Get().SetSource(MakeImagingDemo().device);
    // Handles the wake-up of the UI queue and then shows the page again, so that neither occasion
    // makes it take up the new source. The comparisons are by pointer.
    app::UiDispatcher::Instance().OnWake();
    page->OnShow();
    EXPECT_EQ(page->source, kept);
    EXPECT_EQ(page->runSource, kept);
}

// The name must match exactly: case, a trailing blank or a trailing hyphen is enough for a
// refusal. All names go to the same page, so a change left behind by one of them would show in the
// checks after the loop.
TEST_F(ImagingDemoTest, OtherNamesAreRefusedAndChangeNothing) {
    for (const char* name : {"", "Imaging", "imaging ", "imaging-", "repair"}) {
        EXPECT_FALSE(page->LoadDemo(name, window.core)) << name;
    }
    EXPECT_FALSE(page->demo);
    EXPECT_EQ(page->phase, ImagingPage::Phase::Setup);
    EXPECT_EQ(page->source, nullptr);
}

}  // namespace imaging_demo_test
}  // namespace velmora::pages::imaging
