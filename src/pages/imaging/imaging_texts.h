#pragma once
// The imaging page's small pure pieces: paths, the source's label and default image name, the
// sector range typed by an expert, the engine's spans as sector-map runs, and the verdict of a
// target check as the Start button's readiness and the hint line. UI thread (they translate),
// but for the sector map's runs.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/image/image_check.h"
#include "engine/io/block_device.h"
#include "ui/widgets/sector_map.h"

namespace velmora::pages::imaging {

// What the Start button may do.
enum class Readiness : std::uint8_t { NotReady = 0, NewImage = 1, Continue = 2, Complete = 3 };

// The absolute form of a path; the input unchanged when it cannot be made.
[[nodiscard]] std::wstring FullPath(const std::wstring& path);
// A path that names no drive, root or share: resolving it would put the image into whatever the
// current folder happens to be (System32 for an elevated program).
[[nodiscard]] bool IsRelativeTarget(std::wstring_view path);
// The text with blanks, tabs, CR, LF and byte-order marks removed at both ends.
[[nodiscard]] std::wstring TrimTarget(std::wstring_view text);

// The translated percentage of part in whole; that of 0 when whole is 0.
[[nodiscard]] std::wstring PercentOf(std::uint64_t part, std::uint64_t whole);
// Blanks inside the " · "-separated pieces become no-break spaces, so a wrapped line breaks only
// between pieces.
[[nodiscard]] std::wstring BreakOnlyAtSeparators(std::wstring_view text);

// The device's sector size, 512 when it reports 0.
[[nodiscard]] std::uint32_t SectorSizeOf(const engine::io::BlockDevice* device);
// Sectors of the device, rounded up.
[[nodiscard]] std::uint64_t SectorCountOf(const engine::io::BlockDevice& device);
// The display name, else the last path component; empty when there is neither.
[[nodiscard]] std::wstring SourceName(const engine::io::BlockDevice& device);
// "name · kind · size".
[[nodiscard]] std::wstring SourceLabel(const engine::io::BlockDevice& device);
// A file name for a new image of the device (or "disk.img" without one).
[[nodiscard]] std::wstring DefaultImageName(const engine::io::BlockDevice* device);

struct SectorRange {
    bool ok = false;
    std::uint64_t start = 0;   // bytes
    std::uint64_t length = 0;  // bytes
    const char* errorKey = nullptr;
};
// The first sector and the sector count as typed, checked against the device's whole sectors.
[[nodiscard]] SectorRange ParseSectorRange(std::wstring_view first, std::wstring_view count, std::uint64_t sizeBytes,
                                           std::uint32_t sectorSize);

// Spans of the map (offsets from rangeStart) as sector runs; not-read and empty spans give none. An
// unreadable span holding copied bytes gives a good run of their whole sectors before its bad run.
[[nodiscard]] std::vector<ui::SectorRun> SpansToRuns(const std::vector<engine::image::MapSpan>& spans,
                                                     std::uint64_t rangeStart, std::uint32_t sectorSize);

// The sectors that the sector map shows for a byte range of the source.
struct SectorFrame {
    std::uint64_t rangeStart = 0;  // bytes
    std::uint32_t sectorSize = 512;
    std::uint64_t firstSector = 0;
    std::uint64_t sectorCount = 0;  // the range's length in sectors, rounded up
};
[[nodiscard]] SectorFrame FrameOf(std::uint64_t rangeStart, std::uint64_t rangeLength, std::uint32_t sectorSize);
// What the sector map draws of the spans on a grid of `cells` cells: the runs of `SpansToRuns`
// reduced to at most one per cell, with their exact totals. O(spans + cells) without a list of
// runs in between; it translates nothing, so any thread may make it.
[[nodiscard]] ui::SectorPicture PictureOfSpans(const std::vector<engine::image::MapSpan>& spans,
                                               const SectorFrame& frame, std::uint64_t cells);

struct CheckVerdict {
    Readiness readiness = Readiness::NotReady;
    std::wstring hint;
    bool error = false;
};
// What a target check means for the Start button and the hint line.
[[nodiscard]] CheckVerdict VerdictOf(const engine::image::ImageCheck& check, bool resumable);

}  // namespace velmora::pages::imaging
