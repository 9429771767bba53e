/*
 * Turns an image map's header and span list into one checksummed byte block and back, and replaces
 * the file on disk without ever leaving a half-written map under its name. Reading goes from
 * opening and size checks to the checksum, the fixed fields, the source id and tag, and last the
 * spans; each stage relies on the bounds proved by the one before. Saving checks both names,
 * serializes, writes a temporary sibling, flushes it and renames it. Writer and reader share the
 * offsets and sizes below, so a change to one needs the same change to the other. No state is kept
 * between calls.
 */
#include "engine/image/image_map.h"

#include <algorithm>
#include <cstring>

#include "core/checksums.h"
#include "core/protected_files.h"
#include "engine/base/byte_append.h"
#include "engine/base/byte_view.h"
#include "engine/image/output_paths.h"
#include "platform/access_rights.h"
#include "platform/image_files.h"
#include "platform/native_handle.h"
#include "platform/output_files.h"
#include "platform/win32_errors.h"

namespace velmora::engine::image {
namespace {

namespace err = platform::win32err;
namespace acc = platform::access;

// Version 3 only when some span holds joined copied bytes: a map without is written as before,
// and the programs that read versions 1 and 2 go on reading it.
constexpr std::uint32_t kVersionPlain = 2;
constexpr std::uint32_t kVersionCounted = 3;
// The three flag bits add up to 7 at most, so the reader refuses a flags value of 8 or more.
constexpr std::uint32_t kFlagBadDisk = 1;
constexpr std::uint32_t kFlagComplete = 2;
constexpr std::uint32_t kFlagDigestValid = 4;
// The fixed part with an empty id (108), the span count (8) and the checksum (4). A file of this
// size lets the fixed fields be loaded without further bounds checks.
constexpr std::uint64_t kMinimumFileBytes = 120;
constexpr std::uint64_t kIdOffset = 108;
constexpr std::uint64_t kSpanEntryBytes = 9;
constexpr std::uint64_t kCountEntryBytes = 16;
constexpr std::uint64_t kCrcBytes = 4;
constexpr std::uint32_t kMaxSectorSize = 1u << 20;
constexpr std::uint64_t kMaxIo = 0x1000000;  // 16 MiB per read or write

// The length is given explicitly because the array also holds a terminating zero that is not part
// of the file.
std::string_view Magic() { return {kMapMagic, kMapMagicBytes}; }

// The fixed part (offsets 0 to 107), validated before anything later is read.
bool DecodeFixedFields(const ByteView view, ImageMapHeader& header, std::uint32_t& version) {
    // Fields are stored before they are judged, so after a false return `header` holds unchecked
    // values; the caller passes a scratch header. The offsets are not tested here: the caller must
    // have made sure of the minimum file size.
    version = view.LoadU32Le(8);
    const std::uint32_t flags = view.LoadU32Le(12);
    header.sourceSize = view.LoadU64Le(16);
    header.sectorSize = view.LoadU32Le(24);
    header.pass = view.LoadU32Le(28);
    header.rangeStart = view.LoadU64Le(32);
    header.rangeLength = view.LoadU64Le(40);
    header.volumeSerial = view.LoadU64Le(48);
    std::memcpy(header.fileId.data(), view.data + 56, header.fileId.size());
    std::memcpy(header.digest.data(), view.data + 72, header.digest.size());
    header.badDisk = (flags & kFlagBadDisk) != 0;
    header.complete = (flags & kFlagComplete) != 0;
    header.digestValid = (flags & kFlagDigestValid) != 0;
    if (version < 1 || version > kVersionCounted) return false;
    if (flags >= 8) return false;
    // The writer sets the digest bit only together with the complete bit, so a digest on an
    // incomplete image marks a damaged map.
    if (header.digestValid && !header.complete) return false;
    if (header.sectorSize == 0 || header.sectorSize > kMaxSectorSize) return false;
    if (header.pass != 1 && header.pass != 2) return false;
    if (header.rangeLength == 0 || header.rangeStart > header.sourceSize) return false;
    // Compared by subtraction, since start plus length could wrap. The start was found to be no
    // greater than the size just before, so the difference cannot go below zero: size 1000, start
    // 900 and length 200 gives 200 <= 100, refused.
    return header.rangeLength <= header.sourceSize - header.rangeStart;
}

// The copied counts of a version 3 map: `count` entries of a u64 span index (increasing) and a
// u64 byte count, read in step with the spans.
struct CountEntries {
    std::uint64_t at = 0;
    std::uint64_t count = 0;
    std::uint64_t next = 0;  // the entry to read next

