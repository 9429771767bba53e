// ISO 9660 disc images. The primary volume descriptor at byte 32 768 announces the image size
// (volume space size × logical block size); the parser re-checks the descriptor set up to its
// terminator and then counts bytes up to that size. The volume identifier names the carved file,
// taken from a Joliet descriptor when there is one.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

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
            if (!OnDescriptor(ByteView(sector_.data(), kSector))) return Stop();
        }
        if (terminated_) {
            const std::uint64_t take = std::min(total_ > consumed_ ? total_ - consumed_ : 0, count - at);
            consumed_ += take;
            if (consumed_ >= total_) {
                *fileLength = total_;
                return kComplete;
            }
        }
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
    std::uint64_t SalvageLength() const override {
        if (rejected_) return consumed_ > kSector ? consumed_ - kSector : 0;
        return consumed_ / kSector * kSector;
    }

private:
    bool OnDescriptor(ByteView d) {
        if (!IsDescriptor(d)) return false;
        if (descriptors_++ == 0) {
            if (PrimaryImageSize(d) != total_ || total_ == 0) return false;
            volumeName_ = VolumeName(d);
            return true;
        }
        if (IsJoliet(d) && !jolietRead_) {
            jolietRead_ = true;
            jolietName_ = NormalizeMediaTitle(Utf16ToWide(d.data + 40, 32, true));
        } else if (d.LoadU8(0) == kTerminator) {
            terminated_ = true;
            return true;
        }
        return descriptors_ < kMaxDescriptors;
    }

    std::uint8_t Stop() {
        rejected_ = true;
        return kReject;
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
