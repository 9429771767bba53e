#include "engine/formats/archive/seven_zip/seven_zip_header.h"

#include <algorithm>
#include <optional>

#include "engine/formats/archive/seven_zip/seven_zip_start_header.h"

namespace velmora::engine::formats {
namespace seven_zip_header {
namespace {

// Property ids of the header's records.
constexpr std::uint8_t kEnd = 0x00;
constexpr std::uint8_t kHeader = 0x01;
constexpr std::uint8_t kArchiveProperties = 0x02;
constexpr std::uint8_t kAdditionalStreamsInfo = 0x03;
constexpr std::uint8_t kMainStreamsInfo = 0x04;
constexpr std::uint8_t kFilesInfo = 0x05;
constexpr std::uint8_t kPackInfo = 0x06;
constexpr std::uint8_t kUnpackInfo = 0x07;
constexpr std::uint8_t kSubStreamsInfo = 0x08;
constexpr std::uint8_t kSize = 0x09;
constexpr std::uint8_t kCrc = 0x0A;
constexpr std::uint8_t kFolder = 0x0B;
constexpr std::uint8_t kCodersUnpackSize = 0x0C;
constexpr std::uint8_t kEncodedHeader = 0x17;

// A folder chains at most this many coders, each of at most this many streams, in 7z's own
// reader; nothing larger is believed. The counts of folders and packed streams are bounded so that
// a header of numbers alone cannot make the reader hold many times its own size.
constexpr std::uint64_t kMaxCoders = 64;
constexpr std::uint64_t kMaxCoderStreams = 64;
constexpr std::uint64_t kMaxPropertiesSize = 0x10000;
constexpr std::uint64_t kMaxFolders = 1u << 18;
constexpr std::uint64_t kMaxPackedStreams = 1u << 20;

// Coders that leave no written file in their output as it stood: compressors and the cipher.
// Copy, the branch filters and Delta keep most bytes, and a coder not known here is taken as such
// too, which leaves the archive's structure to decide as for a stored member.
constexpr std::uint64_t kCoderLzma = 0x030101;
constexpr std::uint64_t kCodingCoders[] = {
    kCoderLzma,  // LZMA
    0x21,        // LZMA2
    0x030401,    // PPMd
    0x040202,    // BZip2
    0x040108,    // Deflate
    0x040109,    // Deflate64
    0x0303011B,  // BCJ2, whose streams are range-coded
    0x06F10701,  // AES-256
};

bool Codes(std::uint64_t id) {
    return std::find(std::begin(kCodingCoders), std::end(kCodingCoders), id) != std::end(kCodingCoders);
}

// Reads the header's bytes in order; every read fails at the end of the header.
class HeaderReader {
public:
    explicit HeaderReader(ByteView view) : v_(view) {}

    bool Byte(std::uint8_t& b) {
        if (at_ >= v_.length) return false;
        b = v_.data[at_++];
        return true;
    }

    // The format's variable-length number: the leading one bits of the first byte count the bytes
    // that follow (little-endian), the rest of the first byte is the value's top.
    bool Number(std::uint64_t& value) {
        std::uint8_t first = 0;
        if (!Byte(first)) return false;
        value = 0;
        std::uint8_t mask = 0x80;
        for (unsigned i = 0; i < 8; ++i) {
            if ((first & mask) == 0) {
                value |= std::uint64_t{static_cast<std::uint8_t>(first & (mask - 1))} << (8 * i);
                return true;
            }
            std::uint8_t b = 0;
            if (!Byte(b)) return false;
            value |= std::uint64_t{b} << (8 * i);
            mask = static_cast<std::uint8_t>(mask >> 1);
        }
        return true;
    }

    // A count of items each at least one byte long: no more than the header has left.
    bool Count(std::uint64_t& count) { return Number(count) && count <= Left(); }

    bool Skip(std::uint64_t n) {
        if (n > Left()) return false;
        at_ += n;
        return true;
    }

    // A record this reader does not use: its size, then its bytes.
    bool SkipSized() {
        std::uint64_t size = 0;
        return Number(size) && Skip(size);
    }

    [[nodiscard]] ByteView Bytes(std::uint64_t n) const { return v_.Sub(at_, n); }
    [[nodiscard]] std::uint64_t Left() const { return v_.length - at_; }

private:
    ByteView v_;
    std::uint64_t at_ = 0;
};

// A bit field of `count` flags, most significant bit first; or all set.
bool ReadDefined(HeaderReader& r, std::uint64_t count, std::vector<bool>& defined) {
    std::uint8_t all = 0;
    if (!r.Byte(all)) return false;
    defined.assign(count, true);
    if (all != 0) return true;
    std::uint8_t bits = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (i % 8 == 0 && !r.Byte(bits)) return false;
        defined[i] = (bits & (0x80u >> (i % 8))) != 0;
    }
    return true;
}

bool SkipDigests(HeaderReader& r, std::uint64_t count) {
    std::vector<bool> defined;
    if (!ReadDefined(r, count, defined)) return false;
    return r.Skip(4 * static_cast<std::uint64_t>(std::count(defined.begin(), defined.end(), true)));
}

bool ReadDigests(HeaderReader& r, std::uint64_t count, std::vector<std::optional<std::uint32_t>>& digests) {
    std::vector<bool> defined;
    if (!ReadDefined(r, count, defined)) return false;
    digests.assign(count, std::nullopt);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!defined[i]) continue;
        const ByteView crc = r.Bytes(4);
        if (!r.Skip(4)) return false;
        digests[i] = crc.LoadU32Le(0);
    }
    return true;
}

