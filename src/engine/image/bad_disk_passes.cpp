// Bad-disk mode: pass 1 copies what reads easily, in large aligned pieces without retries,
// skipping ahead by a gap that doubles with every further failure; pass 2 narrows each skipped
// area from both ends with ever smaller pieces, retries the rest in 64 KiB pieces and single
// sectors, and finally reads each sector that is left again as often as the read policy's
// retries say (one quick read at a time, so a stop takes effect between two of them), writing
// only what could be read. An unreadable sector is thus read alone 1 + retries times in all: the
// retry step's failed read of it is its first attempt. Offsets are relative to the range start;
// boundaries are those of the source.
#include <algorithm>
#include <bit>
#include <string>

#include "core/engine_log.h"
#include "core/engine_result.h"
#include "core/text.h"
#include "engine/image/imaging_run.h"
#include "engine/io/read_policy.h"
#include "platform/system.h"
#include "platform/win32_errors.h"

namespace velmora::engine::image {
namespace {

constexpr std::uint64_t kRetryPiece = 65536;
constexpr std::size_t kCopyBufferAlignment = 4096;  // at least a page, at least a physical sector
// As many sector runs as a span map holds at most: the note of first failures never grows beyond it.
constexpr std::size_t kMaxFailedOnceRanges = 0x80000;
constexpr std::uint64_t kMaxSkipCap = 256ull << 20;
// Rounds of pass 2 in a row that may leave no fewer bytes Skipped than the best round before.
constexpr int kPass2RoundsWithoutProgress = 8;

// A read that stopped (the device went away, access was lost, the I/O was aborted) ends the
// run: nothing read in it is written, and nothing after it is tried.
Result StoppedReadResult(std::uint32_t status) {
    return Result::Error(io::IsDeviceLostError(status) ? ErrorCode::device_removed : ErrorCode::read_error, status);
}

}  // namespace

std::uint64_t ImagingRun::SectorBytes() const {
    const std::uint32_t sector = source_->SectorSize();
    return sector == 0 ? 512 : sector;
}

std::uint64_t ImagingRun::NextBoundary(std::uint64_t x, std::uint64_t size) const {
    return x + size - ((header_.rangeStart + x) % size);
}

std::uint8_t* ImagingRun::CopyBuffer(std::uint64_t bytes) {
    if (copyBuffer_.size() < bytes) {
        // Aligned for the source's unbuffered reads: a buffer that is not sends every read through
        // the device's bounce buffers, a 4 MiB piece as four reads and a copy.
        const std::size_t alignment =
            std::bit_ceil(std::max<std::size_t>(kCopyBufferAlignment, source_->PhysicalSectorSize()));
        copyBuffer_ = platform::AlignedBuffer(static_cast<std::size_t>(std::max(bytes, chunk_)), alignment);
    }
    return copyBuffer_.size() < bytes ? nullptr : copyBuffer_.data();
}

std::vector<std::uint64_t> ImagingRun::PieceSizes() const {
    std::vector<std::uint64_t> sizes = {chunk_, kRetryPiece, SectorBytes()};
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    return sizes;
}

Result ImagingRun::CopyPiece(std::uint64_t offset, std::uint64_t length, bool& ok) {
    if (Cancelled()) return Result::Cancelled();
    ok = false;
    if (length == 0) {
        ok = true;
    } else {
        if (offset >= spans_.extent()) return Result::Error(ErrorCode::internal);
        const std::uint64_t n = std::min({length, chunk_, spans_.extent() - offset});
        std::uint8_t* buffer = CopyBuffer(n);
        if (buffer == nullptr) return Result::Error(ErrorCode::internal, platform::win32err::kNotEnoughMemory);
        const io::ReadResult read = source_->ReadTolerant(header_.rangeStart + offset, buffer, n);
        if (read.status != 0 && io::IsFatalReadStatus(read.status)) return StoppedReadResult(read.status);
        if (read.status == 0 && read.zeroFilledSectors == 0) {
            ok = true;
            if (Result written = WriteImage(offset, buffer, n); !written.ok()) return written;
            writtenBytes_ += n;
            spans_.Set({offset, n}, SpanState::Copied);
            if (Result hashed = HashWritten(offset, buffer, n, true); !hashed.ok()) return hashed;
        }
    }
    Result saved = SaveMapIfDue(false);
    ReportStatus(false);
    return saved;
}

void ImagingRun::SkipPending(std::uint64_t from, std::uint64_t to) {
    to = std::min(to, spans_.extent());
    std::uint64_t at = from;
    while (at < to) {
        const std::uint64_t end = std::min(spans_.SpanEndAt(at), to);
        if (spans_.StateAt(at) == SpanState::Pending) spans_.Set({at, end - at}, SpanState::Skipped);
        at = end;
    }
}

Result ImagingRun::RunPass1() {
    SetPass(1);
    const std::uint64_t extent = spans_.extent();
    const std::uint64_t maxSkip = std::min(std::max(extent / 256, chunk_), kMaxSkipCap);
    for (const ByteRange& range : spans_.RangesInState(SpanState::Pending)) {
        const std::uint64_t end = range.offset + range.length;
        std::uint64_t skip = 0;
        std::uint64_t position = range.offset;
        while (position < end) {
            const std::uint64_t pieceEnd = std::min(NextBoundary(position, chunk_), end);
            bool ok = false;
            if (Result copied = CopyPiece(position, pieceEnd - position, ok); !copied.ok()) return copied;
            if (ok) {
                skip = 0;
                position = pieceEnd;
                continue;
            }
            SkipPending(position, pieceEnd);
            skip = skip == 0 ? chunk_ : std::min(skip * 2, maxSkip);
            const std::uint64_t gap = std::min(skip, end - pieceEnd);
            SkipPending(pieceEnd, pieceEnd + gap);
            position = pieceEnd + gap;
        }
    }
    return Result::Ok();
}

Result ImagingRun::ScanForward(std::uint64_t from, std::uint64_t to, std::uint64_t& stop) {
    stop = to;
    const std::vector<std::uint64_t> sizes = PieceSizes();
    std::size_t level = 0;
    std::uint64_t windowEnd = to;
    std::uint64_t position = from;
    while (position < to) {
        if (position >= windowEnd) {
            windowEnd = to;
            level = 0;
        }
        const std::uint64_t pieceEnd = std::min(NextBoundary(position, sizes[level]), windowEnd);
        bool ok = false;
        if (Result copied = CopyPiece(position, pieceEnd - position, ok); !copied.ok()) return copied;
        if (ok) {
            position = pieceEnd;
            continue;
        }
        if (++level == sizes.size()) {
            stop = position;
            return Result::Ok();
        }
        windowEnd = pieceEnd;  // the failed piece again, in smaller pieces
    }
    return Result::Ok();
}

Result ImagingRun::ScanBackward(std::uint64_t from, std::uint64_t to, std::uint64_t& stop) {
    stop = from;
    const std::vector<std::uint64_t> sizes = PieceSizes();
    std::size_t level = 0;
    std::uint64_t windowStart = from;
    std::uint64_t position = to;
    while (position > from) {
        if (position <= windowStart) {
            windowStart = from;
            level = 0;
        }
        const std::uint64_t size = sizes[level];
        const std::uint64_t rest = (header_.rangeStart + position) % size;
        const std::uint64_t step = rest == 0 ? size : rest;
        const std::uint64_t boundary = position >= step ? position - step : 0;
        const std::uint64_t pieceStart = std::max(boundary, windowStart);
        bool ok = false;
        if (Result copied = CopyPiece(pieceStart, position - pieceStart, ok); !copied.ok()) return copied;
        if (ok) {
            position = pieceStart;
            continue;
        }
        if (++level == sizes.size()) {
            stop = position;
            return Result::Ok();
        }
        windowStart = pieceStart;
    }
    return Result::Ok();
}

Result ImagingRun::TrimSkipped() {
    for (const ByteRange& range : spans_.RangesInState(SpanState::Skipped)) {
        const std::uint64_t end = range.offset + range.length;
        std::uint64_t stop = end;
        if (Result scanned = ScanForward(range.offset, end, stop); !scanned.ok()) return scanned;
        if (stop >= end) continue;
        const std::uint64_t after = std::min(NextBoundary(stop, SectorBytes()), end);
        std::uint64_t backStop = after;
        if (Result scanned = ScanBackward(after, end, backStop); !scanned.ok()) return scanned;
    }
    return Result::Ok();
}

Result ImagingRun::RetrySkipped() {
    const std::uint64_t sector = SectorBytes();
    failedOnce_.clear();
    for (const ByteRange& range : spans_.RangesInState(SpanState::Skipped)) {
        const std::uint64_t end = range.offset + range.length;
        for (std::uint64_t position = range.offset; position < end;) {
            const std::uint64_t pieceEnd = std::min(NextBoundary(position, kRetryPiece), end);
            bool ok = false;
            if (Result copied = CopyPiece(position, pieceEnd - position, ok); !copied.ok()) return copied;
            if (!ok && pieceEnd - position <= sector) NoteFailedOnce(position, pieceEnd);
            if (!ok && pieceEnd - position > sector) {
                for (std::uint64_t at = position; at < pieceEnd;) {
                    const std::uint64_t sectorEnd = std::min(NextBoundary(at, sector), pieceEnd);
                    if (Result copied = CopyPiece(at, sectorEnd - at, ok); !copied.ok()) return copied;
                    if (!ok) NoteFailedOnce(at, sectorEnd);
                    at = sectorEnd;
                }
            }
            position = pieceEnd;
        }
    }
    return Result::Ok();
}

void ImagingRun::NoteFailedOnce(std::uint64_t from, std::uint64_t to) {
    // The steps walk their lists in order: the list stays sorted by appending. Past its bound a
    // sector is simply read once more than needed.
    if (!failedOnce_.empty() && failedOnce_.back().offset + failedOnce_.back().length == from) {
        failedOnce_.back().length += to - from;
    } else if (failedOnce_.size() < kMaxFailedOnceRanges &&
               (failedOnce_.empty() || failedOnce_.back().offset + failedOnce_.back().length < from)) {
        failedOnce_.push_back({from, to - from});
    }
}

Result ImagingRun::SalvageSector(std::uint64_t offset, std::uint64_t length, std::uint32_t attempts,
                                 std::uint64_t& unreadable) {
    std::uint8_t* buffer = CopyBuffer(length);
    if (buffer == nullptr) return Result::Error(ErrorCode::internal, platform::win32err::kNotEnoughMemory);
    std::uint32_t status = 0;
    for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
        // A stop takes effect between two raw reads: the sector stays open.
        if (Cancelled()) return Result::Cancelled();
        const io::ReadResult read = source_->ReadTolerant(header_.rangeStart + offset, buffer, length);
        if (read.status != 0 && io::IsFatalReadStatus(read.status)) return StoppedReadResult(read.status);
        if (read.status == 0 && read.zeroFilledSectors == 0) return WritePiece(offset, buffer, length, 0, 0, {});
        status = read.status;
    }
    ++unreadable;
    return WritePiece(offset, buffer, length, 1, status, {{header_.rangeStart + offset, length}});
}

