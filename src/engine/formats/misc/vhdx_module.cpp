// VHDX virtual disks. The file identifier is recognised; the end comes from the file's own
// structures: the log, every region of the region table, and the blocks the BAT marks present,
// the largest end rounded up to 1 MiB (the format allocates in whole MiB). Past its headers, region
// tables, metadata and BAT the parser checks nothing: the log and the blocks are passed over
// unchecked, and as the format has no trailer, nothing vouches for the blocks. A disk holds files
// of any kind in its blocks; a whole file found there is the disk's own where a FAT volume of the
// guest's disk names it there (guest_files.h), and elsewhere leaves the disk marked as possibly
// cut.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/misc/guest_files.h"
#include "engine/formats/misc/window_capture.h"
#include "engine/io/vdisk/vhdx_format.h"

namespace velmora::engine::formats::misc {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;
namespace vdisk = io::vdisk;

constexpr std::uint64_t kMiB = vdisk::kVhdxMiB;
constexpr std::uint64_t kHeaderPhase = 0x50000;  // identifier, both headers, both region tables
constexpr std::uint64_t kVhdxMaxOffset = 0x20000000000ull;  // 2 TiB
constexpr std::uint64_t kMaxMetadata = 0x400000;
constexpr std::uint64_t kMaxBat = 0x4000000;
constexpr std::uint32_t kMaxEntries = 2047;

std::uint64_t VhdxRoundUp(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

bool GuidAt(ByteView v, std::uint64_t at, const vdisk::GuidBytes16& guid) {
    return v.Fits(at, 16) && std::memcmp(v.data + at, guid.data(), 16) == 0;
}

// CRC-32C of the structure with its checksum field (at 4) taken as zero.
bool ChecksumHolds(ByteView v, std::uint64_t at, std::uint64_t size) {
    if (!v.Fits(at, size)) return false;
    const std::uint8_t zero[4] = {};
    std::uint32_t crc = core::Crc32c(v.data + at, 4, 0);
    crc = core::Crc32c(zero, 4, crc);
    crc = core::Crc32c(v.data + at + 8, size - 8, crc);
    return crc == v.LoadU32Le(at + 4);
}

bool CreatorIsText(ByteView v) {
    bool ended = false;
    for (std::uint64_t k = 0; k < 256; ++k) {
        const std::uint16_t unit = v.LoadU16Le(8 + 2 * k);
        if (unit == 0) {
            ended = true;
        } else if (ended || unit < 0x20) {
            return false;
        }
    }
    return true;
}

struct Region {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

class VhdxParser final : public carve::IFormatParser {
public:
    VhdxParser() { header_.Arm(0, kHeaderPhase); }
    ~VhdxParser() override = default;

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (failed_) return kReject;
        const std::uint64_t o = position_;
        position_ += count;
        if (header_.Armed()) {
            header_.Append(o, data, count);
            if (!header_.IsComplete()) return kMore;
            if (!ReadHeaderPhase()) return Fail();
        }
        if (finalEnd_ == 0) {
            metadata_.Append(o, data, count);
            bat_.Append(o, data, count);
            if (metadata_.Missed() || bat_.Missed()) return Fail();
            if (!metadata_.IsComplete() || !bat_.IsComplete()) return kMore;
            if (!ReadRegions()) return Fail();
        }
        guest_.Offer(o, data, count);
        if (position_ < finalEnd_) return kMore;
        fileLength_ = finalEnd_;
        *fileLength = fileLength_;
        return kComplete;
    }

    [[nodiscard]] std::uint64_t DeclaredSize() const override { return fileLength_; }

    // Between the structures the parser gathers (the header phase, the metadata and BAT regions):
    // the log, and once they are read the blocks up to the end.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        if (failed_ || header_.Armed() || position_ >= (finalEnd_ != 0 ? finalEnd_ : kVhdxMaxOffset)) return {};
        std::uint64_t from = kHeaderPhase;
        std::uint64_t until = finalEnd_;
        for (const Region& r : {metadataRegion_, batRegion_}) {
            const std::uint64_t end = r.offset + r.length;
            if (position_ >= r.offset && position_ < end) return {};  // being gathered
            if (end <= position_) from = std::max(from, end);
            if (r.offset > position_ && (until == 0 || r.offset < until)) until = r.offset;
        }
        if (until == 0) return {};
        return {from, until};
    }

    // The header phase (headers and region tables under their checksums) and the metadata region
    // (its table signature where the region table says) vouch for all before them.
    [[nodiscard]] std::uint64_t VouchedUntil() const override { return vouched_; }

    // A file a FAT volume of the guest's disk names where it stands in a block is the disk's own;
    // elsewhere the disk may hold any file, or may have been cut short before it.
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length,
                                       carve::FormatCategory) const override {
        return guest_.Names(offset, length) ? carve::Holding::yes : carve::Holding::maybe;
    }

private:
    std::uint8_t Fail() {
        failed_ = true;
        return kReject;
    }

