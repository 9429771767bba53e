/*
 * Compiles chosen format modules into a lookup plan and uses that plan to decide which format, if
 * any, begins at a given byte position. Building runs in two phases: signatures are first
 * collected per offset as raw entries, then each offset's entries are sorted by their first two
 * bytes. Matching reverses this: the two bytes at each offset select entries, full comparison
 * turns them into candidate slots, and each candidate's module confirms or rejects. Formats that
 * may be found without a signature get their turn only when no signature candidate was accepted.
 */
#include "engine/carve/carve_plan.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "engine/carve/format_registry.h"

namespace velmora::engine::carve::detail {
namespace {

// Slot indexes must fit the low 16 bits of a bucket entry and the 16-bit elements of
// noSignatureSlots.
constexpr std::uint32_t kMaxSlots = 65535;
constexpr std::uint32_t kMaxSignaturesPerSlot = 65535;
constexpr std::uint64_t kUniformProbe = 512;

struct RawEntry {
    std::uint16_t key = 0;
    std::uint32_t value = 0;
};

// Stable counting sort of the collected entries by key, with the key bitmap and start table.
void FinishBucket(SignatureBucket& bucket, const std::vector<RawEntry>& raw) {
    std::vector<std::uint32_t> counts(65536, 0);
    for (const RawEntry& e : raw) {
        ++counts[e.key];
        // The high bits of the key pick the 64-bit word, the low six the bit: key 200 sets bit 8
        // of word 3.
        bucket.keyBits[e.key >> 6] |= std::uint64_t{1} << (e.key & 63);
    }
    // Running sum of the counts: with two entries of key 5 and one of key 9, keyStart[5] is 0,
    // keyStart[6] to keyStart[9] are 2 and keyStart[10] is 3, so absent keys get empty ranges.
    std::uint32_t running = 0;
    for (std::uint32_t k = 0; k < 65536; ++k) {
        bucket.keyStart[k] = running;
        running += counts[k];
    }
    bucket.keyStart[65536] = running;
    bucket.entries.assign(raw.size(), 0);
    // Write cursors are a copy, because keyStart itself must keep the range starts for lookups.
    std::vector<std::uint32_t> next(bucket.keyStart.begin(), bucket.keyStart.end() - 1);
    for (const RawEntry& e : raw) bucket.entries[next[e.key]++] = e.value;
}

// A slot whose signature matched, with the longest such signature, which serves as a tie-breaker.
struct Candidate {
    std::uint32_t slot = 0;
    std::uint64_t signatureLength = 0;
};

// Strictly better by score, then a known size, then (for signature matches) the longer signature,
// then the lower format id.
bool Better(const HeaderMatch& a, std::uint64_t aLength, std::uint16_t aId, const HeaderMatch& b,
            std::uint64_t bLength, std::uint16_t bId) {
    if (a.score != b.score) return a.score > b.score;
    const bool aSized = a.size != 0;
    const bool bSized = b.size != 0;
    if (aSized != bSized) return aSized;
    if (aLength != bLength) return aLength > bLength;
    return aId < bId;
}

// Reads data[0] before looking at `available`, so the caller must pass at least one byte. Only the
// first 512 bytes decide; different data after them does not change the answer.
bool IsUniformFill(const std::uint8_t* data, std::uint64_t available) {
    const std::uint8_t first = data[0];
    if (first != 0x00 && first != 0xFF) return false;
    const std::uint64_t n = std::min(available, kUniformProbe);
    for (std::uint64_t i = 1; i < n; ++i) {
        if (data[i] != first) return false;
    }
    return true;
}

}  // namespace

std::vector<const IFormatModule*> SelectFormatModules(const std::vector<std::string>& names) {
    std::vector<const IFormatModule*> out;
    // Walking the registry instead of the names is what gives registry order and selects a
    // repeated name once.
    for (const IFormatModule* module : FormatModules()) {
        const FormatDescriptor& d = module->Descriptor();
        const bool chosen = names.empty() ? d.enabledByDefault
                                          : std::find(names.begin(), names.end(), d.name) != names.end();
        if (chosen) out.push_back(module);
    }
    return out;
}

CarvePlan BuildCarvePlan(const std::vector<const IFormatModule*>& modules) {
    CarvePlan plan;
    // Maps a signature offset to its index in both plan.buckets and `raw`, which must grow
    // together.
    std::map<std::uint32_t, std::size_t> bucketOfOffset;
    std::vector<std::vector<RawEntry>> raw;
    for (const IFormatModule* module : modules) {
        if (module == nullptr) continue;
        const FormatDescriptor& d = module->Descriptor();
        std::vector<FormatSignature> kept;
        std::uint64_t farthest = 0;
        for (const FormatSignature& s : d.signatures) {
            // Widened to 64 bits first, so a large 32-bit offset cannot wrap around and pass the
            // reach check.
            const std::uint64_t end = std::uint64_t{s.offset} + s.bytes.size();
            // The lookup key takes two bytes, so a one-byte signature cannot be indexed and is
            // dropped.
            if (s.bytes.size() < 2 || end > kMaxHeaderReach) continue;
            if (kept.size() == kMaxSignaturesPerSlot) break;
            kept.push_back(s);
            farthest = std::max(farthest, end);
        }
        if (kept.empty() && !d.scanWithoutSignature) continue;
        if (plan.slots.size() >= kMaxSlots) break;

        const auto slotIndex = static_cast<std::uint32_t>(plan.slots.size());
        FormatSlot slot;
        slot.module = module;
        slot.formatId = FormatIdOf(d.name);
        // The window reaches the end of the farthest kept signature even if the descriptor asks
        // for less: headerWindow 16 with a 5-byte signature at offset 257 gives 262.
        slot.window = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(kMaxHeaderReach, std::max<std::uint64_t>({d.headerWindow, farthest, 1})));
        slot.minSize = d.minSize;
        slot.maxSize = d.maxSize;
        slot.scanWithoutSignature = d.scanWithoutSignature;
        slot.extension = d.extensions.empty() ? std::string() : d.extensions.front();

        for (std::uint32_t j = 0; j < kept.size(); ++j) {
            const FormatSignature& s = kept[j];
            auto [it, added] = bucketOfOffset.emplace(s.offset, plan.buckets.size());
            if (added) {
                plan.buckets.emplace_back();
                plan.buckets.back().offset = s.offset;
                raw.emplace_back();
            }
            const auto key = static_cast<std::uint16_t>(s.bytes[0] | s.bytes[1] << 8);
            // Signature 2 of slot 3 is packed as 0x00020003; `j` indexes `kept`, not the
            // descriptor's list, since dropped signatures leave no gap.
            raw[it->second].push_back({key, slotIndex | j << 16});
        }
        if (d.scanWithoutSignature) plan.noSignatureSlots.push_back(static_cast<std::uint16_t>(slotIndex));
        plan.maxWindow = std::max<std::uint64_t>(plan.maxWindow, slot.window);
        plan.slots.push_back(std::move(slot));
        // Pushed in step with plan.slots, so one slot index serves both vectors.
        plan.signatures.push_back(std::move(kept));
    }
    // Sorting waits until all modules are collected, since one bucket can hold signatures of
    // several formats.
    for (std::size_t i = 0; i < plan.buckets.size(); ++i) FinishBucket(plan.buckets[i], raw[i]);
    return plan;
}

