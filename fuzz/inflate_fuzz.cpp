// Inflater fuzz harness. Input: 4 control bytes, then the compressed stream.
//   byte 0: bit 0 sets an output limit, bit 1 a store limit; byte 1 seeds the piece sizes;
//   bytes 2 and 3 scale the output and store limits.
// The stream is decoded once whole and once in pieces; both must agree on every count and on
// the bytes delivered, and the counters must keep their invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/inflate.h"

namespace {

using velmora::core::InflateStream;
using velmora::core::kInflateNeedInput;
using velmora::core::kInflateNoLimit;

struct Run {
    std::uint8_t status = 0;
    std::uint64_t consumed = 0;
    std::uint64_t produced = 0;
    std::uint64_t stored = 0;
    bool truncated = false;
    std::uint64_t delivered = 0;
    std::uint64_t hash = 1469598103934665603ull;
};

void Check(bool ok) {
    if (!ok) std::abort();
}

Run Decode(const std::uint8_t* data, std::size_t size, std::uint64_t outputLimit, std::uint64_t storeLimit,
           std::uint32_t pieceSeed) {
    Run run;
    InflateStream stream = InflateStream::Create(outputLimit, [&run](const std::uint8_t* bytes, std::size_t n) {
        Check(n != 0 && n <= 65536);
        run.delivered += n;
        for (std::size_t i = 0; i < n; ++i) run.hash = (run.hash ^ bytes[i]) * 1099511628211ull;
    });
    stream.storeLimit = storeLimit;
    std::uint32_t x = pieceSeed | 1u;
    std::size_t pos = 0;
    do {
        std::size_t piece = size - pos;
        if (pieceSeed != 0) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            piece = std::min<std::size_t>(piece, (x & 3) == 0 ? 1 + (x >> 8) % 600 : 1 + (x >> 8) % 9);
        }
        stream.Feed(data + pos, piece);
        pos += piece;
    } while (pos < size && stream.status == kInflateNeedInput);
    stream.Feed(nullptr, 0);
    run.status = stream.status;
    run.consumed = stream.status == kInflateNeedInput ? stream.fed : stream.consumedAtEnd;
    run.produced = stream.produced;
    run.stored = stream.stored;
    run.truncated = stream.truncated;
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint64_t outputLimit = (data[0] & 1) ? std::uint64_t{data[2]} * 131 : kInflateNoLimit;
    const std::uint64_t storeLimit = (data[0] & 2) ? std::uint64_t{data[3]} * 257 : kInflateNoLimit;
    const std::uint32_t pieceSeed = data[1] + 1u;
    const std::uint8_t* stream = data + 4;
    const std::size_t length = size - 4;

    const Run whole = Decode(stream, length, outputLimit, storeLimit, 0);
    const Run split = Decode(stream, length, outputLimit, storeLimit, pieceSeed);

    for (const Run& run : {whole, split}) {
        Check(run.status <= 3);
        Check(run.consumed <= length);
        Check(run.produced <= outputLimit);
        Check(run.stored <= run.produced && run.stored <= storeLimit);
        Check(run.delivered == run.stored);
        Check(run.truncated ? run.stored < run.produced && run.stored == storeLimit : run.stored == run.produced);
    }
    Check(whole.status == split.status);
    Check(whole.consumed == split.consumed);
    Check(whole.produced == split.produced);
    Check(whole.stored == split.stored);
    Check(whole.truncated == split.truncated);
    Check(whole.hash == split.hash);
    return 0;
}
