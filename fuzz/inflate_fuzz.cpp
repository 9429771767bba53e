// Inflater fuzz harness. Input: 4 control bytes, then the compressed stream.
//   byte 0: bit 0 sets an output limit, bit 1 a store limit, bit 2 makes the sink of the third
//   run throw at call 1 + (byte 0 >> 3); byte 1 seeds the piece sizes; bytes 2 and 3 scale the
//   output and store limits.
// The stream is decoded once whole and once in pieces; both must agree on every count and on
// the bytes delivered, and the counters must keep their invariants. A third run feeds in pieces
// through an InflateBudget whose allowance changes between feeds (and, every other feed, sets
// the store limit directly): what it delivers must be a prefix of the real output, the budget
// must be charged exactly what was stored, and after a throwing sink the stream stays ended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/inflate.h"

namespace {

using velmora::core::InflateBudget;
using velmora::core::InflateStream;
using velmora::core::kInflateDataError;
using velmora::core::kInflateNeedInput;
using velmora::core::kInflateNoLimit;

struct Run {
    std::uint8_t status = 0;
    std::uint64_t consumed = 0;
    std::uint64_t produced = 0;
    std::uint64_t stored = 0;
    bool truncated = false;
    std::uint64_t looseMatchAt = kInflateNoLimit;
    std::uint64_t delivered = 0;
    std::uint64_t hash = 1469598103934665603ull;
    std::vector<std::uint8_t> head;  // the first kHeadBytes delivered bytes
};

constexpr std::size_t kHeadBytes = 1 << 20;

std::uint32_t NextRandom(std::uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

void Check(bool ok) {
    if (!ok) std::abort();
}

Run Decode(const std::uint8_t* data, std::size_t size, std::uint64_t outputLimit, std::uint64_t storeLimit,
           std::uint32_t pieceSeed, std::uint64_t watchFrom = kInflateNoLimit) {
    Run run;
    InflateStream stream = InflateStream::Create(outputLimit, [&run](const std::uint8_t* bytes, std::size_t n) {
        Check(n != 0 && n <= 65536);
        run.delivered += n;
        for (std::size_t i = 0; i < n; ++i) run.hash = (run.hash ^ bytes[i]) * 1099511628211ull;
        if (run.head.size() < kHeadBytes) {
            run.head.insert(run.head.end(), bytes, bytes + std::min(n, kHeadBytes - run.head.size()));
        }
    });
    stream.storeLimit = storeLimit;
    if (watchFrom != kInflateNoLimit) stream.WatchLooseMatches(watchFrom);
    std::uint32_t x = pieceSeed | 1u;
    std::size_t pos = 0;
    do {
        std::size_t piece = size - pos;
        if (pieceSeed != 0) {
            NextRandom(x);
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
    run.looseMatchAt = stream.looseMatchAt;
    return run;
}

// Pieces through a budget whose allowance changes between feeds, or a store limit set directly;
// the sink may throw once. Checks the result against the whole, unlimited-store run.
void DecodeBudgeted(const std::uint8_t* data, std::size_t size, std::uint64_t outputLimit, std::uint32_t seed,
                    std::uint64_t scale, int throwAt, const Run& reference) {
    std::vector<std::uint8_t> delivered;
    std::uint64_t deliveredCount = 0;
    int calls = 0;
    InflateStream stream = InflateStream::Create(outputLimit, [&](const std::uint8_t* bytes, std::size_t n) {
        Check(n != 0 && n <= 65536);
        if (++calls == throwAt) throw std::bad_alloc();
        deliveredCount += n;
        if (delivered.size() < kHeadBytes) {
            delivered.insert(delivered.end(), bytes, bytes + std::min(n, kHeadBytes - delivered.size()));
        }
    });
    InflateBudget budget;
    budget.remaining = scale * 997;
    std::uint32_t x = seed | 1u;
    std::size_t pos = 0;
    bool threw = false;
    bool wasTruncated = false;
    for (int feed = 0; pos < size && stream.status == kInflateNeedInput; ++feed) {
        const std::size_t piece = std::min<std::size_t>(size - pos, 1 + NextRandom(x) % 700);
        const std::uint64_t storedBefore = stream.stored;
        const std::uint64_t remainingBefore = budget.remaining;
        const std::uint64_t allowanceBefore = budget.allowance = NextRandom(x) % (scale * 131 + 1);
        try {
            if (feed % 2 == 0) {
                stream.Feed(data + pos, piece);
            } else {
                budget.Feed(stream, data + pos, piece);
            }
        } catch (const std::bad_alloc&) {
            threw = true;
            Check(stream.status == kInflateDataError);
        }
        const std::uint64_t newlyStored = stream.stored - storedBefore;
        if (feed % 2 != 0) {
            const std::uint64_t cap = std::min(allowanceBefore, remainingBefore);
            Check(newlyStored <= cap);
            Check(budget.remaining == remainingBefore - newlyStored);
            Check(budget.allowance == allowanceBefore - newlyStored);
        }
        // Once cut, output is never stored again, whatever limit a later feed brings.
        if (wasTruncated) Check(newlyStored == 0);
        wasTruncated = stream.truncated;
        // Between feeds the caller may move the store limit anywhere, even below what is stored.
        stream.storeLimit = (feed % 3 == 0) ? stream.produced + NextRandom(x) % (scale * 31 + 1)
                                            : NextRandom(x) % (stream.produced + 1);
        pos += piece;
    }
    if (threw) {
        const std::uint64_t storedAfter = stream.stored;
        Check(stream.Feed(data, size) == kInflateDataError);
        Check(stream.stored == storedAfter);
    }
    Check(stream.stored <= stream.produced);
    Check(deliveredCount <= stream.stored);
    if (!threw) Check(deliveredCount == stream.stored);
    // What was delivered is the start of the real output.
    Check(delivered.size() <= reference.head.size() || reference.head.size() == kHeadBytes);
    for (std::size_t i = 0; i < delivered.size() && i < reference.head.size(); ++i) Check(delivered[i] == reference.head[i]);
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
    Check(whole.looseMatchAt == kInflateNoLimit && split.looseMatchAt == kInflateNoLimit);

    // A watch for loose matches stops at the same byte however the input is cut; until there it
    // decodes what the unwatched run decodes, and without a stop all of it.
    const std::uint64_t watchFrom = pieceSeed % 512;
    const Run watchedWhole = Decode(stream, length, outputLimit, storeLimit, 0, watchFrom);
    const Run watchedSplit = Decode(stream, length, outputLimit, storeLimit, pieceSeed, watchFrom);
    for (const Run& run : {watchedWhole, watchedSplit}) {
        if (run.looseMatchAt == kInflateNoLimit) {
            Check(run.status == whole.status && run.consumed == whole.consumed && run.produced == whole.produced);
            Check(run.stored == whole.stored && run.hash == whole.hash);
        } else {
            Check(run.status == kInflateDataError && run.looseMatchAt < length && run.looseMatchAt >= watchFrom);
            Check(run.produced <= whole.produced && run.stored <= whole.stored);
        }
    }
    Check(watchedWhole.looseMatchAt == watchedSplit.looseMatchAt);
    Check(watchedWhole.produced == watchedSplit.produced && watchedWhole.hash == watchedSplit.hash);

    const Run reference = storeLimit == kInflateNoLimit ? whole : Decode(stream, length, outputLimit, kInflateNoLimit, 0);
    const int throwAt = (data[0] & 4) ? 1 + (data[0] >> 3) : 0;
    DecodeBudgeted(stream, length, outputLimit, pieceSeed, std::uint64_t{data[3]} + 1, throwAt, reference);
    return 0;
}
