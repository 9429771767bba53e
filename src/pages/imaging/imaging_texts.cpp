/*
 * Turns typed text, device data and engine results into values that the imaging page can show or
 * run with. Typed sectors become byte ranges, and a device's name feeds both its label and the
 * proposed file name. A target check becomes a readiness with one hint. Map spans pass through one
 * shared routine that cuts them into sector runs, which end up either in a list or directly in a
 * grid of cells. Nothing is kept between calls, and a sector size of 0 counts as 512, so no
 * division by it can fail.
 */
#include "pages/imaging/imaging_texts.h"

#include <algorithm>
#include <cwctype>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/path.h"
#include "engine/safety/target_check.h"
#include "platform/folders.h"
#include "platform/local_path.h"
#include "ui/formatters.h"

namespace velmora::pages::imaging {

using engine::image::BlockReason;
using engine::image::ImageCheck;
using engine::image::ResumeVerdict;
using engine::io::SourceKind;

namespace {

bool IsSeparator(wchar_t ch) { return ch == L'\\' || ch == L'/'; }

bool IsTrimmed(wchar_t ch) { return ch == L' ' || ch == L'\t' || ch == L'\r' || ch == L'\n' || ch == 0xFEFF; }

const char* KindKey(const engine::io::SourceInfo& info) {
    switch (info.kind) {
    case SourceKind::Disk: return "imaging.source.kind.disk";
    case SourceKind::Volume: return "imaging.source.kind.volume";
    case SourceKind::Slice: return "imaging.source.kind.partition";
    case SourceKind::None:
        // A source with no kind of its own is judged by its parent: it reads as a disk if that has
        // none either, and as an image otherwise.
        return info.parentKind == static_cast<std::uint32_t>(SourceKind::None) ? "imaging.source.kind.disk"
                                                                                : "imaging.source.kind.image";
    default: return "imaging.source.kind.image";
    }
}

}  // namespace

std::wstring FullPath(const std::wstring& path) {
    std::wstring full = platform::FullPathName(path);
    return full.empty() ? path : full;
}

bool IsRelativeTarget(std::wstring_view path) {
    // Empty text is not called relative, so callers test for it separately; RequestCheck then asks
    // for a target instead of showing an error.
    if (path.empty()) return false;
    // Decided before the root lookup, for two leading separators of either sort.
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return false;  // a share or device path
    // Where the backslash separates (Windows), a slash does too: "D:/Images/disk.img" names the
    // same file as "D:\Images\disk.img". Elsewhere a backslash is part of a name.
    std::wstring native(path);
    if (platform::NativeSeparator() == L'\\') std::replace(native.begin(), native.end(), L'/', L'\\');
    // No root length means that the path hangs on the current folder, as Images\disk.img does.
    return platform::LocalRootLength(native) == 0;
}

std::wstring TrimTarget(std::wstring_view text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && IsTrimmed(text[first])) ++first;
    while (last > first && IsTrimmed(text[last - 1])) --last;
    return std::wstring(text.substr(first, last - first));
}

std::wstring PercentOf(std::uint64_t part, std::uint64_t whole) {
    return ui::FormatPercent(whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole));
}

std::wstring BreakOnlyAtSeparators(std::wstring_view text) {
    static constexpr std::wstring_view kSeparator = L" \u00B7 ";
    std::wstring out;
    // One character goes out for each one that comes in, so the input's size is enough.
    out.reserve(text.size());
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t next = text.find(kSeparator, at);
        const std::size_t end = next == std::wstring_view::npos ? text.size() : next;
        // In "Disk 1 · 500 GB" the blanks inside "Disk 1" and "500 GB" are replaced, while those
        // around the dot are appended unchanged with the separator.
        for (std::size_t i = at; i < end; ++i) out.push_back(text[i] == L' ' ? L'\u00A0' : text[i]);
        if (next == std::wstring_view::npos) break;
        out.append(kSeparator);
        at = next + kSeparator.size();
    }
    return out;
}

std::uint32_t SectorSizeOf(const engine::io::BlockDevice* device) {
    // A null device takes the same way as a reported 0, so callers may pass source.get() without a
    // test.
    const std::uint32_t size = device != nullptr ? device->SectorSize() : 0;
    return size == 0 ? 512 : size;
}

std::uint64_t SectorCountOf(const engine::io::BlockDevice& device) {
    const std::uint64_t s = SectorSizeOf(&device);
    const std::uint64_t size = device.Size();
    // Adding the remainder test instead of s - 1 to the size avoids overflow near the top of the
    // range. 1300 bytes in 512-byte sectors give 2 + 1 = 3.
    return size / s + (size % s != 0 ? 1 : 0);
}

std::wstring SourceName(const engine::io::BlockDevice& device) {
    const engine::io::SourceInfo& info = device.Info();
    if (!info.displayName.empty()) return info.displayName;
    return std::wstring(core::FileNamePart(info.path));
}