Result ImagingRun::SalvageSkipped() {
    // What is still open failed a read of its own sector in the retry step (or was reopened behind
    // it): each sector is read again as often as the read policy's retries say, one raw read at a
    // time, so that a stop takes effect after one of them.
    const std::uint64_t sector = SectorBytes();
    const std::uint32_t retries = io::GetReadPolicy().retries;
    std::size_t failedAt = 0;
    std::uint64_t unreadable = 0;
    std::uint64_t first = UINT64_MAX;
    std::uint64_t last = 0;
    for (const ByteRange& range : spans_.RangesInState(SpanState::Skipped)) {
        const std::uint64_t end = range.offset + range.length;
        for (std::uint64_t position = range.offset; position < end;) {
            if (Cancelled()) return Result::Cancelled();
            if (position >= spans_.extent()) return Result::Error(ErrorCode::internal);
            const std::uint64_t pieceEnd = std::min(NextBoundary(position, sector), end);
            while (failedAt < failedOnce_.size() &&
                   failedOnce_[failedAt].offset + failedOnce_[failedAt].length <= position) {
                ++failedAt;
            }
            const bool failedOnce = failedAt < failedOnce_.size() && failedOnce_[failedAt].offset <= position &&
                                    pieceEnd <= failedOnce_[failedAt].offset + failedOnce_[failedAt].length;
            const std::uint64_t before = unreadable;
            if (Result salvaged = SalvageSector(position, pieceEnd - position, failedOnce ? retries : 1 + retries,
                                                unreadable);
                !salvaged.ok()) {
                return salvaged;
            }
            if (unreadable != before) {
                first = std::min(first, position);
                last = pieceEnd;
            }
            if (Result saved = SaveMapIfDue(false); !saved.ok()) return saved;
            ReportStatus(false);
            position = pieceEnd;
        }
    }
    failedOnce_.clear();
    if (unreadable != 0) {
        EngineLog(EngineLogLevel::Warn,
                  core::FormatText(L"imaging: {0} unreadable sector(s) between offsets {1} and {2} of {3}, "
                                   L"each read {4} more time(s) after its first failure, left as zeros",
                                   {std::to_wstring(unreadable), std::to_wstring(header_.rangeStart + first),
                                    std::to_wstring(header_.rangeStart + last), source_->Info().path,
                                    std::to_wstring(retries)}));
    }
    return Result::Ok();
}

