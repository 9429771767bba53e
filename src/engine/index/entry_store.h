#pragma once
// The table behind a FileIndex: entry records in chunks of 65,536, names in a pooled UTF-16
// store, child lists per folder, carved files grouped by format, and the running totals.
// Not locked itself: the FileIndex guards it (see file_index.h).
#include <atomic>
#include <cstdint>
#include <map>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/index/index_entry.h"

namespace velmora::engine::index {

// A list of entry indices that is sorted lazily: appends only clear the flag, the first reader
// after a change sorts under the index's view mutex and then publishes the flag (release), so
// later readers that see it set (acquire) read the list without the mutex.
struct SortedList {
    std::vector<std::uint32_t> items;
    std::atomic<bool> sorted{true};
};

struct EntryGroup : SortedList {
    std::uint64_t bytes = 0;
};

class EntryStore {
public:
    static constexpr std::uint32_t kChunkEntries = 65536;
    static constexpr std::uint32_t kPoolChunkUnits = 0x100000;
    static constexpr std::uint32_t kPoolChunkLimit = 4096;

    // Entries 0 (the top) and 1 (the root, child of the top).
    EntryStore();
    EntryStore(EntryStore&& other) noexcept;
    EntryStore& operator=(EntryStore&& other) noexcept;
    EntryStore(const EntryStore&) = delete;
    EntryStore& operator=(const EntryStore&) = delete;

    [[nodiscard]] std::uint64_t Count() const { return count_; }
    // Callers check the index against Count first.
    [[nodiscard]] const IndexEntry& Record(std::uint32_t index) const {
        return chunks_[index >> 16][index & 0xFFFF];
    }
    // The pool name (entry 1's is always empty; the index shows its root name instead). Valid
    // while the index's lock is held: a growing pool chunk may move.
    [[nodiscard]] std::u16string_view Name(std::uint32_t index) const;

    // Says how many appends follow at once (a batch, a session section), so that the record chunk
    // being filled grows once to what they need, up to its 65,536 records, instead of doubling.
    // `nameUnits`: about how many name units they bring. The memory they will fill is taken in
    // one go.
    void ExpectAppends(std::uint64_t count, std::uint64_t nameUnits = 0) {
        expected_ = count;
        expectedUnits_ = nameUnits;
    }
    // Appends a record with its name (cut to 65,535 units without splitting a surrogate pair)
    // and returns its index. Does not tally; callers follow with AddChildList and Tally.
    std::uint32_t Append(IndexEntry record, std::u16string_view name);
    // Gives a folder its (empty) child list.
    void AddChildList(std::uint32_t folder);
    // Counts an appended entry and files it into its parent's child list or its format groups.
    void Tally(std::uint32_t index);

    [[nodiscard]] const IndexTotals& Totals() const { return totals_; }
    [[nodiscard]] SortedList* Children(std::uint32_t folder);
    [[nodiscard]] const SortedList* Children(std::uint32_t folder) const;
    [[nodiscard]] std::map<std::uint32_t, EntryGroup>& Groups(GroupBy by) {
        return by == GroupBy::Format ? formatGroups_ : hintGroups_;
    }
    [[nodiscard]] const std::map<std::uint32_t, EntryGroup>& Groups(GroupBy by) const {
        return by == GroupBy::Format ? formatGroups_ : hintGroups_;
    }
    [[nodiscard]] bool PoolFull() const { return poolFull_; }

private:
    std::uint32_t StoreName(std::u16string_view name, std::uint16_t& length);
    void AddToGroup(std::map<std::uint32_t, EntryGroup>& groups, std::uint32_t key, std::uint32_t index,
                    const IndexEntry& record);

    std::vector<std::vector<IndexEntry>> chunks_;
    std::uint64_t count_ = 0;
    std::uint64_t expected_ = 0;
    std::uint64_t expectedUnits_ = 0;
    std::size_t prefaultedEntries_ = 0;  // of the last record chunk, made present ahead
    std::size_t prefaultedUnits_ = 0;    // of the last pool chunk
    std::vector<std::vector<char16_t>> pool_;
    bool poolFull_ = false;
    std::unordered_map<std::uint32_t, SortedList> folderLists_;
    std::map<std::uint32_t, EntryGroup> formatGroups_;
    std::map<std::uint32_t, EntryGroup> hintGroups_;
    IndexTotals totals_;
};

// Cuts a name to the stored limit without splitting a surrogate pair.
[[nodiscard]] std::u16string_view CapName(std::u16string_view name);

}  // namespace velmora::engine::index
