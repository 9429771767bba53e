#include "engine/formats/image/tiff_file_parser.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/formats/image/tiff_structure.h"

namespace velmora::engine::formats::image {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
constexpr std::uint64_t kPieceSize = kMiB;
constexpr std::uint64_t kTiffFileHeadSize = kMiB;
constexpr std::uint64_t kWindowTrigger = 4 * kMiB;
// A fetch of up to 2 MiB that became ready with the last piece of up to 1 MiB must still be in
// the window after a trim.
constexpr std::uint64_t kWindowKeep = 3 * kMiB;
constexpr std::uint64_t kMaxFetch = 2 * kMiB;
constexpr std::uint64_t kMaxPending = 8192;
constexpr std::uint64_t kMaxVisited = 512;
constexpr std::uint64_t kMaxRanges = 65536;
constexpr std::uint32_t kMaxProcessed = 100000;
constexpr std::uint32_t kMaxIfdEntries = 4096;
constexpr std::uint64_t kOptionalIfdReach = 256 * kMiB;
constexpr std::uint64_t kPairBudgetSlack = 4 * kMiB;
constexpr std::uint64_t kMaxPairElements = kMiB;
constexpr std::uint64_t kValueReach = kMiB;  // out-of-line values count this far past the structure
constexpr std::uint64_t kMaxIfdList = 64;
constexpr std::uint64_t kMaxTextSize = 64;

constexpr std::uint16_t kTagMake = 271;
constexpr std::uint16_t kTagModel = 272;
constexpr std::uint16_t kTagDateTime = 306;
constexpr std::uint16_t kTagDateTimeOriginal = 36867;
constexpr std::uint16_t kTagDateTimeDigitized = 36868;
constexpr std::uint16_t kTagDngVersion = 50706;
constexpr std::uint16_t kTagDngPrivateData = 50740;
constexpr std::uint16_t kTagCompression = 259;
constexpr std::uint16_t kTagJpegInterchange = 513;
constexpr std::uint16_t kTagMakerNote = 37500;
constexpr std::uint16_t kTagPhotoshop = 34377;
// A named picture found a little shorter or longer than the extent the file names for it (a
// writer's padding, a length rounded up) is still that picture.
constexpr std::uint64_t kExtentSlack = 4096;

// Offset and length tags that point at image data, in pairs.
constexpr std::uint16_t kPairTags[4][2] = {{273, 279}, {324, 325}, {513, 514}, {0x7200, 0x7201}};

bool IsIfdPointerTag(std::uint16_t tag) {
    return tag == 330 || tag == 34665 || tag == 34853 || tag == 40965 || tag == kTagDngPrivateData;
}
bool IsIfdPointerType(std::uint16_t type) { return type == 4 || type == 13 || type == 16 || type == 18; }
bool IsTextTag(std::uint16_t tag) {
    return tag == kTagMake || tag == kTagModel || tag == kTagDateTime || tag == kTagDateTimeOriginal ||
           tag == kTagDateTimeDigitized;
}

// [offset, offset + size) lies inside [0, limit), without wrap-around.
bool Within(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
    return offset <= limit && size <= limit - offset;
}

struct WalkValue {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool isInline = false;
    std::uint8_t raw[8] = {};
    std::uint16_t type = 0;
    std::uint64_t count = 0;
};

WalkValue ValueOf(const TiffEntry& e) {
    WalkValue v;
    v.isInline = e.isInline;
    v.offset = e.valueOffset;
    v.size = e.byteSize;
    std::copy(e.raw, e.raw + 8, v.raw);
    v.type = e.type;
    v.count = e.count;
    return v;
}

enum class ItemKind : std::uint8_t { ifdCount, ifdBody, pair, ifdList, text };

// What a stretch of the file named by its structure holds, for Holds.
enum class ExtentKind : std::uint8_t {
    pixels,   // strips or tiles of pixel data (uncompressed or compressed otherwise than JPEG)
    jpeg,     // exactly one JPEG stream: a JPEG interchange pair, a JPEG-compressed strip or tile
    holder,   // a value that frames files of its own: a maker note, DNG private data, an IRB block
    value,    // any other out-of-line value
};

struct Extent {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    ExtentKind kind = ExtentKind::value;
};

// Compressions whose strips and tiles each hold one JPEG stream.
bool IsJpegCompression(std::uint64_t compression) {
    return compression == 6 || compression == 7 || compression == 34892;
}

struct WalkItem {
    ItemKind kind = ItemKind::ifdCount;
    WalkValue first;
    WalkValue second;
    std::uint16_t tag = 0;
    bool required = false;
    // A directory of the main chain (IFD0 and the pages its next pointers lead to), and, for one
    // after IFD0, whether it stands past all that the directories before it named.
    bool main = false;
    bool pointedOnward = false;
    ExtentKind extent = ExtentKind::pixels;  // pairs: what the data they name is
};

}  // namespace

