// ext2/3/4: advice only. The primary superblock is judged beside the newest sound backup, every
// place that should hold a backup is listed, and a damaged primary gets the block and block size
// of the best backup for the file-system checker of another system. Nothing is ever offered for
// writing.
#include <string>
#include <vector>

#include "engine/repair/analyser.h"
#include "engine/repair/ext/ext_super.h"
#include "engine/repair/field_table.h"
#include "engine/repair/repair_keys.h"

namespace velmora::engine::repair {
namespace {

// The primary superblock starts at byte 1024 whatever the block size, so it can be read before the
// block size is known.
constexpr std::uint64_t kSuperOffset = 1024;
constexpr std::uint64_t kSuperBytes = 1024;
constexpr std::size_t kMaxCandidates = 16;

// One place where a backup superblock was looked for. An entry with valid false is kept only when
// the primary is sound, and its writeTime is then 0.
struct ExtBackupCandidate {
    std::uint64_t group = 0;
    std::uint64_t offset = 0;
    std::uint32_t blockSize = 0;
    bool valid = false;
    std::uint32_t writeTime = 0;
    std::vector<std::uint8_t> bytes;
};

// Computes a * b + add in 64 bits and returns false, leaving out untouched, when the result would
// not fit. The bound is divided instead of multiplying first, because a wrapped product could look
// like a small, plausible offset. With b zero the result is simply add.
bool MultiplyAdd(std::uint64_t a, std::uint64_t b, std::uint64_t add, std::uint64_t& out) {
    if (b != 0 && a > (~std::uint64_t{0} - add) / b) return false;
    out = a * b + add;
    return true;
}

void AddExtFieldRows(const std::vector<std::uint8_t>& primary, const std::vector<std::uint8_t>& backup,
                     std::vector<FieldRow>& rows) {
    FieldTable table(primary, backup, rows);
    table.AddNumberRow("engine.repair.field.ext_magic", 56, 2, true);
    table.AddNumberRow("engine.repair.field.ext_log_block_size", 24, 4, false);
    table.AddNumberRow("engine.repair.field.ext_blocks", 4, 4, false);
    table.AddNumberRow("engine.repair.field.ext_free_blocks", 12, 4, false);
    table.AddNumberRow("engine.repair.field.ext_inodes", 0, 4, false);
    table.AddNumberRow("engine.repair.field.ext_free_inodes", 16, 4, false);
    table.AddNumberRow("engine.repair.field.ext_first_data_block", 20, 4, false);
    table.AddNumberRow("engine.repair.field.ext_blocks_per_group", 32, 4, false);
    table.AddNumberRow("engine.repair.field.ext_inodes_per_group", 40, 4, false);
    table.AddNumberRow("engine.repair.field.ext_group", 90, 2, false);
    table.AddNumberRow("engine.repair.field.ext_state", 58, 2, true);
    table.AddNumberRow("engine.repair.field.ext_features_compat", 92, 4, true);
    table.AddNumberRow("engine.repair.field.ext_features_incompat", 96, 4, true);
    table.AddNumberRow("engine.repair.field.ext_features_ro", 100, 4, true);
    table.AddBytesRow("engine.repair.field.ext_uuid", 104, 16);
    table.AddTextRow("engine.repair.field.label", 120, 16);
    FieldRow& written = table.AddRow("engine.repair.field.ext_write_time", 48, 4);
    // Copies are written at different moments, so unequal write times are expected and the row is
    // not marked as a difference.
    written.differs = 0;
    // The field covers bytes 48 to 51, so at least 52 bytes are needed. The backup buffer can be
    // empty here when no usable copy was found.
    if (primary.size() > 51) written.primary = UtcTimeText(static_cast<std::uint32_t>(LittleEndianValue(primary.data() + 48, 4)));
    if (backup.size() > 51) written.backup = UtcTimeText(static_cast<std::uint32_t>(LittleEndianValue(backup.data() + 48, 4)));
}

}  // namespace

// Judges the primary, collects backup candidates, picks the newest valid one and fills out with
// rows and advice. Returns false when the device is under 3072 bytes, or when neither the primary
// nor a backup is usable and the caller did not force the type.
bool Analyser::AnalyseExt(bool forced) {
    const std::uint64_t size = DeviceSize();
    if (size < 3072) return false;
    bool primaryRead = false;
    const std::vector<std::uint8_t> primary = ReadBytes(kSuperOffset, kSuperBytes, &primaryRead);
    ExtSuperInfo info;
    const bool parsed = ParseExtSuper(primary.data(), primary.size(), info);
    // The order matters: a successful parse guarantees a block size of at least 1024, so the
    // division cannot be by zero. The group must be 0, since a backup copy found at the primary's
    // place names another group. A volume claiming more blocks than the device holds is not sound
    // either.
    const bool sound = primaryRead && parsed && info.group == 0 && size / info.blockSize >= info.blocks;

    std::vector<ExtBackupCandidate> candidates;
    // Reads and judges one possible backup place. A copy counts only if it read cleanly, parses,
    // and names the group and block size that led to this offset, which rejects chance hits made
    // with a wrong block size.
    auto probe = [&](std::uint64_t group, std::uint64_t offset, std::uint32_t blockSize) {
        if (!InsideDevice(offset, kSuperBytes, size)) return;
        ExtBackupCandidate candidate{group, offset, blockSize, false, 0, std::vector<std::uint8_t>(kSuperBytes, 0)};
        const io::ReadResult read = device->Read(offset, candidate.bytes.data(), kSuperBytes);
        ExtSuperInfo copy;
        // The group field is 16 bits wide: a copy in group 65,536 or later stores the low half.
        candidate.valid = read.zeroFilledSectors == 0 && read.status == 0 &&
                          ParseExtSuper(candidate.bytes.data(), candidate.bytes.size(), copy) &&
                          copy.group == static_cast<std::uint16_t>(group) && copy.blockSize == blockSize;
        candidate.writeTime = candidate.valid ? copy.writeTime : 0;
        // With a sound primary, a bad copy at a computed place is worth listing. Without one, the
        // places are guesses, and misses would only fill the list and use up the candidate limit.
        if (candidate.valid || sound) candidates.push_back(std::move(candidate));
    };

    if (sound) {
        for (const std::uint64_t group : ExtBackupGroups(info, primary.data(), primary.size())) {
            std::uint64_t block = 0;
            std::uint64_t offset = 0;
            // With 8192 blocks per group, first data block 1 and 1024-byte blocks, group 1 starts
            // at block 8193, which is byte 8,389,632. A place whose offset overflows is skipped.
            if (MultiplyAdd(group, info.blocksPerGroup, info.firstDataBlock, block) &&
                MultiplyAdd(block, info.blockSize, 0, offset))
                probe(group, offset, info.blockSize);
        }
    } else {
        // Without a sound primary the default layout is assumed: 8 x block size blocks a group.
        for (std::uint64_t blockSize = 1024; blockSize <= 65536 && candidates.size() < kMaxCandidates; blockSize *= 2) {
            // One bitmap block has 8 bits per byte, so a group spans 8 MiB with 1024-byte blocks
            // and 128 MiB with 4096-byte blocks.
            const std::uint64_t groupBytes = 8 * blockSize * blockSize;
            // The added 1 covers a partial last group. When the size is an exact multiple it
            // admits one group too many, whose offset lies past the end and is dropped in probe.
            for (const std::uint64_t group : SparseBackupGroups(size / groupBytes + 1)) {
                if (Cancelled() || candidates.size() >= kMaxCandidates) break;
                std::uint64_t block = 0;
                std::uint64_t offset = 0;
                // Only 1024-byte blocks put the first data block at 1. With 4096-byte blocks,
                // group 1 starts at block 32768, byte 134,217,728.
                if (MultiplyAdd(group, 8 * blockSize, blockSize == 1024 ? 1 : 0, block) &&
                    MultiplyAdd(block, blockSize, 0, offset))
                    probe(group, offset, static_cast<std::uint32_t>(blockSize));
            }
        }
    }

    // Points into candidates, so nothing may be added to that vector from here on. On equal write
    // times the earlier candidate stays.
    const ExtBackupCandidate* best = nullptr;
    for (const ExtBackupCandidate& candidate : candidates)
        if (candidate.valid && (best == nullptr || candidate.writeTime > best->writeTime)) best = &candidate;
    if (!sound && !forced && best == nullptr) return false;

    // Feature bits are consulted only from a sound primary; an unsound one falls through to kind
    // 6.
    if (sound && (info.incompat & kExtIncompatExt4Mask) != 0) {
        out->kind = 8;
    } else if (sound && (info.compat & kExtCompatJournal) != 0) {
        out->kind = 7;
    } else {
        out->kind = 6;
    }
    out->hasBackup = 1;
    out->primaryOk = sound;
    out->backupOk = best != nullptr;
    if (!sound) out->primaryReason = AllZero(primary.data(), primary.size()) ? keys::kReasonEmpty : keys::kReasonFields;
    if (best == nullptr) out->backupReason = keys::kReasonNoBackup;
    out->primaryOffset = kSuperOffset;
    out->primaryBytes = primary;
    if (best != nullptr) {
        out->backupOffset = best->offset;
        out->backupBytes = best->bytes;
    }

    AddExtFieldRows(out->primaryBytes, out->backupBytes, out->rows);
    for (const ExtBackupCandidate& candidate : candidates) {
        FieldRow row;
        row.key = "engine.repair.field.ext_backup";
        row.labelArg = std::to_wstring(candidate.group);
        // Each place is shown as a block number in its own block size, because the search without
        // a sound primary can mix block sizes.
        row.primaryValue = candidate.offset / candidate.blockSize;
        row.primary = std::to_wstring(row.primaryValue);
        row.backup = candidate.valid ? UtcTimeText(candidate.writeTime) : L"\u2717";
        row.differs = !candidate.valid;
        row.valueKind = kValueCount;
        out->rows.push_back(std::move(row));
    }

    if (sound) {
        out->advice = keys::kAdviceExtOk;
    } else if (best == nullptr) {
        out->advice = keys::kAdviceExtNone;
    } else {
        out->advice = keys::kAdviceExtBackup;
        // The block number is counted in the backup's own block size, so the two values belong
        // together: byte 134,217,728 gives 32768 and 4096. The block comes first, then the size.
        out->adviceArgs = {std::to_wstring(best->offset / best->blockSize), std::to_wstring(best->blockSize)};
    }
    return true;
}

}  // namespace velmora::engine::repair
