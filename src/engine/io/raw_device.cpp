#include "engine/io/raw_device.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <string>
#include <utility>

#include "core/engine_log.h"
#include "core/text.h"
#include "engine/io/read_cancel.h"
#include "engine/io/read_past_cache.h"
#include "engine/io/read_policy.h"
#include "platform/system.h"
#include "platform/win32_errors.h"

namespace velmora::engine::io::detail {
namespace {

constexpr std::uint64_t kPieceBytes = 0x1000000;  // largest single read handed to the source
constexpr std::uint64_t kPartBytes = 0x10000;     // a failed piece is re-read in parts of this size
constexpr std::uint64_t kBounceBytes = 0x100000;  // bounce blocks for misaligned requests
constexpr std::size_t kMaxPooledBounceBuffers = 4;
constexpr std::uint32_t kMaxAlignment = 0x100000;
constexpr std::uint64_t kMaxDeviceSize = 0x7FFFFFFFFFFFFFFFull;  // no file or disk is larger
constexpr std::uint32_t kPageBytes = 4096;

std::uint64_t RoundDown(std::uint64_t value, std::uint64_t unit) { return value - value % unit; }

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t unit) {
    const std::uint64_t rest = value % unit;
    return rest == 0 ? value : value + (unit - rest);
}

void Zero(std::uint8_t* bytes, std::uint64_t length) {
    if (length > 0) std::memset(bytes, 0, static_cast<std::size_t>(length));
}

bool IsAligned(const void* address, std::uint32_t alignment) {
    return reinterpret_cast<std::uintptr_t>(address) % alignment == 0;
}

std::uint32_t CapCount(std::uint64_t count) {
    return count > kCountOverflow ? kCountOverflow : static_cast<std::uint32_t>(count);
}

// Sectors of `sectorSize` that [offset, offset + length) touches, first byte to last; length > 0.
std::uint64_t SectorsTouched(std::uint64_t offset, std::uint64_t length, std::uint32_t sectorSize) {
    return (offset + length - 1) / sectorSize - offset / sectorSize + 1;
}

std::uint32_t ClampAlignment(std::uint32_t value) {
    if (value == 0) return 1;
    return std::min(value, kMaxAlignment);
}

}  // namespace

void MergeBadRange(std::vector<ByteRange>& ranges, ByteRange added) {
    if (added.length == 0) return;
    std::uint64_t start = added.offset;
    std::uint64_t end = added.length > UINT64_MAX - start ? UINT64_MAX : start + added.length;
    // The list is sorted and its ranges neither overlap nor touch, so their ends are sorted too and
    // the ranges that meet the new one form one run: from the first whose end reaches the new start.
    auto first = std::partition_point(ranges.begin(), ranges.end(),
                                      [start](const ByteRange& r) { return r.offset + r.length < start; });
    auto last = first;
    while (last != ranges.end() && last->offset <= end) {
        start = std::min(start, last->offset);
        end = std::max(end, last->offset + last->length);
        ++last;
    }
    first = ranges.erase(first, last);
    ranges.insert(first, ByteRange{start, end - start});
}

BounceBuffer::BounceBuffer(std::uint64_t bytes, std::uint32_t alignment) {
    address_ = static_cast<std::uint8_t*>(platform::AlignedAlloc(static_cast<std::size_t>(bytes), alignment));
    if (address_ != nullptr) bytes_ = bytes;
}

BounceBuffer::~BounceBuffer() { platform::AlignedFree(address_); }

