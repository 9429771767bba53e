/*
 * Stores index entries and their names in chunks and keeps the lists and totals built over them.
 * Append puts the name in the pool and the record in the last chunk and returns its index; nothing
 * is counted until Tally is called for that index. Tally updates the totals and adds the entry to
 * its parent's child list or, for a carved file, to the format and hint groups. Additions only
 * ever clear a list's sorted flag; nothing here sorts.
 */
#include "engine/index/entry_store.h"

#include <algorithm>
#include <utility>

#include "platform/system.h"

namespace velmora::engine::index {
namespace {

// Chunks grow by doubling while small (a small index stays small) and then take their whole size.
constexpr std::size_t kWholeChunkFrom = 4096;       // entries
constexpr std::size_t kWholePoolChunkFrom = 65536;  // name units

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// Sizes come from disks and may be anything; a total pins at the top instead of wrapping.
std::uint64_t AddSaturating(std::uint64_t a, std::uint64_t b) { return b > ~a ? ~std::uint64_t{0} : a + b; }

}  // namespace

std::u16string_view CapName(std::u16string_view name) {
    if (name.size() <= kMaxNameUnits) return name;
    // A high surrogate as the last kept unit would lose its low half to the cut, so it goes too
    // and the name ends one unit shorter.
    const std::size_t keep = IsHighSurrogate(name[kMaxNameUnits - 1]) ? kMaxNameUnits - 1 : kMaxNameUnits;
    return name.substr(0, keep);
}

// The order fixes the indices: the top entry gets 0, the root 1. Tally puts the root in the top's
// child list and counts neither in the totals.
EntryStore::EntryStore() {
    IndexEntry top;
    top.parent = kNoEntry;
    top.flags = PackEntryFlags(true, EntryState::kLive, 0);
    Append(top, {});
    AddChildList(kTopEntry);
    IndexEntry root;
    root.parent = kTopEntry;
    root.flags = PackEntryFlags(true, EntryState::kLive, 0);
    Append(root, {});
    AddChildList(kRootEntry);
    Tally(kTopEntry);
    Tally(kRootEntry);
}

EntryStore::EntryStore(EntryStore&& other) noexcept { *this = std::move(other); }

// Leaves `other` empty, without even the top and root entries a new store has.
EntryStore& EntryStore::operator=(EntryStore&& other) noexcept {
    if (this == &other) return *this;
    chunks_ = std::exchange(other.chunks_, {});
    count_ = std::exchange(other.count_, 0);
    expected_ = std::exchange(other.expected_, 0);
    expectedUnits_ = std::exchange(other.expectedUnits_, 0);
    prefaultedEntries_ = std::exchange(other.prefaultedEntries_, 0);
    prefaultedUnits_ = std::exchange(other.prefaultedUnits_, 0);
    pool_ = std::exchange(other.pool_, {});
    poolFull_ = std::exchange(other.poolFull_, false);
    folderLists_ = std::exchange(other.folderLists_, {});
    formatGroups_ = std::exchange(other.formatGroups_, {});
    hintGroups_ = std::exchange(other.hintGroups_, {});
    totals_ = std::exchange(other.totals_, {});
    return *this;
}

std::u16string_view EntryStore::Name(std::uint32_t index) const {
    const IndexEntry& record = Record(index);
    if (record.nameLength == 0) return {};
    // The upper bits of nameRef are the chunk, the lower 20 the unit in it: 0x300005 is unit 5 of
    // chunk 3. The view points into the pool and does not outlive a StoreName that makes its chunk
    // grow.
    const std::vector<char16_t>& chunk = pool_[record.nameRef >> 20];
    return {chunk.data() + (record.nameRef & 0xFFFFF), record.nameLength};
}

std::uint32_t EntryStore::StoreName(std::u16string_view name, std::uint16_t& length) {
    name = CapName(name);
    length = 0;
    if (poolFull_ || name.empty()) return 0;
    // A name never crosses chunks; one that does not fit opens the next, and the rest of the old
    // chunk stays unused. Once poolFull_ is set, later names are dropped and their entries have
    // length 0.
    if (pool_.empty() || kPoolChunkUnits - pool_.back().size() < name.size()) {
        if (pool_.size() >= kPoolChunkLimit) {
            poolFull_ = true;
            return 0;
        }
        pool_.emplace_back();
        prefaultedUnits_ = 0;
    }
    std::vector<char16_t>& chunk = pool_.back();
    const std::size_t used = chunk.size();
    if (chunk.capacity() - used < name.size()) {
        // Past its first part a chunk is on its way to full: it takes its whole size at once
        // rather than being copied again at every doubling.
        const std::size_t doubled = std::max(used + name.size(), 2 * chunk.capacity() + 256);
        const std::size_t grown = used >= kWholePoolChunkFrom ? std::size_t{kPoolChunkUnits} : doubled;
        chunk.reserve(std::min<std::size_t>(grown, kPoolChunkUnits));
        // Growing moves the chunk to new memory, so what was prefaulted before no longer counts.
        prefaultedUnits_ = 0;
    }
    if (expectedUnits_ != 0 && used >= prefaultedUnits_) {
        const std::size_t ahead = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.capacity() - used, expectedUnits_));
        platform::PrefaultWritable(chunk.data() + used, ahead * sizeof(char16_t));
        prefaultedUnits_ = used + ahead;
    }
    // More names than expected leave the count at 0 instead of wrapping it.
    expectedUnits_ -= std::min<std::uint64_t>(expectedUnits_, name.size());
    chunk.insert(chunk.end(), name.begin(), name.end());
    length = static_cast<std::uint16_t>(name.size());
    // Needs kPoolChunkUnits to be at most 2^20; a larger offset would run into the chunk number.
    return static_cast<std::uint32_t>((pool_.size() - 1) << 20 | used);
}