std::wstring SourceLabel(const engine::io::BlockDevice& device) {
    std::wstring name = SourceName(device);
    // The placeholder is put in here and not in SourceName, because DefaultImageName needs to see
    // the empty name to fall back to "disk".
    if (name.empty()) name = app::Tr("imaging.source.unnamed");
    return app::TrFormat("imaging.source.label",
                         {name, app::Tr(KindKey(device.Info())), app::FormatSize(device.Size())});
}

// Cleans the name first, then shortens it, and adds the extension last. "My: disk." becomes "My_
// disk.img".
std::wstring DefaultImageName(const engine::io::BlockDevice* device) {
    if (device == nullptr) return L"disk.img";
    std::wstring name = SourceName(*device);
    for (wchar_t& ch : name) {
        // Control characters and those that Windows forbids in file names become underscores,
        // which also keeps a path inside the name from acting as folders.
        if (ch < 0x20 || std::wstring_view(L"<>:\"/\\|?*").find(ch) != std::wstring_view::npos) ch = L'_';
    }
    while (!name.empty() && (name.back() == L' ' || name.back() == L'.')) name.pop_back();
    std::size_t lead = 0;
    while (lead < name.size() && name[lead] == L' ') ++lead;
    name.erase(0, lead);
    // The cut comes before the extension test, so a long name that loses its ending gets a new
    // one. The result has at most 84 characters.
    if (name.size() > 80) name.resize(80);
    if (name.empty()) name = L"disk";
    // The length test comes first because the indexes count back from the end. Case is ignored, so
    // "card.IMG" stays as it is.
    const bool hasImg = name.size() >= 4 && name[name.size() - 4] == L'.' &&
                        std::towlower(name[name.size() - 3]) == L'i' && std::towlower(name[name.size() - 2]) == L'm' &&
                        std::towlower(name[name.size() - 1]) == L'g';
    if (!hasImg) name += L".img";
    return name;
}

SectorRange ParseSectorRange(std::wstring_view first, std::wstring_view count, std::uint64_t sizeBytes,
                             std::uint32_t sectorSize) {
    SectorRange range;
    const std::uint64_t s = sectorSize == 0 ? 512 : sectorSize;
    // Rounded down, unlike SectorCountOf: a partial sector at the end cannot be chosen. 1300 bytes
    // offer 2 sectors here.
    const std::uint64_t whole = sizeBytes / s;
    std::uint64_t firstSector = 0;
    std::uint64_t sectors = 0;
    if (!ui::ParseNumber(first, &firstSector) || !ui::ParseNumber(count, &sectors)) {
        range.errorKey = "imaging.range.err.number";
        return range;
    }
    // The test of firstSector comes before the subtraction, which would wrap otherwise, and
    // subtracting avoids an overflow of first plus count. With 1000 whole sectors, first 900 and
    // count 100 passes, while 101 is refused. A device smaller than one sector refuses any range.
    if (sectors == 0 || firstSector >= whole || whole - firstSector < sectors) {
        range.errorKey = "imaging.range.err.outside";
        return range;
    }
    range.ok = true;
    range.start = firstSector * s;  // below the size in bytes: no overflow
    range.length = sectors * s;
    return range;
}

namespace {

// The sector runs of one span (none, one, or a good run before a bad one), handed to `sink`.
template <class Sink>
void RunsOfSpan(const engine::image::MapSpan& span, std::uint64_t rangeStart, std::uint64_t s, Sink&& sink) {
    // The number of the engine's state is cast to ui::SectorState below, so both enums must agree
    // on the values 1 to 3.
    const auto state = static_cast<std::uint8_t>(span.state);
    // The empty span has to leave here, since length - 1 would wrap below.
    if (span.length == 0 || state < 1 || state > 3) return;
    // Map contents are untrusted: a span past the end of the address space is cut there.
    const std::uint64_t begin = rangeStart + span.start < rangeStart ? ~0ull : rangeStart + span.start;
    const std::uint64_t lastByte = begin + (span.length - 1) < begin ? ~0ull : begin + (span.length - 1);
    const std::uint64_t firstSector = begin / s;
    // Counts every sector the span touches. With 512-byte sectors, 100 bytes from byte 1000 end at
    // byte 1099 and cover sectors 1 and 2. Using the last byte, not the end, keeps a span that
    // stops on a boundary out of the next sector.
    const std::uint64_t sectors = lastByte / s - firstSector + 1;
    // An unreadable span that compaction joined copied bytes into: where they lay is not
    // known, how many they were is. They are drawn first, so the map counts what the run did.
    const std::uint64_t copied = state == 3 ? std::min(span.copied, span.length) / s : 0;
    if (copied != 0) sink(ui::SectorRun{firstSector, std::min(copied, sectors), ui::SectorState::Good});
    // Also guards the subtraction: a span cut at the end of the address space can have fewer
    // sectors than its copied bytes would fill.
    if (copied < sectors) {
        sink(ui::SectorRun{firstSector + copied, sectors - copied, static_cast<ui::SectorState>(state)});
    }
}

}  // namespace

