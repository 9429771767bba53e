#include "engine/recover/recover_files.h"

#include <algorithm>
#include <unordered_set>

#include "core/path.h"
#include "engine/recover/recover_writer.h"
#include "engine/recover/recovered_names.h"
#include "platform/output_files.h"
#include "platform/protected_fs.h"
#include "platform/win32_errors.h"

namespace velmora::engine::recover {
namespace {

namespace err = platform::win32err;

constexpr std::uint64_t kCancelStride = 1000;

// A refusal of the target check as the run's result: 4 (not found) stays not found, every other
// code means the folder may not receive data from this source.
Result RefusalOf(const safety::TargetCheckResult& check) {
    return Result::Error(check.code == safety::TargetCode::kNotFound ? ErrorCode::not_found
                                                                     : ErrorCode::target_on_source,
                         check.detail);
}

std::uint64_t AddSaturating(std::uint64_t a, std::uint64_t b) { return b > ~a ? ~std::uint64_t{0} : a + b; }

constexpr std::uint64_t kNotOpened = ~std::uint64_t{0};

// The bytes each entry's source holds (kNotOpened where it cannot be opened), each source opened
// once.
std::vector<std::uint64_t> DeliverableBytes(const index::FileIndex& index, const std::vector<std::uint32_t>& files,
                                            const core::CancelToken* cancel) {
    std::vector<std::uint64_t> sizes(files.size(), kNotOpened);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (cancel != nullptr && i % kCancelStride == 0 && cancel->IsCancelled()) return sizes;
        const index::EntryInfo entry = index.Entry(files[i]);
        index::IEntryOpener* opener = index.Opener(entry.openerId);
        const std::unique_ptr<ByteSource> source = opener != nullptr ? opener->Open(entry.key) : nullptr;
        if (source) sizes[i] = std::min(source->Size(), kNotOpened - 1);
    }
    return sizes;
}

// Files larger than all the free bytes can never be written there, whether they really are or
// only their damaged size says so: they are marked to be left out (in `leftOut` when given), so
// that none of them keeps the others from being written. `indexBytes` is what the index's sizes
// add up to.
SpacePlan PlanFiles(const index::FileIndex& index, const std::vector<std::uint32_t>& files, std::uint64_t indexBytes,
                    std::uint64_t free, const core::CancelToken* cancel, std::vector<bool>* leftOut) {
    SpacePlan plan;
    plan.files = files.size();
    plan.bytes = indexBytes;
    if (free >= indexBytes) return plan;
    // Sizes come from the volume and may claim far more than the data holds (a damaged
    // directory): what counts is what the sources can deliver.
    const std::vector<std::uint64_t> sizes = DeliverableBytes(index, files, cancel);
    if (leftOut != nullptr) leftOut->assign(sizes.size(), false);
    plan.bytes = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (sizes[i] == kNotOpened) {
            ++plan.unopenedFiles;
        } else if (sizes[i] == 0) {
            ++plan.emptyFiles;
        } else if (sizes[i] > free) {
            if (leftOut != nullptr) (*leftOut)[i] = true;
            ++plan.leftOutFiles;
            plan.leftOutBytes = AddSaturating(plan.leftOutBytes, sizes[i]);
        } else {
            plan.bytes = AddSaturating(plan.bytes, sizes[i]);
        }
    }
    plan.refused = free < plan.bytes;
    return plan;
}

std::uint64_t IndexBytes(const index::FileIndex& index, const std::vector<std::uint32_t>& files) {
    std::uint64_t total = 0;
    for (const std::uint32_t file : files) total = AddSaturating(total, index.Entry(file).size);
    return total;
}

// Opens the target (links followed: a target that is itself a link or junction counts by where
// it leads) and makes sure it is a folder.
std::uint32_t OpenTarget(const std::wstring& fullTarget, KnownFolder& target) {
    platform::NativeHandle raw = platform::EmptyNativeHandle();
    const std::uint32_t opened = platform::OpenFolderFollowingLinks(fullTarget, raw);
    target.handle = core::UniqueHandle(raw);
    if (opened != err::kSuccess) return opened;
    platform::HandleFacts facts;
    const std::uint32_t queried = platform::QueryHandleFacts(target.handle.Get(), facts);
    if (queried != err::kSuccess) return queried;
    if (!facts.directory) return err::kDirectory;
    target.finalPath = PlainPathOfHandle(target.handle);
    return err::kSuccess;
}

