/*
 * Feed takes the file in pieces of whatever size and drives a state machine: marker, length,
 * payload, entropy-coded data, trailer. Everything it needs between calls lives in members,
 * position_ being the file offset of the next byte, so a copied parser can go on from the same
 * byte. Frame and Huffman segments are only stored; OnScan turns them into tables and arms
 * checker_, which then receives the scan's bytes with stuffing removed. At the end marker
 * ComputeEnd decides whether metadata announces more data, and FeedTrailer verifies that. A
 * rejection records a break offset once, the first cause winning.
 */
#include "engine/formats/image/jpeg/jpeg_parser.h"

#include <algorithm>
#include <cstring>

#include "engine/base/byte_view.h"
#include "engine/formats/image/tiff_structure.h"

namespace velmora::engine::formats::image {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr char kJpegXmpNamespace[] = "http://ns.adobe.com/xap/1.0/";  // followed by a NUL: 29 bytes

// C4, C8 and CC lie in the same range but head no frame: C4 holds Huffman tables, CC arithmetic
// conditioning, and C8 is reserved.
bool IsFrameMarker(std::uint8_t c) {
    return (c >= 0xC0 && c <= 0xC3) || (c >= 0xC5 && c <= 0xC7) || (c >= 0xC9 && c <= 0xCB) || (c >= 0xCD && c <= 0xCF);
}

bool IsLosslessFrame(std::uint8_t c) { return c == 0xC3 || c == 0xC7 || c == 0xCB || c == 0xCF; }

// Whether a segment of this marker can have this length field. Checked before the payload is
// read, so that a marker in another file's bytes (or in foreign data after a break) is rejected
// at its length instead of swallowing up to 64 KiB first. Lengths the payload's own check would
// reject anyway; APPn, COM and the rest may have any length.
bool PlausibleSegmentLength(std::uint8_t marker, std::uint16_t length) {
    // Two length bytes, six fixed bytes and three per component: one component gives 11, four give
    // 20.
    if (IsFrameMarker(marker)) return length >= 11 && length <= 20 && (length - 8) % 3 == 0;
    switch (marker) {
        // 6 + 2 * components: 8 for one component, 14 for four.
        case 0xDA: return length >= 8 && length <= 14 && length % 2 == 0;
        case 0xDD:
        case 0xDC: return length == 4;
        // At least one table with its 17 leading bytes (class and slot, then 16 counts), at most
        // four with 256 symbols each, which is 1094.
        case 0xC4: return length >= 2 + 17 && length <= 2 + 4 * (17 + 256);
        case 0xDB: return length >= 2 + 65 && length <= 2 + 4 * 129;
        case 0xCC: return length >= 4 && length <= 2 + 2 * 32 && length % 2 == 0;  // DAC
        case 0xDE: return length >= 11 && length <= 20 && (length - 8) % 3 == 0;  // DHP, a frame header's form
        case 0xDF: return length == 3;  // EXP
        default: return true;
    }
}

}  // namespace

// D9 is absent because OnMarker deals with it before asking. D0 to D7 are refused here, since
// restart markers belong inside a scan, where OnEntropyMarker takes them.
bool IsAllowedJpegMarker(std::uint8_t c, bool scanSeen) {
    if ((c >= 0xC0 && c <= 0xC7) || (c >= 0xC9 && c <= 0xCF)) return true;
    if (c == 0xDA || c == 0xDB || c == 0xDD || c == 0xFE || (c >= 0xE0 && c <= 0xEF)) return true;
    return scanSeen && (c == 0xDC || c == 0xDE || c == 0xDF);
}

// Ends the parse and keeps the current position as the break, unless BreakAt has already stored a
// more exact one. With hasBreak_ false the offset is kept but BreakOffset does not report it.
std::uint8_t JpegParser::Reject(bool) {
    if (breakOffset_ == carve::kNoBreakOffset) {
        breakOffset_ = position_;
        // A scan that was not checked cannot say where the data went wrong.
        hasBreak_ = !(scanSeen_ && !scanCheckEngaged_);
    }
    return kReject;
}

