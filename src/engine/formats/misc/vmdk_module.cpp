// VMware virtual disks: sparse extents (monolithic sparse and stream-optimized, both behind the
// 512-byte "KDMV" header) and text descriptor files. A monolithic sparse extent ends with its
// last allocated grain, found through the grain directory and tables; a stream-optimized one at
// its end-of-stream marker, or, where the writer kept the directory in the overhead and closed
// with no markers, right after the furthest grain its tables list; a descriptor where its text
// stops. A whole file found in a monolithic sparse extent's grains is the disk's own where a FAT
// volume of the guest's disk names it there (guest_files.h). A stream-optimized extent's grains
// are deflated: the markers after them vouch only that the extent was not cut there, and a whole
// file found inside one was written over it.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/coded_stretches.h"
#include "engine/formats/misc/guest_files.h"
#include "engine/formats/misc/window_capture.h"

namespace velmora::engine::formats::misc {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kVmdkSector = 512;
constexpr std::uint64_t kVmdkMaxOffset = 0x20000000000ull;  // 2 TiB
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
constexpr std::uint64_t kVmdkMaxDirectoryEntries = 0x400000;
constexpr std::uint64_t kMaxDescriptorText = 0x100000;
constexpr std::uint64_t kMinDescriptorText = 64;
constexpr std::uint64_t kMarkerHead = 16;

bool VmdkPowerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }
std::uint64_t VmdkRoundUp(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

struct SparseHeader {
    std::uint32_t version = 0;
    std::uint32_t flags = 0;
    std::uint64_t capacity = 0;
    std::uint64_t grainSize = 0;
    std::uint64_t descriptorOffset = 0;
    std::uint64_t descriptorSize = 0;
    std::uint32_t entriesPerTable = 0;
    std::uint64_t directoryOffset = 0;
    std::uint64_t overhead = 0;
    bool streamOptimized = false;
};

bool ReadSparseHeader(ByteView h, SparseHeader& out) {
    if (!h.Fits(0, kVmdkSector) || !h.Matches(0, "KDMV")) return false;
    SparseHeader s;
    s.version = h.LoadU32Le(4);
    s.flags = h.LoadU32Le(8);
    s.capacity = LoadU64Le(h, 12);
    s.grainSize = LoadU64Le(h, 20);
    s.descriptorOffset = LoadU64Le(h, 28);
    s.descriptorSize = LoadU64Le(h, 36);
    s.entriesPerTable = h.LoadU32Le(44);
    s.directoryOffset = LoadU64Le(h, 56);
    s.overhead = LoadU64Le(h, 64);
    s.streamOptimized = s.directoryOffset == kAllOnes || (s.flags & 0x30000) == 0x30000;
    if (s.version < 1 || s.version > 3) return false;
    if (s.capacity < 1 || s.capacity > (std::uint64_t{1} << 38)) return false;
    if (!VmdkPowerOfTwo(s.grainSize) || s.grainSize < 8 || s.grainSize > 2048) return false;
    if (!VmdkPowerOfTwo(s.entriesPerTable) || s.entriesPerTable > 4096) return false;
    if (s.overhead < 1 || s.overhead > (std::uint64_t{1} << 32)) return false;
    if (s.descriptorOffset != 0 && (s.descriptorOffset >= s.overhead || s.descriptorSize > s.overhead)) return false;
    if (s.directoryOffset != kAllOnes && !s.streamOptimized &&
        (s.directoryOffset == 0 || s.directoryOffset >= s.overhead)) {
        return false;
    }
    if (!h.Matches(73, std::string_view("\x0A\x20\x0D\x0A", 4))) return false;
    if (h.LoadU16Le(77) > 1) return false;
    out = s;
    return true;
}

// The grain directory and the grain tables it points to, gathered from the stream: the largest
// grain sector any table lists, and, for a caller that wants them, where each grain lies on the
// guest's disk. Every table must lie in [directory, overhead), apart from the others by at least
// one table's size.
class GrainTables {
public:
    bool Start(const SparseHeader& h) {
        h_ = h;
        const std::uint64_t span = std::uint64_t{h.entriesPerTable} * h.grainSize;
        const std::uint64_t entries = (h.capacity + span - 1) / span;
        if (entries > kVmdkMaxDirectoryEntries) return false;
        directory_.Arm(h.directoryOffset * kVmdkSector, 4 * entries);
        return true;
    }

    // False when the directory or a table breaks a rule. `guest`, when given, is told every grain
    // the tables list.
    bool Offer(std::uint64_t o, const std::uint8_t* data, std::uint64_t count, GuestFiles* guest = nullptr) {
        if (!directoryDone_) {
            directory_.Append(o, data, count);
            if (directory_.Missed()) return false;
            if (!directory_.IsComplete()) return true;
            if (!ReadDirectory()) return false;
        }
        while (table_.Armed()) {
            table_.Append(o, data, count);
            if (table_.Missed()) return false;
            if (!table_.IsComplete()) return true;
            gatheredEnd_ = std::max(gatheredEnd_, table_.Start() + table_.Size());
            const ByteView t(table_.Bytes());
            const std::uint64_t grainBytes = h_.grainSize * kVmdkSector;
            for (std::uint64_t k = 0; k < h_.entriesPerTable; ++k) {
                const std::uint64_t grain = t.LoadU32Le(4 * k);
                if (grain <= 1) continue;  // unallocated, or a zero grain
                if (grain < h_.overhead) return false;
                largestGrain_ = std::max(largestGrain_, grain);
                if (guest != nullptr) {
                    const std::uint64_t index = std::uint64_t{tableIndex_} * h_.entriesPerTable + k;
                    guest->Name(grain * kVmdkSector, index * grainBytes, grainBytes);
                }
            }
            ArmNextTable();
        }
        return true;
    }

    [[nodiscard]] bool Done() const { return directoryDone_ && !table_.Armed(); }
    [[nodiscard]] std::uint64_t LargestGrain() const { return largestGrain_; }
    // The directory or table gathered next (not armed: none), and where the last one gathered
    // ended (the header's sector before any).
    [[nodiscard]] const WindowCapture& Window() const { return directoryDone_ ? table_ : directory_; }
    [[nodiscard]] std::uint64_t GatheredEnd() const { return gatheredEnd_; }

private:
    bool ReadDirectory() {
        const ByteView d(directory_.Bytes());
        for (std::uint64_t k = 0; 4 * k < d.length; ++k) {
            const std::uint64_t table = d.LoadU32Le(4 * k);
            if (table == 0) continue;
            if (table < h_.directoryOffset || table >= h_.overhead) return false;
            tables_.push_back({static_cast<std::uint32_t>(table), static_cast<std::uint32_t>(k)});
        }
        // In the order they lie in the file; a table the directory names twice is read once, for
        // its first entry.
        std::stable_sort(tables_.begin(), tables_.end(),
                         [](const Table& a, const Table& b) { return a.sector < b.sector; });
        tables_.erase(std::unique(tables_.begin(), tables_.end(),
                                  [](const Table& a, const Table& b) { return a.sector == b.sector; }),
                      tables_.end());
        const std::uint64_t tableSectors = (4ull * h_.entriesPerTable + kVmdkSector - 1) / kVmdkSector;
        for (std::size_t k = 1; k < tables_.size(); ++k) {
            if (tables_[k].sector - tables_[k - 1].sector < tableSectors) return false;
        }
        directoryDone_ = true;
        gatheredEnd_ = std::max(gatheredEnd_, directory_.Start() + directory_.Size());
        directory_.Arm(0, 0);
        ArmNextTable();
        return true;
    }

    void ArmNextTable() {
        if (nextTable_ < tables_.size()) {
            tableIndex_ = tables_[nextTable_].index;
            table_.Arm(std::uint64_t{tables_[nextTable_++].sector} * kVmdkSector, 4ull * h_.entriesPerTable);
        } else {
            table_.Arm(0, 0);
        }
    }

    // A grain table's sector and its entry in the directory (which grains of the disk it lists).
    struct Table {
        std::uint32_t sector = 0;
        std::uint32_t index = 0;
    };

    SparseHeader h_;
    WindowCapture directory_;
    bool directoryDone_ = false;
    std::vector<Table> tables_;
    std::size_t nextTable_ = 0;
    std::uint32_t tableIndex_ = 0;  // of the table gathered now
    WindowCapture table_;
    std::uint64_t largestGrain_ = 0;
    std::uint64_t gatheredEnd_ = kVmdkSector;
};

// Monolithic sparse: as long as the larger of the overhead and the end of the last grain. What lies
// between the grain directory and tables it gathers (the descriptor, the redundant copies) and the
// grains after them are passed over unchecked; nothing follows the last grain to vouch for them.
// The grains are read as the guest's disk, for the files its volumes name.
class SparseParser final : public carve::IFormatParser {
public:
    explicit SparseParser(const SparseHeader& h) : h_(h) { failed_ = !tables_.Start(h); }
    ~SparseParser() override = default;

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (failed_) return kReject;
        const std::uint64_t o = position_;
        position_ += count;
        if (!tables_.Offer(o, data, count, &guest_)) return Fail();
        if (tables_.Done()) {
            std::uint64_t end = h_.overhead * kVmdkSector;
            if (tables_.LargestGrain() > 1) end = std::max(end, (tables_.LargestGrain() + h_.grainSize) * kVmdkSector);
            if (end > kVmdkMaxOffset) return Fail();
            end_ = end;
            guest_.Seal();
            guest_.Offer(o, data, count);
            if (position_ >= end) {
                fileLength_ = end;
                *fileLength = end;
                return kComplete;
            }
        }
        return position_ > kVmdkMaxOffset ? Fail() : kMore;
    }

    [[nodiscard]] std::uint64_t DeclaredSize() const override { return fileLength_; }

    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        if (failed_) return {};
        const WindowCapture& w = tables_.Window();
        if (w.Armed()) {
            if (position_ >= w.Start() || w.Start() <= tables_.GatheredEnd()) return {};
            return {tables_.GatheredEnd(), w.Start()};
        }
        if (end_ == 0 || position_ >= end_) return {};
        return {tables_.GatheredEnd(), end_};
    }

    // A file a FAT volume of the guest's disk names where it stands is the disk's own; elsewhere
    // the disk may hold any file, or may have been cut short before it.
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length,
                                       carve::FormatCategory) const override {
        return guest_.Names(offset, length) ? carve::Holding::yes : carve::Holding::maybe;
    }

