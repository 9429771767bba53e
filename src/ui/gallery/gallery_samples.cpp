/*
 * Builds the gallery's sample data in memory and answers reads from it. The sector and blob
 * builders lay fields and text over a vector with PutText and PutLittleEndian, so what is written
 * later wins. Filler comes from SampleByte, a pure function of a position, which lets
 * BigDiskSource answer reads without storing its disk. BootSectorFields and FieldValueText read
 * back the offsets that MakeSampleNtfsBootSector writes. The bitmap and the JPEG share one
 * landscape painter.
 */
#include "ui/gallery/gallery_samples.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

#include "core/locale_format.h"
#include "ui/gallery/sample_jpeg.h"
#include "ui/formatters.h"

namespace velmora::ui::gallery {

namespace {

// Also the sector where the sample MBR's first partition ends (2048 + 120125440), so the two agree
// only if they change together.
constexpr std::uint64_t kSampleDiskSectors = 120127488;

// The text has to fit between offset and the vector's end, since the copy is not clipped as in
// PutLittleEndian. The terminating zero is left out, so the string ends only where a zero already
// follows.
void PutText(std::vector<std::uint8_t>& bytes, std::size_t offset, const char* text) {
    const std::size_t length = std::strlen(text);
    std::memcpy(bytes.data() + offset, text, length);
}

// One MBR partition entry with the LBA-only CHS values (FE FF FF) at both ends unless given.
void PutMbrEntry(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint8_t status,
                 std::array<std::uint8_t, 3> chsStart, std::uint8_t type, std::uint32_t first, std::uint32_t count) {
    bytes[at] = status;
    std::copy(chsStart.begin(), chsStart.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 1));
    bytes[at + 4] = type;
    bytes[at + 5] = 0xFE;
    bytes[at + 6] = 0xFF;
    bytes[at + 7] = 0xFF;
    PutLittleEndian(bytes, at + 8, first, 4);
    PutLittleEndian(bytes, at + 12, count, 4);
}

// Clamping comes before the cast because converting a float too large or too small for a byte is
// undefined. The fraction is cut off: 77.9 gives 77.
std::uint8_t ClampChannel(float value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
}

}  // namespace

// The multiplication wraps modulo 2^64 and carries low input bits upward; folding bits 24 to 31
// with bits 53 to 60 then scatters neighbouring positions. An input of 0 gives 0.
std::uint8_t SampleByte(std::uint64_t x) {
    const std::uint64_t h = (x ^ (x >> 33)) * 0xFF51AFD7ED558CCDULL;
    return static_cast<std::uint8_t>((h >> 24) ^ (h >> 53));
}

// Bytes past the vector's end are dropped. The remainder by 64 keeps the shift defined for a count
// above 8, where the value's bytes start over. For example, 2048 in four bytes is stored as 00 08
// 00 00.
void PutLittleEndian(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint64_t value, int count) {
    for (int i = 0; i < count && offset + static_cast<std::size_t>(i) < bytes.size(); ++i) {
        bytes[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> ((8 * i) % 64));
    }
}

std::uint64_t BigDiskSource::Read(std::uint64_t offset, void* buffer, std::uint64_t length) {
    if (buffer == nullptr || offset >= kSize) return 0;
    // The subtraction cannot wrap after the test above, and it avoids the overflow that offset +
    // length could have. Asking for 512 bytes starting 10 before the end returns 10.
    const std::uint64_t n = std::min(length, kSize - offset);
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t b = offset + i;
        // b >> 4 is the 16-byte row, so rows 3, 10, 17 and so on are zeros, the first being bytes
        // 48 to 63. Only the absolute offset counts, so overlapping reads agree.
        out[i] = ((b >> 4) % 7 == 3) ? 0 : SampleByte(b);
    }
    return n;
}

std::uint64_t MemoryPreviewSource::Read(std::uint64_t offset, void* buffer, std::uint64_t length) {
    // An empty file returns here too, as offset 0 already equals its size.
    if (buffer == nullptr || offset >= bytes_.size()) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(length, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, static_cast<std::size_t>(n));
    return n;
}