// What a folder's coders do to its packed streams; its first coder and first unpack size for a
// folder of one coder (an encoded header's).
struct Folder {
    std::uint64_t coders = 0;
    std::uint64_t firstCoder = 0;
    ByteView firstProperties;
    bool coded = false;
    std::uint64_t packedStreams = 0;
    std::uint64_t outStreams = 0;
    std::uint64_t firstUnpackSize = 0;
};

struct StreamsInfo {
    bool packed = false;
    std::uint64_t packPos = 0;
    std::vector<std::uint64_t> packSizes;
    std::vector<Folder> folders;
    std::vector<std::optional<std::uint32_t>> folderCrcs;
};

bool ReadPackInfo(HeaderReader& r, StreamsInfo& s) {
    std::uint64_t count = 0;
    if (!r.Number(s.packPos) || !r.Count(count) || count > kMaxPackedStreams) return false;
    s.packed = true;
    s.packSizes.clear();
    for (;;) {
        std::uint8_t id = 0;
        if (!r.Byte(id)) return false;
        if (id == kEnd) return true;
        if (id == kSize) {
            s.packSizes.clear();
            for (std::uint64_t i = 0; i < count; ++i) {
                std::uint64_t size = 0;
                if (!r.Number(size)) return false;
                s.packSizes.push_back(size);
            }
        } else if (id == kCrc) {
            if (!SkipDigests(r, count)) return false;
        } else if (!r.SkipSized()) {
            return false;
        }
    }
}

bool ReadFolder(HeaderReader& r, Folder& folder) {
    std::uint64_t coders = 0;
    if (!r.Number(coders) || coders == 0 || coders > kMaxCoders) return false;
    std::uint64_t inStreams = 0;
    for (std::uint64_t c = 0; c < coders; ++c) {
        std::uint8_t flags = 0;
        if (!r.Byte(flags)) return false;
        const unsigned idSize = flags & 0x0Fu;
        // Alternative methods (bit 7) were never written; an id is at most 8 bytes.
        if ((flags & 0x80) != 0 || idSize > 8) return false;
        std::uint64_t id = 0;
        for (unsigned i = 0; i < idSize; ++i) {
            std::uint8_t b = 0;
            if (!r.Byte(b)) return false;
            id = (id << 8) | b;
        }
        ByteView properties;
        std::uint64_t in = 1;
        std::uint64_t out = 1;
        if ((flags & 0x10) != 0 && (!r.Number(in) || !r.Number(out))) return false;
        if (in > kMaxCoderStreams || out > kMaxCoderStreams) return false;
        inStreams += in;
        folder.outStreams += out;
        if ((flags & 0x20) != 0) {
            std::uint64_t size = 0;
            if (!r.Number(size) || size > kMaxPropertiesSize) return false;
            properties = r.Bytes(size);
            if (!r.Skip(size)) return false;
        }
        if (c == 0) {
            folder.firstCoder = id;
            folder.firstProperties = properties;
        }
        folder.coded = folder.coded || Codes(id);
    }
    folder.coders = coders;
    if (folder.outStreams == 0) return false;
    const std::uint64_t bindPairs = folder.outStreams - 1;
    if (inStreams < bindPairs) return false;
    for (std::uint64_t i = 0; i < bindPairs; ++i) {
        std::uint64_t in = 0;
        std::uint64_t out = 0;
        if (!r.Number(in) || !r.Number(out) || in >= inStreams || out >= folder.outStreams) return false;
    }
    folder.packedStreams = inStreams - bindPairs;
    if (folder.packedStreams > 1) {
        for (std::uint64_t i = 0; i < folder.packedStreams; ++i) {
            std::uint64_t index = 0;
            if (!r.Number(index) || index >= inStreams) return false;
        }
    }
    return true;
}

// Records this reader does not use before `wanted`, each with its size.
bool WaitFor(HeaderReader& r, std::uint8_t wanted) {
    for (;;) {
        std::uint8_t id = 0;
        if (!r.Byte(id) || id == kEnd) return false;
        if (id == wanted) return true;
        if (!r.SkipSized()) return false;
    }
}