    // The copied count of span `index` of a span of `length` bytes in `state` (0 without an entry);
    // false when the entry does not fit that span.
    bool Take(const ByteView view, std::uint64_t index, std::uint8_t state, std::uint64_t length,
              std::uint64_t& copied) {
        // Must be called once per stored span with `index` rising by one. With a single entry (2,
        // 512), spans 0 and 1 get 0 and leave the entry waiting; span 2 gets 512 and moves `next`
        // on.
        copied = 0;
        if (next == count) return true;
        const std::uint64_t entry = at + next * kCountEntryBytes;
        const std::uint64_t named = view.LoadU64Le(entry);
        if (named < index) return false;  // not increasing
        if (named > index) return true;
        copied = view.LoadU64Le(entry + 8);
        ++next;
        // Only an unreadable span may carry a count, and it must lie between 1 and the span's
        // length; a zero would mean the entry should not exist.
        return state == static_cast<std::uint8_t>(SpanState::Unreadable) && copied != 0 && copied <= length;
    }
};

// The span entries from `at`: each a u64 length and a state, joined with their equal neighbours
// (their copied counts added); compacted whenever the list grows to the reader's bound.
bool DecodeSpans(const ByteView view, std::uint64_t at, std::uint64_t count, CountEntries counts,
                 std::uint64_t rangeLength, std::vector<SpanBounds>& spans) {
    // `position` is the sum of the lengths read so far and never passes `rangeLength`. It is kept
    // apart from the list because joining and compaction change the list while the stored entries
    // go on.
    const CompactionBounds bounds = ActiveCompactionBounds();
    std::uint64_t position = 0;
    for (std::uint64_t i = 0; i < count; ++i, at += kSpanEntryBytes) {
        const std::uint64_t length = view.LoadU64Le(at);
        const std::uint8_t state = view.LoadU8(at + 8);
        // The remainder form cannot wrap, as `position` is at most `rangeLength`. A zero length is
        // refused because such a span covers nothing.
        if (state > 3 || length == 0 || length > rangeLength - position) return false;
        std::uint64_t copied = 0;
        // `i` is the index of the entry in the file, not in `spans`: once neighbours are joined
        // the two differ, and the counts name file entries.
        if (!counts.Take(view, i, state, length, copied)) return false;
        if (!spans.empty() && spans.back().state == state) {
            spans.back().end += length;
            spans.back().copied += copied;
        } else {
            spans.push_back({position, position + length, state, copied});
            if (spans.size() >= bounds.readerHigh) CompactSpans(spans, bounds.readerTarget, true);
        }
        position += length;
    }
    // The spans must cover the range exactly, and each count entry must have been used; one left
    // over names a span index past the last.
    if (position != rangeLength || counts.next != counts.count) return false;
    // The loop compares only with `readerHigh`, so the finished list is tested separately against
    // `high`.
    if (spans.size() > bounds.high) CompactSpans(spans, bounds.target, true);
    return true;
}

std::uint32_t ReadAt(const core::UniqueHandle& file, std::uint64_t offset, void* buffer, std::uint64_t count,
                     std::uint64_t& got) {
    return platform::ReadNativeHandleAt(file.Get(), offset, buffer, count, got);
}

// Opens what is at `path` for reading without following a link. 2 or 3 when nothing is there.
std::uint32_t OpenForReading(const std::wstring& path, core::UniqueHandle& file) {
    // The handle is stored whatever the outcome, so callers go by the returned code.
    platform::NativeHandle raw = platform::EmptyNativeHandle();
    const std::uint32_t opened = platform::OpenNoFollow(path, platform::NoFollowAccess::Read, raw);
    file.Reset(raw);
    return opened;
}

// Any other error may mean that something does stand at the path, so callers must not take it for
// a free name.
bool IsMissing(std::uint32_t error) { return error == err::kFileNotFound || error == err::kPathNotFound; }

// An empty file, or one whose first 8 bytes are the magic: a map may replace it.
bool HoldsNothingOrMap(const core::UniqueHandle& file, std::uint64_t size) {
    if (size == 0) return true;
    // One to seven bytes cannot hold the magic, so the file belongs to something else. A failed
    // read below also counts as foreign, which keeps the file from being overwritten.
    if (size < kMapMagicBytes) return false;
    char head[kMapMagicBytes] = {};
    std::uint32_t error = 0;
    return ReadFully(file, 0, head, sizeof head, error) && std::string_view(head, sizeof head) == Magic();
}

Result SaveFailure(std::uint32_t error) {
    // A full disk gets its own code so that callers can tell it from other write errors. A failure
    // that comes with the success code is reported as a write fault, so that it still names an
    // error.
    if (error == err::kDiskFull || error == err::kHandleDiskFull) return Result::Error(ErrorCode::out_of_space, error);
    return Result::Error(ErrorCode::write_error, error == err::kSuccess ? err::kWriteFault : error);
}

// Cuts the temporary file, writes the map, flushes it and renames it over the map. 0 or the error.
std::uint32_t WriteAndReplace(core::UniqueHandle& temp, const std::vector<std::uint8_t>& bytes,
                              const std::wstring& mapPath) {
    // The temporary file may hold a longer map from an earlier save. Its tail would end up behind
    // the new bytes, and the reader, which takes the checksum from the last four bytes, would call
    // the map damaged.
    if (const std::uint32_t cut = platform::SetNativeHandleSize(temp.Get(), 0); cut != err::kSuccess) return cut;
    std::uint64_t done = 0;
    while (done < bytes.size()) {
        std::uint64_t written = 0;
        const std::uint32_t wrote = platform::WriteNativeHandleAt(
            temp.Get(), done, bytes.data() + done, std::min<std::uint64_t>(bytes.size() - done, kMaxIo), written);
        if (wrote != err::kSuccess) return wrote;
        // A write that succeeds but moves nothing would keep this loop going forever.
        if (written == 0) return err::kWriteFault;
        done += written;
    }
    // The contents must be on disk before the rename; otherwise a power loss could leave the map's
    // name on a file whose data never arrived.
    if (const std::uint32_t flushed = core::FlushHandle(temp); flushed != err::kSuccess) return flushed;
    if (!core::RenameByHandle(temp, mapPath)) {
        const std::uint32_t error = core::LastProtectedError();
        // Zero means success to the caller, so a failed rename must not return it.
        return error == err::kSuccess ? err::kWriteFault : error;
    }
    return err::kSuccess;
}

}  // namespace

std::vector<std::uint8_t> SerializeImageMap(const ImageMapHeader& header, const SpanMap& spans) {
    const std::vector<MapSpan> list = spans.Spans();
    const std::string id = MapSourceId(header.sourceId);
    // This number picks the version and decides whether the section of copied counts is written at
    // all.
    const auto counted = static_cast<std::uint64_t>(
        std::count_if(list.begin(), list.end(), [](const MapSpan& span) { return span.copied != 0; }));
    std::vector<std::uint8_t> out;
    // The 52 bytes are the tag (32), the span count (8), the number of copied counts (8) and the
    // checksum (4). A version 2 map uses 8 fewer: an id of 10 bytes and 3 spans give 108 + 10 + 32
    // + 8 + 27 + 4 = 189.
    out.reserve(kIdOffset + id.size() + 52 + list.size() * kSpanEntryBytes + counted * kCountEntryBytes);
    out.insert(out.end(), Magic().begin(), Magic().end());
    AppendU32Le(out, counted != 0 ? kVersionCounted : kVersionPlain);
    std::uint32_t flags = header.badDisk ? kFlagBadDisk : 0;
    if (header.complete) flags |= kFlagComplete | (header.digestValid ? kFlagDigestValid : 0);
    AppendU32Le(out, flags);
    AppendU64Le(out, header.sourceSize);
    AppendU32Le(out, header.sectorSize);
    AppendU32Le(out, header.pass);
    AppendU64Le(out, header.rangeStart);
    AppendU64Le(out, header.rangeLength);
    AppendU64Le(out, header.volumeSerial);
    out.insert(out.end(), header.fileId.begin(), header.fileId.end());
    if (header.complete && header.digestValid) {
        out.insert(out.end(), header.digest.begin(), header.digest.end());
    } else {
        // Zeros hold the place so that later offsets stay the same; a digest that is not valid is
        // not written out.
        out.insert(out.end(), header.digest.size(), 0);
    }
    AppendU32Le(out, static_cast<std::uint32_t>(id.size()));
    out.insert(out.end(), id.begin(), id.end());
    if (header.tagPresent) {
        out.insert(out.end(), header.tag.begin(), header.tag.end());
    } else {
        // The reader takes a tag of zeros as no tag, so `tagPresent` needs no flag bit.
        out.insert(out.end(), header.tag.size(), 0);
    }
    AppendU64Le(out, list.size());
    for (const MapSpan& span : list) {
        AppendU64Le(out, span.length);
        out.push_back(span.state);
    }
    if (counted != 0) {
        AppendU64Le(out, counted);
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].copied == 0) continue;
            // The index is the span's place in the list just written; going through it in order
            // gives the increasing indices the reader insists on.
            AppendU64Le(out, i);
            AppendU64Le(out, list[i].copied);
        }
    }
    // Must come last, as it covers everything appended before it.
    AppendU32Le(out, core::Crc32(out.data(), out.size()));
    return out;
}

