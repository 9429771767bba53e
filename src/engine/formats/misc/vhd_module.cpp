// Dynamic and differencing VHD files. The copy of the disk footer at offset 0 and the dynamic-disk
// header behind it are recognised; the block allocation table then tells where the last block
// (and any parent locator of a differencing disk) ends, and the real footer must stand right
// there. Fixed VHDs carry only a trailing footer and are left alone. The data blocks are passed over
// unchecked until that footer, with its cookie and checksum where the table says, proves them the
// disk's own.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/misc/window_capture.h"

namespace velmora::engine::formats::misc {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kFooterSize = 512;
constexpr std::uint64_t kDynamicHeaderSize = 1024;
constexpr std::uint64_t kHeaderBytes = kFooterSize + kDynamicHeaderSize;
constexpr std::uint64_t kMaxOffset = 0x20000000000ull;  // 2 TiB
constexpr std::uint32_t kUnallocated = 0xFFFFFFFFu;
constexpr unsigned kParentLocators = 8;

// Ones' complement of the byte sum, the checksum field itself left out.
std::uint32_t OnesComplementSum(ByteView v, std::uint64_t size, std::uint64_t checksumAt) {
    std::uint32_t sum = 0;
    for (std::uint64_t k = 0; k < size; ++k) {
        if (k < checksumAt || k >= checksumAt + 4) sum += v.LoadU8(k);
    }
    return ~sum;
}

// Disk footer: cookie, features bit 1, version 1.0, dynamic or differencing, checksum. The data
// offset (512) holds only for the copy at the start.
bool CheckFooter(ByteView f, bool atStart) {
    if (!f.Fits(0, kFooterSize) || !f.Matches(0, "conectix")) return false;
    if ((f.LoadU32Be(8) & 2) == 0 || f.LoadU32Be(12) != 0x00010000) return false;
    if (atStart && f.LoadU64Be(16) != kFooterSize) return false;
    const std::uint32_t type = f.LoadU32Be(60);
    if (type != 3 && type != 4) return false;
    return f.LoadU32Be(64) == OnesComplementSum(f, kFooterSize, 64);
}

struct DynamicHeader {
    std::uint64_t tableOffset = 0;
    std::uint32_t tableEntries = 0;
    std::uint32_t blockSize = 0;
    std::uint64_t locatorEnd = 0;  // end of the furthest parent-locator area, 0 for none
};

// A differencing disk keeps the parent's path in locator areas (dynamic header offset 576, eight
// 24-byte entries: code, data space, data length, reserved, data offset). Their space is in
// bytes where it covers the data length, else in sectors, as older writers had it.
bool ReadLocators(ByteView h, DynamicHeader& out) {
    for (unsigned i = 0; i < kParentLocators; ++i) {
        const std::uint64_t at = 576 + 24 * i;
        if (h.LoadU32Be(at) == 0) continue;
        const std::uint64_t space = h.LoadU32Be(at + 4);
        const std::uint64_t length = h.LoadU32Be(at + 8);
        const std::uint64_t offset = h.LoadU64Be(at + 16);
        const std::uint64_t bytes = space >= length ? space : space * kSector;
        if (offset > kMaxOffset || bytes > kMaxOffset - offset) return false;
        out.locatorEnd = std::max(out.locatorEnd, offset + bytes);
    }
    return true;
}

bool CheckDynamicHeader(ByteView h, DynamicHeader& out) {
    if (!h.Fits(0, kDynamicHeaderSize) || !h.Matches(0, "cxsparse")) return false;
    if (h.LoadU64Be(8) != ~std::uint64_t{0} || h.LoadU32Be(24) != 0x00010000) return false;
    const std::uint64_t table = h.LoadU64Be(16);
    if (table < kHeaderBytes || table % kSector != 0 || table > kMaxOffset) return false;
    const std::uint32_t entries = h.LoadU32Be(28);
    if (entries < 1 || entries > 0x1000000) return false;
    const std::uint32_t block = h.LoadU32Be(32);
    if (block < 512 || block > 0x10000000 || (block & (block - 1)) != 0) return false;
    if (h.LoadU32Be(36) != OnesComplementSum(h, kDynamicHeaderSize, 36)) return false;
    out.tableOffset = table;
    out.tableEntries = entries;
    out.blockSize = block;
    return ReadLocators(h, out);
}

std::uint64_t VhdRoundUp(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

class VhdParser final : public carve::IFormatParser {
public:
    ~VhdParser() override = default;

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (failed_) return kReject;
        const std::uint64_t o = position_;
        position_ += count;
        if (!headerRead_) {
            const std::uint64_t take = std::min<std::uint64_t>(count, kHeaderBytes - header_.size());
            header_.insert(header_.end(), data, data + take);
            if (header_.size() < kHeaderBytes) return kMore;
            if (!ReadHeader()) return Fail();
        }
        if (!tableDone_ && !ScanTable(o, data, count)) return Fail();
        if (!tableDone_) return kMore;
        if (!footer_.Armed()) footer_.Arm(end_, kFooterSize);
        footer_.Append(o, data, count);
        if (footer_.Missed()) return Fail();
        if (position_ < end_ + kFooterSize) return kMore;
        if (!footer_.IsComplete() || !CheckFooter(ByteView(footer_.Bytes()), false)) return Fail();
        fileLength_ = end_ + kFooterSize;
        vouched_ = fileLength_;
        *fileLength = fileLength_;
        return kComplete;
    }

    [[nodiscard]] std::uint64_t DeclaredSize() const override { return fileLength_; }

    // What lies between the headers and the allocation table, and the blocks up to the footer.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        if (!headerRead_ || failed_) return {};
        if (position_ < tableOffset_) return {kHeaderBytes, tableOffset_};
        if (tableDone_ && position_ >= tableEnd_ && position_ < end_) return {tableEnd_, end_};
        return {};
    }

