/*
 * Decodes the VHD footer, the dynamic disk header and the parent locators from bytes the caller
 * has already read; nothing here touches a file. The parsers report whether the stored checksum
 * matches and leave it to the caller what a mismatch means. ParseVhdDynamicHeader collects the
 * locators as they stand, and DecodeVhdLocatorPath turns the bytes one points to into a path.
 */
#include "engine/io/vdisk/vhd_format.h"

#include <cstring>

#include "core/text.h"
#include "engine/base/byte_view.h"

namespace velmora::engine::io {

bool CheckVhdFooter(const std::uint8_t* footer, std::uint64_t length, VhdFooterCheck& out) {
    if (footer == nullptr || length < 8 || std::memcmp(footer, "conectix", 8) != 0) return false;
    const ByteView view(footer, length);
    // With 511 bytes the sum still equals that of the full footer when the missing last byte is
    // zero.
    out.checksumMatches = view.Fits(64, 4) && vdisk::VhdChecksum(footer, length, 64) == view.LoadU32Be(64);
    out.diskType = view.LoadU32Be(60);
    out.currentSize = view.LoadU64Be(48);
    return true;
}

}  // namespace velmora::engine::io

namespace velmora::engine::io::vdisk {
namespace {

// 6144 & 6143 leaves 4096, so 6144 fails; 4096 & 4095 is 0 and passes. Zero needs its own test.
bool IsPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

void CopyGuid(const ByteView& view, std::uint64_t offset, Guid16& out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = view.LoadU8(offset + i);
}

}  // namespace

std::uint32_t VhdChecksum(const std::uint8_t* bytes, std::uint64_t length, std::uint64_t skip) {
    std::uint32_t sum = 0;
    for (std::uint64_t i = 0; i < length; ++i) {
        // The stored sum cannot count itself: skip 64 leaves out bytes 64 to 67.
        if (i >= skip && i < skip + 4) continue;
        sum += bytes[i];
    }
    return ~sum;
}

bool ParseVhdFooter(const std::uint8_t* bytes, VhdFooter& out) {
    out = {};
    if (bytes == nullptr || std::memcmp(bytes, "conectix", 8) != 0) return false;
    const ByteView view(bytes, kVhdFooterBytes);
    out.checksumMatches = VhdChecksum(bytes, kVhdFooterBytes, 64) == view.LoadU32Be(64);
    out.dataOffset = view.LoadU64Be(16);
    out.timeStamp = view.LoadU32Be(24);
    out.currentSize = view.LoadU64Be(48);
    out.diskType = view.LoadU32Be(60);
    CopyGuid(view, 68, out.uniqueId);
    return true;
}

bool ParseVhdDynamicHeader(const std::uint8_t* bytes, std::uint64_t length, VhdDynamicHeader& out) {
    out = {};
    if (bytes == nullptr || length < kVhdHeaderBytes) return false;
    const ByteView view(bytes, kVhdHeaderBytes);
    if (std::memcmp(bytes, "cxsparse", 8) != 0 || view.LoadU32Be(24) != 0x00010000) return false;
    out.tableOffset = view.LoadU64Be(16);
    out.maxTableEntries = view.LoadU32Be(28);
    out.blockSize = view.LoadU32Be(32);
    // VhdLayer divides by this size, so zero must not get through. A refusal here leaves the
    // fields above filled; out counts only when the result is true.
    if (!IsPowerOfTwo(out.blockSize) || out.blockSize < 4096 || out.blockSize > 268435456u) return false;
    out.checksumMatches = VhdChecksum(bytes, kVhdHeaderBytes, 36) == view.LoadU32Be(36);
    CopyGuid(view, 40, out.parentUniqueId);
    out.parentTimeStamp = view.LoadU32Be(56);
    // The parent name is UTF-16 big-endian; swap each pair into the little-endian decoder.
    std::uint8_t name[512];
    // File bytes 00 41 become 41 00, the letter A. The last pair is bytes 574 and 575, just before
    // the locators.
    for (std::size_t i = 0; i < sizeof name; i += 2) {
        name[i] = bytes[64 + i + 1];
        name[i + 1] = bytes[64 + i];
    }
    out.parentName = core::Utf16LeToWide(name, 256, true);
    for (std::uint64_t i = 0; i < 8; ++i) {
        // The last of the eight 24-byte entries starts at 744 and ends at 768, inside the header.
        const std::uint64_t at = 576 + 24 * i;
        VhdParentLocator locator;
        locator.platformCode = view.LoadU32Be(at);
        locator.dataLength = view.LoadU32Be(at + 8);
        locator.dataOffset = view.LoadU64Be(at + 16);
        if (locator.platformCode == 0 || locator.dataLength == 0) continue;
        out.locators.push_back(locator);
    }
    return true;
}

std::wstring DecodeVhdLocatorPath(std::uint32_t platformCode, const std::uint8_t* data, std::uint64_t length) {
    if (platformCode != kPlatformW2ru && platformCode != kPlatformW2ku) return {};
    if (data == nullptr || length < 2 || length > kVhdMaxLocatorBytes) return {};
    // Halving drops an odd last byte: 7 bytes give 3 units.
    std::wstring text = core::Utf16LeToWide(data, static_cast<std::size_t>(length / 2), true);
    for (const wchar_t c : text) {
        // U+FFFD marks text that could not be decoded, so a path that really contains it is
        // refused too.
        if (static_cast<std::uint32_t>(c) < 0x20 || c == 0xFFFD) return {};
    }
    return text;
}

}  // namespace velmora::engine::io::vdisk
