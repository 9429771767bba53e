/*
 * Presents scattered device pieces as one continuous file. Place lays the pieces end to end from
 * file offset 0, and their ascending, gapless order is what the binary searches in ReadAt and
 * CopyOut rely on. ReadAt serves every range, with zeros where nothing is stored. CopyOut and
 * StoredInOnePiece are shortcuts for stored data and leave the rest to ReadAt.
 */
#include "engine/recover/extent_source.h"

#include <algorithm>
#include <cstring>

#include "platform/win32_errors.h"

namespace velmora::engine::recover {
namespace {

// A piece with its place in the file. Place clips the lengths so that fileOffset + length does not
// overflow.
struct PlacedExtent {
    std::uint64_t fileOffset = 0;
    std::uint64_t deviceOffset = 0;
    std::uint64_t length = 0;
    // Served as zeros without a device read; deviceOffset is then 0 and means nothing.
    bool sparse = false;
    bool missing = false;  // sparse too: zeros made up where the reader could not find the data
};

constexpr std::uint64_t kMax = ~std::uint64_t{0};

// Each piece starts where the previous one ended. Lengths 4096, 0 and 8192 give two pieces, at
// file offsets 0 and 4096.
std::vector<PlacedExtent> Place(const std::vector<fs::FileExtent>& pieces) {
    std::vector<PlacedExtent> placed;
    placed.reserve(pieces.size());
    std::uint64_t running = 0;
    for (const auto& piece : pieces) {
        if (piece.length == 0) continue;
        // Cut so that neither the end in the file nor, for stored pieces, the end on the device
        // passes the 64-bit range.
        std::uint64_t length = std::min(piece.length, kMax - running);
        if (!piece.sparse) length = std::min(length, kMax - piece.deviceOffset);
        if (length == 0) break;
        const bool missing = piece.missing != 0;
        placed.push_back({running, piece.sparse || missing ? 0 : piece.deviceOffset, length, piece.sparse || missing, missing});
        running += length;
    }
    return placed;
}

class ExtentSource final : public ByteSource {
public:
    // A null device is accepted: sectors are then counted at 512 bytes, and reads of stored pieces
    // fail.
    ExtentSource(std::shared_ptr<io::BlockDevice> device, std::vector<PlacedExtent> placed, std::uint64_t dataSize)
        : device_(std::move(device)), placed_(std::move(placed)), dataSize_(dataSize) {
        const std::uint32_t sectorSize = device_ ? device_->SectorSize() : 0;
        sectorSize_ = sectorSize != 0 ? sectorSize : kDefaultSectorSize;
        for (const PlacedExtent& piece : placed_) {
            // Counts only what lies within the file, as pieces may reach past its end. For 10000
            // bytes of data, a missing piece of 4096 at 8192 adds 1808.
            if (piece.missing && piece.fileOffset < dataSize_) madeUp_ += std::min(piece.length, dataSize_ - piece.fileOffset);
        }
    }

    std::uint64_t Size() const override { return dataSize_; }
    std::uint64_t MadeUpBytes() const override { return madeUp_; }

    ReadResult ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        ReadResult result;
        if (length == 0) return result;
        auto* out = static_cast<std::uint8_t*>(buffer);
        const std::uint64_t available = offset >= dataSize_ ? 0 : std::min(dataSize_ - offset, length);
        // Set first, so a device error further down replaces it.
        if (available < length) result.status = io::kStatusEndOfData;
        const std::uint64_t end = offset + available;
        // The device writes every byte it reads; what no extent delivers is zeroed as it is passed
        // (zeroing the whole buffer first would write every byte twice).
        std::uint64_t zeroedTo = 0;  // from the buffer's start
        // Everything before `zeroedTo` is already settled, by zeros or by the device. It only
        // grows, so delivered data is not wiped.
        const auto zeroUpTo = [&](std::uint64_t to) {
            if (to > zeroedTo) std::memset(out + zeroedTo, 0, static_cast<std::size_t>(to - zeroedTo));
            zeroedTo = std::max(zeroedTo, to);
        };