MapReadResult DecodeImageMap(std::span<const std::uint8_t> bytes, ImageMapHeader& header, SpanMap& spans) {
    const ByteView view(bytes);
    if (!view.Matches(0, Magic())) return MapReadResult::Foreign;
    const std::uint64_t size = view.length;
    // Tested before the subtraction below, which would wrap on a file shorter than the checksum.
    if (size < kMinimumFileBytes) return MapReadResult::Damaged;
    const std::uint64_t body = size - kCrcBytes;
    if (view.LoadU32Le(body) != core::Crc32(view.data, body)) return MapReadResult::Damaged;

    // Everything is decoded into locals and moved out at the very end, so a map that fails late
    // leaves the caller's header and spans as they were.
    ImageMapHeader decoded;
    std::uint32_t version = 0;
    if (!DecodeFixedFields(view, decoded, version)) return MapReadResult::Damaged;

    const std::uint64_t idBytes = view.LoadU32Le(104);
    // `body` is at least 116 here, so the subtraction cannot wrap, and an id that passes ends
    // before the checksum.
    if (idBytes > kMaxSourceIdBytes || idBytes > body - kIdOffset) return MapReadResult::Damaged;
    decoded.sourceId.assign(reinterpret_cast<const char*>(view.data + kIdOffset), idBytes);
    std::uint64_t at = kIdOffset + idBytes;
    // What must still fit before the checksum: the tag (versions 2 and 3) and the span count.
    const std::uint64_t tagBytes = version >= 2 ? decoded.tag.size() : 0;
    if (body - at < tagBytes + 8) return MapReadResult::Damaged;
    if (version >= 2) {
        std::memcpy(decoded.tag.data(), view.data + at, decoded.tag.size());
        decoded.tagPresent = std::any_of(decoded.tag.begin(), decoded.tag.end(), [](std::uint8_t b) { return b != 0; });
        at += tagBytes;
    }
    const std::uint64_t count = view.LoadU64Le(at);
    at += 8;
    // Compared by division: 9 x count could wrap and pass for a small rest.
    const std::uint64_t rest = body - at;
    // With 30 bytes left and a count of 4, 30 / 9 is 3 and the map is refused. Passing also proves
    // that `count` times 9 fits in the rest, so the products below cannot wrap.
    if (count == 0 || rest / kSpanEntryBytes < count) return MapReadResult::Damaged;
    CountEntries counts;
    if (version == kVersionCounted) {
        // After the spans: the number of copied counts and the counts, nothing else.
        const std::uint64_t after = rest - count * kSpanEntryBytes;
        if (after < 8) return MapReadResult::Damaged;
        counts.at = at + count * kSpanEntryBytes + 8;
        counts.count = view.LoadU64Le(counts.at - 8);
        const std::uint64_t countBytes = after - 8;
        // The counts must fill the space exactly: 40 bytes after the spans leave 32 behind the
        // number, which is two entries, so the number must be 2.
        if (counts.count == 0 || countBytes % kCountEntryBytes != 0 || countBytes / kCountEntryBytes != counts.count) {
            return MapReadResult::Damaged;
        }
    } else if (rest % kSpanEntryBytes != 0 || rest / kSpanEntryBytes != count) {
        return MapReadResult::Damaged;
    }

    std::vector<SpanBounds> list;
    if (!DecodeSpans(view, at, count, counts, decoded.rangeLength, list)) return MapReadResult::Damaged;
    SpanMap decodedSpans;
    decodedSpans.Assign(list, decoded.rangeLength);
    // A complete map has nothing left to read. Every byte finished while the flag is clear is a
    // run that stopped before finishing the image; it is loaded so that it can be finished.
    if (decoded.complete && !decodedSpans.AllFinished()) return MapReadResult::Damaged;
    header = std::move(decoded);
    spans = std::move(decodedSpans);
    return MapReadResult::Loaded;
}

