// ZIP archives and every format built on ZIP. The parser walks the archive in one forward pass,
// record by record: local entries (each checked against its CRC-32, deflated ones by inflating
// them within an output budget), an optional APK signing block (after zero padding to a 4 KiB
// boundary, as apksigner writes it), the central directory, the ZIP64 end records and the
// end-of-central-directory record, whose comment ends the file. A break in the structure is kept
// as an offset for repair. Entry names and a few small entries tell the ZIP-based format
// (zip_subtype.h). Given helpers, the parser inflates the entries of the bytes it is fed side by
// side ahead of its walk (see PlanAhead): an archive of thousands of entries is otherwise checked
// on one thread while the pass waits for it. An entry whose data is compressed or encrypted and
// could not be checked (encrypted, another method, output beyond the allowance) is the archive's
// samples: the records after it vouch only that the archive was not cut there, and a whole file
// found inside was written over it (Holds). A stored entry may hold any file.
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
#include "engine/formats/coded_stretches.h"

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

// Input an inflater is handed at once, by the walk or a helper: between slices they ask whether
// the feed is still wanted, so that a cancel ends a feed whose entries decode to far more than it
// holds (a slice decodes to at most about 64 MiB).
constexpr std::uint64_t kStopSlice = 64 * 1024;

// A local header's name and extra field are at most 64 KiB each.
constexpr std::uint64_t kMaxLocalHeader = 30 + 2 * 0xFFFFull;

// An entry's inflation made ahead of the walk, on a helper: from `dataStart` of the bytes fed, at
// most `input` bytes (all the walk would hand its own inflater at once, or those before the data
// descriptor that ends the entry), decoded up to `limit` bytes.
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

// Hands `n` bytes to `feed` (an inflater's) in slices while it wants more, asking `stop` between
// them; `stopped` is set when it ended the feeding early. A stream decodes the same in slices as
// from one call.
template <typename Feed>
std::uint8_t FeedInSlices(const std::uint8_t* bytes, std::uint64_t n, const carve::IFeedStop* stop, bool& stopped,
                          Feed&& feed) {
    std::uint64_t at = 0;
    for (;;) {
        const std::uint64_t take = std::min(n - at, kStopSlice);
        const std::uint8_t status = feed(bytes + at, take);
        at += take;
        if (status != core::kInflateNeedInput || at == n) return status;
        if (stop != nullptr && stop->Requested()) {
            stopped = true;
            return status;
        }
    }
}

