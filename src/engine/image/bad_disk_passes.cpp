// Bad-disk mode: pass 1 copies what reads easily, in large aligned pieces without retries,
// skipping ahead by a gap that doubles with every further failure; pass 2 narrows each skipped
// area from both ends with ever smaller pieces, then retries the rest in 64 KiB pieces, and a
// piece that fails is read again sector by sector (a run of readable sectors in ever wider
// reads), each sector that fails read alone up to 1 + retries times (one quick read at a time,
// so a stop takes effect between two of them), writing only what could be read. A sector's first failed read is its first attempt, wherever it happened; its retries
// follow at once, so that the retry step leaves each sector of the piece finished: a damaged
// area that splits the span map beyond its bound is then joined by compaction into unreadable
// spans (which keep the count of the copied bytes in them), never reopened to be read again.
// Offsets are relative to the range start; boundaries are those of the source.
#include <algorithm>
#include <bit>
#include <cstring>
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
constexpr std::uint64_t kMaxSkipCap = 256ull << 20;
// The sectors of a piece read one by one go into the image and the map together, at the latest
// after this long: a fast source is recorded once per piece, a slow one as often as it reports.
constexpr std::uint64_t kScrapeRecordMs = 50;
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

std::uint64_t ImagingRun::CopyBufferAlignment() const {
    // Aligned for the source's unbuffered reads: a buffer that is not sends every read through
    // the device's bounce buffers, a 4 MiB piece as four reads and a copy.
    return std::bit_ceil(std::max<std::uint64_t>(kCopyBufferAlignment, source_->PhysicalSectorSize()));
}

