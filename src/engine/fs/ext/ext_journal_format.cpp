/*
 * Decodes the two kinds of journal block a scan needs: the superblock, which gives geometry,
 * sequence and feature bits, and descriptor blocks, whose tags name the home block of the copies
 * that follow. The incompat bits from the first parse must be handed to the second, because they
 * set the tag layout. The position helper then turns a tag's index into a journal block.
 */
#include "engine/fs/ext/ext_journal_format.h"

#include "engine/base/byte_view.h"

namespace velmora::engine::fs::ext {

namespace {

constexpr std::uint32_t kBlockDescriptor = 1;
constexpr std::uint32_t kBlockSuperV1 = 3;
constexpr std::uint32_t kBlockSuperV2 = 4;
constexpr std::uint32_t kTagEscape = 1;
constexpr std::uint32_t kTagSameUuid = 2;
constexpr std::uint32_t kTagLast = 8;

}  // namespace

bool JournalCopyPosition(std::uint64_t descriptor, std::uint64_t k, std::uint64_t journalLength,
                         std::uint32_t first, std::uint64_t& position) {
    std::uint64_t m = descriptor + k;
    // With length 100 and first 1, descriptor 99 puts copy 1 at 100 - 100 + 1 = 1 and copy 3 at 3.
    if (m >= journalLength) m = m - journalLength + first;
    position = m;
    return m < journalLength;
}

bool ParseJournalSuperblock(const std::uint8_t* bytes, std::uint64_t length, JournalSuperblock& out) {
    const ByteView v(bytes, length);
    if (v.length < 48 || v.LoadU32Be(0) != kJournalMagic) return false;
    const std::uint32_t type = v.LoadU32Be(4);
    if (type != kBlockSuperV1 && type != kBlockSuperV2) return false;
    JournalSuperblock jsb;
    jsb.blockSize = v.LoadU32Be(12);
    jsb.maxLen = v.LoadU32Be(16);
    jsb.first = v.LoadU32Be(20);
    jsb.sequence = v.LoadU32Be(24);
    jsb.incompat = type == kBlockSuperV2 ? v.LoadU32Be(40) : 0;
    if (jsb.first == 0 || jsb.first >= jsb.maxLen) return false;
    out = jsb;
    return true;
}

bool ParseDescriptorBlock(const std::uint8_t* bytes, std::uint64_t length, std::uint32_t incompat,
                          std::uint32_t& sequence, std::vector<JournalTag>& tags) {
    const ByteView v(bytes, length);
    if (v.length < 12 || v.LoadU32Be(0) != kJournalMagic || v.LoadU32Be(4) != kBlockDescriptor) return false;
    sequence = v.LoadU32Be(8);
    const bool csumV3 = (incompat & journal_feature::kCsumV3) != 0;
    const bool csumV2 = (incompat & journal_feature::kCsumV2) != 0;
    const bool wide = (incompat & journal_feature::k64Bit) != 0;
    std::uint64_t tagSize = 16;
    // Without CSUM_V3 a tag has 8 bytes, plus 4 for the high half of the block number and 2 for a
    // checksum: 14 with both.
    if (!csumV3) tagSize = 8 + (wide ? 4 : 0) + (csumV2 ? 2 : 0);
    const std::uint64_t areaEnd = (csumV2 || csumV3) ? (v.length >= 4 ? v.length - 4 : 0) : v.length;
    for (std::uint64_t pos = 12; pos <= areaEnd && areaEnd - pos >= tagSize;) {
        const std::uint32_t flags = csumV3 ? v.LoadU32Be(pos + 4) : v.LoadU16Be(pos + 6);
        JournalTag tag;
        tag.block = v.LoadU32Be(pos);
        if (wide) tag.block |= std::uint64_t{v.LoadU32Be(pos + 8)} << 32;
        tag.escaped = (flags & kTagEscape) != 0;
        tags.push_back(tag);
        if (flags & kTagLast) break;
        // A tag without the same-UUID flag is followed by a 16-byte UUID, which must be stepped
        // over.
        pos += tagSize + ((flags & kTagSameUuid) ? 0 : 16);
    }
    return true;
}

}  // namespace velmora::engine::fs::ext