void RunAheadInflation(const std::uint8_t* data, AheadInflation& a, const carve::IFeedStop* stop) noexcept {
    try {
        if (stop != nullptr && stop->Requested()) return;
        std::uint32_t crc = 0;
        core::InflateStream inflater = core::InflateStream::Create(
            a.limit, [&crc](const std::uint8_t* bytes, std::size_t n) { crc = core::Crc32(bytes, n, crc); });
        bool stopped = false;
        const auto feed = [&inflater](const std::uint8_t* p, std::uint64_t n) { return inflater.Feed(p, n); };
        const std::uint8_t status = FeedInSlices(data + a.dataStart, a.input, stop, stopped, feed);
        a.done = !stopped && status == core::kInflateDone;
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

enum class Step : std::uint8_t { next, complete, broken, stopped };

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

// A local header as the walk takes it, for following the entries ahead of it.
struct LocalHead {
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t length = 0;  // 30 + name + extra
    bool zip64 = false;        // a ZIP64 extra field: the entry's data descriptor has 8-byte sizes
};

// The local header at `at`, whole in `bytes`, where the walk would go on from it; none otherwise.
std::optional<LocalHead> ReadLocalHead(ByteView bytes, std::uint64_t at) {
    if (!bytes.Fits(at, 30) || bytes.LoadU32Le(at) != kLocalSignature || bytes.LoadU8(at + 4) >= kMaxVersionNeeded) {
        return std::nullopt;
    }
    LocalHead h;
    h.flags = bytes.LoadU16Le(at + 6);
    h.method = bytes.LoadU16Le(at + 8);
    h.compressed = bytes.LoadU32Le(at + 18);
    h.uncompressed = bytes.LoadU32Le(at + 22);
    const std::uint64_t nameLength = bytes.LoadU16Le(at + 26);
    const std::uint64_t extraLength = bytes.LoadU16Le(at + 28);
    h.length = 30 + nameLength + extraLength;
    if ((h.flags & kReservedFlags) != 0 || !bytes.Fits(at, h.length) || !PlainNameBytes(bytes.Sub(at + 30, nameLength))) {
        return std::nullopt;
    }
    if (const std::optional<ByteView> zip64 = FindZip64Extra(bytes.Sub(at + 30 + nameLength, extraLength))) {
        h.zip64 = true;
        if (zip64->length >= 16 && (h.compressed == kAllOnes32 || h.uncompressed == kAllOnes32)) {
            h.uncompressed = zip64->LoadU64Le(0);
            h.compressed = zip64->LoadU64Le(8);
        }
    }
    return h;
}

// The length of the data descriptor at `at` as the walk reads it (16 bytes with its signature, 12
// without, 8 more for 8-byte sizes); 0 when its first 4 bytes are not in `bytes`.
std::uint64_t DescriptorLengthAt(ByteView bytes, std::uint64_t at, bool zip64) {
    if (!bytes.Fits(at, 4)) return 0;
    return (bytes.LoadU32Le(at) == kDescriptorSignature ? 16 : 12) + (zip64 ? 8 : 0);
}

struct DescriptorEnd {
    std::uint64_t at = 0;      // where the descriptor begins: the entry's data ends there
    std::uint64_t length = 0;  // the descriptor's
    std::uint64_t stated = 0;  // the uncompressed size it states
};

// Where a deflated entry that a data descriptor follows ends, as far as its bytes tell: the first
// descriptor after `dataStart` (the data's start in `bytes`, `before` bytes of it having come
// earlier) whose compressed size is the data's length up to it and which a local or central
// header follows.
std::optional<DescriptorEnd> FindDescriptorEnd(ByteView bytes, std::uint64_t dataStart, std::uint64_t before, bool zip64) {
    const std::uint64_t wide = zip64 ? 8 : 0;
    for (std::uint64_t next = dataStart + 12 + wide; bytes.Fits(next, 4); ++next) {
        const void* found = std::memchr(bytes.data + next, 'P', bytes.length - next);
        if (found == nullptr) break;
        next = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(found) - bytes.data);
        const std::uint32_t signature = bytes.LoadU32Le(next);
        if (!bytes.Fits(next, 4) || (signature != kLocalSignature && signature != kCentralSignature)) continue;
        for (const bool withSignature : {true, false}) {
            const std::uint64_t length = (withSignature ? 16 : 12) + wide;
            if (next - dataStart < length) continue;
            const std::uint64_t at = next - length;
            if ((bytes.LoadU32Le(at) == kDescriptorSignature) != withSignature) continue;
            const std::uint64_t sizes = at + (withSignature ? 8 : 4);
            const std::uint64_t entry = before + (at - dataStart);
            const bool sized = zip64 ? bytes.LoadU64Le(sizes) == entry
                                     : bytes.LoadU32Le(sizes) == static_cast<std::uint32_t>(entry);
            if (sized) return DescriptorEnd{at, length, zip64 ? bytes.LoadU64Le(sizes + 8) : bytes.LoadU32Le(sizes + 4)};
        }
    }
    return std::nullopt;
}

class ZipParser final : public carve::IFormatParser {
public:
    ZipParser() {
        budget_ = core::InflateBudget{kBudgetCap, kBudgetCap, kBudgetPerByte, kBudgetTotal};
        aheadBudget_ = budget_;
    }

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
          aheadBudget_(other.aheadBudget_),
          stopped_(other.stopped_),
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
          subtype_(other.subtype_),
          copy_(true),
          namedStarts_(other.namedStarts_),
          apkFrom_(other.apkFrom_),
          apkPadded_(other.apkPadded_),
          apkBlockPadded_(other.apkBlockPadded_),
          apkDoubtTaken_(other.apkDoubtTaken_),
          apkDoubt_(other.apkDoubt_),
          vouched_(other.vouched_),
          coded_(other.coded_) {
        if (other.scanInflater_) scanInflater_ = other.scanInflater_->Copy(EntrySink(captureKind_ != ZipCapture::none));
        if (other.verifyInflater_) verifyInflater_ = other.verifyInflater_->Copy(VerifySink());
        if (other.captureInflater_) captureInflater_ = other.captureInflater_->Copy(CaptureSink());
    }
    ZipParser& operator=(const ZipParser&) = delete;

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (data == nullptr) count = 0;
        if (stopped_) return kReject;
        RefillBudget(count);
        PlanAhead(data, count);
        // Made for these bytes only.
        struct ClearAhead {
            std::vector<AheadInflation>& ahead;
            ~ClearAhead() { ahead.clear(); }
        } clearAhead{ahead_};
        if (StopRequested()) return Stop();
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
                            if (stopped_) return Stop();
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
            if (step == Step::broken) return Broken(ByteView(data + at, count - at));
            if (step == Step::stopped) return Stop();
            if (step == Step::complete) {
                *fileLength = position_;
                return kComplete;
            }
        }
    }

    std::uint64_t BreakOffset() const override { return breakOffset_; }

    // A span's bytes are passed over on the length its record states: nothing in them ends the walk
    // before the span does (an entry's check is made at its end, and proves its data when it can
    // be made: not for an encrypted entry, another method, or output beyond the allowance).
    carve::UncheckedStretch Unchecked() const override {
        // A stored entry that a data descriptor ends runs to the first descriptor stating its length
        // that a record follows: where at the latest is not known.
        if (state_ == State::searchingStoredEnd) return {dataStart_, kZipNone, false, verifyArmed_};
        if (state_ != State::span || spanLeft_ == 0) return {};
        const bool entry = spanKind_ == SpanKind::entryData;
        const bool checked = entry && verifyArmed_ && !(verifyInflater_ && verifyInflater_->truncated);
        return {entry ? dataStart_ : recordStart_, spanLeft_ > kZipNone - position_ ? kZipNone : position_ + spanLeft_,
                true, checked, entry && EntryCoded()};
    }

    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t, carve::FormatCategory) const override {
        return coded_.Contains(offset) ? carve::Holding::no : carve::Holding::maybe;
    }

    // Every entry whose CRC came out right, and every record found where the one before it said the
    // entry ended (a local header, the central directory, the end record), is the archive's own
    // up to its end: the pictures and texts it stores are its members, not files written over it.
    [[nodiscard]] std::uint64_t VouchedUntil() const override { return vouched_; }

    // A walk that read on into an archive behind a cut one (a local header at the place the cut
    // entry would have ended) took that archive's entries for its own: a partial file of it ends
    // before the first header that may start another archive, which its own candidate then keeps.
    [[nodiscard]] std::uint64_t SalvageLength() const override {
        std::uint64_t first = 0;
        OwnHeaders().keptOnly.ForEach([&first](std::uint64_t at) {
            first = at;
            return false;
        });
        return first;
    }

    std::unique_ptr<carve::IFormatParser> Clone() const override { return std::make_unique<ZipParser>(*this); }

    // The local headers this walk read as its own: a walk from one of them reads the same records
    // to the same end, but where it might end otherwise. Its end record may name an archive that
    // starts at one of them (an archive right behind a cut one's last entry, which the walk read on
    // into), and zero bytes that may pad to an APK signing block are counted to a 4 KiB boundary
    // from the walk's start, so that a walk from a header at another place in that grid pads
    // elsewhere: such headers may start only a file kept whole. (The budget of inflated bytes
    // also starts afresh, which can only check more.)
    carve::InnerHeaders OwnHeaders() const override {
        std::vector<std::uint16_t> doubt;
        if (apkPadded_ && !apkBlockPadded_) doubt = apkDoubtTaken_ ? apkDoubt_ : ApkDoubt(ByteView(), true);
        carve::InnerHeaders inner;
        walked_.ForEach([&](std::uint64_t at) {
            if (at == 0) return true;
            const auto residue = static_cast<std::uint16_t>(at % kApkBlockAlignment);
            // A block found past padding: every other place in the grid may lead elsewhere.
            const bool otherPadding =
                apkBlockPadded_ ? residue != 0 : std::binary_search(doubt.begin(), doubt.end(), residue);
            const bool named = std::find(namedStarts_.begin(), namedStarts_.end(), at) != namedStarts_.end();
            (void)(named || otherPadding ? inner.keptOnly : inner.owned).Add(at);
            return true;
        });
        return inner;
    }

    // Foreign bytes inflated with an entry's codes then end it where a loose match shows them,
    // instead of decoding on for some clusters.
    void ExpectForeignData() override {
        expectForeign_ = true;
        if (scanInflater_) scanInflater_->WatchLooseMatches(core::kLooseMatchLearnBytes);
        if (verifyInflater_) verifyInflater_->WatchLooseMatches(core::kLooseMatchLearnBytes);
    }

    void Describe(carve::HeaderMatch& match) override { subtype_.Describe(match); }

    void UseHelpers(carve::IParseHelpers* helpers) override { helpers_ = helpers; }

    void WatchStop(const carve::IFeedStop* stop) override { stop_ = stop; }

