// HEIC/HEIF and AVIF pictures: ISO base media files whose `meta` box locates the picture's items
// (`iloc`); the file is complete once the boxes reach the end of the furthest item. An AVIF
// sequence without `meta` is complete once it has a movie and its media data. The EXIF item names
// the file. The items' extents and types tell what a file found inside the media data is: one
// that is exactly an item, or the thumbnail the EXIF item's second directory places, is the
// picture's own; one inside coded picture data was written over a cut.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/image/bmff_parser.h"
#include "engine/formats/image/tiff_structure.h"
#include "engine/formats/media/stream_parser.h"

namespace velmora::engine::formats::image {
namespace {

constexpr std::uint64_t kMaxHeifSize = 1ull << 32;
constexpr std::uint64_t kMetaCapture = 4 * 1024 * 1024;
constexpr std::uint32_t kMaxChildren = 4096;
constexpr std::uint64_t kMaxIlocItems = 65536;
constexpr std::uint64_t kMaxExifWindow = 65536;
constexpr std::size_t kMaxItemWindows = 8;
// Extents kept from `meta` to answer what a file inside the media data is (a picture of a grid of
// tiles has a few dozen items; each question looks at every extent).
constexpr std::size_t kMaxExtents = 4096;
constexpr std::uint32_t kExifItem = FourCc("Exif");
constexpr std::uint32_t kJpegItem = FourCc("jpeg");
constexpr std::uint16_t kThumbnailOffsetTag = 0x0201;  // JPEGInterchangeFormat
constexpr std::uint16_t kThumbnailLengthTag = 0x0202;  // JPEGInterchangeFormatLength

constexpr std::uint32_t kHeifTopBoxes[] = {FourCc("meta"), FourCc("mdat"), FourCc("free"), FourCc("skip"),
                                           FourCc("uuid"), FourCc("moov"), FourCc("moof"), FourCc("mfra"),
                                           FourCc("wide"), FourCc("pdin"), FourCc("sidx"), FourCc("udta")};
constexpr std::uint32_t kHeicBrands[] = {FourCc("heic"), FourCc("heix"), FourCc("heim"), FourCc("heis"),
                                         FourCc("hevc"), FourCc("hevx"), FourCc("hevm"), FourCc("hevs")};

template <std::size_t N>
bool OneOf(std::uint32_t code, const std::uint32_t (&list)[N]) {
    return std::find(std::begin(list), std::end(list), code) != std::end(list);
}

bool Has(const std::vector<std::uint32_t>& brands, std::uint32_t brand) {
    return std::find(brands.begin(), brands.end(), brand) != brands.end();
}

struct IlocItem {
    std::uint32_t id = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct ItemType {
    std::uint32_t id = 0;
    std::uint32_t type = 0;
};

// Sequential big-endian reads over a byte view; a read past the end sets `overrun`.
struct Reader {
    ByteView v;
    std::uint64_t at = 0;
    bool overrun = false;