std::vector<std::uint8_t> MakeSampleMbr() {
    std::vector<std::uint8_t> bytes(512, 0);
    // The first instructions of a PC boot loader: stack set-up, copy to 0x0600, jump there.
    static constexpr std::array<std::uint8_t, 42> kCode = {
        0x33, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0x8E, 0xC0, 0x8E, 0xD8, 0xBE, 0x00, 0x7C,
        0xBF, 0x00, 0x06, 0xB9, 0x00, 0x02, 0xFC, 0xF3, 0xA4, 0x50, 0x68, 0x1C, 0x06, 0xCB,
        0xFB, 0xB9, 0x04, 0x00, 0xBD, 0xBE, 0x07, 0x80, 0x7E, 0x00, 0x00, 0x7C, 0x0B, 0x0F};
    std::copy(kCode.begin(), kCode.end(), bytes.begin());
    for (std::size_t i = 0; i < 278; ++i) bytes[42 + i] = SampleByte(i * 7 + 3);
    // The first message fills bytes 355 to 377 and the next starts at 379, which leaves a zero at
    // 378 as terminator. Longer wording means moving the offsets that follow.
    PutText(bytes, 355, "Invalid partition table");
    PutText(bytes, 379, "Error loading operating system");
    PutText(bytes, 410, "Missing operating system");
    bytes[440] = 0x71;
    bytes[441] = 0x4A;
    bytes[442] = 0x2E;
    bytes[443] = 0x9C;
    // Entries are 16 bytes each from offset 446. This one ends exactly where the second begins, at
    // sector 120127488.
    PutMbrEntry(bytes, 446, 0x80, {0x20, 0x21, 0x00}, 0x07, 2048, 120125440);
    PutMbrEntry(bytes, 462, 0x00, {0xFE, 0xFF, 0xFF}, 0x0C, 120127488, 2097152);
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    return bytes;
}

std::vector<std::uint8_t> MakeSampleNtfsBootSector(std::uint8_t variant) {
    // 1 for the intact sector and 0 for any other variant; it switches the total sectors and the
    // mirror cluster below.
    const std::uint64_t b = variant == 0 ? 1 : 0;
    std::vector<std::uint8_t> bytes(512, 0);
    bytes[0] = 0xEB;
    bytes[1] = 0x52;
    bytes[2] = 0x90;
    PutText(bytes, 3, "NTFS    ");
    PutLittleEndian(bytes, 11, 512, 2);
    bytes[13] = 8;
    bytes[21] = 0xF8;
    PutLittleEndian(bytes, 24, 63, 2);
    PutLittleEndian(bytes, 26, 255, 2);
    PutLittleEndian(bytes, 28, 2048, 4);
    PutLittleEndian(bytes, 36, 0x00800080, 4);
    // Bit 13 is clear in the constant, so the OR adds 8192: variant 0 stores 120125439, one less
    // than the sample MBR's first partition holds, and the damaged copy stores 120117247.
    PutLittleEndian(bytes, 40, 0x0728D7FFULL | (b * 8192), 8);
    PutLittleEndian(bytes, 48, 786432, 8);
    PutLittleEndian(bytes, 56, 2 * b, 8);
    bytes[64] = 0xF6;
    bytes[68] = 1;
    PutLittleEndian(bytes, 72, variant == 0 ? 0x6C3E1A4B4A1C2F3BULL : 0x00001E7A00000000ULL, 8);
    // Fills bytes 84 to 509, the first 12 of each 61 staying zero. It has to run before the
    // messages, which lie inside this range and would be overwritten.
    for (std::size_t j = 0; j < 426; ++j) bytes[84 + j] = (j % 61 < 12) ? 0 : SampleByte(j * 13 + 1);
    PutText(bytes, 416, "A disk read error occurred");
    PutText(bytes, 445, "BOOTMGR is compressed");
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    return bytes;
}

// Built on the first call and shared afterwards, so the reference stays valid. FieldValueText
// picks its format by comparing these offsets, so moving a field means changing the builder, this
// table and that function.
const std::vector<BootField>& BootSectorFields() {
    static const std::vector<BootField> fields = {
        {3, 8, "ui.gallery.field.oem"},
        {11, 2, "ui.gallery.field.bytes_per_sector"},
        {13, 1, "ui.gallery.field.sectors_per_cluster"},
        {28, 4, "ui.gallery.field.hidden_sectors"},
        {40, 8, "ui.gallery.field.total_sectors"},
        {48, 8, "ui.gallery.field.mft_cluster"},
        {56, 8, "ui.gallery.field.mftmirr_cluster"},
        {64, 1, "ui.gallery.field.record_size"},
        {72, 8, "ui.gallery.field.serial"},
        {510, 2, "ui.gallery.field.signature"},
    };
    return fields;
}