bool CheckSlotHeader(const CarvePlan& plan, std::uint32_t slot, const std::uint8_t* data, std::uint64_t available,
                     HeaderMatch& match) {
    // Clears what an earlier check left, including a moved-from value, as MatchBestHeader reuses
    // one object for all its candidates.
    match = HeaderMatch{};
    if (slot >= plan.slots.size() || data == nullptr) return false;
    const FormatSlot& s = plan.slots[slot];
    bool accepted = false;
    try {
        accepted = s.module->CheckHeader(data, std::min<std::uint64_t>(available, s.window), match);
    } catch (...) {
        accepted = false;
    }
    if (!accepted) return false;
    if (s.maxSize != 0 && match.size > s.maxSize) return false;
    // Size 0 means the module reported no size, and passes both limits. With minSize 100, sizes 0
    // and 100 are accepted and 99 is refused.
    return match.size == 0 || match.size >= s.minSize;
}

bool MatchBestHeader(const CarvePlan& plan, const std::uint8_t* data, std::uint64_t available, HeaderHit& out,
                     bool allowWithoutSignature, std::uint8_t minScore) {
    if (data == nullptr) return false;
    // A fixed array avoids an allocation at each tested position; once 32 slots are listed,
    // further ones are ignored.
    Candidate candidates[kMaxCandidateSlots];
    std::size_t count = 0;
    for (const SignatureBucket& bucket : plan.buckets) {
        const std::uint64_t offset = bucket.offset;
        if (offset + 2 > available) continue;
        const std::uint32_t key = data[offset] | std::uint32_t{data[offset + 1]} << 8;
        if ((bucket.keyBits[key >> 6] >> (key & 63) & 1) == 0) continue;
        for (std::uint32_t e = bucket.keyStart[key]; e < bucket.keyStart[key + 1]; ++e) {
            const std::uint32_t entry = bucket.entries[e];
            const std::uint32_t slot = entry & 0xFFFF;
            const FormatSignature& signature = plan.signatures[slot][entry >> 16];
            const std::uint64_t length = signature.bytes.size();
            if (offset + length > available) continue;
            // The key lookup has already proved the first two bytes equal, so only the rest is
            // compared.
            if (length > 2 && std::memcmp(data + offset + 2, signature.bytes.data() + 2, length - 2) != 0) continue;
            std::size_t i = 0;
            while (i < count && candidates[i].slot != slot) ++i;
            // A slot matched by several signatures stays one candidate, so its header check runs
            // once here.
            if (i < count) {
                candidates[i].signatureLength = std::max(candidates[i].signatureLength, length);
            } else if (count < kMaxCandidateSlots) {
                candidates[count++] = {slot, length};
            }
        }
    }

    bool found = false;
    std::uint32_t bestSlot = 0;
    std::uint64_t bestLength = 0;
    HeaderMatch best;
    HeaderMatch match;
    for (std::size_t i = 0; i < count; ++i) {
        const Candidate& c = candidates[i];
        if (!CheckSlotHeader(plan, c.slot, data, available, match) || match.score < minScore) continue;
        // `found` is tested first because bestSlot and `best` mean nothing until a candidate has
        // been accepted.
        if (!found || Better(match, c.signatureLength, plan.slots[c.slot].formatId, best, bestLength,
                             plan.slots[bestSlot].formatId)) {
            found = true;
            bestSlot = c.slot;
            bestLength = c.signatureLength;
            best = std::move(match);
        }
    }
    // An accepted signature match ends the search here, so a format without a signature cannot
    // displace it even with a higher score.
    if (found) {
        out.slot = bestSlot;
        out.withoutSignature = false;
        out.match = std::move(best);
        return true;
    }

    // Formats without a signature: never offered uniform 0x00 or 0xFF fill.
    if (!allowWithoutSignature || plan.noSignatureSlots.empty() || available == 0) return false;
    if (IsUniformFill(data, available)) return false;
    for (const std::uint16_t slot : plan.noSignatureSlots) {
        if (!CheckSlotHeader(plan, slot, data, available, match) || match.score < minScore) continue;
        // Both lengths are 0 here, so ties in score and known size go straight to the lower format
        // id.
        if (!found || Better(match, 0, plan.slots[slot].formatId, best, 0, plan.slots[bestSlot].formatId)) {
            found = true;
            bestSlot = slot;
            best = std::move(match);
        }
    }
    if (!found) return false;
    out.slot = bestSlot;
    out.withoutSignature = true;
    out.match = std::move(best);
    return true;
}

}  // namespace velmora::engine::carve::detail