std::uint32_t EntryStore::Append(IndexEntry record, std::u16string_view name) {
    record.nameRef = StoreName(name, record.nameLength);
    if (chunks_.empty() || chunks_.back().size() == kChunkEntries) {
        chunks_.emplace_back();
        prefaultedEntries_ = 0;
    }
    std::vector<IndexEntry>& chunk = chunks_.back();
    if (chunk.size() == chunk.capacity()) {
        // With nothing expected, a chunk takes 64, 192, 448 entries and so on, and its whole size
        // when it fills up at 4096 or more. An expected count of 1000 reserves 1000 at the start.
        const std::uint64_t wanted = chunk.size() >= kWholeChunkFrom
                                         ? std::uint64_t{kChunkEntries}
                                         : std::max<std::uint64_t>(2 * chunk.size() + 64, chunk.size() + expected_);
        chunk.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, kChunkEntries)));
        prefaultedEntries_ = 0;
    }
    if (expected_ > 1 && chunk.size() >= prefaultedEntries_) {
        const std::size_t ahead = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.capacity() - chunk.size(), expected_));
        platform::PrefaultWritable(chunk.data() + chunk.size(), ahead * sizeof(IndexEntry));
        prefaultedEntries_ = chunk.size() + ahead;
    }
    chunk.push_back(record);
    if (expected_ > 0) --expected_;
    return static_cast<std::uint32_t>(count_++);
}

void EntryStore::AddChildList(std::uint32_t folder) { folderLists_.try_emplace(folder); }

SortedList* EntryStore::Children(std::uint32_t folder) {
    const auto found = folderLists_.find(folder);
    return found == folderLists_.end() ? nullptr : &found->second;
}

const SortedList* EntryStore::Children(std::uint32_t folder) const {
    const auto found = folderLists_.find(folder);
    return found == folderLists_.end() ? nullptr : &found->second;
}

void EntryStore::AddToGroup(std::map<std::uint32_t, EntryGroup>& groups, std::uint32_t key, std::uint32_t index,
                            const IndexEntry& record) {
    EntryGroup& group = groups[key];
    // Keys that arrive in rising order leave the flag alone: 10, 20, 20 stays sorted, and a 15
    // after that clears it.
    if (!group.items.empty() && Record(group.items.back()).key > record.key) {
        group.sorted.store(false, std::memory_order_relaxed);
    }
    group.items.push_back(index);
    group.bytes = AddSaturating(group.bytes, record.size);
}

// To be called once per entry: a second call would count and list it again.
void EntryStore::Tally(std::uint32_t index) {
    const IndexEntry& record = Record(index);
    if (index > kRootEntry) {
        ++totals_.entries;
        if (record.IsFolder()) {
            ++totals_.folders;
        } else {
            ++totals_.files;
            totals_.bytes = AddSaturating(totals_.bytes, record.size);
            if (record.State() == EntryState::kDeleted || record.State() == EntryState::kOrphan) ++totals_.deletedFiles;
            if (record.State() == EntryState::kCarved) ++totals_.carvedFiles;
        }
    }
    if (record.IsCarvedFile()) {
        AddToGroup(formatGroups_, record.formatId, index, record);
        // The hint takes the low 8 bits: format 5 with hint 3 has key 0x503.
        AddToGroup(hintGroups_, static_cast<std::uint32_t>(record.formatId) << 8 | record.categoryHint, index, record);
        return;
    }
    if (index == kTopEntry) return;
    SortedList& list = folderLists_[record.parent];
    list.items.push_back(index);
    // A single item is in order by itself; from the second on the flag is cleared without
    // comparing.
    if (list.items.size() >= 2) list.sorted.store(false, std::memory_order_relaxed);
}

}  // namespace velmora::engine::index
