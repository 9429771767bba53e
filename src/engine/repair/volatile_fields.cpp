#include "engine/repair/volatile_fields.h"

#include <algorithm>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/fs/fat/fat_boot.h"
#include "engine/fs/ntfs/record_header.h"
#include "engine/repair/fat/fat_boot_copy.h"

namespace velmora::engine::repair {
namespace {

// Boot sectors and FSInfo sectors tell what they are in their first 512 bytes, whatever the
// sector size; a FILE record's update sequence guards each 512-byte stride, whatever the sector
// size too.
constexpr std::size_t kPiece = 512;
// The largest FILE record NTFS knows of.
constexpr std::size_t kMaxRecord = 65536;
// A FILE record's log sequence number: eight bytes at 8.
constexpr std::size_t kRecordLsn = 8;
constexpr std::size_t kRecordLsnLength = 8;

bool IsExfatBootSector(const std::uint8_t* piece) {
    const ByteView view(piece, kPiece);
    return view.Matches(3, "EXFAT   ") && view.LoadU8(510) == 0x55 && view.LoadU8(511) == 0xAA;
}

// The offset of the state byte of the FAT boot sector that `piece` holds; 0 when it holds none.
std::size_t FatStateByteOf(const std::uint8_t* piece) {
    fs::fat::FatBootParams params;
    if (!fs::fat::ParseFatBoot(piece, kPiece, params)) return 0;
    return params.fatType == fs::fat::kFat32 ? kFat32StateByte : kFat16StateByte;
}

bool SamePiece(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    if (std::equal(a, a + n, b)) return true;
    // Less than 512 bytes tell nothing of what they are: they must match whole.
    if (n < kPiece) return false;
    const bool exfatBoot = IsExfatBootSector(a);
    const bool fsInfo = IsFsInfoSector(a);
    const std::size_t fatState = FatStateByteOf(a);
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        if (exfatBoot && ExfatBootVolatile(i)) continue;
        if (fsInfo && i >= kFsInfoCounts && i < kFsInfoCounts + kFsInfoCountsLength) continue;
        if (fatState != 0 && i == fatState) continue;
        return false;
    }
    return true;
}

// A FILE record as written, `length` bytes (NtfsRecordLengthAt), against what is there now: both
// fixed up, the same apart from the update sequence number and the log sequence number. A record
// whose strides do not all end in its update sequence number (torn, or not a record) is not the
// one written.
bool SameRecord(const std::uint8_t* written, const std::uint8_t* now, std::size_t length) {
    if (std::equal(written, written + length, now)) return true;
    std::vector<std::uint8_t> a(written, written + length);
    std::vector<std::uint8_t> b(now, now + length);
    if (fs::ntfs::ApplyFixups(a.data(), a.size()) != fs::ntfs::FixupStatus::kApplied) return false;
    if (fs::ntfs::ApplyFixups(b.data(), b.size()) != fs::ntfs::FixupStatus::kApplied) return false;
    const std::size_t sequence = ByteView(a.data(), a.size()).LoadU16Le(4);
    for (std::size_t i = 0; i < length; ++i) {
        if (a[i] == b[i]) continue;
        if (i >= kRecordLsn && i < kRecordLsn + kRecordLsnLength) continue;
        if (i == sequence || i == sequence + 1) continue;
        return false;
    }
    return true;
}

}  // namespace

std::size_t NtfsRecordLengthAt(const std::uint8_t* bytes, std::size_t length) {
    const ByteView view(bytes, std::min(length, kPiece));
    if (view.length < kPiece || !view.Matches(0, "FILE")) return 0;
    const std::size_t strides = view.LoadU16Le(6);
    if (strides < 2) return 0;
    const std::size_t record = (strides - 1) * kPiece;
    if (record > kMaxRecord || (record & (record - 1)) != 0 || record > length) return 0;
    if (view.LoadU32Le(28) != record || !fs::ntfs::HasSoundUpdateSequence(bytes, record)) return 0;
    return record;
}

bool SameApartFromVolatileFields(const std::uint8_t* written, const std::uint8_t* now, std::size_t length) {
    for (std::size_t start = 0; start < length;) {
        const std::size_t rest = length - start;
        const std::size_t record = NtfsRecordLengthAt(written + start, rest);
        const std::size_t n = record != 0 ? record : std::min(kPiece, rest);
        const bool same = record != 0 ? SameRecord(written + start, now + start, n)
                                      : SamePiece(written + start, now + start, n);
        if (!same) return false;
        start += n;
    }
    return true;
}

}  // namespace velmora::engine::repair
