/*
 * Finds where a file made of ISO base media boxes ends by walking its top-level boxes as the bytes
 * arrive in pieces. Feed gathers a header byte by byte, OnHeader judges it and sets the box's end,
 * the payload then passes in runs, and EndBox hands over what was captured. A box that does not
 * belong ends the file where it starts, provided IsComplete agrees. Feed and Finish repeat a
 * verdict once it is reached. The free functions at the top check a header or an ftyp box held in
 * memory and share no state with the parser.
 */
#include "engine/formats/image/bmff_parser.h"

#include <algorithm>

#include "engine/base/byte_view.h"

namespace velmora::engine::formats::image {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint32_t kFtyp = FourCc("ftyp");

bool IsBrandChar(std::uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
}

}  // namespace

// A 32-bit size of 1 means the real size is in the next eight bytes. Size 0 passes and is stored
// as 0, so the caller must handle it; 2 to 7 are refused as smaller than the header. The header
// may be partly filled when this returns false.
bool ReadBoxHeader(const std::uint8_t* bytes, std::uint64_t length, BoxHeader& header) {
    const ByteView v(bytes, length);
    if (length < 8) return false;
    const std::uint32_t size32 = v.LoadU32Be(0);
    header.type = v.LoadU32Be(4);
    if (size32 != 1) {
        header.size = size32;
        header.headerSize = 8;
        return size32 == 0 || size32 >= 8;
    }
    if (length < 16) return false;
    header.size = v.LoadU64Be(8);
    header.headerSize = 16;
    return header.size >= 16;
}

bool IsBrandCode(std::uint32_t code) {
    for (int shift = 0; shift < 32; shift += 8) {
        if (!IsBrandChar(static_cast<std::uint8_t>(code >> shift))) return false;
    }
    return true;
}

bool ParseFtyp(const std::uint8_t* window, std::uint64_t length, FtypInfo& ftyp) {
    const ByteView v(window, length);
    if (length < 16 || v.LoadU32Be(4) != kFtyp) return false;
    const std::uint64_t size = v.LoadU32Be(0);
    // The multiple of 4 and the bound by the window keep each brand read below inside both box and
    // window.
    if (size < 16 || size > 4096 || size % 4 != 0 || size > length) return false;
    ftyp = FtypInfo{};
    ftyp.size = size;
    ftyp.major = v.LoadU32Be(8);
    if (!IsBrandCode(ftyp.major)) return false;
    // Bytes 12 to 15 are passed over. With size 24 the brands are read at 16 and 20; with size 16
    // the list stays empty.
    for (std::uint64_t at = 16; at < size; at += 4) {
        const std::uint32_t brand = v.LoadU32Be(at);
        if (!IsBrandCode(brand)) return false;
        ftyp.compatible.push_back(brand);
    }
    return true;
}

void BmffParser::AddItemWindow(std::uint64_t start, std::uint64_t size) {
    ItemWindow w;
    w.start = start;
    w.size = size;
    windows_.push_back(std::move(w));
}

std::uint8_t BmffParser::Fail() {
    failed_ = true;
    return kReject;
}

std::uint8_t BmffParser::EndAt(std::uint64_t end, std::uint64_t* fileLength) {
    if (!IsComplete(end)) return Fail();
    result_ = end;
    *fileLength = end;
    return kComplete;
}

// Must run before position_ moves past the bytes, since position_ is taken as the file offset of
// data[0]. Window from 100, position 96, count 8: four bytes are skipped and four taken, and the
// next call goes on at 104.
void BmffParser::OfferToWindows(const std::uint8_t* data, std::uint64_t count) {
    for (ItemWindow& w : windows_) {
        if (w.done) continue;
        const std::uint64_t next = w.start + w.bytes.size();
        if (next < position_) {
            w.done = true;  // its bytes went by unseen
            continue;
        }
        if (next - position_ >= count) continue;
        const std::uint64_t skip = next - position_;
        const std::uint64_t take = std::min(count - skip, w.size - w.bytes.size());
        w.bytes.insert(w.bytes.end(), data + skip, data + skip + take);
        if (w.bytes.size() == w.size) {
            w.done = true;
            OnItemData(w.start, w.bytes);
        }
    }
}

