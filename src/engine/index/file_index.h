#pragma once
// The catalogue of everything a scan finds: folders and files imported from file systems and
// files found by carving, in one append-only table shared by the scan, the views, the session
// store, the filter and the recovery writer. Entries are only ever appended, so an index names
// an entry for the life of the table (until Clear or ReadSection replace the table, which raises
// the generation).
//
// Locking: one reader-writer lock guards everything; readers take it shared, changes exclusive.
// Child lists and groups are sorted lazily by the first reader after a change, under a view
// mutex that is only ever taken while the lock is held (never the other way round). Openers
// returned by Opener are used after the lock is released; the index keeps them alive.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel_token.h"
#include "core/engine_result.h"
#include "engine/index/entry_opener.h"
#include "engine/index/entry_store.h"
#include "engine/index/index_entry.h"
#include "engine/io/byte_range.h"

namespace velmora::engine::index {

// A new index's root name, until the files page sets another.
inline constexpr wchar_t kDefaultRootName[] = L"Lost files";

class FileIndex {
public:
    // Entries 0 and 1, root name "Lost files", no openers, both counters 1.
    FileIndex();
    ~FileIndex();
    FileIndex(const FileIndex&) = delete;
    FileIndex& operator=(const FileIndex&) = delete;

    // The id (its position, 0..254); 255 when 255 openers are registered already (the opener is
    // dropped). Ids go out in registration order, so the next id is OpenerCount().
    [[nodiscard]] std::uint8_t AddOpener(std::shared_ptr<IEntryOpener> opener);
    [[nodiscard]] IEntryOpener* Opener(std::uint8_t id) const;
    [[nodiscard]] std::uint32_t OpenerCount() const;

    // Appends the batch in order under one exclusive lock. A parent that is not below the current
    // count or is not a folder becomes the root. Stops at the entry limit; the rest is dropped.
    // Returns the first index and the number of entries taken.
    AddedEntries AddEntries(const std::vector<NewEntry>& batch);

    [[nodiscard]] EntryInfo Entry(std::uint32_t index) const;
    [[nodiscard]] std::uint64_t EntryCount() const;
    [[nodiscard]] std::uint64_t ChildCount(std::uint32_t folder) const;
    // The child at that position in name order; kNoEntry when out of range.
    [[nodiscard]] std::uint32_t ChildAt(std::uint32_t folder, std::uint64_t position) const;
    // Names from the topmost ancestor below entry 0 down to the entry, joined by backslashes.
    [[nodiscard]] std::wstring PathOf(std::uint32_t index) const;

    void SetRootName(std::wstring name);
    [[nodiscard]] std::wstring RootName() const;
    // Back to entries 0 and 1; the openers and the root name stay.
    void Clear();

    [[nodiscard]] IndexTotals Totals() const;
    [[nodiscard]] std::uint64_t ChangeCount() const { return changeCount_.load(std::memory_order_acquire); }
    [[nodiscard]] std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

    [[nodiscard]] std::vector<GroupInfo> Groups(GroupBy by) const;
    [[nodiscard]] std::uint64_t GroupSize(GroupBy by, std::uint32_t key) const;
    // The entry at that position in key order; kNoEntry when out of range.
    [[nodiscard]] std::uint32_t GroupEntryAt(GroupBy by, std::uint32_t key, std::uint64_t position) const;

    // The index section of a session file (its layout is in index_section.cpp).
    using SectionSink = std::function<bool(const void* data, std::uint64_t length)>;
    using SectionSource = std::function<bool(void* buffer, std::uint64_t length)>;
    [[nodiscard]] bool WriteSection(const SectionSink& sink) const;
    // Replaces the whole table with the section's entries; on any failure the index stays as it was.
    [[nodiscard]] bool ReadSection(const SectionSource& source);

    // The device ranges of the data of the imported files, for carving to leave alone: intact
    // data (live files, deleted files of kind 0 or 1) piece by piece, and for deleted files of
    // kind 2 or 3 one range from the start of their data as long as the file. `volumeOffsets`
    // maps an opener id to the device offset of its volume. 0, or 1 when cancelled.
    using FractionCallback = std::function<void(double)>;
    [[nodiscard]] Result CollectExtents(const std::map<std::uint8_t, std::uint64_t>& volumeOffsets,
                                        const core::CancelToken& cancel, const FractionCallback& progress,
                                        std::vector<ByteRange>& intact, std::vector<ByteRange>& damaged) const;

    // Runs `read` under the shared lock with the table and the root name, for readers that walk
    // many entries at once (the index filter). Names seen there are valid only during the call.
    void Read(const std::function<void(const EntryStore& store, std::u16string_view rootName)>& read) const;

private:
    void SortChildList(const EntryStore& store, SortedList& list) const;
    void SortGroup(const EntryStore& store, SortedList& group) const;
    void ReplaceStore(EntryStore&& fresh);
    [[nodiscard]] std::u16string_view NameOf(const EntryStore& store, std::uint32_t index) const;

    mutable std::shared_mutex lock_;
    mutable std::mutex viewMutex_;
    std::vector<std::shared_ptr<IEntryOpener>> openers_;
    std::u16string rootName_;
    std::atomic<std::uint64_t> changeCount_{1};
    std::atomic<std::uint64_t> generation_{1};
    // Mutable so that lazy sorting can reorder lists under the shared lock (see above).
    mutable EntryStore store_;
};

// A wide string's UTF-16 units as stored in the index, and back.
[[nodiscard]] std::u16string ToUnits(std::wstring_view text);
void ToUnits(std::wstring_view text, std::u16string& units);
[[nodiscard]] std::wstring FromUnits(std::u16string_view units);

}  // namespace velmora::engine::index
