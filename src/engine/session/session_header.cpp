/*
 * Turns a SessionHeader into the flat header block and back, and derives the session's file name
 * from the source id. The block carries no field tags: EncodeSessionHeader and Decode must name
 * the same fields in the same order and widths, and a change to one needs the other changed and
 * the format version considered. Decoding runs through a BlockReader, whose position moves only
 * over bytes known to be present. The result is built in a local header, so a refused block leaves
 * the caller's header as it was.
 */
#include "engine/session/session_header.h"

#include <algorithm>
#include <cstdio>

#include "engine/base/byte_append.h"
#include "engine/base/byte_view.h"

namespace velmora::engine::session {
namespace {

constexpr std::uint32_t kMaxOpeners = 255;
constexpr std::uint8_t kMaxOpenerFsKind = 19;
constexpr std::uint8_t kMaxMode = 2;

// A power of two has a single bit set, which size & (size - 1) clears: 4096 & 4095 is 0, while
// 6144 & 6143 leaves 4096 and is refused. Zero passes as the value for detection.
bool IsClusterSize(std::uint32_t size) { return size == 0 || (size <= kMaxClusterSize && (size & (size - 1)) == 0); }

void AppendBool(std::vector<std::uint8_t>& out, bool value) { AppendU8(out, value ? 1 : 0); }

void AppendRange(std::vector<std::uint8_t>& out, const ByteRange& range) {
    AppendU64Le(out, range.offset);
    AppendU64Le(out, range.length);
}

void AppendBytes(std::vector<std::uint8_t>& out, std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Reads the header block field by field; every take checks that the bytes are there first.
class BlockReader {
public:
    BlockReader(const std::uint8_t* data, std::uint64_t length) : view_(data, length) {}

    [[nodiscard]] bool Has(std::uint64_t bytes) const { return view_.Fits(at_, bytes); }
    // Divides what is left instead of multiplying the count, so a huge count cannot overflow. With
    // 40 bytes left and items of 16, 40 / 16 gives 2 and a count of 3 is refused. itemBytes must
    // not be 0.
    [[nodiscard]] bool HasItems(std::uint64_t count, std::uint64_t itemBytes) const {
        return count <= (view_.length - at_) / itemBytes;
    }
    bool U8(std::uint8_t& v) { return Take(1, [&] { v = view_.LoadU8(at_); }); }
    bool U16(std::uint16_t& v) { return Take(2, [&] { v = view_.LoadU16Le(at_); }); }
    bool U32(std::uint32_t& v) { return Take(4, [&] { v = view_.LoadU32Le(at_); }); }
    bool U64(std::uint64_t& v) { return Take(8, [&] { v = view_.LoadU64Le(at_); }); }
    // Any byte other than 0 or 1 is refused and leaves v alone, so each accepted value is one the
    // encoder writes.
    bool Bool(bool& v) {
        std::uint8_t byte = 0;
        if (!U8(byte) || byte > 1) return false;
        v = byte == 1;
        return true;
    }
    bool Bytes(std::uint64_t count, std::string& v) {
        return Take(count, [&] {
            if (count == 0) {
                v.clear();
            } else {
                v.assign(reinterpret_cast<const char*>(view_.data + at_), static_cast<std::size_t>(count));
            }
        });
    }
    bool Range(ByteRange& range) { return U64(range.offset) && U64(range.length); }
    [[nodiscard]] bool AtEnd() const { return at_ == view_.length; }

private:
    // The load runs before the position moves, since the lambdas read at at_. When bytes are
    // short, neither the value nor the position changes.
    template <class Fn>
    bool Take(std::uint64_t bytes, Fn load) {
        if (!Has(bytes)) return false;
        load();
        at_ += bytes;
        return true;
    }

    ByteView view_;
    std::uint64_t at_ = 0;
};

// The count is checked against the bytes left before the resize; otherwise a damaged count of
// 4,294,967,295 would ask for about 64 GiB. After that check the reads in the loop cannot run
// short, so their results are not tested.
bool DecodeRanges(BlockReader& in, std::vector<ByteRange>& ranges) {
    std::uint32_t count = 0;
    if (!in.U32(count) || !in.HasItems(count, 16)) return false;
    ranges.resize(count);
    for (ByteRange& range : ranges) in.Range(range);
    return true;
}

bool DecodeFormats(BlockReader& in, std::vector<std::string>& formats) {
    std::uint32_t count = 0;
    // Names vary in length, so 2 bytes each, the length field alone, is only a lower bound. That
    // limits the resize, and each name is checked again as it is read.
    if (!in.U32(count) || count > kMaxFormatNames || !in.HasItems(count, 2)) return false;
    formats.resize(count);
    for (std::string& name : formats) {
        std::uint16_t length = 0;
        if (!in.U16(length) || length > kMaxFormatNameBytes || !in.Bytes(length, name)) return false;
    }
    return true;
}

bool DecodeOpeners(BlockReader& in, std::vector<SessionOpener>& openers) {
    std::uint32_t count = 0;
    // 18 bytes per opener: kind 1, fsKind 1, volume offset 8 and volume length 8. A change to
    // these fields must change this number, as the loop relies on it and does not test its reads.
    if (!in.U32(count) || count > kMaxOpeners || !in.HasItems(count, 18)) return false;
    openers.resize(count);
    for (SessionOpener& opener : openers) {
        in.U8(opener.kind);
        in.U8(opener.fsKind);
        in.U64(opener.volumeOffset);
        in.U64(opener.volumeLength);
        if (opener.kind > OpenerKind::kCarved || opener.fsKind > kMaxOpenerFsKind) return false;
    }
    return true;
}

bool DecodeGeometry(BlockReader& in, std::vector<carve::GeometryRange>& ranges) {
    std::uint32_t count = 0;
    // 28 bytes per range: two u64, the u32 cluster size and another u64.
    if (!in.U32(count) || !in.HasItems(count, 28)) return false;
    ranges.resize(count);
    for (carve::GeometryRange& range : ranges) {
        in.U64(range.deviceOffset);
        in.U64(range.length);
        in.U32(range.clusterSize);
        in.U64(range.clusterOffset);
        if (!IsClusterSize(range.clusterSize)) return false;
    }
    return true;
}

bool DecodeExtentLists(BlockReader& in, std::vector<CarvedExtentList>& lists) {
    std::uint32_t count = 0;
    // 12 bytes is the least a list takes, its u64 key and u32 count. The extents that follow are
    // checked list by list.
    if (!in.U32(count) || !in.HasItems(count, 12)) return false;
    lists.resize(count);
    for (CarvedExtentList& list : lists) {
        std::uint32_t extents = 0;
        if (!in.U64(list.key) || !in.U32(extents)) return false;
        // An empty list is refused because the encoder leaves such lists out.
        if (extents == 0 || extents > kMaxExtentsPerList || !in.HasItems(extents, 16)) return false;
        list.extents.resize(extents);
        for (ByteRange& range : list.extents) in.Range(range);
    }
    return true;
}

// Fills h as it goes, so h is half filled when this returns false; callers must pass a header they
// can throw away.
bool Decode(BlockReader& in, std::uint32_t version, SessionHeader& h) {
    std::uint32_t idLength = 0;
    if (!in.U32(idLength) || idLength > kMaxSourceIdBytes || !in.Bytes(idLength, h.sourceId)) return false;
    if (!in.U8(h.mode) || h.mode > kMaxMode) return false;
    if (!in.U64(h.startTime) || !in.U64(h.saveTime) || !in.Bool(h.finished) || !in.U64(h.carvePosition)) return false;
    if (!DecodeRanges(in, h.carveRanges) || !DecodeFormats(in, h.formats)) return false;
    if (!in.U32(h.clusterSize) || !IsClusterSize(h.clusterSize) || !in.U64(h.clusterOffset)) return false;
    if (!DecodeOpeners(in, h.openers) || !DecodeGeometry(in, h.geometryRanges)) return false;
    if (!in.Bool(h.keepCorrupt) || !in.Bool(h.freeSpaceOnly)) return false;
    // A version 2 block ends before these fields, so bruteForce stays false and carvedExtents
    // empty.
    if (version == 3 && (!in.Bool(h.bruteForce) || !DecodeExtentLists(in, h.carvedExtents))) return false;
    // Bytes left over mean the block does not have the layout its version claims, so it is refused
    // even though each field was readable.
    return in.AtEnd();
}

}  // namespace

std::vector<std::uint8_t> EncodeSessionHeader(const SessionHeader& h) {
    std::vector<std::uint8_t> out;
    // Only sizes the reserve. The fixed fields and counts take 65 bytes, within the 128, and texts
    // and lists are counted before any cut or omission, so the block never outgrows it.
    std::size_t estimate = 128 + h.sourceId.size() + 16 * h.carveRanges.size() + 18 * h.openers.size() +
                           28 * h.geometryRanges.size();
    for (const std::string& name : h.formats) estimate += 2 + name.size();
    for (const CarvedExtentList& list : h.carvedExtents) estimate += 12 + 16 * list.extents.size();
    out.reserve(estimate);
    const auto idLength = static_cast<std::uint32_t>(std::min<std::size_t>(h.sourceId.size(), kMaxSourceIdBytes));
    AppendU32Le(out, idLength);
    AppendBytes(out, std::string_view(h.sourceId).substr(0, idLength));
    AppendU8(out, h.mode);
    AppendU64Le(out, h.startTime);
    AppendU64Le(out, h.saveTime);
    AppendBool(out, h.finished);
    AppendU64Le(out, h.carvePosition);
    AppendU32Le(out, static_cast<std::uint32_t>(h.carveRanges.size()));
    for (const ByteRange& range : h.carveRanges) AppendRange(out, range);
    AppendU32Le(out, static_cast<std::uint32_t>(h.formats.size()));
    for (const std::string& name : h.formats) {
        // The length written is that of the cut name, so the two agree: a name of 300 bytes is
        // stored as length 256 and 256 bytes.
        const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), kMaxFormatNameBytes));
        AppendU16Le(out, length);
        AppendBytes(out, std::string_view(name).substr(0, length));
    }
    AppendU32Le(out, h.clusterSize);
    AppendU64Le(out, h.clusterOffset);
    AppendU32Le(out, static_cast<std::uint32_t>(h.openers.size()));
    for (const SessionOpener& opener : h.openers) {
        AppendU8(out, opener.kind);
        AppendU8(out, opener.fsKind);
        AppendU64Le(out, opener.volumeOffset);
        AppendU64Le(out, opener.volumeLength);
    }
    AppendU32Le(out, static_cast<std::uint32_t>(h.geometryRanges.size()));
    for (const carve::GeometryRange& range : h.geometryRanges) {
        AppendU64Le(out, range.deviceOffset);
        AppendU64Le(out, range.length);
        AppendU32Le(out, range.clusterSize);
        AppendU64Le(out, range.clusterOffset);
    }
    AppendBool(out, h.keepCorrupt);
    AppendBool(out, h.freeSpaceOnly);
    AppendBool(out, h.bruteForce);
    // Used for both the count and the loop below, which must agree or the decoder would lose its
    // place. Lists of 0, 3 and 70,000 extents give a count of 1 and only the second is written.
    const auto storable = [](const CarvedExtentList& list) {
        return !list.extents.empty() && list.extents.size() <= kMaxExtentsPerList;
    };
    AppendU32Le(out, static_cast<std::uint32_t>(std::count_if(h.carvedExtents.begin(), h.carvedExtents.end(), storable)));
    for (const CarvedExtentList& list : h.carvedExtents) {
        if (!storable(list)) continue;
        AppendU64Le(out, list.key);
        AppendU32Le(out, static_cast<std::uint32_t>(list.extents.size()));
        for (const ByteRange& range : list.extents) AppendRange(out, range);
    }
    return out;
}

bool DecodeSessionHeader(const std::uint8_t* block, std::uint64_t length, std::uint32_t version, SessionHeader& out) {
    if (version != 2 && version != 3) return false;
    if (block == nullptr && length != 0) return false;
    BlockReader in(block, length);
    // Decoded aside and moved out only when the whole block was accepted.
    SessionHeader decoded;
    if (!Decode(in, version, decoded)) return false;
    out = std::move(decoded);
    return true;
}

// The name must come out the same in every run, or saved sessions would no longer be found. The id
// "a" gives af63dc4c8601ec8c.vxs. Different ids can share a hash, so a reader has to compare the
// id in the header as well.
std::wstring SessionFileName(std::string_view sourceId) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : sourceId) {
        // The cast keeps a byte of 0x80 or above from being sign-extended where char is signed,
        // which would flip the upper bits of the hash.
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 0x100000001b3ull;
    }
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    // Zero padding makes the text exactly 16 digits long, whatever the hash.
    std::wstring name(text, text + 16);
    return name + L".vxs";
}

}  // namespace velmora::engine::session