private:
    // The walk's allowance grows with its input, and the helpers' with it.
    void RefillBudget(std::uint64_t count) {
        for (core::InflateBudget* budget : {&budget_, &aheadBudget_}) {
            const std::uint64_t growth = count > budget->allowanceCap / budget->growthRatio
                                             ? budget->allowanceCap
                                             : count * budget->growthRatio;
            budget->allowance = std::min(budget->allowanceCap, budget->allowance + std::min(growth, budget->allowanceCap));
        }
    }

    [[nodiscard]] std::uint64_t Allowance() const { return std::min(budget_.allowance, budget_.remaining); }
    [[nodiscard]] std::uint64_t AheadAllowance() const { return std::min(aheadBudget_.allowance, aheadBudget_.remaining); }

    [[nodiscard]] bool StopRequested() const { return stop_ != nullptr && stop_->Requested(); }

    // The one feeding the parser no longer wants this Feed: its state is left as it stands, and
    // every later Feed answers the same.
    std::uint8_t Stop() {
        stopped_ = true;
        ReleaseInflaters();
        return kReject;
    }

    // The walk's own inflating, through its allowance, in slices that let a stop end the feed.
    std::uint8_t FeedThroughBudget(core::InflateStream& inflater, const std::uint8_t* bytes, std::uint64_t n) {
        const auto feed = [this, &inflater](const std::uint8_t* p, std::uint64_t k) { return budget_.Feed(inflater, p, k); };
        return FeedInSlices(bytes, n, stop_, stopped_, feed);
    }

    // What an inflater fed through the budget takes from it for `stored` bytes kept.
    void Charge(std::uint64_t stored) {
        budget_.allowance -= stored;
        budget_.remaining -= stored;
    }

    // The deflated entries whose data lies in these bytes are inflated side by side on the helpers,
    // ahead of the walk. They are found by following the walk's own path from where it stands:
    // past the rest of the entry it is in, header by header, past each entry's data (an archive
    // stored inside an entry is data, never entries of this one) and each data descriptor; an
    // entry whose descriptor follows its deflated data ends where a descriptor stating the length
    // up to it is followed by the next header, and its stream is planned once, up to there. Where
    // the path cannot be told in these bytes the planning ends. What the helpers may decode is
    // bounded as the walk's own output: by what the walk may still keep, and by an allowance of
    // their own that grows with the input as the walk's does and pays for all they decode, taken
    // or not.
    //
    // The walk takes a result only where its own inflater would have come to the same: the same
    // bytes handed over at once (or a stream that ended inside those the helper had), the stream
    // ended below both limits, all its output within the allowance at that point (so none was cut
    // from the check). Everything else, and anything planned that is not what the walk meets, it
    // inflates itself as before: the outcome never depends on the helpers. A parser watching for
    // foreign data (repair's) goes without them.
    void PlanAhead(const std::uint8_t* data, std::uint64_t count) {
        ahead_.clear();
        if (helpers_ == nullptr || expectForeign_ || count < kAheadFrom || centralStarted_ || apkBlockSeen_) return;
        AheadPlan plan{ByteView(data, count), std::min(Allowance(), AheadAllowance())};
        if (plan.left == 0) return;
        bool ran = false;
        try {
            std::optional<std::uint64_t> next = EntryUnderWay(plan);
            while (next && plan.left > 0) {
                const std::optional<LocalHead> head = ReadLocalHead(plan.bytes, *next);
                if (!head) break;
                next = EntryAhead(plan, *head, *next + head->length);
            }
            // A single entry is inflated by the walk as soon.
            if (ahead_.size() >= 2) {
                helpers_->Run(ahead_.size(), [this, data](std::size_t i) { RunAheadInflation(data, ahead_[i], stop_); });
                ran = true;
            }
        } catch (...) {
            ran = false;
        }
        std::uint64_t spent = 0;
        for (const AheadInflation& a : ahead_) spent += a.produced;
        aheadBudget_.allowance -= std::min(spent, aheadBudget_.allowance);
        aheadBudget_.remaining -= std::min(spent, aheadBudget_.remaining);
        if (!ran) ahead_.clear();
    }

    struct AheadPlan {
        ByteView bytes;
        std::uint64_t left = 0;  // what the inflations planned so far leave for the next
    };

    // Where the walk reads its next local header in these bytes, past the entry it stands in
    // (planned too where it would inflate it from these bytes' start); none where that cannot be
    // told.
    std::optional<std::uint64_t> EntryUnderWay(AheadPlan& plan) {
        const ByteView bytes = plan.bytes;
        switch (state_) {
            case State::signature:
                if (record_.empty()) return 0;
                [[fallthrough]];
            case State::localHeader:
            case State::localNameExtra: {
                // A header whose first bytes came before these.
                std::vector<std::uint8_t> lead(record_);
                lead.insert(lead.end(), bytes.data, bytes.data + std::min(bytes.length, kMaxLocalHeader));
                const std::optional<LocalHead> head = ReadLocalHead(ByteView(lead.data(), lead.size()), 0);
                if (!head || head->length <= record_.size()) return std::nullopt;
                return EntryAhead(plan, *head, head->length - record_.size());
            }
            case State::descriptor: {
                std::uint64_t length = wanted_;
                if (record_.size() < 4) {
                    std::vector<std::uint8_t> lead(record_);
                    lead.insert(lead.end(), bytes.data, bytes.data + std::min<std::uint64_t>(bytes.length, 4));
                    length = DescriptorLengthAt(ByteView(lead.data(), lead.size()), 0, zip64Extra_);
                }
                if (length <= record_.size()) return std::nullopt;
                return length - record_.size();
            }
            case State::span:
                if (spanKind_ != SpanKind::entryData || spanLeft_ > bytes.length) return std::nullopt;
                if (verifyArmed_ && verifyInflater_ && verifyInflater_->fed == 0 && spanLeft_ == compressedSize_ &&
                    captureKind_ == ZipCapture::none) {
                    Plan(plan, {0, spanLeft_, uncompressedSize_, false});
                }
                return AfterEntryData(bytes, spanLeft_, hasDescriptor_, zip64Extra_);
            case State::inflatingToEnd: {
                const bool fresh = scanInflater_ && scanInflater_->fed == 0 && verifyArmed_;
                return StreamAhead(plan, 0, entryBytes_, zip64Extra_, fresh && captureKind_ == ZipCapture::none);
            }
            case State::searchingStoredEnd: return StreamAhead(plan, 0, entryBytes_, zip64Extra_, false);
            default: return std::nullopt;
        }
    }

    // Plans the entry of `head` whose data begins at `dataStart` of these bytes as the walk will
    // take it; returns where the walk reads the next signature, or none where that cannot be told.
    std::optional<std::uint64_t> EntryAhead(AheadPlan& plan, const LocalHead& head, std::uint64_t dataStart) {
        const std::uint64_t count = plan.bytes.length;
        if (dataStart > count) return std::nullopt;
        const bool encrypted = (head.flags & kFlagEncrypted) != 0;
        const bool descriptor = (head.flags & kFlagDescriptor) != 0;
        if (descriptor && head.method == 8 && !encrypted) return StreamAhead(plan, dataStart, 0, head.zip64, true);
        if (descriptor && (head.compressed == 0 || head.compressed == kAllOnes32)) {
            return StreamAhead(plan, dataStart, 0, head.zip64, false);
        }
        // A stored entry of two sizes breaks the walk.
        if (!descriptor && head.method == 0 && head.compressed != head.uncompressed && !encrypted) return std::nullopt;
        if (head.compressed > count - dataStart) return std::nullopt;
        if (!descriptor && !encrypted && head.method == 8 && head.uncompressed <= kMaxVerifiedSize &&
            (head.compressed != 0 || head.uncompressed != 0)) {
            Plan(plan, {dataStart, head.compressed, head.uncompressed, false});
        }
        return AfterEntryData(plan.bytes, dataStart + head.compressed, descriptor, head.zip64);
    }

    // An entry's data ends at `end`: where the next signature is, past its descriptor if it has one.
    static std::optional<std::uint64_t> AfterEntryData(ByteView bytes, std::uint64_t end, bool descriptor, bool zip64) {
        if (!descriptor) return end;
        const std::uint64_t length = DescriptorLengthAt(bytes, end, zip64);
        if (length == 0) return std::nullopt;
        return end + length;
    }

    // An entry of unstated length that a data descriptor follows, its data from `dataStart`
    // (`before` bytes of it came earlier): a deflated one's stream is planned once when
    // `plannable`, up to the descriptor that ends it. Where no such descriptor is in these bytes
    // nothing more is planned: the stream most likely goes on past them, and a stream that has
    // not ended is of no use to the walk. (The walk searches a stored one's end the same way.)
    std::optional<std::uint64_t> StreamAhead(AheadPlan& plan, std::uint64_t dataStart, std::uint64_t before, bool zip64,
                                             bool plannable) {
        const std::optional<DescriptorEnd> end = FindDescriptorEnd(plan.bytes, dataStart, before, zip64);
        if (!end) return std::nullopt;
        if (plannable) Plan(plan, {dataStart, end->at - dataStart, end->stated, true});
        return end->at + end->length;
    }

    // One inflation of `input` bytes from `dataStart`, whose output is expected to be the `want`
    // bytes its entry states (an entry that would not leave the walk enough to keep it all ends
    // the planning).
    struct PlannedInflation {
        std::uint64_t dataStart = 0;
        std::uint64_t input = 0;
        std::uint64_t want = 0;
        bool descriptor = false;
    };
    void Plan(AheadPlan& plan, const PlannedInflation& p) {
        if (p.input == 0) return;
        std::uint64_t limit = 0;
        if (p.want < plan.left) {
            limit = p.want + 1;
        } else if (p.descriptor) {
            limit = plan.left;  // a descriptor's size is not checked: its stream may still end within
        } else {
            plan.left = 0;
            return;
        }
        plan.left -= limit;
        AheadInflation a;
        a.dataStart = p.dataStart;
        a.input = p.input;
        a.limit = limit;
        a.descriptor = p.descriptor;
        ahead_.push_back(a);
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

    void Vouch(std::uint64_t end) { vouched_ = std::max(vouched_, end); }

    void Gather(State next, std::uint64_t wanted) {
        state_ = next;
        wanted_ = wanted;
    }

    void NextSignature() {
        record_.clear();
        recordStart_ = position_;
        Gather(State::signature, 4);
    }

    // The current entry's data is compressed or encrypted: no file stands in it as it was written.
    [[nodiscard]] bool EntryCoded() const { return method_ != 0 || (entryFlags_ & kFlagEncrypted) != 0; }

    void StartSpan(SpanKind kind, std::uint64_t length) {
        state_ = State::span;
        spanKind_ = kind;
        spanLeft_ = length;
    }

    // `rest`: the bytes fed after those the walk has read.
    std::uint8_t Broken(ByteView rest) {
        if (apkPadded_ && !apkBlockPadded_ && !apkDoubtTaken_) {
            apkDoubt_ = ApkDoubt(rest, false);
            apkDoubtTaken_ = true;
        }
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

    // The walk read zero bytes from `apkFrom_` that may pad to an APK signing block and found none
    // on its own 4 KiB boundary. A walk from a local header at another place in that grid pads to
    // another boundary and goes on where a plausible block size follows the zeros there, or where
    // the bytes that would tell are not known. The places of such headers (their offsets modulo
    // 4 KiB), in increasing order; the bytes known are those read from `apkFrom_` (zeros up to the
    // record at hand), then `rest`, and nothing follows them when `restIsAll`.
    [[nodiscard]] std::vector<std::uint16_t> ApkDoubt(ByteView rest, bool restIsAll) const {
        constexpr std::uint64_t kNeeded = kApkBlockAlignment + 8;
        if (apkFrom_ == kZipNone || recordStart_ < apkFrom_) return {};
        std::vector<std::uint8_t> known(static_cast<std::size_t>(std::min(recordStart_ - apkFrom_, kNeeded)), 0);
        known.insert(known.end(), record_.begin(), record_.end());
        if (known.size() < kNeeded) {
            known.insert(known.end(), rest.data, rest.data + std::min<std::uint64_t>(rest.length, kNeeded - known.size()));
        }
        const ByteView k(known.data(), known.size());
        std::uint64_t zeros = 0;
        while (zeros < k.length && k.data[zeros] == 0) ++zeros;
        std::vector<std::uint16_t> doubt;
        for (std::uint64_t d = 1; d < kApkBlockAlignment; ++d) {
            const auto residue = static_cast<std::uint16_t>((apkFrom_ + d) % kApkBlockAlignment);
            if (residue == 0) continue;  // this walk's own boundary
            if (zeros < d) {
                // A byte other than zero before that boundary, or the end of the data.
                if (zeros < k.length || restIsAll) break;
                doubt.push_back(residue);
            } else if (k.Fits(d, 8) ? PlausibleApkBlockSize(k.LoadU64Le(d)) : !restIsAll) {
                doubt.push_back(residue);
            }
        }
        std::sort(doubt.begin(), doubt.end());
        return doubt;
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
                if (apkFrom_ == kZipNone) apkFrom_ = recordStart_;
                Gather(State::apkBlockSize, 8);
                return Step::next;
        }
    }

    // Not a signing block's size: zero bytes up to the next 4 KiB boundary, where the block must
    // begin, or broken.
    Step StartApkPadding() {
        apkPadded_ = true;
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
        // A full list ends there: the headers past it are simply not claimed.
        if (!copy_ && !walkFull_ && !walked_.Add(recordStart_)) walkFull_ = true;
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
        // A local header whose fields hold, where the entry before it ended (its stated length, or
        // a descriptor stating it).
        Vouch(dataStart_);
        verifyArmed_ = false;
        verifyInflater_.reset();
        verifiedAhead_.reset();
        runningCrc_ = 0;
        if (!encrypted && (method_ == 0 || method_ == 8)) {
            if (hasDescriptor_) {
                verifyArmed_ = true;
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
        if (EntryCoded()) {
            coded_.Note(dataStart_, compressedSize_ > kZipNone - dataStart_ ? kZipNone : dataStart_ + compressedSize_);
        }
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
                if (verifyInflater_->status == core::kInflateNeedInput) (void)FeedThroughBudget(*verifyInflater_, bytes, n);
            } else if (method_ == 0) {
                runningCrc_ = core::Crc32(bytes, n, runningCrc_);
            }
        }
    }

    // The entry's CRC (from its header or its data descriptor) and, for an inflated entry, its
    // end and decoded size.
    // `end`: where the entry ends, its descriptor included.
    [[nodiscard]] bool EntryCheck(std::uint32_t crc, std::uint64_t end) {
        if (!verifyArmed_) return true;
        verifyArmed_ = false;
        const bool truncated = verifyInflater_ && verifyInflater_->truncated;
        bool ok = crc == runningCrc_ || truncated;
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
        // Its CRC proved the entry's data its own, up to its end (and its descriptor's).
        if (ok && !truncated) Vouch(end);
        return ok;
    }

    Step FinishSpan() {
        switch (spanKind_) {
            case SpanKind::entryData:
                FinishCapture();
                if (!hasDescriptor_) {
                    if (!EntryCheck(expectedCrc_, position_)) return Step::broken;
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
        if (a != nullptr && a->descriptor && a->input <= count - at && a->produced <= Allowance()) {
            Charge(a->produced);
            runningCrc_ = a->crc;
            return EndInflatedEntry(a->consumedAtEnd, at, false);
        }
        const std::uint8_t status = FeedThroughBudget(inflater, data + at, count - at);
        if (stopped_) return Step::stopped;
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
        if (tail_.size() == kTailBytes) {
            // The entry's CRC runs behind the bytes kept to find its descriptor.
            if (verifyArmed_) runningCrc_ = core::Crc32(tail_.data(), 1, runningCrc_);
            tail_.erase(tail_.begin());
        }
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
        const std::uint64_t wide = zip64Extra_ ? 8 : 0;
        std::uint64_t size = 0;
        if (descriptorEndsHere(16 + wide, true, wide != 0)) {
            size = 16 + wide;
        } else if (descriptorEndsHere(12 + wide, false, wide != 0)) {
            size = 12 + wide;
        }
        if (size == 0) return Step::next;
        // The data ends where the descriptor begins: its CRC covers what left the tail and the
        // tail's bytes before the descriptor.
        const std::uint64_t start = t - 4 - size;
        runningCrc_ = core::Crc32(tail_.data(), start, runningCrc_);
        const std::uint32_t crc = tail.LoadU32Le(start + (size == 16 + wide ? 4 : 0));
        if (!EntryCheck(crc, position_ - 4)) return Step::broken;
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
        if (!EntryCheck(crc, position_)) return Step::broken;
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
        // A directory record where the walk expected the next record: all before it is the archive's.
        Vouch(position_);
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
            NoteNamedStarts(offset);
            return Step::broken;
        }
        // The end record agrees with the directory the walk read: the comment it states is not
        // checked, and is not vouched for.
        Vouch(position_);
        StartSpan(SpanKind::comment, r.LoadU16Le(20));
        return Step::next;
    }

    // The end record's directory offset `offset` fits none of the ways this walk's archive may
    // begin, but may fit an archive that begins later: at a local header from which its central
    // directory lies `offset` on, or `offset` less the smallest local offset it names.
    void NoteNamedStarts(std::uint64_t offset) {
        std::size_t n = 0;
        for (const std::uint64_t fits : {centralStart_, minLocalOffset_ > kZipNone - centralStart_
                                                            ? kZipNone
                                                            : centralStart_ + minLocalOffset_}) {
            if (fits != kZipNone && fits > offset) namedStarts_[n++] = fits - offset;
        }
    }

    Step OnApkBlockSize() {
        apkBlockSize_ = Record().LoadU64Le(0);
        if (!PlausibleApkBlockSize(apkBlockSize_)) return StartApkPadding();
        apkBlockPadded_ = apkPadded_;
        StartSpan(SpanKind::apkContents, apkBlockSize_ - 24);
        return Step::next;
    }

    Step OnApkBlockTrailer() {
        const ByteView r = Record();
        if (r.LoadU64Le(0) != apkBlockSize_ || !r.Matches(8, kApkMagic)) return Step::broken;
        apkBlockSeen_ = true;
        Vouch(position_);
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
    // What the helpers may still decode: grows with the input as budget_ does, and pays for all
    // they decode.
    core::InflateBudget aheadBudget_;
    bool stopped_ = false;  // a Feed was ended at the feeder's request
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

    // The local headers read, by their offsets (OwnHeaders), but in copies: repair's, many of which
    // the list would make costly, and which are not asked.
    bool copy_ = false;
    bool walkFull_ = false;
    carve::PackedOffsets walked_;
    // Where an end record that broke the walk says an archive might start instead (none: all ones).
    std::array<std::uint64_t, 2> namedStarts_ = {kZipNone, kZipNone};
    // Where bytes that are no record signature first followed the entries (an APK signing block, or
    // zero padding before it; none: all ones); whether they were taken as padding to a 4 KiB
    // boundary; whether a block size was found past that padding; and, once the walk broke in the
    // padding, the places in the grid from which a walk might go on (ApkDoubt).
    std::uint64_t apkFrom_ = kZipNone;
    bool apkPadded_ = false;
    bool apkBlockPadded_ = false;
    bool apkDoubtTaken_ = false;
    std::vector<std::uint16_t> apkDoubt_;
    std::uint64_t vouched_ = 0;  // VouchedUntil
    CodedStretches coded_;       // entries compressed or encrypted, for Holds

    carve::IParseHelpers* helpers_ = nullptr;    // not copied: a copy checks on its own
    const carve::IFeedStop* stop_ = nullptr;     // not copied either
    std::vector<AheadInflation> ahead_;          // for the bytes being fed, by data start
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
