#include "engine/repair/volatile_fields.h"

#include <algorithm>

#include "engine/base/byte_view.h"
#include "engine/repair/fat/fat_boot_copy.h"

namespace velmora::engine::repair {
namespace {

// Boot sectors and FSInfo sectors tell what they are in their first 512 bytes, whatever the
// sector size.
constexpr std::size_t kPiece = 512;

bool IsExfatBootSector(const std::uint8_t* piece) {
    const ByteView view(piece, kPiece);
    return view.Matches(3, "EXFAT   ") && view.LoadU8(510) == 0x55 && view.LoadU8(511) == 0xAA;
}

bool VolatileAt(bool exfatBoot, bool fsInfo, std::size_t at) {
    return (exfatBoot && ExfatBootVolatile(at)) ||
           (fsInfo && at >= kFsInfoCounts && at < kFsInfoCounts + kFsInfoCountsLength);
}

}  // namespace

bool SameApartFromVolatileFields(const std::uint8_t* written, const std::uint8_t* now, std::size_t length) {
    for (std::size_t start = 0; start < length; start += kPiece) {
        const std::size_t n = std::min(kPiece, length - start);
        const std::uint8_t* a = written + start;
        const std::uint8_t* b = now + start;
        if (std::equal(a, a + n, b)) continue;
        // Less than 512 bytes tell nothing of what they are: they must match whole.
        if (n < kPiece) return false;
        const bool exfatBoot = IsExfatBootSector(a);
        const bool fsInfo = IsFsInfoSector(a);
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i] != b[i] && !VolatileAt(exfatBoot, fsInfo, i)) return false;
        }
    }
    return true;
}

}  // namespace velmora::engine::repair
