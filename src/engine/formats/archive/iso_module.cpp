// ISO 9660 disc images. The primary volume descriptor at byte 32 768 announces the image size
// (volume space size × logical block size); the parser re-checks the descriptor set up to its
// terminator, walks the directories, and counts the rest up to that size. The volume identifier
// names the carved file, taken from a Joliet descriptor when there is one.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/metadata_text.h"

namespace velmora::engine::formats::archive {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kSystemArea = 32768;
constexpr std::uint64_t kSector = 2048;
constexpr std::uint64_t kMinImage = 0x9000;
constexpr std::uint64_t kMaxImage = 0x2000000000;  // 128 GiB
constexpr std::uint32_t kMaxDescriptors = 64;
constexpr std::uint8_t kBootRecord = 0;
constexpr std::uint8_t kPrimary = 1;
constexpr std::uint8_t kSupplementary = 2;
constexpr std::uint8_t kTerminator = 255;

// A both-endian number: little-endian, then the same big-endian. False when the copies differ.
bool BothEndian32(ByteView v, std::uint64_t at, std::uint32_t& value) {
    value = v.LoadU32Le(at);
    return v.Fits(at, 8) && v.LoadU32Be(at + 4) == value;
}
bool BothEndian16(ByteView v, std::uint64_t at, std::uint16_t& value) {
    value = v.LoadU16Le(at);
    return v.Fits(at, 4) && v.LoadU16Be(at + 2) == value;
}

bool IsDescriptor(ByteView d) { return d.Matches(1, "CD001") && d.LoadU8(6) == 1; }

bool AllZero(ByteView d, std::uint64_t from) {
    for (std::uint64_t k = from; k < d.length; ++k) {
        if (d.LoadU8(k) != 0) return false;
    }
    return true;
}

// Whether a descriptor's rules reach its sector's end: a primary or supplementary descriptor ends
// in 653 reserved zero bytes, the set terminator and an El Torito boot record are zeros behind
// their few fields. Another kind of descriptor says nothing of the bytes it is given.
enum class DescriptorEnd : std::uint8_t { holds, broken, unknown };

DescriptorEnd CheckDescriptorEnd(ByteView d) {
    const std::uint8_t type = d.LoadU8(0);
    std::uint64_t zerosFrom = 0;
    if (type == kPrimary || type == kSupplementary) {
        zerosFrom = 1395;
    } else if (type == kTerminator) {
        zerosFrom = 7;
    } else if (type == kBootRecord && d.Matches(7, "EL TORITO SPECIFICATION")) {
        zerosFrom = 0x4B;  // behind the boot catalog's place
    } else {
        return DescriptorEnd::unknown;
    }
    return AllZero(d, zerosFrom) ? DescriptorEnd::holds : DescriptorEnd::broken;
}

// The image size a primary volume descriptor announces; 0 when it breaks a rule.
std::uint64_t PrimaryImageSize(ByteView d) {
    std::uint32_t blocks = 0;
    std::uint16_t setSize = 0;
    std::uint16_t sequence = 0;
    std::uint16_t blockSize = 0;
    std::uint32_t rootExtent = 0;
    if (d.LoadU8(0) != kPrimary || !IsDescriptor(d) || !BothEndian32(d, 80, blocks) || !BothEndian16(d, 120, setSize) ||
        !BothEndian16(d, 124, sequence) || !BothEndian16(d, 128, blockSize) || !BothEndian32(d, 158, rootExtent)) {
        return 0;
    }
    if (sequence == 0 || setSize == 0 || setSize < sequence) return 0;
    if (blockSize != 512 && blockSize != 1024 && blockSize != 2048) return 0;
    if (d.LoadU8(156) != 34 || (d.LoadU8(181) & 0x02) == 0 || d.LoadU8(881) != 1) return 0;
    if (rootExtent >= blocks) return 0;
    const std::uint64_t size = std::uint64_t{blocks} * blockSize;
    return size >= kMinImage && size <= kMaxImage ? size : 0;
}

std::wstring VolumeName(ByteView d) { return NormalizeMediaTitle(Latin1ToWide(d.data + 40, 32)); }

bool IsJoliet(ByteView d) {
    if (d.LoadU8(0) != kSupplementary || !d.Matches(88, "%/")) return false;
    const std::uint8_t level = d.LoadU8(90);
    return level == '@' || level == 'C' || level == 'E';
}

// What the directory walk keeps, bounded whatever the records say: the directories still to read,
// and the extents of the files they list.
constexpr std::size_t kMaxPendingDirectories = 65536;
constexpr std::size_t kMaxFiles = 262144;

// One directory record at `at` of a directory sector: false when it breaks a rule (its length,
// its both-endian fields, its name within it).
struct DirectoryRecord {
    std::uint64_t length = 0;  // of the record; 0: the rest of the sector is padding
    std::uint32_t extent = 0;  // logical block
    std::uint32_t size = 0;
    std::uint8_t xattr = 0;    // blocks of extended attributes before the data
    std::uint8_t flags = 0;
    bool interleaved = false;
    bool self = false;    // "."
    bool parent = false;  // ".."
};

bool ReadDirectoryRecord(ByteView sector, std::uint64_t at, DirectoryRecord& r) {
    r = DirectoryRecord{};
    r.length = sector.LoadU8(at);
    if (r.length == 0) return true;
    std::uint16_t sequence = 0;
    if (r.length < 34 || !sector.Fits(at, r.length) || !BothEndian32(sector, at + 2, r.extent) ||
        !BothEndian32(sector, at + 10, r.size) || !BothEndian16(sector, at + 28, sequence)) {
        return false;
    }
    const std::uint8_t nameLength = sector.LoadU8(at + 32);
    if (nameLength == 0 || 33u + nameLength > r.length) return false;
    r.xattr = sector.LoadU8(at + 1);
    r.flags = sector.LoadU8(at + 25);
    r.interleaved = sector.LoadU8(at + 26) != 0 || sector.LoadU8(at + 27) != 0;
    r.self = nameLength == 1 && sector.LoadU8(at + 33) == 0;
    r.parent = nameLength == 1 && sector.LoadU8(at + 33) == 1;
    return true;
}

// A UDF anchor volume descriptor pointer at the image's last sector (`sector` its number): tag
// identifier 2, the tag's checksum, its own location, and the CRC of what follows the tag.
bool IsUdfAnchor(ByteView d, std::uint64_t sector) {
    if (d.length < kSector || d.LoadU16Le(0) != 2 || d.LoadU8(5) != 0 || d.LoadU32Le(12) != sector) return false;
    std::uint8_t sum = 0;
    for (std::uint64_t k = 0; k < 16; ++k) {
        if (k != 4) sum = static_cast<std::uint8_t>(sum + d.LoadU8(k));
    }
    const std::uint64_t crcLength = d.LoadU16Le(10);
    if (sum != d.LoadU8(4) || crcLength < 16 || 16 + crcLength > kSector) return false;
    std::uint16_t crc = 0;  // CRC-16 of ITU-T V.41, as UDF's descriptor tags carry it
    for (std::uint64_t k = 16; k < 16 + crcLength; ++k) {
        crc = static_cast<std::uint16_t>(crc ^ (d.LoadU8(k) << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc == d.LoadU16Le(8);
}

// After the descriptor set the parser reads the directories its volume descriptors lead to, in the
// order the stream brings them, and the image's last sector; the rest, file data mostly, it passes
// over unchecked up to the image size. A directory sector whose records hold where its parent put
// it, and a UDF anchor at the image's end, vouch for all before them; one that does not hold is
// another file's, where the image was cut or written over. A file found whole inside the image is
// its own where a directory record names exactly its extent; the image may hold any other (a disc
// holds files of every kind, and UDF-only discs list theirs outside these directories).
class IsoParser final : public carve::IFormatParser {
public:
    explicit IsoParser(std::uint64_t total) : total_(total) {}

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (data == nullptr) count = 0;
        std::uint64_t at = 0;
        while (at < count && !terminated_) {
            if (consumed_ < kSystemArea) {
                const std::uint64_t skip = std::min(kSystemArea - consumed_, count - at);
                consumed_ += skip;
                at += skip;
                continue;
            }
            const std::uint64_t take = std::min(kSector - fill_, count - at);
            std::copy(data + at, data + at + take, sector_.begin() + static_cast<std::ptrdiff_t>(fill_));
            fill_ += take;
            consumed_ += take;
            at += take;
            if (fill_ < kSector) break;
            fill_ = 0;
            const ByteView descriptor(sector_.data(), kSector);
            if (!OnDescriptor(descriptor)) return Stop();
            // A descriptor taken whole on the word of its first bytes would take another file's
            // start with it where the image was cut inside its sector.
            const DescriptorEnd end = CheckDescriptorEnd(descriptor);
            if (end == DescriptorEnd::broken) return Stop();
            if (end == DescriptorEnd::holds) VouchUntil(consumed_);
            if (terminated_) PlanNext();
        }
        while (at < count && terminated_ && consumed_ < total_) {
            if (gathering_) {
                const std::uint64_t take = std::min(gatherLength_ - fill_, count - at);
                std::copy(data + at, data + at + take, sector_.begin() + static_cast<std::ptrdiff_t>(fill_));
                fill_ += take;
                consumed_ += take;
                at += take;
                if (fill_ < gatherLength_) break;
                fill_ = 0;
                gathering_ = false;
                OnSector(ByteView(sector_.data(), gatherLength_));
                if (cut_) return Complete(cutAt_, fileLength);
            } else {
                const std::uint64_t take = std::min(stretchUntil_ - consumed_, count - at);
                consumed_ += take;
                at += take;
                if (consumed_ < stretchUntil_) break;
            }
            PlanNext();
        }
        if (terminated_ && consumed_ >= total_) return Complete(total_, fileLength);
        return kMore;
    }

    std::uint64_t Finish(std::uint64_t, carve::HeaderMatch& match) override {
        Describe(match);
        return 0;
    }
    void Describe(carve::HeaderMatch& match) override {
        const std::wstring& name = !jolietName_.empty() ? jolietName_ : volumeName_;
        if (!name.empty()) match.name = name;
    }
    // Rejected in its descriptor set: the descriptors whose rules reached their sectors' ends,
    // never the sector in which the image was cut.
    std::uint64_t SalvageLength() const override {
        if (rejected_) return std::min(vouched_, consumed_ > kSector ? consumed_ - kSector : 0);
        return consumed_ / kSector * kSector;
    }

    // A directory sector that did not hold where its parent put it is none of the image's: the
    // image ends before it, marked damaged.
    [[nodiscard]] bool SuspectsForeignData() const override { return cut_; }
    [[nodiscard]] std::uint64_t BreakOffset() const override { return cut_ ? cutAt_ : carve::kNoBreakOffset; }

    // The system area before the descriptors, and whatever lies between the directories and to
    // the image's last sector, are passed over without a look.
    carve::UncheckedStretch Unchecked() const override {
        if (!terminated_) {
            if (consumed_ < kSystemArea) return {0, kSystemArea};
            return {};
        }
        if (gathering_ || consumed_ >= total_ || stretchUntil_ <= consumed_) return {};
        return {stretchFrom_, stretchUntil_};
    }

    std::uint64_t VouchedUntil() const override { return vouched_; }

    carve::Holding Holds(std::uint64_t offset, std::uint64_t length, carve::FormatCategory) const override {
        const auto it = std::lower_bound(files_.begin(), files_.end(), std::make_pair(offset, length));
        return it != files_.end() && it->first == offset && it->second == length ? carve::Holding::yes
                                                                                  : carve::Holding::maybe;
    }

private:
    bool OnDescriptor(ByteView d) {
        if (!IsDescriptor(d)) return false;
        if (descriptors_++ == 0) {
            if (PrimaryImageSize(d) != total_ || total_ == 0) return false;
            volumeName_ = VolumeName(d);
            blockSize_ = d.LoadU16Le(128);
            AddRoot(d);
            return true;
        }
        if (IsJoliet(d) && !jolietRead_) {
            jolietRead_ = true;
            jolietName_ = NormalizeMediaTitle(Utf16ToWide(d.data + 40, 32, true));
            AddRoot(d);
        } else if (d.LoadU8(0) == kTerminator) {
            terminated_ = true;
            lastSector_ = total_ >= kSector ? total_ - kSector : 0;
            return true;
        }
        return descriptors_ < kMaxDescriptors;
    }

    // The root directory record of a volume descriptor, at 156.
    void AddRoot(ByteView d) {
        DirectoryRecord root;
        if (ReadDirectoryRecord(d.Sub(156, 34), 0, root) && root.length == 34) AddDirectory(root);
    }

    void AddDirectory(const DirectoryRecord& r) {
        const std::uint64_t start = std::uint64_t{r.extent} * blockSize_;
        if (r.size == 0 || start < consumed_ || start >= total_ || pending_.size() >= kMaxPendingDirectories) return;
        pending_.emplace(start, std::min<std::uint64_t>(r.size, total_ - start));
    }

    // Where the walk stands now decides what comes next: a sector to read (the next of the
    // directory being read, the first of the next directory, the last sector of the image), or a
    // stretch passed over up to it.
    void PlanNext() {
        if (consumed_ >= total_) return;
        if (directoryNext_ >= directoryEnd_) {
            directoryNext_ = directoryEnd_ = 0;
            while (!pending_.empty()) {
                const auto first = pending_.begin();
                const std::uint64_t start = first->first;
                const std::uint64_t length = first->second;
                pending_.erase(first);
                if (start < consumed_) continue;  // its place already passed
                directoryStart_ = directoryNext_ = start;
                directoryEnd_ = start + length;
                break;
            }
        }
        std::uint64_t next = total_;
        if (directoryNext_ < directoryEnd_) next = directoryNext_;
        if (lastSector_ >= consumed_ && !lastRead_) next = std::min(next, lastSector_);
        if (next > consumed_) {
            if (stretchUntil_ <= consumed_) stretchFrom_ = consumed_;
            stretchUntil_ = next;
            return;
        }
        gathering_ = true;
        gatherStart_ = consumed_;
        gatherLength_ = std::min(kSector, total_ - consumed_);
        stretchUntil_ = 0;
    }

    void OnSector(ByteView sector) {
        if (gatherStart_ == directoryNext_) {
            directoryNext_ += kSector;
            if (!ReadDirectorySector(sector, gatherStart_ == directoryStart_)) {
                cut_ = true;
                cutAt_ = gatherStart_;
                return;
            }
        }
        if (gatherStart_ == lastSector_) {
            lastRead_ = true;
            if (IsUdfAnchor(sector, lastSector_ / kSector)) VouchUntil(total_);
        }
    }

    // The records of one directory sector; the first of a directory begins with its own "." record.
    // True when every record holds and zeros fill the sector behind the last; a sector with one
    // record at least then vouches for all before.
    bool ReadDirectorySector(ByteView sector, bool first) {
        std::uint64_t at = 0;
        std::uint64_t records = 0;
        while (at < sector.length) {
            DirectoryRecord r;
            if (!ReadDirectoryRecord(sector, at, r)) return false;
            if (r.length == 0) {
                if (!AllZero(sector, at)) return false;
                break;
            }
            if (first && records == 0 &&
                (!r.self || std::uint64_t{r.extent} * blockSize_ != directoryStart_ || (r.flags & 2) == 0)) {
                return false;
            }
            ++records;
            at += r.length;
            if (r.self || r.parent) continue;
            if ((r.flags & 2) != 0) {
                AddDirectory(r);
            } else if (!r.interleaved && r.size != 0 && files_.size() < kMaxFiles) {
                const std::uint64_t start = (std::uint64_t{r.extent} + r.xattr) * blockSize_;
                if (start < total_ && r.size <= total_ - start) files_.emplace_back(start, r.size);
            }
        }
        if (first && records == 0) return false;
        if (records != 0) VouchUntil(gatherStart_ + sector.length);
        return true;
    }

    void VouchUntil(std::uint64_t end) { vouched_ = std::max(vouched_, end); }

    std::uint8_t Stop() {
        rejected_ = true;
        return kReject;
    }

    std::uint8_t Complete(std::uint64_t length, std::uint64_t* fileLength) {
        std::sort(files_.begin(), files_.end());
        *fileLength = length;
        return kComplete;
    }

    std::uint64_t total_ = 0;
    std::uint64_t consumed_ = 0;
    bool terminated_ = false;
    std::array<std::uint8_t, kSector> sector_{};
    std::uint64_t fill_ = 0;
    std::uint32_t descriptors_ = 0;
    bool rejected_ = false;
    bool jolietRead_ = false;
    std::wstring volumeName_;
    std::wstring jolietName_;
    std::uint64_t blockSize_ = kSector;
    // Directories to read, by their first byte: their length.
    std::map<std::uint64_t, std::uint64_t> pending_;
    std::uint64_t directoryStart_ = 0;
    std::uint64_t directoryNext_ = 0;  // its next sector to read
    std::uint64_t directoryEnd_ = 0;
    std::uint64_t lastSector_ = 0;
    bool lastRead_ = false;
    bool gathering_ = false;
    std::uint64_t gatherStart_ = 0;
    std::uint64_t gatherLength_ = 0;
    std::uint64_t stretchFrom_ = 0;
    std::uint64_t stretchUntil_ = 0;
    // Every file's data the directories name, (offset, length); sorted once the image is complete.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> files_;
    std::uint64_t vouched_ = 0;
    bool cut_ = false;
    std::uint64_t cutAt_ = 0;
};

class IsoModule final : public carve::IFormatModule {
public:
    IsoModule() {
        d_.name = "iso";
        d_.category = carve::FormatCategory::disk_image;
        d_.key = "formats.iso";
        d_.extensions = {"iso"};
        d_.signatures = {{32768, {0x01, 0x43, 0x44, 0x30, 0x30, 0x31, 0x01}}};
        d_.headerWindow = 34816;
        d_.minSize = 36864;
        d_.maxSize = 128ull << 30;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        if (length < kSystemArea + kSector) return false;
        const ByteView d(data + kSystemArea, kSector);
        const std::uint64_t size = PrimaryImageSize(d);
        if (size == 0) return false;
        match.size = size;
        match.score = 95;
        match.name = VolumeName(d);
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch& match) const override {
        return std::make_unique<IsoParser>(match.size);
    }

private:
    carve::FormatDescriptor d_;
};

const IsoModule isoModule;
const carve::FormatRegistration isoModuleRegistration(&isoModule);

}  // namespace
}  // namespace velmora::engine::formats::archive