class TiffWalker {
public:
    TiffWalker(const TiffHeader& header, std::uint64_t headerSize, std::uint64_t maxSize)
        : header_(header), headerSize_(headerSize), maxSize_(maxSize) {
        if (headerSize != 0 && headerSize <= maxSize) structuralEnd_ = headerSize;
        started_ = true;
    }

    // `main`: IFD0 or a page its chain of next pointers leads to.
    void QueueIfd(std::uint64_t offset, bool required, bool main = false) {
        const std::uint64_t countSize = header_.bigTiff ? 8 : 2;
        if (offset < headerSize_ || !Within(offset, countSize, maxSize_)) {
            if (required) broken_ = true;
            return;
        }
        if (!required && offset - std::min(offset, std::max(fed_, structuralEnd_)) > kOptionalIfdReach) return;
        if (visited_.size() >= kMaxVisited || std::find(visited_.begin(), visited_.end(), offset) != visited_.end()) {
            return;
        }
        visited_.push_back(offset);
        WalkItem item;
        item.kind = ItemKind::ifdCount;
        item.first.offset = offset;
        item.first.size = countSize;
        item.required = required;
        item.main = main;
        item.pointedOnward = main && !required && offset >= structuralEnd_;
        Push(item);
    }

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* end) {
        for (std::uint64_t at = 0; at < count;) {
            const std::uint64_t n = std::min(kPieceSize, count - at);
            Keep(data + at, n);
            at += n;
            if (!broken_) ProcessReady();
            if (broken_) return kReject;
            const std::uint64_t final = FinalEnd(false);
            if (final != 0) {
                *end = final;
                return kComplete;
            }
        }
        return kMore;
    }

    // The end (see End), with the pad byte after an odd end taken when it is a fed 0x00. `atEnd`:
    // no more bytes will come, so an odd end need not wait for the byte after it.
    [[nodiscard]] std::uint64_t FinalEnd(bool atEnd) const {
        const std::uint64_t end = End();
        if (end == 0 || end % 2 == 0) return end;
        if (fed_ == end) return atEnd ? end : 0;
        const int pad = ByteAt(end);
        return pad == 0 ? end + 1 : end;
    }

    // 0 while broken, before IFD0 was accepted, while items are pending or before the end was fed.
    [[nodiscard]] std::uint64_t End() const {
        if (broken_ || !mainIfdSeen_ || !pending_.empty()) return 0;
        if (endCache_ != changeCount_) {
            const std::uint64_t base = std::max(headerSize_, structuralEnd_);
            std::uint64_t end = base;
            for (const auto& [start, stop] : ranges_) {
                if (stop > end && stop - base <= kValueReach) end = stop;
            }
            endValue_ = end;
            endCache_ = changeCount_;
        }
        return fed_ >= endValue_ ? endValue_ : 0;
    }

    [[nodiscard]] bool AcceptsNestedHeader() const {
        if (boundCache_ != changeCount_) {
            std::uint64_t bound = structuralEnd_;
            for (const WalkItem& item : pending_) {
                for (const WalkValue* v : {&item.first, &item.second}) {
                    if (!v->isInline && v->size != 0 && Within(v->offset, v->size, maxSize_)) {
                        bound = std::max(bound, v->offset + v->size);
                    }
                }
            }
            boundValue_ = bound;
            boundCache_ = changeCount_;
        }
        return !(fed_ >= boundValue_ && End() != 0);
    }

    // The stretch the walker passes over at what it was fed: from the end of the last directory it
    // checked to the next directory it will check, or, with none ahead, to the end of everything
    // the directories name. Nothing in it is looked at (strips, tiles, previews, values); none
    // while the walker is inside a directory it is about to read. What it holds, pixels mostly,
    // is known only once the directories that name it are read (a writer puts them after their
    // strips as often as before): samples, which Holds judges.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const {
        if (broken_ || !started_) return {};
        std::uint64_t until = kAllOnes;
        for (const WalkItem& item : pending_) {
            if (item.kind != ItemKind::ifdCount && item.kind != ItemKind::ifdBody) continue;
            if (item.first.offset <= fed_) return {};
            until = std::min(until, item.first.offset);
        }
        if (until == kAllOnes) until = KnownEnd();
        if (until <= fed_) return {};
        return {std::max(headerSize_, vouched_), until, true, false, true};
    }

    // Up to the end of the last directory read that passed its checks: a directory whose entry
    // count and field types hold where the file said it stands is the file's own, and so is all
    // before it (the strips, previews and values it or the directories before it named).
    [[nodiscard]] std::uint64_t VouchedUntil() const { return vouched_; }

    // What the file holds at [offset, offset + length), a whole file found in a stretch it passed
    // over: exactly a picture or value its directories name is its own (a preview, a thumbnail, a
    // JPEG strip, a JpgFromRaw value); a file inside a maker note or another block that frames
    // files of its own is framed by that entry's stated size; strips of pixels hold nothing.
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length) const {
        const std::uint64_t end = offset + std::min(length, kAllOnes - offset);
        const auto near = [end](std::uint64_t stated) {
            return end <= stated ? stated - end <= kExtentSlack : end - stated <= kExtentSlack;
        };
        for (const Extent& e : extents_) {
            if (e.kind != ExtentKind::pixels && e.start == offset && near(e.end)) return carve::Holding::yes;
        }
        for (const auto& [start, stop] : ranges_) {
            if (start == offset && near(stop)) return carve::Holding::yes;
        }
        bool inPixels = false;
        for (const Extent& e : extents_) {
            if (offset < e.start || offset >= e.end) continue;
            if (e.kind == ExtentKind::holder && end <= e.end) return carve::Holding::yes;
            if (e.kind == ExtentKind::pixels) {
                inPixels = true;
            } else if (e.kind != ExtentKind::holder) {
                // A picture or value another directory names over the same bytes.
                return carve::Holding::maybe;
            }
        }
        if (inPixels) return carve::Holding::no;
        // Elsewhere (inside a JPEG stream or a value, or where no directory says what lies) the
        // file may hold another: a thumbnail inside a preview, vendor data named by a maker note.
        return carve::Holding::maybe;
    }

    // A page the main chain points at past all that was named before it, where no directory that
    // holds stands: the file went on there and was cut (a writer puts each page's directory after
    // its strips, so a file cut in a page's strips keeps the pages before as a whole file would).
    [[nodiscard]] bool PageLost() const { return pageLost_; }

    [[nodiscard]] bool DngSeen() const { return dngSeen_; }
    [[nodiscard]] const std::string& Make() const { return make_; }
    [[nodiscard]] const std::string& Model() const { return model_; }
    [[nodiscard]] const std::string& DateTime() const { return dateTime_; }
    [[nodiscard]] const std::string& DateTimeOriginal() const { return dateTimeOriginal_; }
    [[nodiscard]] const std::string& DateTimeDigitized() const { return dateTimeDigitized_; }

