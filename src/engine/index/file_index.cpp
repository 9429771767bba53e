/*
 * Answers lookups and takes changes for an append-only entry table, with each method taking the
 * reader-writer lock itself. A batch goes in under the exclusive lock: each entry is turned into a
 * record, appended, given a child list if it is a folder, then tallied. Reads by position share
 * the lock and sort a child list or group on first need under a second mutex, publishing the
 * result through its atomic flag. Names are held as UTF-16 units and copied to wide strings for
 * most callers. The change count rises with every change made here, the generation only when the
 * table is replaced.
 */
#include "engine/index/file_index.h"

#include <algorithm>
#include <utility>

#include "engine/index/name_order.h"

namespace velmora::engine::index {
namespace {

// Ids run from 0 to 254, so every id fits the 8-bit return value and 255 stays free to mean no
// opener.
constexpr std::size_t kMaxOpeners = 255;

EntryInfo InfoOf(std::uint32_t index, const IndexEntry& record, std::wstring name) {
    EntryInfo info;
    info.index = index;
    info.parent = record.parent;
    info.name = std::move(name);
    info.folder = record.IsFolder() ? 1 : 0;
    info.state = record.State();
    info.kind = record.Kind();
    info.size = record.size;
    info.modified = record.modified;
    info.created = record.created;
    info.formatId = record.formatId;
    info.openerId = record.openerId;
    info.key = record.key;
    info.attributes = record.attributes;
    info.hintFlags = record.hintFlags;
    info.categoryHint = record.categoryHint;
    return info;
}

// The parent comes in separately because AddEntries may have replaced the one named in the entry.
IndexEntry RecordOf(const NewEntry& entry, std::uint32_t parent) {
    IndexEntry record;
    record.size = entry.size;
    record.modified = entry.modified;
    record.created = entry.created;
    record.key = entry.key;
    record.parent = parent;
    record.formatId = entry.formatId;
    record.openerId = entry.openerId;
    record.flags = PackEntryFlags(entry.folder != 0, entry.state, entry.kind);
    record.attributes = entry.attributes;
    record.hintFlags = entry.hintFlags;
    record.categoryHint = entry.categoryHint;
    return record;
}

}  // namespace

// Writes one unit per wide character, so the length never changes. Where wchar_t is wider than 16
// bits, a value above 0xFFFF becomes a single U+FFFD rather than a surrogate pair. Filling a
// caller's string lets AddEntries reuse one buffer for a whole batch.
void ToUnits(std::wstring_view text, std::u16string& units) {
    units.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto value = static_cast<std::uint32_t>(text[i]);
        units[i] = value > 0xFFFF ? u'\uFFFD' : static_cast<char16_t>(value);
    }
}

std::u16string ToUnits(std::wstring_view text) {
    std::u16string units;
    ToUnits(text, units);
    return units;
}

std::wstring FromUnits(std::u16string_view units) {
    std::wstring text(units.size(), L'\0');
    for (std::size_t i = 0; i < units.size(); ++i) text[i] = static_cast<wchar_t>(units[i]);
    return text;
}

FileIndex::FileIndex() : rootName_(ToUnits(kDefaultRootName)) {}

FileIndex::~FileIndex() = default;

std::uint8_t FileIndex::AddOpener(std::shared_ptr<IEntryOpener> opener) {
    std::unique_lock guard(lock_);
    if (openers_.size() >= kMaxOpeners) return kNoOpener;
    openers_.push_back(std::move(opener));
    return static_cast<std::uint8_t>(openers_.size() - 1);
}

// Returns a plain pointer that stays good after the lock is released: nothing here removes an
// opener, and growth of the vector moves only the shared pointers, not the objects.
IEntryOpener* FileIndex::Opener(std::uint8_t id) const {
    std::shared_lock guard(lock_);
    return id < openers_.size() ? openers_[id].get() : nullptr;
}