MapReadResult ReadImageMap(const std::wstring& path, ImageMapHeader& header, SpanMap& spans) {
    core::UniqueHandle file;
    const std::uint32_t opened = OpenForReading(path, file);
    // A file that exists but cannot be opened is Foreign rather than Missing, so it is not
    // mistaken for a free place.
    if (opened != err::kSuccess) return IsMissing(opened) ? MapReadResult::Missing : MapReadResult::Foreign;
    std::uint64_t size = 0;
    if (!IsPlainDiskFile(file, &size)) return MapReadResult::Foreign;
    std::uint32_t error = 0;
    // An oversized file is judged by its first 8 bytes alone, so its size never decides how much
    // memory is allocated.
    if (size > kMaxMapFileBytes) {
        char head[kMapMagicBytes] = {};
        if (!ReadFully(file, 0, head, sizeof head, error)) return MapReadResult::Foreign;
        return std::string_view(head, sizeof head) == Magic() ? MapReadResult::Damaged : MapReadResult::Foreign;
    }
    // An empty file is Foreign here, although `MapPathUsable` lets a map replace it.
    if (size < kMapMagicBytes) return MapReadResult::Foreign;
    std::vector<std::uint8_t> bytes(size);
    if (!ReadFully(file, 0, bytes.data(), size, error)) return MapReadResult::Foreign;
    return DecodeImageMap(bytes, header, spans);
}

