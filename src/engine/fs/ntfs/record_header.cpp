/*
 * Checks and undoes the update sequence protection of a file record, then reads its fixed header.
 * ApplyFixups must run before the record's content is parsed, since the last two bytes of each
 * 512-byte stride hold a check value until then. It works in place and once only: a second pass
 * would compare restored data with the check value and usually report a torn record.
 */
#include "engine/fs/ntfs/record_header.h"

#include "engine/base/byte_view.h"

namespace velmora::engine::fs::ntfs {
namespace {

constexpr std::uint64_t kStride = 512;
constexpr std::uint64_t kMinRecord = 48;

bool HasFileSignature(const ByteView& view) {
    return view.LoadU8(0) == 'F' && view.LoadU8(1) == 'I' && view.LoadU8(2) == 'L' && view.LoadU8(3) == 'E';
}

}  // namespace

bool HasSoundUpdateSequence(const std::uint8_t* record, std::uint64_t length) {
    const ByteView view(record, length);
    if (view.length < kMinRecord || view.length % kStride != 0) return false;
    const std::uint64_t offset = view.LoadU16Le(4);
    const std::uint64_t count = view.LoadU16Le(6);
    // The array holds the check value plus one entry per stride, so 1024 bytes need a count of 3.
    // Ending by byte 510 keeps it clear of the first stride's tail, which the fixups overwrite.
    return count == view.length / kStride + 1 && offset >= 40 && offset % 2 == 0 && offset + 2 * count <= 510;
}

std::uint8_t ApplyFixups(std::uint8_t* record, std::uint64_t length) {
    const ByteView view(record, length);
    if (view.length < kMinRecord || view.length % kStride != 0) return FixupStatus::kMalformed;
    if (!HasFileSignature(view)) return FixupStatus::kNoSignature;
    if (!HasSoundUpdateSequence(record, length)) return FixupStatus::kMalformed;
    const std::uint64_t offset = view.LoadU16Le(4);
    const std::uint16_t check = view.LoadU16Le(offset);
    bool torn = false;
    const std::uint64_t strides = view.length / kStride;
    for (std::uint64_t i = 0; i < strides; ++i) {
        std::uint8_t* tail = record + (i + 1) * kStride - 2;
        const std::uint16_t stored = static_cast<std::uint16_t>(tail[0] | (tail[1] << 8));
        // A mismatch is only noted; the remaining tails are still restored so the caller can use a
        // torn record.
        if (stored != check) torn = true;
        // With the array at 48, stride 0 restores bytes 510-511 from 50-51, and stride 1 restores
        // 1022-1023 from 52-53.
        const std::uint64_t entry = offset + 2 + 2 * i;
        tail[0] = record[entry];
        tail[1] = record[entry + 1];
    }
    return torn ? FixupStatus::kTorn : FixupStatus::kApplied;
}

bool ParseRecordHeader(const std::uint8_t* record, std::uint64_t length, MftRecordHeader& header) {
    header = {};
    const ByteView view(record, length);
    if (view.length < kMinRecord || !HasFileSignature(view)) return false;
    header.sequence = view.LoadU16Le(16);
    header.linkCount = view.LoadU16Le(18);
    header.firstAttributeOffset = view.LoadU16Le(20);
    header.flags = view.LoadU16Le(22);
    header.usedSize = view.LoadU32Le(24);
    // Clamped so that walking the attributes by usedSize stays within the buffer.
    if (header.usedSize > view.length) header.usedSize = static_cast<std::uint32_t>(view.length);
    header.baseReference = view.LoadU64Le(32);
    // NTFS 3.1 records carry their own number after the header; older ones put the array at 42.
    if (view.LoadU16Le(4) >= 48) {
        header.hasRecordNumber = true;
        header.recordNumber = view.LoadU32Le(44);
    }
    // There must be room for at least a 4-byte type code at the first attribute: an offset of 56
    // needs a used size of 60.
    return header.firstAttributeOffset >= 40 && header.firstAttributeOffset % 8 == 0 &&
           header.usedSize >= std::uint32_t{header.firstAttributeOffset} + 4;
}

}  // namespace velmora::engine::fs::ntfs
