/*
 * Reads the headers of a Windows PE image and works out where its data ends, what extension suits
 * it and how far it is to be believed. ParsePeHeaders asks for more bytes while the headers are
 * incomplete, refuses values no image can have, and turns merely odd ones into a penalty on the
 * score. It fills a PeLayout and hands it over only on success. MapRva and RawBytesLeft then
 * answer from the section list of such a layout.
 */
#include "engine/formats/misc/pe_layout.h"

#include <algorithm>

#include "engine/base/byte_view.h"

namespace velmora::engine::formats::misc {
namespace {

constexpr std::uint64_t kMaxHeaderSize = 0x4000000;

// Subtracting 1 and masking clears the lowest set bit, so only a power of two gives 0: 4096 does,
// 6144 leaves 4096.
bool PowerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool KnownMachine(std::uint16_t m) {
    for (const std::uint16_t k : {0x14C, 0x1C0, 0x1C2, 0x1C4, 0x200, 0xEBC, 0x5032, 0x5064, 0x6264, 0x8664, 0xA641,
                                  0xA64E, 0xAA64}) {
        if (m == k) return true;
    }
    return false;
}

bool KnownSubsystem(std::uint16_t s) {
    for (const std::uint16_t k : {1, 2, 3, 5, 7, 8, 9, 10, 11, 12, 13, 14, 16}) {
        if (s == k) return true;
    }
    return false;
}

// Section names are NUL-padded printable ASCII.
bool OddSectionName(ByteView v, std::uint64_t at) {
    // An empty name is odd, and so is any non-zero byte after the first NUL; eight printable
    // characters without a NUL are fine.
    if (v.LoadU8(at) == 0) return true;
    bool zeroSeen = false;
    for (std::uint64_t k = 0; k < 8; ++k) {
        const std::uint8_t b = v.LoadU8(at + k);
        if (b == 0) {
            zeroSeen = true;
        } else if (zeroSeen || b < 0x20 || b > 0x7E) {
            return true;
        }
    }
    return false;
}

struct DataDirectory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

DataDirectory ReadDataDirectory(ByteView v, std::uint64_t directories, std::uint32_t count, std::uint32_t index) {
    // An entry beyond the stated count reads as zeros, which callers take as absent.
    if (index >= count) return {};
    return {v.LoadU32Le(directories + 8ull * index), v.LoadU32Le(directories + 8ull * index + 4)};
}

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

// Goes by the bytes stored in the file, not by the virtual size, so an address in a section's
// zero-filled tail is not found. With a section at address 0x1000 stored at 0x400, address 0x1234
// maps to 0x634. On failure the offset is left unchanged.
bool PeLayout::MapRva(std::uint32_t rva, std::uint64_t& offset) const {
    for (const PeSection& s : sections) {
        if (s.rawSize == 0) continue;
        if (rva >= s.virtualAddress && std::uint64_t{rva} < std::uint64_t{s.virtualAddress} + s.rawSize) {
            offset = std::uint64_t{s.rawOffset} + (rva - s.virtualAddress);
            return true;
        }
    }
    return false;
}

// Counts to the end of the first section holding the offset: for 0x200 bytes stored at 0x400,
// offset 0x500 leaves 0x100. The result is 0 outside all sections.
std::uint64_t PeLayout::RawBytesLeft(std::uint64_t offset) const {
    for (const PeSection& s : sections) {
        if (s.rawSize == 0) continue;
        const std::uint64_t end = std::uint64_t{s.rawOffset} + s.rawSize;
        if (offset >= s.rawOffset && offset < end) return end - offset;
    }
    return 0;
}

// After kNeedMore the caller starts again with a longer prefix, as nothing is kept between calls;
// out is written only on kComplete.
std::uint8_t ParsePeHeaders(const std::uint8_t* data, std::uint64_t length, PeLayout& out) {
    const ByteView v(data, length);
    if (v.length < 2) return PeHeaders::kNeedMore;
    if (!v.Matches(0, "MZ")) return PeHeaders::kNotImage;
    if (v.length < 64) return PeHeaders::kNeedMore;
    const std::uint64_t pe = v.LoadU32Le(60);
    if (pe < 64 || pe % 4 != 0 || pe > 8192) return PeHeaders::kNotImage;
    // The signature takes 4 bytes and the COFF header 20.
    if (v.length < pe + 24) return PeHeaders::kNeedMore;
    // The length is given because the literal holds NUL bytes, at which a plain C string would
    // end.
    if (!v.Matches(pe, std::string_view("PE\0\0", 4))) return PeHeaders::kNotImage;

    const std::uint64_t coff = pe + 4;
    const std::uint16_t machine = v.LoadU16Le(coff);
    const std::uint32_t sectionCount = v.LoadU16Le(coff + 2);
    const std::uint32_t symbolPointer = v.LoadU32Le(coff + 8);
    const std::uint32_t symbolCount = v.LoadU32Le(coff + 12);
    const std::uint32_t optionalSize = v.LoadU16Le(coff + 16);
    const std::uint16_t characteristics = v.LoadU16Le(coff + 18);
    // Bit 2 marks a linked, runnable image; object files lack it.
    if (sectionCount < 1 || sectionCount > 96 || (characteristics & 2) == 0) return PeHeaders::kNotImage;
    unsigned penalty = KnownMachine(machine) ? 0 : 15;

    if (optionalSize < 96 || optionalSize > 1024) return PeHeaders::kNotImage;
    const std::uint64_t optional = pe + 24;
    const std::uint64_t tableEnd = optional + optionalSize + 40ull * sectionCount;
    // Tested before the length, so a table that could never fit the limit is refused instead of
    // waited for. With the signature at 128, 240 optional bytes and 3 sections, the table ends at
    // 152 + 240 + 120 = 512.
    if (tableEnd > kPeHeaderLimit) return PeHeaders::kNotImage;
    if (tableEnd > v.length) return PeHeaders::kNeedMore;

    const std::uint16_t magic = v.LoadU16Le(optional);
    if (magic != 0x10B && magic != 0x20B) return PeHeaders::kNotImage;
    // In the 64-bit form (0x20B) the directories start 16 bytes later; the fields read below at
    // 32, 36, 60 and 68 have the same place in both forms.
    const bool plus = magic == 0x20B;
    const std::uint32_t directoryCount = v.LoadU32Le(optional + (plus ? 108 : 92));
    const std::uint64_t directories = optional + (plus ? 112 : 96);
    if (directoryCount > 16 || optionalSize < (plus ? 112 : 96) + 8ull * directoryCount) return PeHeaders::kNotImage;

    const std::uint32_t fileAlignment = v.LoadU32Le(optional + 36);
    const std::uint32_t sectionAlignment = v.LoadU32Le(optional + 32);
    if (!PowerOfTwo(fileAlignment) || fileAlignment < 16 || fileAlignment > 65536) return PeHeaders::kNotImage;
    if (!PowerOfTwo(sectionAlignment) || sectionAlignment < fileAlignment) return PeHeaders::kNotImage;
    if (fileAlignment < 512 && sectionAlignment != fileAlignment) penalty += 10;

    const std::uint32_t headerSize = v.LoadU32Le(optional + 60);
    if (headerSize < pe + 24 || headerSize > kMaxHeaderSize) return PeHeaders::kNotImage;
    if (headerSize < tableEnd) penalty += 10;
    if (headerSize % fileAlignment != 0) penalty += 10;

    const std::uint16_t subsystem = v.LoadU16Le(optional + 68);
    if (!KnownSubsystem(subsystem)) penalty += 15;

    PeLayout l;
    l.headerSize = headerSize;
    l.fileAlignment = fileAlignment;
    const DataDirectory resources = ReadDataDirectory(v, directories, directoryCount, 2);
    const DataDirectory debug = ReadDataDirectory(v, directories, directoryCount, 6);
    l.resourceRva = resources.rva;
    l.resourceSize = resources.size;
    l.debugRva = debug.rva;
    l.debugSize = debug.size;

    // Starting from the headers gives an image without stored section data an end as well.
    l.end = headerSize;
    std::uint32_t previousAddress = 0;
    for (std::uint32_t k = 0; k < sectionCount; ++k) {
        const std::uint64_t at = optional + optionalSize + 40ull * k;
        PeSection s;
        s.virtualSize = v.LoadU32Le(at + 8);
        s.virtualAddress = v.LoadU32Le(at + 12);
        s.rawSize = v.LoadU32Le(at + 16);
        s.rawOffset = v.LoadU32Le(at + 20);
        if (OddSectionName(v, at)) penalty += 10;
        if (k > 0 && s.virtualAddress < previousAddress) penalty += 10;
        previousAddress = s.virtualAddress;
        if (s.rawSize != 0) {
            // Stored data cannot start at offset 0, where the headers lie.
            if (s.rawOffset == 0) return PeHeaders::kNotImage;
            if (s.rawOffset % fileAlignment != 0) penalty += 5;
            const std::uint64_t rawEnd = std::uint64_t{s.rawOffset} + s.rawSize;
            if (rawEnd > kPeMaxEnd) return PeHeaders::kNotImage;
            l.end = std::max(l.end, rawEnd);
        }
        l.sections.push_back(s);
    }
    const std::uint64_t sectionDataEnd = l.end;

    // Data directory 4 holds a file offset, not an RVA.
    const DataDirectory certificates = ReadDataDirectory(v, directories, directoryCount, 4);
    if (certificates.size != 0) {
        const std::uint64_t certEnd = std::uint64_t{certificates.rva} + certificates.size;
        if (certificates.size < 8 || certificates.rva < headerSize || certificates.rva % 8 != 0 || certEnd > kPeMaxEnd) {
            penalty += 10;
        } else {
            l.certificateOffset = certificates.rva;
            l.certificateSize = certificates.size;
            // Has to be decided before the next line raises the end past the certificates, after
            // which the comparison would always fail.
            l.certificateLast = certificates.rva >= l.end;
            l.end = std::max(l.end, certEnd);
        }
    }

    // A symbol table is written right after the section data; a stray pointer far behind it
    // would stretch the image toward 4 GiB and lose it.
    if (symbolPointer != 0 && symbolCount != 0 && symbolPointer >= headerSize && symbolCount < 0x1000000 &&
        symbolPointer <= RoundUp(sectionDataEnd, fileAlignment)) {
        // Only recorded, without moving the end. The pointer may lie in the padding after the
        // sections: data ending at 1000 with an alignment of 512 allows up to 1024.
        l.symbolTableOffset = symbolPointer;
        l.symbolCount = symbolCount;
    }

    // The order matters: an EFI subsystem wins over the DLL flag, and the DLL flag over the native
    // subsystem, so a native image flagged as a DLL is named dll.
    if (subsystem >= 10 && subsystem <= 13) {
        l.extension = "efi";
    } else if ((characteristics & 0x2000) != 0) {
        l.extension = "dll";
    } else if (subsystem == 1) {
        l.extension = "sys";
    } else {
        l.extension = "exe";
    }
    // The floor of 60 also keeps the unsigned subtraction from wrapping: an unknown machine and
    // subsystem cost 30 and leave 65, while 35 or more gives 60.
    l.score = static_cast<std::uint8_t>(penalty >= 35 ? 60 : 95 - penalty);
    out = std::move(l);
    return PeHeaders::kComplete;
}

}  // namespace velmora::engine::formats::misc