private:
    void Changed() { ++changeCount_; }

    void Push(const WalkItem& item) {
        if (pending_.size() >= kMaxPending) return;
        pending_.push_back(item);
        Changed();
    }

    // The end of everything the directories read so far name, values near the structure included,
    // and of what the items still waiting will read.
    [[nodiscard]] std::uint64_t KnownEnd() const {
        if (knownCache_ != changeCount_) {
            const std::uint64_t base = std::max(headerSize_, structuralEnd_);
            std::uint64_t end = base;
            for (const auto& [start, stop] : ranges_) {
                if (stop > end && stop - base <= kValueReach) end = stop;
            }
            for (const WalkItem& item : pending_) {
                for (const WalkValue* v : {&item.first, &item.second}) {
                    if (!v->isInline && v->size != 0 && Within(v->offset, v->size, maxSize_)) {
                        end = std::max(end, v->offset + v->size);
                    }
                }
            }
            knownValue_ = end;
            knownCache_ = changeCount_;
        }
        return knownValue_;
    }

    // Strips of pixels that follow each other are kept as one extent; at most kMaxRanges extents.
    void AddExtent(std::uint64_t start, std::uint64_t end, ExtentKind kind) {
        if (kind == ExtentKind::pixels && !extents_.empty() && extents_.back().kind == kind &&
            extents_.back().end == start) {
            extents_.back().end = end;
            return;
        }
        if (extents_.size() < kMaxRanges) extents_.push_back({start, end, kind});
    }

    void RaiseStructuralEnd(std::uint64_t end) {
        if (end > structuralEnd_) {
            structuralEnd_ = end;
            Changed();
        }
    }

    // Keeps the first 1 MiB and the most recent bytes of the candidate.
    void Keep(const std::uint8_t* data, std::uint64_t n) {
        if (head_.size() < kTiffFileHeadSize) head_.insert(head_.end(), data, data + std::min(n, kTiffFileHeadSize - head_.size()));
        window_.insert(window_.end(), data, data + n);
        if (window_.size() > kWindowTrigger) {
            const std::uint64_t drop = window_.size() - kWindowKeep;
            window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(drop));
            windowBase_ += drop;
        }
        fed_ += n;
    }

    // The byte at `offset` when it is still held; -1 otherwise.
    [[nodiscard]] int ByteAt(std::uint64_t offset) const {
        if (offset < head_.size()) return head_[offset];
        if (offset >= windowBase_ && offset - windowBase_ < window_.size()) return window_[offset - windowBase_];
        return -1;
    }

    [[nodiscard]] bool Fed(const WalkValue& v) const { return v.isInline || Within(v.offset, v.size, fed_); }
    [[nodiscard]] bool Held(const WalkValue& v) const {
        if (v.isInline) return true;
        if (Within(v.offset, v.size, head_.size())) return true;
        return v.offset >= windowBase_ && Within(v.offset - windowBase_, v.size, window_.size());
    }
    [[nodiscard]] bool Ready(const WalkItem& item) const {
        return Fed(item.first) && (item.kind != ItemKind::pair || Fed(item.second));
    }
    [[nodiscard]] bool AllHeld(const WalkItem& item) const {
        return Held(item.first) && (item.kind != ItemKind::pair || Held(item.second));
    }

    // The value's bytes, or false when they cannot be had.
    bool Fetch(const WalkValue& v, const std::uint8_t*& bytes, std::uint64_t& length) const {
        if (v.isInline) {
            bytes = v.raw;
            length = std::min<std::uint64_t>(v.size, 8);
            return true;
        }
        if (!Within(v.offset, v.size, fed_) || v.size > kMaxFetch) return false;
        if (Within(v.offset, v.size, head_.size())) {
            bytes = head_.data() + v.offset;
        } else if (v.offset >= windowBase_ && Within(v.offset - windowBase_, v.size, window_.size())) {
            bytes = window_.data() + (v.offset - windowBase_);
        } else {
            return false;
        }
        length = v.size;
        return true;
    }

    void ProcessReady() {
        if (exhausted_) return;
        for (;;) {
            std::vector<WalkItem> taken;
            std::vector<WalkItem> remaining;
            for (WalkItem& item : pending_) (Ready(item) ? taken : remaining).push_back(std::move(item));
            pending_ = std::move(remaining);
            if (taken.empty()) return;
            Changed();
            for (const WalkItem& item : taken) {
                if (++processed_ > kMaxProcessed) {
                    pending_.clear();
                    exhausted_ = true;
                    Changed();
                    return;
                }
                if (AllHeld(item)) {
                    Process(item);
                } else if (item.required) {
                    broken_ = true;
                }
                if (broken_) return;
            }
        }
    }

    void Process(const WalkItem& item) {
        std::uint64_t pairElements = 0;
        if (item.kind == ItemKind::pair) {
            const std::uint64_t budget = fed_ + kPairBudgetSlack;
            if (pairBudgetUsed_ >= budget) return;
            pairElements = std::min({item.first.count, item.second.count, kMaxPairElements, budget - pairBudgetUsed_});
            pairBudgetUsed_ += std::max(item.first.count, item.second.count);
        }
        const std::uint8_t* bytes = nullptr;
        std::uint64_t length = 0;
        if (!Fetch(item.first, bytes, length)) return;
        switch (item.kind) {
            case ItemKind::ifdCount: ReadIfdCount(item, bytes, length); break;
            case ItemKind::ifdBody: ReadIfdBody(item, bytes, length); break;
            case ItemKind::pair: ReadPair(item, bytes, length, pairElements); break;
            case ItemKind::ifdList:
                for (std::uint64_t i = 0; i < std::min(item.first.count, kMaxIfdList); ++i) {
                    QueueIfd(TiffValueAt(bytes, length, item.first.type, i, header_.littleEndian), false);
                }
                break;
            case ItemKind::text: ReadText(item.tag, CleanTiffText(bytes, length)); break;
        }
    }

    void ReadIfdCount(const WalkItem& item, const std::uint8_t* bytes, std::uint64_t length) {
        std::uint64_t count = 0;
        if (header_.bigTiff && length >= 8) {
            count = ReadU64InOrder(bytes, header_.littleEndian);
        } else if (!header_.bigTiff && length >= 2) {
            count = header_.littleEndian ? bytes[0] | bytes[1] << 8 : bytes[0] << 8 | bytes[1];
        }
        const std::uint64_t size = header_.bigTiff ? count * 20 + 16 : count * 12 + 6;
        if (count < 1 || count > kMaxIfdEntries || !Within(item.first.offset, size, maxSize_)) {
            Failed(item);
            return;
        }
        WalkItem body;
        body.kind = ItemKind::ifdBody;
        body.first.offset = item.first.offset;
        body.first.size = size;
        body.required = item.required;
        body.main = item.main;
        body.pointedOnward = item.pointedOnward;
        Push(body);
    }

    // A directory that does not hold where the file said it stands.
    void Failed(const WalkItem& item) {
        if (item.required) broken_ = true;
        if (item.pointedOnward) pageLost_ = true;
    }

    void ReadIfdBody(const WalkItem& item, const std::uint8_t* bytes, std::uint64_t length) {
        std::vector<TiffEntry> entries;
        std::uint64_t next = 0;
        if (!ReadTiffIfd(bytes, length, header_, kMaxIfdEntries, entries, next)) {
            Failed(item);
            return;
        }
        const auto unknown = std::count_if(entries.begin(), entries.end(),
                                           [](const TiffEntry& e) { return TiffTypeSize(e.type) == 0; });
        if (static_cast<std::uint64_t>(unknown) * 4 > entries.size()) {
            Failed(item);
            return;
        }
        if (item.required) {
            mainIfdSeen_ = true;
            Changed();
        }
        if (Within(item.first.offset, item.first.size, maxSize_)) {
            RaiseStructuralEnd(item.first.offset + item.first.size);
            vouched_ = std::max(vouched_, std::min(fed_, item.first.offset + item.first.size));
        }
        // The last entry of each pair tag counts.
        const TiffEntry* pairs[4][2] = {};
        std::uint64_t compression = 1;
        for (const TiffEntry& e : entries) {
            if (e.tag == kTagCompression && e.isInline) {
                compression = TiffValueAt(e.raw, 8, e.type, 0, header_.littleEndian);
            }
        }
        for (const TiffEntry& e : entries) {
            if (e.byteSize == kAllOnes) continue;
            ReadEntry(e);
            for (int p = 0; p < 4; ++p) {
                for (int k = 0; k < 2; ++k) {
                    if (e.tag == kPairTags[p][k]) pairs[p][k] = &e;
                }
            }
        }
        for (const auto& pair : pairs) {
            if (pair[0] == nullptr || pair[1] == nullptr) continue;
            if (pair[0]->byteSize > kMaxFetch || pair[1]->byteSize > kMaxFetch) continue;
            WalkItem p;
            p.kind = ItemKind::pair;
            p.first = ValueOf(*pair[0]);
            p.second = ValueOf(*pair[1]);
            p.tag = pair[0]->tag;
            p.extent = p.tag == kTagJpegInterchange || ((p.tag == 273 || p.tag == 324) && IsJpegCompression(compression))
                           ? ExtentKind::jpeg
                           : ExtentKind::pixels;
            if (QueueableValue(p.first) && QueueableValue(p.second)) Push(p);
        }
        if (next != 0) QueueIfd(next, false, item.main);
    }

    // An out-of-line value is worth queueing only when it lies within the maximum size.
    [[nodiscard]] bool QueueableValue(const WalkValue& v) const {
        return v.isInline || Within(v.offset, v.size, maxSize_);
    }

    void ReadEntry(const TiffEntry& e) {
        if (!e.isInline && e.byteSize > 0 && Within(e.valueOffset, e.byteSize, maxSize_) && ranges_.size() < kMaxRanges) {
            ranges_.emplace_back(e.valueOffset, e.valueOffset + e.byteSize);
            if (e.tag == kTagMakerNote || e.tag == kTagPhotoshop || e.tag == kTagDngPrivateData) {
                AddExtent(e.valueOffset, e.valueOffset + e.byteSize, ExtentKind::holder);
            }
            Changed();
        }
        if (IsTextTag(e.tag) && e.type == 2 && e.byteSize <= kMaxTextSize) {
            WalkItem text;
            text.kind = ItemKind::text;
            text.first = ValueOf(e);
            text.tag = e.tag;
            if (QueueableValue(text.first)) Push(text);
        }
        const bool pointerCount = e.tag == kTagDngPrivateData ? e.count == 1 : e.count > 0;
        if (IsIfdPointerTag(e.tag) && IsIfdPointerType(e.type) && pointerCount) {
            if (e.isInline) {
                const std::uint64_t valueSize = header_.bigTiff ? 8 : 4;
                for (std::uint64_t i = 0; i < e.count; ++i) {
                    QueueIfd(TiffValueAt(e.raw, valueSize, e.type, i, header_.littleEndian), false);
                }
            } else if (e.count <= kMaxIfdList) {
                WalkItem list;
                list.kind = ItemKind::ifdList;
                list.first = ValueOf(e);
                list.tag = e.tag;
                if (QueueableValue(list.first)) Push(list);
            }
        }
        if (e.tag == kTagDngVersion) dngSeen_ = true;
    }

    void ReadPair(const WalkItem& item, const std::uint8_t* offsets, std::uint64_t offsetsLength,
                  std::uint64_t elements) {
        const std::uint8_t* lengths = nullptr;
        std::uint64_t lengthsLength = 0;
        if (!Fetch(item.second, lengths, lengthsLength)) return;
        for (std::uint64_t i = 0; i < elements; ++i) {
            const std::uint64_t o = TiffValueAt(offsets, offsetsLength, item.first.type, i, header_.littleEndian);
            const std::uint64_t l = TiffValueAt(lengths, lengthsLength, item.second.type, i, header_.littleEndian);
            if (o != 0 && l != 0 && Within(o, l, maxSize_)) {
                RaiseStructuralEnd(o + l);
                AddExtent(o, o + l, item.extent);
            }
        }
    }

    void ReadText(std::uint16_t tag, std::string text) {
        std::string* slot = tag == kTagMake                ? &make_
                            : tag == kTagModel             ? &model_
                            : tag == kTagDateTime          ? &dateTime_
                            : tag == kTagDateTimeOriginal  ? &dateTimeOriginal_
                            : tag == kTagDateTimeDigitized ? &dateTimeDigitized_
                                                           : nullptr;
        if (slot != nullptr && slot->empty()) *slot = std::move(text);
    }

    TiffHeader header_;
    std::uint64_t headerSize_;
    std::uint64_t maxSize_;
    std::uint64_t fed_ = 0;
    std::uint64_t structuralEnd_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
    std::vector<Extent> extents_;  // what the pairs and the framing values name, for Holds
    std::uint64_t vouched_ = 0;    // end of the last directory that passed its checks
    bool started_ = false;
    std::vector<std::uint8_t> head_;
    std::vector<std::uint8_t> window_;
    std::uint64_t windowBase_ = 0;
    std::vector<WalkItem> pending_;
    std::vector<std::uint64_t> visited_;
    std::uint32_t processed_ = 0;
    bool exhausted_ = false;
    std::uint64_t pairBudgetUsed_ = 0;
    std::uint64_t changeCount_ = 1;
    mutable std::uint64_t endCache_ = 0;
    mutable std::uint64_t endValue_ = 0;
    mutable std::uint64_t boundCache_ = 0;
    mutable std::uint64_t boundValue_ = 0;
    mutable std::uint64_t knownCache_ = 0;
    mutable std::uint64_t knownValue_ = 0;
    bool broken_ = false;
    bool pageLost_ = false;
    bool mainIfdSeen_ = false;
    bool dngSeen_ = false;
    std::string make_;
    std::string model_;
    std::string dateTime_;
    std::string dateTimeOriginal_;
    std::string dateTimeDigitized_;
};