// Called just before Reject when the failing byte is known better than position_ tells it. The
// Reject that follows then finds the offset taken and leaves both members alone.
void JpegParser::BreakAt(std::uint64_t offset) {
    if (breakOffset_ != carve::kNoBreakOffset) return;
    breakOffset_ = offset;
    hasBreak_ = true;
}

std::uint8_t JpegParser::Complete(std::uint64_t length, std::uint64_t* fileLength) {
    *fileLength = length;
    return kComplete;
}

// Each case consumes at least one byte, so the loop ends. A segment length, a payload or a marker
// may be split between two calls at any byte.
std::uint8_t JpegParser::Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) {
    std::uint64_t i = 0;
    while (i < count) {
        switch (state_) {
            case kStartOfImage:
                if (data[i] != (position_ == 0 ? 0xFF : 0xD8)) return Reject(false);
                if (position_ == 1) state_ = kExpectFf;
                ++position_;
                ++i;
                break;
            case kExpectFf:
                if (data[i] != 0xFF) return Reject(false);
                state_ = kMarkerCode;
                ++position_;
                ++i;
                break;
            case kMarkerCode: {
                const std::uint8_t code = data[i++];
                ++position_;
                if (const std::uint8_t r = OnMarker(code, fileLength)) return r;
                break;
            }
            case kLengthHigh:
                // The high byte is stored at once because the low byte may only come with the next
                // call.
                segmentLength_ = static_cast<std::uint16_t>(data[i++] << 8);
                ++position_;
                state_ = kLengthLow;
                break;
            case kLengthLow:
                segmentLength_ = static_cast<std::uint16_t>(segmentLength_ | data[i++]);
                ++position_;
                // The length counts its own two bytes. A value of 0 or 1 would pass the
                // plausibility check for an APPn marker and then wrap around in BeginSegment's
                // subtraction.
                if (segmentLength_ < 2 || !PlausibleSegmentLength(marker_, segmentLength_)) return Reject(true);
                if (const std::uint8_t r = BeginSegment()) return r;
                break;
            case kPayload: {
                // At least 1 here, because BeginSegment finishes an empty payload itself and never
                // leaves the parser waiting in this state with nothing to read.
                const std::uint64_t n = std::min<std::uint64_t>(count - i, payloadLeft_);
                if (keepPayload_) segment_.insert(segment_.end(), data + i, data + i + n);
                payloadLeft_ -= static_cast<std::uint32_t>(n);
                position_ += n;
                i += n;
                if (payloadLeft_ == 0) {
                    if (const std::uint8_t r = OnSegment()) return r;
                }
                break;
            }
            case kEntropy: {
                // Bytes up to the next FF are certainly scan data and go to the checker in one
                // piece. The FF itself is held back, as only the byte after it tells a stuffed
                // data byte from fill or a marker.
                const auto* ff = static_cast<const std::uint8_t*>(std::memchr(data + i, 0xFF, count - i));
                const std::uint64_t n = ff != nullptr ? static_cast<std::uint64_t>(ff - (data + i)) : count - i;
                if (n > 0) {
                    // position_ must still be the offset of data[i] here, since FeedScan adds the
                    // checker's count to it to place the break.
                    if (!FeedScan(data + i, n, position_)) return Reject(true);
                    position_ += n;
                    i += n;
                }
                if (ff != nullptr) {
                    ++position_;
                    ++i;
                    state_ = kEntropyMarker;
                }
                break;
            }
            case kEntropyMarker: {
                const std::uint8_t code = data[i++];
                ++position_;
                if (const std::uint8_t r = OnEntropyMarker(code, fileLength)) return r;
                break;
            }
            case kTrailer:
                if (const std::uint8_t r = FeedTrailer(data, count, i, fileLength)) return r;
                break;
        }
    }
    return kMore;
}

