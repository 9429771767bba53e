#pragma once
// A file-system reader whose entries, data, extents and verdicts a test sets: enumeration hands
// the prepared batches over in order, Open serves a file's bytes from memory or, when the test
// gives it a device, from its extents on that device (so reads can fail where a FaultDevice
// says). It notes when two threads call into it at once, which real readers do not allow.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/fs/file_system.h"
#include "engine/io/block_device.h"

namespace velmora::test {

class ScriptedFileSystem final : public engine::fs::IFileSystem {
public:
    engine::fs::FileId root = 5;
    std::vector<std::vector<engine::fs::FsEntry>> batches;
    std::map<engine::fs::FileId, std::vector<std::uint8_t>> contents;
    std::map<engine::fs::FileId, std::vector<engine::fs::FileExtent>> extents;
    std::map<engine::fs::FileId, engine::fs::Recoverability> verdicts;
    // When set, files with extents are served from it (data size = the entry's size).
    std::shared_ptr<engine::io::BlockDevice> device;
    std::map<engine::fs::FileId, std::uint64_t> sizes;
    engine::Result enumerateResult;
    // Called after each batch was handed over (index of the batch), still inside Enumerate.
    std::function<void(std::size_t)> afterBatch;

    [[nodiscard]] bool Overlapped() const { return overlapped_.load(); }
    [[nodiscard]] std::uint64_t AssessCalls() const { return assessCalls_.load(); }

    engine::fs::FsKind Kind() const override { return engine::fs::kFsNtfs; }
    engine::fs::FsInfo Info() const override { return {}; }
    engine::fs::FileId RootId() const override { return root; }
    engine::Result Enumerate(engine::fs::IFsEntrySink& sink, const core::CancelToken& cancel,
                             const engine::fs::FsProgressCallback& progress) override;
    void SetDeepPass(bool) override {}
    std::unique_ptr<engine::recover::ByteSource> Open(engine::fs::FileId id) override;
    std::vector<engine::fs::FileExtent> Extents(engine::fs::FileId id) override;
    engine::fs::Recoverability Assess(engine::fs::FileId id) override;
    bool AllocationBitmap(engine::Bitmap&) override { return false; }
    bool ForEachFreeRun(const engine::fs::FreeRunCallback&, const core::CancelToken&) override { return false; }

private:
    // Marks the calling thread inside the reader; a second thread inside at the same time is noted.
    class Inside {
    public:
        explicit Inside(ScriptedFileSystem& fs);
        ~Inside();

    private:
        ScriptedFileSystem& fs_;
        bool outer_ = false;
    };

    std::mutex guard_;
    std::thread::id owner_;
    int depth_ = 0;
    std::atomic<bool> overlapped_{false};
    std::atomic<std::uint64_t> assessCalls_{0};
};

// An entry as a reader would report it.
[[nodiscard]] engine::fs::FsEntry Entry(engine::fs::FileId id, engine::fs::FileId parent, std::wstring name,
                                        bool directory = false, bool deleted = false, std::uint64_t size = 0);

}  // namespace velmora::test
