#include "engine/carve/assembly.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "engine/carve/repair/carved_file_repair.h"
#include "platform/unicode/utf.h"

namespace velmora::engine::carve {
namespace {

using detail::ScanHit;
using detail::Segment;

constexpr std::uint64_t kNone = ~std::uint64_t{0};
constexpr std::uint64_t kMaxFeed = 1024 * 1024;
constexpr std::size_t kCachedSegments = 6;
constexpr std::size_t kBatchEntries = 256;
constexpr std::uint8_t kNestedScore = 50;
constexpr auto kReportInterval = std::chrono::milliseconds(50);
constexpr auto kFlushInterval = std::chrono::milliseconds(200);

std::uint64_t SaturatingSum(std::uint64_t a, std::uint64_t b) { return b > kNone - a ? kNone : a + b; }

// `value` raised to a multiple of `unit`, kNone when that does not fit.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t unit) {
    const std::uint64_t rest = value % unit;
    return rest == 0 ? value : SaturatingSum(value, unit - rest);
}

bool Overlaps(std::uint64_t aStart, std::uint64_t aLength, const ByteRange& b) {
    return aStart < b.offset + b.length && b.offset < aStart + aLength;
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

std::uint32_t Assembly::ZeroFilled() const {
    return detail::SaturatingAdd(pipeline_ ? pipeline_->ZeroFilled() : 0, syncZeroFilled_);
}

Result Assembly::EndPass(Result result) {
    FlushEntries();
    ReportProgress(true);
    return result;
}

Result Assembly::Run(std::uint64_t start, std::uint64_t segmentLength, std::uint64_t blockSize) {
    nextScan_ = readEnd_ = progressPosition_ = startPosition_ = start;
    segmentLength_ = std::max<std::uint64_t>(segmentLength, 1);
    started_ = lastReport_ = lastFlush_ = Clock::now();
    pipeline_ = std::make_unique<detail::CarvePipeline>(s_.device, layout_, start, segmentLength, blockSize, plan_,
                                                        scanPlan_, *s_.cancel, s_.pipeline);
    struct PipelineOwner {
        std::unique_ptr<detail::CarvePipeline>& p;
        ~PipelineOwner() { p.reset(); }
    } owner{pipeline_};

    const std::uint64_t total = layout_.Total();
    while (!s_.cancel->IsCancelled()) {
        if (fatalStatus_ != 0) return EndPass(io::ResultFromWin32(fatalStatus_));
        status_.zeroFilled = ZeroFilled();
        if (pending_) {
            const std::uint64_t at = candidate_ ? candidate_->start : nextScan_;
            if (at >= SaturatingSum(pending_->start, pending_->length)) EmitPending();
        }
        ReportProgress(false);

        const std::uint64_t at = candidate_ ? candidate_->start + candidate_->fed : nextScan_;
        const std::shared_ptr<Segment> segment = GetSegment(at);
        if (segment) {
            Step(segment, at);
            continue;
        }
        if (fatalStatus_ != 0) continue;
        if (pipelineEnded_) {
            if (s_.cancel->IsCancelled()) break;
            const Result status = pipeline_->Status();
            if (at < total && static_cast<std::uint8_t>(status.code) > 1) return EndPass(status);
        }
        if (!candidate_) {
            nextScan_ = total;
            EmitPending();
            FlushEntries();
            progressPosition_ = total;
            ReportProgress(true);
            return Result::Ok();
        }
        // The data ended inside a candidate.
        FinishCandidate();
    }
    return EndPass(Result::Cancelled());
}

void Assembly::Step(const std::shared_ptr<Segment>& segment, std::uint64_t at) {
    const Segment& s = *segment;
    SnapshotDamage(s.start);
    progressPosition_ = std::max(progressPosition_, std::min(std::max(at, nextScan_), s.End()));
    if (candidate_) {
        FeedCandidate(s, at);
        return;
    }
    const std::uint64_t from = std::max(nextScan_, s.start);
    for (const ScanHit& hit : s.hits) {
        if (hit.position < from || InSkipRange(hit.deviceOffset)) continue;
        StartCandidate(hit);
        return;
    }
    nextScan_ = std::max(nextScan_, s.End());
}

void Assembly::FeedCandidate(const Segment& s, std::uint64_t at) {
    Candidate& c = *candidate_;
    const ScanHit* nested = nullptr;
    if (!c.sizeKnown) {
        const std::uint64_t from = std::max(nextScan_, s.start);
        for (const ScanHit& hit : s.hits) {
            if (hit.position < from || InSkipRange(hit.deviceOffset) || hit.withoutSignature ||
                hit.match.score < kNestedScore) {
                continue;
            }
            nested = &hit;
            break;
        }
    }
    std::uint64_t end = nested != nullptr ? nested->position : s.End();
    if (c.limit != kNone) end = std::min(end, SaturatingSum(c.start, c.limit));
    const std::uint64_t until = std::min(end, SaturatingSum(at, kMaxFeed));

    if (at < until) {
        std::uint64_t length = 0;
        std::uint8_t result = FeedResult::kReject;
        try {
            result = c.parser->Feed(s.data.data() + (at - s.start), until - at, &length);
        } catch (...) {
            result = FeedResult::kReject;
        }
        c.fed += until - at;
        if (result == FeedResult::kComplete) {
            End(length, length > 0 ? EndKind::complete : EndKind::abandoned);
            return;
        }
        if (result == FeedResult::kReject) {
            End(0, EndKind::abandoned);
            return;
        }
    }
    if (c.fed >= c.limit) {
        FinishCandidate();
    } else if (nested != nullptr && until == nested->position) {
        nextScan_ = nested->position + 1;
        OnNestedHeader(*nested);
    } else {
        nextScan_ = std::max(nextScan_, until);
    }
}

void Assembly::FinishCandidate() {
    Candidate& c = *candidate_;
    std::uint64_t length = 0;
    try {
        length = c.parser->Finish(c.fed, c.match);
    } catch (...) {
        length = 0;
    }
    End(length, length > 0 ? EndKind::finished : EndKind::abandoned);
}

std::shared_ptr<Segment> Assembly::GetSegment(std::uint64_t a) {
    if (a >= layout_.Total()) return nullptr;
    for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
        if ((*it)->Contains(a)) return *it;
    }
    if (a < readEnd_) {
        // The segment has left the cache: read it again from the device.
        std::shared_ptr<Segment> segment =
            detail::MakeSegment(*s_.device, layout_, a, std::min(readEnd_ - a, segmentLength_), plan_.maxWindow);
        if (segment->fatalStatus != 0) {
            fatalStatus_ = segment->fatalStatus;
            return nullptr;
        }
        syncZeroFilled_ = detail::SaturatingAdd(syncZeroFilled_, segment->zeroFilled);
        syncDamage_.insert(syncDamage_.end(), segment->uncounted.begin(), segment->uncounted.end());
        segment->Scan(plan_, scanPlan_, *s_.cancel);
        CacheSegment(segment);
        return segment;
    }
    while (std::shared_ptr<Segment> segment = pipeline_->Next()) {
        readEnd_ = segment->End();
        syncDamage_.insert(syncDamage_.end(), segment->uncounted.begin(), segment->uncounted.end());
        CacheSegment(segment);
        if (segment->Contains(a)) return segment;
    }
    pipelineEnded_ = true;
    return nullptr;
}

void Assembly::CacheSegment(const std::shared_ptr<Segment>& segment) {
    if (std::find(recent_.begin(), recent_.end(), segment) != recent_.end()) return;
    recent_.push_back(segment);
    while (recent_.size() > kCachedSegments) recent_.pop_front();
}

void Assembly::StartCandidate(const ScanHit& hit) {
    nextScan_ = hit.position + 1;
    const detail::FormatSlot& slot = plan_.slots[hit.slot];
    std::unique_ptr<IFormatParser> parser;
    try {
        parser = slot.module->CreateParser(hit.match);
    } catch (...) {
        parser.reset();
    }
    if (!parser) return;
    Candidate c;
    c.slot = hit.slot;
    c.match = hit.match;
    c.parser = std::move(parser);
    c.start = hit.position;
    c.deviceStart = hit.deviceOffset;
    if (hit.match.size != 0) {
        c.limit = hit.match.size;
        c.sizeKnown = true;
    }
    if (slot.maxSize != 0) c.limit = std::min(c.limit, slot.maxSize);
    candidate_ = std::move(c);
}

void Assembly::OnNestedHeader(const ScanHit& hit) {
    Candidate& c = *candidate_;
    if (c.sizeKnown || hit.withoutSignature || hit.match.score < kNestedScore) return;
    bool accepts = true;
    std::uint64_t declared = 0;
    try {
        accepts = c.parser->AcceptsNestedHeader(hit);
        if (accepts) declared = c.parser->DeclaredSize();
    } catch (...) {
        return;
    }
    if (!accepts) {
        FinishCandidate();
    } else if (declared != 0 && declared <= c.fed) {
        End(declared, EndKind::complete);
    }
}

void Assembly::End(std::uint64_t length, EndKind kind) {
    Candidate c = std::move(*candidate_);
    candidate_.reset();
    if (kind != EndKind::abandoned && length > 0) {
        length = std::min(length, c.fed);
        if (kind == EndKind::complete) {
            try {
                c.parser->Describe(c.match);
            } catch (...) {
            }
        }
        std::uint8_t confidence = EndConfidence::kApproximate;
        try {
            confidence = c.parser->EndConfidence();
        } catch (...) {
            confidence = EndConfidence::kApproximate;
        }
        CutPendingBefore(c.start);
        if (batch_.empty()) batchFirst_ = c.start;
        Emit(c.slot, c.match, c.deviceStart, length, false, confidence);
        nextScan_ = detail::NextScanPosition(layout_, scanPlan_, c.start + length);
        return;
    }
    if (s_.request->tryRepair && c.fed > 0) {
        nextScan_ = std::min(nextScan_, c.start);
        if (TryRepair(c)) return;
        if (fatalStatus_ != 0) return;
    }
    if (s_.request->keepPartial && c.fed > 0) KeepPartial(c);
    nextScan_ = detail::NextScanPosition(layout_, scanPlan_, c.start + 1);
}

bool Assembly::TryRepair(const Candidate& c) {
    detail::RepairContext context;
    context.layout = s_.layout;
    context.device = s_.device.get();
    context.scanPlan = &scanPlan_;
    context.registry = s_.opener;
    context.openerId = s_.openerId;
    context.cancel = s_.cancel;
    context.heartbeat = [this] { ReportProgress(false); };
    std::uint32_t fatal = 0;
    context.fatalReadStatus = &fatal;
    std::optional<detail::RepairedEntry> repaired =
        detail::RepairCarvedFile(plan_.slots[c.slot], c.match, c.parser.get(), c.start, c.limit, context);
    if (fatal != 0) {
        fatalStatus_ = fatal;
        return false;
    }
    if (!repaired) return false;
    CutPendingBefore(c.start);
    repaired->entry.hintFlags |= index::EntryHint::kReassembled;
    AddEntry(std::move(repaired->entry), c.start);
    nextScan_ = detail::NextScanPosition(layout_, scanPlan_, c.start + repaired->headLength);
    return true;
}

void Assembly::KeepPartial(Candidate& c) {
    std::uint64_t keep = c.fed;
    try {
        const std::uint64_t salvage = c.parser->SalvageLength();
        if (salvage != 0) keep = std::min(keep, salvage);
    } catch (...) {
        keep = c.fed;
    }
    CutPendingBefore(c.start);
    pending_ = Pending{c.slot, c.match, 0, c.start, c.deviceStart, keep};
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

bool Assembly::InSkipRange(std::uint64_t d) const {
    const auto& ranges = s_.skipRanges;
    auto it = std::upper_bound(ranges.begin(), ranges.end(), d,
                               [](std::uint64_t v, const ByteRange& r) { return v < r.offset; });
    if (it == ranges.begin()) return false;
    --it;
    return d - it->offset < it->length;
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
    if (segmentStart == damageSegment_) return;
    damageSegment_ = segmentStart;
    const std::uint32_t zeroFilled = ZeroFilled();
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
                    std::uint8_t confidence) {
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
    const bool doubtful = partial || confidence == EndConfidence::kApproximate ||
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
    if (candidate_) safe = std::min(safe, candidate_->start);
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
