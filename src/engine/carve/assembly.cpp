#include "engine/carve/assembly.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include "engine/carve/repair/carved_file_repair.h"
#include "platform/unicode/utf.h"

namespace velmora::engine::carve {
namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};
// Segments whose bytes stay at hand behind and ahead of the assembly (with the pipeline's own queue
// about 100 MiB at the default segment size); older ones are read again where a candidate needs them.
constexpr std::size_t kHeldSegments = 12;
constexpr std::size_t kBatchEntries = 256;
// Runs waiting or running, per parse worker (see OfferAhead); those done wait to be taken beside them.
constexpr std::size_t kOffersPerWorker = 16;
constexpr auto kReportInterval = std::chrono::milliseconds(50);
constexpr auto kFlushInterval = std::chrono::milliseconds(200);
// Files found whole inside files found whole inside ...: how deep the pass looks.
constexpr unsigned kMaxNesting = 8;
// The padding a format may put after a member's data: to the end of a 512-byte block.
constexpr std::uint64_t kBlockPadding = 512;

std::uint64_t SaturatingSum(std::uint64_t a, std::uint64_t b) { return b > kNone - a ? kNone : a + b; }

// `value` raised to a multiple of `unit`, kNone when that does not fit.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t unit) {
    const std::uint64_t rest = value % unit;
    return rest == 0 ? value : SaturatingSum(value, unit - rest);
}

bool Overlaps(std::uint64_t aStart, std::uint64_t aLength, const ByteRange& b) {
    return aStart < b.offset + b.length && b.offset < aStart + aLength;
}

// How far before a text found inside a partial file's content the content is looked at: a sector.
constexpr std::uint64_t kTextLookBack = 512;

// The length of the well-formed UTF-8 sequence `p` begins (of at most `n` bytes), 0 for none.
std::uint64_t Utf8Sequence(const std::uint8_t* p, std::uint64_t n) {
    const std::uint8_t lead = p[0];
    std::uint64_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    }
    if (length == 0 || length > n) return 0;
    for (std::uint64_t k = 1; k < length; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
    }
    return length;
}

// Bytes a text holds: no control character but the tab, the line and page breaks and escape, and
// bytes above ASCII mostly in well-formed UTF-8 sequences (a code page's letters now and then, a
// sequence cut at the start). Samples, compressed or encrypted data and random bytes hold control
// characters within a few bytes; so do zeros.
bool LooksLikeText(const std::uint8_t* p, std::uint64_t n) {
    std::uint64_t odd = 0;
    for (std::uint64_t i = 0; i < n;) {
        const std::uint8_t b = p[i];
        if (b < 0x80) {
            if ((b < 0x20 && (b < 0x09 || b > 0x0D) && b != 0x1B) || b == 0x7F) return false;
            ++i;
            continue;
        }
        const std::uint64_t length = Utf8Sequence(p + i, n - i);
        odd += length == 0 ? 1 : 0;
        i += length == 0 ? 1 : length;
    }
    return odd * 8 <= n;
}

}  // namespace

std::wstring CarvedFileName(const HeaderMatch& match, const std::string& extension, std::uint64_t deviceOffset) {
    std::wstring name;
    if (!match.name.empty()) {
        name = match.name;
    } else {
        char digits[24];
        std::snprintf(digits, sizeof digits, "_%012llX", static_cast<unsigned long long>(deviceOffset));
        name = platform::Utf8ToWide(extension.empty() ? std::string("file") : extension) + platform::Utf8ToWide(digits);
    }
    if (!extension.empty()) name += L"." + platform::Utf8ToWide(extension);
    return name;
}

