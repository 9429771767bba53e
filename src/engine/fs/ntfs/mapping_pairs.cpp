/*
 * Expands an NTFS run list into runs of clusters. Each pair starts with a header byte giving the
 * sizes of a length field and an offset field; virtual positions add up from `startVcn`, while
 * volume positions are signed steps from the previous allocated run.
 */
#include "engine/fs/ntfs/mapping_pairs.h"

#include <limits>

namespace velmora::engine::fs::ntfs {
namespace {

constexpr std::uint64_t kMaxRunLength = std::uint64_t{1} << 48;

std::uint64_t LoadLe(const std::uint8_t* p, unsigned size) {
    std::uint64_t value = 0;
    for (unsigned i = size; i-- > 0;) value = (value << 8) | p[i];
    return value;
}

// Copies the top bit upwards: the single byte 0xF0 becomes -16. Eight bytes need no extension, and
// shifting by 64 would be undefined.
std::int64_t LoadSignedLe(const std::uint8_t* p, unsigned size) {
    std::uint64_t value = LoadLe(p, size);
    if (size < 8 && (p[size - 1] & 0x80) != 0) value |= ~std::uint64_t{0} << (8 * size);
    return static_cast<std::int64_t>(value);
}

}  // namespace

bool DecodeMappingPairs(const std::uint8_t* bytes, std::uint64_t length, std::uint64_t startVcn,
                        std::vector<DataRun>& runs, std::uint64_t maxRuns) {
    // An empty list is valid and adds no runs, as is one that ends without a zero header.
    if (bytes == nullptr || length == 0) return true;
    std::int64_t lcn = 0;
    std::uint64_t vcn = startVcn;
    std::uint64_t position = 0;
    std::uint64_t count = 0;
    while (position < length) {
        const std::uint8_t header = bytes[position];
        if (header == 0) return true;
        const unsigned lengthSize = header & 0x0F;
        const unsigned offsetSize = header >> 4;
        if (lengthSize < 1 || lengthSize > 8 || offsetSize > 8) return false;
        if (1 + lengthSize + offsetSize > length - position) return false;
        if (++count > maxRuns) return false;

        const std::uint8_t* field = bytes + position + 1;
        const std::uint64_t runLength = LoadLe(field, lengthSize);
        if (runLength == 0 || runLength > kMaxRunLength) return false;
        if (runLength > std::numeric_limits<std::uint64_t>::max() - vcn) return false;

        // A sparse run leaves `lcn` alone, so the next offset still counts from the last allocated
        // run.
        DataRun run{vcn, runLength, 0, offsetSize == 0};
        if (offsetSize != 0) {
            const std::int64_t delta = LoadSignedLe(field + lengthSize, offsetSize);
            // Tested before adding, because signed overflow is undefined.
            if ((delta > 0 && lcn > std::numeric_limits<std::int64_t>::max() - delta) ||
                (delta < 0 && lcn < std::numeric_limits<std::int64_t>::min() - delta))
                return false;
            lcn += delta;
            if (lcn < 0) return false;
            run.lcn = static_cast<std::uint64_t>(lcn);
        }
        runs.push_back(run);
        vcn += runLength;
        // Bytes 21 08 00 01 (hex) give 8 clusters at 256 and advance by 4.
        position += 1 + lengthSize + offsetSize;
    }
    return true;
}

}  // namespace velmora::engine::fs::ntfs