    std::uint64_t Read(std::uint64_t size) {
        if (size == 0) return 0;
        if (!v.Fits(at, size)) {
            overrun = true;
            return 0;
        }
        std::uint64_t value = 0;
        for (std::uint64_t k = 0; k < size; ++k) value = value << 8 | v.data[at + k];
        at += size;
        return value;
    }
};

bool IsFieldSize(std::uint64_t size) { return size == 0 || size == 4 || size == 8; }

// The items of an `iloc` payload (after its box header) and the end of the furthest extent;
// `allExtents` gets every extent of non-zero length, up to kMaxExtents.
void ReadIloc(const ByteView payload, std::vector<IlocItem>& items, std::vector<IlocItem>& allExtents,
              std::uint64_t& itemDataEnd) {
    Reader r{payload};
    const std::uint64_t version = r.Read(1);
    r.Read(3);
    if (version > 2 || payload.length < 8) return;
    const std::uint64_t sizes = r.Read(2);
    const std::uint64_t offsetSize = sizes >> 12 & 15;
    const std::uint64_t lengthSize = sizes >> 8 & 15;
    const std::uint64_t baseSize = sizes >> 4 & 15;
    const std::uint64_t indexSize = version >= 1 ? sizes & 15 : 0;
    if (!IsFieldSize(offsetSize) || !IsFieldSize(lengthSize) || !IsFieldSize(baseSize) || !IsFieldSize(indexSize)) {
        return;
    }
    const std::uint64_t count = r.Read(version < 2 ? 2 : 4);
    std::uint64_t end = 0;
    for (std::uint64_t i = 0; i < count && i < kMaxIlocItems && !r.overrun; ++i) {
        IlocItem item;
        item.id = static_cast<std::uint32_t>(r.Read(version < 2 ? 2 : 4));
        const std::uint64_t method = version >= 1 ? r.Read(2) & 15 : 0;
        r.Read(2);  // data reference index
        const std::uint64_t base = r.Read(baseSize);
        const std::uint64_t extents = r.Read(2);
        if (r.overrun) break;
        const std::uint64_t extentSize = indexSize + offsetSize + lengthSize;
        if (!r.v.Fits(r.at, extents * extentSize)) break;
        if (extentSize == 0) {
            // Zero-width extents: all of them sit at the base offset with no length.
            if (method == 0 && extents > 0) item.offset = base;
        }
        for (std::uint64_t e = 0; e < extents && extentSize != 0; ++e) {
            r.Read(indexSize);
            const std::uint64_t offset = r.Read(offsetSize);
            const std::uint64_t length = r.Read(lengthSize);
            if (method != 0 || offset > ~std::uint64_t{0} - base || length > ~std::uint64_t{0} - base - offset) continue;
            if (e == 0) {
                item.offset = base + offset;
                item.length = length;
            }
            if (length != 0) end = std::max(end, base + offset + length);
            if (length != 0 && allExtents.size() < kMaxExtents) allExtents.push_back({item.id, base + offset, length});
        }
        items.push_back(item);
    }
    itemDataEnd = end;
}

// The item IDs and types of the entries of an `iinf` payload (version 2 and later).
void ReadIinf(const ByteView payload, std::vector<ItemType>& types) {
    const std::uint64_t start = payload.LoadU8(0) == 0 ? 6 : 8;
    ByteView rest = payload.Sub(start, payload.length);
    for (std::uint32_t n = 0; n < kMaxChildren && rest.length >= 8; ++n) {
        BoxHeader h;
        if (!ReadBoxHeader(rest.data, rest.length, h)) return;
        const std::uint64_t size = h.size == 0 ? rest.length : h.size;
        if (size > rest.length) return;
        const ByteView entry = rest.Sub(h.headerSize, size - h.headerSize);
        const std::uint8_t version = entry.LoadU8(0);
        if (h.type == FourCc("infe") && version >= 2) {
            const bool wide = version > 2;
            const std::uint64_t typeAt = wide ? 10 : 8;
            if (entry.Fits(typeAt, 4)) {
                types.push_back({wide ? entry.LoadU32Be(4) : entry.LoadU16Be(4), entry.LoadU32Be(typeAt)});
            }
        }
        rest = rest.Sub(size, rest.length);
    }
}

// The extent of the JPEG thumbnail an EXIF block's second directory (IFD1) places, as offsets
// from the TIFF header; false when it names none.
bool ExifThumbnail(ByteView tiff, std::uint64_t& offset, std::uint64_t& length) {
    TiffHeader header;
    std::uint64_t ifd = 0;
    std::uint64_t headerSize = 0;
    if (!ParseTiffHeader(tiff.data, tiff.length, header, ifd, headerSize) || header.bigTiff) return false;
    std::vector<TiffEntry> entries;
    std::uint64_t next = 0;
    if (ifd >= tiff.length || !ReadTiffIfd(tiff.data + ifd, tiff.length - ifd, header, 512, entries, next)) return false;
    if (next == 0 || next >= tiff.length || !ReadTiffIfd(tiff.data + next, tiff.length - next, header, 512, entries, next)) {
        return false;
    }
    offset = 0;
    length = 0;
    for (const TiffEntry& e : entries) {
        if (!e.isInline || e.count != 1) continue;
        const std::uint64_t value = TiffValueAt(e.raw, sizeof e.raw, e.type, 0, header.littleEndian);
        if (e.tag == kThumbnailOffsetTag) offset = value;
        if (e.tag == kThumbnailLengthTag) length = value;
    }
    return offset != 0 && length != 0;
}

class HeicParser final : public BmffParser {
public:
    HeicParser(std::uint64_t maxSize, bool avifRule) : BmffParser(maxSize), avifRule_(avifRule) {}

protected:
    bool IsKnownTopBox(std::uint32_t type) const override { return OneOf(type, kHeifTopBoxes); }

    std::uint64_t CaptureLimit(std::uint32_t type, std::uint64_t) const override {
        return type == FourCc("meta") ? kMetaCapture : 0;
    }

