/*
 * Checks the items of a write plan and reduces a prepared write to one SHA-256 digest. Validation
 * comes before any bytes are captured and leaves the plan unchanged. The digest is taken at the
 * end of preparation, over the finished write, so a later change to a hashed field can be noticed
 * by hashing again.
 */
#include "engine/safety/write_plan.h"

#include <algorithm>
#include <numeric>

#include "core/text.h"
#include "platform/win32_errors.h"

namespace velmora::engine::safety {
namespace {

namespace err = platform::win32err;

// The size goes first so that neighbouring fields cannot run together: "ab" then "c" hashes
// differently from "a" then "bc".
void HashBytes(Sha256Hasher& hasher, const void* data, std::uint64_t size) {
    hasher.UpdateU64(size);
    hasher.Update(data, size);
}

// The prefix counts wide characters, not the UTF-16 bytes that follow it.
void HashWide(Sha256Hasher& hasher, const std::wstring& text) {
    const std::string bytes = core::WideToUtf16LeBytes(text);
    hasher.UpdateU64(text.size());
    hasher.Update(bytes.data(), bytes.size());
}

}  // namespace

Result ValidateWriteItems(const WritePlan& plan, std::uint32_t sectorSize, std::uint64_t deviceSize) {
    const Result invalid{ErrorCode::internal, err::kInvalidParameter};
    if (plan.items.empty() || sectorSize == 0) return invalid;
    if (plan.items.size() > kMaxPlanItems) return Result{ErrorCode::too_large, 0};
    if (plan.purpose.size() > kMaxPlanPurpose) return invalid;
    std::uint64_t total = 0;
    for (const WriteItem& item : plan.items) {
        const std::uint64_t length = item.bytes.size();
        // The room left is found by subtraction, after the offset is known to lie within the
        // device. On a 1024-byte device, offset 1024 with length 512 fails because no bytes
        // remain.
        if (length == 0 || length % sectorSize != 0 || item.offset % sectorSize != 0 || item.offset > deviceSize ||
            length > deviceSize - item.offset) {
            return invalid;
        }
        total += length;
        if (total > kMaxPlanBytes) return Result{ErrorCode::too_large, 0};
    }
    // Sorts indexes rather than items, keeping the plan's own order. Once sorted by offset,
    // comparing neighbours is enough to find any overlap.
    std::vector<std::size_t> order(plan.items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return plan.items[a].offset < plan.items[b].offset; });
    for (std::size_t i = 1; i < order.size(); ++i) {
        const WriteItem& previous = plan.items[order[i - 1]];
        // Touching items pass: 512 bytes at 0 may be followed by an item at 512. The sum cannot
        // wrap, as both parts were checked against the device size.
        if (previous.offset + previous.bytes.size() > plan.items[order[i]].offset) return invalid;
    }
    return Result::Ok();
}

// Each list is preceded by its count, so entries cannot shift between lists unnoticed. Field order
// is part of the result: reordering these calls changes every digest.
bool DigestPreparedWrite(const PreparedWrite& write, Sha256Bytes& digest) {
    Sha256Hasher hasher;
    hasher.UpdateU64(write.planId);
    HashBytes(hasher, write.purpose.data(), write.purpose.size());
    hasher.UpdateU64(write.items.size());
    for (const WriteItem& item : write.items) {
        hasher.UpdateU64(item.offset);
        HashBytes(hasher, item.bytes.data(), item.bytes.size());
    }
    hasher.UpdateU64(write.oldContents.size());
    for (const auto& content : write.oldContents) HashBytes(hasher, content.data(), content.size());
    hasher.UpdateU64(write.volumes.size());
    for (const std::wstring& volume : write.volumes) HashWide(hasher, volume);
    hasher.UpdateU64(write.systemDisk ? 1 : 0);
    HashWide(hasher, write.backupPath);
    HashBytes(hasher, write.basePurpose.data(), write.basePurpose.size());
    hasher.UpdateU64(write.baseCreated);
    HashBytes(hasher, write.undoStates.data(), write.undoStates.size());
    return hasher.Finish(digest);
}

}  // namespace velmora::engine::safety
