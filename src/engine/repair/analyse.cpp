// The two entry points and the dispatch: by the kind the user chose, else by the boot sector at
// the start, else by asking each analyser whether it sees its own signature, else a last-resort
// rebuild limited to the first 64 MiB.
#include <algorithm>
#include <exception>

#include "engine/fs/exfat/exfat_boot.h"
#include "engine/fs/fat/fat_boot.h"
#include "engine/fs/ntfs/ntfs_boot.h"
#include "engine/repair/analyser.h"
#include "engine/repair/repair.h"
#include "engine/repair/repair_keys.h"

namespace velmora::engine::repair {
namespace {

std::uint32_t AnalysisSectorSize(const io::BlockDevice& device) { return std::max<std::uint32_t>(device.SectorSize(), 512); }

// A partition cut from a disk or an image knows where it starts; a volume opened by its own path
// does not say.
void SetHiddenSectorsHint(const io::BlockDevice& device, Analyser& analyser) {
    const io::SourceInfo& info = device.Info();
    if (info.kind != io::SourceKind::Slice) return;
    if (info.parentKind == static_cast<std::uint32_t>(io::SourceKind::Volume) ||
        info.parentKind >= static_cast<std::uint32_t>(io::SourceKind::Slice))
        return;
    if (info.absoluteOffset == 0 || info.absoluteOffset % analyser.sectorSize != 0) return;
    analyser.hintKnown = true;
    analyser.hiddenSectorsHint = info.absoluteOffset / analyser.sectorSize;
}

void RemoveRepeatedNotes(std::vector<std::string>& notes) {
    std::vector<std::string> kept;
    for (std::string& note : notes)
        if (std::find(kept.begin(), kept.end(), note) == kept.end()) kept.push_back(std::move(note));
    notes = std::move(kept);
}

// A rebuild attempted apart, on a fresh analysis and a copy of the state, so that a failed
// attempt leaves nothing behind. True when it offered something and was taken over.
template <typename Attempt>
bool TryLastResort(Analyser& analyser, Attempt attempt) {
    RepairAnalysis trial;
    trial.sectorSize = analyser.out->sectorSize;
    Analyser second = analyser;
    second.out = &trial;
    second.state = std::make_shared<RepairState>(*analyser.state);
    second.scanLimit = kLastResortScanLimit;
    attempt(second);
    if (trial.actions.empty()) return false;
    *analyser.state = std::move(*second.state);
    trial.state = nullptr;
    *analyser.out = std::move(trial);
    return true;
}

}  // namespace

void Analyser::Run(std::uint8_t kind) {
    switch (kind) {
        case 1: AnalyseNtfs(true); return;
        case 2:
        case 3:
        case 4: AnalyseFat(true, kind); return;
        case 5: AnalyseExfat(true); return;
        case 6:
        case 7:
        case 8: AnalyseExt(true); return;
        case 0: break;
        default:
            out->kind = kind;
            out->advice = keys::kAdviceUnsupportedFs;
            return;
    }

    const std::vector<std::uint8_t> first = ReadBytes(0, sectorSize);
    fs::exfat::ExfatBootParams exfat;
    fs::ntfs::NtfsBootParams ntfs;
    fs::fat::FatBootParams fat;
    if (fs::exfat::ParseExfatBoot(first.data(), first.size(), exfat) == fs::exfat::ExfatBootStatus::Ok) {
        AnalyseExfat(true);
        return;
    }
    if (fs::ntfs::ParseNtfsBoot(first.data(), first.size(), ntfs)) {
        AnalyseNtfs(true);
        return;
    }
    if (fs::fat::ParseFatBoot(first.data(), first.size(), fat)) {
        AnalyseFat(true, static_cast<std::uint8_t>(2 + fat.fatType));
        return;
    }
    if (AnalyseExfat(false) || AnalyseNtfs(false) || AnalyseFat(false, 0) || AnalyseExt(false)) return;
    if (Cancelled()) return;
    if (TryLastResort(*this, [](Analyser& a) { a.AnalyseNtfs(true); })) return;
    if (Cancelled()) return;
    if (TryLastResort(*this, [](Analyser& a) { a.AnalyseFat(true, 0); })) return;
    out->kind = 0;
    out->advice = keys::kAdviceUnknownFs;
    out->primaryBytes = first;
}

RepairAnalysis Analyse(io::BlockDevice& device, std::uint8_t kind, const core::CancelToken* cancel) {
    RepairAnalysis analysis;
    auto state = std::make_shared<RepairState>();
    try {
        state->sourceId = device.Info().id;
        state->deviceSize = device.Size();
        state->sectorSize = AnalysisSectorSize(device);
        analysis.sectorSize = state->sectorSize;

        Analyser analyser;
        analyser.device = &device;
        analyser.cancel = cancel;
        analyser.sectorSize = state->sectorSize;
        analyser.state = state;
        analyser.out = &analysis;
        SetHiddenSectorsHint(device, analyser);
        try {
            analyser.Run(kind);
        } catch (const std::exception&) {
            analysis.actions.clear();
            state->candidates.clear();
            analysis.advice = keys::kAdviceFailed;
        }
        if (cancel != nullptr && cancel->IsCancelled()) {
            analysis.cancelled = 1;
            analysis.actions.clear();
            state->candidates.clear();
        }
        RemoveRepeatedNotes(analysis.notes);
    } catch (const std::exception&) {
        analysis.actions.clear();
        state->candidates.clear();
        analysis.advice = keys::kAdviceFailed;
    }
    analysis.state = std::move(state);
    return analysis;
}

std::optional<safety::WritePlan> Prepare(io::BlockDevice& device, const RepairAnalysis& analysis,
                                         RepairAction action, bool setHiddenSectors, std::string& errorKey) {
    errorKey.clear();
    try {
        // The plans were proven on the device as the analysis saw it. Another device, or the same
        // one grown, shrunk or read with another sector size, needs a new analysis the user sees.
        const std::shared_ptr<RepairState> state = analysis.state;
        if (!state || state->sourceId != device.Info().id || state->deviceSize != device.Size() ||
            state->sectorSize != AnalysisSectorSize(device)) {
            errorKey = keys::kErrChanged;
            return std::nullopt;
        }
        const RepairCandidate* chosen = nullptr;
        for (const RepairCandidate& candidate : state->candidates)
            if (candidate.action == action) chosen = &candidate;
        if (chosen == nullptr) {
            errorKey = keys::kErrNotAvailable;
            return std::nullopt;
        }
        // Everything the analysis looked at must still be as it was, not only what the plan writes.
        for (const SectorSnapshot& snapshot : state->snapshots) {
            std::vector<std::uint8_t> now(snapshot.bytes.size(), 0);
            if (!InsideDevice(snapshot.offset, now.size(), device.Size())) {
                errorKey = keys::kErrRead;
                return std::nullopt;
            }
            const io::ReadResult read = device.Read(snapshot.offset, now.data(), now.size());
            if (read.zeroFilledSectors != 0 || read.status != 0) {
                errorKey = keys::kErrRead;
                return std::nullopt;
            }
            if (now != snapshot.bytes) {
                errorKey = keys::kErrChanged;
                return std::nullopt;
            }
        }
        return setHiddenSectors ? chosen->plan : chosen->planAsIs;
    } catch (const std::exception&) {
        errorKey = keys::kErrInternal;
        return std::nullopt;
    }
}

}  // namespace velmora::engine::repair
