// Compound File Binary files (OLE2 structured storage): legacy Office documents, installer
// packages, Outlook messages and the other applications that share the container. The header
// check grades the 512-byte header with what the window shows of the FAT and the directory; the
// parser (cfb_parser.h) finds the exact length and the writing application.
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/carve/format_registry.h"
#include "engine/formats/document/cfb_parser.h"

namespace velmora::engine::formats {
namespace {

using cfb::CfbHeader;

class CfbModule final : public carve::IFormatModule {
public:
    CfbModule()
        : d_("cfb", {"doc", "xls", "ppt", "msi", "msp", "mst", "msg", "vsd", "pub", "docx", "db", "hwp", "wps", "xlr"},
             4096, 1536, 4ull << 30) {
        d_.signatures = {{0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}}};
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView window(data, length);
        const std::optional<CfbHeader> h = cfb::ParseCfbHeader(window);
        if (!h) return false;
        const std::uint64_t fat = h->headerArea + std::uint64_t{h->difat[0]} * h->sectorSize;
        if (window.Fits(fat, h->sectorSize)) {
            for (std::uint32_t k = 0; k < h->entriesPerSector; ++k) {
                if (!h->ValidEntry(window.LoadU32Le(fat + 4ull * k))) return false;
            }
            const std::size_t listed = std::min<std::size_t>(h->fatSectors, cfb::kHeaderDifat);
            for (std::size_t k = 0; k < listed; ++k) {
                const std::uint32_t s = h->difat[k];
                if (s < h->entriesPerSector && window.LoadU32Le(fat + 4ull * s) != cfb::kFatSector) return false;
            }
        }
        const std::uint64_t directory = h->headerArea + std::uint64_t{h->firstDirectory} * h->sectorSize;
        if (window.Fits(directory, 128)) {
            static const char16_t kRoot[] = u"Root Entry";
            if (window.LoadU8(directory + 66) != 5) return false;
            for (std::size_t k = 0; k < 11; ++k) {
                if (window.LoadU16Le(directory + 2 * k) != static_cast<std::uint16_t>(kRoot[k])) return false;
            }
            match.score = 95;
        } else {
            match.score = h->minorVersion3E ? 90 : 80;
        }
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<cfb::CfbParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const CfbModule cfbModule;
const carve::FormatRegistration cfbModuleRegistration(&cfbModule);

}  // namespace
}  // namespace velmora::engine::formats