    void Raise(std::uint64_t end) { largestEnd_ = std::max(largestEnd_, end); }

    bool ReadHeaderPhase() {
        const ByteView v(header_.Bytes());
        if (!v.Matches(0, "vhdxfile")) return false;
        const std::uint64_t head = CurrentHeader(v);
        if (head == 0 || v.LoadU16Le(head + 66) != 1) return false;
        const std::uint64_t logLength = v.LoadU32Le(head + 68);
        const std::uint64_t logOffset = v.LoadU64Le(head + 72);
        if (logLength != 0) {
            if (logOffset < kMiB || logOffset % kMiB != 0 || logOffset > kVhdxMaxOffset) return false;
            Raise(logOffset + logLength);
        }
        if (!ReadRegionTable(v)) return false;
        header_.Arm(0, 0);
        metadata_.Arm(metadataRegion_.offset, metadataRegion_.length);
        bat_.Arm(batRegion_.offset, batRegion_.length);
        return true;
    }

    // The valid header with the greater sequence number; the first when both are equal.
    static std::uint64_t CurrentHeader(ByteView v) {
        std::uint64_t best = 0;
        for (const std::uint64_t at : {vdisk::kVhdxHeader1Offset, vdisk::kVhdxHeader2Offset}) {
            if (!v.Matches(at, "head") || !ChecksumHolds(v, at, vdisk::kVhdxHeaderBytes)) continue;
            if (best == 0 || v.LoadU64Le(at + 8) > v.LoadU64Le(best + 8)) best = at;
        }
        return best;
    }