std::uint8_t BmffParser::Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) {
    if (failed_) return kReject;
    if (result_ != 0) {
        *fileLength = result_;
        return kComplete;
    }
    std::uint64_t i = 0;
    while (i < count) {
        if (!inPayload_) {
            if (headerCount_ == 0) boxStart_ = position_;
            // Windows are given in file offsets regardless of box borders, so header bytes are
            // offered too.
            OfferToWindows(data + i, 1);
            header_[headerCount_++] = data[i++];
            ++position_;
            if (headerCount_ == headerNeeded_) {
                const std::uint8_t answer = OnHeader(fileLength);
                if (answer != kMore) return answer;
            }
        } else {
            const std::uint64_t n = std::min(count - i, boxEnd_ - position_);
            if (captured_.size() < captureLimit_) {
                const std::uint64_t keep = std::min(n, captureLimit_ - captured_.size());
                captured_.insert(captured_.end(), data + i, data + i + keep);
            }
            OfferToWindows(data + i, n);
            position_ += n;
            i += n;
        }
        // Tested after a header as well: a box without payload ends at once, otherwise the next
        // run would be 0 bytes long and the loop would never advance.
        if (inPayload_ && position_ == boxEnd_) {
            const std::uint8_t answer = EndBox(fileLength);
            if (answer != kMore) return answer;
        }
    }
    return kMore;
}

std::uint8_t BmffParser::OnHeader(std::uint64_t* fileLength) {
    const ByteView h(header_, headerCount_);
    const std::uint32_t size32 = h.LoadU32Be(0);
    if (headerCount_ == 8) {
        const std::uint32_t type = h.LoadU32Be(4);
        // A second ftyp does not continue this file, so it ends it like an unknown type.
        const bool fits = boxesDone_ == 0 ? type == kFtyp : type != kFtyp && IsKnownTopBox(type);
        if (!fits) return EndAt(boxStart_, fileLength);
        boxType_ = type;
        if (size32 == 1) {
            headerNeeded_ = 16;
            return kMore;
        }
    }
    std::uint64_t size = headerCount_ == 16 ? h.LoadU64Be(8) : size32;
    if (headerCount_ == 8 && size32 == 0) {
        const std::uint64_t end = OpenEndedBoxEnd(boxStart_, headerCount_);
        if (end <= boxStart_ + headerCount_) return Fail();
        openEnded_ = true;
        size = end - boxStart_;
    }
    // Subtracting avoids the overflow that adding a huge 64-bit size to boxStart_ could cause.
    if (size < headerCount_ || boxStart_ > maxSize_ || size > maxSize_ - boxStart_) return EndAt(boxStart_, fileLength);
    // A box of a listed type and a size that fits, where the box before said it would end: that
    // box was the file's own, its payload passed over included.
    if (boxesDone_ > 0) vouched_ = boxStart_;
    boxEnd_ = boxStart_ + size;
    inPayload_ = true;
    captureLimit_ = CaptureLimit(boxType_, headerCount_);
    captured_.clear();
    return kMore;
}

std::uint8_t BmffParser::EndBox(std::uint64_t* fileLength) {
    ++boxesDone_;
    inPayload_ = false;
    OnBox(boxType_, boxStart_, boxEnd_ - boxStart_, captured_);
    captured_.clear();
    captured_.shrink_to_fit();
    headerCount_ = 0;
    headerNeeded_ = 8;
    // A box of size 0 is the file's last, so nothing after it is read.
    if (openEnded_) return EndAt(position_, fileLength);
    return kMore;
}

std::uint64_t BmffParser::Finish(std::uint64_t fed, carve::HeaderMatch& match) {
    if (failed_) return 0;
    if (result_ != 0) {
        FillDescription(match);
        return result_;
    }
    if (inPayload_ || boxesDone_ == 0) return 0;
    // An unfinished header is left out: three bytes after a box ending at 5000 still give 5000.
    const std::uint64_t end = headerCount_ != 0 ? boxStart_ : position_;
    if (end > fed || !IsComplete(end)) return 0;
    FillDescription(match);
    return end;
}

carve::UncheckedStretch BmffParser::Unchecked() const {
    if (failed_ || result_ != 0 || !inPayload_) return {};
    const std::uint64_t payloadStart = boxStart_ + headerCount_;
    // Captured payload is not part of the stretch. Box at 1000, header 8, limit 100: it starts at
    // 1108, and is reported once position_ gets there.
    const std::uint64_t from = payloadStart + std::min(captureLimit_, boxEnd_ - payloadStart);
    if (from >= boxEnd_ || position_ < from) return {};
    return {from, boxEnd_};
}

// Gives a size only exactly between two boxes, where the bytes so far could be a whole file.
std::uint64_t BmffParser::DeclaredSize() const {
    if (failed_ || inPayload_ || boxesDone_ == 0 || headerCount_ != 0) return 0;
    return IsComplete(position_) ? position_ : 0;
}

}  // namespace velmora::engine::formats::image
