/*
 * Turns partition data into what the partitions page shows: translated texts, bar segments and a
 * file system probed from the device. Entries carry byte offsets and lengths, while the bar and
 * the displayed positions use sectors, so the conversions happen here. PreviewSegments filters the
 * table's rows, passes each through SegmentForEntry and lets SegmentsWithGaps fill the free space.
 */
#include "pages/partitions/partition_texts.h"

#include <algorithm>
#include <vector>

#include "core/engine_result.h"
#include "engine/fs/detect/probe_registry.h"
#include "engine/io/block_device.h"
#include "ui/formatters.h"
#include "core/language_manager.h"
#include "core/locale_format.h"
#include "pages/partitions/table_model.h"
#include "platform/unicode/utf.h"

namespace velmora::pages::partitions {

namespace {
constexpr std::uint64_t kChsHeads = 255;
constexpr std::uint64_t kChsSectorsPerTrack = 63;
constexpr std::uint64_t kChsCylinders = 1024;
}  // namespace

// Only the unknown kind is translated; file system names are the same in every language and come
// from the engine as UTF-8.
std::wstring FsKindText(std::uint8_t kind) {
    if (kind == engine::fs::kFsUnknown) return app::Tr("partitions.fs.unknown");
    return platform::Utf8ToWide(engine::io::FsKindName(kind));
}

std::wstring EntryLabelText(const engine::part::PartitionEntry& entry) {
    std::wstring text = FsKindText(entry.fsKind);
    if (!entry.label.empty()) text += L" " + entry.label;
    return text;
}

std::wstring TableKindText(std::uint8_t kind) {
    switch (kind) {
    case kKindNone: return app::Tr("partitions.kind.none");
    case kKindMbr: return app::Tr("partitions.kind.mbr");
    case kKindGpt: return app::Tr("partitions.kind.gpt");
    default: return app::Tr("partitions.kind.unknown");
    }
}

// Uses the fixed geometry of 255 heads and 63 sectors per track, where cylinders and heads count
// from 0 and sectors from 1. Sector 2048 gives 0/32/33. The last sector that can be expressed is
// 16450559, or 1023/254/63; from 16450560 on, the text says the position is beyond the range.
std::wstring ChsText(std::uint64_t sector) {
    if (sector >= kChsCylinders * kChsHeads * kChsSectorsPerTrack) return app::Tr("partitions.chs.beyond");
    const std::uint64_t c = sector / (kChsHeads * kChsSectorsPerTrack);
    const std::uint64_t h = (sector / kChsSectorsPerTrack) % kChsHeads;
    const std::uint64_t s = sector % kChsSectorsPerTrack + 1;
    return std::to_wstring(c) + L"/" + std::to_wstring(h) + L"/" + std::to_wstring(s);
}

std::wstring HexByteText(std::uint8_t value) {
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    // The high four bits pick the first digit and the low four the second, so there are always two
    // digits: 10 becomes 0x0A.
    return std::wstring{L'0', L'x', kDigits[value >> 4], kDigits[value & 0x0F]};
}

std::wstring IssueRowText(const engine::part::PartitionIssue& issue, const TableModel& model) {
    std::wstring text = app::Tr(engine::part::IssueKey(issue.code));
    // An index that is negative or past the rows means no row can be named, so the issue's text
    // stands alone.
    if (issue.index < 0 || static_cast<std::size_t>(issue.index) >= model.rows.size()) return text;
    const auto& entry = model.rows[static_cast<std::size_t>(issue.index)].entry;
    return app::TrFormat("partitions.issue.with_row",
                         {text, EntryLabelText(entry), app::FormatCount(entry.start / model.SectorSize())});
}

std::wstring SearchResultText(bool cancelled, std::uint64_t count) {
    // A count of 1 has its own keys for the singular; 0 uses the plural ones.
    const char* key = cancelled ? (count == 1 ? "partitions.search.stopped_one" : "partitions.search.stopped")
                                : (count == 1 ? "partitions.search.done_one" : "partitions.search.done");
    return app::TrFormat(key, {app::FormatCount(count)});
}

// The count is reported along with the error, so partitions found before the search broke off are
// still mentioned.
std::wstring SearchFailedText(const engine::part::SearchOutcome& outcome, std::uint64_t count) {
    const char* key = outcome.end == engine::part::SearchEnd::DeviceLost ? "partitions.search.lost"
                                                                          : "partitions.search.failed";
    return app::TrFormat(key, {app::Tr(engine::ErrorKey(outcome.result.code)), app::FormatCount(count)});
}

ui::PartitionSegment SegmentForEntry(const engine::part::PartitionEntry& entry, std::uint32_t sectorSize) {
    // A sector size of 0 is replaced by 512 to avoid dividing by zero.
    const std::uint64_t ss = sectorSize == 0 ? 512 : sectorSize;
    ui::PartitionSegment segment;
    segment.start = entry.start / ss;
    // An entry shorter than a sector still gets length 1, so it keeps a place in the bar.
    segment.length = std::max<std::uint64_t>(entry.length / ss, 1);
    switch (entry.fsKind) {
    case 1: case 9: segment.color = ui::ColorId::Chart1; break;
    case 2: case 3: case 4: segment.color = ui::ColorId::Chart2; break;
    case 5: segment.color = ui::ColorId::Chart3; break;
    case 6: case 7: case 8: case 17: case 18: case 19: segment.color = ui::ColorId::Chart4; break;
    case 12: case 13: segment.color = ui::ColorId::Chart5; break;
    case 14: case 15: case 16: segment.color = ui::ColorId::Chart6; break;
    case 10: case 11: segment.color = ui::ColorId::Chart8; break;
    // Any kind not listed above, including one added later, takes this colour.
    default: segment.color = ui::ColorId::Chart7; break;
    }
    segment.label = EntryLabelText(entry);
    segment.detail = app::FormatSize(entry.length);
    segment.hatched = false;
    segment.selectable = true;
    const std::uint64_t first = segment.start;
    // The last sector is inclusive: a start of 1048576 and a length of 524288000 with 512-byte
    // sectors give 2048 to 1026047. An entry shorter than a sector ends where it starts; otherwise
    // the subtraction could land before the start, or wrap around at sector 0.
    const std::uint64_t last = entry.length < ss ? first : (entry.start + entry.length) / ss - 1;
    segment.tooltip = app::TrFormat("partitions.segment.tip", {segment.label, app::FormatCount(first),
                                                               app::FormatCount(last), ui::FormatSizeAndBytes(entry.length)});
    return segment;
}

std::vector<ui::PartitionSegment> SegmentsWithGaps(std::vector<ui::PartitionSegment> segments, std::uint64_t diskBytes,
                                                   std::uint32_t sectorSize) {
    const std::uint64_t ss = sectorSize == 0 ? 512 : sectorSize;
    // The smallest gap is 1 MiB in sectors: 2048 for 512-byte sectors, 256 for 4096-byte ones, and
    // at least 1 for very large sectors.
    const std::uint64_t minGap = std::max<std::uint64_t>((1u << 20) / ss, 1);
    return ui::PartitionBar::FillGaps(diskBytes / ss, std::move(segments), minGap, ss);
}

std::vector<ui::PartitionSegment> PreviewSegments(const TableModel& model) {
    const std::uint32_t ss = model.SectorSize();
    std::vector<ui::PartitionSegment> segments;
    for (const TableRow& row : model.rows) {
        const auto status = row.entry.status;
        // An extended partition is a container whose space its logical partitions occupy, so
        // drawing it as well would overlap them. Rows marked NotWritten are left out of the
        // preview.
        if (status == engine::part::PartStatus::Extended || status == engine::part::PartStatus::NotWritten) continue;
        // Skipped here because SegmentForEntry would widen an empty entry to one sector.
        if (row.entry.length == 0) continue;
        segments.push_back(SegmentForEntry(row.entry, ss));
    }
    return SegmentsWithGaps(std::move(segments), model.view ? model.view->Size() : 0, ss);
}

// Reads the start of the area once, lets the probes judge that buffer and refines the first match
// against the device. Any exception, an offset past the end or no match gives an empty result, so
// callers need no error handling.
ProbedFileSystem ProbeFileSystemAt(engine::io::BlockDevice& device, std::uint64_t offset) {
    try {
        const std::uint64_t size = device.Size();
        // Must come before the subtraction below, which would wrap around for an offset past the
        // end.
        if (offset >= size) return {};
        const std::uint64_t n = std::min<std::uint64_t>(size - offset, engine::fs::MaxProbeBytes());
        if (n == 0) return {};
        // Zero-filled because the read's result is ignored: bytes that a failed read does not
        // deliver reach the probes as zeros.
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(n), 0);
        (void)device.Read(offset, buffer.data(), buffer.size());
        auto probes = engine::fs::ProbeBuffer(buffer.data(), buffer.size(), offset, device.SectorSize());
        if (probes.empty()) return {};
        engine::fs::FsProbe best = probes.front();
        engine::fs::RefineProbe(device, best);
        return {static_cast<std::uint8_t>(best.kind), best.label, best.clusterSize};
    } catch (...) {
        return {};
    }
}

}  // namespace velmora::pages::partitions