    bool ReadRegionTable(ByteView v) {
        std::uint64_t table = 0;
        for (const std::uint64_t at : {vdisk::kVhdxRegionTable1Offset, vdisk::kVhdxRegionTable2Offset}) {
            if (v.Matches(at, "regi") && ChecksumHolds(v, at, vdisk::kVhdxRegionTableBytes)) {
                table = at;
                break;
            }
        }
        if (table == 0) return false;
        const std::uint32_t count = v.LoadU32Le(table + 8);
        if (count < 1 || count > kMaxEntries) return false;
        const vdisk::VhdxGuids& guids = vdisk::KnownVhdxGuids();
        bool haveBat = false;
        bool haveMetadata = false;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t at = table + 16 + 32ull * i;
            Region r{v.LoadU64Le(at + 16), v.LoadU32Le(at + 24)};
            if (r.offset < kMiB || r.offset % kMiB != 0 || r.length == 0 || r.offset > kVhdxMaxOffset) return false;
            Raise(r.offset + r.length);
            if (GuidAt(v, at, guids.batRegion)) {
                batRegion_ = r;
                haveBat = true;
            } else if (GuidAt(v, at, guids.metadataRegion)) {
                metadataRegion_ = r;
                haveMetadata = true;
            } else if ((v.LoadU32Le(at + 28) & 1) != 0) {
                return false;
            }
        }
        if (!haveBat || !haveMetadata || metadataRegion_.length > kMaxMetadata || batRegion_.length > kMaxBat) return false;
        vouched_ = table + vdisk::kVhdxRegionTableBytes;
        return true;
    }

    struct DiskParameters {
        std::uint64_t blockSize = 0;
        std::uint64_t virtualSize = 0;
        std::uint64_t sectorSize = 0;
    };

    bool ReadMetadata(DiskParameters& p) const {
        const ByteView m(metadata_.Bytes());
        if (!m.Matches(0, "metadata")) return false;
        const std::uint64_t count = m.LoadU16Le(10);
        if (count < 1 || count > kMaxEntries || !m.Fits(0, 32 + 32 * count)) return false;
        const vdisk::VhdxGuids& guids = vdisk::KnownVhdxGuids();
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t at = 32 + 32 * i;
            const std::uint64_t offset = m.LoadU32Le(at + 16);
            const std::uint64_t length = m.LoadU32Le(at + 20);
            if (length == 0) continue;
            if (offset < 0x10000 || !m.Fits(offset, length)) return false;
            if (GuidAt(m, at, guids.fileParameters) && length >= 8) p.blockSize = m.LoadU32Le(offset);
            if (GuidAt(m, at, guids.virtualDiskSize) && length >= 8) p.virtualSize = m.LoadU64Le(offset);
            if (GuidAt(m, at, guids.logicalSectorSize) && length >= 4) p.sectorSize = m.LoadU32Le(offset);
        }
        const bool blockOk = p.blockSize >= kMiB && p.blockSize <= 0x10000000 && (p.blockSize & (p.blockSize - 1)) == 0;
        const bool sectorOk = p.sectorSize == 512 || p.sectorSize == 4096;
        return blockOk && sectorOk && p.virtualSize >= 1 && p.virtualSize <= 0x400000000000ull;
    }

    // Entries are read through the sector-bitmap entry of the last chunk that holds data blocks:
    // a differencing disk may keep its last bitmap block furthest into the file. Payload entries
    // past the disk's last block are padding and are not looked at. A block fully present holds
    // the guest's disk from its index on (one partly present leaves the rest to a parent).
    bool ScanBat(const DiskParameters& p) {
        const std::uint64_t ratio = (std::uint64_t{1} << 23) * p.sectorSize / p.blockSize;
        if (ratio == 0) return false;
        const std::uint64_t dataBlocks = (p.virtualSize + p.blockSize - 1) / p.blockSize;
        const std::uint64_t chunks = (dataBlocks + ratio - 1) / ratio;
        const std::uint64_t entries = std::min(chunks * (ratio + 1), std::uint64_t{batRegion_.length} / 8);
        const ByteView bat(bat_.Bytes());
        std::uint64_t payload = 0;
        for (std::uint64_t n = 1; n <= entries; ++n) {
            const std::uint64_t entry = bat.LoadU64Le(8 * (n - 1));
            const std::uint8_t state = entry & 7;
            const std::uint64_t offset = entry & ~std::uint64_t{0xFFFFF};
            if (n % (ratio + 1) == 0) {
                if (state == vdisk::kBlockFullyPresent) {
                    if (offset > kVhdxMaxOffset) return false;
                    Raise(offset + kMiB);
                }
                continue;
            }
            if (++payload > dataBlocks) continue;
            if (state == 4 || state == 5) return false;
            if (state == vdisk::kBlockFullyPresent || state == vdisk::kBlockPartiallyPresent) {
                if (offset == 0 || offset > kVhdxMaxOffset) return false;
                Raise(offset + p.blockSize);
                if (state == vdisk::kBlockFullyPresent) guest_.Name(offset, (payload - 1) * p.blockSize, p.blockSize);
            }
        }
        return true;
    }

    bool ReadRegions() {
        DiskParameters p;
        if (!ReadMetadata(p) || !ScanBat(p)) return false;
        vouched_ = std::max(vouched_, metadataRegion_.offset + metadataRegion_.length);
        const std::uint64_t end = VhdxRoundUp(largestEnd_, kMiB);
        if (end > kVhdxMaxOffset || end == 0) return false;
        finalEnd_ = end;
        metadata_.Arm(0, 0);
        bat_.Arm(0, 0);
        guest_.Seal();
        return true;
    }

    WindowCapture header_;
    WindowCapture metadata_;
    WindowCapture bat_;
    GuestFiles guest_;
    Region batRegion_;
    Region metadataRegion_;
    std::uint64_t largestEnd_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t finalEnd_ = 0;
    std::uint64_t fileLength_ = 0;
    std::uint64_t vouched_ = 0;
    bool failed_ = false;
};

class VhdxModule final : public carve::IFormatModule {
public:
    VhdxModule() {
        d_.name = "vhdx";
        d_.category = carve::FormatCategory::disk_image;
        d_.key = "formats.vhdx";
        d_.extensions = {"vhdx", "avhdx"};
        d_.signatures.push_back({0, {0x76, 0x68, 0x64, 0x78, 0x66, 0x69, 0x6C, 0x65}});
        d_.headerWindow = 520;
        d_.minSize = 4194304;
        d_.maxSize = kVhdxMaxOffset;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView h(data, length);
        if (h.length < 520 || !h.Matches(0, "vhdxfile") || !CreatorIsText(h)) return false;
        match.score = 80;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<VhdxParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const VhdxModule vhdxModule;
const carve::FormatRegistration vhdxModuleRegistration(&vhdxModule);

}  // namespace
}  // namespace velmora::engine::formats::misc
