#include "pages/partitions/partition_texts.h"

#include "core/engine_result.h"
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

std::wstring ChsText(std::uint64_t sector) {
    if (sector >= kChsCylinders * kChsHeads * kChsSectorsPerTrack) return app::Tr("partitions.chs.beyond");
    const std::uint64_t c = sector / (kChsHeads * kChsSectorsPerTrack);
    const std::uint64_t h = (sector / kChsSectorsPerTrack) % kChsHeads;
    const std::uint64_t s = sector % kChsSectorsPerTrack + 1;
    return std::to_wstring(c) + L"/" + std::to_wstring(h) + L"/" + std::to_wstring(s);
}

std::wstring HexByteText(std::uint8_t value) {
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    return std::wstring{L'0', L'x', kDigits[value >> 4], kDigits[value & 0x0F]};
}

std::wstring IssueRowText(const engine::part::PartitionIssue& issue, const TableModel& model) {
    std::wstring text = app::Tr(engine::part::IssueKey(issue.code));
    if (issue.index < 0 || static_cast<std::size_t>(issue.index) >= model.rows.size()) return text;
    const auto& entry = model.rows[static_cast<std::size_t>(issue.index)].entry;
    return app::TrFormat("partitions.issue.with_row",
                         {text, EntryLabelText(entry), app::FormatCount(entry.start / model.SectorSize())});
}

std::wstring SearchResultText(bool cancelled, std::uint64_t count) {
    const char* key = cancelled ? (count == 1 ? "partitions.search.stopped_one" : "partitions.search.stopped")
                                : (count == 1 ? "partitions.search.done_one" : "partitions.search.done");
    return app::TrFormat(key, {app::FormatCount(count)});
}

std::wstring SearchFailedText(const engine::part::SearchOutcome& outcome, std::uint64_t count) {
    const char* key = outcome.end == engine::part::SearchEnd::DeviceLost ? "partitions.search.lost"
                                                                          : "partitions.search.failed";
    return app::TrFormat(key, {app::Tr(engine::ErrorKey(outcome.result.code)), app::FormatCount(count)});
}

}  // namespace velmora::pages::partitions