Result ImagingRun::RunPass2() {
    // Each step works through the list it took at its start, and compaction inside Set may turn
    // finished spans back into Skipped ones behind it on a map of many spans: the steps run again
    // over whatever is open until nothing is Skipped. A round may leave more open than it found
    // (compaction reopens whole runs of copied spans at once); only a map that keeps reopening
    // round after round without ever leaving fewer bytes Skipped ends the rounds, with the bytes
    // still open.
    std::uint64_t fewest = UINT64_MAX;
    int roundsWithoutProgress = 0;
    while (spans_.BytesIn(SpanState::Skipped) != 0 && roundsWithoutProgress < kPass2RoundsWithoutProgress) {
        if (Result trimmed = TrimSkipped(); !trimmed.ok()) return trimmed;
        if (Result retried = RetrySkipped(); !retried.ok()) return retried;
        if (Result salvaged = SalvageSkipped(); !salvaged.ok()) return salvaged;
        const std::uint64_t left = spans_.BytesIn(SpanState::Skipped);
        if (left < fewest) {
            fewest = left;
            roundsWithoutProgress = 0;
        } else {
            ++roundsWithoutProgress;
        }
    }
    return Result::Ok();
}

std::uint64_t ImagingRun::OpenBytes() const {
    return spans_.BytesIn(SpanState::Pending) + spans_.BytesIn(SpanState::Skipped);
}

Result ImagingRun::RunBadDiskPasses() {
    if (Result first = RunPass1(); !first.ok()) return first;
    SetPass(2);
    ReportStatus(true);  // the page shows the retry pass from its first read on
    if (Result second = RunPass2(); !second.ok()) return second;
    return OpenBytes() != 0 ? Result::Error(ErrorCode::internal) : Result::Ok();
}

}  // namespace velmora::engine::image
