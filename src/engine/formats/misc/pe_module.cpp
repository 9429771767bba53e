// Windows portable-executable images (programs, libraries, drivers, EFI images). An image does
// not store its length, so it is rebuilt from what the format places after the headers: the
// sections' raw data, the certificate table, debug data right behind the image, the COFF symbol
// and string tables, and an archive appended by a self-extracting installer (the overlay).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/archive/rar/rar_block_walker.h"
#include "engine/formats/archive/seven_zip/seven_zip_start_header.h"
#include "engine/formats/archive/zip/zip_record_walker.h"
#include "engine/formats/misc/pe_layout.h"
#include "engine/formats/misc/pe_version.h"

namespace velmora::engine::formats::misc {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kMaxResourceWindow = 0x100000;
constexpr std::uint64_t kDebugEntry = 28;
constexpr std::uint64_t kMaxDebugEntries = 64;
constexpr std::uint64_t kMaxStringTable = 0x4000000;
constexpr std::uint64_t kOverlayLimit = 65600;
constexpr std::uint64_t kMarkerSearchLimit = 65536;
constexpr std::string_view kInstallEnd = ";!@InstallEnd@!";
constexpr std::uint8_t kSevenZipSignature[4] = {0x37, 0x7A, 0xBC, 0xAF};

std::uint64_t PeRoundUp(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

// A region of the candidate the parser wants to see. Unlike a plain window capture, one whose
// next byte the stream has already passed is simply given up.
struct PeWindow {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> bytes;
    bool checked = false;

    void Arm(std::uint64_t at, std::uint64_t length) {
        start = at;
        size = length;
        bytes.clear();
    }
    [[nodiscard]] bool Complete() const { return size != 0 && bytes.size() == size; }

    void Append(std::uint64_t chunkOffset, const std::uint8_t* data, std::uint64_t length) {
        if (size == 0 || bytes.size() >= size) return;
        const std::uint64_t next = start + bytes.size();
        if (next < chunkOffset) {
            Arm(0, 0);
            return;
        }
        const std::uint64_t skip = next - chunkOffset;
        if (skip >= length) return;
        const std::uint64_t take = std::min(length - skip, size - bytes.size());
        bytes.insert(bytes.end(), data + skip, data + skip + take);
    }
};

enum class OverlayKind : std::uint8_t { undecided = 0, none = 1, sized = 2, zip = 3, rar = 4 };

class PeParser final : public carve::IFormatParser {
public:
    ~PeParser() override = default;

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (failed_) return kReject;
        if (analysed_) {
            const std::uint64_t a = position_;
            position_ += count;
            return Advance(a, data, count, fileLength);
        }
        const std::uint64_t take = std::min<std::uint64_t>(count, kPeHeaderLimit - header_.size());
        header_.insert(header_.end(), data, data + take);
        const std::uint8_t answer = ParsePeHeaders(header_.data(), header_.size(), layout_);
        if (answer == PeHeaders::kNotImage) return Fail();
        if (answer == PeHeaders::kNeedMore) {
            if (header_.size() >= kPeHeaderLimit) return Fail();
            position_ += take;
            return kMore;
        }
        ArmWindows();
        analysed_ = true;
        const std::vector<std::uint8_t> buffered = std::move(header_);
        header_ = {};
        position_ = headerEnd_ = buffered.size();
        const std::uint8_t first = Advance(0, buffered.data(), buffered.size(), fileLength);
        if (first != kMore || take == count) return first;
        const std::uint64_t a = position_;
        position_ += count - take;
        return Advance(a, data + take, count - take, fileLength);
    }

    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override {
        if (!analysed_ || failed_) return 0;
        Describe(match);
        if (certificateLast_) return fed >= end_ ? end_ : 0;
        return overlayStarted_ ? overlayStart_ : 0;
    }

    // Past its headers an image's sections (and an archive behind it that states its size) are
    // passed over up to their stated end: only the windows the parser checks can refuse a byte,
    // or move the end.
    carve::UncheckedStretch Unchecked() const override {
        if (!analysed_ || failed_) return {};
        if (overlayStarted_) {
            // A 7z archive's next header is checked, not passed over.
            const std::uint64_t until = seven_.nextFrom != 0 ? seven_.nextFrom : archiveEnd_;
            if (kind_ != OverlayKind::sized || position_ >= until || archiveFrom_ >= until) return {};
            return {archiveFrom_, until};
        }
        std::uint64_t from = headerEnd_;
        std::uint64_t until = end_;
        for (const PeWindow* w : {&certificate_, &debug_, &stringTable_}) {
            if (w->size == 0) continue;
            if (w->Complete()) {
                if (w->start + w->size <= position_) from = std::max(from, w->start + w->size);
                continue;
            }
            if (w->start < position_) return {};  // being gathered
            until = std::min(until, w->start);
        }
        if (position_ >= until) return {};
        return {from, until};
    }

    // An image holds files of any kind (resources, an archive behind a self-extracting program);
    // one its resource directory places exactly is its own.
    carve::Holding Holds(std::uint64_t offset, std::uint64_t length, carve::FormatCategory) const override {
        if (!resource_.Complete()) return carve::Holding::maybe;
        for (const PeSection& s : layout_.sections) {
            if (s.rawSize == 0 || offset < s.rawOffset || offset - s.rawOffset >= s.rawSize) continue;
            const std::uint64_t rva = std::uint64_t{s.virtualAddress} + (offset - s.rawOffset);
            if (rva <= 0xFFFFFFFFu && IsResourceData(resource_.bytes, static_cast<std::uint32_t>(rva), length)) {
                return carve::Holding::yes;
            }
            break;
        }
        return carve::Holding::maybe;
    }

    // A 7z archive behind the image whose start header holds where the image ends, or whose next
    // header's CRC holds where its start header says, proves the image and itself its own.
    [[nodiscard]] std::uint64_t VouchedUntil() const override { return vouched_; }

    // A 7z archive behind the image whose next header does not hold: the archive (and so where the
    // file ends) is not what its start header says.
    [[nodiscard]] std::uint8_t EndConfidence() const override {
        return seven_.broken ? carve::EndConfidence::kUnverified : carve::EndConfidence::kExact;
    }

    void Describe(carve::HeaderMatch& match) override {
        if (!analysed_) return;
        const bool gathered = resource_.Complete();
        DescribeFromVersion(gathered ? &resource_.bytes : nullptr, layout_.resourceRva, layout_.extension, match);
    }

private:
    std::uint8_t Fail() {
        failed_ = true;
        return kReject;
    }

    void ArmWindows() {
        end_ = layout_.end;
        certificateLast_ = layout_.certificateLast;
        if (layout_.certificateSize != 0) certificate_.Arm(layout_.certificateOffset, 8);
        std::uint64_t at = 0;
        if (layout_.resourceSize != 0 && layout_.MapRva(layout_.resourceRva, at)) {
            const std::uint64_t size =
                std::min({layout_.RawBytesLeft(at), std::uint64_t{layout_.resourceSize}, kMaxResourceWindow});
            resource_.Arm(at, size);
        }
        if (certificateLast_) return;
        if (layout_.debugSize >= kDebugEntry && layout_.MapRva(layout_.debugRva, at)) {
            const std::uint64_t entries =
                std::min({layout_.debugSize / kDebugEntry, kMaxDebugEntries, layout_.RawBytesLeft(at) / kDebugEntry});
            debug_.Arm(at, kDebugEntry * entries);
        }
        if (layout_.symbolCount != 0) {
            stringTableOffset_ = std::uint64_t{layout_.symbolTableOffset} + 18ull * layout_.symbolCount;
            if (stringTableOffset_ + 4 <= kPeMaxEnd) {
                stringTable_.Arm(stringTableOffset_, 4);
                end_ = std::max(end_, stringTableOffset_ + 4);
            }
        }
    }

    std::uint8_t Advance(std::uint64_t a, const std::uint8_t* data, std::uint64_t length, std::uint64_t* fileLength) {
        for (PeWindow* w : {&certificate_, &resource_, &debug_, &stringTable_}) w->Append(a, data, length);
        if (!CheckWindows()) return Fail();
        if (a + length < end_) return kMore;
        if (certificateLast_ || endFinal_) return Complete(end_, fileLength);
        if (!overlayStarted_) {
            overlayStarted_ = true;
            overlayStart_ = overlayPosition_ = end_;
        }
        if (overlayPosition_ < a || overlayPosition_ > a + length) return Complete(overlayStart_, fileLength);
        const std::uint64_t skip = overlayPosition_ - a;
        return ProbeOverlay(data + skip, length - skip, a + length, fileLength);
    }

    static std::uint8_t Complete(std::uint64_t length, std::uint64_t* fileLength) {
        *fileLength = length;
        return kComplete;
    }

    bool CheckWindows() {
        if (certificate_.Complete() && !certificate_.checked) {
            certificate_.checked = true;
            const ByteView c(certificate_.bytes);
            const std::uint32_t length = c.LoadU32Le(0);
            const std::uint16_t revision = c.LoadU16Le(4);
            const std::uint16_t type = c.LoadU16Le(6);
            if ((revision != 0x0100 && revision != 0x0200) || type < 1 || type > 4 || length < 8 ||
                length > layout_.certificateSize) {
                return false;
            }
        }
        if (debug_.Complete() && !debug_.checked) {
            debug_.checked = true;
            CheckDebugEntries();
        }
        if (stringTable_.Complete() && !stringTable_.checked) {
            stringTable_.checked = true;
            const std::uint64_t size = ByteView(stringTable_.bytes).LoadU32Le(0);
            if (size >= 4 && size <= kMaxStringTable) {
                end_ = std::max(end_, stringTableOffset_ + size);
            } else {
                endFinal_ = true;
                end_ = std::max(layout_.end, stringTableOffset_);
            }
        }
        return true;
    }

    // Debug data inside a section is already counted; data stored right behind the image (as
    // linkers place it) belongs to it, data far behind does not.
    void CheckDebugEntries() {
        const std::uint64_t reach = PeRoundUp(end_, layout_.fileAlignment);
        const ByteView d(debug_.bytes);
        for (std::uint64_t at = 0; at + kDebugEntry <= d.length; at += kDebugEntry) {
            const std::uint64_t size = d.LoadU32Le(at + 16);
            const std::uint64_t pointer = d.LoadU32Le(at + 24);
            if (size == 0 || pointer == 0 || pointer < layout_.headerSize) continue;
            if (!layout_.InSection(pointer) && pointer <= reach) end_ = std::max(end_, std::min(pointer + size, kPeMaxEnd));
        }
    }

    // How many overlay bytes the classification wants in all; 0 when it can decide now.
    std::uint64_t OverlayWanted() {
        const ByteView b(overlay_);
        if (b.length < 4) return 4;
        if (std::memcmp(b.data, kSevenZipSignature, 4) == 0) return b.length >= 32 ? 0 : 32;
        if (b.Matches(0, "MSCF")) return b.length >= 36 ? 0 : 36;
        if (!b.Matches(0, ";!@I")) return 0;
        const std::string_view text(reinterpret_cast<const char*>(b.data), b.length);
        const std::size_t found = text.find(kInstallEnd, markerSearch_);
        if (found == std::string_view::npos) {
            markerSearch_ = b.length >= kInstallEnd.size() ? b.length - kInstallEnd.size() + 1 : 0;
            return b.length < kMarkerSearchLimit ? std::min<std::uint64_t>(b.length + 512, kMarkerSearchLimit) : 0;
        }
        markerSearch_ = found;
        std::uint64_t i = found + kInstallEnd.size();
        while (i < b.length && (b.data[i] == '\r' || b.data[i] == '\n')) ++i;
        if (b.length >= i + 32) {
            archiveOffset_ = i;
            return 0;
        }
        return i + 32 <= kOverlayLimit ? i + 32 : 0;
    }

    std::uint8_t ProbeOverlay(const std::uint8_t* data, std::uint64_t count, std::uint64_t chunkEnd,
                              std::uint64_t* fileLength) {
        overlayPosition_ = chunkEnd;
        std::uint64_t used = 0;
        while (kind_ == OverlayKind::undecided) {
            const std::uint64_t wanted = OverlayWanted();
            if (wanted == 0 || wanted <= overlay_.size()) {
                Classify();
                break;
            }
            const std::uint64_t take = std::min(wanted - overlay_.size(), count - used);
            overlay_.insert(overlay_.end(), data + used, data + used + take);
            used += take;
            if (overlay_.size() < wanted) return kMore;
        }
        switch (kind_) {
        case OverlayKind::sized:
            TakeSevenNextHeader(chunkEnd - (count - used), data + used, count - used);
            if (chunkEnd < archiveEnd_) return kMore;
            EndSevenNextHeader();
            return Complete(archiveEnd_, fileLength);
        case OverlayKind::zip: {
            if (zip_.State() == ZipRecordWalker::kRunning) zip_.Feed(data + used, count - used);
            if (zip_.State() == ZipRecordWalker::kRunning) return kMore;
            const std::uint64_t zipLength = zip_.State() == ZipRecordWalker::kComplete ? zip_.Length() : 0;
            return Complete(overlayStart_ + zipLength, fileLength);
        }
        case OverlayKind::rar: {
            if (rar_.status == RarBlockWalker::kWalking) rar_.Run(data + used, count - used);
            if (rar_.status == RarBlockWalker::kWalking) return kMore;
            std::uint64_t rarLength = 0;
            if (rar_.status == RarBlockWalker::kEnded) rarLength = rar_.end;
            if (rar_.status == RarBlockWalker::kInvalid) rarLength = rar_.FallbackLength();
            return Complete(overlayStart_ + rarLength, fileLength);
        }
        default:
            return Complete(overlayStart_, fileLength);
        }
    }

    void Classify() {
        kind_ = OverlayKind::none;
        const ByteView b(overlay_);
        std::uint64_t archiveEnd = 0;
        SevenZipStartHeader seven;
        if (b.Matches(0, "PK\x03\x04")) {
            kind_ = OverlayKind::zip;
            zip_.Feed(overlay_.data(), overlay_.size());
            return;
        }
        if (b.Matches(0, "Rar!")) {
            kind_ = OverlayKind::rar;
            rar_.Run(overlay_.data(), overlay_.size());
            return;
        }
        std::uint64_t sevenAt = 0;
        if (b.length >= 32 && CheckSevenZipStartHeader(b.data, b.length, kPeMaxEnd, seven)) {
            archiveEnd = overlayStart_ + seven.ArchiveLength();
            sevenAt = overlayStart_;
        } else if (b.length >= 36 && b.Matches(0, "MSCF") && CabinetLooksRight(b)) {
            archiveEnd = overlayStart_ + b.LoadU32Le(8);
        } else if (archiveOffset_ != 0 && CheckSevenZipStartHeader(b.data + archiveOffset_, b.length - archiveOffset_,
                                                                   kPeMaxEnd, seven)) {
            archiveEnd = overlayStart_ + archiveOffset_ + seven.ArchiveLength();
            sevenAt = overlayStart_ + archiveOffset_;
        }
        if (archiveEnd != 0 && archiveEnd <= kPeMaxEnd) {
            kind_ = OverlayKind::sized;
            archiveEnd_ = archiveEnd;
            archiveFrom_ = overlayStart_ + overlay_.size();
            if (sevenAt != 0) ArmSevenNextHeader(sevenAt, seven);
        }
        overlay_.clear();
        overlay_.shrink_to_fit();
    }

    // The 7z archive at `at` behind the image: its start header's CRC held. Right behind the image
    // it stands where the image ends, which proves the sections before it the image's own; its next
    // header is checked as the 7z module checks it, over the bytes already gathered and those to
    // come.
    void ArmSevenNextHeader(std::uint64_t at, const SevenZipStartHeader& seven) {
        if (at == overlayStart_) vouched_ = std::max(vouched_, at + kSevenZipStartHeaderSize);
        if (seven.nextHeaderSize == 0) {
            vouched_ = std::max(vouched_, archiveEnd_);
            return;
        }
        seven_.nextFrom = at + kSevenZipStartHeaderSize + seven.nextHeaderOffset;
        seven_.next = seven_.nextFrom;
        seven_.expected = seven.nextHeaderCrc;
        TakeSevenNextHeader(overlayStart_, overlay_.data(), overlay_.size());
    }

    // Bytes from `at` of the candidate, in order: those of the next header go into its CRC.
    void TakeSevenNextHeader(std::uint64_t at, const std::uint8_t* data, std::uint64_t count) {
        if (seven_.nextFrom == 0 || seven_.next >= archiveEnd_ || at + count <= seven_.next || at > seven_.next) return;
        const std::uint64_t skip = seven_.next - at;
        const std::uint64_t take = std::min(count - skip, archiveEnd_ - seven_.next);
        if (seven_.next == seven_.nextFrom) seven_.first = data[skip];
        seven_.crc = core::Crc32(data + skip, take, seven_.crc);
        seven_.next += take;
    }

    void EndSevenNextHeader() {
        if (seven_.nextFrom == 0) return;
        const bool holds = seven_.next == archiveEnd_ && (seven_.first == 1 || seven_.first == 23) &&
                           seven_.crc == seven_.expected;
        if (holds) {
            vouched_ = std::max(vouched_, archiveEnd_);
        } else {
            seven_.broken = true;
        }
    }

    static bool CabinetLooksRight(ByteView b) {
        const std::uint32_t size = b.LoadU32Le(8);
        return b.LoadU32Le(4) == 0 && b.LoadU32Le(12) == 0 && b.LoadU32Le(20) == 0 && b.LoadU8(24) == 3 &&
               b.LoadU8(25) == 1 && b.LoadU16Le(26) != 0 && b.LoadU16Le(28) != 0 && size >= 36 &&
               b.LoadU32Le(16) < size;
    }

    PeLayout layout_;
    std::vector<std::uint8_t> header_;
    bool analysed_ = false;
    bool certificateLast_ = false;
    bool failed_ = false;
    bool endFinal_ = false;
    std::uint64_t position_ = 0;
    std::uint64_t end_ = 0;
    std::uint64_t stringTableOffset_ = 0;
    PeWindow certificate_;
    PeWindow resource_;
    PeWindow debug_;
    PeWindow stringTable_;
    bool overlayStarted_ = false;
    OverlayKind kind_ = OverlayKind::undecided;
    std::uint64_t overlayStart_ = 0;
    std::uint64_t overlayPosition_ = 0;
    std::uint64_t archiveEnd_ = 0;
    std::uint64_t archiveFrom_ = 0;  // the first byte of a sized archive past what was looked at
    std::uint64_t headerEnd_ = 0;    // the headers' bytes, all looked at
    std::vector<std::uint8_t> overlay_;
    std::uint64_t markerSearch_ = 0;
    std::uint64_t archiveOffset_ = 0;
    ZipRecordWalker zip_;
    RarBlockWalker rar_;
    // The next header of a 7z archive behind the image: where it starts (0 none), the next byte of
    // it expected, its first byte, the CRC so far and the one its start header states; broken when
    // it did not hold.
    struct SevenNextHeader {
        std::uint64_t nextFrom = 0;
        std::uint64_t next = 0;
        std::uint8_t first = 0;
        std::uint32_t crc = 0;
        std::uint32_t expected = 0;
        bool broken = false;
    } seven_;
    std::uint64_t vouched_ = 0;
};

class PeModule final : public carve::IFormatModule {
public:
    PeModule() {
        d_.name = "exe";
        d_.category = carve::FormatCategory::executable;
        d_.key = "formats.exe";
        d_.extensions = {"exe", "dll", "sys", "efi", "ocx", "cpl", "scr", "mui", "drv", "ax"};
        d_.signatures.push_back({0, {0x4D, 0x5A}});
        d_.headerWindow = static_cast<std::uint32_t>(kPeHeaderLimit);
        d_.minSize = 512;
        d_.maxSize = kPeMaxEnd;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        PeLayout layout;
        if (ParsePeHeaders(data, std::min(length, kPeHeaderLimit), layout) != PeHeaders::kComplete) return false;
        if (layout.end > kPeMaxEnd) return false;
        match.score = layout.score;
        match.extension = layout.extension;
        if (layout.certificateLast) match.size = layout.end;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<PeParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const PeModule peModule;
const carve::FormatRegistration peModuleRegistration(&peModule);

}  // namespace
}  // namespace velmora::engine::formats::misc
