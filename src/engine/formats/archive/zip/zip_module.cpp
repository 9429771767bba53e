// ZIP archives and every format built on ZIP. The parser walks the archive in one forward pass,
// record by record: local entries (each checked against its CRC-32, deflated ones by inflating
// them within an output budget), an optional APK signing block (after zero padding to a 4 KiB
// boundary, as apksigner writes it), the central directory, the ZIP64 end records and the
// end-of-central-directory record, whose comment ends the file. A break in the structure is kept
// as an offset for repair. Entry names and a few small entries tell the ZIP-based format
// (zip_subtype.h). Given helpers, the parser inflates the entries of the bytes it is fed side by
// side ahead of its walk (see PlanAhead): an archive of thousands of entries is otherwise checked
// on one thread while the pass waits for it.
#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/checksums.h"
#include "core/inflate.h"
#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/archive/zip/zip_subtype.h"

namespace velmora::engine::formats {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kDigitalSignature = 0x05054B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::uint32_t kDescriptorSignature = 0x08074B50;
constexpr std::uint32_t kSpanSignature = 0x30304B50;

constexpr std::uint32_t kAllOnes32 = 0xFFFFFFFF;
constexpr std::uint64_t kZipNone = ~std::uint64_t{0};
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::uint16_t kReservedFlags = 0xD780;
constexpr std::uint8_t kMaxVersionNeeded = 64;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint64_t kMaxVerifiedSize = 0x4000000;  // deflated entries above 64 MiB are not checked
constexpr std::uint64_t kMaxZip64EndRemainder = 0xFFFD4;
constexpr std::uint64_t kZip64EndFixed = 44;
constexpr std::uint64_t kMinApkBlock = 32;
constexpr std::uint64_t kMaxApkBlock = 0x10000000;
constexpr std::string_view kApkMagic = "APK Sig Block 42";
// apksigner pads the entries with zero bytes so that the signing block starts on a 4 KiB boundary
// of the file.
constexpr std::uint64_t kApkBlockAlignment = 4096;
constexpr std::size_t kMaxNoteName = 1024;

constexpr std::uint64_t kBudgetCap = 0x1000000;      // 16 MiB of inflated output ahead
constexpr std::uint32_t kBudgetPerByte = 16;
constexpr std::uint64_t kBudgetTotal = 0x10000000;   // 256 MiB per candidate

// Fewer bytes fed at once are inflated by the walk alone: handing their few entries over costs
// more than it saves.
constexpr std::uint64_t kAheadFrom = 64 * 1024;

// An entry's inflation made ahead of the walk, on a helper: from `dataStart` of the bytes fed, the
// `input` bytes the walk would hand its own inflater at once, decoded up to `limit` bytes.
struct AheadInflation {
    std::uint64_t dataStart = 0;
    std::uint64_t input = 0;
    std::uint64_t limit = 0;
    bool descriptor = false;  // the entry's end follows from its data (a data descriptor follows it)
    // Results: the stream ended below the limit (anything else is left to the walk), what it
    // decoded, where it ended and the CRC-32 of all it decoded.
    bool done = false;
    std::uint64_t produced = 0;
    std::uint64_t consumedAtEnd = 0;
    std::uint32_t crc = 0;
};

void RunAheadInflation(const std::uint8_t* data, AheadInflation& a) noexcept {
    try {
        std::uint32_t crc = 0;
        core::InflateStream inflater = core::InflateStream::Create(
            a.limit, [&crc](const std::uint8_t* bytes, std::size_t n) { crc = core::Crc32(bytes, n, crc); });
        a.done = inflater.Feed(data + a.dataStart, a.input) == core::kInflateDone;
        a.produced = inflater.produced;
        a.consumedAtEnd = inflater.consumedAtEnd;
        a.crc = crc;
    } catch (...) {
        a.done = false;
    }
}

enum class State : std::uint8_t {
    signature = 0,
    localHeader = 1,
    localNameExtra = 2,
    descriptor = 3,
    centralHeader = 4,
    centralNameExtra = 5,
    digitalSignature = 6,
    zip64EndStart = 7,
    zip64EndBody = 8,
    zip64Locator = 9,
    endRecord = 10,
    apkBlockSize = 11,
    apkBlockTrailer = 12,
    span = 13,
    inflatingToEnd = 14,
    searchingStoredEnd = 15,
    apkPadding = 16,
};

enum class SpanKind : std::uint8_t { skipped = 0, entryData = 1, comment = 2, apkContents = 3 };

enum class Step : std::uint8_t { next, complete, broken };

bool PlausibleApkBlockSize(std::uint64_t size) { return size >= kMinApkBlock && size <= kMaxApkBlock; }

// An APK signing block at `at` of the window, or zero padding from there to a 4 KiB boundary
// where one begins; what lies past the window is not judged.
bool PlausibleApkBlockAt(ByteView window, std::uint64_t at) {
    if (!window.Fits(at, 8)) return false;
    if (PlausibleApkBlockSize(window.LoadU64Le(at))) return true;
    if (at % kApkBlockAlignment == 0) return false;
    const std::uint64_t boundary = at + (kApkBlockAlignment - at % kApkBlockAlignment);
    for (std::uint64_t i = at; i < boundary && window.Fits(i, 1); ++i) {
        if (window.LoadU8(i) != 0) return false;
    }
    return !window.Fits(boundary, 8) || PlausibleApkBlockSize(window.LoadU64Le(boundary));
}

bool PlainNameBytes(ByteView name) {
    for (std::uint64_t i = 0; i < name.length; ++i) {
        if (name.data[i] < 0x20 || name.data[i] == 0x7F) return false;
    }
    return true;
}

// The data of the first ZIP64 extended-information field in an extra area, walking fields only
// while id, size and data fit; empty (null data) when there is none.
std::optional<ByteView> FindZip64Extra(ByteView extra) {
    std::uint64_t at = 0;
    while (extra.Fits(at, 4)) {
        const std::uint16_t id = extra.LoadU16Le(at);
        const std::uint16_t size = extra.LoadU16Le(at + 2);
        if (!extra.Fits(at + 4, size)) return std::nullopt;
        if (id == kZip64ExtraId) return extra.Sub(at + 4, size);
        at += 4 + std::uint64_t{size};
    }
    return std::nullopt;
}

class ZipParser final : public carve::IFormatParser {
public:
    ZipParser() { budget_ = core::InflateBudget{kBudgetCap, kBudgetCap, kBudgetPerByte, kBudgetTotal}; }