private:
    std::uint8_t Fail() {
        failed_ = true;
        return kReject;
    }

    SparseHeader h_;
    GrainTables tables_;
    GuestFiles guest_;
    std::uint64_t end_ = 0;  // once the tables are read
    std::uint64_t position_ = 0;
    std::uint64_t fileLength_ = 0;
    bool failed_ = false;
};

// Stream-optimized: the markers after the overhead are walked to the end-of-stream marker. Some
// writers keep the grain directory and tables in the overhead and write no closing markers at
// all; for those the extent ends after the grain marker of the furthest grain the tables list,
// unless metadata markers follow it.
class StreamParser final : public carve::IFormatParser {
public:
    explicit StreamParser(const SparseHeader& h) : h_(h), toSkip_(h.overhead * kVmdkSector) {
        closedByTables_ = h.directoryOffset != kAllOnes && h.directoryOffset != 0 && h.directoryOffset < h.overhead;
        if (closedByTables_) failed_ = !tables_.Start(h);
    }
    ~StreamParser() override = default;

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (failed_) return kReject;
        if (closedByTables_ && !tables_.Offer(position_, data, count)) return Fail();
        std::uint64_t i = 0;
        for (;;) {
            if (toSkip_ != 0) {
                const std::uint64_t n = std::min(toSkip_, count - i);
                i += n;
                position_ += n;
                toSkip_ -= n;
                if (toSkip_ != 0) break;
            } else if (marker_.size() < wanted_) {
                const std::uint64_t n = std::min<std::uint64_t>(wanted_ - marker_.size(), count - i);
                marker_.insert(marker_.end(), data + i, data + i + n);
                i += n;
                position_ += n;
                if (marker_.size() < wanted_) break;
            }
            if (!inMarker_) {
                if (endSeen_) return Complete(position_, fileLength);
                inMarker_ = true;
                wanted_ = kMarkerHead;
                marker_.clear();
                continue;
            }
            inMarker_ = false;
            const std::uint8_t answer = ReadMarker(fileLength);
            if (answer != kMore) return answer;
        }
        if (endSeen_ && !inMarker_ && toSkip_ == 0) return Complete(position_, fileLength);
        return kMore;
    }

    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch&) override {
        // Cut right after the furthest grain: that is where such an extent ends anyway.
        return stopAt_ != 0 && fed >= stopAt_ && position_ >= stopAt_ ? stopAt_ : 0;
    }

    [[nodiscard]] std::uint64_t DeclaredSize() const override { return fileLength_; }

    // A grain's deflated data, passed over on the size its marker states: the extent's samples.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        if (failed_ || toSkip_ == 0 || grainFrom_ == 0) return {};
        return {grainFrom_, position_ + toSkip_, true, false, true};
    }
    // Up to the last grain marker that reads as one where the marker before it said.
    [[nodiscard]] std::uint64_t VouchedUntil() const override { return vouched_; }
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t, carve::FormatCategory) const override {
        return grains_.Contains(offset) ? carve::Holding::no : carve::Holding::maybe;
    }

