/*
 * Builds the opening bytes of files in several formats, each stating a length of about 4 GiB or
 * more while the returned buffer holds at most a few KiB. Each builder starts its own buffer,
 * grows it with Append or resize, and writes numbers into place with the Put helpers. Room for a
 * field has to exist before it is written, so every resize comes ahead of its Put. No state is
 * shared, and the same call returns the same bytes each time.
 */
#include "cut_headers.h"

#include <cstdio>
#include <cstring>

namespace velmora::test::carve {
namespace cut_headers {

using Bytes = std::vector<std::uint8_t>;

// The vector must already reach past the last byte written, since indexing neither grows nor
// checks it.
void PutU16(Bytes& b, std::size_t at, std::uint16_t v) {
    for (int i = 0; i < 2; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutU32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutU64(Bytes& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Most significant byte first, as MP4 boxes need: 24 becomes 00 00 00 18.
void PutU32Be(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}
// Stops at the first NUL, so binary text passed here must not contain one.
void Append(Bytes& b, const char* text) { b.insert(b.end(), text, text + std::strlen(text)); }

}  // namespace cut_headers

std::vector<std::uint8_t> Zip64Header() {
    using namespace cut_headers;
    const char name[] = "data/big.bin";
    Bytes b(30);
    PutU32(b, 0, 0x04034B50);
    PutU16(b, 4, 45);
    PutU16(b, 10, 0x6000);
    PutU16(b, 12, 0x5821);
    PutU32(b, 14, 0x1234ABCD);
    // All ones in both 32-bit sizes sends a reader to the ZIP64 extra field, whose two 64-bit
    // values state 4 GiB + 5.
    PutU32(b, 18, 0xFFFFFFFF);
    PutU32(b, 22, 0xFFFFFFFF);
    PutU16(b, 26, sizeof name - 1);
    PutU16(b, 28, 20);
    Append(b, name);
    const std::size_t extra = b.size();
    b.resize(extra + 20);
    PutU16(b, extra, 1);
    PutU16(b, extra + 2, 16);
    PutU64(b, extra + 4, (4ull << 30) + 5);
    PutU64(b, extra + 12, (4ull << 30) + 5);
    return b;
}

std::vector<std::uint8_t> WavHeader() {
    using namespace cut_headers;
    Bytes b;
    Append(b, "RIFF");
    b.resize(8);
    PutU32(b, 4, 0xFFFFFFF0);
    Append(b, "WAVEfmt ");
    b.resize(36);
    PutU32(b, 16, 16);
    PutU16(b, 20, 1);
    PutU16(b, 22, 2);
    PutU32(b, 24, 44100);
    PutU32(b, 28, 44100 * 4);
    PutU16(b, 32, 4);
    PutU16(b, 34, 16);
    Append(b, "data");
    b.resize(44);
    // The data would end at 44 + 0xFFFFFFC0 = 0xFFFFFFEC, 12 bytes inside the RIFF end at 8 +
    // 0xFFFFFFF0.
    PutU32(b, 40, 0xFFFFFFC0);
    for (int i = 0; i < 2048; ++i) b.push_back(static_cast<std::uint8_t>(i * 7));
    return b;
}

std::vector<std::uint8_t> Mp4Header(bool faststart) {
    using namespace cut_headers;
    Bytes b(24);
    PutU32Be(b, 0, 24);
    std::memcpy(b.data() + 4, "ftypisom", 8);
    PutU32Be(b, 12, 512);
    std::memcpy(b.data() + 16, "isomiso2", 8);
    if (faststart) {
        b.resize(32);
        PutU32Be(b, 24, 8);
        std::memcpy(b.data() + 28, "moov", 4);
    }
    const std::size_t media = b.size();
    b.resize(media + 16);
    // A box size of 1 means the real size follows the type as 64 bits, counted from the start of
    // the box.
    PutU32Be(b, media, 1);
    std::memcpy(b.data() + media + 4, "mdat", 4);
    PutU32Be(b, media + 8, 2);  // 8 GiB as a big-endian u64
    PutU32Be(b, media + 12, 0);
    for (int i = 0; i < 1024; ++i) b.push_back(static_cast<std::uint8_t>(i * 13));
    return b;
}

std::vector<std::uint8_t> TarHeader() {
    using namespace cut_headers;
    Bytes b(512, 0);
    const auto field = [&b](std::size_t at, const char* text) { std::memcpy(b.data() + at, text, std::strlen(text)); };
    field(0, "big.bin");
    field(100, "0000644");
    field(108, "0001750");
    field(116, "0001750");
    // Eleven octal sevens are 8 GiB - 1, the largest size these digits can state.
    field(124, "77777777777");
    field(136, "14712341234");
    b[156] = '0';
    field(257, "ustar");
    field(263, "00");
    // The checksum counts its own field as spaces, so these go in after all other fields and
    // before the sum.
    field(148, "        ");
    unsigned sum = 0;
    for (const std::uint8_t c : b) sum += c;
    char text[8];
    std::snprintf(text, sizeof text, "%06o", sum);
    // Six digits and the NUL replace seven spaces; the eighth stays.
    std::memcpy(b.data() + 148, text, 7);
    return b;
}

std::vector<std::uint8_t> AviHeader() {
    using namespace cut_headers;
    Bytes b;
    Append(b, "RIFF");
    b.resize(8);
    PutU32(b, 4, 0xFFFFFFF0);
    Append(b, "AVI LIST");
    const std::size_t listSize = b.size();
    b.resize(listSize + 4);
    Append(b, "hdrlavih");
    const std::size_t avihSize = b.size();
    b.resize(avihSize + 4 + 56);
    PutU32(b, avihSize, 56);
    PutU32(b, avihSize + 4, 40000);   // microseconds per frame
    PutU32(b, avihSize + 4 + 12, 0x10);  // flags: has an index
    PutU32(b, avihSize + 4 + 16, 100);   // frames
    PutU32(b, avihSize + 4 + 24, 1);     // streams
    PutU32(b, avihSize + 4 + 32, 320);
    PutU32(b, avihSize + 4 + 36, 240);
    // Filled in once the list is complete: 88 - 16 - 4 = 68 bytes.
    PutU32(b, listSize, static_cast<std::uint32_t>(b.size() - listSize - 4));
    Append(b, "LIST");
    b.resize(b.size() + 4);
    PutU32(b, b.size() - 4, 0xFFFFFF00);
    Append(b, "movi");
    return b;
}

std::vector<std::uint8_t> PdfHeader() {
    using namespace cut_headers;
    Bytes b;
    // The stated length is just under 4 GiB, yet only 1024 pattern bytes follow, with no
    // endstream.
    Append(b, "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Length 4294967000 /Filter /FlateDecode >>\nstream\n");
    for (int i = 0; i < 1024; ++i) b.push_back(static_cast<std::uint8_t>(i * 29 + 3));
    return b;
}

}  // namespace velmora::test::carve