TiffFileParser::TiffFileParser(std::uint64_t maxSize, bool subtypeNaming)
    : maxSize_(maxSize), subtypeNaming_(subtypeNaming) {}

TiffFileParser::~TiffFileParser() = default;

std::uint8_t TiffFileParser::Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) {
    if (failed_) return kReject;
    if (walker_) {
        const std::uint8_t answer = walker_->Feed(data, count, fileLength);
        if (answer == kReject) failed_ = true;
        return answer;
    }
    const std::uint64_t take = std::min<std::uint64_t>(count, sizeof(header_) - headerCount_);
    std::copy(data, data + take, header_ + headerCount_);
    headerCount_ += take;
    if (headerCount_ < sizeof(header_)) return kMore;

    TiffHeader header;
    std::uint64_t firstIfd = 0;
    std::uint64_t headerSize = 0;
    if (!ParseTiffHeader(header_, sizeof(header_), header, firstIfd, headerSize)) {
        failed_ = true;
        return kReject;
    }
    // Classic TIFF offsets are 32-bit: nothing of the file lies beyond 4 GiB.
    if (!header.bigTiff) maxSize_ = std::min<std::uint64_t>(maxSize_, 0xFFFFFFFF);
    cr2_ = header.littleEndian && !header.bigTiff && header_[8] == 'C' && header_[9] == 'R' && header_[10] == 2;
    walker_ = std::make_unique<TiffWalker>(header, cr2_ ? 16 : headerSize, maxSize_);
    walker_->QueueIfd(firstIfd, true, true);
    if (cr2_) {
        const std::uint64_t rawIfd = ReadU32InOrder(header_ + 12, true);
        if (rawIfd != 0) walker_->QueueIfd(rawIfd, false);
    }
    std::uint8_t answer = walker_->Feed(header_, sizeof(header_), fileLength);
    if (answer == kMore && take < count) answer = walker_->Feed(data + take, count - take, fileLength);
    if (answer == kReject) failed_ = true;
    return answer;
}