    [[nodiscard]] std::uint64_t VouchedUntil() const override { return vouched_; }

private:
    std::uint8_t Fail() {
        failed_ = true;
        return kReject;
    }

    bool ReadHeader() {
        const ByteView h(header_);
        DynamicHeader dyn;
        if (!CheckFooter(h, true) || !CheckDynamicHeader(h.Sub(kFooterSize, kDynamicHeaderSize), dyn)) return false;
        tableOffset_ = dyn.tableOffset;
        tableEntries_ = dyn.tableEntries;
        blockSize_ = dyn.blockSize;
        blockStride_ = (blockSize_ / 4096 + 511) / 512 * 512 + blockSize_;
        tableEnd_ = tableOffset_ + 4ull * tableEntries_;
        end_ = std::max(VhdRoundUp(tableEnd_, kSector), dyn.locatorEnd);
        headerRead_ = true;
        header_.clear();
        header_.shrink_to_fit();
        return true;
    }

    // Table entries are taken only from the chunk bytes that cover [table offset, table end).
    bool ScanTable(std::uint64_t o, const std::uint8_t* data, std::uint64_t count) {
        const std::uint64_t from = std::max(o, tableOffset_);
        const std::uint64_t to = std::min(o + count, tableEnd_);
        for (std::uint64_t at = from; at < to; ++at) {
            entry_[entryBytes_++] = data[at - o];
            if (entryBytes_ < 4) continue;
            entryBytes_ = 0;
            const std::uint32_t sector = ByteView(entry_, 4).LoadU32Be(0);
            if (sector == kUnallocated) continue;
            const std::uint64_t start = std::uint64_t{sector} * kSector;
            if (start < tableEnd_) return false;
            if (start + blockStride_ > kMaxOffset) return false;
            end_ = std::max(end_, start + blockStride_);
        }
        if (o + count >= tableEnd_) tableDone_ = true;
        return true;
    }

    std::vector<std::uint8_t> header_;
    bool headerRead_ = false;
    std::uint64_t tableOffset_ = 0;
    std::uint32_t tableEntries_ = 0;
    std::uint32_t blockSize_ = 0;
    std::uint64_t blockStride_ = 0;
    std::uint64_t tableEnd_ = 0;
    std::uint64_t end_ = 0;
    bool tableDone_ = false;
    std::uint8_t entry_[4] = {};
    std::uint64_t entryBytes_ = 0;
    WindowCapture footer_;
    std::uint64_t position_ = 0;
    std::uint64_t fileLength_ = 0;
    std::uint64_t vouched_ = 0;
    bool failed_ = false;
};

class VhdModule final : public carve::IFormatModule {
public:
    VhdModule() {
        d_.name = "vhd";
        d_.category = carve::FormatCategory::disk_image;
        d_.key = "formats.vhd";
        d_.extensions = {"vhd", "avhd"};
        d_.signatures.push_back({0, {0x63, 0x6F, 0x6E, 0x65, 0x63, 0x74, 0x69, 0x78}});
        d_.headerWindow = 1536;
        d_.minSize = 2048;
        d_.maxSize = kMaxOffset;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView h(data, length);
        if (!CheckFooter(h, true)) return false;
        if (h.length >= kHeaderBytes) {
            DynamicHeader dyn;
            if (!CheckDynamicHeader(h.Sub(kFooterSize, kDynamicHeaderSize), dyn)) return false;
        }
        match.score = 98;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<VhdParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const VhdModule vhdModule;
const carve::FormatRegistration vhdModuleRegistration(&vhdModule);

}  // namespace
}  // namespace velmora::engine::formats::misc
