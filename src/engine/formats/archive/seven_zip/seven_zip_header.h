#pragma once
// What a 7z archive's header says of the packed streams that lie between its start header and
// its next header: where each stands, and whether the coders of its folder change its bytes
// (compress or encrypt them) or leave them as they were stored (Copy, and the filters that keep
// most bytes). Only what places the packed streams is read, the pack info and the folders of the
// main streams; the files' names, sizes and times are not.
#include <cstdint>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/formats/archive/seven_zip/lzma_decoder.h"

namespace velmora::engine::formats {

struct SevenZipPackedStream {
    std::uint64_t from = 0;  // offsets from the archive's first byte
    std::uint64_t until = 0;
    bool coded = false;  // compressed or encrypted: nothing stands in it as it was written
};

// The packed streams of a plain header (its first byte 1), in order; none for an archive of empty
// files. False when the header does not read as one, or places a stream past `archiveLength`.
[[nodiscard]] bool ReadSevenZipPackedStreams(ByteView header, std::uint64_t archiveLength,
                                             std::vector<SevenZipPackedStream>& out);

// An encoded header (its first byte 23) names a packed stream that holds the plain header,
// LZMA-coded (the way 7z writes the header of all but the smallest archives).
struct SevenZipEncodedHeader {
    std::uint64_t from = 0;  // the packed stream, from the archive's first byte
    std::uint64_t size = 0;
    std::uint8_t properties[kLzmaPropertiesSize] = {};
    std::uint64_t unpackSize = 0;
    bool crcDefined = false;
    std::uint32_t crc = 0;
};

// False when the header does not read as one, its header is coded otherwise than by LZMA alone
// (an encrypted header), or its stream lies outside the archive's `archiveLength` bytes.
[[nodiscard]] bool ReadSevenZipEncodedHeader(ByteView header, std::uint64_t archiveLength, SevenZipEncodedHeader& out);

}  // namespace velmora::engine::formats
