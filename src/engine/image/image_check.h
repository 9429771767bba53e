#pragma once
// The check before an imaging run (and again at its start): the range must lie on the source,
// the path must name a new file in an existing folder that does not lie on the source, no foreign
// file may stand where the map goes, the target must have room and, on FAT, take a file of that
// size. To continue an image, the map beside it must belong to this source, this range and this
// very image file. The check writes nothing.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/image/span_map.h"
#include "engine/io/block_device.h"
#include "engine/safety/target_check.h"

namespace velmora::engine::image {

struct ImageOptions {
    std::uint64_t start = 0;
    std::uint64_t length = 0;  // 0: to the end of the source
    std::wstring target;       // the image path as the user gave it
    bool badDisk = false;
    bool sha256 = true;
    bool resume = false;  // continue the image at `target`; with start and length 0 the map's range
};

// Why a job cannot start; the imaging page shows "imaging.block." plus the name.
enum class BlockReason : std::uint8_t {
    None = 0,
    BadRange = 1,
    BadTarget = 2,
    TargetRefused = 3,
    TargetExists = 4,
    MapInTheWay = 5,
    ResumeRefused = 6,
    OutOfSpace = 7,
    FileTooLarge = 8,
};

// What the map beside an image says about continuing it ("imaging.resume." keys).
enum class ResumeVerdict : std::uint8_t {
    Ok = 0,
    NoMap = 1,
    Corrupt = 2,
    ForeignMap = 3,
    OtherSource = 4,
    ImageMissing = 5,
    ImageChanged = 6,
};

[[nodiscard]] const char* BlockReasonKey(BlockReason reason);
[[nodiscard]] const char* ResumeVerdictKey(ResumeVerdict verdict);

inline constexpr std::uint64_t kFatFileLimit = 0xFFFFFFFFull;

struct ImageCheck {
    BlockReason block = BlockReason::None;
    safety::TargetCheckResult target{safety::TargetCode::kUnresolvable, 0};
    ResumeVerdict resume = ResumeVerdict::NoMap;
    // From the map, when one was read.
    std::uint64_t mapStart = 0;
    std::uint64_t mapLength = 0;
    std::uint64_t doneBytes = 0;
    std::uint64_t badBytes = 0;  // as the spans' copied counts tell, not as their states do
    bool mapBadDisk = false;
    bool mapComplete = false;
    std::string digestHex;
    std::vector<MapSpan> spans;
    // The job.
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint64_t neededBytes = 0;
    bool freeKnown = false;
    std::uint64_t freeBytes = 0;
    std::uint64_t sizeLimit = 0;  // kFatFileLimit on a FAT volume, else 0
};

// Never throws; an internal failure gives BadTarget.
[[nodiscard]] ImageCheck CheckImageJob(const std::shared_ptr<io::BlockDevice>& source, const ImageOptions& options);

// The spans of the map beside an image (the image path + ".vxmap"), for display; empty when there
// is no readable map. The tag is not checked.
[[nodiscard]] std::vector<MapSpan> LoadImageMapSpans(const std::wstring& imagePath);

}  // namespace velmora::engine::image
