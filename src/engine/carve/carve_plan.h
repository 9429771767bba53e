#pragma once
// The read-only plan of one carving pass: the selected formats and their signatures compiled into
// lookup buckets, so that a scanner can tell at every tested position, with one two-byte load and
// one bit test per signature offset, which formats could start there, and then let those formats'
// header checks pick the winner. Built once per pass; any number of threads read it unlocked.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/carve/format_module.h"

namespace velmora::engine::carve::detail {

// Signatures and header windows reach at most this far into a file.
inline constexpr std::uint32_t kMaxHeaderReach = 131072;
inline constexpr std::size_t kMaxCandidateSlots = 32;

struct FormatSlot {
    const IFormatModule* module = nullptr;
    std::uint16_t formatId = 0;  // 0: no registered module of that name
    std::uint32_t window = 1;    // bytes given to CheckHeader
    std::uint64_t minSize = 0;
    std::uint64_t maxSize = 0;   // 0: no limit
    bool scanWithoutSignature = false;
    std::string extension;       // the descriptor's first extension
};

// All kept signatures that sit at one offset inside a header.
struct SignatureBucket {
    std::uint32_t offset = 0;
    // Bit k: some signature begins with the two bytes whose little-endian value is k.
    std::vector<std::uint64_t> keyBits = std::vector<std::uint64_t>(1024);
    // The entries of key k are [keyStart[k], keyStart[k + 1]).
    std::vector<std::uint32_t> keyStart = std::vector<std::uint32_t>(65537);
    // Slot index (low 16 bits) and signature index in that slot (high 16 bits), by key.
    std::vector<std::uint32_t> entries;
};

struct CarvePlan {
    std::vector<FormatSlot> slots;
    std::vector<std::vector<FormatSignature>> signatures;  // kept signatures per slot
    std::vector<SignatureBucket> buckets;
    std::vector<std::uint16_t> noSignatureSlots;
    std::uint64_t maxWindow = 2;
};

struct HeaderHit {
    std::uint32_t slot = 0;
    bool withoutSignature = false;
    HeaderMatch match;
};

// The registry's modules (in registry order) whose names are listed; with no names, those enabled
// by default. Unknown names are ignored, repeated ones select once.
[[nodiscard]] std::vector<const IFormatModule*> SelectFormatModules(const std::vector<std::string>& names);
[[nodiscard]] CarvePlan BuildCarvePlan(const std::vector<const IFormatModule*>& modules);
// One slot's header check with the descriptor's size limits applied; an exception is a no.
[[nodiscard]] bool CheckSlotHeader(const CarvePlan& plan, std::uint32_t slot, const std::uint8_t* data,
                                   std::uint64_t available, HeaderMatch& match);
// The best header at `data` (with `available` bytes from there); `out` is written only on true.
[[nodiscard]] bool MatchBestHeader(const CarvePlan& plan, const std::uint8_t* data, std::uint64_t available,
                                   HeaderHit& out, bool allowWithoutSignature, std::uint8_t minScore);

}  // namespace velmora::engine::carve::detail
