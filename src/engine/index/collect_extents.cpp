/*
 * Walks the index and gathers the device ranges of its files: `damaged` gets one range for a
 * deleted or orphaned file of kind kPartial or above, `intact` the pieces of the others. The
 * entry's opener supplies pieces relative to its volume, and the volume's offset turns them into
 * device offsets. Both lists come in index order, neither sorted nor merged.
 */
#include "engine/index/file_index.h"

namespace velmora::engine::index {
namespace {

constexpr std::uint32_t kProgressStride = 1000;

// Relies on the order of EntryKind: kPartial and every kind after it count as damaged.
bool IsDamagedDeleted(const EntryInfo& entry) {
    return (entry.state == EntryState::kDeleted || entry.state == EntryState::kOrphan) &&
           entry.kind >= EntryKind::kPartial;
}

// The device range of a piece, unless its offset is beyond what 64 bits can say.
bool DeviceRange(std::uint64_t volumeOffset, std::uint64_t offset, std::uint64_t length, ByteRange& range) {
    if (offset > ~volumeOffset) return false;
    range = {volumeOffset + offset, length};
    return true;
}

}  // namespace

Result FileIndex::CollectExtents(const std::map<std::uint8_t, std::uint64_t>& volumeOffsets,
                                 const core::CancelToken& cancel, const FractionCallback& progress,
                                 std::vector<ByteRange>& intact, std::vector<ByteRange>& damaged) const {
    intact.clear();
    damaged.clear();
    const std::uint64_t count = EntryCount();
    // Starts past the top and root entries, which the store makes first.
    for (std::uint64_t i = 2; i < count; ++i) {
        // Reached on entries 1000, 2000 and so on; a cancelled walk leaves both lists partly
        // filled.
        if (i % kProgressStride == 0) {
            if (cancel.IsCancelled()) return Result::Cancelled();
            if (progress) progress(static_cast<double>(i) / static_cast<double>(count));
        }
        const EntryInfo entry = Entry(static_cast<std::uint32_t>(i));
        if (!entry.Exists() || entry.folder != 0 || entry.state == EntryState::kCarved) continue;
        const auto offset = volumeOffsets.find(entry.openerId);
        IEntryOpener* opener = Opener(entry.openerId);
        if (offset == volumeOffsets.end() || opener == nullptr) continue;
        // Asked without the index lock: a reader may take its time.
        const std::vector<EntryExtent> pieces = opener->Extents(entry.key);
        ByteRange range;
        if (IsDamagedDeleted(entry)) {
            // Taken as one run of the whole file size from the first piece on, whatever the other
            // pieces say: volume offset 1048576, first piece at 4096 and size 10000 give 10000
            // bytes at 1052672.
            if (!pieces.empty() && pieces.front().sparse == 0 && pieces.front().length != 0 && entry.size != 0 &&
                DeviceRange(offset->second, pieces.front().deviceOffset, entry.size, range)) {
                damaged.push_back(range);
            }
            continue;
        }
        for (const EntryExtent& piece : pieces) {
            if (piece.sparse == 0 && piece.length != 0 &&
                DeviceRange(offset->second, piece.deviceOffset, piece.length, range)) {
                intact.push_back(range);
            }
        }
    }
    if (progress) progress(1.0);
    return Result::Ok();
}

}  // namespace velmora::engine::index