private:
    std::uint8_t Fail() {
        failed_ = true;
        return kReject;
    }

    std::uint8_t Complete(std::uint64_t length, std::uint64_t* fileLength) {
        fileLength_ = length;
        *fileLength = length;
        return kComplete;
    }

    std::uint8_t ReadMarker(std::uint64_t* fileLength) {
        const ByteView m(marker_);
        const std::uint64_t start = position_ - kMarkerHead;
        const std::uint64_t value = m.LoadU64Le(0);
        const std::uint64_t size = m.LoadU32Le(8);
        const std::uint32_t type = m.LoadU32Le(12);
        if (closedByTables_ && tables_.Done() && start == StopPoint()) {
            if (size != 0 || type < 1 || type > 3) return Complete(start, fileLength);
            closedByTables_ = false;  // metadata markers follow: walk on to the end-of-stream marker
        }
        grainFrom_ = 0;
        if (size != 0) {
            if (value >= h_.capacity || size > h_.grainSize * 1024) return Fail();
            const std::uint64_t span = VmdkRoundUp(size + 12, kVmdkSector);
            if (closedByTables_ && tables_.Done() && start == tables_.LargestGrain() * kVmdkSector) stopAt_ = start + span;
            toSkip_ = span - kMarkerHead;
            vouched_ = std::max(vouched_, start);
            grainFrom_ = start + 12;
            grains_.Note(grainFrom_, grainFrom_ + size, kVmdkSector);
        } else if (type != 0) {
            if (type > 3 || value > 0x20000) return Fail();
            toSkip_ = value * kVmdkSector + kVmdkSector - kMarkerHead;
        } else {
            if (value != 0) return Fail();
            toSkip_ = kVmdkSector - kMarkerHead;
            endSeen_ = true;
        }
        return position_ > kVmdkMaxOffset ? Fail() : kMore;
    }

    // Where an extent closed by its tables ends: after the furthest listed grain (set when its
    // marker is read), or right after the overhead when the tables list no grain.
    [[nodiscard]] std::uint64_t StopPoint() const {
        if (tables_.LargestGrain() <= 1) return h_.overhead * kVmdkSector;
        return stopAt_;
    }

    SparseHeader h_;
    std::uint64_t wanted_ = 0;
    std::uint64_t toSkip_ = 0;
    std::vector<std::uint8_t> marker_;
    std::uint64_t position_ = 0;
    bool inMarker_ = false;
    bool endSeen_ = false;
    std::uint64_t fileLength_ = 0;
    bool failed_ = false;
    bool closedByTables_ = false;
    GrainTables tables_;
    std::uint64_t stopAt_ = 0;
    std::uint64_t grainFrom_ = 0;  // the data of the grain being passed over; 0 none
    std::uint64_t vouched_ = 0;
    CodedStretches grains_;
};

