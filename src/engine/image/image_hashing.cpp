// The SHA-256 of an image that is not written in order: the run hashes a growing prefix of the
// image. Bytes written right at its end are hashed from the buffer they were written from; when
// the prefix has to pass bytes written earlier (out of order, or by an earlier run) they are
// read back from the image file. Unreadable sectors are in the image as they are on disk (zeros,
// or what an earlier read got), so the digest is that of the image file exactly.
#include <algorithm>

#include "engine/image/imaging_run.h"
#include "platform/win32_errors.h"

namespace velmora::engine::image {
namespace {

constexpr std::uint64_t kReadBackBytes = 4u << 20;

}  // namespace

Result ImagingRun::HashWritten(std::uint64_t offset, const std::uint8_t* bytes, std::uint64_t length,
                               bool bytesAsWritten) {
    if (!hashing_) return Result::Ok();
    if (hashedBytes_ < offset) {
        if (Result caughtUp = ReadBackHash(offset); !caughtUp.ok()) return caughtUp;
    }
    if (hashedBytes_ != offset) return Result::Ok();
    if (!bytesAsWritten) return ReadBackHash(offset + length);
    digest_->Feed(bytes, length);
    hashedBytes_ += length;
    return Result::Ok();
}

Result ImagingRun::ReadBackHash(std::uint64_t upTo) {
    const std::uint64_t goal = std::min(upTo, spans_.extent());
    const std::uint8_t phaseBefore = phase_;
    if (phase_ == Phase::kCopying) phase_ = Phase::kReadingBack;
    Result result = Result::Ok();
    while (result.ok() && hashedBytes_ < goal) {
        // The prefix never passes bytes that have not been written. Finished spans one after
        // another (copied and unreadable sectors of a damaged area) are read back together.
        std::uint64_t stepGoal = hashedBytes_;
        while (stepGoal < goal && IsFinished(spans_.StateAt(stepGoal))) {
            stepGoal = std::min(spans_.SpanEndAt(stepGoal), goal);
        }
        if (stepGoal == hashedBytes_) break;
        if (readBackBuffer_.size() < kReadBackBytes) readBackBuffer_.resize(kReadBackBytes);
        while (hashedBytes_ < stepGoal) {
            if (Cancelled()) {
                result = Result::Cancelled();
                break;
            }
            const std::uint64_t n = std::min(stepGoal - hashedBytes_, kReadBackBytes);
            std::uint32_t error = 0;
            if (!ReadFully(output_.handle, hashedBytes_, readBackBuffer_.data(), n, error)) {
                result = Result::Error(ErrorCode::read_error, error);
                break;
            }
            digest_->Feed(readBackBuffer_.data(), n);
            hashedBytes_ += n;
            ReportStatus(false);
        }
    }
    phase_ = phaseBefore;
    return result;
}

Result ImagingRun::FinishDigest(bool& digestValid, Digest& digest) {
    digestValid = false;
    phase_ = Phase::kFinishing;
    ReportStatus(true);
    if (!hashing_) return Result::Ok();
    if (Result caughtUp = ReadBackHash(spans_.extent()); !caughtUp.ok()) return caughtUp;
    if (hashedBytes_ != spans_.extent() || !digest_->Finish(digest)) return Result::Error(ErrorCode::internal);
    hashing_ = false;
    digestValid = true;
    return Result::Ok();
}

}  // namespace velmora::engine::image
