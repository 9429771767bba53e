// The journal scan: an index from inode-table block to the copies of it that the JBD2 journal
// still holds, so that a deleted ext3/ext4 inode whose mapping was wiped can be read as it was
// before. The journal is never replayed and never written.
#include <algorithm>

#include "engine/fs/ext/ext_journal_format.h"
#include "engine/fs/ext/ext_volume.h"

namespace velmora::engine::fs::ext {

namespace {

// Caps on work and memory, since journal length and tags come from the disk: blocks searched for
// descriptors, copies kept for one block, copies kept in total, and bytes read at once.
constexpr std::uint64_t kMaxScanBlocks = 0x400000;
constexpr std::size_t kMaxCopiesPerBlock = 256;
constexpr std::uint64_t kMaxCopies = 0x100000;
constexpr std::uint64_t kBatchBytes = 0x100000;

}  // namespace

bool ExtVolume::InodeTableHolds(std::uint64_t block) const {
    // Finds the first range that starts beyond the block and steps back one. With ranges 100-110
    // and 200-210, block 105 lands on the first and matches, while 150 lands on it too but is past
    // its exclusive end. This needs inodeTables_ sorted, which LoadGroupDescriptors sees to.
    auto it = std::upper_bound(inodeTables_.begin(), inodeTables_.end(), block,
                               [](std::uint64_t value, const auto& range) { return value < range.first; });
    if (it == inodeTables_.begin()) return false;
    --it;
    return block < it->second;
}

bool ExtVolume::EnsureJournal(const core::CancelToken* cancel) {
    std::lock_guard lock(journalMutex_);
    if (journalScanned_) return journalIndex_ != nullptr;
    // After a cancelled scan, a caller without a token gets false at once; a caller whose token is
    // still live starts the scan again.
    if (cancel != nullptr ? cancel->IsCancelled() : journalCancelled_) return false;
    // Set before the work, so a journal that is absent or unusable is not tried again on later
    // calls.
    journalScanned_ = true;
    if (!options_.useJournal || !sb_.Compat(feature::kCompatHasJournal) || sb_.journalInode == 0) return false;
    Inode journal;
    if (!ReadInode(sb_.journalInode, journal, nullptr) || journal.mode == 0 || journal.Has(inode_flag::kInlineData)) {
        return false;
    }
    const BlockMap map = MapData(journal, ~std::uint64_t{0});
    // Journal block 0 holds its superblock, so a map that does not begin there with written data
    // is of no use.
    if (map.runs.empty() || map.runs.front().logical != 0 || map.runs.front().uninitialized) return false;
    ScanJournal(map, cancel);
    if (!journalIndex_) {
        // Cancelled through the token: nothing is kept, and a later call may scan again.
        if (cancel != nullptr && cancel->IsCancelled()) {
            journalScanned_ = false;
            journalCancelled_ = true;
        }
        return false;
    }
    journalCancelled_ = false;
    return true;
}

void ExtVolume::ScanJournal(const BlockMap& map, const core::CancelToken* cancel) {
    const std::uint32_t blockSize = sb_.BlockSize();
    std::vector<std::uint8_t> block(blockSize);
    if (!ReadBytes(map.runs.front().physical * blockSize, block.data(), blockSize)) return;
    JournalSuperblock jsb;
    if (!ParseJournalSuperblock(block.data(), block.size(), jsb) || jsb.blockSize != blockSize) return;

    const BlockRun& last = map.runs.back();
    // Descriptor data blocks wrap at the journal's own length; the scan cap only limits how far
    // the scan looks for descriptors.
    const std::uint64_t journalLength = std::min<std::uint64_t>(jsb.maxLen, last.logical + last.count);
    const std::uint64_t end = std::min(journalLength, kMaxScanBlocks);
    const std::uint64_t batch = std::max<std::uint64_t>(1, kBatchBytes / blockSize);

    auto index = std::make_unique<std::unordered_map<std::uint64_t, std::vector<JournalCopy>>>();
    std::uint64_t recorded = 0;
    std::vector<std::uint8_t> buffer;
    std::vector<JournalTag> tags;
    for (std::uint64_t w = jsb.first; w < end;) {
        if (cancel != nullptr && cancel->IsCancelled()) return;
        const std::int64_t start = BlockRunLookup(map.runs, blockSize, w);
        if (start < 0) {
            ++w;
            continue;
        }
        std::uint64_t n = 1;
        // Extends the read while the next journal blocks are also neighbours on the device, up to
        // 1 MiB: 256 blocks of 4 KiB.
        while (n < batch && w + n < end &&
               BlockRunLookup(map.runs, blockSize, w + n) == start + static_cast<std::int64_t>(n * blockSize)) {
            ++n;
        }
        buffer.assign(n * blockSize, 0);
        if (!ReadBytes(static_cast<std::uint64_t>(start), buffer.data(), buffer.size())) {
            w += n;
            continue;
        }
        for (std::uint64_t k = 0; k < n; ++k) {
            std::uint32_t sequence = 0;
            tags.clear();
            if (!ParseDescriptorBlock(buffer.data() + k * blockSize, blockSize, jsb.incompat, sequence, tags)) continue;
            const std::uint64_t descriptor = w + k;
            for (std::size_t t = 0; t < tags.size(); ++t) {
                std::uint64_t m = 0;
                // Positions grow with the tag index, so once one is past the end after wrapping,
                // the later ones are too.
                if (!JournalCopyPosition(descriptor, t + 1, journalLength, jsb.first, m)) break;
                const JournalTag& tag = tags[t];
                // A copy of a block outside the inode tables cannot hold an inode, so it is not
                // indexed.
                if (tag.block >= sb_.blocksCount || !InodeTableHolds(tag.block)) continue;
                const std::int64_t copy = BlockRunLookup(map.runs, blockSize, m);
                if (copy < 0) continue;
                auto& list = (*index)[tag.block];
                if (list.size() >= kMaxCopiesPerBlock || recorded >= kMaxCopies) continue;
                list.push_back(JournalCopy{static_cast<std::uint64_t>(copy), sequence,
                                           static_cast<std::uint8_t>(tag.escaped ? 1 : 0)});
                ++recorded;
            }
        }
        w += n;
    }
    const std::uint32_t current = jsb.sequence;
    for (auto& [blockNumber, copies] : *index) {
        // Newest transaction first. The signed distance from the journal's current sequence
        // survives wraparound: with current 5, sequence 4 gives -1 and 0xFFFFFFFE gives -7, so 4
        // sorts ahead. A plain comparison would reverse them.
        std::stable_sort(copies.begin(), copies.end(), [current](const JournalCopy& a, const JournalCopy& b) {
            return static_cast<std::int32_t>(a.sequence - current) > static_cast<std::int32_t>(b.sequence - current);
        });
    }
    // Published only after the loop has run to its end; an early return leaves the pointer null,
    // which EnsureJournal takes as failure.
    journalIndex_ = std::move(index);
}

bool ExtVolume::FindJournalCopy(const Inode& deleted, std::vector<std::uint8_t>& out) {
    // journalMutex_ held.
    const std::uint64_t offset = InodeOffset(deleted.number);
    if (offset == 0 || !journalIndex_) return false;
    const std::uint64_t blockSize = sb_.BlockSize();
    auto it = journalIndex_->find(offset / blockSize);
    if (it == journalIndex_->end()) return false;
    const std::uint64_t within = offset % blockSize;
    std::vector<std::uint8_t> bytes(sb_.inodeSize);
    for (const JournalCopy& copy : it->second) {
        if (!ReadBytes(copy.deviceOffset + within, bytes.data(), bytes.size())) continue;
        // Only an inode at the very start of the block covers the four bytes that escaping zeroed;
        // they are put back in big-endian order.
        if (copy.escaped && within == 0) {
            bytes[0] = 0xC0;
            bytes[1] = 0x3B;
            bytes[2] = 0x39;
            bytes[3] = 0x98;
        }
        Inode candidate;
        if (!ParseInode(bytes.data(), bytes.size(), sb_, deleted.number, candidate)) continue;
        // The same generation and type tie the copy to this deleted inode rather than to another
        // file that used the number. A live link count, no deletion time, a size and a mapping
        // show the state before the deletion. Since copies are sorted newest first, the first
        // match is the latest one.
        const bool accepted = candidate.generation == deleted.generation && candidate.Type() == deleted.Type() &&
                              candidate.linksCount != 0 && candidate.dtime == 0 && candidate.size != 0 &&
                              CarriesMapping(candidate);
        if (accepted) {
            out = bytes;
            return true;
        }
    }
    return false;
}

}  // namespace velmora::engine::fs::ext
