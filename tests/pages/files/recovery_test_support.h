#pragma once
// What the tests of the files page's recovery half share: a scheduler whose worker and UI queues
// the test runs by hand, and an index of files held in memory whose reads can be steered (bad
// sectors, hard errors, a gate that holds a read until the test lets it go).
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/task_runner.h"
#include "engine/index/file_index.h"
#include "engine/recover/byte_source.h"
#include "pages/files/page_scheduler.h"

namespace velmora::test::files {

class ManualScheduler {
public:
    pages::files::PageScheduler Make() {
        pages::files::PageScheduler s;
        s.runTask = [this](std::function<void()> task) { work.push_back(std::move(task)); };
        s.postToUi = [this](std::function<void()> task) { ui.push_back(std::move(task)); };
        return s;
    }
    // Runs the oldest worker task; false when none waits.
    bool RunWork() {
        if (work.empty()) return false;
        auto task = std::move(work.front());
        work.pop_front();
        task();
        return true;
    }
    void RunUi() {
        while (!ui.empty()) {
            auto task = std::move(ui.front());
            ui.pop_front();
            task();
        }
    }
    void RunAll() {
        while (!work.empty() || !ui.empty()) {
            RunWork();
            RunUi();
        }
    }
    std::deque<std::function<void()>> work;
    std::deque<std::function<void()>> ui;
};

// Keeps every worker of a pool waiting until released (or destroyed): a task posted meanwhile
// stays queued, as it does behind a slow disk.
class WorkerHold {
public:
    WorkerHold(app::TaskRunner& pool, int workers) {
        for (int i = 0; i < workers; ++i) {
            pool.Post([state = state_] {
                std::unique_lock lock(state->mutex);
                ++state->held;
                state->changed.notify_all();
                state->changed.wait(lock, [&state] { return state->released; });
            });
        }
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [this, workers] { return state_->held == workers; });
    }
    ~WorkerHold() { Release(); }
    WorkerHold(const WorkerHold&) = delete;
    WorkerHold& operator=(const WorkerHold&) = delete;

    void Release() {
        {
            std::lock_guard guard(state_->mutex);
            state_->released = true;
        }
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int held = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A read over [offset, offset + length) that touches a steered range answers its result. A range
// made up stands for data its reader could not find (the source's MadeUpBytes).
struct SteeredRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint32_t zeroFilled = 0;
    std::uint32_t status = 0;
    bool madeUp = false;
};

class SteeredSource final : public engine::recover::ByteSource {
public:
    SteeredSource(std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::vector<SteeredRange> ranges)
        : bytes_(std::move(bytes)), ranges_(std::move(ranges)) {}
    std::uint64_t Size() const override { return bytes_->size(); }
    std::uint64_t MadeUpBytes() const override {
        std::uint64_t bytes = 0;
        for (const SteeredRange& r : ranges_) bytes += r.madeUp ? r.length : 0;
        return bytes;
    }
    engine::recover::ReadResult ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        std::memset(buffer, 0, static_cast<std::size_t>(length));
        engine::recover::ReadResult result;
        if (offset < bytes_->size()) {
            const std::uint64_t n = std::min<std::uint64_t>(length, bytes_->size() - offset);
            std::memcpy(buffer, bytes_->data() + offset, static_cast<std::size_t>(n));
            if (n < length) result.status = 38;
        } else if (length > 0) {
            result.status = 38;
        }
        for (const SteeredRange& r : ranges_) {
            if (offset < r.offset + r.length && r.offset < offset + length) {
                std::memset(buffer, 0, static_cast<std::size_t>(length));
                result.zeroFilledSectors += r.zeroFilled;
                if (r.status != 0) result.status = r.status;
            }
        }
        return result;
    }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
    std::vector<SteeredRange> ranges_;
};

// Files keyed by number; a key without data opens nothing.
class MemoryOpener final : public engine::index::IEntryOpener {
public:
    struct File {
        std::shared_ptr<const std::vector<std::uint8_t>> bytes;
        std::vector<SteeredRange> ranges;
    };
    std::unique_ptr<engine::recover::ByteSource> Open(std::uint64_t key) override {
        ++opens;
        const auto it = files.find(key);
        if (it == files.end()) return nullptr;
        return std::make_unique<SteeredSource>(it->second.bytes, it->second.ranges);
    }
    std::vector<engine::index::EntryExtent> Extents(std::uint64_t) override { return {}; }

