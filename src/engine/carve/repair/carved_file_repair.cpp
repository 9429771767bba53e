#include "engine/carve/repair/carved_file_repair.h"

#include <algorithm>
#include <deque>
#include <map>
#include <string_view>
#include <tuple>

#include "engine/carve/assembly.h"
#include "engine/carve/carve_driver.h"
#include "engine/carve/repair/repair_reader.h"
#include "engine/carve/segment.h"

namespace velmora::engine::carve::detail {
namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};
constexpr std::uint32_t kMaxPieces = 4;
constexpr std::uint64_t kMaxGap = 1024;
constexpr std::uint64_t kBackWindow = 32;
constexpr std::uint64_t kBreakBackWindow = 128;
constexpr std::uint64_t kBreakMargin = 1;
constexpr std::uint32_t kMaxAttempts = 8192;
constexpr std::uint64_t kMaxBreakPosition = 64ull * 1024 * 1024;
constexpr std::uint64_t kByteBudget = 512ull * 1024 * 1024;
// Of that, a search gets at most this many bytes for each byte of the file before its break, but
// never less than the least budget. Every file found on the fragmented test images took under
// 17 MiB (56 times its length), while deflated incompressible data, where any join decodes and
// only the final CRC tells, took 243 MiB and 0.9 s to find nothing.
constexpr std::uint64_t kBudgetPerByteBeforeBreak = 64;
constexpr std::uint64_t kLeastByteBudget = 64ull * 1024 * 1024;
constexpr std::size_t kMaxAlternatives = 8;
// Clusters between the clones kept while the first piece is parsed, of which the checkpoints
// near its break are made without parsing the piece again from the start.
constexpr std::uint64_t kSeedStride = 8;

using Piece = RepairPiece;

// One trial arrangement of the file in the stream: its first pieces, then contiguous from `tail`.
struct FragmentPath {
    std::vector<Piece> pieces;
    std::uint64_t piecesLength = 0;
    std::uint64_t tail = 0;

    [[nodiscard]] std::uint64_t StreamPosition(std::uint64_t x) const {
        if (x >= piecesLength) return tail + (x - piecesLength);
        for (const Piece& p : pieces) {
            if (x < p.length) return p.position + x;
            x -= p.length;
        }
        return tail;
    }
};

struct FeedOutcome {
    std::uint8_t kind = FeedResult::kMore;
    std::uint64_t position = 0;
    std::uint64_t length = 0;
};

struct RepairCandidate {
    std::vector<Piece> pieces;
    std::uint64_t length = 0;
    HeaderMatch match;
    // How the parser vouched for the end on this path; only an exact end verifies the joins.
    std::uint8_t confidence = EndConfidence::kExact;
    // Some of the data went unchecked: a join there is not verified, though no other would be.
    bool unchecked = false;
};

// A join that parsed on past the next cluster and broke again further on: the next piece,
// whose own end is to be rejoined. `resume` is the parser as it stood at path offset `resumeAt`,
// at the join or a little before where the deeper search begins, so that it does not parse the
// pieces before it, nor most of the new piece, again.
struct Alternative {
    FragmentPath path;
    std::uint64_t breakCluster = 0;
    std::uint64_t breakOffset = kNone;
    std::unique_ptr<IFormatParser> resume;
    std::uint64_t resumeAt = 0;
};

// Parser copies kept every few clusters of a parse, a copy dropped once a later one serves every
// search that could begin at or after it.
using Seeds = std::deque<std::pair<std::uint64_t, std::unique_ptr<IFormatParser>>>;  // cluster, parser there

enum class Join : std::uint8_t { joined, failed, deferred };

using Checkpoints = std::map<std::uint64_t, std::unique_ptr<IFormatParser>>;

// Every parser of repair knows it may meet foreign data, so that it can break where that begins.
std::unique_ptr<IFormatParser> GuardedCreate(const IFormatModule& module, const HeaderMatch& match) {
    try {
        std::unique_ptr<IFormatParser> parser = module.CreateParser(match);
        if (parser) parser->ExpectForeignData();
        return parser;
    } catch (...) {
        return nullptr;
    }
}

std::unique_ptr<IFormatParser> GuardedClone(const IFormatParser& parser) {
    try {
        return parser.Clone();
    } catch (...) {
        return nullptr;
    }
}

