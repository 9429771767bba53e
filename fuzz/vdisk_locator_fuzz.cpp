// Parent locators: the VHD locator text and the VHDX key-value table inside a metadata item.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/base/guid_text.h"
#include "engine/io/vdisk/vhd_format.h"
#include "engine/io/vdisk/vhdx_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::engine::io::vdisk;
    (void)DecodeVhdLocatorPath(kPlatformW2ru, data, size);
    (void)DecodeVhdLocatorPath(kPlatformW2ku, data, size);
    // A metadata region whose one item is a parent locator made of the input (type GUID set).
    const std::size_t itemLength = std::min<std::size_t>(size + 16, 1048576);
    std::vector<std::uint8_t> region(65536 + itemLength, 0);
    std::memcpy(region.data(), "metadata", 8);
    velmora::engine::StoreU16Le(region.data() + 10, 1);
    std::memcpy(region.data() + 32, KnownVhdxGuids().parentLocator.data(), 16);
    velmora::engine::StoreU32Le(region.data() + 48, 65536);
    velmora::engine::StoreU32Le(region.data() + 52, static_cast<std::uint32_t>(itemLength));
    std::memcpy(region.data() + 65536, KnownVhdxGuids().parentLocatorType.data(), 16);
    std::memcpy(region.data() + 65536 + 16, data, itemLength - 16);
    VhdxMetadata metadata;
    std::uint8_t code = 0;
    (void)ParseVhdxMetadata(region.data(), region.size(), metadata, code);
    std::uint8_t guid[16];
    for (const auto& [key, value] : metadata.locatorPairs) (void)velmora::engine::ParseGuid(value, guid);
    return 0;
}