    std::map<std::uint64_t, File> files;
    int opens = 0;
};

inline std::vector<std::uint8_t> PatternBytes(std::uint64_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 12));
    return bytes;
}

// Zeros of a size no target holds, read nowhere: what a reader serves for an entry whose size a
// damaged volume claims.
class ZeroSource final : public engine::recover::ByteSource {
public:
    explicit ZeroSource(std::uint64_t size) : size_(size) {}
    std::uint64_t Size() const override { return size_; }
    engine::recover::ReadResult ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        std::memset(buffer, 0, static_cast<std::size_t>(length));
        return {0, offset + length > size_ ? 38u : 0u};
    }

private:
    std::uint64_t size_;
};

// Opens every key as that many zeros.
class ZeroOpener final : public engine::index::IEntryOpener {
public:
    std::unique_ptr<engine::recover::ByteSource> Open(std::uint64_t key) override {
        return std::make_unique<ZeroSource>(key);
    }
    std::vector<engine::index::EntryExtent> Extents(std::uint64_t) override { return {}; }
};

// An index with one memory opener; AddFile gives the entry's index.
class MemoryIndex {
public:
    MemoryIndex() : index(std::make_shared<engine::index::FileIndex>()), opener(std::make_shared<MemoryOpener>()) {
        openerId = index->AddOpener(opener);
    }
    std::uint32_t AddFolder(std::wstring name, std::uint32_t parent = engine::index::kRootEntry) {
        engine::index::NewEntry e;
        e.parent = parent;
        e.name = std::move(name);
        e.folder = 1;
        e.state = engine::index::EntryState::kDeleted;
        return index->AddEntries({e}).first;
    }
    std::uint32_t AddFile(std::wstring name, std::vector<std::uint8_t> bytes, std::uint32_t parent = engine::index::kRootEntry,
                          std::uint16_t hints = 0, std::vector<SteeredRange> ranges = {}, bool withData = true,
                          std::uint64_t claimedSize = UINT64_MAX) {
        const std::uint64_t key = nextKey++;
        engine::index::NewEntry e;
        e.parent = parent;
        e.name = std::move(name);
        e.state = engine::index::EntryState::kDeleted;
        e.kind = engine::index::EntryKind::kIntact;
        e.size = claimedSize == UINT64_MAX ? bytes.size() : claimedSize;
        e.openerId = openerId;
        e.key = key;
        e.hintFlags = hints;
        if (withData) {
            opener->files[key] = MemoryOpener::File{
                std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), std::move(ranges)};
        }
        return index->AddEntries({e}).first;
    }

    // A live file its file system lost part of: `ranges` say where its reader makes zeros up.
    std::uint32_t AddIncompleteLiveFile(std::wstring name, std::vector<std::uint8_t> bytes,
                                        std::vector<SteeredRange> ranges) {
        const std::uint64_t key = nextKey++;
        engine::index::NewEntry e;
        e.parent = engine::index::kRootEntry;
        e.name = std::move(name);
        e.state = engine::index::EntryState::kLive;
        e.kind = engine::index::EntryKind::kPartial;
        e.size = bytes.size();
        e.openerId = openerId;
        e.key = key;
        opener->files[key] =
            MemoryOpener::File{std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), std::move(ranges)};
        return index->AddEntries({e}).first;
    }

    // A file of that many zeros, held nowhere: a size no target may have room for.
    std::uint32_t AddZeros(std::wstring name, std::uint64_t size) {
        if (!zerosId) zerosId = index->AddOpener(std::make_shared<ZeroOpener>());
        engine::index::NewEntry e;
        e.parent = engine::index::kRootEntry;
        e.name = std::move(name);
        e.state = engine::index::EntryState::kDeleted;
        e.kind = engine::index::EntryKind::kIntact;
        e.size = size;
        e.openerId = *zerosId;
        e.key = size;
        return index->AddEntries({e}).first;
    }

    std::shared_ptr<engine::index::FileIndex> index;
    std::shared_ptr<MemoryOpener> opener;
    std::uint8_t openerId = 0;
    std::uint64_t nextKey = 1;
    std::optional<std::uint8_t> zerosId;
};

}  // namespace velmora::test::files
