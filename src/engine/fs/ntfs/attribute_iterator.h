#pragma once
// Walks the attributes of one fixed-up FILE record, checking each header against the record's
// used size before anything of it is handed out.
#include <cstdint>

#include "engine/fs/ntfs/record_header.h"

namespace velmora::engine::fs::ntfs {

namespace AttributeType {
inline constexpr std::uint32_t kStandardInformation = 0x10;
inline constexpr std::uint32_t kAttributeList = 0x20;
inline constexpr std::uint32_t kFileName = 0x30;
inline constexpr std::uint32_t kVolumeName = 0x60;
inline constexpr std::uint32_t kData = 0x80;
inline constexpr std::uint32_t kIndexRoot = 0x90;
inline constexpr std::uint32_t kReparsePoint = 0xC0;
inline constexpr std::uint32_t kEnd = 0xFFFFFFFF;
}  // namespace AttributeType

namespace AttributeFlag {
inline constexpr std::uint16_t kCompressed = 0x1;
inline constexpr std::uint16_t kEncrypted = 0x4000;
inline constexpr std::uint16_t kSparse = 0x8000;
}  // namespace AttributeFlag

// One attribute as the walk yields it. Pointers refer into the caller's record buffer and lie
// wholly inside the attribute.
struct AttributeView {
    std::uint32_t type = 0;
    bool nonResident = false;
    std::uint16_t flags = 0;
    std::uint16_t id = 0;
    const std::uint8_t* name = nullptr;  // UTF-16LE code units
    std::uint8_t nameLength = 0;         // in code units
    const std::uint8_t* value = nullptr; // resident value
    std::uint32_t valueLength = 0;
    // Non-resident attributes only.
    std::uint64_t startVcn = 0;
    std::uint64_t lastVcn = 0;
    std::uint8_t compressionUnitExponent = 0;
    std::uint64_t allocatedSize = 0;
    std::uint64_t dataSize = 0;
    std::uint64_t initializedSize = 0;
    std::uint64_t compressedSize = 0;  // 0 when the header is too short to hold it
    const std::uint8_t* runList = nullptr;
    std::uint32_t runListLength = 0;
};

class AttributeIterator {
public:
    // The walk fails at once when the record header does not parse.
    AttributeIterator(const std::uint8_t* record, std::uint64_t length);

    // The next attribute; false at the end marker or on damage (then Failed() tells which).
    [[nodiscard]] bool Next(AttributeView& view);
    [[nodiscard]] bool Failed() const { return failed_; }
    [[nodiscard]] const MftRecordHeader& Header() const { return header_; }

private:
    bool Fail();

    const std::uint8_t* record_ = nullptr;
    MftRecordHeader header_;
    std::uint32_t position_ = 0;
    std::uint32_t end_ = 0;
    std::uint32_t count_ = 0;
    bool ended_ = false;
    bool failed_ = false;
};

}  // namespace velmora::engine::fs::ntfs
