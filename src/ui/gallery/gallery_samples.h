#pragma once
// Made-up data of the widget gallery: a 2 TiB synthetic disk for the hex view, in-memory files for
// the preview pane, and the sample sectors, picture, text, binary file and sector map that the
// sections show. Every function is deterministic: the same call gives the same bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "ui/widgets/hex_data_source.h"
#include "ui/widgets/preview_pane.h"
#include "ui/widgets/sector_map.h"

namespace velmora::ui::gallery {

// A 2 TiB device whose bytes are computed from their offset; every seventh 16-byte row is zeros.
class BigDiskSource final : public HexDataSource {
public:
    static constexpr std::uint64_t kSize = std::uint64_t{1} << 41;
    [[nodiscard]] std::uint64_t Size() override { return kSize; }
    std::uint64_t Read(std::uint64_t offset, void* buffer, std::uint64_t length) override;
};

class MemoryPreviewSource final : public PreviewSource {
public:
    MemoryPreviewSource(std::wstring name, std::vector<std::uint8_t> bytes)
        : name_(std::move(name)), bytes_(std::move(bytes)) {}
    [[nodiscard]] std::uint64_t Size() override { return bytes_.size(); }
    std::uint64_t Read(std::uint64_t offset, void* buffer, std::uint64_t length) override;
    [[nodiscard]] std::wstring Name() override { return name_; }

private:
    std::wstring name_;
    std::vector<std::uint8_t> bytes_;
};

// One field of an NTFS boot sector as the compare table names it.
struct BootField {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    const char* key = "";
};

// The mixing rule of every filler byte.
[[nodiscard]] std::uint8_t SampleByte(std::uint64_t x);
void PutLittleEndian(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint64_t value, int count);
[[nodiscard]] std::vector<std::uint8_t> MakeSampleMbr();
// Variant 0: the boot sector; 1: its damaged backup (three fields differ).
[[nodiscard]] std::vector<std::uint8_t> MakeSampleNtfsBootSector(std::uint8_t variant);
[[nodiscard]] const std::vector<BootField>& BootSectorFields();
[[nodiscard]] std::wstring FieldValueText(const std::vector<std::uint8_t>& sector, const BootField& field);
// A 24-bit BMP of a landscape; an empty vector for sizes outside 1..8192.
[[nodiscard]] std::vector<std::uint8_t> MakeSampleBitmap(int width, int height);
// The same landscape as a baseline JPEG (quality 90), as a camera's picture would be stored.
[[nodiscard]] std::vector<std::uint8_t> MakeSampleJpeg(int width, int height);
[[nodiscard]] std::vector<std::uint8_t> MakeSampleText();
[[nodiscard]] std::vector<std::uint8_t> MakeSampleBlob();
// The runs of an imaging pass over a 120,127,488-sector disk that got `fraction` of the way.
[[nodiscard]] std::vector<SectorRun> MakeSampleSectorMap(double fraction);

}  // namespace velmora::ui::gallery