// Handles a marker code found between segments or at the end of a scan. The end marker leads to
// completion or the trailer; an accepted other marker goes on to its length bytes.
std::uint8_t JpegParser::OnMarker(std::uint8_t code, std::uint64_t* fileLength) {
    // The state is left as it is, so a run of FF bytes of any length is skipped until a code
    // follows.
    if (code == 0xFF) return 0;  // fill byte
    if (code == 0xD9) {
        if (!scanSeen_) return Reject(true);
        // Foreign data after a join shows an end marker by chance every few hundred clusters,
        // which a progressive scan whose refinement bits go unchecked does not catch: before the
        // last scan it is no end of this file.
        if (foreignData_ && !EveryCoefficientCoded()) return Reject(true);
        // From here on Finish has an answer, even if the input stops inside the trailer.
        eoiEnd_ = position_;
        const std::uint64_t end = ComputeEnd();
        if (end > eoiEnd_) {
            trailerEnd_ = end;
            state_ = kTrailer;
            return 0;
        }
        return Complete(eoiEnd_, fileLength);
    }
    // One frame per file: hierarchical files (the only ones with more) never get this far, their
    // DHP marker coming before any scan.
    if (!IsAllowedJpegMarker(code, scanSeen_) || (code == 0xDA && !frameSeen_) || (IsFrameMarker(code) && frameSeen_)) {
        return Reject(true);
    }
    if (foreignData_ && scanSeen_ && ((code >= 0xE0 && code <= 0xEF) || code == 0xFE)) return Reject(true);
    marker_ = code;
    state_ = kLengthHigh;
    return 0;
}

// Only payloads that OnSegment will parse are buffered; others are just counted past, which saves
// copying up to 64 KiB for each.
bool JpegParser::KeepsPayload(std::uint8_t m) const {
    if (IsFrameMarker(m) || m == 0xC4 || m == 0xDA || m == 0xDD) return true;
    // Exif and XMP both travel in APP1 and may come in either order, so buffering goes on until
    // both were found.
    if (m == 0xE1) return exif_.empty() || !xmpSeen_;
    // Other APP2 data, such as colour profiles, does not set mpfSeen_, so later segments are still
    // looked at.
    if (m == 0xE2) return !mpfSeen_;
    return false;
}

// payloadStart_ is the payload's file offset, which OnApp2 needs later. A length of 2 means no
// payload: such a segment ends at once instead of waiting for another byte.
std::uint8_t JpegParser::BeginSegment() {
    payloadLeft_ = segmentLength_ - 2u;
    payloadStart_ = position_;
    segment_.clear();
    keepPayload_ = KeepsPayload(marker_);
    state_ = kPayload;
    return payloadLeft_ == 0 ? OnSegment() : 0;
}

// After a segment a new marker is expected, except after a scan header, which entropy-coded data
// follows. Faulty Huffman tables do not reject the file here; they only lead to a scan that cannot
// be checked.
std::uint8_t JpegParser::OnSegment() {
    state_ = kExpectFf;
    const std::uint8_t* p = segment_.data();
    const std::uint64_t n = segment_.size();
    if (IsFrameMarker(marker_)) {
        if (!OnFrame(p, n)) return Reject(true);
    } else if (marker_ == 0xC4) {
        OnHuffmanTables(p, n);
    } else if (marker_ == 0xDA) {
        if (!OnScan(p, n)) return Reject(true);
        state_ = kEntropy;
    } else if (marker_ == 0xDD) {
        if (n != 2) return Reject(true);
        // Used by the next scan's SetUp. 0 means that the scans have no restart intervals.
        restartInterval_ = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
    } else if (marker_ == 0xE1 && keepPayload_) {
        OnApp1(p, n);
    } else if (marker_ == 0xE2 && keepPayload_) {
        OnApp2(p, n);
    }
    return 0;
}

