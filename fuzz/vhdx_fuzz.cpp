// A VHDX file described piece by piece, opened as a chain and read.
//
// Input layout (little-endian):
//   byte 0       flags; bit 0: give the first header and region table, when they carry their
//                signature, the right CRC-32C (so mutations get past the checksums; clear to test
//                bad ones); bit 1: the same for the second copies (off in the seeds, whose second
//                copies keep the checksums they were written with, as a CRC over 64 KiB per
//                input is most of the harness's cost)
//   bytes 1-2    file size in MiB (at least the end of the last piece; at most 1 GiB)
//   then records u32 file offset, u16 length, that many bytes: placed at the offset, zeros
//                elsewhere. A record that would pass the end of the input is cut short.
// fuzz/seeds/make_vhdx_seeds.py writes real qemu-img files in this layout.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "engine/io/vdisk/vhdx_format.h"
#include "vdisk_fuzz_support.h"

namespace {

using velmora::engine::ByteView;
using velmora::engine::StoreU32Le;
namespace vd = velmora::engine::io::vdisk;

constexpr std::uint64_t kMaxFileBytes = 1024 * vd::kVhdxMiB;
constexpr std::size_t kMaxPieces = 64;

struct Piece {
    std::uint64_t at = 0;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

std::vector<Piece> SplitPieces(const std::uint8_t* data, std::size_t size) {
    const ByteView view(data, size);
    std::vector<Piece> pieces;
    std::size_t pos = 3;
    while (pos + 6 <= size && pieces.size() < kMaxPieces) {
        Piece piece;
        piece.at = view.LoadU32Le(pos);
        piece.size = std::min<std::size_t>(view.LoadU16Le(pos + 4), size - pos - 6);
        piece.data = data + pos + 6;
        pos += 6 + piece.size;
        pieces.push_back(piece);
    }
    return pieces;
}

// Sets the CRC-32C of the structure at `at` when it starts with `signature`.
void FixChecksum(velmora::fuzz::SparseFile& file, std::uint64_t at, std::size_t length, const char* signature) {
    std::vector<std::uint8_t> bytes(length);
    if (file.ReadAt(at, bytes.data(), bytes.size()) != 0 || std::memcmp(bytes.data(), signature, 4) != 0) return;
    StoreU32Le(bytes.data() + 4, 0);
    std::uint8_t crc[4];
    StoreU32Le(crc, velmora::core::Crc32c(bytes.data(), bytes.size()));
    file.Place(at + 4, crc, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::vector<Piece> pieces = SplitPieces(data, size);
    std::uint64_t fileSize = std::uint64_t{ByteView(data, size).LoadU16Le(1)} * vd::kVhdxMiB;
    for (const Piece& piece : pieces) {
        if (piece.at + piece.size <= kMaxFileBytes) fileSize = std::max(fileSize, piece.at + piece.size);
    }
    fileSize = std::min(fileSize, kMaxFileBytes);

    auto file = std::make_shared<velmora::fuzz::SparseFile>(fileSize);
    for (const Piece& piece : pieces) file->Place(piece.at, piece.data, piece.size);
    if ((data[0] & 1) != 0) {
        FixChecksum(*file, vd::kVhdxHeader1Offset, vd::kVhdxHeaderBytes, "head");
        FixChecksum(*file, vd::kVhdxRegionTable1Offset, vd::kVhdxRegionTableBytes, "regi");
    }
    if ((data[0] & 2) != 0) {
        FixChecksum(*file, vd::kVhdxHeader2Offset, vd::kVhdxHeaderBytes, "head");
        FixChecksum(*file, vd::kVhdxRegionTable2Offset, vd::kVhdxRegionTableBytes, "regi");
    }
    velmora::fuzz::OpenAndRead(file);
    return 0;
}
