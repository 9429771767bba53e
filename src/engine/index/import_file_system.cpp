#include "engine/index/import_file_system.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/fs/reader_gate.h"

namespace velmora::engine::index {
namespace {

constexpr std::uint32_t kEncryptedAttribute = 0x4000;  // FILE_ATTRIBUTE_ENCRYPTED

// The opener of one imported file system. Readers are not safe for two calls at once unless
// they say so, so every call into the reader passes one gate (see ReaderGate): the enumeration of
// the import alone, with the assessments and extents the import asks from inside the reader's
// callbacks on the same thread; the entries' data side by side where the reader allows it.
class FsOpener final : public IEntryOpener {
public:
    explicit FsOpener(std::shared_ptr<fs::IFileSystem> reader)
        : gate_(reader->ServesReadsConcurrently()), reader_(std::move(reader)) {}

    std::unique_ptr<recover::ByteSource> Open(std::uint64_t key) override {
        const fs::ReaderGate::Pass pass = gate_.ForEntry();
        return reader_->Open(key);
    }
    std::vector<EntryExtent> Extents(std::uint64_t key) override {
        const fs::ReaderGate::Pass pass = gate_.ForEntry();
        return reader_->Extents(key);
    }
    std::uint8_t Assess(std::uint64_t key) {
        const fs::ReaderGate::Pass pass = gate_.ForEntry();
        return static_cast<std::uint8_t>(reader_->Assess(key)) & 3;
    }
    Result Enumerate(fs::IFsEntrySink& sink, const core::CancelToken& cancel, const fs::FsProgressCallback& progress) {
        const fs::ReaderGate::Pass pass = gate_.Alone();
        return reader_->Enumerate(sink, cancel, progress);
    }

private:
    fs::ReaderGate gate_;
    std::shared_ptr<fs::IFileSystem> reader_;
};

constexpr std::size_t kNoSlot = ~std::size_t{0};

// An entry ready for the index. Its folder is either in the index already (`parent`) or waits
// at an earlier place of the same pending list (`parentSlot`).
struct PendingEntry {
    fs::FsEntry entry;
    std::uint32_t parent = kRootEntry;
    std::size_t parentSlot = kNoSlot;
    bool orphan = false;
};

// Entries reach the index in the order the reader hands them over, each as soon as its folder
// has reached it: a folder takes along, right after itself, the entries that waited for it. A
// folder counts as placed from the moment it is taken, not only once the index holds it, so the
// order never depends on where the reader cut its batches (readers hand over what they have
// whenever they report progress, which is a matter of time), and the same volume gives the same
// index, and the same session file, however fast it was read.
class Importer final : public fs::IFsEntrySink {
public:
    Importer(FileIndex& index, FsOpener& opener, std::uint8_t openerId, fs::FileId rootId, std::uint32_t parentIndex,
             const core::CancelToken& cancel)
        : index_(index), opener_(opener), openerId_(openerId), rootId_(rootId), parentIndex_(parentIndex),
          cancel_(cancel) {}

    void OnEntries(const std::vector<fs::FsEntry>& batch) override { Take(batch); }
    void TakeEntries(std::vector<fs::FsEntry>& batch) override { Take(batch); }

    // Places what still waits for a folder: lists whose folder never came become orphans under
    // the root; of folders that wait for each other (a loop of damaged parent links) one folder
    // at a time becomes an orphan, which then takes its own contents and the rest of the loop.
    void ResolveOrphans() {
        if (waiting_.empty() || stopped_) return;
        waitingFolders_.clear();
        for (const auto& [parent, entries] : waiting_) {
            for (const fs::FsEntry& entry : entries) {
                if (entry.isDirectory != 0) waitingFolders_.emplace(entry.id, parent);
            }
        }
        // Lists whose folder never came: listed first, since placing them releases other lists.
        std::vector<fs::FileId> lost;
        for (const auto& [parent, entries] : waiting_) {
            if (waitingFolders_.count(parent) == 0) lost.push_back(parent);
        }
        for (const fs::FileId parent : lost) {
            const auto list = waiting_.find(parent);
            if (list == waiting_.end()) continue;
            std::vector<fs::FsEntry> entries = std::move(list->second);
            waiting_.erase(list);
            for (fs::FsEntry& entry : entries) Place({std::move(entry), kRootEntry, kNoSlot, true});
        }
        Flush();
        while (!waiting_.empty() && !stopped_) {
            const auto first = waiting_.begin();
            if (!OrphanWaitingFolder(first->first)) {
                std::vector<fs::FsEntry> entries = std::move(first->second);
                waiting_.erase(first);
                for (fs::FsEntry& entry : entries) Place({std::move(entry), kRootEntry, kNoSlot, true});
            }
            Flush();
        }
    }