// Reads precision, height, width and component count, then three bytes per component. A height of
// 0 is let through, as JPEG may supply the height after the first scan in a DNL segment; SetUp
// declines such a frame, so its scans run unchecked.
bool JpegParser::OnFrame(const std::uint8_t* p, std::uint64_t n) {
    if (n < 6) return false;
    const std::uint8_t precision = p[0];
    if (IsLosslessFrame(marker_) ? (precision < 2 || precision > 16) : (precision != 8 && precision != 12)) return false;
    const std::uint16_t width = static_cast<std::uint16_t>(p[3] << 8 | p[4]);
    const std::uint8_t components = p[5];
    // The limit of four also keeps later component indexes inside finalCoefficients_.
    if (width == 0 || components < 1 || components > 4 || n != 6u + 3u * components) return false;
    frame_ = JpegFrameHeader{};
    frame_.marker = marker_;
    frame_.precision = precision;
    frame_.height = static_cast<std::uint16_t>(p[1] << 8 | p[2]);
    frame_.width = width;
    frame_.components = components;
    for (int i = 0; i < components; ++i) {
        frame_.ids[i] = p[6 + 3 * i];
        // One byte holds both sampling factors: 0x21 is 2 across and 1 down. Factors out of range
        // are refused by SetUp, not here.
        frame_.h[i] = static_cast<std::uint8_t>(p[7 + 3 * i] >> 4);
        frame_.v[i] = static_cast<std::uint8_t>(p[7 + 3 * i] & 15);
    }
    frameSeen_ = true;
    return true;
}

// One segment may define several tables. Each replaces the stored record of its class and slot, DC
// in 0 to 3 and AC in 4 to 7, so a first byte of 0x11 goes to record 5. A malformed entry stops
// the reading but leaves earlier ones in force.
void JpegParser::OnHuffmanTables(const std::uint8_t* p, std::uint64_t n) {
    std::uint64_t at = 0;
    // The subtraction cannot wrap: a table is only stepped over once it is known to fit, so at
    // never passes n.
    while (n - at >= 17) {
        const std::uint8_t cls = p[at] >> 4;
        const std::uint8_t slot = p[at] & 15;
        if (cls > 1 || slot > 3) return;
        std::uint32_t total = 0;
        for (int i = 0; i < 16; ++i) total += p[at + 1 + i];
        if (total > n - at - 17) return;  // the table runs past the segment
        HuffRecord& record = huffman_[cls * 4 + slot];
        std::memcpy(record.counts, p + at + 1, 16);
        // The counts can add up to 16 * 255, more than values holds. The copy is capped while
        // total keeps the true sum, by which OnScan recognises the table as unusable.
        std::memcpy(record.values.data(), p + at + 17, std::min<std::uint32_t>(total, 256));
        record.total = total;
        record.changed = true;
        at += 17 + total;
    }
}

// False means a malformed header and rejects the file. True may still leave the scan unchecked,
// with scanCheckEngaged_ false, when the checker cannot handle it.
bool JpegParser::OnScan(const std::uint8_t* p, std::uint64_t n) {
    if (n < 1) return false;
    const std::uint8_t count = p[0];
    if (count < 1 || count > 4 || n != 2u * count + 4u) return false;
    scanSeen_ = true;
    // Restart markers are numbered from D0 anew in each scan.
    nextRestart_ = 0;
    scanCheckEngaged_ = false;
    JpegScanParams scan;
    scan.count = count;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t selector = p[1 + 2 * i];
        int index = -1;
        for (int c = 0; c < std::min<int>(frame_.components, 4); ++c) {
            if (frame_.ids[c] == selector) {
                index = c;
                break;
            }
        }
        if (index < 0) {
            // With coverage unknown, EveryCoefficientCoded answers true from now on, so the end
            // marker is not held against the file. Changed Huffman records stay marked and are
            // built at the next scan that gets past this loop.
            checker_.Deactivate();
            coverageKnown_ = false;
            return true;  // a scan of an unknown component: not checked
        }
        scan.frameIndex[i] = static_cast<std::uint8_t>(index);
        scan.dcSlot[i] = static_cast<std::uint8_t>(p[2 + 2 * i] >> 4);
        scan.acSlot[i] = static_cast<std::uint8_t>(p[2 + 2 * i] & 15);
    }
    scan.ss = p[1 + 2 * count];
    scan.se = p[2 + 2 * count];
    scan.ah = static_cast<std::uint8_t>(p[3 + 2 * count] >> 4);
    scan.al = static_cast<std::uint8_t>(p[3 + 2 * count] & 15);
    NoteCoverage(scan);
    // Tables are built only when a scan needs them, so a slot defined twice before a scan costs
    // one build. A slot untouched since the last scan keeps its table.
    for (int r = 0; r < 8; ++r) {
        HuffRecord& record = huffman_[r];
        if (!record.changed) continue;
        record.changed = false;
        // A null table replaces the old one too: the scan must not be decoded with a definition
        // the file has overwritten.
        JpegHuffTablePtr table =
            record.total <= 256 ? BuildJpegHuffTable(record.counts, record.values.data(), record.total) : nullptr;
        (r < 4 ? dcTables_ : acTables_)[r % 4] = std::move(table);
    }
    scanCheckEngaged_ = checker_.SetUp(frame_, scan, dcTables_, acTables_, restartInterval_);
    return true;
}