std::unique_ptr<IFormatParser> GuardedSnapshot(const IFormatParser& parser) {
    try {
        return parser.Snapshot();
    } catch (...) {
        return nullptr;
    }
}

bool GuardedUncheckedData(const IFormatParser& parser) {
    try {
        return parser.UncheckedData();
    } catch (...) {
        return true;
    }
}

std::uint8_t GuardedEndConfidence(const IFormatParser& parser) {
    try {
        return parser.EndConfidence();
    } catch (...) {
        return EndConfidence::kApproximate;
    }
}

std::uint64_t GuardedBreakOffset(const IFormatParser* parser) {
    if (parser == nullptr) return kNone;
    try {
        return parser->BreakOffset();
    } catch (...) {
        return kNone;
    }
}

// Whether a check of the format covers the joined bytes: not for the formats whose break offsets
// come from structure met after the join while their data goes unchecked (xz finds breaks at LZMA2
// chunk headers, bzip2 at block markers, its combined CRC covering only the stored block CRCs).
bool ChecksJoins(std::string_view name, const IFormatParser* callerParser) {
    if (name == "jpg") return false;  // entropy-coded data can join anything plausible
    if (name == "xz" || name == "bz2") return false;
    if (name == "png" || name == "zip") return true;  // checksums verify the joins
    return GuardedBreakOffset(callerParser) != kNone;
}

// Below 2 promises that the joins were verified, so it is given only where a check covered the
// joined bytes: never for encrypted content (no checksum over it can be tested).
std::uint8_t RepairedKind(std::string_view name, const IFormatParser* callerParser, const HeaderMatch& match,
                          bool unchecked) {
    if (unchecked) return index::EntryKind::kPartial;
    if ((match.flags & kMatchProtected) != 0) return index::EntryKind::kPartial;
    return ChecksJoins(name, callerParser) ? index::EntryKind::kUnknown : index::EntryKind::kPartial;
}

bool Interrupted(const RepairContext& context) {
    return (context.cancel != nullptr && context.cancel->IsCancelled()) ||
           (context.stop != nullptr && context.stop->load(std::memory_order_relaxed));
}

class Walker {
public:
    Walker(const IFormatModule& module, const HeaderMatch& match, const IFormatParser* callerParser,
           std::uint64_t start, std::uint64_t maximumLength, std::uint32_t cluster, const RepairContext& context,
           std::uint32_t& fatalReadStatus)
        : module_(module),
          match_(match),
          callerParser_(callerParser),
          start_(start),
          streamLength_(context.layout->Total()),
          cluster_(cluster),
          maximumLength_(maximumLength),
          context_(context),
          reader_(*context.layout, *context.device, context.index, context.held, fatalReadStatus),
          chunk_(cluster) {}

    std::optional<RepairCandidate> Run() {
        std::unique_ptr<IFormatParser> fresh = GuardedCreate(module_, match_);
        if (!fresh) return std::nullopt;
        clonable_ = GuardedClone(*fresh) != nullptr;
        FragmentPath straight;
        straight.tail = start_;
        const FeedOutcome out = FeedStraight(*fresh, straight);
        if (out.kind != FeedResult::kReject || out.position < cluster_) return std::nullopt;
        byteCap_ = std::min(kByteBudget, std::max(kLeastByteBudget, out.position * kBudgetPerByteBeforeBreak));
        std::uint64_t breakOffset = GuardedBreakOffset(fresh.get());
        if (breakOffset == kNone) breakOffset = GuardedBreakOffset(callerParser_);
        std::optional<RepairCandidate> found = Search(straight, out.position / cluster_, breakOffset, 1, nullptr, 0);
        if (found) return found;
        return std::move(unverified_);
    }

    [[nodiscard]] RepairCounters Counters() const { return {attempts_, bytesFed_, bytesPastJoins_}; }

private:
    [[nodiscard]] bool GiveUp() const {
        return bytesFed_ > byteCap_ || attempts_ >= attemptCap_ || Interrupted(context_);
    }