    [[nodiscard]] std::uint64_t Imported() const { return imported_; }

private:
    // Entries are copied from a batch the reader keeps, moved from one it gives away.
    template <typename Batch>
    void Take(Batch& batch) {
        if (cancel_.IsCancelled() || stopped_) return;
        for (auto& entry : batch) {
            if (entry.id == rootId_) continue;
            if (entry.parent == fs::kNoFileId) {
                Place({std::move(entry), kRootEntry, kNoSlot, true});
            } else if (entry.parent == rootId_) {
                Place({std::move(entry), parentIndex_, kNoSlot, false});
            } else if (const auto folder = folders_.find(entry.parent); folder != folders_.end()) {
                Place({std::move(entry), folder->second, kNoSlot, false});
            } else if (const auto pending = pendingFolders_.find(entry.parent); pending != pendingFolders_.end()) {
                Place({std::move(entry), kRootEntry, pending->second, false});
            } else {
                waiting_[entry.parent].push_back(std::move(entry));
            }
        }
        Flush();
    }

    // Appends one entry to the pending list; a folder seen for the first time brings the entries
    // that waited for it, and each of those folders its own, in the order they came.
    void Place(PendingEntry pending) {
        std::size_t next = pending_.size();
        pending_.push_back(std::move(pending));
        for (; next < pending_.size(); ++next) Release(next);
    }

    void Release(std::size_t slot) {
        if (pending_[slot].entry.isDirectory == 0) return;
        const fs::FileId id = pending_[slot].entry.id;
        // A folder met again keeps its first place and releases nothing.
        if (folders_.count(id) != 0 || !pendingFolders_.emplace(id, slot).second) return;
        const auto released = waiting_.find(id);
        if (released == waiting_.end()) return;
        std::vector<fs::FsEntry> entries = std::move(released->second);
        waiting_.erase(released);
        for (fs::FsEntry& entry : entries) pending_.push_back({std::move(entry), kRootEntry, slot, false});
    }

    // Takes the waiting folder `id` out of its list and makes it an orphan; false when it no
    // longer waits anywhere.
    bool OrphanWaitingFolder(fs::FileId id) {
        const auto where = waitingFolders_.find(id);
        if (where == waitingFolders_.end()) return false;
        const auto list = waiting_.find(where->second);
        waitingFolders_.erase(where);
        if (list == waiting_.end()) return false;
        std::vector<fs::FsEntry>& entries = list->second;
        const auto folder = std::find_if(entries.begin(), entries.end(),
                                         [&](const fs::FsEntry& e) { return e.id == id && e.isDirectory != 0; });
        if (folder == entries.end()) return false;
        fs::FsEntry orphan = std::move(*folder);
        entries.erase(folder);
        if (entries.empty()) waiting_.erase(list);
        Place({std::move(orphan), kRootEntry, kNoSlot, true});
        return true;
    }

    // The name moves over: only the entry's id and kind are used after.
    NewEntry Convert(PendingEntry& pending, std::uint32_t parent) {
        fs::FsEntry& from = pending.entry;
        NewEntry to;
        to.parent = parent;
        to.name = std::move(from.name);
        to.folder = from.isDirectory != 0 ? 1 : 0;
        to.state = pending.orphan ? EntryState::kOrphan : (from.deleted != 0 ? EntryState::kDeleted : EntryState::kLive);
        to.size = to.folder != 0 ? 0 : from.size;
        to.modified = from.modified;
        to.created = from.created;
        to.openerId = openerId_;
        to.key = from.id;
        to.attributes = from.attributes;
        to.hintFlags = from.hints;
        if (to.folder != 0) {
            to.kind = EntryKind::kUnknown;
            return to;
        }
        if ((from.attributes & kEncryptedAttribute) != 0) to.hintFlags |= EntryHint::kEncrypted;
        // A live file's verdict comes with its entry; only deleted files are asked one by one.
        if (from.deleted == 0) {
            to.kind = from.verdict == fs::Recoverability::Partial || from.verdict == fs::Recoverability::Overwritten
                          ? EntryKind::kPartial
                          : EntryKind::kIntact;
            return to;
        }
        to.kind = opener_.Assess(from.id);
        if (to.kind == EntryKind::kOverwritten && (to.hintFlags & EntryHint::kNameOnly) == 0 &&
            opener_.Extents(from.id).empty()) {
            to.hintFlags |= EntryHint::kNameOnly;
        }
        return to;
    }