    ZipParser(const ZipParser& other)
        : carve::IFormatParser(other),
          state_(other.state_),
          wanted_(other.wanted_),
          record_(other.record_),
          position_(other.position_),
          spanLeft_(other.spanLeft_),
          spanKind_(other.spanKind_),
          entryFlags_(other.entryFlags_),
          method_(other.method_),
          expectedCrc_(other.expectedCrc_),
          compressedSize_(other.compressedSize_),
          uncompressedSize_(other.uncompressedSize_),
          commentLength_(other.commentLength_),
          localOffset_(other.localOffset_),
          centralZip64_(other.centralZip64_),
          zip64Extra_(other.zip64Extra_),
          hasDescriptor_(other.hasDescriptor_),
          entryBytes_(other.entryBytes_),
          tail_(other.tail_),
          recordStart_(other.recordStart_),
          entryStart_(other.entryStart_),
          breakOffset_(other.breakOffset_),
          dataStart_(other.dataStart_),
          expectForeign_(other.expectForeign_),
          verifyArmed_(other.verifyArmed_),
          runningCrc_(other.runningCrc_),
          verifiedAhead_(other.verifiedAhead_),
          budget_(other.budget_),
          localCount_(other.localCount_),
          centralStarted_(other.centralStarted_),
          apkBlockSeen_(other.apkBlockSeen_),
          apkBlockSize_(other.apkBlockSize_),
          centralStart_(other.centralStart_),
          endStart_(other.endStart_),
          centralCount_(other.centralCount_),
          centralBytes_(other.centralBytes_),
          minLocalOffset_(other.minLocalOffset_),
          zip64EndSeen_(other.zip64EndSeen_),
          zip64Entries_(other.zip64Entries_),
          zip64DirSize_(other.zip64DirSize_),
          zip64DirOffset_(other.zip64DirOffset_),
          captureKind_(other.captureKind_),
          captureLimit_(other.captureLimit_),
          captureStored_(other.captureStored_),
          capture_(other.capture_),
          subtype_(other.subtype_) {
        if (other.scanInflater_) scanInflater_ = other.scanInflater_->Copy(EntrySink(captureKind_ != ZipCapture::none));
        if (other.verifyInflater_) verifyInflater_ = other.verifyInflater_->Copy(VerifySink());
        if (other.captureInflater_) captureInflater_ = other.captureInflater_->Copy(CaptureSink());
    }
    ZipParser& operator=(const ZipParser&) = delete;

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (data == nullptr) count = 0;
        RefillBudget(count);
        PlanAhead(data, count);
        // Made for these bytes only.
        struct ClearAhead {
            std::vector<AheadInflation>& ahead;
            ~ClearAhead() { ahead.clear(); }
        } clearAhead{ahead_};
        std::uint64_t at = 0;
        for (;;) {
            Step step = Step::next;
            switch (state_) {
                case State::span:
                    if (spanLeft_ > 0) {
                        if (at == count) return kMore;
                        const std::uint64_t take = std::min(spanLeft_, count - at);
                        if (spanKind_ == SpanKind::entryData) {
                            if (!TakeVerifiedAhead(at, take)) PassEntryData(data + at, take);
                            entryBytes_ += take;
                        }
                        at += take;
                        position_ += take;
                        spanLeft_ -= take;
                        if (spanLeft_ > 0) return kMore;
                    }
                    step = FinishSpan();
                    break;
                case State::inflatingToEnd:
                    if (at == count) return kMore;
                    step = InflateToEnd(data, count, at);
                    break;
                case State::searchingStoredEnd:
                    if (at == count) return kMore;
                    step = SearchStoredEnd(data[at++]);
                    break;
                default:
                    if (record_.size() < wanted_) {
                        if (at == count) return kMore;
                        const std::uint64_t take = std::min<std::uint64_t>(wanted_ - record_.size(), count - at);
                        record_.insert(record_.end(), data + at, data + at + take);
                        at += take;
                        position_ += take;
                        if (record_.size() < wanted_) return kMore;
                    }
                    step = ProcessRecord();
                    break;
            }
            if (step == Step::broken) return Broken();
            if (step == Step::complete) {
                *fileLength = position_;
                return kComplete;
            }
        }
    }

    std::uint64_t BreakOffset() const override { return breakOffset_; }

    // A span's bytes are passed over on the length its record states: nothing in them ends the walk
    // before the span does (an entry's check is made at its end).
    carve::UncheckedStretch Unchecked() const override {
        if (state_ != State::span || spanLeft_ == 0) return {};
        const std::uint64_t from = spanKind_ == SpanKind::entryData ? dataStart_ : recordStart_;
        return {from, spanLeft_ > kZipNone - position_ ? kZipNone : position_ + spanLeft_};
    }

    std::unique_ptr<carve::IFormatParser> Clone() const override { return std::make_unique<ZipParser>(*this); }