std::uint32_t FileIndex::OpenerCount() const {
    std::shared_lock guard(lock_);
    return static_cast<std::uint32_t>(openers_.size());
}

AddedEntries FileIndex::AddEntries(const std::vector<NewEntry>& batch) {
    AddedEntries added;
    if (batch.empty()) return added;
    std::u16string name;
    std::unique_lock guard(lock_);
    const std::uint64_t first = store_.Count();
    std::uint64_t nameUnits = 0;
    for (const NewEntry& entry : batch) nameUnits += entry.name.size();
    store_.ExpectAppends(batch.size(), nameUnits);
    for (const NewEntry& entry : batch) {
        // Read again for each entry, so a parent may be a folder added earlier in the same batch.
        // With 10 entries present, a first new entry naming parent 10 would name itself and goes
        // to the root; a second one naming 10 is accepted if the first is a folder.
        const std::uint64_t count = store_.Count();
        if (count >= kEntryLimit) break;
        std::uint32_t parent = entry.parent;
        if (parent >= count || !store_.Record(parent).IsFolder()) parent = kRootEntry;
        ToUnits(entry.name, name);
        const std::uint32_t index = store_.Append(RecordOf(entry, parent), name);
        if (entry.folder != 0) store_.AddChildList(index);
        store_.Tally(index);
    }
    // Ends the announcement even when the limit cut the batch short, so later appends don't
    // inherit a stale expectation.
    store_.ExpectAppends(0);
    if (store_.Count() == first) return added;
    added.first = static_cast<std::uint32_t>(first);
    added.count = static_cast<std::uint32_t>(store_.Count() - first);
    changeCount_.fetch_add(1, std::memory_order_acq_rel);
    return added;
}

// The view points into the root name or the name pool, so callers must hold the lock for as long
// as they use it.
std::u16string_view FileIndex::NameOf(const EntryStore& store, std::uint32_t index) const {
    return index == kRootEntry ? std::u16string_view(rootName_) : store.Name(index);
}

EntryInfo FileIndex::Entry(std::uint32_t index) const {
    std::shared_lock guard(lock_);
    if (index >= store_.Count()) return {};
    return InfoOf(index, store_.Record(index), FromUnits(NameOf(store_, index)));
}

std::uint64_t FileIndex::EntryCount() const {
    std::shared_lock guard(lock_);
    return store_.Count();
}

std::uint64_t FileIndex::ChildCount(std::uint32_t folder) const {
    std::shared_lock guard(lock_);
    if (folder >= store_.Count()) return 0;
    const SortedList* list = store_.Children(folder);
    return list == nullptr ? 0 : list->items.size();
}

void FileIndex::SortChildList(const EntryStore& store, SortedList& list) const {
    std::lock_guard view(viewMutex_);
    // Another reader may have finished the sort while this one waited for the mutex. Sorting again
    // would move items under readers that already saw the flag set and read without the mutex.
    if (list.sorted.load(std::memory_order_acquire)) return;
    std::vector<ChildKey> keys;
    keys.reserve(list.items.size());
    for (const std::uint32_t index : list.items) {
        keys.push_back({NameOf(store, index), index, store.Record(index).IsFolder()});
    }
    std::sort(keys.begin(), keys.end(), ChildBefore);
    for (std::size_t i = 0; i < keys.size(); ++i) list.items[i] = keys[i].index;
    list.sorted.store(true, std::memory_order_release);
}

void FileIndex::SortGroup(const EntryStore& store, SortedList& group) const {
    std::lock_guard view(viewMutex_);
    if (group.sorted.load(std::memory_order_acquire)) return;
    // Stable, so entries with equal keys keep the order they had in the list.
    std::stable_sort(group.items.begin(), group.items.end(), [&](std::uint32_t a, std::uint32_t b) {
        return store.Record(a).key < store.Record(b).key;
    });
    group.sorted.store(true, std::memory_order_release);
}