    // Searches the joins at one break, nearest first. The first join that parses on to a later
    // break is followed at once, before the joins after it: it is nearly always the file's next
    // piece, while those after it have mostly resynchronised in the coded data of a later piece
    // or of another file of the same kind, which parses as well as the right one up to its own
    // end, so that trying them all first parsed megabytes for nothing (and where the data goes
    // unchecked, a later join that skips the next piece could complete the file first). When the
    // deeper search fails, this one goes on where it stopped; further such joins wait until every
    // join here was tried, nearest first. `resume` is the parser as it stood at path offset
    // `resumeAt`, at or past the end of the path's pieces (null: parse them from the start).
    std::optional<RepairCandidate> Search(const FragmentPath& path, std::uint64_t b, std::uint64_t breakOffset,
                                          std::uint32_t depth, const IFormatParser* resume, std::uint64_t resumeAt) {
        const bool deeper = depth + 1 < kMaxPieces;
        std::uint32_t followed = 0;
        std::vector<Alternative> later;
        const std::uint64_t c = cluster_;
        const std::uint64_t lo = SearchStart(path, b, breakOffset);
        if (b < lo || b > kMaxBreakPosition / c) return std::nullopt;

        Checkpoints checkpoints;
        if (clonable_ && !MakeCheckpoints(path, lo, b, resume, resumeAt, checkpoints)) return std::nullopt;

        // A deferred join's own search, on at most half of what is left of the budget, so that a
        // wrong join cannot use up what the joins after it here need. On failure the checkpoints
        // (dropped meanwhile, so that only one search holds them) are made again and this search
        // goes on.
        const auto follow = [&](Alternative& alternative) -> std::optional<RepairCandidate> {
            ++followed;
            checkpoints.clear();
            const std::uint32_t attemptCap = attemptCap_;
            const std::uint64_t byteCap = byteCap_;
            attemptCap_ = attempts_ + (attemptCap - std::min(attempts_, attemptCap)) / 2;
            byteCap_ = bytesFed_ + (byteCap - std::min(bytesFed_, byteCap)) / 2;
            std::optional<RepairCandidate> found = Search(alternative.path, alternative.breakCluster, alternative.breakOffset,
                                                          depth + 1, alternative.resume.get(), alternative.resumeAt);
            attemptCap_ = attemptCap;
            byteCap_ = byteCap;
            alternative.resume.reset();
            if (found || GiveUp()) return found;
            if (clonable_ && !MakeCheckpoints(path, lo, b, resume, resumeAt, checkpoints)) return std::nullopt;
            return std::nullopt;
        };

        // Not at once when its parser names a break before the join point: it did not vouch for
        // the data after it.
        const auto deferred = [&](Alternative& alternative, std::uint64_t joinAt) -> std::optional<RepairCandidate> {
            if (followed == 0 && later.empty() &&
                (alternative.breakOffset == kNone || alternative.breakOffset > joinAt)) {
                return follow(alternative);
            }
            later.push_back(std::move(alternative));
            return std::nullopt;
        };
        const auto mayDefer = [&] { return deeper && followed + later.size() < kMaxAlternatives; };

        // Joins at the break cluster, nearest gap first.
        const std::uint64_t breakAt = path.StreamPosition(b * c);
        for (std::uint64_t g = 1; g <= kMaxGap && breakAt + g * c < streamLength_; ++g) {
            if (GiveUp()) return std::nullopt;
            std::optional<RepairCandidate> candidate;
            std::optional<Alternative> alternative;
            const Join join = TryJoin(path, b, g, b, mayDefer(), checkpoints, alternative, candidate);
            if (join == Join::joined) {
                // A parser that names the break cluster's first byte as where its data went wrong
                // has found exactly where the foreign data begins: no piece ends before it.
                const std::uint64_t earliest = breakOffset == b * c ? b : lo;
                if (!JoinsChecked(*candidate)) return candidate;
                return Refine(path, b, g, earliest, checkpoints, std::move(*candidate));
            }
            if (join == Join::deferred) {
                std::optional<RepairCandidate> found = deferred(*alternative, b * c);
                if (found || GiveUp()) return found;
            }
        }
        // Pieces that end before the break: every pair of one k resumes at the same place.
        if (lo < b) {
            const std::uint64_t resumeLow = path.StreamPosition(lo * c);
            for (std::uint64_t k = 1; k <= b - lo + kMaxGap && resumeLow + k * c < streamLength_; ++k) {
                for (std::uint64_t j = lo; j < b && j - lo < k; ++j) {
                    const std::uint64_t g = k + lo - j;
                    if (g > kMaxGap) continue;
                    if (GiveUp()) return std::nullopt;
                    std::optional<RepairCandidate> candidate;
                    std::optional<Alternative> alternative;
                    const Join join = TryJoin(path, j, g, b, mayDefer(), checkpoints, alternative, candidate);
                    if (join == Join::joined) return candidate;
                    if (join == Join::deferred) {
                        std::optional<RepairCandidate> found = deferred(*alternative, j * c);
                        if (found || GiveUp()) return found;
                    }
                }
            }
        }
        checkpoints.clear();
        for (Alternative& alternative : later) {
            if (GiveUp()) return std::nullopt;
            ++followed;
            std::optional<RepairCandidate> found = Search(alternative.path, alternative.breakCluster, alternative.breakOffset,
                                                          depth + 1, alternative.resume.get(), alternative.resumeAt);
            if (found) return found;
        }
        return std::nullopt;
    }

