// JPEG pictures (JFIF, EXIF, XMP and multi-picture files). The header check walks the segments
// inside its window and is accepted at once at a sound start of scan; the parser follows the
// whole file.
#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/image/jpeg/jpeg_parser.h"

namespace velmora::engine::formats::image {
namespace {

constexpr char kXmpNamespace[] = "http://ns.adobe.com/xap/1.0/";

// The gaps are C4 (Huffman tables), C8 (reserved) and CC (arithmetic conditioning), which share
// the range but start no frame.
bool IsFrame(std::uint8_t c) {
    return (c >= 0xC0 && c <= 0xC3) || (c >= 0xC5 && c <= 0xC7) || (c >= 0xC9 && c <= 0xCB) || (c >= 0xCD && c <= 0xCF);
}

// DHT payload: tables back to back, each ending inside it, the last exactly at its end.
bool HuffmanTablesFit(ByteView p) {
    if (p.length == 0) return false;
    std::uint64_t at = 0;
    while (at < p.length) {
        // A table opens with an id byte and 16 counts, one for each code length.
        if (p.length - at < 17) return false;
        const std::uint8_t id = p.LoadU8(at);
        if ((id >> 4) > 1 || (id & 15) > 3) return false;
        std::uint32_t total = 0;
        for (int i = 0; i < 16; ++i) total += p.LoadU8(at + 1 + i);
        // The counts add up to the number of symbol bytes that follow: 12 symbols make a table of
        // 17 + 12 = 29 bytes. The check above keeps the subtraction from wrapping.
        if (total > 256 || total > p.length - at - 17) return false;
        at += 17 + total;
    }
    return true;
}

// DQT payload: 8-bit (65-byte) or 16-bit (129-byte) tables back to back.
bool QuantTablesFit(ByteView p) {
    if (p.length == 0) return false;
    std::uint64_t at = 0;
    while (at < p.length) {
        const std::uint8_t id = p.LoadU8(at);
        if ((id >> 4) > 1 || (id & 15) > 3) return false;
        // The id byte plus 64 values of one or two bytes.
        const std::uint64_t size = (id >> 4) == 0 ? 65 : 129;
        if (size > p.length - at) return false;
        at += size;
    }
    return true;
}

bool FrameFits(std::uint8_t marker, ByteView p) {
    if (p.length < 6) return false;
    const std::uint8_t precision = p.LoadU8(0);
    const bool lossless = marker == 0xC3 || marker == 0xC7 || marker == 0xCB || marker == 0xCF;
    // Lossless frames allow 2 to 16 bits a sample, the others 8 or 12.
    if (lossless ? (precision < 2 || precision > 16) : (precision != 8 && precision != 12)) return false;
    const std::uint8_t components = p.LoadU8(5);
    // Bytes 3 and 4 are the width. The height before it is not tested, since JPEG lets it be 0 and
    // be given later by a DNL segment. Three components need exactly 6 + 9 = 15 bytes.
    return p.LoadU16Be(3) != 0 && components >= 1 && components <= 4 && p.length == 6u + 3u * components;
}

class JpegModule final : public carve::IFormatModule {
public:
    JpegModule() {
        d_.name = "jpg";
        d_.category = carve::FormatCategory::image;
        d_.key = "formats.jpg";
        d_.extensions = {"jpg", "jpeg", "jpe", "mpo"};
        d_.signatures = {{0, {0xFF, 0xD8, 0xFF}}};
        d_.headerWindow = 65536;
        d_.minSize = 128;
        d_.maxSize = 1ull << 30;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    // Walks from marker to marker until a start of scan, a fault or the window's end. A fault
    // refuses the file, while running out of window merely ends the walk with a lower score.
    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView w(data, length);
        if (length < 8 || !w.Matches(0, "\xFF\xD8\xFF")) return false;
        // Past the two start-of-image bytes; the third signature byte is already the first
        // marker's prefix.
        std::uint64_t pos = 2;
        int segments = 0;
        bool flagged = false;  // a frame, quantisation tables or recognised metadata
        bool frame = false;
        while (pos < length) {
            if (data[pos] != 0xFF) return false;
            while (pos < length && data[pos] == 0xFF) ++pos;
            if (pos >= length) break;
            const std::uint8_t code = data[pos];
            if (!IsAllowedJpegMarker(code, false)) return false;
            if (length - pos < 3) break;
            // The length counts its own two bytes, so less than 2 is impossible and would make the
            // payload length wrap.
            const std::uint16_t segmentLength = w.LoadU16Be(pos + 1);
            if (segmentLength < 2) return false;
            const std::uint64_t payloadStart = pos + 3;
            const std::uint64_t payloadLength = segmentLength - 2u;
            const ByteView payload = w.Sub(payloadStart, payloadLength);
            const std::uint64_t usable = payload.length;

            if (code == 0xE0 && usable >= 5 && payload.Matches(0, std::string_view("JFIF\0", 5))) {
                // Major version 1 and density units 0 to 2, tested when the window holds those
                // bytes.
                if (usable >= 8 && (payload.LoadU8(5) != 1 || payload.LoadU8(7) > 2)) return false;
                flagged = true;
            } else if (code == 0xE1 && usable >= 6 && payload.Matches(0, std::string_view("Exif\0\0", 6))) {
                // After the Exif tag must come a TIFF byte order mark, little-endian or
                // big-endian.
                if (usable >= 10 && !payload.Matches(6, std::string_view("II\x2A\0", 4)) &&
                    !payload.Matches(6, std::string_view("MM\0\x2A", 4))) {
                    return false;
                }
                flagged = true;
            } else if (code == 0xE1 && usable >= 29 &&
                       payload.Matches(0, std::string_view(kXmpNamespace, sizeof kXmpNamespace))) {
                flagged = true;
            }
            ++segments;
            // A payload cut by the window must not reach the checks below, which would take a
            // sound table for a broken one.
            if (usable < payloadLength) break;

            if (IsFrame(code)) {
                if (!FrameFits(code, payload)) return false;
                frame = flagged = true;
            } else if (code == 0xC4) {
                if (!HuffmanTablesFit(payload)) return false;
            } else if (code == 0xDB) {
                if (!QuantTablesFit(payload)) return false;
                flagged = true;
            } else if (code == 0xDD) {
                // Two length bytes and a two-byte restart interval.
                if (segmentLength != 4) return false;
            } else if (code == 0xDA) {
                const std::uint8_t count = payload.LoadU8(0);
                // A scan needs an earlier frame. Its payload is a count, two bytes per component
                // and three closing bytes, so three components take 10.
                if (!frame || usable == 0 || count < 1 || count > 4 || usable != 2u * count + 4u) return false;
                match.score = 90;
                return true;
            }
            // pos stands on the marker code: code at 3 with length 16 leads to 3 + 1 + 16 = 20,
            // the next 0xFF.
            pos = pos + 1 + segmentLength;
        }
        if (segments == 0) return false;
        // Reached when the window ended before a scan: 75 if something typical of JPEG was seen,
        // 55 if the markers merely chained.
        match.score = flagged ? 75 : 55;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<JpegParser>(d_.maxSize);
    }

private:
    carve::FormatDescriptor d_;
};

const JpegModule jpegModule;
// Must stay below jpegModule: objects in one source file are built in order of definition, so the
// module is complete when its address is registered.
const carve::FormatRegistration jpegModuleRegistration(&jpegModule);

}  // namespace
}  // namespace velmora::engine::formats::image