BounceBuffer::BounceBuffer(BounceBuffer&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

BounceBuffer& BounceBuffer::operator=(BounceBuffer&& other) noexcept {
    if (this != &other) {
        platform::AlignedFree(address_);
        address_ = std::exchange(other.address_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

struct RawDevice::ReadContext {
    Mode mode = Mode::Salvage;
    std::uint64_t zeroFilled = 0;
    std::uint32_t status = 0;
    bool stop = false;    // a fatal status ended the read
    bool failed = false;  // fail-fast mode gave up at a failing piece
    std::vector<ByteRange>* failures = nullptr;  // when asked: the ranges zero-filled by this read
};

namespace {

void NoteFailure(std::vector<ByteRange>& failures, std::uint64_t from, std::uint64_t to) {
    if (!failures.empty() && failures.back().offset + failures.back().length == from) {
        failures.back().length += to - from;
    } else {
        failures.push_back({from, to - from});
    }
}

}  // namespace

RawDevice::RawDevice(SourceInfo info, std::uint64_t size, std::uint32_t sectorSize, std::uint32_t physicalSectorSize,
                     std::uint32_t ioAlignment, std::uint32_t memoryAlignment)
    : info_(std::move(info)),
      size_(std::min(size, kMaxDeviceSize)),
      sectorSize_(sectorSize == 0 ? 512 : std::min(sectorSize, kMaxAlignment)),
      ioAlignment_(ClampAlignment(ioAlignment)),
      memoryAlignment_(std::bit_ceil(ClampAlignment(memoryAlignment))) {
    physicalSectorSize_ = std::max(std::min(physicalSectorSize, kMaxAlignment), sectorSize_);
    const std::uint64_t unit = std::lcm<std::uint64_t>(sectorSize_, ioAlignment_);
    salvageUnit_ = unit <= kMaxAlignment ? static_cast<std::uint32_t>(unit) : sectorSize_;
}

ReadResult RawDevice::Read(std::uint64_t offset, void* buffer, std::uint64_t length) {
    return ReadRange(offset, buffer, length, Mode::Salvage);
}

ReadResult RawDevice::ReadTolerant(std::uint64_t offset, void* buffer, std::uint64_t length) {
    return ReadRange(offset, buffer, length, Mode::FailFast);
}

ReadResult RawDevice::ReadNotingFailures(std::uint64_t offset, void* buffer, std::uint64_t length,
                                         std::vector<ByteRange>& failed) {
    failed.clear();
    std::vector<ByteRange> steps;
    const ReadResult result = ReadRange(offset, buffer, length, Mode::Salvage, &steps);
    // A bounced read salvages whole aligned units: only the caller's part of them is its failure.
    failed = ClipRanges(steps, offset, length);
    return result;
}

std::vector<ByteRange> RawDevice::BadRanges() const {
    std::lock_guard lock(mutex_);
    return badRanges_;
}

std::uint32_t RawDevice::CopyOut(std::uint64_t offset, std::uint64_t length, platform::NativeHandle target,
                                 std::uint64_t& copied) {
    copied = 0;
    // Aligned (unbuffered) reads serve failing disks: their bytes always take the salvaging path.
    if (ioAlignment_ != 1 || memoryAlignment_ != 1) return 1;
    if (offset > size_ || length > size_ - offset) return 1;
    if (length == 0) return 0;
    {
        std::lock_guard lock(mutex_);
        const auto it = std::partition_point(badRanges_.begin(), badRanges_.end(),
                                             [offset](const ByteRange& r) { return r.offset + r.length <= offset; });
        if (it != badRanges_.end() && it->offset < offset + length) return 1;
    }
    return CopyDirect(offset, length, target, copied);
}

std::uint32_t RawDevice::CopyDirect(std::uint64_t, std::uint64_t, platform::NativeHandle, std::uint64_t& copied) {
    copied = 0;
    return 1;
}

std::vector<ByteRange> RawDevice::BadRangesIn(std::uint64_t offset, std::uint64_t length) const {
    const std::uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    std::vector<ByteRange> parts;
    std::lock_guard lock(mutex_);
    // Sorted and disjoint: the ranges that reach past `offset` start at the first whose end does.
    auto it = std::partition_point(badRanges_.begin(), badRanges_.end(),
                                   [offset](const ByteRange& r) { return r.offset + r.length <= offset; });
    for (; it != badRanges_.end() && it->offset < end; ++it) {
        const std::uint64_t from = std::max(it->offset, offset);
        const std::uint64_t to = std::min(it->offset + it->length, end);
        if (from < to) parts.push_back({from, to - from});
    }
    return parts;
}

ReadResult RawDevice::ReadRange(std::uint64_t offset, void* buffer, std::uint64_t length, Mode mode,
                                std::vector<ByteRange>* failed) {
    ReadResult result;
    if (length == 0) return result;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    const std::uint64_t n = offset >= size_ ? 0 : std::min(size_ - offset, length);
    if (n < length) {
        Zero(bytes + n, length - n);
        result.status = kStatusEndOfData;
    }
    if (n == 0) return result;

    ReadContext context;
    context.mode = mode;
    context.failures = failed;
    const bool aligned = ioAlignment_ == 1 || (offset % ioAlignment_ == 0 && n % ioAlignment_ == 0 &&
                                               IsAligned(bytes, memoryAlignment_));
    if (aligned) {
        ReadPieces(offset, bytes, n, context);
    } else {
        ReadBounced(offset, bytes, n, context, result);
        if (result.status == platform::win32err::kNotEnoughMemory) return result;
    }

    if (context.failed && !context.stop) {
        Zero(bytes, n);
        result.zeroFilledSectors = CapCount(SectorsTouched(offset, n, sectorSize_));
        result.status = context.status;
        return result;
    }
    if (context.stop && mode == Mode::FailFast) Zero(bytes, n);
    result.zeroFilledSectors = CapCount(context.zeroFilled);
    if (context.status != 0) result.status = context.status;
    if (context.zeroFilled > 0) {
        EngineLog(EngineLogLevel::Warn,
                  core::FormatText(L"io: {0} unreadable sector(s) zero-filled in {1} bytes at offset {2} of {3}",
                                   {std::to_wstring(context.zeroFilled), std::to_wstring(n), std::to_wstring(offset),
                                    info_.path}));
    }
    return result;
}

void RawDevice::ReadBounced(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t n, ReadContext& context,
                            ReadResult& result) {
    BounceBuffer bounce = TakeBounceBuffer();
    if (bounce.address() == nullptr) {
        Zero(buffer, n);
        result.status = platform::win32err::kNotEnoughMemory;
        return;
    }
    // The bounce block holds at least one aligned unit, so the loop always advances.
    const std::uint64_t chunk = std::max<std::uint64_t>(RoundDown(bounce.bytes(), ioAlignment_), ioAlignment_);
    const std::uint64_t wantedEnd = offset + n;
    std::uint64_t position = RoundDown(offset, ioAlignment_);
    const std::uint64_t end = RoundUp(wantedEnd, ioAlignment_);
    while (position < end && !context.stop && !context.failed) {
        const std::uint64_t length = std::min(chunk, end - position);
        ReadPieces(position, bounce.address(), length, context);
        const std::uint64_t from = std::max(position, offset);
        const std::uint64_t to = std::min(position + length, wantedEnd);
        if (from < to) {
            std::memcpy(buffer + (from - offset), bounce.address() + (from - position), static_cast<std::size_t>(to - from));
        }
        position += length;
    }
    if (position < wantedEnd) {
        const std::uint64_t from = std::max(position, offset);
        Zero(buffer + (from - offset), wantedEnd - from);
    }
    GiveBackBounceBuffer(std::move(bounce));
}

bool RawDevice::Ended(ReadContext& context) {
    if (!context.stop && ReadCancelRequested()) {
        context.stop = true;
        context.status = platform::win32err::kOperationAborted;
    }
    return context.stop;
}

void RawDevice::ReadPieces(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length, ReadContext& context) {
    const std::uint64_t pieceBytes = RoundDown(kPieceBytes, salvageUnit_);
    const std::uint64_t partBytes = std::max<std::uint64_t>(RoundDown(kPartBytes, salvageUnit_), salvageUnit_);
    for (std::uint64_t done = 0; done < length; done += pieceBytes) {
        if (Ended(context) || context.failed) {
            Zero(buffer + done, length - done);
            return;
        }
        const std::uint64_t piece = std::min(pieceBytes, length - done);
        const std::uint32_t status = ReadDirect(offset + done, buffer + done, piece);
        if (status == 0) continue;
        if (IsFatalReadStatus(status)) {
            Zero(buffer + done, piece);
            context.stop = true;
            context.status = status;
        } else if (context.mode == Mode::FailFast) {
            Zero(buffer + done, piece);
            context.failed = true;
            context.status = status;
        } else if (piece <= partBytes) {
            SalvagePiece(offset + done, buffer + done, piece, status, context);
        } else {
            ReadPartsOfPiece(offset + done, buffer + done, piece, context);
        }
    }
}

void RawDevice::ReadPartsOfPiece(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length,
                                 ReadContext& context) {
    const std::uint64_t partBytes = std::max<std::uint64_t>(RoundDown(kPartBytes, salvageUnit_), salvageUnit_);
    for (std::uint64_t done = 0; done < length; done += partBytes) {
        if (Ended(context)) {
            Zero(buffer + done, length - done);
            return;
        }
        const std::uint64_t part = std::min(partBytes, length - done);
        const std::uint32_t status = ReadDirect(offset + done, buffer + done, part);
        if (status == 0) continue;
        if (IsFatalReadStatus(status)) {
            Zero(buffer + done, length - done);
            context.stop = true;
            context.status = status;
            return;
        }
        SalvagePiece(offset + done, buffer + done, part, status, context);
        if (context.stop) {
            Zero(buffer + done + part, length - done - part);
            return;
        }
    }
}

void RawDevice::SalvagePiece(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length,
                             std::uint32_t failedStatus, ReadContext& context) {
    const std::uint32_t retries = GetReadPolicy().retries;
    // Through a cache a step fails with the page around a bad sector: each is read as the medium
    // holds it. A piece read through the cache tells no step's fate either.
    const bool pieceReadAsSteps = ReadsPastCache() || !ReadsThroughCache();
    const PastCacheScope pastCache;
    BounceBuffer scratch;  // made only when a step's address is not aligned for the source
    const std::uint64_t end = offset + length;
    std::uint64_t step = offset;
    while (step < end) {
        const std::uint64_t stepEnd = std::min(RoundDown(step, salvageUnit_) + salvageUnit_, end);
        std::uint8_t* out = buffer + (step - offset);
        // A piece that is this one step was the step read alone: that failed read was its first
        // attempt, and only the retries are left. (A wider failed read tells no step's fate: the
        // source may have given up before it came to this one.)
        const bool triedAlone = step == offset && stepEnd == end && pieceReadAsSteps;
        std::uint32_t status = triedAlone ? failedStatus : 0;
        const std::uint32_t attempts = triedAlone ? retries : 1 + retries;
        for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
            // A stop between the sectors of a damaged area, or between the retries of one: the
            // sectors not yet read are neither read nor bad.
            if (Ended(context)) {
                Zero(out, end - step);
                return;
            }
            status = ReadStep(step, out, stepEnd - step, scratch);
            if (status == 0) break;
            if (IsFatalReadStatus(status)) {
                Zero(out, end - step);
                context.stop = true;
                context.status = status;
                return;
            }
        }
        if (status != 0) {
            Zero(out, stepEnd - step);
            context.status = status;
            // A bounce read may reach past the device end; those sectors are not the caller's.
            if (step < size_) {
                context.zeroFilled += SectorsTouched(step, std::min(stepEnd, size_) - step, sectorSize_);
                RecordBadSectors(step, stepEnd);
                if (context.failures != nullptr) NoteFailure(*context.failures, step, std::min(stepEnd, size_));
            }
        }
        step = stepEnd;
    }
}

std::uint32_t RawDevice::ReadStep(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length,
                                  BounceBuffer& scratch) {
    // A sector inside a caller's aligned buffer can sit at an address the source refuses
    // (a 512-byte step on a 4096-aligned device); such steps go through an aligned scratch sector.
    if (IsAligned(buffer, memoryAlignment_)) return ReadDirect(offset, buffer, length);
    if (scratch.address() == nullptr) scratch = BounceBuffer(salvageUnit_, std::max(memoryAlignment_, kPageBytes));
    if (scratch.address() == nullptr) return ReadDirect(offset, buffer, length);
    const std::uint32_t status = ReadDirect(offset, scratch.address(), length);
    if (status == 0) std::memcpy(buffer, scratch.address(), static_cast<std::size_t>(length));
    return status;
}

void RawDevice::RecordBadSectors(std::uint64_t from, std::uint64_t to) {
    const std::uint64_t start = RoundDown(from, sectorSize_);
    const std::uint64_t end = std::min(RoundUp(to, sectorSize_), size_);
    if (start >= end) return;
    std::lock_guard lock(mutex_);
    MergeBadRange(badRanges_, ByteRange{start, end - start});
}

BounceBuffer RawDevice::TakeBounceBuffer() {
    {
        std::lock_guard lock(mutex_);
        if (!bouncePool_.empty()) {
            BounceBuffer buffer = std::move(bouncePool_.back());
            bouncePool_.pop_back();
            return buffer;
        }
    }
    return BounceBuffer(kBounceBytes, std::max(memoryAlignment_, kPageBytes));
}

void RawDevice::GiveBackBounceBuffer(BounceBuffer buffer) {
    BounceBuffer surplus;  // released after the lock
    std::lock_guard lock(mutex_);
    if (bouncePool_.size() < kMaxPooledBounceBuffers) {
        bouncePool_.push_back(std::move(buffer));
    } else {
        surplus = std::move(buffer);
    }
}

}  // namespace velmora::engine::io::detail
