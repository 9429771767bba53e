// A whole NTFS volume whose MFT is the fuzzer's: open, enumerate, then read, map and judge what
// was listed, and walk the allocation map.
// Input: a 512-byte boot sector, then pieces of the MFT, each a u32 record number, a u16 length
// and that many bytes, placed at the record's place in the MFT ($MFT cluster x cluster size +
// number x record size). Everything else of the 64 MiB device reads as zeros.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/cancel_token.h"
#include "engine/base/byte_view.h"
#include "engine/fs/ntfs/ntfs_boot.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "engine/recover/byte_source.h"

namespace {

using namespace velmora::engine;

// Lays the input out as a sparse device, opens the volume on it and calls the volume's queries.
// The boot sector is placed first, because its cluster and record sizes decide where the MFT
// pieces go. Enumeration collects file ids in the sink, and only after it has returned are those
// ids opened, read, mapped and assessed. Apart from the check on listed ids, results are
// discarded.
constexpr std::uint64_t kDeviceSize = 64ull << 20;
constexpr std::size_t kMaxEntriesAsked = 64;

class PiecesDevice final : public io::BlockDevice {
public:
    // Keeps a piece only if it fits the device whole, so the end of a stored piece cannot
    // overflow. Testing the position first keeps the subtraction from wrapping.
    void Place(std::uint64_t at, const std::uint8_t* bytes, std::size_t n) {
        if (at > kDeviceSize || n > kDeviceSize - at || n == 0) return;
        pieces_.push_back({at, std::vector<std::uint8_t>(bytes, bytes + n)});
    }
    std::uint64_t Size() const override { return kDeviceSize; }
    std::uint32_t SectorSize() const override { return 512; }
    std::uint32_t PhysicalSectorSize() const override { return 512; }
    const io::SourceInfo& Info() const override { return info_; }
    io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::memset(out, 0, length);
        io::ReadResult result;
        std::uint64_t end = offset + length;
        if (offset > kDeviceSize || length > kDeviceSize - offset) {
            result.status = io::kStatusEndOfData;
            // Replaces a sum that may have wrapped. A read starting past the device gets end =
            // offset, so no piece overlaps it; one that crosses the end still gets the bytes
            // before it.
            end = std::max(offset, kDeviceSize);
        }
        // Pieces are copied in the order they were placed, so where two overlap the later one
        // wins.
        for (const auto& piece : pieces_) {
            const std::uint64_t from = std::max(offset, piece.at);
            const std::uint64_t to = std::min(end, piece.at + piece.bytes.size());
            if (from < to) std::memcpy(out + (from - offset), piece.bytes.data() + (from - piece.at), to - from);
        }
        return result;
    }
    std::vector<ByteRange> BadRanges() const override { return {}; }

private:
    struct Piece {
        std::uint64_t at;
        std::vector<std::uint8_t> bytes;
    };
    io::SourceInfo info_;
    std::vector<Piece> pieces_;
};

class KeepingSink final : public fs::IFsEntrySink {
public:
    void OnEntries(const std::vector<fs::FsEntry>& batch) override {
        for (const auto& e : batch) {
            if (e.id == fs::kNoFileId) std::abort();
            if (ids.size() < kMaxEntriesAsked) ids.push_back(e.id);
        }
    }
    std::vector<fs::FileId> ids;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 512) return 0;
    auto device = std::make_shared<PiecesDevice>();
    device->Place(0, data, 512);
    fs::ntfs::NtfsBootParams boot;
    // The bound keeps the product below 64 MiB: with 4,096-byte clusters, mftCluster must be under
    // 16,384.
    if (fs::ntfs::ParseNtfsBoot(data, 512, boot) && boot.mftCluster < kDeviceSize / boot.clusterSize) {
        const std::uint64_t mft = boot.mftCluster * boot.clusterSize;
        const ByteView rest(data + 512, size - 512);
        for (std::uint64_t at = 0; rest.Fits(at, 6);) {
            const std::uint64_t number = rest.LoadU32Le(at);
            const std::uint64_t length = std::min<std::uint64_t>(rest.LoadU16Le(at + 4), rest.length - at - 6);
            // With 1,024-byte records, number 5 lands 5,120 bytes into the MFT. A piece longer
            // than a record runs on into the next ones.
            device->Place(mft + number * boot.fileRecordSize, rest.data + at + 6, static_cast<std::size_t>(length));
            // Advances at least six bytes even for an empty piece, so the loop ends.
            at += 6 + length;
        }
    }

    Result result;
    auto volume = fs::ntfs::NtfsVolume::Open(device, result);
    if (!volume) return 0;
    KeepingSink sink;
    velmora::core::CancelToken cancel;
    (void)volume->Enumerate(sink, cancel, {});
    std::vector<std::uint8_t> buffer(65536);
    for (const fs::FileId id : sink.ids) {
        if (auto source = volume->Open(id)) {
            (void)source->ReadAt(0, buffer.data(), buffer.size());
            // Straddles the end of the file: at 70,000 bytes it asks for 200 from 69,900, half of
            // them past the end.
            if (source->Size() > buffer.size()) (void)source->ReadAt(source->Size() - 100, buffer.data(), 200);
        }
        (void)volume->Extents(id);
        (void)volume->Assess(id);
    }
    Bitmap bits;
    (void)volume->AllocationBitmap(bits);
    // Counts free runs so that the callback answers false at the 100,000th.
    std::uint64_t runs = 0;
    (void)volume->ForEachFreeRun([&](std::uint64_t, std::uint64_t) { return ++runs < 100000; }, cancel);
    (void)volume->Info();
    return 0;
}