std::wstring FieldValueText(const std::vector<std::uint8_t>& sector, const BootField& field) {
    // A sector that ends inside the field contributes only the bytes it has; with none present the
    // number is 0.
    const std::size_t end = std::min<std::size_t>(sector.size(), std::size_t{field.offset} + field.length);
    if (field.offset == 3) {
        std::wstring text = L"\"";
        for (std::size_t i = field.offset; i < end; ++i) text += static_cast<wchar_t>(sector[i]);
        return text + L"\"";
    }
    std::uint64_t value = 0;
    // Starts at the highest byte because the field is little-endian: for 00 02 it takes 02, then 2
    // * 256 + 0 = 512. i stays one past the byte read, so it cannot drop below zero. A field
    // longer than 8 bytes fails the test at once and yields 0.
    for (std::size_t i = end; i > field.offset && i - field.offset <= 8; --i) value = (value << 8) | sector[i - 1];
    if (field.offset == 72) {
        // Windows shows a volume serial as its low 32 bits in two groups, so 4A1C2F3B becomes
        // 4A1C-2F3B. Starting at 2 skips the prefix.
        const std::wstring hex = FormatOffset(value & 0xFFFFFFFFULL, true, 8);  // "0x" + 8 digits
        return hex.substr(2, 4) + L"-" + hex.substr(6, 4);
    }
    // Two digits per byte; the signature bytes 55 AA read as the number AA55.
    if (field.offset == 64 || field.offset == 510) return FormatOffset(value, true, static_cast<int>(field.length) * 2);
    return app::FormatCount(value);
}

namespace {

// The landscape's pixels, three bytes each (red, green, blue), rows from the top.
std::vector<std::uint8_t> SampleLandscape(int width, int height) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    const float sunX = 0.72f * w;
    const float sunY = 0.3f * h;
    const float d = 0.1f * h;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = rgb.data() + static_cast<std::size_t>(width) * 3 * static_cast<std::size_t>(y);
        const float m = static_cast<float>(y) / h;
        for (int x = 0; x < width; ++x) {
            const float v = static_cast<float>(x) / w;
            float r = 120 * m + 70;
            float g = 90 * m + 130;
            float bl = 35 * m + 210;
            const float e = std::hypot(static_cast<float>(x) - sunX, static_cast<float>(y) - sunY);
            if (e < d) {
                r = 255;
                g = 222;
                bl = 130;
            } else if (e < 2.2f * d) {
                // t falls from 1 at the disc's edge to 0 at 2.2 radii; 1.2 is that 2.2 less 1, so
                // both change together. The glow ends at 0.52 of the height, above the ridge's
                // highest point at 0.55.
                const float t = 1 - (e - d) / (1.2f * d);
                r = r + (255 - r) * t * 0.5f;
                g = g + (230 - g) * t * 0.5f;
                bl = bl + (170 - bl) * t * 0.3f;
            }
            const float q = std::sin(9 * v + 2.1f) * 0.05f + 0.74f;
            const float p = std::sin(6 * v + 0.8f) * 0.07f + 0.62f;
            // q, the front hill's edge, swings between 0.69 and 0.79 of the height, and p, the
            // ridge behind, between 0.55 and 0.69. With p tested first, the front hill's branch
            // would never run.
            if (m > q) {
                r = 30 * (m - q) + 52;
                g = 40 * (m - q) + 112;
                bl = 62;
            } else if (m > p) {
                r = 86;
                g = 156 - 30 * (m - p);
                bl = 92;
            }
            row[x * 3] = ClampChannel(r);
            row[x * 3 + 1] = ClampChannel(g);
            row[x * 3 + 2] = ClampChannel(bl);
        }
    }
    return rgb;
}

}  // namespace

std::vector<std::uint8_t> MakeSampleBitmap(int width, int height) {
    if (width < 1 || height < 1 || width > 8192 || height > 8192) return {};
    // BMP rows are padded to a multiple of four bytes: 10 pixels take 30 bytes and the stride is
    // 32. The padding keeps the vector's zeros.
    const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
    const std::size_t imageSize = stride * static_cast<std::size_t>(height);
    // 54 is the 14-byte file header plus the 40-byte info header. The largest picture, 8192 by
    // 8192, makes 201326646 bytes, which fits the four-byte size fields.
    std::vector<std::uint8_t> bytes(imageSize + 54, 0);
    bytes[0] = 'B';
    bytes[1] = 'M';
    PutLittleEndian(bytes, 2, imageSize + 54, 4);
    PutLittleEndian(bytes, 10, 54, 4);
    PutLittleEndian(bytes, 14, 40, 4);
    PutLittleEndian(bytes, 18, static_cast<std::uint64_t>(width), 4);
    // A positive height declares the rows bottom-up, which the loop's row address follows: with
    // height 3, picture row 0 is stored last.
    PutLittleEndian(bytes, 22, static_cast<std::uint64_t>(height), 4);
    PutLittleEndian(bytes, 26, 1, 2);
    PutLittleEndian(bytes, 28, 24, 2);
    PutLittleEndian(bytes, 34, imageSize, 4);
    const std::vector<std::uint8_t> rgb = SampleLandscape(width, height);
    for (int y = 0; y < height; ++y) {
        // Bottom-up rows of blue, green, red.
        std::uint8_t* row = bytes.data() + 54 + stride * static_cast<std::size_t>(height - 1 - y);
        const std::uint8_t* from = rgb.data() + static_cast<std::size_t>(width) * 3 * static_cast<std::size_t>(y);
        for (int x = 0; x < width; ++x) {
            row[x * 3] = from[x * 3 + 2];
            row[x * 3 + 1] = from[x * 3 + 1];
            row[x * 3 + 2] = from[x * 3];
        }
    }
    return bytes;
}