    // The first cluster at which a piece ending before break cluster b is tried: some way back from
    // b, nearer when the parser named where its data went wrong, and past the path's pieces.
    [[nodiscard]] std::uint64_t SearchStart(const FragmentPath& path, std::uint64_t b, std::uint64_t breakOffset) const {
        const std::uint64_t c = cluster_;
        std::uint64_t lo = b > kBackWindow ? b - kBackWindow : 0;
        if (breakOffset != kNone && breakOffset > path.piecesLength) {
            const std::uint64_t named = breakOffset / c;
            if (named <= b) {
                const std::uint64_t near = named > 1 + kBreakMargin ? named - 1 - kBreakMargin : 0;
                lo = std::max(near, b > kBreakBackWindow ? b - kBreakBackWindow : 0);
            }
        }
        return std::max(lo, path.piecesLength / c + 1);
    }

    // The file parsed straight on from its start to its first break, a clone of the parser kept
    // every few clusters for as far back as a search at that break may begin.
    FeedOutcome FeedStraight(IFormatParser& parser, const FragmentPath& straight) {
        const std::uint64_t stride = kSeedStride * cluster_;
        std::uint64_t at = 0;
        for (;;) {
            const std::uint64_t to = std::min(kMaxBreakPosition, at + stride);
            const FeedOutcome out = FeedPath(parser, straight, at, to);
            if (out.kind != FeedResult::kMore || out.position != to || to >= kMaxBreakPosition) return out;
            at = to;
            if (clonable_) KeepSeed(parser, at / cluster_);
        }
    }

    // A search at a break b starts no earlier than b - kBreakBackWindow, and b lies at or past
    // every seed: a seed that a later one covers for every such start is dropped.
    void KeepSeed(const IFormatParser& parser, std::uint64_t n) {
        std::unique_ptr<IFormatParser> seed = GuardedClone(parser);
        if (!seed) return;
        KeepLatest(seeds_, n, std::move(seed));
    }

    static void KeepLatest(Seeds& seeds, std::uint64_t n, std::unique_ptr<IFormatParser> seed) {
        seeds.emplace_back(n, std::move(seed));
        while (seeds.size() >= 2 && seeds[1].first + kBreakBackWindow <= n) seeds.pop_front();
    }

    // A join's parse from `from` on, with a snapshot of the parser kept every few clusters past
    // the join's first one (into `seeds`, when given): a deeper search at the break it meets then
    // begins from the latest one before its start instead of parsing the new piece again.
    FeedOutcome FeedSeeding(IFormatParser& parser, const FragmentPath& path, std::uint64_t from, Seeds* seeds) {
        if (seeds == nullptr) return FeedPath(parser, path, from, kNone);
        const std::uint64_t stride = kSeedStride * cluster_;
        const std::uint64_t firstSeed = from + cluster_;
        std::uint64_t at = from;
        for (;;) {
            const std::uint64_t to = (at / stride + 1) * stride;
            const FeedOutcome out = FeedPath(parser, path, at, to);
            if (out.kind != FeedResult::kMore || out.position != to || bytesFed_ > byteCap_) return out;
            at = to;
            if (at < firstSeed) continue;
            std::unique_ptr<IFormatParser> seed = GuardedSnapshot(parser);
            if (seed) KeepLatest(*seeds, at / cluster_, std::move(seed));
        }
    }