std::uint8_t* ImagingRun::CopyBuffer(std::uint64_t bytes) {
    if (copyBuffer_.size() < bytes) {
        copyBuffer_ = platform::AlignedBuffer(static_cast<std::size_t>(std::max(bytes, chunk_)),
                                              static_cast<std::size_t>(CopyBufferAlignment()));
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
    for (const ByteRange& range : spans_.RangesInState(SpanState::Skipped)) {
        const std::uint64_t end = range.offset + range.length;
        for (std::uint64_t position = range.offset; position < end;) {
            const std::uint64_t pieceEnd = std::min(NextBoundary(position, kRetryPiece), end);
            bool ok = false;
            if (Result copied = CopyPiece(position, pieceEnd - position, ok); !copied.ok()) return copied;
            // A piece of one sector that failed was that sector's first attempt.
            if (!ok) {
                if (Result scraped = ScrapePiece(position, pieceEnd, pieceEnd - position <= sector); !scraped.ok()) {
                    return scraped;
                }
            }
            position = pieceEnd;
        }
    }
    return Result::Ok();
}

Result ImagingRun::SalvageSkipped() {
    // What is still open here was reopened by compaction behind the retry step (or left by a
    // stop): its sectors get all their attempts.
    for (const ByteRange& range : spans_.RangesInState(SpanState::Skipped)) {
        const std::uint64_t end = range.offset + range.length;
        for (std::uint64_t position = range.offset; position < end;) {
            if (Cancelled()) return Result::Cancelled();
            if (position >= spans_.extent()) return Result::Error(ErrorCode::internal);
            const std::uint64_t pieceEnd = std::min(NextBoundary(position, kRetryPiece), end);
            if (Result scraped = ScrapePiece(position, pieceEnd, false); !scraped.ok()) return scraped;
            position = pieceEnd;
        }
    }
    return Result::Ok();
}

Result ImagingRun::QuickRead(std::uint64_t from, std::uint64_t to, std::uint8_t* buffer, bool& read) {
    read = false;
    // A stop takes effect between two raw reads.
    if (Cancelled()) return Result::Cancelled();
    const io::ReadResult result = source_->ReadTolerant(header_.rangeStart + from, buffer, to - from);
    if (result.status != 0 && io::IsFatalReadStatus(result.status)) return StoppedReadResult(result.status);
    read = result.status == 0 && result.zeroFilledSectors == 0;
    return Result::Ok();
}

Result ImagingRun::ScrapePiece(std::uint64_t from, std::uint64_t to, bool firstAttemptMade) {
    const std::uint64_t sector = SectorBytes();
    const std::uint32_t retries = io::GetReadPolicy().retries;
    // The piece is put together at the start of the copy buffer; each read lands in an aligned
    // slot after it (a sector's place in the piece need not suit unbuffered reads).
    const std::uint64_t alignment = CopyBufferAlignment();
    const std::uint64_t slotOffset = (to - from + alignment - 1) / alignment * alignment;
    std::uint8_t* piece = CopyBuffer(slotOffset + (to - from));
    if (piece == nullptr) return Result::Error(ErrorCode::internal, platform::win32err::kNotEnoughMemory);
    std::uint8_t* slot = piece + slotOffset;
    Batch batch{from, {}, 0};
    std::uint64_t batchTick = platform::TickCount64();
    const auto record = [&](std::uint64_t upTo) {
        Result recorded = RecordScraped(batch, piece + (batch.from - from), upTo);
        batchTick = platform::TickCount64();
        return recorded;
    };
    // What was read before a stop is kept; the sectors it interrupts stay open.
    const auto stopAt = [&](std::uint64_t at, const Result& stop) {
        Result recorded = record(at);
        return recorded.ok() ? stop : recorded;
    };
    // Readable sectors in a row are read in ever wider pieces: after `need` of them read alone, two
    // at once, then four, eight and so on. A wider read that fails names no bad sector: its
    // sectors are read alone again, and the next wider read waits for twice as many in a row. A
    // surface of short runs (every other sector bad) so costs no read more than one at a time,
    // and a long readable stretch beside a run of bad sectors a few reads, not one per sector.
    const std::uint64_t pieceSectors = (to - from + sector - 1) / sector;
    std::uint64_t streak = 0;
    std::uint64_t need = 2;
    std::uint64_t wide = 0;
    for (std::uint64_t at = from; at < to;) {
        const std::uint64_t sectorEnd = std::min(NextBoundary(at, sector), to);
        if (wide >= 2) {
            const std::uint64_t wideEnd = std::min(sectorEnd + (wide - 1) * sector, to);
            bool read = false;
            if (Result stopped = QuickRead(at, wideEnd, slot, read); !stopped.ok()) return stopAt(at, stopped);
            if (read) {
                std::memcpy(piece + (at - from), slot, static_cast<std::size_t>(wideEnd - at));
                at = wideEnd;
                wide = std::min(wide * 2, pieceSectors);
            } else {
                wide = 0;
                streak = 0;
                need = std::min(need * 2, pieceSectors + 1);
            }
        } else {
            bool read = false;
            for (std::uint32_t attempt = firstAttemptMade ? 1 : 0; attempt < 1 + retries && !read; ++attempt) {
                if (Result stopped = QuickRead(at, sectorEnd, slot, read); !stopped.ok()) return stopAt(at, stopped);
            }
            if (read) {
                std::memcpy(piece + (at - from), slot, static_cast<std::size_t>(sectorEnd - at));
                if (++streak >= need) wide = 2;
            } else {
                std::memset(piece + (at - from), 0, static_cast<std::size_t>(sectorEnd - at));
                NoteUnreadable(batch, at, sectorEnd);
                streak = 0;
            }
            at = sectorEnd;
        }
        if (at < to && platform::TickCount64() - batchTick >= kScrapeRecordMs) {
            if (Result recorded = record(at); !recorded.ok()) return recorded;
        }
    }
    return record(to);
}

void ImagingRun::NoteUnreadable(Batch& batch, std::uint64_t from, std::uint64_t to) {
    const std::uint64_t sourceFrom = header_.rangeStart + from;
    if (!batch.failed.empty() && batch.failed.back().offset + batch.failed.back().length == sourceFrom) {
        batch.failed.back().length += to - from;
    } else {
        batch.failed.push_back({sourceFrom, to - from});
    }
    ++batch.unreadable;
    ++unreadable_.count;
    unreadable_.first = std::min(unreadable_.first, from);
    unreadable_.last = std::max(unreadable_.last, to);
}

Result ImagingRun::RecordScraped(Batch& batch, const std::uint8_t* bytes, std::uint64_t upTo) {
    // One write of the sectors read and one change of the map for the whole batch.
    if (upTo <= batch.from) return Result::Ok();
    Result written = WritePiece(batch.from, bytes, upTo - batch.from, batch.unreadable, 0, batch.failed);
    batch = Batch{upTo, {}, 0};
    if (!written.ok()) return written;
    Result saved = SaveMapIfDue(false);
    ReportStatus(false);
    return saved;
}

void ImagingRun::LogUnreadable() {
    if (unreadable_.count != 0) {
        EngineLog(EngineLogLevel::Warn,
                  core::FormatText(L"imaging: {0} unreadable sector(s) between offsets {1} and {2} of {3}, "
                                   L"each read {4} more time(s) after its first failure, left as zeros",
                                   {std::to_wstring(unreadable_.count),
                                    std::to_wstring(header_.rangeStart + unreadable_.first),
                                    std::to_wstring(header_.rangeStart + unreadable_.last), source_->Info().path,
                                    std::to_wstring(io::GetReadPolicy().retries)}));
    }
    unreadable_ = {};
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
        Result round = TrimSkipped();
        if (round.ok()) round = RetrySkipped();
        if (round.ok()) round = SalvageSkipped();
        LogUnreadable();
        if (!round.ok()) return round;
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
