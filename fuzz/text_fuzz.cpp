// The text decoders see names and fields straight from disks: any bytes must decode without
// a crash, with the lengths the decoders promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "platform/unicode/utf.h"

namespace {

constexpr std::uint32_t kCodePages[] = {1, 437, 850, 1252, 1255, 1256, 10000, 28591, 932, 936, 949, 950, 65001, 1361};

void Require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::core;
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::uint8_t* bytes = data + 1;
    const std::size_t length = size - 1;
    const bool stop = (selector & 0x80) != 0;

    const std::wstring wide = Utf8BytesToWide(bytes, length, stop);
    Require(velmora::platform::Utf8ToWide(velmora::platform::WideToUtf8(wide)) == wide);  // our own output round-trips
    Require(ToLowerInvariant(wide).size() == wide.size());
    (void)TrimWide(wide);

    const std::wstring utf16 = Utf16LeToWide(bytes, length / 2, stop);
    Require(utf16.size() <= length / 2);

    const std::uint32_t codePage = kCodePages[selector % std::size(kCodePages)];
    const std::wstring decoded = CodePageToWide(bytes, length, codePage);
    Require(decoded.size() <= 2 * length);

    // The input as a format with its own pieces as arguments.
    const std::wstring_view half(wide.data(), wide.size() / 2);
    (void)FormatText(wide, {half, utf16, decoded});
    return 0;
}