    // The parser of the straight path as it stands at cluster `lo`, with how far it has parsed:
    // a clone of the latest seed at or before it, else a fresh one.
    std::pair<std::unique_ptr<IFormatParser>, std::uint64_t> StraightParserBefore(std::uint64_t lo) {
        for (auto it = seeds_.rbegin(); it != seeds_.rend(); ++it) {
            if (it->first <= lo) return {GuardedClone(*it->second), it->first * cluster_};
        }
        return {GuardedCreate(module_, match_), 0};
    }

    // Clones of one parser as it stands at each cluster boundary lo..b of the path, parsed on from
    // `resume` (the parser at path offset `resumeAt`, past the path's pieces) when there is one.
    bool MakeCheckpoints(const FragmentPath& path, std::uint64_t lo, std::uint64_t b, const IFormatParser* resume,
                         std::uint64_t resumeAt, Checkpoints& checkpoints) {
        std::unique_ptr<IFormatParser> parser;
        std::uint64_t at = 0;
        if (resume != nullptr) {
            parser = GuardedSnapshot(*resume);
            at = resumeAt;
        } else if (path.pieces.empty()) {
            std::tie(parser, at) = StraightParserBefore(lo);
        } else {
            parser = GuardedCreate(module_, match_);
        }
        if (!parser) return false;
        for (std::uint64_t n = lo; n <= b; ++n) {
            const FeedOutcome out = FeedPath(*parser, path, at, n * cluster_);
            if (out.kind != FeedResult::kMore || out.position != n * cluster_) break;
            at = n * cluster_;
            std::unique_ptr<IFormatParser> copy = GuardedClone(*parser);
            if (!copy) break;
            checkpoints[n] = std::move(copy);
        }
        return true;
    }

    Join TryJoin(const FragmentPath& path, std::uint64_t j, std::uint64_t g, std::uint64_t b, bool deeper,
                 const Checkpoints& checkpoints, std::optional<Alternative>& alternative,
                 std::optional<RepairCandidate>& candidate) {
        const std::uint64_t c = cluster_;
        ++attempts_;
        if (attempts_ % 16 == 0 && context_.heartbeat) context_.heartbeat();

        std::unique_ptr<IFormatParser> parser;
        if (clonable_) {
            const auto it = checkpoints.find(j);
            if (it == checkpoints.end()) return Join::failed;
            parser = GuardedClone(*it->second);
            if (!parser) return Join::failed;
        } else {
            parser = GuardedCreate(module_, match_);
            if (!parser) return Join::failed;
            const FeedOutcome prefix = FeedPath(*parser, path, 0, j * c);
            if (prefix.kind != FeedResult::kMore || prefix.position != j * c) return Join::failed;
        }

        FragmentPath next;
        next.pieces = path.pieces;
        next.pieces.push_back({path.tail, j * c - path.piecesLength});
        next.piecesLength = j * c;
        next.tail = path.StreamPosition(j * c) + g * c;

        const std::uint64_t fedBefore = bytesFed_;
        Seeds seeds;
        const FeedOutcome out = FeedSeeding(*parser, next, j * c, deeper && clonable_ ? &seeds : nullptr);
        if (bytesFed_ - fedBefore > c) bytesPastJoins_ += bytesFed_ - fedBefore - c;
        if (out.kind == FeedResult::kComplete && out.length > j * c) {
            candidate = MakeCandidate(next, out.length, *parser, match_, true);
            return Verified(candidate);
        }
        if (out.kind == FeedResult::kMore && out.position > j * c + c) {
            HeaderMatch copy = match_;
            std::uint64_t kept = 0;
            try {
                kept = parser->Finish(out.position, copy);
            } catch (...) {
                kept = 0;
            }
            if (kept > j * c + c) {
                candidate = MakeCandidate(next, std::min(out.position, kept), *parser, copy, false);
                return Verified(candidate);
            }
        }
        if (out.kind == FeedResult::kReject && deeper) {
            const std::uint64_t newBreak = out.position / c;
            const std::uint64_t newBreakOffset = GuardedBreakOffset(parser.get());
            if (newBreak > b + 1 || (newBreak == b + 1 && DecodedPast(newBreakOffset, newBreak, j * c))) {
                std::unique_ptr<IFormatParser> resume;
                std::uint64_t resumeAt = next.piecesLength;
                if (clonable_) {
                    const std::uint64_t lo = SearchStart(next, newBreak, newBreakOffset);
                    for (auto it = seeds.rbegin(); it != seeds.rend() && !resume; ++it) {
                        if (it->first > lo) continue;
                        resume = std::move(it->second);
                        resumeAt = it->first * c;
                    }
                    if (!resume) resume = GuardedClone(*checkpoints.find(j)->second);
                    if (!resume) return Join::failed;
                }
                alternative = Alternative{std::move(next), newBreak, newBreakOffset, std::move(resume), resumeAt};
                return Join::deferred;
            }
        }
        return Join::failed;
    }

