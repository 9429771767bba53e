/*
 * Plays back the batches, bytes, extents and verdicts a test stored, through the file-system
 * reader interface. Enumerate, Open, Extents and Assess each hold an Inside object for the whole
 * call, and these share guard_, owner_ and depth_ to notice a second thread. An id with nothing
 * stored gives a null source, an empty list or Unknown.
 */
#include "support/scripted_file_system.h"

#include <chrono>

#include "engine/recover/byte_source.h"
#include "engine/recover/extent_source.h"

namespace velmora::test {

// depth_ counts the owner's calls only. Open called from a sink during Enumerate on the same
// thread raises it to 2 and is no overlap; another thread sets overlapped_, keeps outer_ false and
// leaves depth_ alone.
ScriptedFileSystem::Inside::Inside(ScriptedFileSystem& fs) : fs_(fs) {
    std::lock_guard lock(fs_.guard_);
    if (fs_.depth_ > 0 && fs_.owner_ != std::this_thread::get_id()) fs_.overlapped_ = true;
    if (fs_.depth_ == 0) fs_.owner_ = std::this_thread::get_id();
    outer_ = fs_.owner_ == std::this_thread::get_id();
    if (outer_) ++fs_.depth_;
}

ScriptedFileSystem::Inside::~Inside() {
    std::lock_guard lock(fs_.guard_);
    // An uncounted thread must not lower the owner's depth_, or the reader would look free too
    // early.
    if (outer_) --fs_.depth_;
}

engine::Result ScriptedFileSystem::Enumerate(engine::fs::IFsEntrySink& sink, const core::CancelToken& cancel,
                                             const engine::fs::FsProgressCallback& progress) {
    Inside inside(*this);
    for (std::size_t i = 0; i < batches.size(); ++i) {
        // Checked before each batch: a cancel in afterBatch(0) holds back batch 1, but one after
        // the last batch still returns enumerateResult.
        if (cancel.IsCancelled()) return engine::Result::Cancelled();
        sink.OnEntries(batches[i]);
        if (progress) {
            core::Progress report;
            report.fraction = static_cast<double>(i + 1) / static_cast<double>(batches.size());
            report.bytesDone = 7;
            progress(report);
        }
        if (afterBatch) afterBatch(i);
    }
    return enumerateResult;
}

std::unique_ptr<engine::recover::ByteSource> ScriptedFileSystem::Open(engine::fs::FileId id) {
    Inside inside(*this);
    // Long enough for another thread to arrive while this one is inside.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (device) {
        const auto pieces = extents.find(id);
        const auto size = sizes.find(id);
        // Needs both extents and a size; with either one absent, the bytes in contents are tried
        // instead.
        if (pieces != extents.end() && size != sizes.end()) {
            return engine::recover::MakeExtentSource(device, pieces->second, size->second);
        }
    }
    const auto found = contents.find(id);
    if (found == contents.end()) return nullptr;
    std::vector<std::uint8_t> copy = found->second;
    return engine::recover::MakeMemorySource(std::move(copy));
}

std::vector<engine::fs::FileExtent> ScriptedFileSystem::Extents(engine::fs::FileId id) {
    Inside inside(*this);
    const auto found = extents.find(id);
    return found == extents.end() ? std::vector<engine::fs::FileExtent>{} : found->second;
}

engine::fs::Recoverability ScriptedFileSystem::Assess(engine::fs::FileId id) {
    Inside inside(*this);
    ++assessCalls_;
    const auto found = verdicts.find(id);
    return found == verdicts.end() ? engine::fs::Recoverability::Unknown : found->second;
}

engine::fs::FsEntry Entry(engine::fs::FileId id, engine::fs::FileId parent, std::wstring name, bool directory,
                          bool deleted, std::uint64_t size) {
    engine::fs::FsEntry entry;
    entry.id = id;
    entry.parent = parent;
    entry.name = std::move(name);
    entry.isDirectory = directory ? 1 : 0;
    entry.deleted = deleted ? 1 : 0;
    // A directory drops the size it was given: 900 becomes 0.
    entry.size = directory ? 0 : size;
    entry.attributes = directory ? 0x10 : 0x20;
    return entry;
}

}  // namespace velmora::test