    // Hands the pending list to the index in order, in as few rounds as it allows: a round ends
    // before an entry whose folder is pending in that same round, since the folder's index is
    // known only once the round is in. The batches' vectors are kept from one flush to the next:
    // memory new to the process costs far more to touch than memory used before.
    void Flush() {
        std::size_t done = 0;
        placed_.resize(pending_.size());
        while (done < pending_.size() && !stopped_) {
            batch_.clear();
            std::size_t end = done;
            for (; end < pending_.size(); ++end) {
                PendingEntry& pending = pending_[end];
                if (pending.parentSlot != kNoSlot && pending.parentSlot >= done) break;
                batch_.push_back(Convert(pending, pending.parentSlot == kNoSlot ? pending.parent
                                                                                 : placed_[pending.parentSlot]));
            }
            const AddedEntries added = index_.AddEntries(batch_);
            if (added.count < batch_.size()) stopped_ = true;
            for (std::uint32_t i = 0; i < added.count; ++i) {
                ++imported_;
                const std::size_t slot = done + i;
                placed_[slot] = added.first + i;
                const fs::FsEntry& entry = pending_[slot].entry;
                if (entry.isDirectory == 0) continue;
                const auto pending = pendingFolders_.find(entry.id);
                if (pending != pendingFolders_.end() && pending->second == slot) {
                    folders_.emplace(entry.id, added.first + i);
                    pendingFolders_.erase(pending);
                }
            }
            done = end;
        }
        pending_.clear();
        pendingFolders_.clear();
    }

    FileIndex& index_;
    FsOpener& opener_;
    const std::uint8_t openerId_;
    const fs::FileId rootId_;
    const std::uint32_t parentIndex_;
    const core::CancelToken& cancel_;
    bool stopped_ = false;
    std::unordered_map<fs::FileId, std::uint32_t> folders_;
    // Folders taken but not yet in the index: their place in the pending list.
    std::unordered_map<fs::FileId, std::size_t> pendingFolders_;
    // Ordered, so that breaking up folders that wait for each other goes the same way every time.
    std::map<fs::FileId, std::vector<fs::FsEntry>> waiting_;
    // While resolving: each waiting folder's id and the parent id its list waits for.
    std::unordered_map<fs::FileId, fs::FileId> waitingFolders_;
    std::vector<PendingEntry> pending_;
    std::vector<std::uint32_t> placed_;  // the index each pending entry got
    std::vector<NewEntry> batch_;        // what goes into the index in one round
    std::uint64_t imported_ = 0;
};

bool IsImportFolder(const FileIndex& index, std::uint32_t parentFolder) {
    if (parentFolder == kTopEntry) return true;
    const EntryInfo parent = index.Entry(parentFolder);
    return parent.Exists() && parent.folder != 0 && parent.state != EntryState::kCarved;
}

}  // namespace

Result ImportFileSystem(std::shared_ptr<fs::IFileSystem> fileSystem, FileIndex& index, const core::CancelToken& cancel,
                        const core::ProgressCallback& progress, std::uint32_t parentFolder) {
    if (!fileSystem) return Result::Error(ErrorCode::internal);
    const fs::FileId rootId = fileSystem->RootId();
    auto opener = std::make_shared<FsOpener>(std::move(fileSystem));
    const std::uint8_t openerId = index.AddOpener(opener);
    if (openerId == kNoOpener) return Result::Error(ErrorCode::too_large);
    if (!IsImportFolder(index, parentFolder)) return Result::Error(ErrorCode::internal);

    Importer importer(index, *opener, openerId, rootId, parentFolder, cancel);
    fs::FsProgressCallback passOn;
    if (progress) {
        passOn = [&](const core::Progress& report) {
            core::Progress forwarded = report;
            forwarded.itemsDone = importer.Imported();
            progress(forwarded);
        };
    }
    const Result result = opener->Enumerate(importer, cancel, passOn);
    if (cancel.IsCancelled()) return Result::Cancelled();
    if (result.code != ErrorCode::cancelled) importer.ResolveOrphans();
    if (result.ok() && progress) {
        core::Progress done;
        done.fraction = 1.0;
        done.itemsDone = importer.Imported();
        progress(done);
    }
    return result;
}

}  // namespace velmora::engine::index
