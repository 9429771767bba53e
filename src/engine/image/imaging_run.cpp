#include "engine/image/imaging_run.h"

#include <algorithm>

#include "engine/io/read_ahead_reader.h"
#include "engine/io/read_policy.h"
#include "platform/image_files.h"
#include "platform/native_handle.h"
#include "platform/system.h"
#include "platform/win32_errors.h"

namespace velmora::engine::image {
namespace {

namespace err = platform::win32err;

constexpr std::uint64_t kMinChunk = 65536;
constexpr std::uint64_t kMaxWrite = 0x1000000;  // 16 MiB per write
constexpr std::uint64_t kSaveIntervalMs = 5000;
// A save flushes the image and writes the whole map: on a busy disk, or with a map near its bound,
// that takes long. A run spends at most a twentieth of its time on them, and saves at least once a
// minute (a stop saves at once; a crash loses what came after the last save).
constexpr std::uint64_t kSaveTimeShare = 20;
constexpr std::uint64_t kMaxSaveIntervalMs = 60000;
constexpr std::uint64_t kReportIntervalMs = 50;
constexpr std::uint64_t kSnapshotIntervalMs = 200;
constexpr std::uint64_t kSpeedWindowMs = 3000;
constexpr std::uint64_t kSpeedMinimumMs = 250;

}  // namespace

ImagingRun::ImagingRun(std::shared_ptr<io::BlockDevice> source, OutputFile& output, SpanMap& spans,
                       ImageMapHeader& header, const ImagePaths& paths, const core::CancelToken& cancel,
                       ImageStatusCallback status, bool sha256)
    : source_(std::move(source)), output_(output), spans_(spans), header_(header), paths_(paths), cancel_(cancel),
      status_(std::move(status)), chunk_(std::max<std::uint64_t>(io::GetReadPolicy().chunkBytes, kMinChunk)),
      pass_(header.pass == 0 ? 1 : header.pass), hashing_(sha256), lastSave_(platform::TickCount64()) {
    // A run asked for a digest hashes whatever happens; when the hash object cannot be made its
    // finish fails, so no such run ends without one.
    if (hashing_) digest_ = std::make_unique<DigestPipeline>(chunk_);
}

void ImagingRun::SetPass(std::uint32_t pass) {
    pass_ = pass;
    header_.pass = pass;
}

Result ImagingRun::RunSinglePass() {
    SetPass(1);
    std::vector<ByteRange> ranges;
    for (const MapSpan& span : spans_.Spans()) {
        const auto state = static_cast<SpanState>(span.state);
        if (IsFinished(state)) continue;
        if (!ranges.empty() && ranges.back().offset + ranges.back().length == span.start) {
            ranges.back().length += span.length;
        } else {
            ranges.push_back({span.start, span.length});
        }
    }
    return CopyRanges(ranges);
}

Result ImagingRun::CopyRanges(const std::vector<ByteRange>& ranges) {
    std::vector<ByteRange> onSource;
    for (const ByteRange& range : ranges) {
        if (range.length != 0) onSource.push_back({header_.rangeStart + range.offset, range.length});
    }
    if (onSource.empty()) return Result::Ok();
    ReadAheadReader reader = ReadAheadReader::Start(source_, onSource, chunk_, &cancel_);
    Result result = Result::Ok();
    ReadAheadBlock block;
    bool stopped = false;
    while (reader.Next(block, cancel_)) {
        result = WritePiece(block.offset - header_.rangeStart, block.data, block.length, block.zeroFilledSectors,
                            block.status, block.failed);
        reader.Release(block);
        if (result.ok()) result = SaveMapIfDue(false);
        if (!result.ok()) {
            stopped = true;
            break;
        }
        ReportStatus(false);
    }
    if (!stopped) result = Cancelled() ? Result::Cancelled() : reader.result();
    reader.Stop();
    return result;
}

std::vector<ByteRange> ImagingRun::FailedPartsOf(std::uint64_t offset, std::uint64_t length,
                                                 const std::vector<ByteRange>& failed) const {
    std::vector<ByteRange> parts = io::ClipRanges(failed, header_.rangeStart + offset, length);
    for (ByteRange& part : parts) part.offset -= header_.rangeStart;
    return parts;
}

Result ImagingRun::WritePiece(std::uint64_t offset, const std::uint8_t* bytes, std::uint64_t length,
                              std::uint32_t zeroFilled, std::uint32_t status,
                              const std::vector<ByteRange>& failed) {
    if (zeroFilled == 0) {
        // Bytes that are not all the device's, without a count of what is missing (no bounce
        // buffer, a device that shrank): nothing here may be called copied.
        if (status != 0) return Result::Error(ErrorCode::read_error, status);
        if (Result written = WriteImage(offset, bytes, length); !written.ok()) return written;
        writtenBytes_ += length;
        spans_.Set({offset, length}, SpanState::Copied);
        return HashWritten(offset, bytes, length, true);
    }
    // Only the sectors that failed in this read are zeros: the device's list of bad ranges keeps
    // every range ever found, also weak sectors that this read returned.
    std::vector<ByteRange> bad = FailedPartsOf(offset, length, failed);
    // A read that counts zero-filled sectors but names none keeps nothing as read.
    if (bad.empty()) bad.push_back({offset, length});
    // Only the sectors that were read are written: a sector read again after compaction reopened
    // it keeps what an earlier read put into the image, and a new one reads as zeros anyway.
    std::uint64_t at = offset;
    const std::uint64_t end = offset + length;
    for (std::size_t i = 0; i <= bad.size(); ++i) {
        const std::uint64_t goodEnd = i < bad.size() ? bad[i].offset : end;
        if (goodEnd > at) {
            if (Result written = WriteImage(at, bytes + (at - offset), goodEnd - at); !written.ok()) return written;
            writtenBytes_ += goodEnd - at;
        }
        if (i < bad.size()) at = std::max(at, bad[i].offset + bad[i].length);
    }
    if (Result grown = GrowImageTo(end); !grown.ok()) return grown;
    spans_.SetRead({offset, length}, bad);
    return HashWritten(offset, bytes, length, false);
}

Result ImagingRun::WriteImage(std::uint64_t offset, const std::uint8_t* bytes, std::uint64_t length) {
    // Bytes below the hashed prefix change only when compaction reopened finished spans: the
    // digest then starts again from the first byte.
    if (hashing_ && offset < hashedBytes_) {
        digest_->Restart();
        hashedBytes_ = 0;
    }
    std::uint64_t done = 0;
    while (done < length) {
        std::uint64_t written = 0;
        const std::uint32_t error = platform::WriteNativeHandleAt(output_.handle.Get(), offset + done, bytes + done,
                                                                  std::min(length - done, kMaxWrite), written);
        if (error != err::kSuccess || written == 0) return WriteErrorResult(error);
        output_.keep = true;
        done += written;
    }
    imageSize_ = std::max(imageSize_, offset + length);
    return Result::Ok();
}

Result ImagingRun::GrowImageTo(std::uint64_t end) {
    // Asked once per salvaged sector: the file's size is looked up only past what is known.
    if (end <= imageSize_) return Result::Ok();
    std::uint64_t size = 0;
    if (const std::uint32_t error = platform::NativeHandleSize(output_.handle.Get(), size); error != err::kSuccess) {
        return WriteErrorResult(error);
    }
    imageSize_ = std::max(imageSize_, size);
    if (size >= end) return Result::Ok();
    if (const std::uint32_t error = platform::SetNativeHandleSize(output_.handle.Get(), end); error != err::kSuccess) {
        return WriteErrorResult(error);
    }
    imageSize_ = end;
    output_.keep = true;
    return Result::Ok();
}

Result ImagingRun::SaveMapIfDue(bool force) {
    const std::uint64_t now = platform::TickCount64();
    if (!force && now - lastSave_ < saveInterval_) return Result::Ok();
    lastSave_ = now;
    // The image reaches the disk before the map that calls its bytes copied.
    if (const std::uint32_t error = platform::FlushNativeHandleData(output_.handle.Get()); error != err::kSuccess) {
        return WriteErrorResult(error);
    }
    header_.pass = pass_;
    Result saved = SaveImageMap(paths_.mapPath, paths_.folder, header_, spans_);
    saveInterval_ = std::clamp((platform::TickCount64() - now) * kSaveTimeShare, kSaveIntervalMs, kMaxSaveIntervalMs);
    return saved;
}

void ImagingRun::ReportStatus(bool force) {
    if (!status_) return;
    const std::uint64_t now = platform::TickCount64();
    if (!force && now - lastReport_ < kReportIntervalMs) return;
    lastReport_ = now;
    speedSamples_.emplace_back(now, writtenBytes_);
    while (speedSamples_.size() > 2 && now - speedSamples_.front().first > kSpeedWindowMs) speedSamples_.pop_front();
    const auto& [oldTick, oldBytes] = speedSamples_.front();
    if (now - oldTick >= kSpeedMinimumMs) {
        speed_ = static_cast<double>(writtenBytes_ - oldBytes) * 1000.0 / static_cast<double>(now - oldTick);
    }
    ImageStatus report;
    report.doneBytes = spans_.FinishedBytes();
    report.totalBytes = spans_.extent();
    report.badBytes = spans_.UnreadableBytes();
    report.bytesPerSecond = phase_ == Phase::kCopying ? speed_ : 0.0;
    report.pass = pass_;
    report.phase = phase_;
    report.hashedBytes = hashedBytes_;
    if (spans_.generation() != lastGeneration_ && (force || now - lastSnapshot_ >= kSnapshotIntervalMs)) {
        report.spans = std::make_shared<const std::vector<MapSpan>>(spans_.Spans());
        lastGeneration_ = spans_.generation();
        lastSnapshot_ = now;
    }
    try {
        status_(report);
    } catch (...) {
        // A page's callback must not end the copy.
    }
}

Result ImagingRun::Finish(std::string* message) {
    if (spans_.extent() == 0 || !spans_.AllFinished()) return Result::Error(ErrorCode::internal);
    bool digestValid = false;
    Digest digest{};
    if (Result hashed = FinishDigest(digestValid, digest); !hashed.ok()) return hashed;
    std::uint64_t size = 0;
    if (const std::uint32_t error = platform::NativeHandleSize(output_.handle.Get(), size); error != err::kSuccess) {
        return Result::Error(ErrorCode::write_error, error);
    }
    if (size != spans_.extent()) {
        const std::uint32_t error = platform::SetNativeHandleSize(output_.handle.Get(), spans_.extent());
        if (error != err::kSuccess) return WriteErrorResult(error);
        imageSize_ = spans_.extent();
        output_.keep = true;
    }
    header_.complete = true;
    header_.digestValid = digestValid;
    header_.digest = digestValid ? digest : Digest{};
    if (Result saved = SaveMapIfDue(true); !saved.ok()) return saved;
    if (message != nullptr && digestValid) *message = HexDigest(digest);
    ReportStatus(true);
    return Result::Ok();
}

}  // namespace velmora::engine::image
