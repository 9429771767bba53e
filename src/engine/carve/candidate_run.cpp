#include "engine/carve/candidate_run.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/saturating.h"

namespace velmora::engine::carve::detail {
namespace {

constexpr std::uint64_t kMaxFeedPerChunk = 1024 * 1024;
constexpr std::uint8_t kNestingScore = 50;

// A header that may cut a running candidate: found through a signature, sure enough, and not in a
// known file.
bool CanNest(const IndexedHit& h) {
    return !h.skipped && !h.hit.withoutSignature && h.hit.match.score >= kNestingScore;
}

// The pass's cancel token or the run's own flag (a run ahead no longer wanted).
class RunStop final : public IFeedStop {
public:
    RunStop(const core::CancelToken* cancel, const std::atomic<bool>* stop) : cancel_(cancel), stop_(stop) {}
    [[nodiscard]] bool Requested() const override {
        if (cancel_ != nullptr && cancel_->IsCancelled()) return true;
        return stop_ != nullptr && stop_->load(std::memory_order_relaxed);
    }

private:
    const core::CancelToken* cancel_;
    const std::atomic<bool>* stop_;
};

class CandidateRunner {
public:
    CandidateRunner(const ScanHit& hit, const CandidateContext& context)
        : hit_(hit), c_(context), stop_(context.index->Cancel(), context.stop) {}

    CandidateOutcome Go() {
        const FormatSlot& slot = c_.plan->slots[hit_.slot];
        try {
            parser_ = slot.module->CreateParser(hit_.match);
            if (parser_ && c_.unitAt) parser_->UseAllocationUnit(c_.unitAt(hit_.deviceOffset));
            if (parser_ && c_.helpers != nullptr) parser_->UseHelpers(c_.helpers);
            if (parser_) parser_->WatchStop(&stop_);
        } catch (...) {
            parser_.reset();
        }
        out_.match = hit_.match;
        if (!parser_) return Abandon();
        if (hit_.match.size != 0) {
            out_.limit = hit_.match.size;
            sizeKnown_ = true;
        }
        if (slot.maxSize != 0) out_.limit = std::min(out_.limit, slot.maxSize);
        scanFrom_ = hit_.position + 1;
        for (;;) {
            if (c_.stop != nullptr && c_.stop->load(std::memory_order_relaxed)) return Stopped();
            if (out_.fed >= out_.limit) return FinishAtLimit();
            const std::uint64_t at = hit_.position + out_.fed;
            if (at >= c_.index->Total()) return DataEnded();
            const std::uint64_t segmentEnd = c_.index->SegmentEnd(at);
            if (c_.reading) c_.reading(at);
            // Every hit before the chunk's end must be known, and its bytes scanned.
            if (!c_.index->EnsureScanned(segmentEnd, c_.stop)) return Stopped();
            if (c_.index->Scanned() <= at) return DataEnded();
            const std::uint64_t readable = std::min(segmentEnd, c_.index->Scanned());

            // A file whose header states its size is not cut by the headers inside it, but is fed up to
            // each of them all the same: whether it passes over that header unchecked decides
            // whether the header may begin a file of its own.
            IndexedHit nested;
            const bool hasNested =
                c_.index->FindHit(scanFrom_, readable, [](const IndexedHit& h) { return CanNest(h); }, nested);
            std::uint64_t end = hasNested ? nested.hit.position : readable;
            if (out_.limit != core::kU64Max) end = std::min(end, core::SaturatingAdd(hit_.position, out_.limit));
            const std::uint64_t until = std::min(end, core::SaturatingAdd(at, kMaxFeedPerChunk));

            if (at < until) {
                StreamBytes bytes;
                if (!c_.index->Read(at, until - at, bytes, out_.damage)) return Stopped();
                std::uint64_t length = 0;
                std::uint8_t result = FeedResult::kReject;
                try {
                    result = parser_->Feed(bytes.data(), until - at, &length);
                } catch (...) {
                    result = FeedResult::kReject;
                }
                out_.fed += until - at;
                // A parser that watches the flags may have ended the Feed early: its answer is void.
                if (StopRequested()) return Stopped();
                if (result == FeedResult::kReject) return Abandon();
                FollowSamples();
                if (result == FeedResult::kComplete) return length > 0 ? Complete(length) : Abandon();
                Vouch();
                const UncheckedStretch unchecked = Unchecked();
                if (unchecked.until == 0) {
                    evidence_ = until;
                } else if (unchecked.exact && unchecked.until > Reachable()) {
                    return EvidenceEnded(unchecked);
                } else {
                    evidence_ = std::max(evidence_, hit_.position + unchecked.from);
                }
                if (hasNested && until == nested.hit.position) NotePassed(nested.hit, unchecked);
                // Only what the parser could check counts as taken: the headers inside a stretch it
                // merely passes over may well be files of their own.
                const std::uint64_t taken = std::max(evidence_, core::SaturatingAdd(hit_.position, vouched_));
                if (c_.reached && taken > hit_.position) c_.reached(taken);
            } else if (hasNested && at == nested.hit.position) {
                // The Feed before ended there for another reason (a segment's end, 1 MiB): the
                // header is passed at the same place of the parser's walk all the same.
                NotePassed(nested.hit, Unchecked());
            }
            if (c_.heartbeat) c_.heartbeat();
            if (out_.fed >= out_.limit) return FinishAtLimit();
            if (hasNested && until == nested.hit.position) {
                scanFrom_ = nested.hit.position + 1;
                if (sizeKnown_) continue;
                bool accepts = true;
                std::uint64_t declared = 0;
                bool answered = true;
                try {
                    accepts = parser_->AcceptsNestedHeader(nested.hit);
                    if (accepts) declared = parser_->DeclaredSize();
                } catch (...) {
                    answered = false;
                }
                if (answered && !accepts) return Finish();
                if (answered && declared != 0 && declared <= out_.fed) return Complete(declared);
            } else {
                scanFrom_ = std::max(scanFrom_, until);
            }
        }
    }

private:
    [[nodiscard]] bool StopRequested() const { return stop_.Requested(); }

