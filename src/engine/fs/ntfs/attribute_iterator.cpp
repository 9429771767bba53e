/*
 * Steps through the attributes of one NTFS record and describes each with pointers into the
 * caller's buffer, which must therefore outlive the iterator and its views. The constructor takes
 * the bounds of the walk from the record header; Next then checks one attribute, fills the view
 * and moves on by its length. A failure is final: later calls return false.
 */
#include "engine/fs/ntfs/attribute_iterator.h"

#include "engine/base/byte_view.h"

namespace velmora::engine::fs::ntfs {
namespace {

constexpr std::uint32_t kMaxAttributes = 256;
constexpr std::uint32_t kMinHeader = 24;
constexpr std::uint32_t kMinNonResidentHeader = 64;
constexpr std::uint32_t kCompressedSizeEnd = 72;

}  // namespace

AttributeIterator::AttributeIterator(const std::uint8_t* record, std::uint64_t length) : record_(record) {
    if (!ParseRecordHeader(record, length, header_)) {
        ended_ = true;
        failed_ = true;
        return;
    }
    position_ = header_.firstAttributeOffset;
    end_ = header_.usedSize;
}

bool AttributeIterator::Fail() {
    ended_ = true;
    failed_ = true;
    return false;
}

bool AttributeIterator::Next(AttributeView& view) {
    view = {};
    if (ended_) return false;
    // The first test keeps the unsigned subtraction from wrapping. Four bytes are enough for the
    // end marker, so running out of room without one counts as damage.
    if (position_ > end_ || end_ - position_ < 4) return Fail();
    const ByteView record(record_, end_);
    const std::uint32_t type = record.LoadU32Le(position_);
    if (type == AttributeType::kEnd) {
        ended_ = true;
        return false;
    }
    // 256 attributes pass; one more fails the walk.
    if (++count_ > kMaxAttributes) return Fail();
    const std::uint32_t left = end_ - position_;
    if (left < kMinHeader) return Fail();
    const std::uint32_t length = record.LoadU32Le(position_ + 4);
    // The minimum length also guarantees that the walk advances.
    if (length < kMinHeader || length % 8 != 0 || length > left) return Fail();

    const ByteView attribute(record_ + position_, length);
    view.type = type;
    view.nonResident = attribute.LoadU8(8) != 0;
    view.nameLength = attribute.LoadU8(9);
    view.flags = attribute.LoadU16Le(12);
    view.id = attribute.LoadU16Le(14);
    if (view.nameLength != 0) {
        const std::uint32_t nameOffset = attribute.LoadU16Le(10);
        if (!attribute.Fits(nameOffset, 2u * view.nameLength)) return Fail();
        view.name = attribute.data + nameOffset;
    }
    if (!view.nonResident) {
        view.valueLength = attribute.LoadU32Le(16);
        const std::uint32_t valueOffset = attribute.LoadU16Le(20);
        if (!attribute.Fits(valueOffset, view.valueLength)) return Fail();
        view.value = attribute.data + valueOffset;
    } else {
        if (length < kMinNonResidentHeader) return Fail();
        view.startVcn = attribute.LoadU64Le(16);
        view.lastVcn = attribute.LoadU64Le(24);
        const std::uint32_t runListOffset = attribute.LoadU16Le(32);
        view.compressionUnitExponent = attribute.LoadU8(34);
        view.allocatedSize = attribute.LoadU64Le(40);
        view.dataSize = attribute.LoadU64Le(48);
        view.initializedSize = attribute.LoadU64Le(56);
        if (runListOffset < kMinNonResidentHeader) return Fail();
        // A run list starting at 64 occupies the bytes where the compressed size would be, so that
        // field is read only when the list starts at 72 or later.
        if (runListOffset >= kCompressedSizeEnd && length >= kCompressedSizeEnd) view.compressedSize = attribute.LoadU64Le(64);
        if (runListOffset > length) return Fail();
        view.runList = attribute.data + runListOffset;
        view.runListLength = length - runListOffset;
    }
    // Reached only after all checks; a view from a call that returned false may be partly filled.
    position_ += length;
    return true;
}

}  // namespace velmora::engine::fs::ntfs
