/*
 * Walks the blocks of a RAR archive as its bytes arrive in pieces of any size, to find where the
 * archive ends. Run matches the marker, which settles version 4 or 5, then repeats one cycle:
 * gather a header in `buffer`, check its CRC and fields, and pass over the data it announces.
 * `buffer`, `skip` and `position` persist between calls, so a header or data area may be split
 * anywhere. The walk stops at an end block, at encrypted headers or at the first broken rule, and
 * later calls then only return that status.
 */
#include "engine/formats/archive/rar/rar_block_walker.h"

#include <algorithm>
#include <optional>

#include "core/checksums.h"
#include "engine/base/byte_view.h"

namespace velmora::engine::formats {
namespace {

constexpr std::uint8_t kMarker[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
// 2^46 bytes, 64 TiB: a header that announces more is refused, which keeps `position + skip` far
// from overflow.
constexpr std::uint64_t kMaxData = 0x400000000000;

constexpr std::uint8_t kMainBlock = 0x73;
constexpr std::uint8_t kFileBlock = 0x74;
constexpr std::uint8_t kSubBlock = 0x7A;
constexpr std::uint8_t kEndBlock = 0x7B;
constexpr std::uint16_t kFlagDataSize = 0x8000;
constexpr std::uint16_t kFlagLargeSizes = 0x0100;
constexpr std::uint16_t kFlagEncryptedHeaders = 0x0080;
constexpr std::uint16_t kFlagEncryptedFile = 0x0004;

constexpr std::uint64_t kType5Main = 1;
constexpr std::uint64_t kType5File = 2;
constexpr std::uint64_t kType5Service = 3;
constexpr std::uint64_t kType5Encryption = 4;
constexpr std::uint64_t kType5End = 5;
constexpr std::uint64_t kFlag5Extra = 1;
constexpr std::uint64_t kFlag5Data = 2;
constexpr std::uint64_t kFlag5SkipUnknown = 4;
constexpr std::uint64_t kFile5Time = 2;
constexpr std::uint64_t kFile5Crc = 4;
constexpr std::uint64_t kExtra5Encryption = 1;

// A RAR 5 variable-length integer at `at`, ending before `limit`: 7 bits per byte, low group
// first; at most 10 bytes, the 10th holding only its lowest bit. Moves `at` past it.
std::optional<std::uint64_t> ReadVarInt(const std::vector<std::uint8_t>& bytes, std::uint64_t& at, std::uint64_t limit) {
    // The bytes 0x85 0x01 give 5 + (1 << 7) = 133.
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 10; ++i) {
        if (at >= limit || at >= bytes.size()) return std::nullopt;
        const std::uint8_t b = bytes[at++];
        // The 10th byte is shifted by 63, so only its lowest bit fits in 64 bits; a continuation
        // bit here fails too.
        if (i == 9 && (b & 0xFE) != 0) return std::nullopt;
        value |= std::uint64_t{b & 0x7Fu} << (7 * i);
        if ((b & 0x80) == 0) return value;
    }
    return std::nullopt;
}

}  // namespace

// Each pass takes one step: data to skip first, then the marker, then a header. Running out of
// input is tested inside each step rather than in the loop condition, so a header completed by the
// last byte supplied is still checked in this call.
std::uint8_t RarBlockWalker::Run(const std::uint8_t* data, std::uint64_t count) {
    if (data == nullptr) count = 0;
    std::uint64_t at = 0;
    while (status == kWalking) {
        if (skip > 0) {
            if (at == count) break;
            const std::uint64_t take = std::min(skip, count - at);
            skip -= take;
            position += take;
            at += take;
            if (skip == 0) BlockDone();
            continue;
        }
        if (!markerRead) {
            if (at == count) break;
            ++position;
            ReadMarkerByte(data[at++]);
            continue;
        }
        bool complete = false;
        // Asked again after every refill, since the count grows once the size field can be read:
        // in version 4 first 7, then the whole header.
        const std::uint64_t wanted = Wanted(complete);
        if (wanted == 0) {
            status = kInvalid;
            break;
        }
        if (buffer.size() < wanted) {
            if (at == count) break;
            // Never takes more than wanted: AcceptHeader uses the buffer's length as the header's
            // size, and the data behind it must stay out of the CRC.
            const std::uint64_t take = std::min<std::uint64_t>(wanted - buffer.size(), count - at);
            buffer.insert(buffer.end(), data + at, data + at + take);
            position += take;
            at += take;
            continue;
        }
        if (!complete) {
            status = kInvalid;
            break;
        }
        if (!AcceptHeader()) {
            // An encrypted archive also returns false but has already set its own status, which
            // must survive.
            if (status == kWalking) status = kInvalid;
            break;
        }
        buffer.clear();
        // Only a header that passed its checks moves this mark; `dataEnd` may lie beyond the bytes
        // received so far.
        checkedUntil = position;
        dataFrom = position;
        dataEnd = position + skip;
        if (!dataMayHoldFiles) coded.Note(dataFrom, dataEnd);
        // A block without data never enters the skip branch, so it is closed here.
        if (status == kWalking && skip == 0) BlockDone();
    }
    return status;
}

void RarBlockWalker::ReadMarkerByte(std::uint8_t b) {
    const std::size_t index = buffer.size();
    buffer.push_back(b);
    // Must come before the comparison with kMarker, whose 7th byte is 0x01: a 0x00 there means
    // version 4, while 0x01 leads on to the 8th byte and version 5.
    if (index == 6 && b == 0x00) {
        version = 4;
    } else if (index == 7 && b == 0x00) {
        version = 5;
    } else if (index >= 8 || b != kMarker[index]) {
        status = kInvalid;
        return;
    }
    if (version != 0) {
        markerRead = true;
        buffer.clear();
        lastBlockEnd = position;
        checkedUntil = position;
    }
}

// Returns how many bytes the header needs as far as can be told yet, or 0 when it cannot be valid.
// `complete` is set once the count covers the whole header.
std::uint64_t RarBlockWalker::Wanted(bool& complete) const {
    complete = false;
    const ByteView b(buffer.data(), buffer.size());
    if (version == 4) {
        if (buffer.size() < 7) return 7;
        const std::uint8_t type = b.LoadU8(2);
        const std::uint16_t size = b.LoadU16Le(5);
        if (type < kMainBlock || type > kEndBlock || size <= 6) return 0;
        complete = true;
        return size;
    }
    if (buffer.size() < 4) return 4;
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < 3; ++i) {
        if (4 + i >= buffer.size()) return 4 + i + 1;
        const std::uint8_t byte = buffer[4 + i];
        value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
        if ((byte & 0x80) == 0) {
            // The value counts the bytes behind the size field, at least one each for type and
            // flags. Size bytes 0x8D 0x01 give 141, so the header takes 4 + 2 + 141 = 147 bytes.
            // Three size bytes also keep the buffer near 2 MiB at most.
            if (value < 2 || value > 0x200000) return 0;
            complete = true;
            return 4 + (i + 1) + value;
        }
    }
    return 0;  // the size integer does not end within 3 bytes
}

