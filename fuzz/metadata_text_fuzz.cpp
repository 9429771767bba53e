// Fuzz harness of the text and metadata helpers that name carved files: XML text, dates in text,
// titles, UTF-16 and EXIF blocks. Byte 0 picks the helper, the rest is its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/formats/dated_names.h"
#include "engine/formats/image/tiff_structure.h"
#include "engine/formats/metadata_text.h"

namespace f = velmora::engine::formats;

// Runs one helper per input on the bytes after the first. An abort marks a result whose length the
// harness does not accept; other results are thrown away, so those calls only have to return. The
// low three bits of byte 0 choose the case, which leaves bit 3 free as a switch: 0x00 and 0x08
// both reach case 0, with false and with true.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t* p = data + 1;
    const std::size_t n = size - 1;
    const std::string_view text(reinterpret_cast<const char*>(p), n);
    switch (data[0] % 8) {
        case 0: {
            const std::wstring s = f::DecodeXmlText(text, (data[0] & 8) != 0);
            if (s.size() > n * 2 + 1) std::abort();
            break;
        }
        case 1: {
            // The first bytes, at most 15, become the second argument and the rest the first: with
            // n = 40 and p[0] = 97 the split is 97 % 16 = 1. An empty input skips the modulo,
            // which would divide by zero.
            const std::size_t split = n == 0 ? 0 : p[0] % (n < 16 ? n : 16);
            (void)f::FindXmlElementText(text.substr(split), text.substr(0, split));
            break;
        }
        case 2: {
            const std::wstring name = f::DatedNameFromText(L"IMG_", text);
            if (!name.empty() && name.size() != 19) std::abort();
            break;
        }
        case 3: {
            std::int64_t seconds = 0;
            (void)f::ParseTextDate(text, seconds);
            break;
        }
        case 4: {
            const std::wstring wide = f::Utf16ToWide(p, n, (data[0] & 8) != 0);
            if (f::NormalizeTitle(wide).size() > 101 || f::NormalizeMediaTitle(wide).size() > 101) std::abort();
            (void)f::JoinWithDash(wide.substr(0, wide.size() / 2), wide.substr(wide.size() / 2));
            break;
        }
        case 5:
            (void)velmora::engine::formats::image::ExifDateName(p, n);
            break;
        case 6: {
            f::image::TiffHeaderInfo info;
            (void)f::image::ProbeTiff(p, n, info);
            break;
        }
        // Only 7 arrives here.
        default:
            (void)f::Utf8ZToWide(p, n);
            (void)f::Latin1ToWide(p, n);
            break;
    }
    return 0;
}