Assembly::Assembly(Setup setup)
    : s_(std::move(setup)), layout_(*s_.layout), plan_(*s_.plan), scanPlan_(*s_.scanPlan) {
    knownExtents_ = s_.request->knownExtents;
    std::sort(knownExtents_.begin(), knownExtents_.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
    if (s_.clusterSize != 0) s_.clusterOffset %= s_.clusterSize;
    status_.clusterSize = s_.clusterSize;
    status_.clusterOffset = s_.clusterOffset;
}

Assembly::~Assembly() { Shutdown(); }

// Workers first (they read the index and hand work to the helpers), then the helpers, the index
// (it takes from the pipeline) and the pipeline's threads.
void Assembly::Shutdown() noexcept {
    speculation_.reset();
    helpers_.reset();
    index_.reset();
    pipeline_.reset();
}

std::uint32_t Assembly::ZeroFilled() const {
    return detail::SaturatingAdd(pipeline_ ? pipeline_->ZeroFilled() : 0, syncZeroFilled_);
}

Result Assembly::EndPass(Result result) {
    FlushEntries();
    ReportProgress(true);
    return result;
}

Result Assembly::Run(std::uint64_t start, std::uint64_t segmentLength, std::uint64_t blockSize) {
    nextScan_ = progressPosition_ = startPosition_ = offerCursor_ = start;
    started_ = lastReport_ = lastFlush_ = Clock::now();
    NoteRejoinedFiles(start);
    struct Owner {
        Assembly& a;
        ~Owner() { a.Shutdown(); }
    } owner{*this};
    pipeline_ = std::make_unique<detail::CarvePipeline>(s_.device, layout_, start, segmentLength, blockSize, plan_,
                                                        scanPlan_, *s_.cancel, s_.pipeline);
    detail::StreamIndex::Setup index;
    index.pipeline = pipeline_.get();
    index.device = s_.device.get();
    index.layout = &layout_;
    index.skipRanges = &s_.skipRanges;
    index.start = start;
    index.segmentLength = pipeline_->SegmentLength();
    index.heldSegments = kHeldSegments;
    index.cancel = s_.cancel;
    index_ = std::make_unique<detail::StreamIndex>(index);
    lookahead_ = index.segmentLength * kHeldSegments;
    const unsigned helpers = s_.pipeline.parseHelpers.value_or(detail::ScannerCountFor(std::thread::hardware_concurrency()));
    if (helpers != 0) helpers_ = std::make_unique<detail::ParseHelpers>(helpers, s_.pipeline.startThread);
    const unsigned parsers = s_.pipeline.parsers != 0 ? s_.pipeline.parsers : ParseWorkerCount();
    if (parsers > 1) {
        detail::Speculation::AfterRun afterRun;
        if (s_.request->tryRepair) {
            afterRun = [this](const detail::ScanHit& hit, detail::CandidateOutcome& outcome,
                              const std::atomic<bool>& stop) { SearchRepairAhead(hit, outcome, stop); };
        }
        speculation_ = std::make_unique<detail::Speculation>(
            plan_, *index_, parsers, s_.pipeline.startThread, std::move(afterRun), helpers_.get(),
            [this](std::uint64_t deviceOffset) { return UnitAt(deviceOffset); });
        // Only this thread takes more of the stream: a run that waits for it wakes the assembly.
        index_->OnWorkerWaits([speculation = speculation_.get()] { speculation->Wake(); });
        // A long run the assembly took itself (no worker had started it yet) takes the stream on
        // past the headers it passes: the runs about to read the oldest segment read it first,
        // as while it waits for a worker's run (WaitStep), or they would read it from the disk again.
        index_->OnOwnerDrops([this](std::uint64_t dropped) {
            while (!s_.cancel->IsCancelled() && !speculation_->WaitUntilReadBefore(dropped, kReportInterval)) {
                ReportProgress(false);
            }
        });
    }

    const std::uint64_t total = layout_.Total();
    while (!s_.cancel->IsCancelled()) {
        if (fatalStatus_ != 0) return EndPass(io::ResultFromWin32(fatalStatus_));
        std::vector<ByteRange> damage = index_->TakeSegmentDamage();
        syncDamage_.insert(syncDamage_.end(), damage.begin(), damage.end());
        status_.zeroFilled = ZeroFilled();
        if (pending_ && nextScan_ >= SaturatingSum(pending_->start, pending_->length)) EmitPending();
        ReportProgress(false);

        detail::IndexedHit next;
        const std::uint64_t scanned = index_->Scanned();
        if (!index_->FindHit(nextScan_, scanned, [](const detail::IndexedHit& h) { return !h.skipped; }, next)) {
            if (scanned < total && !index_->Ended()) {
                nextScan_ = std::max(nextScan_, scanned);
                progressPosition_ = std::max(progressPosition_, nextScan_);
                index_->Pull();
                OfferAhead();
                continue;
            }
            if (s_.cancel->IsCancelled()) break;
            const Result status = pipeline_->Status();
            if (scanned < total && static_cast<std::uint8_t>(status.code) > 1) return EndPass(status);
            nextScan_ = total;
            EmitPending();
            FlushEntries();
            progressPosition_ = total;
            ReportProgress(true);
            return Result::Ok();
        }
        progressPosition_ = std::max(progressPosition_, next.hit.position);
        if (const std::uint64_t pieceEnd = RejoinedPieceEnd(next.hit.position); pieceEnd != 0) {
            nextScan_ = std::max(nextScan_, pieceEnd);
            continue;
        }
        // A text there that goes on from text is taken for that content, as a header found without
        // a signature inside a running candidate is.
        if (IsInnerHeader(next.hit, false) ||
            (next.hit.withoutSignature && TextGoesOnInPendingContent(next.hit.position))) {
            nextScan_ = std::max(nextScan_, next.hit.position + 1);
            continue;
        }
        const bool keptOnly = IsInnerHeader(next.hit, true);
        active_ = next.hit.position;
        TopUpWindow();
        detail::CandidateOutcome outcome = Outcome(next.hit);
        NoteDamage(outcome.damage);
        // A candidate's own read that failed for good ends the pass with that error, not as a cancel.
        if (fatalStatus_ != 0) continue;
        if (s_.cancel->IsCancelled() || outcome.end == detail::CandidateEnd::stopped) break;
        if (outcome.dataEnded && index_->Ended() && index_->Scanned() < total) {
            const Result status = pipeline_->Status();
            if (static_cast<std::uint8_t>(status.code) > 1) return EndPass(status);
        }
        // Damage the pipeline met up to the scanned end is counted by now: kept files are judged
        // against the bad ranges as they stand after the candidate's reads.
        SnapshotDamage(index_->Scanned());
        InnerHeaders inner = std::move(outcome.inner);
        Decide(next.hit, std::move(outcome), keptOnly, 0);
        NoteInnerHeaders(next.hit, std::move(inner));
        active_.reset();
        if (speculation_) speculation_->DropBefore(nextScan_);
        index_->DropBefore(nextScan_);
        OfferAhead();
    }
    return EndPass(Result::Cancelled());
}

// As many as the scanners; a pass that repairs takes one for every processor: its searches for
// the pieces of broken files run on the parse workers and outweigh the scanning, which waits
// behind the window while they run.
unsigned Assembly::ParseWorkerCount() const {
    const unsigned processors = std::thread::hardware_concurrency();
    const unsigned scanners = detail::ScannerCountFor(processors);
    return s_.request->tryRepair ? std::max(scanners, std::min(processors, 16u)) : scanners;
}

detail::CandidateOutcome Assembly::Outcome(const detail::ScanHit& hit) {
    if (speculation_) {
        detail::CandidateOutcome out;
        const std::chrono::milliseconds tick =
            s_.progress ? std::chrono::duration_cast<std::chrono::milliseconds>(kReportInterval) : std::chrono::milliseconds(0);
        if (speculation_->Take(hit.position, out, [this] { return WaitStep(); }, tick) &&
            out.end != detail::CandidateEnd::stopped) {
            return out;
        }
    }
    detail::CandidateContext context;
    context.plan = &plan_;
    context.index = index_.get();
    context.helpers = helpers_.get();
    context.unitAt = [this](std::uint64_t deviceOffset) { return UnitAt(deviceOffset); };
    context.heartbeat = [this] {
        ReportProgress(false);
        OfferAhead();
    };
    return detail::RunCandidate(hit, context);
}

// The cluster the pass tests at a device offset: the step of its scan range, else the pass's.
std::uint64_t Assembly::UnitAt(std::uint64_t deviceOffset) const {
    const auto range = detail::RangeFrom(scanPlan_, deviceOffset);
    if (range != scanPlan_.end() && deviceOffset >= range->start) return range->step;
    return s_.clusterSize;
}

// The segments the pipeline has ready are taken in, up to the window ahead of the assembly, and
// their headers offered to the parse workers: where files lie far apart the assembly would
// otherwise meet each header as soon as it is scanned, before any worker could start it, and run
// it, and the search for its pieces, itself while the workers idle.
void Assembly::TopUpWindow() {
    if (!speculation_) return;
    const std::uint64_t limit = WindowEnd();
    while (!index_->Ended() && index_->Scanned() < limit && index_->PullReady()) {
    }
    OfferAhead();
}

// How far the stream may be taken in ahead of the assembly without letting go of a byte at or
// after its position: the segment that holds that position stays among those the index holds.
std::uint64_t Assembly::WindowEnd() {
    const std::uint64_t segment = pipeline_->SegmentLength();
    return SaturatingSum(index_->SegmentEnd(nextScan_), lookahead_ - std::min(lookahead_, segment));
}

// While a worker's run is under way: more of the stream is taken in to keep the window ahead of
// the assembly full for the other workers, or past it when a run waits for it. False when nothing
// is to be taken now: the assembly then sleeps until a run ends, begins to wait for the stream or
// starts (a run waiting for the stream is woken by the next segment, never by a timer).
bool Assembly::WaitStep() {
    ReportProgress(false);
    if (index_->Ended()) return false;
    if (index_->Scanned() >= WindowEnd()) {
        if (!index_->WorkerWaiting()) return false;
        // Taking more lets the oldest segment go: the runs that are about to read it (those under
        // way there, and those a worker is free to start there) read it first, while it is at hand,
        // so that whichever of them the assembly still needs after the long run ahead of them does
        // not read it from the disk again.
        const std::uint64_t dropped = index_->NextDropEnd();
        if (dropped != 0 && speculation_->ReadsSoonBefore(dropped)) return false;
    }
    index_->Pull();
    OfferAhead();
    return true;
}

// Headers within the window ahead go to the parse workers, nearest first. Of those found without a
// signature (texts) only the first of a run goes: inside a long text every cluster looks like the
// start of another, and any of them the assembly still meets after the text it runs itself. The
// runs offered are bounded by the window rather than by the workers: a run that takes long (a ZIP
// whose entries are all inflated) must start well before the assembly reaches it, past the many
// small files in front of it (on an image of installed files, two runs per worker left the
// assembly waiting for such runs a third of the pass).
void Assembly::OfferAhead() {
    if (!speculation_) return;
    const std::size_t budget = kOffersPerWorker * static_cast<std::size_t>(speculation_->Workers()) + 2;
    // Up to all that is scanned: a run that waits for the stream takes it in past the window, and
    // the headers it passes are run while their bytes are held.
    const std::uint64_t limit = index_->Scanned();
    // A text header this close to the one before continues its run (one tested position a cluster).
    const std::uint64_t runGap = std::max<std::uint64_t>(s_.clusterSize, 512);
    std::uint64_t cursor = std::max(offerCursor_, nextScan_);
    while (cursor < limit && speculation_->Undone() < budget) {
        detail::IndexedHit h;
        if (!index_->FindHit(cursor, limit, [](const detail::IndexedHit& x) { return !x.skipped; }, h)) {
            cursor = limit;
            break;
        }
        cursor = h.hit.position + 1;
        if (RejoinedPieceEnd(h.hit.position) != 0 || IsInnerHeader(h.hit, false)) continue;
        if (h.hit.withoutSignature) {
            const bool continuesRun = lastTextHit_ && h.hit.position - *lastTextHit_ <= runGap;
            lastTextHit_ = h.hit.position;
            if (continuesRun) continue;
        }
        speculation_->Offer(h.hit);
    }
    offerCursor_ = cursor;
}

void Assembly::NoteDamage(detail::DirectReadDamage& damage) {
    syncZeroFilled_ = detail::SaturatingAdd(syncZeroFilled_, damage.zeroFilled);
    syncDamage_.insert(syncDamage_.end(), damage.uncounted.begin(), damage.uncounted.end());
    if (damage.fatalStatus != 0 && fatalStatus_ == 0) fatalStatus_ = damage.fatalStatus;
}

bool Assembly::WantsRepair(const detail::CandidateOutcome& outcome) const {
    return (!outcome.Kept() || outcome.suspect) && s_.request->tryRepair && outcome.fed > 0;
}

void Assembly::Decide(const detail::ScanHit& hit, detail::CandidateOutcome outcome, bool keptOnly,
                      unsigned depth) {
    const std::uint64_t start = hit.position;
    const bool kept = outcome.Kept();
    if (keptOnly && !kept) {
        nextScan_ = detail::NextScanPosition(layout_, scanPlan_, start + 1);
        return;
    }
    // A file that does not prove itself whole there (the cut member's own file, say) is that
    // content: kept as a file of its own where it is kept at all, it does not cut the partial one.
    // A text met here came after bytes that were no text (the content's own texts were passed
    // over): kept, it begins a file of its own where the partial one was cut.
    if (depth == 0 && InPendingContent(start) && !ProvesWhole(hit, outcome) && !(kept && hit.withoutSignature)) {
        if (!kept) {
            nextScan_ = detail::NextScanPosition(layout_, scanPlan_, start + 1);
            return;
        }
        if (batch_.empty()) batchFirst_ = start;
        Emit(hit.slot, outcome.match, hit.deviceOffset, outcome.length, outcome.suspect, outcome.confidence);
        nextScan_ = detail::NextScanPosition(layout_, scanPlan_, start + outcome.length);
        return;
    }
    // A file whose parser suspects foreign data inside it is first searched for its pieces; when
    // none are found it is kept whole, marked damaged.
    if (kept && outcome.suspect && WantsRepair(outcome)) {
        nextScan_ = std::min(nextScan_, start);
        if (TryRepair(hit, outcome)) return;
        if (fatalStatus_ != 0) return;
    }
    // A stated length ran past all the data: the file was kept up to the last part it could vouch
    // for (an archive up to its last whole member). Where partial files are kept, the part that
    // follows, which the data still holds some of, is kept with it.
    if (kept && depth == 0 && s_.request->keepPartial && outcome.partialReach > outcome.length && !outcome.suspect) {
        outcome.passed.clear();  // the pass meets those headers itself
        KeepPartialAndGoOn(hit, outcome);
        return;
    }
    if (kept && !outcome.passed.empty() && depth < kMaxNesting) {
        KeepWithPassed(hit, std::move(outcome), depth);
        return;
    }
    if (kept) {
        CutPendingBefore(start);
        if (batch_.empty()) batchFirst_ = start;
        Emit(hit.slot, outcome.match, hit.deviceOffset, outcome.length, outcome.suspect, outcome.confidence);
        nextScan_ = detail::NextScanPosition(layout_, scanPlan_, start + outcome.length);
        return;
    }
    if (!outcome.parser && outcome.fed == 0) {
        nextScan_ = start + 1;  // no candidate could start here
        return;
    }
    if (WantsRepair(outcome)) {
        nextScan_ = std::min(nextScan_, start);
        if (TryRepair(hit, outcome)) return;
        if (fatalStatus_ != 0) return;
    }
    if (s_.request->keepPartial && outcome.fed > 0) {
        KeepPartialAndGoOn(hit, outcome);
        return;
    }
    nextScan_ = detail::NextScanPosition(layout_, scanPlan_, start + 1);
}

// What its structure vouched for is the partial file's own: the headers there start no file that
// would cut it short. The pass goes on from there (from its next position without any).
void Assembly::KeepPartialAndGoOn(const detail::ScanHit& hit, const detail::CandidateOutcome& outcome) {
    KeepPartial(hit, outcome);
    const std::uint64_t own = std::min(outcome.vouched, pending_ ? pending_->length : 0);
    nextScan_ = detail::NextScanPosition(layout_, scanPlan_, hit.position + std::max<std::uint64_t>(own, 1));
}

// A kept file whose parser passed over headers it could not check: those that begin whole files
// of their own get their entries too. The file is no longer taken as sound on the word of bytes it
// merely passed over: it ends where the first of them that it cannot hold begins (cut short, as a
// deleted file whose clusters went to the other), and is marked as possibly cut where it holds
// one only as its format may (a program's resources, an archive's members). Inside samples its
// structure vouched for, a file it cannot hold there was written over it: the file keeps its
// length, marked damaged as a cut one is, and the other gets its entry.
void Assembly::KeepWithPassed(const detail::ScanHit& hit, detail::CandidateOutcome outcome, unsigned depth) {
    const std::uint64_t start = hit.position;
    std::uint64_t length = outcome.length;
    bool cut = false;
    bool mayBeCut = false;
    bool overwritten = false;
    std::vector<std::pair<detail::ScanHit, detail::CandidateOutcome>> inner;
    std::uint64_t cursor = start;
    for (const detail::PassedHeader& passed : outcome.passed) {
        if (passed.hit.position < cursor) continue;  // inside a file found before it
        if (RejoinedPieceEnd(passed.hit.position) != 0) continue;  // a rejoined file's own piece
        if (IsInnerHeader(passed.hit, false)) continue;  // a cut archive's own, which keeps nothing
        // A pass stopped before every header inside was judged decides nothing here: the position
        // stays before the file, and the pass that resumes there finds the files inside and judges
        // the one around them as a whole pass does. Kept now, it would be kept with its length
        // unjudged and the resumed pass would start past the files inside, which none would find.
        if (fatalStatus_ != 0 || s_.cancel->IsCancelled()) return;
        detail::CandidateOutcome found = Outcome(passed.hit);
        NoteDamage(found.damage);
        if (found.end == detail::CandidateEnd::stopped) return;
        if (!ProvesWhole(passed.hit, found)) continue;
        const std::uint64_t innerEnd = SaturatingSum(passed.hit.position, found.length);
        cursor = innerEnd;
        if (passed.vouched) {
            // Its structure goes on past that file: not cut there. A file running on past the
            // samples into what the structure checked is not whole there, and one the samples may
            // hold is the file's own; any other was written over them.
            if (innerEnd > passed.samplesUntil || innerEnd > SaturatingSum(start, outcome.length)) continue;
            if (FillsSample(passed, innerEnd) || AskHolds(hit, outcome, passed, found) != Holding::no) continue;
            overwritten = true;
            inner.emplace_back(passed.hit, std::move(found));
            continue;
        }
        const Holding holding = HoldingOf(hit, outcome, passed, found);
        // Its structure frames that file exactly: the file's own content, which gets no entry.
        if (holding == Holding::yes) continue;
        if (holding == Holding::no) {
            length = passed.hit.position - start;
            cut = true;
        } else if (holding == Holding::maybe) {
            mayBeCut = true;
        }
        inner.emplace_back(passed.hit, std::move(found));
        if (cut) break;
    }
    outcome.parser.reset();
    CutPendingBefore(start);
    if (batch_.empty()) batchFirst_ = start;
    Emit(hit.slot, outcome.match, hit.deviceOffset, length, outcome.suspect || cut || overwritten, outcome.confidence,
         mayBeCut && !cut);
    for (auto& [innerHit, innerOutcome] : inner) Decide(innerHit, std::move(innerOutcome), false, depth + 1);
    // A stop among the files inside may have left some undecided: the resumed pass starts before
    // this file and judges it and them again, as a whole pass does (what was kept meanwhile it does
    // not add twice). Past the last file kept inside, it would take the rest of this file's bytes
    // for ordinary ones.
    if (fatalStatus_ != 0 || s_.cancel->IsCancelled()) {
        nextScan_ = std::min(nextScan_, start);
        return;
    }
    // Those inside end before it; one that cut it ends beyond, where the pass goes on.
    if (!cut) nextScan_ = detail::NextScanPosition(layout_, scanPlan_, start + length);
}

// A file found inside another proves itself whole when its own format says where it ends.
bool Assembly::ProvesWhole(const detail::ScanHit& hit, const detail::CandidateOutcome& outcome) const {
    if (outcome.end != detail::CandidateEnd::complete || outcome.length == 0 || outcome.suspect ||
        outcome.confidence != EndConfidence::kExact) {
        return false;
    }
    if (outcome.length < plan_.slots[hit.slot].minSize || s_.opener->Claims(hit.deviceOffset)) return false;
    return !TouchesDamage(layout_.Ranges(hit.position, outcome.length));
}

Holding Assembly::HoldingOf(const detail::ScanHit& hit, const detail::CandidateOutcome& outcome,
                            const detail::PassedHeader& passed, const detail::CandidateOutcome& inner) const {
    const std::uint64_t innerEnd = SaturatingSum(passed.hit.position, inner.length);
    // A file that runs on past the stretch it began in, or past this file's end, is not held by
    // this one: this one was cut short where it begins.
    if (innerEnd > passed.stretchUntil || innerEnd > SaturatingSum(hit.position, outcome.length)) return Holding::no;
    if (FillsSample(passed, innerEnd)) return Holding::yes;
    const Holding holding = AskHolds(hit, outcome, passed, inner);
    if (holding == Holding::no) return holding;
    // A stretch the other file fills from its start to its end (give or take the padding of a last
    // block) is this file's own account of that file: a member, an embedded stream.
    if (passed.exact && passed.hit.position == passed.stretchFrom && innerEnd + kBlockPadding > passed.stretchUntil) {
        return Holding::yes;
    }
    return holding;
}

// A file that fills a stretch of samples exactly, from its start to its end (a pad byte aside),
// is one sample of them: a Motion-JPEG frame in its chunk, whatever its coding's name. A file
// written over samples does not begin and end where the structure around them does.
bool Assembly::FillsSample(const detail::PassedHeader& passed, std::uint64_t innerEnd) {
    return passed.samples && passed.exact && passed.hit.position == passed.stretchFrom &&
           (innerEnd == passed.stretchUntil || SaturatingSum(innerEnd, 1) == passed.stretchUntil);
}

// The kept file's own answer (IFormatParser::Holds) for the whole file found at a header it passed.
Holding Assembly::AskHolds(const detail::ScanHit& hit, const detail::CandidateOutcome& outcome,
                           const detail::PassedHeader& passed, const detail::CandidateOutcome& inner) const {
    FormatCategory category = plan_.slots[passed.hit.slot].module->Descriptor().category;
    if (inner.match.category && static_cast<std::uint8_t>(*inner.match.category) <= kLastFormatCategory) {
        category = *inner.match.category;
    }
    if (!outcome.parser) return Holding::maybe;
    try {
        return outcome.parser->Holds(passed.hit.position - hit.position, inner.length, category);
    } catch (...) {
        return Holding::maybe;
    }
}

// What repair reads through; the registry and counters are the assembly's own.
detail::RepairContext Assembly::RepairSetting() const {
    detail::RepairContext context;
    context.layout = s_.layout;
    context.device = s_.device.get();
    context.scanPlan = &scanPlan_;
    context.index = index_.get();
    context.cancel = s_.cancel;
    return context;
}

// On a parse worker, right after a run that broke off: the search for the file's pieces reads
// only the stream, so the assembly later needs only to register what it found. A search that
// stopped early or failed is left for the assembly to make itself.
void Assembly::SearchRepairAhead(const detail::ScanHit& hit, detail::CandidateOutcome& outcome,
                                 const std::atomic<bool>& stop) const {
    if (!WantsRepair(outcome)) return;
    detail::RepairContext context = RepairSetting();
    context.stop = &stop;
    try {
        auto search = std::make_shared<detail::RepairSearch>(detail::SearchRepair(
            plan_.slots[hit.slot], outcome.match, outcome.parser.get(), hit.position, outcome.limit, context));
        if (!search->interrupted) outcome.repair = std::move(search);
    } catch (...) {
        outcome.repair.reset();
    }
}

bool Assembly::TryRepair(const detail::ScanHit& hit, const detail::CandidateOutcome& outcome) {
    detail::RepairContext context = RepairSetting();
    context.registry = s_.opener;
    context.openerId = s_.openerId;
    context.heartbeat = [this] {
        ReportProgress(false);
        TopUpWindow();
    };
    detail::RepairSearch own;
    const detail::RepairSearch* search = outcome.repair.get();
    if (search == nullptr) {
        own = detail::SearchRepair(plan_.slots[hit.slot], outcome.match, outcome.parser.get(), hit.position,
                                   outcome.limit, context);
        search = &own;
    }
    if (s_.repairCounters != nullptr) detail::AddRepairCounters(*s_.repairCounters, search->counters);
    if (search->fatalReadStatus != 0) {
        fatalStatus_ = search->fatalReadStatus;
        return false;
    }
    std::optional<detail::RepairedEntry> repaired = detail::RegisterRepair(plan_.slots[hit.slot], *search,
                                                                           hit.position, context);
    if (!repaired) return false;
    CutPendingBefore(hit.position);
    repaired->entry.hintFlags |= index::EntryHint::kReassembled;
    AddEntry(std::move(repaired->entry), hit.position);
    nextScan_ = detail::NextScanPosition(layout_, scanPlan_, hit.position + repaired->headLength);
    // The scan resumes after the first piece; the later ones lie ahead of it.
    for (std::size_t i = 1; i < search->pieces.size(); ++i) {
        const detail::RepairPiece& piece = search->pieces[i];
        if (piece.length != 0) rejoinedPieces_.emplace_back(piece.position, SaturatingSum(piece.position, piece.length));
    }
    return true;
}

// Files rejoined before this pass began (by a pass that was cancelled and is now resumed, its
// session restored) are in the registry with extents of their own: what of them lies ahead
// starts no file, as the later pieces of a file rejoined in this pass do not.
void Assembly::NoteRejoinedFiles(std::uint64_t start) {
    for (const session::CarvedExtentList& file : s_.opener->CarvedExtents()) {
        for (const ByteRange& e : file.extents) {
            const std::uint64_t first = layout_.PhysicalToLogical(e.offset);
            const std::uint64_t end = layout_.PhysicalToLogical(SaturatingSum(e.offset, e.length));
            if (end > first && end > start) rejoinedPieces_.emplace_back(first, end);
        }
    }
}

std::uint64_t Assembly::RejoinedPieceEnd(std::uint64_t position) {
    std::erase_if(rejoinedPieces_, [this](const auto& piece) { return piece.second <= nextScan_; });
    for (const auto& [start, end] : rejoinedPieces_) {
        if (position >= start && position < end) return end;
    }
    return 0;
}

void Assembly::NoteInnerHeaders(const detail::ScanHit& owner, InnerHeaders inner) {
    if (inner.owned.Empty() && inner.keptOnly.Empty()) return;
    if (speculation_) speculation_->DropOwned(owner, inner.owned);
    inner_.push_back({owner, std::move(inner)});
}

bool Assembly::IsInnerHeader(const detail::ScanHit& hit, bool keptOnly) {
    std::erase_if(inner_, [this](const InnerOf& o) {
        const std::uint64_t last = std::max(o.headers.owned.Last(), o.headers.keptOnly.Last());
        return o.owner.position + std::min(last, kNone - o.owner.position) < nextScan_;
    });
    return std::any_of(inner_.begin(), inner_.end(), [&hit, keptOnly](const InnerOf& o) {
        return detail::HoldsHeader(o.owner, keptOnly ? o.headers.keptOnly : o.headers.owned, hit);
    });
}

void Assembly::KeepPartial(const detail::ScanHit& hit, const detail::CandidateOutcome& outcome) {
    std::uint64_t keep = outcome.fed;
    if (outcome.salvage != 0) keep = std::min(keep, outcome.salvage);
    // A stated length past all the data: what there is of it, to where the data ends (or the next
    // file found, which cuts it), though the run was not fed it.
    if (outcome.partialReach != 0) keep = std::max(outcome.fed, outcome.partialReach);
    CutPendingBefore(hit.position);
    pending_ = Pending{hit.slot, outcome.match, 0, hit.position, hit.deviceOffset, keep};
    // Its content only where its structure held up to it: a member its own header announced, not
    // the rest of a list passed over because its structure broke there.
    const UncheckedStretch& content = outcome.openStretch;
    if (content.until != 0 && content.exact && outcome.vouched >= content.from) {
        pending_->contentFrom = SaturatingSum(hit.position, content.from);
        pending_->contentUntil = SaturatingSum(hit.position, content.until);
    }
}

// Inside the data a partial file's own structure states as its content, where it broke off (a
// member of a cut archive): only a whole file found there shows where it was cut.
bool Assembly::InPendingContent(std::uint64_t position) const {
    if (!pending_ || pending_->contentUntil == 0) return false;
    const std::uint64_t end = std::min(pending_->contentUntil, SaturatingSum(pending_->start, pending_->length));
    return position >= pending_->contentFrom && position < end;
}

// A text found inside that content belongs to it only where the content's bytes right before it
// are text too (a text member cut short, every cluster of which reads as the start of a text), or
// where the content begins with it. After samples, a member's bytes that were no text or another
// file's bytes, it begins a file of its own, written where the partial file was cut.
bool Assembly::TextGoesOnInPendingContent(std::uint64_t position) {
    if (!InPendingContent(position)) return false;
    if (position == pending_->contentFrom) return true;
    std::uint64_t from = position - std::min(kTextLookBack, position - pending_->contentFrom);
    // Read from one segment of the grid: the sector before a segment's start lies in the one before.
    if (const std::uint64_t segmentEnd = index_->SegmentEnd(from); segmentEnd < position) from = segmentEnd;
    detail::StreamBytes bytes;
    detail::DirectReadDamage damage;
    const bool read = index_->Read(from, position - from, bytes, damage);
    NoteDamage(damage);
    return read && LooksLikeText(bytes.data(), position - from);
}

void Assembly::CutPendingBefore(std::uint64_t start) {
    if (!pending_ || pending_->start >= start) return;
    pending_->length = std::min(pending_->length, start - pending_->start);
    EmitPending();
}

void Assembly::EmitPending() {
    if (!pending_) return;
    Pending p = std::move(*pending_);
    pending_.reset();
    if (batch_.empty()) batchFirst_ = p.start;
    Emit(p.slot, p.match, p.deviceStart, p.length, true, p.confidence);
}

bool Assembly::IsKnownDuplicate(std::uint64_t a, std::uint64_t b, bool partial) const {
    auto [first, last] = std::equal_range(knownExtents_.begin(), knownExtents_.end(), ByteRange{a, 0},
                                          [](const ByteRange& x, const ByteRange& y) { return x.offset < y.offset; });
    if (first == last) return false;
    std::uint64_t f = s_.clusterSize;
    for (const detail::ScanRange& r : scanPlan_) {
        if (a >= r.start && a < r.end) {
            f = r.step;
            break;
        }
    }
    f = std::max<std::uint64_t>(f, 512);
    for (auto it = first; it != last; ++it) {
        const std::uint64_t g = it->length;
        if (partial) return true;
        if ((g <= f || b >= g - f) && b <= RoundUp(g, f)) return true;
    }
    return false;
}

// The device's list of bad ranges may be long on a damaged disk: it is copied once per segment,
// and only when this pass met new damage since, never once per kept file.
void Assembly::SnapshotDamage(std::uint64_t segmentStart) {
    // A candidate's own reads may meet damage while the scanned end stays where it is.
    const std::uint32_t zeroFilled = ZeroFilled();
    if (segmentStart == damageSegment_ && zeroFilled == damageZeroFilled_) return;
    damageSegment_ = segmentStart;
    if (damageTaken_ && zeroFilled == damageZeroFilled_) return;
    bad_ = s_.device->BadRanges();
    damageTaken_ = true;
    damageZeroFilled_ = zeroFilled;
}

bool Assembly::TouchesDamage(const std::vector<fs::FileExtent>& extents) const {
    const std::vector<ByteRange>& bad = bad_;
    if (ZeroFilled() == 0 && bad.empty() && syncDamage_.empty()) return false;
    for (const fs::FileExtent& e : extents) {
        // Sorted and merged: the first range that ends past the extent's start decides.
        const auto r = std::upper_bound(bad.begin(), bad.end(), e.deviceOffset,
                                        [](std::uint64_t at, const ByteRange& x) { return at < x.offset + x.length; });
        if (r != bad.end() && Overlaps(e.deviceOffset, e.length, *r)) return true;
        for (const ByteRange& r : syncDamage_) {
            if (Overlaps(e.deviceOffset, e.length, r)) return true;
        }
    }
    return false;
}

void Assembly::Emit(std::uint32_t slotIndex, const HeaderMatch& match, std::uint64_t a, std::uint64_t b, bool partial,
                    std::uint8_t confidence, bool mayBeCut) {
    const detail::FormatSlot& slot = plan_.slots[slotIndex];
    if (b == 0 || b < slot.minSize || s_.opener->Claims(a)) return;
    if (IsKnownDuplicate(a, b, partial)) return;
    const std::vector<fs::FileExtent> extents = layout_.Ranges(layout_.PhysicalToLogical(a), b);

    std::uint16_t hints = 0;
    if (partial) {
        hints |= index::EntryHint::kPartialStructure;
    } else if (confidence == EndConfidence::kApproximate) {
        hints |= index::EntryHint::kApproximateEnd;
    } else if (confidence == EndConfidence::kUnverified) {
        hints |= index::EntryHint::kUnverifiedEnd;
    }
    if ((match.flags & kMatchProtected) != 0) hints |= index::EntryHint::kProtectedByFormat;
    if (mayBeCut) hints |= index::EntryHint::kMayBeCut;
    const bool doubtful = partial || mayBeCut || confidence == EndConfidence::kApproximate ||
                          confidence == EndConfidence::kUnverified || TouchesDamage(extents);

    index::NewEntry entry;
    entry.parent = index::kTopEntry;
    entry.name = CarvedFileName(match, match.extension.empty() ? slot.extension : match.extension, a);
    entry.state = index::EntryState::kCarved;
    entry.kind = doubtful ? index::EntryKind::kPartial : index::EntryKind::kUnknown;
    entry.size = b;
    entry.formatId = slot.formatId;
    entry.openerId = s_.openerId;
    entry.key = a;
    entry.hintFlags = hints;
    if (match.category && static_cast<std::uint8_t>(*match.category) <= kLastFormatCategory) {
        entry.categoryHint = static_cast<std::uint8_t>(static_cast<std::uint8_t>(*match.category) + 1);
    }
    s_.opener->AddEntry(a, b, s_.layoutIndex);
    AddEntry(std::move(entry), kNone);
}

void Assembly::AddEntry(index::NewEntry entry, std::uint64_t fileStart) {
    if (batch_.empty() && fileStart != kNone) batchFirst_ = fileStart;
    batch_.push_back(std::move(entry));
    ++filesFound_;
    if (batch_.size() >= kBatchEntries) FlushEntries();
}

void Assembly::FlushEntries() {
    if (!batch_.empty()) {
        s_.index->AddEntries(batch_);
        batch_.clear();
    }
    batchFirst_ = kNone;
    lastFlush_ = Clock::now();
}

void Assembly::ReportProgress(bool forced) {
    const Clock::time_point now = Clock::now();
    if (forced) {
        lastReport_ = now;
        FlushEntries();
    } else {
        if (now - lastReport_ < kReportInterval) return;
        lastReport_ = now;
        if (now - lastFlush_ >= kFlushInterval) FlushEntries();
    }
    // Everything before the safe position has been worked through and handed to the index.
    std::uint64_t safe = std::min(nextScan_, batchFirst_);
    if (active_) safe = std::min(safe, *active_);
    if (pending_) safe = std::min(safe, pending_->start);
    const std::uint64_t total = layout_.Total();
    const std::uint64_t safeDevice = layout_.LogicalToPhysical(std::min(safe, total));
    if (s_.position != nullptr && safeDevice > s_.position->load(std::memory_order_relaxed)) {
        s_.position->store(safeDevice, std::memory_order_relaxed);
    }
    if (!s_.progress) return;
    const std::uint64_t reached = std::min(progressPosition_, total);
    status_.bytesDone = reached > startPosition_ ? reached - startPosition_ : 0;
    status_.bytesTotal = total > startPosition_ ? total - startPosition_ : 0;
    status_.filesFound = filesFound_;
    status_.deviceOffset = reached >= total ? safeDevice : layout_.LogicalToPhysical(reached);
    const double seconds = std::chrono::duration<double>(now - started_).count();
    status_.bytesPerSecond = seconds > 0 ? static_cast<double>(status_.bytesDone) / seconds : 0.0;
    status_.zeroFilled = ZeroFilled();
    s_.progress(status_);
}

}  // namespace velmora::engine::carve