// Reads the sparse header, then hands the whole extent to the parser of its kind.
class SparseExtentParser final : public carve::IFormatParser {
public:
    ~SparseExtentParser() override = default;

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (inner_) return inner_->Feed(data, count, fileLength);
        const std::uint64_t take = std::min<std::uint64_t>(count, kVmdkSector - header_.size());
        header_.insert(header_.end(), data, data + take);
        if (header_.size() < kVmdkSector) return kMore;
        SparseHeader h;
        if (!ReadSparseHeader(ByteView(header_), h)) return kReject;
        if (h.streamOptimized) {
            inner_ = std::make_unique<StreamParser>(h);
        } else {
            inner_ = std::make_unique<SparseParser>(h);
        }
        const std::uint8_t first = inner_->Feed(header_.data(), header_.size(), fileLength);
        header_.clear();
        header_.shrink_to_fit();
        if (first != kMore || take == count) return first;
        return inner_->Feed(data + take, count - take, fileLength);
    }

    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override {
        return inner_ ? inner_->Finish(fed, match) : 0;
    }
    [[nodiscard]] std::uint64_t DeclaredSize() const override { return inner_ ? inner_->DeclaredSize() : 0; }
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        return inner_ ? inner_->Unchecked() : carve::UncheckedStretch{};
    }
    [[nodiscard]] std::uint64_t VouchedUntil() const override { return inner_ ? inner_->VouchedUntil() : 0; }
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length,
                                       carve::FormatCategory category) const override {
        return inner_ ? inner_->Holds(offset, length, category) : carve::Holding::maybe;
    }