    // A join that read on through one whole cluster before breaking again: a middle piece of one
    // cluster. Only a parser that names where its data went wrong can tell it from a wrong join
    // whose fault is merely noticed late: the fault must lie past the cluster's start, less the
    // few bytes a code cut by the boundary may begin before it; or the unit it names as the last
    // one in place (a page, an entry, an object whose check failed) must have begun after the
    // join, so that the unit across the join passed its check.
    [[nodiscard]] bool DecodedPast(std::uint64_t breakOffset, std::uint64_t breakCluster, std::uint64_t joinAt) const {
        constexpr std::uint64_t kCodeStraddle = 8;
        return breakOffset != kNone && (breakOffset + kCodeStraddle >= breakCluster * cluster_ || breakOffset > joinAt);
    }

    // A parser that completed without vouching for its end (the data merely stopped following the
    // format) has not checked the join: the search goes on for one that does, and the first such
    // path is kept only as the answer of last resort, never as a verified join.
    Join Verified(std::optional<RepairCandidate>& candidate) {
        if (candidate->confidence == EndConfidence::kExact) return Join::joined;
        if (!unverified_) unverified_ = std::move(candidate);
        candidate.reset();
        return Join::failed;
    }

    // Whether the format's checks covered the joined data. Refinement weighs joins that all parse
    // against each other, which tells something only then: raw pixels, and entropy-coded data
    // that decodes from almost anywhere, also parse with a real cluster skipped, and taking such a
    // join cut real clusters out of rejoined pictures. Where the data goes unchecked the nearest
    // join that parses is the best guess: the joins before it parsed into foreign data and broke.
    [[nodiscard]] bool JoinsChecked(const RepairCandidate& found) const {
        return RepairedKind(module_.Descriptor().name, callerParser_, found.match, found.unchecked) !=
               index::EntryKind::kPartial;
    }

    // After a join at the break: a slightly wider gap that also parses is the truer one, unless
    // every gap parses (the parser cannot tell); then a piece that ends a little earlier.
    RepairCandidate Refine(const FragmentPath& path, std::uint64_t b, std::uint64_t g, std::uint64_t lo,
                           const Checkpoints& checkpoints, RepairCandidate found) {
        std::optional<Alternative> none;
        std::uint32_t joined = 0;
        std::optional<RepairCandidate> last;
        for (std::uint64_t extra = 1; extra <= 4; ++extra) {
            if (g + extra > kMaxGap || GiveUp()) break;
            std::optional<RepairCandidate> candidate;
            if (TryJoin(path, b, g + extra, b, false, checkpoints, none, candidate) != Join::joined) break;
            last = std::move(candidate);
            ++joined;
        }
        if (joined >= 1 && joined <= 3) {
            found = std::move(*last);
            g += joined;
        }
        joined = 0;
        last.reset();
        for (std::uint64_t d = 1; d <= 4 && d < b; ++d) {
            if (b - d < lo || g + d > kMaxGap || GiveUp()) break;
            std::optional<RepairCandidate> candidate;
            if (TryJoin(path, b - d, g + d, b, false, checkpoints, none, candidate) != Join::joined) break;
            last = std::move(candidate);
            ++joined;
        }
        if (joined >= 1 && joined <= 3) found = std::move(*last);
        return found;
    }

    RepairCandidate MakeCandidate(const FragmentPath& path, std::uint64_t length, IFormatParser& parser,
                                  const HeaderMatch& match, bool describe) {
        RepairCandidate out;
        std::uint64_t left = length;
        for (const Piece& p : path.pieces) {
            const std::uint64_t take = std::min(p.length, left);
            if (take > 0) out.pieces.push_back({p.position, take});
            left -= take;
        }
        if (left > 0) out.pieces.push_back({path.tail, left});
        out.length = length;
        out.match = match;
        if (describe) {
            try {
                parser.Describe(out.match);
            } catch (...) {
            }
        }
        out.confidence = GuardedEndConfidence(parser);
        out.unchecked = GuardedUncheckedData(parser);
        return out;
    }