    // The parser may outlive the run (kept for repair): it no longer watches the run's flags.
    void ReleaseParser() {
        if (!parser_) return;
        try {
            parser_->WatchStop(nullptr);
        } catch (...) {
            parser_.reset();
        }
    }

    UncheckedStretch Unchecked() const {
        try {
            const UncheckedStretch u = parser_->Unchecked();
            if (u.until > out_.fed && u.from <= out_.fed) return u;
        } catch (...) {
        }
        return {};
    }

    // How far from the candidate's start it can be fed at all: to the end of the data or its limit.
    [[nodiscard]] std::uint64_t Reachable() const {
        return std::min(c_.index->Total() - std::min(c_.index->Total(), hit_.position), out_.limit);
    }

    // What the parser now vouches for as its own: the headers it passed over before that are its
    // content, not files of their own. Those inside its samples stay to be asked about: a file
    // there may have been written over it.
    void Vouch() {
        std::uint64_t v = 0;
        try {
            v = parser_->VouchedUntil();
        } catch (...) {
            v = 0;
        }
        v = std::min(v, out_.fed);
        if (v <= vouched_) return;
        vouched_ = out_.vouched = v;
        const std::uint64_t end = core::SaturatingAdd(hit_.position, v);
        std::uint64_t released = end;
        auto kept = out_.passed.begin();
        for (auto it = out_.passed.begin(); it != out_.passed.end(); ++it) {
            if (it->hit.position < end && !it->samples) continue;
            if (it->hit.position < end) {
                it->vouched = true;
                released = std::min(released, it->hit.position);
            }
            if (kept != it) *kept = std::move(*it);
            ++kept;
        }
        out_.passed.erase(kept, out_.passed.end());
        if (c_.vouched) c_.vouched(released);
    }

    // The samples the Feed just made began in (IFormatParser::SamplesAtFeedStart), as far as they
    // went by its end: the headers passed inside them lie in samples that reach that far, however
    // the Feeds were cut. A header the Feed began at outside any stretch (where the parser was to
    // read a record) lies in them when the parser passed that record over with them.
    void FollowSamples() {
        const std::optional<ScanHit> atRecord = std::exchange(atRecord_, std::nullopt);
        UncheckedStretch samples;
        try {
            samples = parser_->SamplesAtFeedStart();
        } catch (...) {
            samples = {};
        }
        if (samples.until <= samples.from) return;
        const std::uint64_t from = core::SaturatingAdd(hit_.position, samples.from);
        const std::uint64_t until = core::SaturatingAdd(hit_.position, samples.until);
        for (auto it = out_.passed.rbegin(); it != out_.passed.rend() && it->hit.position >= from; ++it) {
            if (it->samples && it->hit.position < until) it->samplesUntil = std::max(it->samplesUntil, until);
        }
        if (atRecord && atRecord->position >= from && atRecord->position < until) {
            // Not a stretch the file states: the record there did not fit.
            samples.exact = false;
            samples.samples = true;
            NotePassed(*atRecord, samples);
        }
    }

    // A header the parser was fed up to: when it passes over that position unchecked (and will not
    // check the stretch as a whole at its end), the header may begin a file of its own. Where the
    // parser is to read a record there, the next Feed tells (FollowSamples).
    void NotePassed(const ScanHit& nested, const UncheckedStretch& u) {
        if (u.until == 0) {
            atRecord_ = nested;
            return;
        }
        if (u.checkedAtEnd) return;
        if (out_.passed.size() >= kMaxPassedHeaders) {
            // The room goes to the headers nothing vouched for: where the file was cut weighs more
            // than a file written over samples that the file's structure goes on past.
            const auto vouched =
                std::find_if(out_.passed.begin(), out_.passed.end(), [](const PassedHeader& p) { return p.vouched; });
            if (vouched == out_.passed.end()) return;
            out_.passed.erase(vouched);
        }
        const std::uint64_t until = core::SaturatingAdd(hit_.position, u.until);
        const bool vouched = u.samples && nested.position < core::SaturatingAdd(hit_.position, vouched_);
        out_.passed.push_back({nested, hit_.position + u.from, until, u.exact, u.samples, vouched, until});
        if (c_.passedOver) c_.passedOver(nested.position);
    }

