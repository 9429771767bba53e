#include "engine/image/create_image.h"

#include <algorithm>

#include "core/protected_files.h"
#include "engine/image/copied_samples.h"
#include "engine/image/state_key.h"
#include "engine/io/read_past_cache.h"
#include "engine/recover/recover_writer.h"
#include "engine/safety/target_check.h"
#include "platform/access_rights.h"
#include "platform/image_files.h"
#include "platform/win32_errors.h"

namespace velmora::engine::image {
namespace {

namespace err = platform::win32err;
namespace acc = platform::access;

Result Corrupt() { return Result::Error(ErrorCode::corrupt, 0); }

// A target the check could not place is refused as one whose place cannot be told, not as one
// on the source: the user then looks for another folder, not for another disk.
Result TargetRefusedResult(const safety::TargetCheckResult& target) {
    namespace tc = safety::TargetCode;
    ErrorCode code = ErrorCode::unsupported;
    if (target.code == tc::kNotFound) code = ErrorCode::not_found;
    if (target.code == tc::kSameDisk || target.code == tc::kSameVolumeAsImage || target.code == tc::kInsideSource) {
        code = ErrorCode::target_on_source;
    }
    return Result::Error(code, target.detail);
}

// The path checked before was the one typed; the file opened now is judged by where it really
// is, so that a link swapped in meanwhile cannot lead the image onto the source.
Result CheckOpenedImage(const io::BlockDevice& source, const OutputFile& output) {
    const std::wstring finalPath = recover::PlainPathOfHandle(output.handle);
    if (finalPath.empty()) return Result::Error(ErrorCode::not_found, err::kFileNotFound);
    const safety::TargetCheckResult target = safety::CheckTarget(source.Info(), finalPath);
    return target.ok() ? Result::Ok() : TargetRefusedResult(target);
}

// The map read now is the one the check judged: whole source id, size, sector size and range.
bool MapFitsJob(const ImageMapHeader& header, const io::BlockDevice& source, const ImageCheck& check) {
    return header.sourceId == MapSourceId(source.Info().id) && header.sourceSize == source.Size() &&
           header.sectorSize == source.SectorSize() && header.rangeStart == check.start &&
           header.rangeLength == check.length;
}

Result OpenExistingImage(const ImagePaths& paths, OutputFile& output) {
    output.handle = core::CreateProtectedFile(paths.imagePath, paths.folder, acc::kGenericRead | acc::kGenericWrite,
                                              acc::kShareRead, acc::kOpenExisting);
    output.created = false;
    output.keep = false;
    if (!output.handle.IsValid()) {
        const std::uint32_t error = core::LastProtectedError();
        if (error == err::kFileNotFound || error == err::kPathNotFound) {
            return Result::Error(ErrorCode::not_found, error);
        }
        if (error == err::kSharingViolation) return Result::Error(ErrorCode::locked, error);
        return Result::Error(ErrorCode::access_denied, error);
    }
    if (!platform::IsDiskFileHandle(output.handle.Get())) {
        output.handle.Reset();
        return Result::Error(ErrorCode::access_denied, err::kAccessDenied);
    }
    return Result::Ok();
}

// Continues the image at the target. `finished` tells that the map already holds everything
// asked (nothing is copied then).
Result OpenContinued(io::BlockDevice& source, const ImageOptions& options, const ImageCheck& check,
                     const ImagePaths& paths, ImageMapHeader& header, SpanMap& spans, OutputFile& output,
                     std::string& message, bool& finished) {
    finished = false;
    if (ReadImageMap(paths.mapPath, header, spans) != MapReadResult::Loaded || !TagMatches(header)) return Corrupt();
    if (!MapFitsJob(header, source, check)) return Corrupt();
    if (Result opened = OpenExistingImage(paths, output); !opened.ok()) return opened;
    FileIdentity identity;
    std::uint64_t size = 0;
    if (!GetFileIdentity(output.handle, identity) || identity.volumeSerial != header.volumeSerial ||
        identity.fileId != header.fileId || !IsPlainDiskFile(output.handle, &size) || size < spans.DoneEnd() ||
        size > header.rangeLength) {
        return Corrupt();
    }
    if (Result placed = CheckOpenedImage(source, output); !placed.ok()) return placed;
    if (!spans.AllFinished() && CopiedSamplesDiffer(source, header.rangeStart, spans, output.handle)) return Corrupt();
    if (header.complete && (header.digestValid || !options.sha256)) {
        if (header.digestValid) message = HexDigest(header.digest);
        finished = true;
    }
    return Result::Ok();
}

Result StartNew(io::BlockDevice& source, const ImageCheck& check, const ImagePaths& paths, ImageMapHeader& header,
                SpanMap& spans, OutputFile& output) {
    if (Result created = output.Create(paths); !created.ok()) return created;
    FileIdentity identity;
    const std::uint32_t error =
        platform::QueryFileId(output.handle.Get(), identity.volumeSerial, identity.fileId.data());
    if (error != err::kSuccess) {
        output.DiscardIfUnused();
        return Result::Error(ErrorCode::write_error, error);
    }
    if (Result placed = CheckOpenedImage(source, output); !placed.ok()) {
        output.DiscardIfUnused();
        return placed;
    }
    spans.Assign({{0, check.length, static_cast<std::uint8_t>(SpanState::Pending)}}, check.length);
    header = ImageMapHeader{};
    header.sourceId = MapSourceId(source.Info().id);
    header.sourceSize = source.Size();
    header.sectorSize = source.SectorSize();
    header.rangeStart = check.start;
    header.rangeLength = check.length;
    header.volumeSerial = identity.volumeSerial;
    header.fileId = identity.fileId;
    header.tagPresent = ComputeMapTag(header, header.tag);
    if (!header.tagPresent) header.tag = Digest{};
    if (Result saved = SaveImageMap(paths.mapPath, paths.folder, header, spans); !saved.ok()) {
        output.DiscardIfUnused();
        return saved;
    }
    return Result::Ok();
}

}  // namespace

Result BlockedRunResult(const ImageCheck& check) {
    switch (check.block) {
        case BlockReason::BadRange: return Result::Error(ErrorCode::unsupported, 0);
        case BlockReason::BadTarget: return Result::Error(ErrorCode::not_found, err::kPathNotFound);
        case BlockReason::TargetRefused: return TargetRefusedResult(check.target);
        case BlockReason::TargetExists: return Result::Error(ErrorCode::write_error, err::kFileExists);
        case BlockReason::MapInTheWay: return Result::Error(ErrorCode::access_denied, err::kFileExists);
        case BlockReason::ResumeRefused:
            if (check.resume == ResumeVerdict::NoMap || check.resume == ResumeVerdict::ImageMissing) {
                return Result::Error(ErrorCode::not_found, err::kFileNotFound);
            }
            return Corrupt();
        case BlockReason::OutOfSpace: return Result::Error(ErrorCode::out_of_space, err::kDiskFull);
        case BlockReason::FileTooLarge: return Result::Error(ErrorCode::too_large, err::kFileTooLarge);
        default: return Result::Error(ErrorCode::internal, 0);
    }
}

Result RunImaging(std::shared_ptr<io::BlockDevice> source, const ImageOptions& options,
                  const core::CancelToken& cancel, const ImageStatusCallback& status, std::string& message) {
    const ImageCheck check = CheckImageJob(source, options);
    if (check.block != BlockReason::None) return BlockedRunResult(check);
    ImagePaths paths;
    std::uint32_t resolveError = 0;
    if (ResolveImagePaths(options.target, paths, resolveError) != ResolveCode::kResolved) {
        return Result::Error(ErrorCode::not_found, resolveError);
    }
    ImageMapHeader header;
    SpanMap spans;
    OutputFile output;
    if (options.resume) {
        bool finished = false;
        if (Result opened = OpenContinued(*source, options, check, paths, header, spans, output, message, finished);
            !opened.ok() || finished) {
            return opened;
        }
    } else if (Result started = StartNew(*source, check, paths, header, spans, output); !started.ok()) {
        return started;
    }
    header.badDisk = options.badDisk;
    // Bad-disk mode narrows damaged areas down to single sectors, which reads through the OS cache
    // cannot do: they fail with the whole page around a bad sector (an image file on a failing
    // disk, or served by a file system that caches). Such a source is read past the cache:
    // through an uncached twin of its device where it has one, else read by read (the layer files
    // of a virtual disk; a file that ends inside a sector, but for that sector). Single-pass mode
    // reads through the cache, and the read engine narrows what fails down past it.
    if (options.badDisk) {
        if (std::shared_ptr<io::BlockDevice> uncached = source->ReopenUncached()) source = std::move(uncached);
    }
    ImagingRun run(std::move(source), output, spans, header, paths, cancel, status, options.sha256);
    run.ReportStatus(true);
    Result result = Result::Ok();
    if (!spans.AllFinished()) {
        if (options.badDisk) {
            const io::PastCacheScope pastCache;
            result = run.RunBadDiskPasses();
        } else {
            result = run.RunSinglePass();
        }
    }
    if (result.ok()) result = run.Finish(&message);
    if (!result.ok()) {
        // What was copied stays: the map records it, so that the image can be continued.
        (void)run.SaveMapIfDue(true);
        run.ReportStatus(true);
    }
    return result;
}

Result CreateImage(std::shared_ptr<io::BlockDevice> source, const ImageOptions& options,
                   const core::CancelToken& cancel, const ImageStatusCallback& status, std::string& message) {
    message.clear();
    if (!source) return Result::Error(ErrorCode::internal, 0);
    try {
        return RunImaging(std::move(source), options, cancel, status, message);
    } catch (...) {
        return Result::Error(ErrorCode::internal, 0);
    }
}

}  // namespace velmora::engine::image
