/*
 * Decides, before anything is written, whether an imaging job may run and with which range, and
 * gathers what an existing map says about the image. CheckImageJob wraps CheckInto, which reads
 * the map, has it judged against source and image file, settles the range and then goes through
 * the obstacles in turn; the first one found becomes the block reason. RunImaging goes ahead only
 * when that reason is None and takes the start and length from the result. The remaining functions
 * turn the enums into text keys and give out a map's spans alone.
 */
#include "engine/image/image_check.h"

#include <algorithm>

#include "core/text.h"
#include "engine/image/copied_samples.h"
#include "engine/image/image_map.h"
#include "engine/image/output_paths.h"
#include "engine/image/state_key.h"
#include "platform/image_files.h"
#include "platform/win32_errors.h"

namespace velmora::engine::image {
namespace {

namespace err = platform::win32err;

// Runs before the map is judged, so these figures are present even when the verdict then refuses
// the map.
void FillFromMap(ImageCheck& check, const ImageMapHeader& header, const SpanMap& spans) {
    check.mapStart = header.rangeStart;
    check.mapLength = header.rangeLength;
    check.doneBytes = spans.FinishedBytes();
    check.badBytes = spans.UnreadableBytes();
    check.mapBadDisk = header.badDisk;
    check.mapComplete = header.complete;
    if (header.complete && header.digestValid) check.digestHex = HexDigest(header.digest);
    check.spans = spans.Spans();
}

// The image file the map names is the one at the path: same identity, long enough for what the
// map calls done, not longer than the range.
bool ImageFitsMap(const FileProbe& probe, const ImageMapHeader& header, const SpanMap& spans) {
    if (!probe.plain || !probe.identityValid) return false;
    if (probe.volumeSerial != header.volumeSerial || probe.fileId != header.fileId) return false;
    // An image shorter than the range is accepted: with done data ending at 3 GiB in a 10 GiB
    // range, any size from 3 to 10 GiB fits.
    return probe.size >= spans.DoneEnd() && probe.size <= header.rangeLength;
}

// Opens the image for reading and compares samples of its copied bytes with the source; false
// (nothing proven) when the image cannot be opened as the map's file.
bool SamplesDiffer(io::BlockDevice& source, const ImageMapHeader& header, const SpanMap& spans,
                   const std::wstring& imagePath) {
    platform::NativeHandle raw = platform::EmptyNativeHandle();
    if (platform::OpenNoFollow(imagePath, platform::NoFollowAccess::Read, raw) != err::kSuccess) return false;
    // Takes ownership of the raw handle, so each return below closes it.
    const core::UniqueHandle image(raw);
    FileIdentity identity;
    if (!IsPlainDiskFile(image) || !GetFileIdentity(image, identity)) return false;
    // The earlier probe went by path; the identity is compared again on the opened handle, because
    // the path may name another file by now.
    if (identity.volumeSerial != header.volumeSerial || identity.fileId != header.fileId) return false;
    return CopiedSamplesDiffer(source, header.rangeStart, spans, image);
}

// Goes from comparisons of header fields to the file probe and last to reading data, and the first
// failure decides the verdict. `imageSize` is set only once the image fits the map; before that
// the caller's value stays.
ResumeVerdict JudgeLoadedMap(io::BlockDevice& source, const ImageMapHeader& header, const SpanMap& spans,
                             const ImagePaths& paths, bool resume, std::uint64_t& imageSize) {
    if (header.sourceId != MapSourceId(source.Info().id) || header.sourceSize != source.Size() ||
        header.sectorSize != source.SectorSize()) {
        return ResumeVerdict::OtherSource;
    }
    if (!TagMatches(header)) return ResumeVerdict::Corrupt;
    const FileProbe probe = ProbeFile(paths.imagePath);
    if (!probe.exists) return ResumeVerdict::ImageMissing;
    if (!ImageFitsMap(probe, header, spans)) return ResumeVerdict::ImageChanged;
    imageSize = probe.size;
    // Only a job that will copy into the image reads the source for it.
    if (resume && !spans.AllFinished() && SamplesDiffer(source, header, spans, paths.imagePath)) {
        return ResumeVerdict::OtherSource;
    }
    return ResumeVerdict::Ok;
}

// Called only for a map that did not load, so the default branch stands for Foreign here.
ResumeVerdict VerdictOf(MapReadResult read) {
    switch (read) {
        case MapReadResult::Missing: return ResumeVerdict::NoMap;
        case MapReadResult::Damaged: return ResumeVerdict::Corrupt;
        default: return ResumeVerdict::ForeignMap;
    }
}

bool IsFatFileSystem(const std::wstring& folder) {
    std::wstring name;
    if (platform::VolumeFileSystemName(folder, name) != err::kSuccess) return false;
    // Tests the start of the name only: "FAT32" matches, "exFAT" does not. If the name cannot be
    // queried, the result is false and no size limit is applied.
    return core::ToLowerInvariant(name).rfind(L"fat", 0) == 0;
}

// Map figures and the resume verdict are filled in first, so they reach the caller even when a
// later step blocks the job. The order of the steps decides which reason is reported when several
// apply.
void CheckInto(ImageCheck& check, io::BlockDevice& source, const ImageOptions& options) {
    ImagePaths paths;
    std::uint32_t resolveError = 0;
    const std::uint8_t resolved = ResolveImagePaths(options.target, paths, resolveError);
    ImageMapHeader header;
    SpanMap spans;
    const MapReadResult read =
        resolved == ResolveCode::kResolved ? ReadImageMap(paths.mapPath, header, spans) : MapReadResult::Missing;
    std::uint64_t imageSize = 0;
    if (read == MapReadResult::Loaded) {
        FillFromMap(check, header, spans);
        check.resume = JudgeLoadedMap(source, header, spans, paths, options.resume, imageSize);
    } else {
        check.resume = VerdictOf(read);
    }

    const std::uint64_t size = source.Size();
    // A resume that gives neither start nor length takes over the range recorded in the map.
    const bool mapRange = options.resume && options.start == 0 && options.length == 0 && read == MapReadResult::Loaded;
    check.start = mapRange ? check.mapStart : options.start;
    check.length = mapRange ? check.mapLength : options.length;
    // Length 0 means up to the end of the source: start 200 on a source of 1000 bytes gives 800.
    if (check.length == 0 && check.start < size) check.length = size - check.start;
    // Comparing with `size - check.start` avoids the overflow that start + length could have; the
    // test before it keeps the subtraction from wrapping.
    if (check.length == 0 || check.start >= size || check.length > size - check.start) {
        check.block = BlockReason::BadRange;
        return;
    }
    if (options.resume && check.resume == ResumeVerdict::Ok &&
        (check.mapStart != check.start || check.mapLength != check.length)) {
        // Offsets in the map count from its own range start, so the image can only be continued
        // with exactly the same range.
        check.resume = ResumeVerdict::OtherSource;
    }
    if (resolved == ResolveCode::kBadPath) {
        check.block = BlockReason::BadTarget;
        return;
    }
    check.target = safety::CheckTarget(source.Info(), options.target);
    // A refusal by the target check is kept, as it says more than a folder that could not be
    // resolved; only a passing result is replaced.
    if (resolved == ResolveCode::kBadFolder && check.target.ok()) {
        check.target = {safety::TargetCode::kNotFound, resolveError};
    }
    if (!check.target.ok()) {
        check.block = BlockReason::TargetRefused;
        return;
    }
    if (!MapPathUsable(paths.mapPath + kTempSuffix)) {
        check.block = BlockReason::MapInTheWay;
        return;
    }
    std::uint64_t existing = 0;
    if (options.resume) {
        if (check.resume != ResumeVerdict::Ok) {
            check.block = BlockReason::ResumeRefused;
            return;
        }
        // Bytes already in the image need no new space and are taken off the requirement below.
        existing = imageSize;
    } else if (ProbeFile(paths.imagePath).exists) {
        check.block = BlockReason::TargetExists;
        return;
    } else if (read == MapReadResult::Foreign) {
        // Without an image at the target, a leftover map that loads or is damaged does not stop a
        // new job; only a foreign one does, since the run saves its own map at that path.
        check.block = BlockReason::MapInTheWay;
        return;
    }
    if (IsFatFileSystem(paths.folder)) {
        check.sizeLimit = kFatFileLimit;
        // The limit applies to the whole file, so the full length is compared even when resuming.
        if (check.length > kFatFileLimit) {
            check.block = BlockReason::FileTooLarge;
            return;
        }
    }
    // A 10 GiB range with 4 GiB in the image needs 6 GiB more.
    check.neededBytes = check.length > existing ? check.length - existing : 0;
    check.freeKnown = safety::QueryFreeSpace(paths.folder, check.freeBytes);
    // Unknown free space does not block the job.
    if (check.freeKnown && check.freeBytes < check.neededBytes) check.block = BlockReason::OutOfSpace;
}

}  // namespace

const char* BlockReasonKey(BlockReason reason) {
    switch (reason) {
        case BlockReason::None: return "imaging.block.none";
        case BlockReason::BadRange: return "imaging.block.bad_range";
        case BlockReason::TargetRefused: return "imaging.block.target_refused";
        case BlockReason::TargetExists: return "imaging.block.target_exists";
        case BlockReason::MapInTheWay: return "imaging.block.map_in_the_way";
        case BlockReason::ResumeRefused: return "imaging.block.resume_refused";
        case BlockReason::OutOfSpace: return "imaging.block.out_of_space";
        case BlockReason::FileTooLarge: return "imaging.block.file_too_large";
        // Covers BadTarget and any value not listed.
        default: return "imaging.block.bad_target";
    }
}

const char* ResumeVerdictKey(ResumeVerdict verdict) {
    switch (verdict) {
        case ResumeVerdict::Ok: return "imaging.resume.ok";
        case ResumeVerdict::NoMap: return "imaging.resume.no_map";
        case ResumeVerdict::ForeignMap: return "imaging.resume.foreign";
        case ResumeVerdict::OtherSource: return "imaging.resume.other_source";
        case ResumeVerdict::ImageMissing: return "imaging.resume.image_missing";
        case ResumeVerdict::ImageChanged: return "imaging.resume.image_changed";
        default: return "imaging.resume.corrupt";
    }
}

ImageCheck CheckImageJob(const std::shared_ptr<io::BlockDevice>& source, const ImageOptions& options) {
    ImageCheck check;
    try {
        if (!source) {
            check.block = BlockReason::BadTarget;
            return check;
        }
        CheckInto(check, *source, options);
    } catch (...) {
        // An exception must leave a block reason, since None would let the run start. Fields
        // filled before the throw are kept.
        check.block = BlockReason::BadTarget;
    }
    return check;
}

// Neither source nor image file is compared with the map here. The result is empty when the map
// does not load or anything throws.
std::vector<MapSpan> LoadImageMapSpans(const std::wstring& imagePath) {
    try {
        std::wstring mapPath = imagePath + kMapSuffix;
        ImagePaths paths;
        std::uint32_t error = 0;
        // If the path does not resolve, the map is still looked for under the given path plus the
        // suffix.
        if (ResolveImagePaths(imagePath, paths, error) == ResolveCode::kResolved) mapPath = paths.mapPath;
        ImageMapHeader header;
        SpanMap spans;
        if (ReadImageMap(mapPath, header, spans) != MapReadResult::Loaded) return {};
        return spans.Spans();
    } catch (...) {
        return {};
    }
}

}  // namespace velmora::engine::image