    FeedOutcome FeedPath(IFormatParser& parser, const FragmentPath& path, std::uint64_t from, std::uint64_t to) {
        const std::uint64_t c = cluster_;
        const std::uint64_t end = std::min(to, maximumLength_);
        std::uint64_t a = from;
        while (a < end) {
            const std::uint64_t boundary = (a / c + 1) * c;  // a < end <= 2^64 - 1 and c <= 32 MiB
            const std::uint64_t chunkEnd = boundary < a ? end : std::min(end, boundary);
            const std::uint64_t want = chunkEnd - a;
            const std::uint8_t* bytes = nullptr;
            const std::uint64_t n = reader_.View(path.StreamPosition(a), want, chunk_.data(), bytes);
            if (n == 0) return {FeedResult::kMore, a, 0};
            bytesFed_ += n;
            std::uint64_t reported = 0;
            std::uint8_t r = FeedResult::kReject;
            try {
                r = parser.Feed(bytes, n, &reported);
            } catch (...) {
                r = FeedResult::kReject;
            }
            // A completion without a length is no file.
            if (r == FeedResult::kComplete && reported == 0) r = FeedResult::kReject;
            if (r == FeedResult::kComplete || r == FeedResult::kReject) {
                const std::uint64_t length = r == FeedResult::kComplete ? std::min(a + n, reported) : 0;
                return {r, a / c * c, length};
            }
            a += n;
            if (n < want || bytesFed_ > byteCap_) return {FeedResult::kMore, a, 0};
        }
        return {FeedResult::kMore, a, 0};
    }

    const IFormatModule& module_;
    const HeaderMatch& match_;
    const IFormatParser* callerParser_;
    std::uint64_t start_;
    std::uint64_t streamLength_;
    std::uint64_t cluster_;
    std::uint64_t maximumLength_;
    const RepairContext& context_;
    RepairReader reader_;
    std::vector<std::uint8_t> chunk_;
    bool clonable_ = false;
    std::deque<std::pair<std::uint64_t, std::unique_ptr<IFormatParser>>> seeds_;  // cluster, parser there
    std::optional<RepairCandidate> unverified_;
    std::uint64_t bytesFed_ = 0;
    std::uint64_t bytesPastJoins_ = 0;
    std::uint32_t attempts_ = 0;
    // The budget of the search under way: a followed join's search gets half of what is left.
    std::uint32_t attemptCap_ = kMaxAttempts;
    std::uint64_t byteCap_ = kByteBudget;
};

std::uint32_t RepairCluster(const RepairContext& context, std::uint64_t deviceStart) {
    std::uint32_t cluster = std::max<std::uint32_t>(context.device->SectorSize(), 1);
    if (context.scanPlan != nullptr) {
        for (const ScanRange& r : *context.scanPlan) {
            if (deviceStart >= r.start && deviceStart < r.end) cluster = r.step;
        }
    }
    return cluster;
}

bool Overlaps(const ByteRange& a, const ByteRange& b) {
    return a.offset < b.offset + b.length && b.offset < a.offset + a.length;
}

}  // namespace

bool IsRepairable(const IFormatModule* module, const IFormatParser* parser) {
    try {
        if (module != nullptr) {
            const std::string& name = module->Descriptor().name;
            if (name == "jpg" || name == "png" || name == "zip") return true;
        }
        if (parser == nullptr) return false;
        if (parser->BreakOffset() != kNone) return true;
        return parser->Clone() != nullptr;
    } catch (...) {
        return false;
    }
}

bool FormatChecksJoins(const IFormatModule* module, const IFormatParser* parser) {
    try {
        return module != nullptr && ChecksJoins(module->Descriptor().name, parser);
    } catch (...) {
        return false;
    }
}