// Runs before SetUp, so that refinement scans the checker declines still count. A scan with al
// above 0 leaves lower bits for later scans and adds nothing.
void JpegParser::NoteCoverage(const JpegScanParams& scan) {
    if (scan.al != 0 || scan.ss > scan.se || scan.se > 63) return;
    // Bits ss to se: for 1 to 5 it is 63 with bit 0 cleared, 62. A se of 63 is treated apart
    // because shifting by 64 is undefined.
    const std::uint64_t band = (scan.se == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (scan.se + 1)) - 1) &
                               ~((std::uint64_t{1} << scan.ss) - 1);
    for (int i = 0; i < scan.count; ++i) finalCoefficients_[scan.frameIndex[i]] |= band;
}

// Whether the scans so far coded the whole image: a progressive image whose end comes while some
// coefficient still lacks its last bit was cut short. Only progressive images are tracked.
bool JpegParser::EveryCoefficientCoded() const {
    // Unknown coverage counts as complete, because a missing bit would then prove nothing.
    if (frame_.marker != 0xC2 || !coverageKnown_) return true;
    for (int c = 0; c < std::min<int>(frame_.components, 4); ++c) {
        if (finalCoefficients_[c] != ~std::uint64_t{0}) return false;
    }
    return true;
}

void JpegParser::OnApp1(const std::uint8_t* p, std::uint64_t n) {
    if (n > 6 && std::memcmp(p, "Exif\0\0", 6) == 0) {
        // The first Exif block wins. Further ones still arrive here while XMP has not been seen.
        if (exif_.empty()) exif_.assign(p + 6, p + n);
        return;
    }
    if (n > 29 && std::memcmp(p, kJpegXmpNamespace, 29) == 0 && !xmpSeen_) {
        // Set before parsing, so a block that yields nothing is still the only one tried.
        xmpSeen_ = true;
        xmp_ = ParseJpegXmp(p + 29, n - 29);
    }
}

// Hands over the file offset of the first byte after the identifier, so that the picture starts
// can be compared with eoiEnd_ as file offsets.
void JpegParser::OnApp2(const std::uint8_t* p, std::uint64_t n) {
    if (n > 8 && std::memcmp(p, "MPF\0", 4) == 0) {
        mpfSeen_ = true;
        mpf_ = ParseJpegMpf(p + 4, n - 4, payloadStart_ + 4, maximumSize_);
    }
}

// position is the file offset of bytes[0]. For an unchecked scan this accepts all bytes, and only
// the markers are judged.
bool JpegParser::FeedScan(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t position) {
    if (!checker_.Active()) return true;
    std::uint64_t consumed = 0;
    if (checker_.Feed(bytes, count, consumed)) return true;
    BreakAt(position + consumed);
    return false;
}