std::uint32_t FileIndex::ChildAt(std::uint32_t folder, std::uint64_t position) const {
    std::shared_lock guard(lock_);
    if (folder >= store_.Count()) return kNoEntry;
    SortedList* list = store_.Children(folder);
    if (list == nullptr || position >= list->items.size()) return kNoEntry;
    if (!list->sorted.load(std::memory_order_acquire)) SortChildList(store_, *list);
    return list->items[static_cast<std::size_t>(position)];
}

std::wstring FileIndex::PathOf(std::uint32_t index) const {
    std::shared_lock guard(lock_);
    const std::uint64_t count = store_.Count();
    std::vector<std::u16string_view> names;
    // The size check ends the walk if parent links ever form a loop, since no valid path has more
    // names than there are entries. Entry 0 or an index out of range gives an empty path.
    while (index != kTopEntry && index < count && names.size() < count) {
        names.push_back(NameOf(store_, index));
        index = store_.Record(index).parent;
    }
    std::wstring path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (name != names.rbegin()) path += L'\\';
        path += FromUnits(*name);
    }
    return path;
}

void FileIndex::SetRootName(std::wstring name) {
    std::unique_lock guard(lock_);
    rootName_ = ToUnits(name);
    SortedList* top = store_.Children(kTopEntry);
    // The root is sorted by its shown name among the children of entry 0, so renaming it can
    // change their order; a single child has no order to lose. Relaxed is enough because the
    // exclusive lock orders this store before later readers.
    if (top != nullptr && top->items.size() >= 2) top->sorted.store(false, std::memory_order_relaxed);
    changeCount_.fetch_add(1, std::memory_order_acq_rel);
}

std::wstring FileIndex::RootName() const {
    std::shared_lock guard(lock_);
    return FromUnits(rootName_);
}

void FileIndex::ReplaceStore(EntryStore&& fresh) {
    {
        std::unique_lock guard(lock_);
        std::swap(store_, fresh);
        changeCount_.fetch_add(1, std::memory_order_acq_rel);
        generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    // `fresh` now holds the old table, freed here, outside the lock.
}

// The empty table is built before the lock is taken. The swap leaves the old one in the local
// variable, which is destroyed after ReplaceStore has released the lock.
void FileIndex::Clear() {
    EntryStore fresh;
    ReplaceStore(std::move(fresh));
}

IndexTotals FileIndex::Totals() const {
    std::shared_lock guard(lock_);
    return store_.Totals();
}

std::vector<GroupInfo> FileIndex::Groups(GroupBy by) const {
    std::shared_lock guard(lock_);
    std::vector<GroupInfo> groups;
    for (const auto& [key, group] : store_.Groups(by)) groups.push_back({key, group.items.size(), group.bytes});
    return groups;
}

std::uint64_t FileIndex::GroupSize(GroupBy by, std::uint32_t key) const {
    std::shared_lock guard(lock_);
    const auto& groups = store_.Groups(by);
    const auto found = groups.find(key);
    return found == groups.end() ? 0 : found->second.items.size();
}

// The position is checked before sorting, which is sound because sorting reorders the items
// without changing their number.
std::uint32_t FileIndex::GroupEntryAt(GroupBy by, std::uint32_t key, std::uint64_t position) const {
    std::shared_lock guard(lock_);
    auto& groups = store_.Groups(by);
    const auto found = groups.find(key);
    if (found == groups.end() || position >= found->second.items.size()) return kNoEntry;
    if (!found->second.sorted.load(std::memory_order_acquire)) SortGroup(store_, found->second);
    return found->second.items[static_cast<std::size_t>(position)];
}

// The callback must not call this index's other locking methods: a change would wait for the
// shared lock its own thread holds, and std::shared_mutex doesn't allow a thread to lock it twice,
// even shared.
void FileIndex::Read(const std::function<void(const EntryStore&, std::u16string_view)>& read) const {
    std::shared_lock guard(lock_);
    read(store_, rootName_);
}

}  // namespace velmora::engine::index