std::vector<ui::SectorRun> SpansToRuns(const std::vector<engine::image::MapSpan>& spans, std::uint64_t rangeStart,
                                       std::uint32_t sectorSize) {
    const std::uint64_t s = sectorSize == 0 ? 512 : sectorSize;
    std::vector<ui::SectorRun> runs;
    // A starting size only, since one span can give two runs.
    runs.reserve(spans.size());
    for (const engine::image::MapSpan& span : spans) {
        RunsOfSpan(span, rangeStart, s, [&runs](const ui::SectorRun& run) { runs.push_back(run); });
    }
    return runs;
}

SectorFrame FrameOf(std::uint64_t rangeStart, std::uint64_t rangeLength, std::uint32_t sectorSize) {
    SectorFrame frame;
    frame.rangeStart = rangeStart;
    frame.sectorSize = sectorSize == 0 ? 512 : sectorSize;
    // Rounded down to the sector holding the first byte. A start of 1,048,576 bytes with 512-byte
    // sectors is sector 2048.
    frame.firstSector = rangeStart / frame.sectorSize;
    frame.sectorCount = rangeLength / frame.sectorSize + (rangeLength % frame.sectorSize != 0 ? 1 : 0);
    return frame;
}

ui::SectorPicture PictureOfSpans(const std::vector<engine::image::MapSpan>& spans, const SectorFrame& frame,
                                 std::uint64_t cells) {
    // The frame is a plain struct that can be filled without FrameOf, so the zero size is caught
    // again.
    const std::uint64_t s = frame.sectorSize == 0 ? 512 : frame.sectorSize;
    ui::SectorCells grid(frame.firstSector, frame.sectorCount, cells);
    for (const engine::image::MapSpan& span : spans) {
        // The runs are placed from frame.rangeStart, while the grid begins at frame.firstSector.
        // The two must describe the same start, or the runs land in the wrong cells.
        RunsOfSpan(span, frame.rangeStart, s, [&grid](const ui::SectorRun& run) { grid.Add(run); });
    }
    return grid.Picture();
}

// The branches that return early are not errors. Those that break only choose a text and share the
// ending, which sets NotReady and the error flag.
CheckVerdict VerdictOf(const ImageCheck& check, bool resumable) {
    CheckVerdict verdict;
    switch (check.block) {
    case BlockReason::None:
        verdict.readiness = resumable ? Readiness::Continue : Readiness::NewImage;
        // resumable counts only in this case, so a second check that found a block does not offer
        // Continue.
        if (resumable) {
            verdict.hint = app::TrFormat("imaging.hint.continue",
                                         {app::FormatSize(check.doneBytes), app::FormatSize(check.mapLength)});
        } else if (check.freeKnown) {
            verdict.hint = app::TrFormat("imaging.target.ok",
                                         {app::FormatSize(check.freeBytes), app::FormatSize(check.neededBytes)});
        } else {
            verdict.hint = app::TrFormat("imaging.target.ok_unknown", {app::FormatSize(check.neededBytes)});
        }
        return verdict;
    case BlockReason::TargetRefused:
        verdict.hint = app::Tr(engine::safety::TargetCheckKey(static_cast<std::uint8_t>(check.target.code)));
        break;
    case BlockReason::TargetExists:
        // A finished image arrives here because RequestCheck makes no second check for a complete
        // map. It cannot be started, yet it is no error.
        if (check.resume == ResumeVerdict::Ok && check.mapComplete) {
            verdict.readiness = Readiness::Complete;
            verdict.hint = app::Tr("imaging.hint.complete");
            return verdict;
        }
        verdict.hint = app::Tr("imaging.block.target_exists");
        // A file without a map needs no more than the general sentence. Other refusals add their
        // own reason after it.
        if (check.resume != ResumeVerdict::Ok && check.resume != ResumeVerdict::NoMap) {
            verdict.hint += L' ' + app::Tr(engine::image::ResumeVerdictKey(check.resume));
        }
        break;
    case BlockReason::ResumeRefused:
        verdict.hint = app::Tr("imaging.block.resume_refused") + L' ' +
                       app::Tr(engine::image::ResumeVerdictKey(check.resume));
        break;
    case BlockReason::OutOfSpace:
        verdict.hint = app::TrFormat("imaging.block.out_of_space",
                                     {app::FormatSize(check.freeBytes), app::FormatSize(check.neededBytes)});
        break;
    case BlockReason::FileTooLarge:
        // One is added so that a limit of 4,294,967,295 bytes is formatted as 4,294,967,296, an
        // even 4 GiB. The largest value is left alone, as adding to it would wrap to 0.
        verdict.hint = app::TrFormat("imaging.block.file_too_large",
                                     {app::FormatSize(check.sizeLimit == ~0ull ? check.sizeLimit : check.sizeLimit + 1)});
        break;
    default: verdict.hint = app::Tr(engine::image::BlockReasonKey(check.block)); break;
    }
    verdict.readiness = Readiness::NotReady;
    verdict.error = true;
    return verdict;
}

}  // namespace velmora::pages::imaging
