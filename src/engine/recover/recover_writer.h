#pragma once
// The state of one recovery run (see recover_files.h): the target held open, the output folders
// made so far (each held open until the run ends, so none can be swapped for a link meanwhile),
// the copy buffer and the progress reports. Made after the target checks; gone when the run ends.
#include <atomic>
#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/unique_handle.h"
#include "engine/recover/recover_files.h"

namespace velmora::engine::recover {

// The file names a run planned in one output folder (see RecoverWriter::PlaceJob).
struct NamePlan {
    std::mutex lock;
    std::unordered_set<std::uint64_t> taken;  // hashes of the planned names
};

// A folder the run created or adopted, with its final path.
struct KnownFolder {
    core::UniqueHandle handle;
    std::wstring finalPath;
    std::unique_ptr<NamePlan> names;  // made with its first file
};

// A copy buffer whose memory is touched only where bytes go: a run of a few small files does not
// pay for megabytes of it (memory new to the process costs far more to touch than to reserve).
class CopyBuffer {
public:
    explicit CopyBuffer(std::size_t size) : bytes_(new std::uint8_t[size]), size_(size) {}
    [[nodiscard]] std::uint8_t* data() { return bytes_.get(); }
    [[nodiscard]] std::size_t size() const { return size_; }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_;
};

// The handle's final path without long-path prefix; empty on failure.
[[nodiscard]] std::wstring PlainPathOfHandle(const core::UniqueHandle& handle);

class RecoverWriter {
public:
    RecoverWriter(const index::FileIndex& index, const RecoverOptions& options, const core::CancelToken* cancel,
                  const core::ProgressCallback& progress, const CarvedFormatFn& carvedFormats, std::wstring fullTarget,
                  KnownFolder target, std::uint64_t expectedBytes, bool roomForAll = false);
    ~RecoverWriter();
    RecoverWriter(const RecoverWriter&) = delete;
    RecoverWriter& operator=(const RecoverWriter&) = delete;

    [[nodiscard]] bool Cancelled() const { return cancel_ != nullptr && cancel_->IsCancelled(); }
    // Tells the progress callback, before anything is written, what the run will write: its
    // planned total, which leaves out the files the target has no room for.
    void ReportPlan() { ReportProgress(true, std::wstring()); }
    // The output folder of an index folder (its tree below the target's root-name folder); empty
    // when it cannot be made.
    std::wstring OutputFolderOf(std::uint32_t folder);
    // Writes one file, or hands it to the copying threads; false when the run must stop (disk
    // full, cancelled). Its item keeps its place in the report either way.
    bool RecoverOne(const index::EntryInfo& entry, RecoverReport& report);
    // Gives a file the target has no room for its outcome (out of space) without making it. It is
    // no file written: the progress neither counts nor names it.
    void LeaveOut(const index::EntryInfo& entry, RecoverReport& report);
    // Waits for the files handed over and puts their outcomes into the report.
    void Finish(RecoverReport& report);

private:
    struct CopyJob;
    class CopyThreads;

    std::wstring CategoryFolderName(std::uint16_t formatId, std::uint8_t categoryHint);
    std::wstring MakeSubfolder(const std::wstring& parent, const std::wstring& name);
    [[nodiscard]] KnownFolder* Known(const std::wstring& folder);
    // The job's output folder, checked in place, and its planned name; false with the item failed.
    bool PlaceJob(CopyJob& job);
    // Opens the entry's data (none when the reader cannot).
    void OpenSource(CopyJob& job);
    // Opens the entry's data unless open already and makes its file; false with the item failed
    // when not.
    bool Create(CopyJob& job, bool& diskFull);
    // Copies the source into the file; `buffer` is the calling thread's own.
    void Copy(CopyJob& job, CopyBuffer& buffer, bool& diskFull);
    [[nodiscard]] bool LandedInside(const core::UniqueHandle& file, const KnownFolder& folder) const;
    // The folder still is where it was made, inside the target.
    [[nodiscard]] bool StillInPlace(const KnownFolder& folder) const;
    void Tally(RecoverItem item, std::size_t slot, RecoverReport& report);
    void CollectFinished(RecoverReport& report);
    void ReportProgress(bool forced, const std::wstring& label);

    const index::FileIndex& index_;
    const RecoverOptions& options_;
    const core::CancelToken* cancel_;
    const core::ProgressCallback& progress_;
    const CarvedFormatFn& carvedFormats_;
    const std::wstring fullTarget_;
    const std::wstring finalTarget_;
    const std::uint64_t expectedBytes_;
    // Files up to this size go to the copying threads (see RecoverOne).
    const std::uint64_t threadedFileBytes_;
    CopyBuffer buffer_;
    std::unordered_map<std::uint32_t, std::wstring> folderCache_;
    std::map<std::uint32_t, std::wstring> categoryCache_;
    // Nodes keep their place when the map grows: copying threads hold pointers to its folders.
    std::unordered_map<std::wstring, KnownFolder> known_;
    std::atomic<std::uint64_t> bytesDone_{0};
    std::atomic<std::uint64_t> filesDone_{0};
    // Cleared once the OS refuses every in-kernel copy to this run's target: reads and writes then.
    std::atomic<bool> kernelCopy_{true};
    std::uint64_t lastReport_ = 0;
    bool reported_ = false;
    std::uint32_t lastError_ = 0;
    // The folder the last file was made in, seen then to be in place (see PlaceJob).
    const KnownFolder* inPlace_ = nullptr;
    std::uint32_t lastParent_ = index::kNoEntry;
    std::wstring lastFolder_;
    KnownFolder* lastKnown_ = nullptr;
    std::wstring lastLabel_;
    std::unique_ptr<CopyThreads> threads_;
};

}  // namespace velmora::engine::recover
