// PDF documents and Illustrator files (PDF with private data). The header check wants the version
// line; the parser (pdf_parser.h) finds where the document ends.
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/carve/format_registry.h"
#include "engine/formats/document/pdf_parser.h"

namespace velmora::engine::formats {
namespace {

constexpr std::uint64_t kObjectSearchEnd = 1024;

bool IsDigit(std::uint8_t b) { return b >= '0' && b <= '9'; }

// "12 0 obj" near the start: an indirect-object header that makes the candidate surer.
bool ObjectHeaderNearStart(const std::uint8_t* data, std::uint64_t length) {
    for (std::uint64_t p = 8; p < kObjectSearchEnd && p + 4 <= length; ++p) {
        if (data[p] == ' ' && data[p + 1] == 'o' && data[p + 2] == 'b' && data[p + 3] == 'j' && IsDigit(data[p - 1]) &&
            data[p - 2] == ' ' && IsDigit(data[p - 3])) {
            return true;
        }
    }
    return false;
}

class PdfModule final : public carve::IFormatModule {
public:
    PdfModule() : d_("pdf", {"pdf", "ai"}, 1024, 64, 4ull << 30) { d_.signatures = {{0, {'%', 'P', 'D', 'F', '-'}}}; }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        if (length < 9 || std::memcmp(data, "%PDF-", 5) != 0) return false;
        if ((data[5] != '1' && data[5] != '2') || data[6] != '.' || !IsDigit(data[7])) return false;
        std::uint64_t at = 8;
        while (at < 16 && at < length && (data[at] == ' ' || data[at] == '\t')) ++at;
        if (at >= length || (data[at] != '\r' && data[at] != '\n')) return false;
        match.score = ObjectHeaderNearStart(data, length) ? 90 : 80;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<pdf::PdfParser>(d_.maxSize);
    }

private:
    carve::FormatDescriptor d_;
};

const PdfModule pdfModule;
const carve::FormatRegistration pdfModuleRegistration(&pdfModule);

}  // namespace
}  // namespace velmora::engine::formats