    void OnBox(std::uint32_t type, std::uint64_t, std::uint64_t, const std::vector<std::uint8_t>& payload) override {
        if (type == FourCc("mdat")) mediaDataSeen_ = true;
        if (type == FourCc("moov")) movieSeen_ = true;
        if (type != FourCc("meta") || metaSeen_ || payload.size() <= 3) return;
        metaSeen_ = true;
        ReadMeta(ByteView(payload.data(), payload.size()));
    }

    bool IsComplete(std::uint64_t end) const override {
        if (avifRule_ && !metaSeen_) return movieSeen_ && mediaDataSeen_;
        return metaSeen_ && end >= itemDataEnd_;
    }

    std::uint64_t OpenEndedBoxEnd(std::uint64_t start, std::uint64_t) const override {
        return metaSeen_ && start < itemDataEnd_ ? itemDataEnd_ : 0;
    }

    void OnItemData(std::uint64_t start, const std::vector<std::uint8_t>& bytes) override {
        const ByteView v(bytes.data(), bytes.size());
        if (bytes.size() < 8) return;
        const std::uint64_t tiff = 4 + std::uint64_t{v.LoadU32Be(0)};
        if (tiff >= bytes.size()) return;
        title_ = ExifDateName(bytes.data() + tiff, bytes.size() - tiff);
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        // The window starts at the item, a few MiB at most into the file: no sum can wrap.
        if (ExifThumbnail(v.Sub(tiff, v.length), offset, length) && offset <= kMaxHeifSize && length <= kMaxHeifSize) {
            thumbnailAt_ = start + tiff + offset;
            thumbnailLength_ = length;
        }
    }

public:
    // A file that is exactly one of the picture's items (a JPEG-coded item), or the thumbnail the
    // EXIF block places, is the picture's own; a picture inside the EXIF item may be a thumbnail
    // its block does not name; coded picture data, and what lies outside every item, hold nothing.
    // A sequence without items (AVIF's movie form) is judged as frames.
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length,
                                       carve::FormatCategory category) const override {
        if (thumbnailLength_ != 0 && offset == thumbnailAt_ && length == thumbnailLength_) return carve::Holding::yes;
        if (!metaSeen_) return media::FramesHold(category);
        for (const IlocItem& e : extents_) {
            if (e.offset == offset && e.length == length) return carve::Holding::yes;
        }
        for (const IlocItem& e : extents_) {
            if (offset < e.offset || offset - e.offset >= e.length) continue;
            const std::uint32_t type = TypeOf(e.id);
            return type == kExifItem || type == kJpegItem ? media::FramesHold(category) : carve::Holding::no;
        }
        // Past the extents kept, an item may still hold it.
        return extents_.size() >= kMaxExtents ? carve::Holding::maybe : carve::Holding::no;
    }

protected:

    void FillDescription(carve::HeaderMatch& match) override {
        if (match.name.empty()) match.name = title_;
    }

private:
    [[nodiscard]] std::uint32_t TypeOf(std::uint32_t id) const {
        for (const ItemType& t : types_) {
            if (t.id == id) return t.type;
        }
        return 0;
    }

    void ReadMeta(const ByteView meta) {
        std::vector<IlocItem> items;
        bool typesRead = false;
        ByteView rest = meta.Sub(4, meta.length);
        for (std::uint32_t n = 0; n < kMaxChildren && rest.length >= 8; ++n) {
            BoxHeader h;
            if (!ReadBoxHeader(rest.data, rest.length, h)) break;
            const std::uint64_t size = h.size == 0 ? rest.length : h.size;
            if (size > rest.length) break;
            const ByteView child = rest.Sub(h.headerSize, size - h.headerSize);
            if (h.type == FourCc("iloc")) ReadIloc(child, items, extents_, itemDataEnd_);
            if (h.type == FourCc("iinf") && !typesRead) {
                ReadIinf(child, types_);
                typesRead = true;
            }
            rest = rest.Sub(size, rest.length);
        }
        const auto exif = std::find_if(types_.begin(), types_.end(), [](const ItemType& t) { return t.type == kExifItem; });
        if (exif == types_.end()) return;
        const std::uint32_t exifItem = exif->id;
        for (const IlocItem& item : items) {
            if (item.id != exifItem || item.length <= 4) continue;
            if (item.offset >= Position() && ItemWindowCount() < kMaxItemWindows) {
                AddItemWindow(item.offset, std::min(item.length, kMaxExifWindow));
            }
            break;
        }
    }