    // Foreign bytes inflated with an entry's codes then end it where a loose match shows them,
    // instead of decoding on for some clusters.
    void ExpectForeignData() override {
        expectForeign_ = true;
        if (scanInflater_) scanInflater_->WatchLooseMatches(core::kLooseMatchLearnBytes);
        if (verifyInflater_) verifyInflater_->WatchLooseMatches(core::kLooseMatchLearnBytes);
    }

    void Describe(carve::HeaderMatch& match) override { subtype_.Describe(match); }

    void UseHelpers(carve::IParseHelpers* helpers) override { helpers_ = helpers; }

private:
    void RefillBudget(std::uint64_t count) {
        const std::uint64_t growth = count > budget_.allowanceCap / budget_.growthRatio
                                         ? budget_.allowanceCap
                                         : count * budget_.growthRatio;
        budget_.allowance = std::min(budget_.allowanceCap, budget_.allowance + std::min(growth, budget_.allowanceCap));
    }

    [[nodiscard]] std::uint64_t Allowance() const { return std::min(budget_.allowance, budget_.remaining); }

    // What an inflater fed through the budget takes from it for `stored` bytes kept.
    void Charge(std::uint64_t stored) {
        budget_.allowance -= stored;
        budget_.remaining -= stored;
    }

    // The deflated entries whose data begins in these bytes are found ahead of the walk, from their
    // local headers (and the entry whose header came before), and inflated side by side on the
    // helpers. The walk takes a result only where its own inflater would have come to the same: the
    // same bytes handed over at once, the stream ended below both limits, all its output within the
    // allowance at that point (so none was cut from the check). Everything else, and anything
    // found ahead that is not what the walk meets, it inflates itself as before: the outcome never
    // depends on the helpers. A parser watching for foreign data (repair's) goes without them.
    void PlanAhead(const std::uint8_t* data, std::uint64_t count) {
        ahead_.clear();
        if (helpers_ == nullptr || expectForeign_ || count < kAheadFrom) return;
        const std::uint64_t budget = Allowance();
        if (budget == 0) return;
        try {
            const ByteView bytes(data, count);
            if (state_ == State::inflatingToEnd && scanInflater_ && scanInflater_->fed == 0) {
                ahead_.push_back({0, count, budget + 1, true});
            } else if (state_ == State::span && spanKind_ == SpanKind::entryData && verifyInflater_ &&
                       verifyInflater_->fed == 0 && spanLeft_ == compressedSize_ && spanLeft_ <= count) {
                ahead_.push_back({0, spanLeft_, std::min(uncompressedSize_ + 1, budget + 1), false});
            }
            for (std::uint64_t at = 0; bytes.Fits(at, 30);) {
                const void* found = std::memchr(data + at, 'P', count - at);
                if (found == nullptr) break;
                at = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(found) - data);
                if (!bytes.Fits(at, 30) || bytes.LoadU32Le(at) != kLocalSignature) {
                    ++at;
                    continue;
                }
                const std::uint16_t flags = bytes.LoadU16Le(at + 6);
                const std::uint16_t method = bytes.LoadU16Le(at + 8);
                std::uint64_t compressed = bytes.LoadU32Le(at + 18);
                std::uint64_t uncompressed = bytes.LoadU32Le(at + 22);
                const std::uint64_t nameLength = bytes.LoadU16Le(at + 26);
                const std::uint64_t extraLength = bytes.LoadU16Le(at + 28);
                const std::uint64_t dataStart = at + 30 + nameLength + extraLength;
                if (dataStart >= count) {
                    ++at;
                    continue;
                }
                if (compressed == kAllOnes32 || uncompressed == kAllOnes32) {
                    const std::optional<ByteView> zip64 = FindZip64Extra(bytes.Sub(at + 30 + nameLength, extraLength));
                    if (zip64 && zip64->length >= 16) {
                        uncompressed = zip64->LoadU64Le(0);
                        compressed = zip64->LoadU64Le(8);
                    }
                }
                const bool descriptor = (flags & kFlagDescriptor) != 0;
                const bool deflated = method == 8 && (flags & kFlagEncrypted) == 0;
                if (deflated && descriptor) {
                    ahead_.push_back({dataStart, count - dataStart, budget + 1, true});
                } else if (deflated && compressed != 0 && compressed <= count - dataStart &&
                           uncompressed <= kMaxVerifiedSize) {
                    ahead_.push_back({dataStart, compressed, std::min(uncompressed + 1, budget + 1), false});
                }
                // Past an entry whose length is known, so that an archive stored inside it is not
                // inflated too.
                at = !descriptor && compressed <= count - dataStart ? dataStart + compressed : dataStart;
            }
            if (ahead_.size() < 2) {
                ahead_.clear();
                return;
            }
            helpers_->Run(ahead_.size(), [this, data](std::size_t i) { RunAheadInflation(data, ahead_[i]); });
        } catch (...) {
            ahead_.clear();
        }
    }

    // The inflation made ahead for the entry data at `at` of the bytes fed, or null.
    [[nodiscard]] const AheadInflation* FindAhead(std::uint64_t at) const {
        const auto it = std::lower_bound(ahead_.begin(), ahead_.end(), at,
                                         [](const AheadInflation& a, std::uint64_t v) { return a.dataStart < v; });
        return it != ahead_.end() && it->dataStart == at && it->done ? &*it : nullptr;
    }

    // An entry of known length whose data lies whole in these bytes, checked ahead: its check's
    // outcome, as the walk's inflater would have left it.
    bool TakeVerifiedAhead(std::uint64_t at, std::uint64_t take) {
        if (!verifyArmed_ || !verifyInflater_ || verifyInflater_->fed != 0 || take != compressedSize_ ||
            captureKind_ != ZipCapture::none) {
            return false;
        }
        const AheadInflation* a = FindAhead(at);
        if (a == nullptr || a->descriptor || a->input != take || a->limit > uncompressedSize_ + 1 ||
            a->produced > Allowance()) {
            return false;
        }
        Charge(a->produced);
        runningCrc_ = a->crc;
        verifyInflater_.reset();
        verifiedAhead_ = a->produced;
        return true;
    }

    core::InflateStream::Sink VerifySink() {
        return [this](const std::uint8_t* bytes, std::size_t n) { runningCrc_ = core::Crc32(bytes, n, runningCrc_); };
    }
    core::InflateStream::Sink EntrySink(bool capture) {
        return [this, capture](const std::uint8_t* bytes, std::size_t n) {
            if (verifyArmed_) runningCrc_ = core::Crc32(bytes, n, runningCrc_);
            if (capture) AppendCapture(bytes, n);
        };
    }
    core::InflateStream::Sink CaptureSink() {
        return [this](const std::uint8_t* bytes, std::size_t n) { AppendCapture(bytes, n); };
    }

    void AppendCapture(const std::uint8_t* bytes, std::uint64_t n) {
        const std::uint64_t room = captureLimit_ > capture_.size() ? captureLimit_ - capture_.size() : 0;
        capture_.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(std::min(room, n)));
    }

    void Gather(State next, std::uint64_t wanted) {
        state_ = next;
        wanted_ = wanted;
    }

    void NextSignature() {
        record_.clear();
        recordStart_ = position_;
        Gather(State::signature, 4);
    }

    void StartSpan(SpanKind kind, std::uint64_t length) {
        state_ = State::span;
        spanKind_ = kind;
        spanLeft_ = length;
    }

    std::uint8_t Broken() {
        if (breakOffset_ == carve::kNoBreakOffset) {
            const bool inEntryData = state_ == State::inflatingToEnd || state_ == State::searchingStoredEnd ||
                                     (state_ == State::span && spanKind_ == SpanKind::entryData);
            breakOffset_ = inEntryData ? entryStart_ : recordStart_;
            for (const std::optional<core::InflateStream>* inflater : {&scanInflater_, &verifyInflater_}) {
                if (inEntryData && *inflater && (*inflater)->looseMatchAt != core::kInflateNoLimit) {
                    breakOffset_ = dataStart_ + (*inflater)->looseMatchAt;
                }
            }
        }
        ReleaseInflaters();
        return kReject;
    }

    void ReleaseInflaters() {
        scanInflater_.reset();
        verifyInflater_.reset();
        verifiedAhead_.reset();
        captureInflater_.reset();
    }

    [[nodiscard]] ByteView Record() const { return ByteView(record_.data(), record_.size()); }

    Step ProcessRecord() {
        switch (state_) {
            case State::signature: return OnSignature();
            case State::localHeader: return OnLocalHeader();
            case State::localNameExtra: return OnLocalNameExtra();
            case State::descriptor: return OnDescriptor();
            case State::centralHeader: return OnCentralHeader();
            case State::centralNameExtra: return OnCentralNameExtra();
            case State::digitalSignature:
                StartSpan(SpanKind::skipped, Record().LoadU16Le(4));
                return Step::next;
            case State::zip64EndStart: return OnZip64EndStart();
            case State::zip64EndBody: return OnZip64EndBody();
            case State::zip64Locator: NextSignature(); return Step::next;
            case State::endRecord: return OnEndRecord();
            case State::apkBlockSize: return OnApkBlockSize();
            case State::apkBlockTrailer: return OnApkBlockTrailer();
            case State::apkPadding: return OnApkPadding();
            default: return Step::broken;
        }
    }

    Step OnSignature() {
        const std::uint32_t signature = Record().LoadU32Le(0);
        switch (signature) {
            case kCentralSignature:
                if (!centralStarted_) {
                    centralStarted_ = true;
                    centralStart_ = recordStart_;
                }
                ++centralCount_;
                Gather(State::centralHeader, 46);
                return Step::next;
            case kLocalSignature:
                if (centralStarted_ || apkBlockSeen_) return Step::broken;
                Gather(State::localHeader, 30);
                return Step::next;
            case kDigitalSignature:
                if (!centralStarted_) return Step::broken;
                Gather(State::digitalSignature, 6);
                return Step::next;
            case kEndSignature: Gather(State::endRecord, 22); return Step::next;
            case kZip64EndSignature:
                if (localCount_ > 0 && !centralStarted_) return Step::broken;
                endStart_ = recordStart_;
                Gather(State::zip64EndStart, 12);
                return Step::next;
            case kZip64LocatorSignature:
                if (endStart_ == kZipNone) endStart_ = recordStart_;
                Gather(State::zip64Locator, 20);
                return Step::next;
            case kDescriptorSignature:
            case kSpanSignature:
                if (recordStart_ != 0) return Step::broken;
                NextSignature();
                return Step::next;
            default:
                if (centralStarted_ || apkBlockSeen_ || localCount_ == 0) return Step::broken;
                Gather(State::apkBlockSize, 8);
                return Step::next;
        }
    }

    // Not a signing block's size: zero bytes up to the next 4 KiB boundary, where the block must
    // begin, or broken.
    Step StartApkPadding() {
        const std::uint64_t misalignment = recordStart_ % kApkBlockAlignment;
        if (misalignment == 0) return Step::broken;
        const std::uint64_t padding = kApkBlockAlignment - misalignment;
        const std::size_t read = static_cast<std::size_t>(std::min<std::uint64_t>(padding, record_.size()));
        for (std::size_t i = 0; i < read; ++i) {
            if (record_[i] != 0) return Step::broken;
        }
        if (padding >= record_.size()) {
            Gather(State::apkPadding, padding);
            return Step::next;
        }
        // The boundary lies inside the bytes read: the rest begin the block's size.
        record_.erase(record_.begin(), record_.begin() + static_cast<std::ptrdiff_t>(padding));
        recordStart_ += padding;
        Gather(State::apkBlockSize, 8);
        return Step::next;
    }

    Step OnApkPadding() {
        for (const std::uint8_t b : record_) {
            if (b != 0) return Step::broken;
        }
        record_.clear();
        recordStart_ = position_;
        Gather(State::apkBlockSize, 8);
        return Step::next;
    }

    Step OnLocalHeader() {
        const ByteView r = Record();
        if (r.LoadU8(4) >= kMaxVersionNeeded) return Step::broken;
        entryFlags_ = r.LoadU16Le(6);
        if ((entryFlags_ & kReservedFlags) != 0) return Step::broken;
        method_ = r.LoadU16Le(8);
        expectedCrc_ = r.LoadU32Le(14);
        compressedSize_ = r.LoadU32Le(18);
        uncompressedSize_ = r.LoadU32Le(22);
        ++localCount_;
        entryStart_ = recordStart_;
        Gather(State::localNameExtra, 30 + std::uint64_t{r.LoadU16Le(26)} + r.LoadU16Le(28));
        return Step::next;
    }

    Step OnLocalNameExtra() {
        const ByteView r = Record();
        const std::uint16_t nameLength = r.LoadU16Le(26);
        const ByteView name = r.Sub(30, nameLength);
        const ByteView extra = r.Sub(30 + std::uint64_t{nameLength}, r.LoadU16Le(28));
        zip64Extra_ = false;
        if (const std::optional<ByteView> zip64 = FindZip64Extra(extra)) {
            zip64Extra_ = true;
            if (zip64->length >= 16 && (compressedSize_ == kAllOnes32 || uncompressedSize_ == kAllOnes32)) {
                uncompressedSize_ = zip64->LoadU64Le(0);
                compressedSize_ = zip64->LoadU64Le(8);
            }
        }
        if (!PlainNameBytes(name)) return Step::broken;
        const std::string_view nameText(reinterpret_cast<const char*>(name.data),
                                        std::min<std::uint64_t>(name.length, kMaxNoteName));
        const bool first = localCount_ == 1;
        const bool encrypted = (entryFlags_ & kFlagEncrypted) != 0;
        subtype_.NoteEntryName(nameText, first, true, entryFlags_);
        ChooseCapture(nameText, first, encrypted);

        hasDescriptor_ = (entryFlags_ & kFlagDescriptor) != 0;
        entryBytes_ = 0;
        dataStart_ = position_;
        verifyArmed_ = false;
        verifyInflater_.reset();
        verifiedAhead_.reset();
        runningCrc_ = 0;
        if (!encrypted && (method_ == 0 || method_ == 8)) {
            if (hasDescriptor_) {
                verifyArmed_ = method_ == 8;
            } else if (method_ == 0) {
                if (compressedSize_ != uncompressedSize_) return Step::broken;
                verifyArmed_ = true;
            } else if (uncompressedSize_ <= kMaxVerifiedSize && Allowance() > 0) {
                verifyArmed_ = true;
                if (compressedSize_ != 0 || uncompressedSize_ != 0) {
                    verifyInflater_ = core::InflateStream::Create(uncompressedSize_ + 1, VerifySink());
                    if (expectForeign_) verifyInflater_->WatchLooseMatches(core::kLooseMatchLearnBytes);
                }
            }
        }
        if (hasDescriptor_ && method_ == 8 && !encrypted) {
            scanInflater_ = core::InflateStream::Create(core::kInflateNoLimit, EntrySink(captureKind_ != ZipCapture::none));
            if (expectForeign_) scanInflater_->WatchLooseMatches(core::kLooseMatchLearnBytes);
            captureInflater_.reset();
            state_ = State::inflatingToEnd;
            return Step::next;
        }
        if (hasDescriptor_ && (compressedSize_ == 0 || compressedSize_ == kAllOnes32)) {
            FinishCapture();
            tail_.clear();
            state_ = State::searchingStoredEnd;
            return Step::next;
        }
        captureStored_ = captureKind_ != ZipCapture::none && method_ == 0;
        StartSpan(SpanKind::entryData, compressedSize_);
        return Step::next;
    }

    void ChooseCapture(std::string_view name, bool first, bool encrypted) {
        captureKind_ = ZipCapture::none;
        capture_.clear();
        captureStored_ = false;
        captureInflater_.reset();
        captureKind_ = subtype_.ChooseCapture(name, first, encrypted);
        captureLimit_ = ZipCaptureLimit(captureKind_);
        if (captureKind_ == ZipCapture::none) return;
        if (method_ == 8) {
            if ((entryFlags_ & kFlagDescriptor) == 0) captureInflater_ = core::InflateStream::Create(captureLimit_, CaptureSink());
        } else if (method_ != 0) {
            captureKind_ = ZipCapture::none;
        }
    }

    void FinishCapture() {
        captureInflater_.reset();
        captureStored_ = false;
        subtype_.KeepCapture(captureKind_, capture_);
        captureKind_ = ZipCapture::none;
        capture_.clear();
    }

    void PassEntryData(const std::uint8_t* bytes, std::uint64_t n) {
        if (captureKind_ != ZipCapture::none) {
            if (captureInflater_) {
                if (captureInflater_->status == core::kInflateNeedInput) (void)captureInflater_->Feed(bytes, n);
            } else if (captureStored_) {
                AppendCapture(bytes, n);
            }
        }
        if (verifyArmed_) {
            if (verifyInflater_) {
                if (verifyInflater_->status == core::kInflateNeedInput) (void)budget_.Feed(*verifyInflater_, bytes, n);
            } else if (method_ == 0) {
                runningCrc_ = core::Crc32(bytes, n, runningCrc_);
            }
        }
    }

    // The entry's CRC (from its header or its data descriptor) and, for an inflated entry, its
    // end and decoded size.
    [[nodiscard]] bool EntryCheck(std::uint32_t crc) {
        if (!verifyArmed_) return true;
        verifyArmed_ = false;
        bool ok = crc == runningCrc_ || (verifyInflater_ && verifyInflater_->truncated);
        std::uint64_t broken = entryStart_;
        if (verifyInflater_) {
            ok = ok && verifyInflater_->status == core::kInflateDone && verifyInflater_->produced == uncompressedSize_;
            if (verifyInflater_->looseMatchAt != core::kInflateNoLimit) broken = dataStart_ + verifyInflater_->looseMatchAt;
            verifyInflater_.reset();
        } else if (verifiedAhead_) {
            ok = ok && *verifiedAhead_ == uncompressedSize_;
            verifiedAhead_.reset();
        }
        if (!ok) breakOffset_ = broken;
        return ok;
    }

    Step FinishSpan() {
        switch (spanKind_) {
            case SpanKind::entryData:
                FinishCapture();
                if (!hasDescriptor_) {
                    if (!EntryCheck(expectedCrc_)) return Step::broken;
                    NextSignature();
                } else {
                    record_.clear();
                    recordStart_ = position_;
                    Gather(State::descriptor, 4);
                }
                return Step::next;
            case SpanKind::comment: return Step::complete;
            case SpanKind::apkContents:
                record_.clear();
                recordStart_ = position_;
                Gather(State::apkBlockTrailer, 24);
                return Step::next;
            case SpanKind::skipped: NextSignature(); return Step::next;
        }
        return Step::broken;
    }

    Step InflateToEnd(const std::uint8_t* data, std::uint64_t count, std::uint64_t& at) {
        core::InflateStream& inflater = *scanInflater_;
        const std::uint64_t fedBefore = inflater.fed;
        // Inflated ahead from here with the rest of the bytes, as the walk would now.
        const AheadInflation* a =
            fedBefore == 0 && verifyArmed_ && captureKind_ == ZipCapture::none ? FindAhead(at) : nullptr;
        if (a != nullptr && a->descriptor && a->input == count - at && a->produced <= Allowance()) {
            Charge(a->produced);
            runningCrc_ = a->crc;
            return EndInflatedEntry(a->consumedAtEnd, at, false);
        }
        const std::uint8_t status = budget_.Feed(inflater, data + at, count - at);
        if (status == core::kInflateNeedInput) {
            position_ += count - at;
            entryBytes_ += count - at;
            at = count;
            return Step::next;
        }
        if (status != core::kInflateDone || inflater.consumedAtEnd < fedBefore) return Step::broken;
        return EndInflatedEntry(inflater.consumedAtEnd - fedBefore, at, inflater.truncated);
    }

    // The entry's deflate stream ended `used` bytes on from `at`: its data descriptor follows.
    Step EndInflatedEntry(std::uint64_t used, std::uint64_t& at, bool truncated) {
        position_ += used;
        entryBytes_ += used;
        at += used;
        if (truncated) verifyArmed_ = false;
        scanInflater_.reset();
        FinishCapture();
        record_.clear();
        recordStart_ = position_;
        Gather(State::descriptor, 4);
        return Step::next;
    }

    Step SearchStoredEnd(std::uint8_t byte) {
        ++position_;
        ++entryBytes_;
        if (tail_.size() == kTailBytes) tail_.erase(tail_.begin());
        tail_.push_back(byte);
        if (entryBytes_ < 16) return Step::next;
        const ByteView tail(tail_.data(), tail_.size());
        const std::uint64_t t = tail.length;
        const std::uint32_t last = tail.LoadU32Le(t - 4);
        if (last != kLocalSignature && last != kCentralSignature) return Step::next;
        const std::uint64_t before = entryBytes_ - 4;
        const auto descriptorEndsHere = [&](std::uint64_t size, bool signature, bool wide) {
            if (before < size) return false;
            const std::uint64_t start = t - 4 - size;
            if (signature && tail.LoadU32Le(start) != kDescriptorSignature) return false;
            const std::uint64_t field = start + (signature ? 8 : 4);
            const std::uint64_t stated = wide ? tail.LoadU64Le(field) : tail.LoadU32Le(field);
            return stated == entryBytes_ - 4 - size;
        };
        const bool found = zip64Extra_ ? descriptorEndsHere(24, true, true) || descriptorEndsHere(20, false, true)
                                       : descriptorEndsHere(16, true, false) || descriptorEndsHere(12, false, false);
        if (!found) return Step::next;
        record_.assign(tail_.end() - 4, tail_.end());
        recordStart_ = position_ - 4;
        Gather(State::signature, 4);
        return Step::next;
    }

    Step OnDescriptor() {
        const ByteView r = Record();
        if (wanted_ == 4) {
            const bool signature = r.LoadU32Le(0) == kDescriptorSignature;
            wanted_ = (signature ? 16 : 12) + (zip64Extra_ ? 8 : 0);
            return Step::next;
        }
        const std::uint64_t base = record_.size() == 16 || record_.size() == 24 ? 4 : 0;
        const std::uint32_t crc = r.LoadU32Le(base);
        if (zip64Extra_) {
            if (r.LoadU64Le(base + 4) != entryBytes_) return Step::broken;
        } else if (r.LoadU32Le(base + 4) != static_cast<std::uint32_t>(entryBytes_)) {
            return Step::broken;
        }
        if (!EntryCheck(crc)) return Step::broken;
        NextSignature();
        return Step::next;
    }

    Step OnCentralHeader() {
        const ByteView r = Record();
        if ((r.LoadU8(9) & 0x08) != 0) subtype_.NoteUtf8Names();
        commentLength_ = r.LoadU16Le(32);
        localOffset_ = r.LoadU32Le(42);
        centralZip64_ = static_cast<std::uint8_t>((r.LoadU32Le(24) == kAllOnes32 ? 1 : 0) |
                                                  (r.LoadU32Le(20) == kAllOnes32 ? 2 : 0));
        Gather(State::centralNameExtra, 46 + std::uint64_t{r.LoadU16Le(28)} + r.LoadU16Le(30));
        return Step::next;
    }

    Step OnCentralNameExtra() {
        const ByteView r = Record();
        const std::uint16_t nameLength = r.LoadU16Le(28);
        const std::uint16_t extraLength = r.LoadU16Le(30);
        const ByteView name = r.Sub(46, nameLength);
        if (!PlainNameBytes(name)) return Step::broken;
        subtype_.NoteEntryName(std::string_view(reinterpret_cast<const char*>(name.data),
                                                std::min<std::uint64_t>(name.length, kMaxNoteName)),
                               false, false, 0);
        if (localOffset_ == kAllOnes32) {
            const std::optional<ByteView> zip64 = FindZip64Extra(r.Sub(46 + std::uint64_t{nameLength}, extraLength));
            if (zip64) {
                const std::uint64_t at = 8 * static_cast<std::uint64_t>((centralZip64_ & 1) + ((centralZip64_ >> 1) & 1));
                if (!zip64->Fits(at, 8)) return Step::broken;
                localOffset_ = zip64->LoadU64Le(at);
            }
        }
        minLocalOffset_ = std::min(minLocalOffset_, localOffset_);
        centralBytes_ += 46 + std::uint64_t{nameLength} + extraLength + commentLength_;
        StartSpan(SpanKind::skipped, commentLength_);
        return Step::next;
    }

    Step OnZip64EndStart() {
        const std::uint64_t size = Record().LoadU64Le(4);
        if (size < kZip64EndFixed || size - kZip64EndFixed > kMaxZip64EndRemainder) return Step::broken;
        Gather(State::zip64EndBody, 12 + kZip64EndFixed);
        return Step::next;
    }

    Step OnZip64EndBody() {
        const ByteView r = Record();
        zip64EndSeen_ = true;
        zip64Entries_ = r.LoadU64Le(32);
        zip64DirSize_ = r.LoadU64Le(40);
        zip64DirOffset_ = r.LoadU64Le(48);
        StartSpan(SpanKind::skipped, r.LoadU64Le(4) - kZip64EndFixed);
        return Step::next;
    }

    Step OnEndRecord() {
        if (localCount_ == 0 || !centralStarted_) return Step::broken;
        const ByteView r = Record();
        if (endStart_ == kZipNone) endStart_ = recordStart_;
        std::uint64_t entries = r.LoadU16Le(10);
        std::uint64_t size = r.LoadU32Le(12);
        std::uint64_t offset = r.LoadU32Le(16);
        if (zip64EndSeen_) {
            if (entries == 0xFFFF) entries = zip64Entries_;
            if (size == kAllOnes32) size = zip64DirSize_;
            if (offset == kAllOnes32) offset = zip64DirOffset_;
        }
        if (entries != 0xFFFF) {
            const std::uint64_t seen = zip64EndSeen_ ? centralCount_ : (centralCount_ & 0xFFFF);
            if (entries != seen) return Step::broken;
        }
        if (size != kAllOnes32 && size != centralBytes_ && size != endStart_ - centralStart_) return Step::broken;
        if (offset != kAllOnes32 && offset != centralStart_ &&
            (minLocalOffset_ > kZipNone - centralStart_ || offset != centralStart_ + minLocalOffset_)) {
            return Step::broken;
        }
        StartSpan(SpanKind::comment, r.LoadU16Le(20));
        return Step::next;
    }

    Step OnApkBlockSize() {
        apkBlockSize_ = Record().LoadU64Le(0);
        if (!PlausibleApkBlockSize(apkBlockSize_)) return StartApkPadding();
        StartSpan(SpanKind::apkContents, apkBlockSize_ - 24);
        return Step::next;
    }

    Step OnApkBlockTrailer() {
        const ByteView r = Record();
        if (r.LoadU64Le(0) != apkBlockSize_ || !r.Matches(8, kApkMagic)) return Step::broken;
        apkBlockSeen_ = true;
        NextSignature();
        return Step::next;
    }

    static constexpr std::size_t kTailBytes = 28;

    State state_ = State::signature;
    std::uint64_t wanted_ = 4;
    std::vector<std::uint8_t> record_;
    std::uint64_t position_ = 0;
    std::uint64_t spanLeft_ = 0;
    SpanKind spanKind_ = SpanKind::skipped;
    std::uint16_t entryFlags_ = 0;
    std::uint16_t method_ = 0;
    std::uint32_t expectedCrc_ = 0;
    std::uint64_t compressedSize_ = 0;
    std::uint64_t uncompressedSize_ = 0;
    std::uint16_t commentLength_ = 0;
    std::uint64_t localOffset_ = 0;
    std::uint8_t centralZip64_ = 0;
    bool zip64Extra_ = false;
    bool hasDescriptor_ = false;
    std::uint64_t entryBytes_ = 0;
    std::optional<core::InflateStream> scanInflater_;
    std::vector<std::uint8_t> tail_;
    std::uint64_t recordStart_ = 0;
    std::uint64_t entryStart_ = 0;
    std::uint64_t breakOffset_ = carve::kNoBreakOffset;
    std::uint64_t dataStart_ = 0;  // the current entry's data
    bool expectForeign_ = false;
    bool verifyArmed_ = false;
    std::uint32_t runningCrc_ = 0;
    std::optional<core::InflateStream> verifyInflater_;
    // The entry was checked ahead (verifyInflater_ then is gone): what its data decoded to.
    std::optional<std::uint64_t> verifiedAhead_;
    core::InflateBudget budget_;
    std::uint64_t localCount_ = 0;
    bool centralStarted_ = false;
    bool apkBlockSeen_ = false;
    std::uint64_t apkBlockSize_ = 0;
    std::uint64_t centralStart_ = 0;
    std::uint64_t endStart_ = kZipNone;
    std::uint64_t centralCount_ = 0;
    std::uint64_t centralBytes_ = 0;
    std::uint64_t minLocalOffset_ = kZipNone;
    bool zip64EndSeen_ = false;
    std::uint64_t zip64Entries_ = 0;
    std::uint64_t zip64DirSize_ = 0;
    std::uint64_t zip64DirOffset_ = 0;

    ZipCapture captureKind_ = ZipCapture::none;
    std::uint64_t captureLimit_ = 0;
    bool captureStored_ = false;
    std::string capture_;
    std::optional<core::InflateStream> captureInflater_;
    ZipSubtype subtype_;

    carve::IParseHelpers* helpers_ = nullptr;  // not copied: a copy checks on its own
    std::vector<AheadInflation> ahead_;        // for the bytes being fed, by data start
};