// Decides what an FF inside a scan was: data, fill, a restart marker or the scan's end. The
// checker must have finished its blocks before either kind of marker is accepted.
std::uint8_t JpegParser::OnEntropyMarker(std::uint8_t code, std::uint64_t* fileLength) {
    // Both bytes are already counted, so this is the FF directly before the code; breaks at a
    // marker are placed there.
    const std::uint64_t ffPosition = position_ - 2;
    if (code == 0x00) {  // a stuffed FF data byte
        static constexpr std::uint8_t kFf = 0xFF;
        if (!FeedScan(&kFf, 1, ffPosition)) return Reject(true);
        state_ = kEntropy;
        return 0;
    }
    if (code == 0xFF) return 0;  // fill
    if (code >= 0xD0 && code <= 0xD7) {
        // With nextRestart_ at 3 only D3 is accepted: a skipped or repeated number shows that data
        // is missing or foreign.
        if (restartInterval_ != 0 && code != 0xD0 + nextRestart_) return Reject(true);
        if (foreignData_ && restartInterval_ == 0 && !checker_.Active()) return Reject(true);
        if (checker_.Active()) {
            if (checker_.RestartInterval() == 0) {
                // Without a DRI segment no RST belongs inside the scan: one before the last MCU
                // is another file's data (a rejoin into such a tail would otherwise complete).
                const bool whole = checker_.FinishSegment() && checker_.ScanComplete();
                checker_.Deactivate();
                if (!whole) {
                    BreakAt(ffPosition);
                    return Reject(true);
                }
            } else {
                if (!checker_.FinishSegment()) {
                    BreakAt(ffPosition);
                    return Reject(true);
                }
                // After the last MCU the checker stays in its finished state, where further bytes
                // count as padding instead of being decoded.
                if (!checker_.ScanComplete()) checker_.StartNextInterval();
            }
        }
        // The rest of this scan goes unchecked, so a later Reject must not claim to know where it
        // broke.
        if (restartInterval_ == 0) scanCheckEngaged_ = false;
        nextRestart_ = static_cast<std::uint8_t>((nextRestart_ + 1) % 8);
        state_ = kEntropy;
        return 0;
    }
    // Any other marker ends the scan, which must by now have coded all its MCUs. Fewer means the
    // data was cut or replaced, and the break is put at this marker.
    if (checker_.Active()) {
        const bool whole = checker_.FinishSegment() && checker_.ScanComplete();
        checker_.Deactivate();
        if (!whole) {
            BreakAt(ffPosition);
            return Reject(true);
        }
    }
    return OnMarker(code, fileLength);
}

// Works out where announced pictures or a video would end and notes what FeedTrailer must find
// there. A result equal to eoiEnd_ means there is no trailer.
std::uint64_t JpegParser::ComputeEnd() {
    trailerChecks_.clear();
    videoWalk_ = 0;
    std::uint64_t result = eoiEnd_;
    const auto check = [this](std::uint64_t position, const char* bytes, std::uint8_t n) {
        TrailerCheck c;
        c.position = position;
        std::memcpy(c.expected, bytes, n);
        c.count = n;
        trailerChecks_.push_back(c);
    };
    if (mpf_.end > eoiEnd_ &&
        std::all_of(mpf_.starts.begin(), mpf_.starts.end(), [this](std::uint64_t s) { return s >= eoiEnd_; })) {
        // Pictures are only believed if each begins behind the end marker; every start must then
        // show a JPEG signature.
        for (const std::uint64_t s : mpf_.starts) check(s, "\xFF\xD8\xFF", 3);
        result = mpf_.end;
    }
    const std::vector<MotionItem>& items = xmp_.items;
    if (items.size() >= 2) {
        // Item 0 is the picture just parsed, so only its padding counts. With eoiEnd_ 1000,
        // padding 8 and a video of 500 bytes, the video starts at 1008 and the file ends at 1508.
        std::uint64_t cursor = eoiEnd_ + items[0].padding;
        for (std::size_t i = 1; i < items.size(); ++i) {
            // The type of an MP4 box comes after its four size bytes.
            if (items[i].kind == 'v') check(cursor + 4, "ftyp", 4);
            if (items[i].kind == 'j') check(cursor, "\xFF\xD8\xFF", 3);
            // Not advanced past the last item, since its start is needed below.
            if (i + 1 < items.size()) cursor += items[i].padding + items[i].length;
        }
        if (items.back().kind == 'v') videoWalk_ = cursor;
        const std::uint64_t itemsEnd = cursor + items.back().length;
        // The box walk must end exactly at the trailer's end, which it cannot if the pictures
        // reach further than the video.
        if (itemsEnd < result) videoWalk_ = 0;
        if (itemsEnd > result) result = itemsEnd;
    } else if (xmp_.microVideoOffset != 0) {
        // The offset serves as the video's length, starting where the pictures end.
        check(result + 4, "ftyp", 4);
        videoWalk_ = result;
        result += xmp_.microVideoOffset;
    }
    // An announcement beyond the size limit is dropped whole and the file ends at its end marker.
    if (result > maximumSize_) {
        trailerChecks_.clear();
        videoWalk_ = 0;
        result = eoiEnd_;
    }
    return result;
}

