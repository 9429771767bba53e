// Text that reaches the toolkit's own parsers: sector numbers and offsets typed by the user
// (ParseNumber) and icon path texts (ParseIconPath). Neither may crash, hang or overflow.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ui/formatters.h"
#include "ui/icons.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)velmora::ui::ParseIconPath(bytes);
    std::wstring typed;
    for (std::size_t i = 0; i + 1 < size; i += 2) typed.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    std::uint64_t value = 0;
    (void)velmora::ui::ParseNumber(typed, &value);
    return 0;
}
