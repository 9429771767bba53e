#pragma once
// The imaging page's demo state: a bad-disk-mode run of a USB stick frozen in its first pass,
// with the first 62.5 % of the stick mapped (copied stretches, small unreadable runs and the
// skipped areas behind them). The stick lives in memory and reads zeros; no job is started.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/image/imaging_run.h"
#include "engine/image/span_map.h"
#include "engine/io/block_device.h"

namespace velmora::pages::imaging {

class ImagingPage;

struct ImagingDemoData {
    std::shared_ptr<engine::io::BlockDevice> device;
    std::wstring target;
    std::uint64_t rangeStart = 0;
    std::uint64_t rangeLength = 0;
    bool badDisk = true;
    engine::image::ImageStatus status;
    std::vector<engine::image::MapSpan> spans;  // cover the range exactly, in order
    std::uint64_t elapsedSeconds = 0;
};

[[nodiscard]] ImagingDemoData MakeImagingDemo();

// Stages "imaging" on the page; false, with nothing changed, for any other name.
bool LoadImagingDemo(ImagingPage& page, std::string_view scenario);

}  // namespace velmora::pages::imaging