    bool avifRule_;
    bool metaSeen_ = false;
    bool mediaDataSeen_ = false;
    bool movieSeen_ = false;
    std::uint64_t itemDataEnd_ = 0;
    std::uint64_t thumbnailAt_ = 0;
    std::uint64_t thumbnailLength_ = 0;
    std::vector<IlocItem> extents_;
    std::vector<ItemType> types_;
    std::wstring title_;
};

// Scores a window whose ftyp passed: 85, 88 when the next box is a plausible top-level box, 92
// when it is a picture's `meta`; 0 refuses.
std::uint8_t ScoreAfterFtyp(const ByteView v, std::uint64_t ftypSize) {
    if (!v.Fits(ftypSize, 8)) return 85;
    BoxHeader h;
    if (!ReadBoxHeader(v.data + ftypSize, v.length - ftypSize, h)) return 0;
    if (!OneOf(h.type, kHeifTopBoxes)) return 0;
    // An 8-byte `free` is an empty box; 9..11 bytes hold no box a picture uses.
    if (h.size >= 9 && h.size <= 11) return 0;
    std::uint8_t score = 88;
    if (h.type == FourCc("meta") && (!v.Fits(ftypSize + 8, 1) || v.LoadU8(ftypSize + 8) == 0) &&
        v.LoadU32Be(ftypSize + 16) == FourCc("hdlr") && v.LoadU32Be(ftypSize + 28) == FourCc("pict")) {
        score = 92;
    }
    return score;
}

carve::FormatDescriptor HeifDescriptor(const char* name, std::vector<std::string> extensions) {
    carve::FormatDescriptor d;
    d.name = name;
    d.category = carve::FormatCategory::image;
    d.key = std::string("formats.") + name;
    d.extensions = std::move(extensions);
    d.signatures = {{4, {'f', 't', 'y', 'p'}}};
    d.headerWindow = 4096;
    d.minSize = 100;
    d.maxSize = kMaxHeifSize;
    return d;
}

class AvifModule final : public carve::IFormatModule {
public:
    AvifModule() : d_(HeifDescriptor("avif", {"avif"})) {}

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        FtypInfo ftyp;
        if (!ParseFtyp(data, length, ftyp)) return false;
        const bool avifMajor = ftyp.major == FourCc("avif") || ftyp.major == FourCc("avis");
        if (!avifMajor) {
            if (ftyp.major != FourCc("mif1") && ftyp.major != FourCc("msf1") && ftyp.major != FourCc("miaf")) {
                return false;
            }
            if (!Has(ftyp.compatible, FourCc("avif")) && !Has(ftyp.compatible, FourCc("avis"))) return false;
            for (const std::uint32_t brand : ftyp.compatible) {
                if (OneOf(brand, kHeicBrands)) return false;
            }
        }
        const std::uint8_t score = ScoreAfterFtyp(ByteView(data, length), ftyp.size);
        if (score == 0) return false;
        match.score = score;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<HeicParser>(d_.maxSize, true);
    }

private:
    carve::FormatDescriptor d_;
};

class HeicModule final : public carve::IFormatModule {
public:
    HeicModule() : d_(HeifDescriptor("heic", {"heic", "heif"})) {}

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        FtypInfo ftyp;
        if (!ParseFtyp(data, length, ftyp)) return false;
        if (ftyp.major == FourCc("avif") || ftyp.major == FourCc("avis") || ftyp.major == FourCc("crx ")) return false;
        bool hevc = OneOf(ftyp.major, kHeicBrands);
        for (const std::uint32_t brand : ftyp.compatible) hevc = hevc || OneOf(brand, kHeicBrands);
        if (!hevc && (Has(ftyp.compatible, FourCc("avif")) || Has(ftyp.compatible, FourCc("avis")))) return false;
        bool generic = false;
        if (OneOf(ftyp.major, kHeicBrands)) {
            // HEVC-coded HEIF.
        } else if (ftyp.major == FourCc("mif1") || ftyp.major == FourCc("msf1")) {
            generic = !hevc;
        } else if (!hevc || (!Has(ftyp.compatible, FourCc("mif1")) && !Has(ftyp.compatible, FourCc("msf1")))) {
            return false;
        }
        const std::uint8_t score = ScoreAfterFtyp(ByteView(data, length), ftyp.size);
        if (score == 0) return false;
        match.score = score;
        if (generic) match.extension = "heif";
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<HeicParser>(d_.maxSize, false);
    }

private:
    carve::FormatDescriptor d_;
};

const AvifModule avifModule;
const HeicModule heicModule;
const carve::FormatRegistration avifRegistration(&avifModule);
const carve::FormatRegistration heicRegistration(&heicModule);

}  // namespace
}  // namespace velmora::engine::formats::image