bool MapPathUsable(const std::wstring& path) {
    core::UniqueHandle file;
    const std::uint32_t opened = OpenForReading(path, file);
    if (opened != err::kSuccess) return IsMissing(opened);
    std::uint64_t size = 0;
    if (!IsPlainDiskFile(file, &size)) return false;
    return HoldsNothingOrMap(file, size);
}

Result SaveImageMap(const std::wstring& mapPath, const std::wstring& folder, const ImageMapHeader& header,
                    const SpanMap& spans) {
    const std::wstring tempPath = mapPath + kTempSuffix;
    // Both names matter: the temporary file will be cut and the map replaced, so a foreign file at
    // either one stops the save before anything is created.
    if (!MapPathUsable(tempPath) || !MapPathUsable(mapPath)) {
        return Result::Error(ErrorCode::access_denied, err::kFileExists);
    }
    const std::vector<std::uint8_t> bytes = SerializeImageMap(header, spans);
    // An existing temporary file, such as one left by an interrupted save, is opened and reused.
    // Delete access is asked for because the rename and the clean-up both work through this
    // handle.
    core::UniqueHandle temp = core::CreateProtectedFile(
        tempPath, folder, acc::kGenericRead | acc::kGenericWrite | acc::kDelete, 0, acc::kOpenAlways);
    if (!temp.IsValid()) {
        const std::uint32_t error = core::LastProtectedError();
        if (error == err::kAccessDenied) return Result::Error(ErrorCode::access_denied, error);
        return Result::Error(ErrorCode::write_error, error == err::kSuccess ? err::kWriteFault : error);
    }
    // The name may have been taken between the look above and this open: what the handle holds
    // decides, before anything is cut.
    std::uint64_t size = 0;
    if (platform::NativeHandleSize(temp.Get(), size) != err::kSuccess || !HoldsNothingOrMap(temp, size)) {
        // The file is left in place and not deleted, as it is not a map.
        return Result::Error(ErrorCode::access_denied, err::kFileExists);
    }
    const std::uint32_t failed = WriteAndReplace(temp, bytes, mapPath);
    if (failed != err::kSuccess) {
        (void)core::DeleteByHandle(temp);
        // The first error is the one reported; the result of the deletion is ignored.
        return SaveFailure(failed);
    }
    temp.Reset();
    // The rename is durable only once the folder's entries are.
    if (const std::uint32_t flushed = platform::FlushFolder(folder); flushed != err::kSuccess) {
        // The new map already stands under its name at this point; the error says only that the
        // rename may not survive a crash.
        return SaveFailure(flushed);
    }
    return Result::Ok();
}

// An id must be cut the same way before it is compared with a stored one, or a longer id would
// never match its own map.
std::string MapSourceId(const std::string& id) { return id.substr(0, std::min(id.size(), kMaxSourceIdBytes)); }

std::string HexDigest(const Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        // The byte 0xA7 gives "a" and then "7".
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0F]);
    }
    return out;
}

bool ReadFully(const core::UniqueHandle& file, std::uint64_t offset, void* buffer, std::uint64_t count,
               std::uint32_t& error) {
    error = err::kSuccess;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::uint64_t done = 0;
    while (done < count) {
        std::uint64_t got = 0;
        const std::uint32_t read = ReadAt(file, offset + done, bytes + done, std::min(count - done, kMaxIo), got);
        // A short read is continued from where it ended; one that delivers nothing ends the loop
        // as end of file. A `count` of 0 succeeds without reading.
        if (read != err::kSuccess || got == 0) {
            error = read != err::kSuccess ? read : err::kHandleEof;
            return false;
        }
        done += got;
    }
    return true;
}

}  // namespace velmora::engine::image
