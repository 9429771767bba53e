// settings.ini comes from the user's disk: any text must parse, and what the program writes
// back must read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const velmora::app::SettingsData settings = velmora::app::ParseSettings(text);
    const velmora::app::SettingsData again = velmora::app::ParseSettings(velmora::app::SerialiseSettings(settings));
    if (!(again == settings)) std::abort();
    return 0;
}