bool ReadUnpackInfo(HeaderReader& r, StreamsInfo& s) {
    std::uint64_t count = 0;
    std::uint8_t external = 0;
    if (!WaitFor(r, kFolder) || !r.Count(count) || count > kMaxFolders || !r.Byte(external)) return false;
    // Folders kept in another stream (the additional streams) were never written by 7z.
    if (external != 0) return false;
    s.folders.clear();
    for (std::uint64_t i = 0; i < count; ++i) {
        Folder folder;
        if (!ReadFolder(r, folder)) return false;
        s.folders.push_back(folder);
    }
    if (!WaitFor(r, kCodersUnpackSize)) return false;
    for (Folder& folder : s.folders) {
        for (std::uint64_t i = 0; i < folder.outStreams; ++i) {
            std::uint64_t size = 0;
            if (!r.Number(size)) return false;
            if (i == 0) folder.firstUnpackSize = size;
        }
    }
    for (;;) {
        std::uint8_t id = 0;
        if (!r.Byte(id)) return false;
        if (id == kEnd) return true;
        if (id == kCrc) {
            if (!ReadDigests(r, count, s.folderCrcs)) return false;
        } else if (!r.SkipSized()) {
            return false;
        }
    }
}

// The streams info up to its folders: the sub-streams that follow name the files in them, which
// nothing here needs.
bool ReadStreamsInfo(HeaderReader& r, StreamsInfo& s) {
    for (;;) {
        std::uint8_t id = 0;
        if (!r.Byte(id)) return false;
        if (id == kEnd || id == kSubStreamsInfo) return true;
        if (id == kPackInfo) {
            if (!ReadPackInfo(r, s)) return false;
        } else if (id == kUnpackInfo) {
            if (!ReadUnpackInfo(r, s)) return false;
        } else {
            return false;
        }
    }
}

// Where the packed streams stand: one after another from the pack position, each folder taking
// as many of them, in order, as it has packed inputs.
bool PlaceStreams(const StreamsInfo& s, std::uint64_t archiveLength, std::vector<SevenZipPackedStream>& out) {
    std::uint64_t needed = 0;
    for (const Folder& folder : s.folders) needed += folder.packedStreams;
    if (needed != s.packSizes.size()) return false;
    if (s.packPos > archiveLength - std::min(archiveLength, kSevenZipStartHeaderSize)) return false;
    std::uint64_t at = kSevenZipStartHeaderSize + s.packPos;
    std::size_t stream = 0;
    for (const Folder& folder : s.folders) {
        for (std::uint64_t i = 0; i < folder.packedStreams; ++i, ++stream) {
            const std::uint64_t size = s.packSizes[stream];
            if (size > archiveLength - at) return false;
            out.push_back({at, at + size, folder.coded});
            at += size;
        }
    }
    return true;
}

bool ReadPlain(ByteView header, std::uint64_t archiveLength, std::vector<SevenZipPackedStream>& out) {
    out.clear();
    HeaderReader r(header);
    std::uint8_t id = 0;
    if (!r.Byte(id) || id != kHeader || !r.Byte(id)) return false;
    if (id == kArchiveProperties) {
        for (;;) {
            std::uint8_t type = 0;
            if (!r.Byte(type)) return false;
            if (type == kEnd) break;
            if (!r.SkipSized()) return false;
        }
        if (!r.Byte(id)) return false;
    }
    // Streams kept apart from the main ones (never written by 7z) would come first and hold
    // packed streams of their own.
    if (id == kAdditionalStreamsInfo) return false;
    if (id == kFilesInfo || id == kEnd) return true;  // no packed streams: empty files alone
    if (id != kMainStreamsInfo) return false;
    StreamsInfo main;
    if (!ReadStreamsInfo(r, main)) return false;
    if (!main.packed) return main.folders.empty();
    if (!PlaceStreams(main, archiveLength, out)) {
        out.clear();
        return false;
    }
    return true;
}

bool ReadEncoded(ByteView header, std::uint64_t archiveLength, SevenZipEncodedHeader& out) {
    HeaderReader r(header);
    std::uint8_t id = 0;
    if (!r.Byte(id) || id != kEncodedHeader) return false;
    StreamsInfo s;
    if (!ReadStreamsInfo(r, s)) return false;
    if (s.packSizes.size() != 1 || s.folders.size() != 1) return false;
    const Folder& folder = s.folders[0];
    if (folder.coders != 1 || folder.packedStreams != 1 || folder.outStreams != 1) return false;
    if (folder.firstCoder != kCoderLzma || folder.firstProperties.length != kLzmaPropertiesSize) return false;
    std::vector<SevenZipPackedStream> placed;
    if (!PlaceStreams(s, archiveLength, placed) || placed.size() != 1) return false;
    out.from = placed[0].from;
    out.size = placed[0].until - placed[0].from;
    std::copy(folder.firstProperties.data, folder.firstProperties.data + kLzmaPropertiesSize, out.properties);
    out.unpackSize = folder.firstUnpackSize;
    out.crcDefined = !s.folderCrcs.empty() && s.folderCrcs[0].has_value();
    out.crc = out.crcDefined ? *s.folderCrcs[0] : 0;
    return true;
}

}  // namespace
}  // namespace seven_zip_header

bool ReadSevenZipPackedStreams(ByteView header, std::uint64_t archiveLength, std::vector<SevenZipPackedStream>& out) {
    return seven_zip_header::ReadPlain(header, archiveLength, out);
}

bool ReadSevenZipEncodedHeader(ByteView header, std::uint64_t archiveLength, SevenZipEncodedHeader& out) {
    return seven_zip_header::ReadEncoded(header, archiveLength, out);
}

}  // namespace velmora::engine::formats
