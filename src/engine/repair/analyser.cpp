/*
 * Shared services of an analysis run: range-checked device reads, the snapshots that Prepare
 * compares with the device again before it hands out a plan, and the offered repairs and notes. A
 * repair is stored twice, its plans in the shared state and its action in the analysis the caller
 * sees, so both lists must grow together.
 */
#include "engine/repair/analyser.h"

#include <algorithm>
#include <cstring>

namespace velmora::engine::repair {

bool AllZero(const std::uint8_t* bytes, std::uint64_t length) {
    return std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; });
}

bool Analyser::ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length) {
    if (length == 0) return true;
    // A range that crosses the device end is refused whole: the buffer is zeros even for the part
    // that exists.
    if (!InsideDevice(offset, length, device->Size())) {
        std::memset(buffer, 0, length);
        return false;
    }
    const io::ReadResult read = device->Read(offset, buffer, length);
    return read.zeroFilledSectors == 0 && read.status == 0;
}

std::vector<std::uint8_t> Analyser::ReadBytes(std::uint64_t offset, std::uint64_t length, bool* ok) {
    std::vector<std::uint8_t> bytes(length, 0);
    const bool read = ReadAt(offset, bytes.data(), length);
    if (ok != nullptr) *ok = read;
    return bytes;
}

void Analyser::RecordSnapshot(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    if (!state || bytes.empty()) return;
    for (const SectorSnapshot& snapshot : state->snapshots)
        if (snapshot.offset == offset && snapshot.bytes == bytes) return;
    state->snapshots.push_back({offset, bytes});
}

void Analyser::AddCandidate(RepairAction action, safety::WritePlan plan, safety::WritePlan planAsIs,
                            std::uint64_t entries) {
    if (!state || plan.items.empty()) return;
    for (const RepairCandidate& candidate : state->candidates)
        if (candidate.action == action) return;
    RepairCandidate candidate;
    candidate.action = action;
    // Without a plan of its own, the as-is choice gets the same plan. The copy has to be taken
    // here, before the next line moves `plan` away.
    candidate.planAsIs = planAsIs.items.empty() ? plan : std::move(planAsIs);
    candidate.plan = std::move(plan);
    candidate.entries = entries;
    state->candidates.push_back(std::move(candidate));
    out->actions.push_back(action);
}

void Analyser::AddNote(const char* key) {
    if (std::find(out->notes.begin(), out->notes.end(), key) == out->notes.end()) out->notes.emplace_back(key);
}

}  // namespace velmora::engine::repair