// The local header's modification date and time (MS-DOS format) as a writer would store them.
bool PlausibleDosStamp(std::uint16_t time, std::uint16_t date) {
    if (date != 0) {
        const unsigned month = (date >> 5) & 0x0F;
        if (month < 1 || month > 12 || (date & 0x1F) == 0) return false;
    }
    return (time >> 11) <= 23 && ((time >> 5) & 0x3F) <= 59 && (time & 0x1F) <= 29;
}

bool KnownMethod(std::uint16_t method) {
    static constexpr std::array<std::uint16_t, 22> kMethods = {0,  1,  2,  3,  4,  5,  6,  8,  9,  10, 12,
                                                               14, 18, 19, 20, 93, 94, 95, 96, 97, 98, 99};
    return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

class ZipModule final : public carve::IFormatModule {
public:
    ZipModule()
        : d_("zip",
             {"zip",  "docx", "docm", "dotx", "dotm", "xlsx", "xlsm", "xltx", "xltm", "xlsb", "pptx", "pptm", "ppsx",
              "ppsm", "potx", "potm", "vsdx", "xps",  "odt",  "ods",  "odp",  "odg",  "odf",  "odc",  "ott",  "ots",
              "otp",  "otg",  "odm",  "epub", "sxw",  "sxc",  "sxi",  "sxd",  "idml", "jar",  "war",  "ear",  "apk",
              "aab",  "appx", "kmz",  "3mf",  "xpi",  "vsdm", "vssx", "vssm", "vstx", "vstm"},
             4096, 98, 64ull << 30) {
        d_.signatures = {{0, {0x50, 0x4B, 0x03, 0x04}},
                         {0, {0x50, 0x4B, 0x07, 0x08, 0x50, 0x4B, 0x03, 0x04}},
                         {0, {0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04}}};
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView all(data, length);
        if (length < 34) return false;
        const std::uint32_t first = all.LoadU32Le(0);
        const std::uint64_t start = first == kDescriptorSignature || first == kSpanSignature ? 4 : 0;
        const ByteView h = all.Sub(start, length);
        if (h.LoadU32Le(0) != kLocalSignature || !h.Fits(0, 30)) return false;
        const std::uint16_t flags = h.LoadU16Le(6);
        const std::uint16_t method = h.LoadU16Le(8);
        const std::uint32_t compressed = h.LoadU32Le(18);
        const std::uint16_t nameLength = h.LoadU16Le(26);
        const std::uint16_t extraLength = h.LoadU16Le(28);
        if (h.LoadU8(4) >= kMaxVersionNeeded || (flags & kReservedFlags) != 0) return false;
        if (nameLength < 1 || nameLength > 1024) return false;
        if (!PlausibleDosStamp(h.LoadU16Le(10), h.LoadU16Le(12))) return false;
        if (!PlainNameBytes(h.Sub(30, nameLength))) return false;
        const bool descriptor = (flags & kFlagDescriptor) != 0;
        if (method == 0 && !descriptor && (flags & kFlagEncrypted) == 0 && compressed != h.LoadU32Le(22)) return false;
        std::uint8_t score = KnownMethod(method) ? 80 : 60;
        if (!descriptor && compressed != kAllOnes32) {
            const std::uint64_t dataStart = 30 + std::uint64_t{nameLength} + extraLength;
            const std::uint64_t next = dataStart + compressed;
            if (h.Fits(next, 4)) {
                switch (h.LoadU32Le(next)) {
                    case kLocalSignature:
                    case kCentralSignature:
                    case kDigitalSignature:
                    case kZip64EndSignature:
                    case kEndSignature: score = 95; break;
                    default: {
                        if (!PlausibleApkBlockAt(h, next)) return false;
                    }
                }
            }
            if (method == 0 && compressed < 100 && h.Fits(dataStart, compressed) &&
                h.Matches(30, "mimetype") && nameLength == 8) {
                const std::string_view content(reinterpret_cast<const char*>(h.data + dataStart), compressed);
                if (content == "application/epub+zip") match.extension = "epub";
                if (content == "application/vnd.oasis.opendocument.text") match.extension = "odt";
            }
        }
        match.score = score;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<ZipParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const ZipModule zipModule;
const carve::FormatRegistration zipModuleRegistration(&zipModule);

}  // namespace
}  // namespace velmora::engine::formats