// A contradiction never rejects: the picture itself is complete, so the file then ends at eoiEnd_.
// Only a trailer that passes to its last byte is included.
std::uint8_t JpegParser::FeedTrailer(const std::uint8_t* data, std::uint64_t count, std::uint64_t& i,
                                     std::uint64_t* fileLength) {
    const std::uint64_t piece = std::min(count - i, trailerEnd_ - position_);
    const std::uint64_t pieceEnd = position_ + piece;
    for (const TrailerCheck& c : trailerChecks_) {
        for (std::uint8_t k = 0; k < c.count; ++k) {
            // An expected mark may straddle two calls, so each byte is compared in the call whose
            // piece contains it.
            const std::uint64_t at = c.position + k;
            if (at >= position_ && at < pieceEnd && data[i + (at - position_)] != c.expected[k]) {
                return Complete(eoiEnd_, fileLength);
            }
        }
    }
    // The boxes of an embedded video must tile the announced space exactly.
    while (videoWalk_ != 0 && videoWalk_ != trailerEnd_) {
        // videoWalk_ is the start of the current box and boxHeaderCount_ the header bytes
        // collected so far; both survive between calls. Box contents are jumped over: a box at
        // 1000 of size 24 leads to 1024.
        const std::uint64_t needAt = videoWalk_ + boxHeaderCount_;
        if (needAt < position_) return Complete(eoiEnd_, fileLength);
        if (needAt >= pieceEnd) break;
        boxHeader_[boxHeaderCount_++] = data[i + (needAt - position_)];
        const ByteView header(boxHeader_, boxHeaderCount_);
        // A size field of 1 says that the real size follows as 64 bits, making the header 16 bytes
        // long.
        const bool large = boxHeaderCount_ >= 8 && header.LoadU32Be(0) == 1;
        const std::uint32_t needed = large ? 16 : 8;
        if (boxHeaderCount_ < needed) continue;
        const std::uint64_t size = large ? header.LoadU64Be(8) : header.LoadU32Be(0);
        std::uint64_t end = trailerEnd_;
        if (size != 0 || large) {
            // A size below the header's own would stall or misplace the walk, and a larger one
            // than the space left would leave the trailer.
            if (size < needed || size > trailerEnd_ - videoWalk_) return Complete(eoiEnd_, fileLength);
            end = videoWalk_ + size;
        }
        videoWalk_ = end;
        boxHeaderCount_ = 0;
    }
    position_ = pieceEnd;
    i += piece;
    if (position_ < trailerEnd_) return 0;
    // The space ran out inside a box header, so the boxes do not fill it.
    if (videoWalk_ != 0 && videoWalk_ != trailerEnd_) return Complete(eoiEnd_, fileLength);
    return Complete(trailerEnd_, fileLength);
}

// For input that stops before Feed completes: a file with its end marker seen still counts up to
// there, without the unverified trailer.
std::uint64_t JpegParser::Finish(std::uint64_t fed, carve::HeaderMatch& match) {
    if (eoiEnd_ == 0 || fed < eoiEnd_) return 0;
    Describe(match);
    return eoiEnd_;
}

std::uint64_t JpegParser::BreakOffset() const { return hasBreak_ ? breakOffset_ : carve::kNoBreakOffset; }

std::unique_ptr<carve::IFormatParser> JpegParser::Clone() const { return std::make_unique<JpegParser>(*this); }

// The Exif date only fills in a name when none was set before.
void JpegParser::Describe(carve::HeaderMatch& match) {
    if (match.name.empty() && !exif_.empty()) match.name = ExifDateName(exif_.data(), exif_.size());
}

}  // namespace velmora::engine::formats::image