    // The parser passes over a stated length that runs past everything the candidate can be fed:
    // no byte it is given can end the stretch or refuse it, so it is not fed the rest of the disk.
    // It ends as at the end of the data (or at its size limit, when the stretch runs past that
    // alone); a partial file keeps what there is of the stretch, up to where the data ends (or the
    // next file found begins), without the run reading it.
    CandidateOutcome EvidenceEnded(const UncheckedStretch& stretch) {
        const std::uint64_t dataLeft = c_.index->Total() - std::min(c_.index->Total(), hit_.position);
        CandidateOutcome out = stretch.until > dataLeft ? Finish() : FinishAtLimit();
        // A file kept short of the stretch (an archive up to its last whole member) has the rest
        // of it all the same, for a partial file.
        if (out.end != CandidateEnd::stopped) out.partialReach = Reachable();
        if (out.Kept()) out.openStretch = stretch;
        return out;
    }

    CandidateOutcome Stopped() {
        out_.end = CandidateEnd::stopped;
        return std::move(out_);
    }

    // A candidate from a later start could be fed on past this limit: what its parser took as its
    // own says nothing of where such a candidate ends.
    CandidateOutcome FinishAtLimit() {
        atLimit_ = true;
        return Finish();
    }

    CandidateOutcome DataEnded() {
        out_.dataEnded = true;
        return Finish();
    }

    CandidateOutcome Finish() {
        std::uint64_t length = 0;
        try {
            length = parser_->Finish(out_.fed, out_.match);
        } catch (...) {
            length = 0;
        }
        if (length == 0) return Abandon();
        Vouch();
        out_.end = CandidateEnd::finished;
        out_.length = std::min(length, out_.fed);
        out_.confidence = Confidence();
        KeepPassed();
        return std::move(out_);
    }

    CandidateOutcome Complete(std::uint64_t length) {
        out_.end = CandidateEnd::complete;
        out_.length = std::min(length, out_.fed);
        Vouch();
        try {
            parser_->Describe(out_.match);
        } catch (...) {
        }
        out_.confidence = Confidence();
        try {
            out_.suspect = parser_->SuspectsForeignData();
        } catch (...) {
            out_.suspect = true;
        }
        if (out_.suspect) {
            ReleaseParser();
            out_.parser = std::move(parser_);
        }
        KeepPassed();
        return std::move(out_);
    }

    // A kept file: the headers it passed over inside what it keeps, with the parser that answers
    // whether it can hold their files.
    void KeepPassed() {
        const std::uint64_t end = core::SaturatingAdd(hit_.position, out_.length);
        std::erase_if(out_.passed, [end](const PassedHeader& p) { return p.hit.position >= end; });
        if (out_.passed.empty() || out_.parser) return;
        ReleaseParser();
        out_.parser = std::move(parser_);
    }

    CandidateOutcome Abandon() {
        out_.end = CandidateEnd::abandoned;
        out_.passed.clear();  // the pass meets those headers itself
        if (parser_) {
            Vouch();
            out_.openStretch = Unchecked();
            try {
                out_.salvage = parser_->SalvageLength();
            } catch (...) {
                out_.salvage = 0;
            }
            try {
                if (!atLimit_) out_.inner = parser_->OwnHeaders();
            } catch (...) {
                out_.inner = {};
            }
        }
        ReleaseParser();
        out_.parser = std::move(parser_);
        return std::move(out_);
    }

    std::uint8_t Confidence() {
        try {
            return parser_->EndConfidence();
        } catch (...) {
            return EndConfidence::kApproximate;
        }
    }

    const ScanHit& hit_;
    const CandidateContext& c_;
    const RunStop stop_;
    std::unique_ptr<IFormatParser> parser_;
    CandidateOutcome out_;
    bool sizeKnown_ = false;
    bool atLimit_ = false;  // fed up to its size limit (not to the end of the data)
    std::uint64_t scanFrom_ = 0;
    // The stream position up to which the parser has taken every byte outside the unchecked stretch
    // it is in: a stretch before it has ended, and what followed it was taken as the file's.
    std::uint64_t evidence_ = 0;
    std::uint64_t vouched_ = 0;  // VouchedUntil as last asked, at most what was fed
    // The header the last Feed ended at where the parser was in no unchecked stretch: the record
    // it reads there may be passed over with samples (FollowSamples).
    std::optional<ScanHit> atRecord_;
};

}  // namespace

CandidateOutcome RunCandidate(const ScanHit& hit, const CandidateContext& context) {
    return CandidateRunner(hit, context).Go();
}

bool HoldsHeader(const ScanHit& owner, const PackedOffsets& headers, const ScanHit& hit) {
    return hit.slot == owner.slot && hit.position > owner.position && headers.Contains(hit.position - owner.position);
}

}  // namespace velmora::engine::carve::detail
