#pragma once
// The state of one recovery run (see recover_files.h): the target held open, the output folders
// made so far (each held open until the run ends, so none can be swapped for a link meanwhile),
// the copy buffer and the progress reports. Made after the target checks; gone when the run ends.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/unique_handle.h"
#include "engine/recover/recover_files.h"

namespace velmora::engine::recover {

// A folder the run created or adopted, with its final path.
struct KnownFolder {
    core::UniqueHandle handle;
    std::wstring finalPath;
};

// The handle's final path without long-path prefix; empty on failure.
[[nodiscard]] std::wstring PlainPathOfHandle(const core::UniqueHandle& handle);

class RecoverWriter {
public:
    RecoverWriter(const index::FileIndex& index, const RecoverOptions& options, const core::CancelToken* cancel,
                  const core::ProgressCallback& progress, const CarvedFormatFn& carvedFormats, std::wstring fullTarget,
                  KnownFolder target, std::uint64_t expectedBytes);

    [[nodiscard]] bool Cancelled() const { return cancel_ != nullptr && cancel_->IsCancelled(); }
    // The output folder of an index folder (its tree below the target's root-name folder); empty
    // when it cannot be made.
    std::wstring OutputFolderOf(std::uint32_t folder);
    // Writes one file; false when the run must stop (disk full, cancelled).
    bool RecoverOne(const index::EntryInfo& entry, RecoverReport& report);

private:
    std::wstring CategoryFolderName(std::uint16_t formatId, std::uint8_t categoryHint);
    std::wstring MakeSubfolder(const std::wstring& parent, const std::wstring& name);
    [[nodiscard]] const KnownFolder* Known(const std::wstring& folder) const;
    void WriteFile(const index::EntryInfo& entry, RecoverItem& item, RecoverReport& report, bool& goOn);
    // Creates the file under a free name in `folder`; an invalid handle and the item failed when not.
    core::UniqueHandle CreateOutput(const index::EntryInfo& entry, const std::wstring& folder, const KnownFolder& known,
                                    std::wstring& path, RecoverItem& item, RecoverReport& report, bool& goOn);
    [[nodiscard]] bool LandedInside(const core::UniqueHandle& file, const KnownFolder& folder) const;
    void ReportProgress(bool forced, const std::wstring& label);

    const index::FileIndex& index_;
    const RecoverOptions& options_;
    const core::CancelToken* cancel_;
    const core::ProgressCallback& progress_;
    const CarvedFormatFn& carvedFormats_;
    const std::wstring fullTarget_;
    const std::wstring finalTarget_;
    const std::uint64_t expectedBytes_;
    std::vector<std::uint8_t> buffer_;
    std::unordered_map<std::uint32_t, std::wstring> folderCache_;
    std::map<std::uint32_t, std::wstring> categoryCache_;
    std::unordered_map<std::wstring, KnownFolder> known_;
    std::uint64_t bytesDone_ = 0;
    std::uint64_t filesDone_ = 0;
    std::uint64_t lastReport_ = 0;
    bool reported_ = false;
    std::uint32_t lastError_ = 0;
};

}  // namespace velmora::engine::recover