RepairSearch SearchRepair(const FormatSlot& slot, const HeaderMatch& match, const IFormatParser* parser,
                          std::uint64_t start, std::uint64_t maximumLength, const RepairContext& context) {
    RepairSearch search;
    if (slot.module == nullptr || !context.layout || context.device == nullptr) return search;
    const StreamLayout& layout = *context.layout;
    if (!IsRepairable(slot.module, parser) || start >= layout.Total()) return search;
    const std::uint32_t cluster = RepairCluster(context, layout.LogicalToPhysical(start));
    // A wild step would make the walker's buffer huge and test nothing.
    if (!IsValidClusterSize(cluster, context.device->SectorSize())) return search;

    std::optional<RepairCandidate> candidate;
    try {
        Walker walker(*slot.module, match, parser, start, maximumLength, cluster, context, search.fatalReadStatus);
        try {
            candidate = walker.Run();
        } catch (...) {
            candidate.reset();
        }
        search.counters = walker.Counters();
    } catch (...) {
        candidate.reset();
    }
    search.interrupted = Interrupted(context);
    if (!candidate || search.fatalReadStatus != 0) return search;
    search.found = true;
    search.pieces = std::move(candidate->pieces);
    search.length = candidate->length;
    search.match = std::move(candidate->match);
    search.confidence = candidate->confidence;
    search.kind = RepairedKind(slot.module->Descriptor().name, parser, search.match, candidate->unchecked);
    search.cluster = cluster;
    return search;
}

std::optional<RepairedEntry> RegisterRepair(const FormatSlot& slot, const RepairSearch& search, std::uint64_t start,
                                            const RepairContext& context) {
    if (!search.found || slot.module == nullptr || !context.layout || context.device == nullptr ||
        context.registry == nullptr) {
        return std::nullopt;
    }
    const StreamLayout& layout = *context.layout;
    if (search.length == 0 || search.length < slot.minSize || search.pieces.empty() || start >= layout.Total()) {
        return std::nullopt;
    }
    const std::uint64_t deviceStart = layout.LogicalToPhysical(start);

    std::vector<ByteRange> ranges;
    for (const Piece& p : search.pieces) {
        for (const fs::FileExtent& r : layout.Ranges(p.position, p.length)) {
            if (!ranges.empty() && r.deviceOffset < ranges.back().offset + ranges.back().length) return std::nullopt;
            ranges.push_back({r.deviceOffset, r.length});
        }
    }
    std::vector<ByteRange> extents = StreamLayout::FromRanges(std::move(ranges), context.device->Size());
    std::uint64_t sum = 0;
    for (const ByteRange& e : extents) sum += e.length;
    if (extents.empty() || sum != search.length || extents.front().offset != deviceStart) return std::nullopt;
    if (context.registry->Claims(deviceStart)) return std::nullopt;

    std::uint8_t kind = search.kind;
    std::uint16_t hints = 0;
    if (search.confidence != EndConfidence::kExact) {
        kind = index::EntryKind::kPartial;
        hints = search.confidence == EndConfidence::kUnverified ? index::EntryHint::kUnverifiedEnd
                                                                : index::EntryHint::kApproximateEnd;
    }
    for (const ByteRange& bad : context.device->BadRanges()) {
        for (const ByteRange& e : extents) {
            if (Overlaps(e, bad)) kind = index::EntryKind::kPartial;
        }
    }

    const std::uint32_t layoutIndex = context.registry->AddLayout(MakeStreamLayout(extents), false);
    context.registry->AddEntry(deviceStart, search.length, layoutIndex);

    const HeaderMatch& m = search.match;
    RepairedEntry out;
    out.entry.parent = index::kTopEntry;
    out.entry.name = CarvedFileName(m, m.extension.empty() ? slot.extension : m.extension, deviceStart);
    out.entry.state = index::EntryState::kCarved;
    out.entry.kind = kind;
    out.entry.size = search.length;
    out.entry.formatId = slot.formatId;
    out.entry.openerId = context.openerId;
    out.entry.key = deviceStart;
    out.entry.hintFlags = hints;
    if ((m.flags & kMatchProtected) != 0) out.entry.hintFlags |= index::EntryHint::kProtectedByFormat;
    if (m.category && static_cast<std::uint8_t>(*m.category) <= kLastFormatCategory) {
        out.entry.categoryHint = static_cast<std::uint8_t>(static_cast<std::uint8_t>(*m.category) + 1);
    }
    out.headLength = search.pieces.front().length;
    return out;
}

void AddRepairCounters(RepairCounters& total, const RepairCounters& spent) {
    total.joinsTried += spent.joinsTried;
    total.bytesParsed += spent.bytesParsed;
    total.bytesPastJoins += spent.bytesPastJoins;
}

}  // namespace velmora::engine::carve::detail