        std::uint32_t madeUpSectors = 0;
        bool hardFailure = false;
        // Finds the first piece ending after `offset`. With pieces of 4096 and 8192 bytes, offset
        // 4096 gives the second.
        auto it = std::upper_bound(placed_.begin(), placed_.end(), offset,
                                   [](std::uint64_t at, const PlacedExtent& p) { return at < p.fileOffset + p.length; });
        for (; available != 0 && it != placed_.end() && it->fileOffset < end; ++it) {
            if (it->missing) {
                const std::uint64_t from = std::max(offset, it->fileOffset);
                const std::uint64_t to = std::min(end, it->fileOffset + it->length);
                // Kept apart from the device's count until it is known whether a read failed
                // outright. The bytes themselves are zeroed by the next stored piece or after the
                // loop.
                madeUpSectors = SaturatingAdd(madeUpSectors, SectorsTouched(from, to));
                continue;
            }
            if (it->sparse || !device_) {
                // A stored piece without a device is an error; a sparse one is properly zeros.
                if (!it->sparse) {
                    result.status = platform::win32err::kInvalidHandle;
                    hardFailure = true;
                }
                continue;
            }
            const std::uint64_t from = std::max(offset, it->fileOffset);
            const std::uint64_t to = std::min(end, it->fileOffset + it->length);
            // Fills what sparse or missing pieces left open before this one.
            zeroUpTo(from - offset);
            const io::ReadResult read = device_->Read(it->deviceOffset + (from - it->fileOffset), out + (from - offset), to - from);
            zeroedTo = std::max(zeroedTo, to - offset);
            result.zeroFilledSectors = SaturatingAdd(result.zeroFilledSectors, read.zeroFilledSectors);
            // The loop goes on after a failed read so that later pieces still arrive; the last
            // non-zero status is the one returned.
            if (read.status != 0) result.status = read.status;
            // A failure that comes with zero-filled sectors was salvaged; one without any is
            // outright.
            hardFailure = hardFailure || (read.status != 0 && read.status != io::kStatusEndOfData && read.zeroFilledSectors == 0);
        }
        // Covers trailing sparse pieces, data no piece describes and the part past the file's end.
        zeroUpTo(length);
        // A read that failed outright (the device gone, say) must still look failed: a count of
        // zero-filled sectors beside its status would pass it off as salvaged.
        if (!hardFailure) result.zeroFilledSectors = SaturatingAdd(result.zeroFilledSectors, madeUpSectors);
        return result;
    }

    bool StoredInOnePiece(io::BlockDevice*& device, std::uint64_t& deviceOffset) const override {
        device = nullptr;
        deviceOffset = 0;
        if (!device_ || dataSize_ == 0 || placed_.empty()) return false;
        const PlacedExtent& first = placed_.front();
        // The first piece alone must hold the file; later ones then lie past its end and do not
        // matter. The size is compared by subtraction, after the offset test, so that neither side
        // wraps.
        if (first.sparse || first.fileOffset != 0 || first.length < dataSize_ ||
            first.deviceOffset > device_->Size() || dataSize_ > device_->Size() - first.deviceOffset) {
            return false;
        }
        // A plain pointer without ownership; this source's share keeps the device alive.
        device = device_.get();
        deviceOffset = first.deviceOffset;
        return true;
    }

    std::uint32_t CopyOut(std::uint64_t offset, std::uint64_t length, platform::NativeHandle target,
                          std::uint64_t& copied) override {
        copied = 0;
        // 1 sends the caller to ReadAt, which also reports a range past the end.
        if (!device_ || offset > dataSize_ || length > dataSize_ - offset) return 1;
        const std::uint64_t end = offset + length;
        auto it = std::upper_bound(placed_.begin(), placed_.end(), offset,
                                   [](std::uint64_t at, const PlacedExtent& p) { return at < p.fileOffset + p.length; });
        std::uint64_t at = offset;
        // Stored pieces one after the other; a hole, a sparse piece or the end of the pieces is
        // made of zeros and goes through ReadAt.
        for (; at < end && it != placed_.end() && it->fileOffset <= at && !it->sparse; ++it) {
            const std::uint64_t to = std::min(end, it->fileOffset + it->length);
            std::uint64_t moved = 0;
            const std::uint32_t status = device_->CopyOut(it->deviceOffset + (at - it->fileOffset), to - at, target, moved);
            // Advances by what really arrived, so `copied` is right after a partial failure too.
            // If the device moves less than asked and still reports 0, `at` stays short of the
            // next piece, the loop ends and the answer is 1.
            at += moved;
            copied = at - offset;
            if (status != 0) return status;
        }
        return at == end ? 0 : 1;
    }

private:
    static constexpr std::uint32_t kDefaultSectorSize = 512;

    // Stops at the overflow mark. The test subtracts first, because a + b could wrap.
    static std::uint32_t SaturatingAdd(std::uint32_t a, std::uint32_t b) {
        return a > io::kCountOverflow - b ? io::kCountOverflow : a + b;
    }

    // Sectors of the file (on the device's sector grid from the file's start) that [from, to)
    // touches: made-up zeros are counted as unreadable sectors are.
    std::uint32_t SectorsTouched(std::uint64_t from, std::uint64_t to) const {
        // End rounded up, start rounded down: bytes 100 to 1100 with 512-byte sectors touch 3 - 0
        // = 3 sectors.
        const std::uint64_t sectors = to / sectorSize_ + (to % sectorSize_ != 0 ? 1 : 0) - from / sectorSize_;
        return sectors > io::kCountOverflow ? io::kCountOverflow : static_cast<std::uint32_t>(sectors);
    }

    // Shared, so the device lives at least as long as the source.
    std::shared_ptr<io::BlockDevice> device_;
    std::vector<PlacedExtent> placed_;
    std::uint64_t dataSize_;
    std::uint32_t sectorSize_ = kDefaultSectorSize;
    // Fixed at construction, since the pieces do not change afterwards.
    std::uint64_t madeUp_ = 0;
};

}  // namespace

std::unique_ptr<ByteSource> MakeExtentSource(std::shared_ptr<io::BlockDevice> device, std::vector<fs::FileExtent> pieces,
                                             std::uint64_t dataSize) {
    // `dataSize` may exceed the sum of the pieces: the rest reads as zeros and is not counted as
    // made up.
    return std::make_unique<ExtentSource>(std::move(device), Place(pieces), dataSize);
}

}  // namespace velmora::engine::recover
