#pragma once
// The tool-made ZIP archives and ZIP-based packages of the fixture folder (zip_archives.sh,
// zip_office.sh) with what the ZIP module must tell about each: the module tests and the carving
// tests share this table.
#include <cstdint>
#include <vector>

#include "engine/carve/format_module.h"

namespace velmora::test {

struct ZipSample {
    const char* file;  // path in the fixture folder
    const char* extension;
    engine::carve::FormatCategory category;  // document: the descriptor's, no override
    bool protectedMark;
    const wchar_t* name;     // the title or top folder; empty: none
    std::uint64_t skip = 0;  // bytes of a program stub before the archive
};

[[nodiscard]] const std::vector<ZipSample>& ZipSamples();

// The archive's bytes (without a stub); empty when the fixture is missing.
[[nodiscard]] std::vector<std::uint8_t> ZipSampleBytes(const ZipSample& sample);

}  // namespace velmora::test
