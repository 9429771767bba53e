// OneNote revision-store files: sections and tables of contents. The 1024-byte header states the
// file's length; after a close look at the header, a sized parser takes exactly that many bytes,
// passing over all after the header unchecked, and notes the files it stores whole (pictures,
// attachments), each framed by a header GUID with its length and a footer GUID.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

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

// FileDataStoreObject: {BDE316E7-2665-4511-A4C4-8D4D0B7A9EAC}, the data's length (u64), 12 zero
// bytes, the data, zeros to a multiple of 8, then {71FBA722-0F79-4A0B-BB13-899256426B24}.
constexpr std::uint8_t kDataHeader[16] = {0xE7, 0x16, 0xE3, 0xBD, 0x65, 0x26, 0x11, 0x45,
                                          0xA4, 0xC4, 0x8D, 0x4D, 0x0B, 0x7A, 0x9E, 0xAC};
constexpr std::uint8_t kDataFooter[16] = {0x22, 0xA7, 0xFB, 0x71, 0x79, 0x0F, 0x0B, 0x4A,
                                          0xBB, 0x13, 0x89, 0x92, 0x56, 0x42, 0x6B, 0x24};
constexpr std::uint64_t kDataHeaderBytes = 36;
constexpr std::size_t kMaxStored = 65536;  // stored files noted, for Holds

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

class OneNoteParser final : public misc::SizedParser {
public:
    explicit OneNoteParser(std::uint64_t knownSize) : SizedParser(knownSize) {}

    // All after the header is passed over unchecked.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        if (position_ >= KnownSize() || position_ < kHeaderBytes) return {};
        return {kHeaderBytes, KnownSize()};
    }
    // A file stored whole, its footer where its header's length says, is the section's own; any
    // other may be, or not.
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length, carve::FormatCategory) const override {
        for (const Stored& s : stored_) {
            if (s.confirmed && s.data == offset && s.length == length) return carve::Holding::yes;
        }
        return carve::Holding::maybe;
    }
    [[nodiscard]] std::unique_ptr<carve::IFormatParser> Clone() const override {
        return std::make_unique<OneNoteParser>(*this);
    }

protected:
    // Every position is looked at once, when 36 bytes follow it (or the file ends): the last 35
    // bytes of a chunk wait for the next.
    bool OnBytes(std::uint64_t offset, const std::uint8_t* data, std::uint64_t count) override {
        const std::uint64_t carried = tail_.size();
        const std::uint64_t total = carried + count;
        const bool last = offset + count >= KnownSize();
        const auto byteAt = [&](std::uint64_t i) { return i < carried ? tail_[i] : data[i - carried]; };
        std::array<std::uint8_t, kDataHeaderBytes> near{};
        for (std::uint64_t i = 0; i < total; ++i) {
            const std::uint64_t have = std::min<std::uint64_t>(kDataHeaderBytes, total - i);
            if (have < kDataHeaderBytes && !last) break;
            const std::uint8_t first = byteAt(i);
            if (first != kDataHeader[0] && first != kDataFooter[0]) continue;
            const std::uint8_t* p = nullptr;
            if (i >= carried) {
                p = data + (i - carried);
            } else {
                for (std::uint64_t j = 0; j < have; ++j) near[j] = byteAt(i + j);
                p = near.data();
            }
            Look(offset - carried + i, p, have);
        }
        const std::uint64_t keep = last ? 0 : std::min<std::uint64_t>(kDataHeaderBytes - 1, total);
        std::vector<std::uint8_t> tail;
        tail.reserve(keep);
        for (std::uint64_t i = total - keep; i < total; ++i) tail.push_back(byteAt(i));
        tail_.swap(tail);
        position_ = offset + count;
        return true;
    }

private:
    struct Stored {
        std::uint64_t data;
        std::uint64_t length;
        std::uint64_t footer;
        bool confirmed;
    };

    // `have` bytes at file offset `at`: a FileDataStoreObject's header, or a footer one expects.
    void Look(std::uint64_t at, const std::uint8_t* p, std::uint64_t have) {
        if (at < kHeaderBytes) return;
        if (have >= 16 && std::memcmp(p, kDataFooter, 16) == 0) {
            for (Stored& s : stored_) {
                if (s.footer == at) s.confirmed = true;
            }
            return;
        }
        if (have < kDataHeaderBytes || std::memcmp(p, kDataHeader, 16) != 0) return;
        const ByteView v(p, have);
        const std::uint64_t length = v.LoadU64Le(16);
        if (v.LoadU32Le(24) != 0 || v.LoadU64Le(28) != 0 || length == 0 || length > KnownSize()) return;
        const std::uint64_t data = at + kDataHeaderBytes;
        const std::uint64_t footer = data + (length + 7) / 8 * 8;
        if (footer > KnownSize() || stored_.size() >= kMaxStored) return;
        stored_.push_back({data, length, footer, false});
    }

    std::vector<std::uint8_t> tail_;  // the chunk before's last bytes, not looked at yet
    std::vector<Stored> stored_;
    std::uint64_t position_ = 0;
};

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
        return std::make_unique<OneNoteParser>(match.size);
    }

private:
    carve::FormatDescriptor d_;
};

const OneNoteModule oneNoteModule;
const carve::FormatRegistration oneNoteModuleRegistration(&oneNoteModule);

}  // namespace
}  // namespace velmora::engine::formats::document
