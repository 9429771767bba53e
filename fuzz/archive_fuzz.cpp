// Archive modules fuzz harness. The first byte picks the target by its code (any other value picks
// one by remainder): one of the archive modules, driven as a carving candidate (see
// format_fuzz_support.h), one of the walkers that other parsers embed, fed the rest in pieces, the
// ZIP parser with helpers, which must answer as without, or the 7z header reader and LZMA decoder
// that a whole 7z archive's parser asks once a file is found inside it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/formats/archive/rar/rar_block_walker.h"
#include "engine/formats/archive/seven_zip/lzma_decoder.h"
#include "engine/formats/archive/seven_zip/seven_zip_header.h"
#include "engine/formats/archive/seven_zip/seven_zip_start_header.h"
#include "engine/formats/archive/zip/zip_record_walker.h"
#include "format_fuzz_support.h"

namespace {

struct Target {
    char code;
    const char* module;  // null: a walker
};
constexpr Target kTargets[] = {{'Z', "zip"}, {'H', nullptr}, {'w', nullptr}, {'7', "7z"}, {'R', "rar"}, {'r', nullptr}, {'T', "tar"}, {'X', "xz"}, {'S', "zst"}, {'B', "bz2"}, {'C', "cab"}, {'I', "iso"}, {'h', nullptr}};
constexpr std::size_t kTargetCount = sizeof kTargets / sizeof kTargets[0];

const Target& Pick(std::uint8_t code) {
    for (const Target& t : kTargets) {
        if (static_cast<std::uint8_t>(t.code) == code) return t;
    }
    return kTargets[code % kTargetCount];
}

void FuzzZipRecordWalker(const std::uint8_t* data, std::size_t size) {
    velmora::engine::formats::ZipRecordWalker walker;
    std::size_t at = 0;
    std::uint32_t seed = size > 0 ? data[0] : 1;
    std::uint8_t state = walker.Feed(nullptr, 0);
    while (at < size && state == velmora::engine::formats::ZipRecordWalker::kRunning) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(size - at, 1 + (seed >> 16) % 512);
        state = walker.Feed(data + at, n);
        at += n;
    }
    if (state == velmora::engine::formats::ZipRecordWalker::kComplete && walker.Length() > at) std::abort();
}

// Runs every job on the calling thread, in order.
class InlineHelpers final : public velmora::engine::carve::IParseHelpers {
public:
    void Run(std::size_t count, const std::function<void(std::size_t)>& job) override {
        for (std::size_t i = 0; i < count; ++i) job(i);
    }
};

// The ZIP parser's helpers plan what they inflate from the bytes a feed hands over, long ones only:
// the input is repeated up to 192 KiB and fed in three pieces (their sizes from its first bytes),
// and the walk must answer the same with helpers as without.
void FuzzZipHelpers(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < 192 * 1024) bytes.insert(bytes.end(), data, data + size);
    const std::size_t first = 64 * 1024 + static_cast<std::size_t>(data[0]) * 97;
    const std::size_t second = first + 64 * 1024 + static_cast<std::size_t>(size > 1 ? data[1] : 0) * 89;
    const std::size_t cuts[] = {0, first, second, bytes.size()};
    const velmora::engine::carve::IFormatModule& zip = velmora::fuzz::FuzzModule("zip");
    InlineHelpers helpers;
    const auto walk = [&](bool helped) {
        std::unique_ptr<velmora::engine::carve::IFormatParser> parser = zip.CreateParser({});
        if (helped) parser->UseHelpers(&helpers);
        std::uint8_t result = 0;
        std::uint64_t length = 0;
        std::size_t fed = 0;
        for (std::size_t i = 0; i + 1 < std::size(cuts) && result == 0; ++i) {
            result = parser->Feed(bytes.data() + cuts[i], cuts[i + 1] - cuts[i], &length);
            fed = cuts[i + 1];
        }
        return std::make_tuple(result, result == 1 ? length : 0, fed, parser->BreakOffset());
    };
    if (walk(true) != walk(false)) std::abort();
}

// The walker and the start-header check that the executable module embeds: copies agree with the
// original, lengths stay within what was fed.
void FuzzRarBlockWalker(const std::uint8_t* data, std::size_t size) {
    velmora::engine::formats::RarBlockWalker walker;
    std::size_t at = 0;
    std::uint32_t seed = size > 0 ? data[0] : 1;
    std::optional<velmora::engine::formats::RarBlockWalker> copy;
    std::size_t copyAt = 0;
    while (at < size && walker.status == velmora::engine::formats::RarBlockWalker::kWalking) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(size - at, 1 + (seed >> 16) % 512);
        (void)walker.Run(data + at, n);
        at += n;
        if (!copy && at >= size / 2) {
            copy = walker;
            copyAt = at;
        }
    }
    if (copy) {
        (void)copy->Run(data + copyAt, at - copyAt);
        if (copy->status != walker.status || copy->end != walker.end) std::abort();
    }
    if (walker.status == velmora::engine::formats::RarBlockWalker::kEnded && walker.end > at) std::abort();
    if (walker.FallbackLength() > walker.position) std::abort();
    velmora::engine::formats::SevenZipStartHeader header;
    if (velmora::engine::formats::CheckSevenZipStartHeader(data, size, 0x100000000ull, header) &&
        header.ArchiveLength() > 0x100000000ull) {
        std::abort();
    }
}

// The input as a 7z header, plain or encoded, of an archive of 1 MiB: what it places lies inside
// the archive, after its start header; and as an LZMA stream (the first five bytes its
// properties): decoded, it is exactly the size asked for.
void FuzzSevenZipHeader(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::engine::formats;
    constexpr std::uint64_t kArchive = 1u << 20;
    const velmora::engine::ByteView view(data, size);
    std::vector<SevenZipPackedStream> streams;
    if (ReadSevenZipPackedStreams(view, kArchive, streams)) {
        for (const SevenZipPackedStream& s : streams) {
            if (s.from < kSevenZipStartHeaderSize || s.from > s.until || s.until > kArchive) std::abort();
        }
    }
    SevenZipEncodedHeader encoded;
    if (ReadSevenZipEncodedHeader(view, kArchive, encoded) &&
        (encoded.from < kSevenZipStartHeaderSize || encoded.size > kArchive - encoded.from)) {
        std::abort();
    }
    if (size < kLzmaPropertiesSize) return;
    const std::uint64_t wanted = (std::uint64_t{data[size - 1]} << 8 | data[size / 2]) * 16;
    std::vector<std::uint8_t> out;
    if (DecodeLzma(view.Sub(0, kLzmaPropertiesSize), view.Sub(kLzmaPropertiesSize, size), wanted, kArchive, out) &&
        out.size() != wanted) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Target& target = Pick(data[0]);
    if (target.module != nullptr) {
        velmora::fuzz::FuzzFormat(target.module, data + 1, size - 1);
    } else if (target.code == 'w') {
        FuzzZipRecordWalker(data + 1, size - 1);
    } else if (target.code == 'r') {
        FuzzRarBlockWalker(data + 1, size - 1);
    } else if (target.code == 'H') {
        FuzzZipHelpers(data + 1, size - 1);
    } else if (target.code == 'h') {
        FuzzSevenZipHeader(data + 1, size - 1);
    }
    return 0;
}