bool RarBlockWalker::AcceptHeader() { return version == 4 ? AcceptVersion4Header() : AcceptVersion5Header(); }

bool RarBlockWalker::AcceptVersion4Header() {
    const ByteView h(buffer.data(), buffer.size());
    const std::uint64_t size = h.length;
    // Version 4 stores only the low 16 bits of the CRC-32, taken over everything behind the CRC
    // field itself.
    if ((core::Crc32(buffer.data() + 2, size - 2, 0) & 0xFFFF) != h.LoadU16Le(0)) return false;
    const std::uint8_t type = h.LoadU8(2);
    const std::uint16_t flags = h.LoadU16Le(3);
    bool stored = false;
    // The main block must come first and may not come again.
    if ((blocks == 0) != (type == kMainBlock)) return false;
    const bool fileLike = type == kFileBlock || type == kSubBlock;
    if ((flags & kFlagDataSize) != 0 && size < 11) return false;
    std::uint64_t dataSize = (flags & kFlagDataSize) != 0 || fileLike ? h.LoadU32Le(7) : 0;
    if (type == kMainBlock) {
        if (size < 13) return false;
        // The headers that follow cannot be read, so the walk ends here with its own status.
        if ((flags & kFlagEncryptedHeaders) != 0) {
            ++blocks;
            status = kEncrypted;
            return false;
        }
    } else if (fileLike) {
        const bool large = (flags & kFlagLargeSizes) != 0;
        // Large sizes add 8 bytes, the upper halves of two sizes; the one at 32 extends the data
        // size.
        const std::uint64_t fixed = large ? 40 : 32;
        if (size < fixed || h.LoadU8(15) > 5) return false;
        const std::uint8_t method = h.LoadU8(25);
        const std::uint16_t nameSize = h.LoadU16Le(26);
        if (method < '0' || method > '5' || nameSize == 0 || nameSize > size - fixed) return false;
        if (large) dataSize |= std::uint64_t{h.LoadU32Le(32)} << 32;
        stored = type == kFileBlock && method == '0' && (flags & kFlagEncryptedFile) == 0;
        if (h.LoadU8(24) >= 29) newUnpackVersion = true;
        if (type == kFileBlock) ++files;
    } else if (type == kEndBlock) {
        // Only noted here; BlockDone ends the walk once this block's data, if there is any, has
        // passed.
        endSeen = true;
    }
    if (dataSize > kMaxData) return false;
    // Set after all checks, so a refused header leaves nothing to skip.
    skip = dataSize;
    dataMayHoldFiles = stored;
    ++blocks;
    return true;
}