private:
    std::vector<std::uint8_t> header_;
    std::unique_ptr<carve::IFormatParser> inner_;
};

// A descriptor file is plain text; it ends at the first control byte (qemu-img pads its
// descriptors with NULs to a sector).
class DescriptorParser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint8_t b = data[i];
            if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) {
                if (textLength_ < kMinDescriptorText) return kReject;
                fileLength_ = textLength_;
                *fileLength = textLength_;
                return kComplete;
            }
            if (++textLength_ > kMaxDescriptorText) return kReject;
        }
        return kMore;
    }

    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch&) override {
        return textLength_ < kMinDescriptorText ? 0 : std::min(fed, textLength_);
    }
    [[nodiscard]] bool AcceptsNestedHeader(const carve::detail::ScanHit&) const override { return false; }
    [[nodiscard]] std::uint64_t DeclaredSize() const override { return fileLength_; }
    // The end is where the text stops, not a length the file states.
    [[nodiscard]] std::uint8_t EndConfidence() const override { return carve::EndConfidence::kApproximate; }

private:
    std::uint64_t textLength_ = 0;
    std::uint64_t fileLength_ = 0;
};

constexpr std::string_view kDescriptorMagic = "# Disk DescriptorFile";

class VmdkModule final : public carve::IFormatModule {
public:
    VmdkModule() {
        d_.name = "vmdk";
        d_.category = carve::FormatCategory::disk_image;
        d_.key = "formats.vmdk";
        d_.extensions = {"vmdk"};
        d_.signatures.push_back({0, {0x4B, 0x44, 0x4D, 0x56}});
        d_.signatures.push_back({0, std::vector<std::uint8_t>(kDescriptorMagic.begin(), kDescriptorMagic.end())});
        d_.headerWindow = 1024;
        d_.minSize = 64;
        d_.maxSize = kVmdkMaxOffset;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView h(data, length);
        if (h.Matches(0, kDescriptorMagic)) {
            const std::string_view text(reinterpret_cast<const char*>(data), length);
            if (text.find("createType") == std::string_view::npos && text.find("RW ") == std::string_view::npos) {
                return false;
            }
            match.score = 45;
            return true;
        }
        SparseHeader header;
        if (!ReadSparseHeader(h, header)) return false;
        match.score = 95;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch& match) const override {
        if (match.score >= 80) return std::make_unique<SparseExtentParser>();
        return std::make_unique<DescriptorParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const VmdkModule vmdkModule;
const carve::FormatRegistration vmdkModuleRegistration(&vmdkModule);

}  // namespace
}  // namespace velmora::engine::formats::misc