void RunRecovery(const index::FileIndex& index, const std::vector<std::uint32_t>& selection,
                 const io::SourceInfo& source, const RecoverOptions& options, const core::CancelToken* cancel,
                 const core::ProgressCallback& progress, const TargetCheckFn& checkTarget,
                 const FreeSpaceFn& freeSpace, const CarvedFormatFn& carvedFormats, RecoverReport& report) {
    const auto cancelled = [cancel] { return cancel != nullptr && cancel->IsCancelled(); };
    if (options.targetFolder.empty()) {
        report.result = Result::Error(ErrorCode::not_found, err::kPathNotFound);
        return;
    }
    const safety::TargetCheckResult check = checkTarget(source, options.targetFolder);
    if (!check.ok()) {
        report.result = RefusalOf(check);
        return;
    }
    const std::wstring fullTarget = FullTargetPath(options.targetFolder);
    KnownFolder target;
    const std::uint32_t opened = fullTarget.empty() ? err::kPathNotFound : OpenTarget(fullTarget, target);
    if (opened != err::kSuccess) {
        report.result = Result::Error(ErrorCode::not_found, opened);
        return;
    }
    // The folder checked was the one named; what receives the files is where it really leads.
    if (!target.finalPath.empty() && !core::SamePathText(target.finalPath, fullTarget)) {
        const safety::TargetCheckResult atFinalPath = checkTarget(source, target.finalPath);
        if (!atFinalPath.ok()) {
            report.result = RefusalOf(atFinalPath);
            return;
        }
    }

    std::vector<std::uint32_t> files;
    std::vector<std::uint32_t> folders;
    std::vector<std::uint32_t> missing;
    ExpandSelection(index, selection, files, folders, missing, cancel);
    if (cancelled()) {
        report.result = Result::Cancelled();
        return;
    }
    std::uint64_t expected = IndexBytes(index, files);
    std::uint64_t free = 0;
    bool roomForAll = false;  // the target said it has room for every byte to come
    std::vector<bool> leftOut;  // per file: no room for it, it gets its own outcome and no file
    if (freeSpace && freeSpace(options.targetFolder, free)) {
        const SpacePlan plan = PlanFiles(index, files, expected, free, cancel, &leftOut);
        if (cancelled()) {
            report.result = Result::Cancelled();
            return;
        }
        if (plan.refused) {
            report.result = Result::Error(ErrorCode::out_of_space, err::kDiskFull);
            return;
        }
        expected = plan.bytes;
        roomForAll = true;
    }
    // One item per file: the list is made once, not moved to new memory as it grows.
    report.items.reserve(missing.size() + files.size());
    for (const std::uint32_t entry : missing) {
        RecoverItem item;
        item.entry = entry;
        item.status = RecoverStatus::Failed;
        item.result = Result::Error(ErrorCode::not_found, 0);
        report.items.push_back(std::move(item));
        ++report.failed;
    }
    if (target.finalPath.empty()) {
        report.result = Result::Error(ErrorCode::not_found, err::kPathNotFound);
        return;
    }

    RecoverWriter writer(index, options, cancel, progress, carvedFormats, fullTarget, std::move(target), expected,
                         roomForAll);
    writer.ReportPlan();
    // Selected folders are made even when empty; one that cannot be made shows in its files.
    for (const std::uint32_t folder : folders) {
        if (cancelled()) break;
        static_cast<void>(writer.OutputFolderOf(folder));
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (cancelled()) {
            report.result = Result::Cancelled();
            break;
        }
        if (!leftOut.empty() && leftOut[i]) {
            writer.LeaveOut(index.Entry(files[i]), report);
        } else if (!writer.RecoverOne(index.Entry(files[i]), report)) {
            break;
        }
    }
    writer.Finish(report);
    if (cancelled() && report.result.ok()) report.result = Result::Cancelled();
}

}  // namespace

SpacePlan PlanSpace(const index::FileIndex& index, const std::vector<std::uint32_t>& selection,
                    std::uint64_t freeBytes, const core::CancelToken* cancel) {
    std::vector<std::uint32_t> files;
    std::vector<std::uint32_t> folders;
    std::vector<std::uint32_t> missing;
    ExpandSelection(index, selection, files, folders, missing, cancel);
    return PlanFiles(index, files, IndexBytes(index, files), freeBytes, cancel, nullptr);
}

void ExpandSelection(const index::FileIndex& index, const std::vector<std::uint32_t>& selection,
                     std::vector<std::uint32_t>& files, std::vector<std::uint32_t>& folders,
                     std::vector<std::uint32_t>& missing, const core::CancelToken* cancel) {
    std::vector<std::uint32_t> stack(selection.rbegin(), selection.rend());
    std::unordered_set<std::uint32_t> visited;
    std::uint64_t pops = 0;
    while (!stack.empty()) {
        const std::uint32_t at = stack.back();
        stack.pop_back();
        if (cancel != nullptr && ++pops % kCancelStride == 0 && cancel->IsCancelled()) return;
        if (!visited.insert(at).second) continue;
        const index::EntryInfo entry = index.Entry(at);
        if (!entry.Exists()) {
            missing.push_back(at);
        } else if (entry.folder != 0) {
            if (at != index::kTopEntry) folders.push_back(at);
            const std::uint64_t count = index.ChildCount(at);
            for (std::uint64_t i = count; i-- > 0;) {
                const std::uint32_t child = index.ChildAt(at, i);
                if (child != index::kNoEntry) stack.push_back(child);
            }
        } else {
            files.push_back(at);
        }
    }
}

RecoverReport RecoverFiles(const index::FileIndex& index, const std::vector<std::uint32_t>& selection,
                           const io::SourceInfo& source, const RecoverOptions& options,
                           const core::CancelToken* cancel, const core::ProgressCallback& progress,
                           const TargetCheckFn& checkTarget, const FreeSpaceFn& freeSpace,
                           const CarvedFormatFn& carvedFormats) {
    RecoverReport report;
    try {
        RunRecovery(index, selection, source, options, cancel, progress, checkTarget, freeSpace, carvedFormats, report);
    } catch (...) {
        report.result = Result::Error(ErrorCode::internal);
    }
    return report;
}

}  // namespace velmora::engine::recover
