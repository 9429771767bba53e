/*
 * Tests a candidate repair by reading the volume as it would be after the write. TrialMount lays
 * the plan over the device, opens the matching reader on that overlay and walks its entries
 * through a CountingSink, which ends the walk through a private stop token. OfferIfMounts runs
 * this for one or both variants of a plan and hands the candidate to the analyser only when each
 * variant tried is accepted.
 */
#include "engine/repair/trial_mount.h"

#include <exception>
#include <memory>

#include "engine/fs/exfat/exfat_file_system.h"
#include "engine/fs/fat/fat_file_system.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "engine/repair/overlay_device.h"

namespace velmora::engine::repair {
namespace {

// Counts what the reader hands over and stops it at the limit or when the user cancels.
class CountingSink final : public fs::IFsEntrySink {
public:
    CountingSink(const core::CancelToken* userCancel, core::CancelToken& stop) : userCancel_(userCancel), stop_(stop) {}

    // The limit is checked after a whole batch is counted, so the total can pass it: with batches
    // of 1000 the walk is stopped at 5000, not at 4096.
    void OnEntries(const std::vector<fs::FsEntry>& batch) override {
        count += batch.size();
        if (count >= kTrialEntryLimit) {
            limitHit = true;
            stop_.Cancel();
        }
        // A cancel by the user is passed on here, when a batch arrives.
        if (userCancel_ != nullptr && userCancel_->IsCancelled()) stop_.Cancel();
    }

    std::uint64_t count = 0;
    bool limitHit = false;

private:
    const core::CancelToken* userCancel_;
    core::CancelToken& stop_;
};

// Only the items decide; plans that differ in other members count as the same and need one trial.
bool SameItems(const safety::WritePlan& a, const safety::WritePlan& b) { return a.items == b.items; }

}  // namespace

TrialResult TrialMount(io::BlockDevice& device, std::uint8_t kind, const safety::WritePlan& plan,
                       const std::vector<ByteRange>& zeroed, const core::CancelToken* cancel) {
    try {
        auto overlay = std::make_shared<OverlayDevice>(&device, &plan, zeroed);
        Result opened;
        std::unique_ptr<fs::IFileSystem> reader;
        bool usedBackupBoot = false;
        bool usedMftMirror = false;
        switch (kind) {
            case kTrialNtfs: {
                auto volume = fs::ntfs::NtfsVolume::Open(overlay, opened);
                if (volume) {
                    // Both flags must be read before the move below, which leaves `volume` null
                    // and keeps only the general reader interface.
                    usedBackupBoot = volume->OpenedFromBackup();
                    usedMftMirror = volume->MftFromMirror();
                }
                reader = std::move(volume);
                break;
            }
            case kTrialFat:
                reader = fs::fat::FatFileSystem::Open(overlay, fs::fat::FatOptions{1, 0x400000}, opened);
                break;
            case kTrialExfat:
                reader = fs::exfat::ExFatFileSystem::Open(overlay, opened);
                break;
            default:
                return {};
        }
        if (!reader) return {};
        const fs::FsKind got = reader->Kind();
        // kTrialFat is 4 but stands for the whole family, so a reader that reports FAT12 or FAT16
        // passes too. Other kinds must match exactly.
        const bool kindMatches = kind == kTrialFat ? got >= fs::kFsFat12 && got <= fs::kFsFat32 : got == kind;
        if (!kindMatches) return {};

        reader->SetDeepPass(false);
        // A token of its own lets the entry limit end this walk without cancelling the user's
        // whole analysis.
        core::CancelToken stop;
        CountingSink sink(cancel, stop);
        const Result walked = reader->Enumerate(sink, stop, {});
        const bool userCancelled = cancel != nullptr && cancel->IsCancelled();
        TrialResult result;
        result.opened = true;
        // Reaching the limit makes the walk end as cancelled, so that code counts as success only
        // with limitHit set. A cancel by the user overrides both, even if the walk had already
        // finished.
        result.enumerated =
            !userCancelled && (walked.ok() || (walked.code == ErrorCode::cancelled && sink.limitHit));
        result.entries = sink.count;
        result.usedBackupBoot = usedBackupBoot;
        result.usedMftMirror = usedMftMirror;
        return result;
    } catch (const std::exception&) {
        return {};
    }
}

bool OfferIfMounts(Analyser& analyser, RepairAction action, std::uint8_t kind, safety::WritePlan plan,
                   safety::WritePlan planAsIs, const std::vector<ByteRange>& zeroed, const TrialCheck& accept) {
    // With no items the trial would only test the device as it already is and prove nothing about
    // a repair.
    if (plan.items.empty()) return false;
    // A given `accept` replaces Passed() entirely, so it must itself check opened and enumerated
    // if it needs them.
    auto passes = [&](const TrialResult& trial) { return accept ? accept(trial) : trial.Passed(); };
    const TrialResult trial = TrialMount(*analyser.device, kind, plan, zeroed, analyser.cancel);
    if (!passes(trial)) return false;
    // The second mount is skipped when planAsIs is empty or writes the same items, since the first
    // trial already covers it.
    if (!planAsIs.items.empty() && !SameItems(plan, planAsIs) &&
        !passes(TrialMount(*analyser.device, kind, planAsIs, zeroed, analyser.cancel)))
        return false;
    // The growth of the action list shows whether AddCandidate took the candidate: from 2 to 3
    // gives true, still 2 gives false. Both plans are moved away in between and must not be read
    // afterwards.
    const std::size_t before = analyser.out->actions.size();
    analyser.AddCandidate(action, std::move(plan), std::move(planAsIs), trial.entries);
    return analyser.out->actions.size() > before;
}

}  // namespace velmora::engine::repair
