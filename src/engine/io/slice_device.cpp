/*
 * Shows a window of a parent device as a device that starts at offset 0. Offsets passed in have
 * the window's base added on the way to the parent, and the bad ranges that come back have it
 * taken off. The read methods share one template that clips to the window and zero-fills the rest,
 * so they differ only in the parent call. The factory clamps the window first, and the later
 * arithmetic relies on that.
 */
#include "engine/io/slice_device.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmora::engine::io {
namespace {

class SliceDevice final : public BlockDevice {
public:
    SliceDevice(std::shared_ptr<BlockDevice> parent, std::uint64_t base, std::uint64_t length, SourceInfo info)
        : parent_(std::move(parent)), base_(base), length_(length), info_(std::move(info)) {}

    [[nodiscard]] std::uint64_t Size() const override { return length_; }
    [[nodiscard]] std::uint32_t SectorSize() const override { return parent_->SectorSize(); }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override { return parent_->PhysicalSectorSize(); }
    [[nodiscard]] const SourceInfo& Info() const override { return info_; }

    [[nodiscard]] ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        return Translate(offset, buffer, length, [this](std::uint64_t at, void* out, std::uint64_t n) {
            return parent_->Read(at, out, n);
        });
    }

    [[nodiscard]] ReadResult ReadTolerant(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        return Translate(offset, buffer, length, [this](std::uint64_t at, void* out, std::uint64_t n) {
            return parent_->ReadTolerant(at, out, n);
        });
    }

    [[nodiscard]] ReadResult ReadNotingFailures(std::uint64_t offset, void* buffer, std::uint64_t length,
                                                std::vector<ByteRange>& failed) override {
        // Cleared here because a read wholly past the slice never calls the parent, and the
        // caller's old entries would otherwise be shifted below.
        failed.clear();
        const ReadResult result = Translate(offset, buffer, length, [&](std::uint64_t at, void* out, std::uint64_t n) {
            return parent_->ReadNotingFailures(at, out, n, failed);
        });
        // The parent reports in its own offsets: with a base of 1000, its 1500 is 500 in the
        // slice.
        for (ByteRange& range : failed) range.offset -= base_;
        return result;
    }

    [[nodiscard]] std::uint32_t CopyOut(std::uint64_t offset, std::uint64_t length, platform::NativeHandle target,
                                        std::uint64_t& copied) override {
        // Set before the range check, so a refusal also reports nothing copied.
        copied = 0;
        // Past the slice reads as zeros: only the parent's own bytes are copied.
        if (offset > length_ || length > length_ - offset) return 1;
        return parent_->CopyOut(base_ + offset, length, target, copied);
    }

    [[nodiscard]] bool PrefersParallelReads() const override { return parent_->PrefersParallelReads(); }

    [[nodiscard]] std::shared_ptr<BlockDevice> ReopenUncached() override {
        // The reopened parent gets the same window and info, so the new slice has the same
        // identity as this one; a parent that gives none makes the result null.
        std::shared_ptr<BlockDevice> parent = parent_->ReopenUncached();
        if (!parent) return nullptr;
        return std::make_shared<SliceDevice>(std::move(parent), base_, length_, info_);
    }

    [[nodiscard]] std::vector<ByteRange> BadRanges() const override { return BadRangesIn(0, length_); }

    [[nodiscard]] std::vector<ByteRange> BadRangesIn(std::uint64_t offset, std::uint64_t length) const override {
        // Must come before the subtraction below, which would wrap for an offset past the end.
        if (offset >= length_) return {};
        const std::uint64_t n = std::min(length_ - offset, length);
        std::vector<ByteRange> ranges = parent_->BadRangesIn(base_ + offset, n);
        for (ByteRange& range : ranges) range.offset -= base_;
        return ranges;
    }

private:
    // The one place where a slice offset becomes a parent offset for reads. The callback runs only
    // when at least one byte lies inside the slice; otherwise the default result is turned into
    // end of data.
    template <typename ParentRead>
    ReadResult Translate(std::uint64_t offset, void* buffer, std::uint64_t length, ParentRead&& parentRead) {
        // In a slice of 1000 bytes, a read of 300 at 900 gives n = 100: the parent fills 100 bytes
        // and the other 200 become zeros.
        const std::uint64_t n = offset >= length_ ? 0 : std::min(length_ - offset, length);
        ReadResult result;
        if (n > 0) result = parentRead(base_ + offset, buffer, n);
        if (n < length) {
            std::memset(static_cast<std::uint8_t*>(buffer) + n, 0, static_cast<std::size_t>(length - n));
            // Only a clean (or end-of-data) parent read becomes "past the end": a read error, a
            // refusal or a pulled disk must stay visible, never pass for the slice's end.
            if (result.status == 0 || result.status == kStatusEndOfData) result.status = kStatusEndOfData;
        }
        return result;
    }

    std::shared_ptr<BlockDevice> parent_;
    std::uint64_t base_ = 0;
    std::uint64_t length_ = 0;
    SourceInfo info_;
};

// Starts from a copy of the parent's info, so model, serial, bus and disk number carry over, then
// replaces what differs for the slice.
SourceInfo SliceInfo(const BlockDevice& parent, std::uint64_t base, std::uint64_t length, std::wstring name) {
    const SourceInfo& from = parent.Info();
    SourceInfo info = from;
    info.kind = SourceKind::Slice;
    if (!name.empty()) info.displayName = std::move(name);
    // The id uses the offset within the direct parent, while absoluteOffset adds up through nested
    // slices: a slice at 50 inside one at 1000 ends its id with 50 but lies at 1050.
    info.id = SliceIdentity(from.id, base, length);
    info.absoluteOffset = from.absoluteOffset + base;
    // A slice of a slice keeps the copied parent fields, so they always name the whole source.
    if (from.kind != SourceKind::Slice) {
        // A parent that names no whole source of its own is taken to be that source, and its own
        // path is used.
        info.parentPath = from.parentPath.empty() ? from.path : from.parentPath;
        info.parentKind = static_cast<std::uint32_t>(from.kind);
        info.parentDiskNumber = from.diskNumber;
    }
    return info;
}

}  // namespace

std::shared_ptr<BlockDevice> MakeSlice(std::shared_ptr<BlockDevice> parent, std::uint64_t offset,
                                       std::uint64_t length, std::wstring name) {
    if (!parent) return {};
    const std::uint64_t parentSize = parent->Size();
    // Clamping the base first keeps the next subtraction from wrapping. With a parent of 1000
    // bytes, offset 900 and length 300 give base 900 and length 100; offset 2000 gives an empty
    // slice at 1000.
    const std::uint64_t base = std::min(offset, parentSize);
    const std::uint64_t clamped = std::min(length, parentSize - base);
    // Built while parent still holds the device, since the next line moves it away.
    SourceInfo info = SliceInfo(*parent, base, clamped, std::move(name));
    return std::make_shared<SliceDevice>(std::move(parent), base, clamped, std::move(info));
}

}  // namespace velmora::engine::io