std::vector<std::uint8_t> MakeSampleJpeg(int width, int height) {
    if (width < 1 || height < 1 || width > 8192 || height > 8192) return {};
    return EncodeJpeg(SampleLandscape(width, height), width, height, 90);
}

std::vector<std::uint8_t> MakeSampleText() {
    static constexpr char8_t kText[] =
        u8"Trip notes \u2014 June 2024\r\n"
        u8"\r\n"
        u8"Day 1: arrived late, the hotel kept our room. Photos 2041\u20132077 on the SD card.\r\n"
        u8"Day 2: Gr\u00f6\u00dfe der Speicherkarte pr\u00fcfen (64 GB), backup on the laptop.\r\n"
        u8"Day 3: \u6e56\u7554\u3067\u671d\u65e5\u3092\u64ae\u5f71\u3002\u5929\u6c14\u5f88\u597d\u3002\r\n"
        u8"Day 4: \ud55c\uad6d \uce5c\uad6c\ub4e4\uacfc \uc800\ub141 \uc2dd\uc0ac.\r\n"
        u8"\r\n"
        u8"TODO: copy everything to the NAS before formatting the card again.\r\n";
    // Subtracting 1 drops the literal's terminating zero, so the file ends with its line break.
    return std::vector<std::uint8_t>(kText, kText + sizeof(kText) - 1);
}

std::vector<std::uint8_t> MakeSampleBlob() {
    std::vector<std::uint8_t> bytes(6144);
    // The 16-byte rows 2, 7, 12 and so on are zeros. This loop covers the whole vector, so the tag
    // has to be written after it.
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = ((k >> 4) % 5 == 2) ? 0 : SampleByte(k + 991);
    PutText(bytes, 0, "VXBK");
    bytes[4] = 1;
    bytes[5] = 0;
    return bytes;
}

// Walks the damaged places in disk order, with c as the first sector not yet listed, so the runs
// join without gaps. A fraction of 0.2 gives 21622947 good sectors, 64 bad and 2402486 good; 0
// gives an empty list.
std::vector<SectorRun> MakeSampleSectorMap(double fraction) {
    struct Damage {
        double position;
        std::uint64_t bad;
        std::uint64_t skipped;
    };
    // Positions must rise, and each place's damage must end before the next begins, or e - c below
    // would wrap around.
    static constexpr std::array<Damage, 4> kPlaces = {
        Damage{0.18, 64, 0}, Damage{0.211, 8, 4096}, Damage{0.37, 512, 262144}, Damage{0.52, 2, 0}};
    const double clamped = std::clamp(fraction, 0.0, 1.0);
    const auto done = static_cast<std::uint64_t>(clamped * static_cast<double>(kSampleDiskSectors));
    std::vector<SectorRun> runs;
    std::uint64_t c = 0;
    for (const Damage& place : kPlaces) {
        const auto e = static_cast<std::uint64_t>(place.position * static_cast<double>(kSampleDiskSectors));
        // A place that starts before done is listed in full, so the last run can reach past done.
        if (e >= done) break;
        runs.push_back({c, e - c, SectorState::Good});
        runs.push_back({e, place.bad, SectorState::Bad});
        if (place.skipped != 0) runs.push_back({e + place.bad, place.skipped, SectorState::Skipped});
        c = e + place.bad + place.skipped;
    }
    // The test also keeps done - c from wrapping when the last place already reaches past done.
    if (c < done) runs.push_back({c, done - c, SectorState::Good});
    return runs;
}

}  // namespace velmora::ui::gallery
