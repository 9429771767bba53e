// Inflate speed beside zlib's raw inflate on the same streams, made in memory at start-up:
// text-like data and structured binary data, both compressed by zlib at level 6.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/inflate.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Both makers return exactly this many bytes, 8,388,608, so the two corpora weigh the same.
constexpr std::size_t kDataSize = 8u << 20;
constexpr std::size_t kInputPiece = 64u << 10;  // input handed over in pieces, as a carver reads it

// The fixed seed gives the same bytes on every run, so figures from separate runs compare. A line
// has 3 to 14 words (3 plus a remainder of 0 to 11), and about one in five is followed by a number
// and a tab.
Bytes TextLike() {
    static const char* const kWords[] = {"the", "of", "and", "to", "in", "is", "was", "for", "on", "that", "with",
                                         "disk", "sector", "volume", "file", "record", "cluster", "partition",
                                         "header", "table", "entry", "image", "block", "read", "write", "data",
                                         "journal", "bitmap", "deleted", "name", "size", "offset", "checksum"};
    std::mt19937 rng(1);
    std::string text;
    while (text.size() < kDataSize) {
        const unsigned words = 3 + rng() % 12;
        for (unsigned i = 0; i < words; ++i) {
            text += kWords[rng() % std::size(kWords)];
            text += (i + 1 < words) ? " " : (rng() % 3 == 0 ? ",\n" : ".\n");
        }
        if (rng() % 5 == 0) text += std::to_string(rng() % 100000) + "\t";
    }
    // The loop ends only at kDataSize or beyond, so this range lies inside the text and drops what
    // the last line added past it.
    return Bytes(text.begin(), text.begin() + kDataSize);
}

// Records of little-endian counters, small-alphabet fields and noise, like a metadata dump.
Bytes BinaryLike() {
    std::mt19937 rng(2);
    Bytes data;
    data.reserve(kDataSize);
    std::uint32_t counter = 0;
    // Each pass adds 4 + 12 + 4 + 12 = 32 bytes.
    while (data.size() < kDataSize) {
        counter += 1 + rng() % 4;
        // Lowest byte first: a counter of 0x0102 is stored as 02 01 00 00.
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
        for (int i = 0; i < 12; ++i) data.push_back(static_cast<std::uint8_t>(rng() % 8));
        const std::uint32_t noise = rng();
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(noise >> (8 * i)));
        for (int i = 0; i < 12; ++i) data.push_back(i < 6 ? 0 : 0xFF);
    }
    // 8 MiB is 262,144 whole records, so nothing is cut now; this keeps the size exact if the
    // record length changes.
    data.resize(kDataSize);
    return data;
}

Bytes RawDeflate(const Bytes& data, int level) {
    z_stream z{};
    // Negative window bits ask zlib for raw deflate, without header or checksum, with a 32 KiB
    // window.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    // Room for the worst case lets the single Z_FINISH call below reach Z_STREAM_END.
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct Corpus {
    Bytes plain;
    Bytes packed;
};

// The first call builds both corpora, whichever is asked for. The statics are initialised in
// order, so the plain data must stand before the packed pairs that copy it. Callers fetch their
// corpus before the timed loop, which keeps this work out of the figures.
const Corpus& Get(int which) {
    static const Corpus text{TextLike(), {}};
    static const Corpus binary{BinaryLike(), {}};
    static Corpus packedText{text.plain, RawDeflate(text.plain, 6)};
    static Corpus packedBinary{binary.plain, RawDeflate(binary.plain, 6)};
    return which == 0 ? packedText : packedBinary;
}

void Velmora(benchmark::State& state) {
    const Corpus& corpus = Get(static_cast<int>(state.range(0)));
    std::uint64_t produced = 0;
    for (auto _ : state) {
        std::uint64_t sum = 0;
        // Created inside the timed loop, so set-up counts here as inflateInit2 does for zlib.
        auto stream = velmora::core::InflateStream::Create(velmora::core::kInflateNoLimit,
                                                           [&sum](const std::uint8_t* data, std::size_t size) {
                                                               sum += data[0] + size;
                                                           });
        // The last piece may be short: 150,000 packed bytes would go in as 65,536, 65,536 and
        // 18,928.
        for (std::size_t pos = 0; pos < corpus.packed.size() && stream.status == velmora::core::kInflateNeedInput;
             pos += kInputPiece) {
            stream.Feed(corpus.packed.data() + pos, std::min(kInputPiece, corpus.packed.size() - pos));
        }
        // Status and length are checked, but the bytes are not compared with the plain data.
        if (stream.status != velmora::core::kInflateDone || stream.produced != corpus.plain.size()) {
            state.SkipWithError("velmora inflate failed");
            return;
        }
        benchmark::DoNotOptimize(sum);
        produced += stream.produced;
    }
    // The rate counts unpacked bytes over all iterations.
    state.SetBytesProcessed(static_cast<std::int64_t>(produced));
}

void Zlib(benchmark::State& state) {
    const Corpus& corpus = Get(static_cast<int>(state.range(0)));
    // Output buffer, allocated once outside the timing and overwritten by each inflate call; zlib
    // keeps its own history.
    Bytes window(64u << 10);
    std::uint64_t produced = 0;
    for (auto _ : state) {
        std::uint64_t sum = 0;
        z_stream z{};
        if (inflateInit2(&z, -15) != Z_OK) std::abort();
        int rc = Z_OK;
        for (std::size_t pos = 0; pos < corpus.packed.size() && rc != Z_STREAM_END; pos += kInputPiece) {
            z.next_in = const_cast<Bytef*>(corpus.packed.data() + pos);
            z.avail_in = static_cast<uInt>(std::min(kInputPiece, corpus.packed.size() - pos));
            // One piece can unpack to more than the buffer holds, so inflate is called again with
            // the whole buffer free.
            while (z.avail_in != 0 && rc != Z_STREAM_END) {
                z.next_out = window.data();
                z.avail_out = static_cast<uInt>(window.size());
                rc = inflate(&z, Z_NO_FLUSH);
                if (rc != Z_OK && rc != Z_STREAM_END) break;
                sum += window[0] + (window.size() - z.avail_out);
            }
            // The break above leaves only the inner loop; this one stops the feeding.
            if (rc != Z_OK && rc != Z_STREAM_END) break;
        }
        if (rc != Z_STREAM_END || z.total_out != corpus.plain.size()) {
            state.SkipWithError("zlib inflate failed");
            // The early return would otherwise leak zlib's state.
            inflateEnd(&z);
            return;
        }
        benchmark::DoNotOptimize(sum);
        produced += z.total_out;
        inflateEnd(&z);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(produced));
}

// The argument picks the corpus in Get, so rows with the same number unpack the same stream.
BENCHMARK(Velmora)->Name("Inflate/velmora/text")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Zlib)->Name("Inflate/zlib/text")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Velmora)->Name("Inflate/velmora/binary")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Zlib)->Name("Inflate/zlib/binary")->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
