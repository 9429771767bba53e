// OneNote revision-store files: sections and tables of contents. The 1024-byte header states the
// file's length; after a close look at the header, a plain sized parser takes exactly that many
// bytes.
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/misc/sized_parser.h"

namespace velmora::engine::formats::document {
namespace {

constexpr std::uint64_t kHeaderBytes = 1024;
constexpr std::uint64_t kMaxOneNote = 0x80000000;
constexpr std::uint64_t kNil = ~std::uint64_t{0};
// GUIDs in the Windows byte order.
constexpr std::uint8_t kSection[16] = {0xE4, 0x52, 0x5C, 0x7B, 0x8C, 0xD8, 0xA7, 0x4D,
                                       0xAE, 0xB1, 0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3};
constexpr std::uint8_t kTableOfContents[16] = {0xA1, 0x2F, 0xFF, 0x43, 0xD9, 0xEF, 0x76, 0x4C,
                                               0x9E, 0xE2, 0x10, 0xEA, 0x57, 0x22, 0x76, 0x5F};
constexpr std::uint8_t kFileFormat[16] = {0x3F, 0xDD, 0x9A, 0x10, 0x1B, 0x91, 0xF5, 0x49,
                                          0xA5, 0xD0, 0x17, 0x91, 0xED, 0xC8, 0xAE, 0xD8};

// A file chunk reference (u64 position, u32 length) that lies inside the file.
bool ChunkReferenceFits(ByteView h, std::uint64_t at, std::uint64_t fileLength) {
    const std::uint64_t position = h.LoadU64Le(at);
    const std::uint64_t length = h.LoadU32Le(at + 8);
    if (position == kNil || position == 0) return length == 0;
    return position >= kHeaderBytes && position <= fileLength && fileLength - position >= length;
}

bool AllZero(ByteView h, std::uint64_t at, std::uint64_t count) {
    for (std::uint64_t k = 0; k < count; ++k) {
        if (h.data[at + k] != 0) return false;
    }
    return true;
}

class OneNoteModule final : public carve::IFormatModule {
public:
    OneNoteModule() : d_("one", {"one", "onetoc2"}, 1024, 1024, 2ull << 30) {
        d_.signatures = {{0, std::vector<std::uint8_t>(kSection, kSection + 16)},
                         {0, std::vector<std::uint8_t>(kTableOfContents, kTableOfContents + 16)}};
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView h(data, length);
        if (h.length < 300) return false;
        const bool section = std::memcmp(data, kSection, 16) == 0;
        if (!section && std::memcmp(data, kTableOfContents, 16) != 0) return false;
        if (!AllZero(h, 32, 16) || std::memcmp(data + 48, kFileFormat, 16) != 0) return false;
        const std::uint64_t fileLength = h.LoadU64Le(196);
        if (fileLength < kHeaderBytes || fileLength > kMaxOneNote) return false;
        for (const std::uint64_t at : {148, 160, 172, 184}) {
            if (!ChunkReferenceFits(h, at, fileLength)) return false;
        }
        if (h.length >= kHeaderBytes && !AllZero(h, 296, 728)) return false;
        match.size = fileLength;
        match.score = 98;
        if (!section) match.extension = "onetoc2";
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch& match) const override {
        if (match.size == 0) return nullptr;
        return std::make_unique<misc::SizedParser>(match.size);
    }

private:
    carve::FormatDescriptor d_;
};

const OneNoteModule oneNoteModule;
const carve::FormatRegistration oneNoteModuleRegistration(&oneNoteModule);

}  // namespace
}  // namespace velmora::engine::formats::document