bool RarBlockWalker::AcceptVersion5Header() {
    const ByteView h(buffer.data(), buffer.size());
    const std::uint64_t size = h.length;
    if (core::Crc32(buffer.data() + 4, size - 4, 0) != h.LoadU32Le(0)) return false;
    std::uint64_t at = 4;
    const std::optional<std::uint64_t> headerSize = ReadVarInt(buffer, at, size);
    const std::optional<std::uint64_t> type = ReadVarInt(buffer, at, size);
    const std::optional<std::uint64_t> flags = ReadVarInt(buffer, at, size);
    if (!headerSize || !type || !flags) return false;
    std::uint64_t extraSize = 0;
    if ((*flags & kFlag5Extra) != 0) {
        const std::optional<std::uint64_t> extra = ReadVarInt(buffer, at, size);
        // Keeps the extra area within the header, so that it can be located by counting back from
        // the header's end.
        if (!extra || *extra > *headerSize) return false;
        extraSize = *extra;
    }
    std::uint64_t dataSize = 0;
    if ((*flags & kFlag5Data) != 0) {
        const std::optional<std::uint64_t> data = ReadVarInt(buffer, at, size);
        if (!data || *data > kMaxData) return false;
        dataSize = *data;
    }
    const bool opening = *type == kType5Main || *type == kType5Encryption;
    if ((blocks == 0) != opening) return false;
    switch (*type) {
        case kType5Main:
        case kType5Service: break;
        case kType5File: ++files; break;
        case kType5Encryption:
            ++blocks;
            status = kEncrypted;
            return false;
        case kType5End: endSeen = true; break;
        default:
            // An unknown block type is passed over only if its flags permit that.
            if ((*flags & kFlag5SkipUnknown) == 0) return false;
    }
    skip = dataSize;
    dataMayHoldFiles = *type == kType5File && Version5FileStored(at, extraSize);
    ++blocks;
    return true;
}

// File flags, unpacked size and attributes, a time and a CRC where the flags say, then the
// compression information, whose bits 7-9 are the method (0: stored). The extra area at the
// header's end holds a file encryption record where the data is encrypted. A header whose fields
// do not read leaves its data as a member that may be stored.
bool RarBlockWalker::Version5FileStored(std::uint64_t at, std::uint64_t extra) const {
    const std::uint64_t size = buffer.size();
    const std::optional<std::uint64_t> fileFlags = ReadVarInt(buffer, at, size);
    if (!fileFlags || !ReadVarInt(buffer, at, size) || !ReadVarInt(buffer, at, size)) return true;
    // This may step past the header's end; the next ReadVarInt then fails and the data counts as
    // possibly stored.
    if ((*fileFlags & kFile5Time) != 0) at += 4;
    if ((*fileFlags & kFile5Crc) != 0) at += 4;
    const std::optional<std::uint64_t> compression = ReadVarInt(buffer, at, size);
    if (!compression) return true;
    // A value of 0x180 gives method 3, so the data is compressed and cannot hold a file as plain
    // bytes.
    if (((*compression >> 7) & 7) != 0) return false;
    if (extra > size) return true;
    // A record's length counts the bytes behind the length field. Reading that field always moves
    // `record` on, so even zero-length records cannot stall the loop.
    for (std::uint64_t record = size - extra; record < size;) {
        const std::optional<std::uint64_t> length = ReadVarInt(buffer, record, size);
        if (!length || *length > size - record) return true;
        const std::uint64_t next = record + *length;
        const std::optional<std::uint64_t> kind = ReadVarInt(buffer, record, next);
        if (kind && *kind == kExtra5Encryption) return false;
        record = next;
    }
    return true;
}

void RarBlockWalker::BlockDone() {
    lastBlockEnd = position;
    if (endSeen) {
        end = position;
        status = kEnded;
    }
}

// A length for version 4 archives that show no end block: the end of the last whole block, leaving
// out a partly gathered header. It is 0 when no file was seen, when block data is still
// outstanding, or when a member needs unpack version 29 or later.
std::uint64_t RarBlockWalker::FallbackLength() const {
    if (version == 4 && !newUnpackVersion && files > 0 && skip == 0) return lastBlockEnd;
    return 0;
}

}  // namespace velmora::engine::formats