std::uint64_t TiffFileParser::Finish(std::uint64_t fed, carve::HeaderMatch& match) {
    if (!walker_ || failed_) return 0;
    const std::uint64_t end = walker_->FinalEnd(true);
    if (end == 0 || fed < end) return 0;
    Describe(match);
    return end;
}

bool TiffFileParser::AcceptsNestedHeader(const carve::detail::ScanHit&) const {
    return !walker_ || walker_->AcceptsNestedHeader();
}

std::uint64_t TiffFileParser::DeclaredSize() const { return walker_ ? walker_->End() : 0; }

carve::UncheckedStretch TiffFileParser::Unchecked() const {
    return walker_ && !failed_ ? walker_->Unchecked() : carve::UncheckedStretch{};
}

std::uint64_t TiffFileParser::VouchedUntil() const { return walker_ ? walker_->VouchedUntil() : 0; }

carve::Holding TiffFileParser::Holds(std::uint64_t offset, std::uint64_t length, carve::FormatCategory) const {
    return walker_ ? walker_->Holds(offset, length) : carve::Holding::maybe;
}

std::uint8_t TiffFileParser::EndConfidence() const {
    return walker_ && walker_->PageLost() ? carve::EndConfidence::kUnverified : carve::EndConfidence::kExact;
}

std::uint64_t TiffFileParser::WalkerEnd() const { return walker_ ? walker_->End() : 0; }

void TiffFileParser::Describe(carve::HeaderMatch& match) {
    if (!walker_) return;
    if (subtypeNaming_ && match.extension.empty()) {
        const bool le = header_[0] == 'I';
        const auto magic = static_cast<std::uint16_t>(le ? header_[2] | header_[3] << 8 : header_[2] << 8 | header_[3]);
        const TiffRawKind kind = ClassifyTiffRaw(cr2_, walker_->DngSeen(), walker_->Make(), walker_->Model(), magic);
        if (kind != TiffRawKind::tif) match.extension = TiffRawKindName(kind);
    }
    if (subtypeNaming_ && !match.extension.empty() && match.extension != "tif") {
        match.category = carve::FormatCategory::camera_raw;
    }
    if (match.name.empty()) {
        for (const std::string* text :
             {&walker_->DateTimeOriginal(), &walker_->DateTimeDigitized(), &walker_->DateTime()}) {
            match.name = DateTextToImgName(text->data(), text->size());
            if (!match.name.empty()) break;
        }
    }
}

}  // namespace velmora::engine::formats::image
