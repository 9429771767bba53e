/*
 * Walks a PDF to find where the document ends. Feed passes bytes to Step, which picks a handler by
 * mode_: top-level text, comments, strings, stream data, the bytes due after a stream, or those
 * after an end marker. Top-level bytes enter a sliding window in which DetectKeyword finds the
 * keywords and names that open and close objects, start streams and feed the cross-reference
 * check. A "%%EOF" close behind "startxref" sets end_, and reading goes on past it if an update
 * follows. position_ counts consumed bytes; bytes held for a later decision stay out of it until
 * matched or replayed.
 */
#include "engine/formats/document/pdf_parser.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/formats/document/pdf_text.h"
#include "engine/formats/metadata_text.h"

namespace velmora::engine::formats::pdf {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kTokenGap = 0x40000;       // top-level bytes allowed without a structural token
constexpr std::uint32_t kZeroRunLimit = 512;       // NUL bytes in a row that end the candidate
constexpr std::uint64_t kSearchLimit = 0x10000000; // stream bytes searched for "endstream"
// Measured from the end of the "startxref" keyword to the end of "%%EOF"; a marker further away is
// read as an ordinary comment.
constexpr std::uint64_t kEofAfterStartxref = 1024;
// Bytes kept of a title or creator string, still escaped or in hex; the rest of a longer string is
// read past but not kept.
constexpr std::size_t kCaptureLimit = 1024;
constexpr std::size_t kLengthTextLimit = 32;
constexpr std::size_t kMetadataLimit = 0x4000;
constexpr std::size_t kLookaheadBlanks = 32;
constexpr std::size_t kLookaheadComment = 256;  // bytes of one comment line after a marker
constexpr std::size_t kMaxStreamsKept = 65536;  // stream extents kept to answer Holds
constexpr char kEndstream[] = "endstream";
constexpr std::size_t kEndstreamLength = 9;
// Longest proper border of each prefix of "endstream": only "endstre" ends as it begins.
constexpr std::uint8_t kEndstreamBorder[kEndstreamLength] = {0, 0, 0, 0, 0, 0, 1, 0, 0};

bool IsWhite(std::uint8_t b) { return b == 0 || b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' '; }
bool IsDelimiter(std::uint8_t b) {
    return b == '(' || b == ')' || b == '<' || b == '>' || b == '[' || b == ']' || b == '{' || b == '}' || b == '/' ||
           b == '%';
}
bool IsDigit(std::uint8_t b) { return b >= '0' && b <= '9'; }
bool IsHexDigit(std::uint8_t b) { return IsDigit(b) || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F'); }
// White space between an end-of-file marker and an update (NUL is not among it).
bool IsLineBlank(std::uint8_t b) { return b == ' ' || b == '\t' || b == '\r' || b == '\n' || b == '\f'; }

// kPartial means the bytes so far fit but run out before a decision; AfterEofByte then waits for
// one more and matches again from the start.
enum class Prefix : std::uint8_t { kFails, kPartial, kMatches };

// "xref" followed by white space or a delimiter.
Prefix MatchXref(const std::uint8_t* p, std::size_t n) {
    static constexpr char kXref[] = "xref";
    for (std::size_t i = 0; i < n && i < 4; ++i) {
        if (p[i] != static_cast<std::uint8_t>(kXref[i])) return Prefix::kFails;
    }
    // The fifth byte must show that the word ends: "xref" alone is partial, "xref" with a line
    // feed matches, "xrefs" fails.
    if (n <= 4) return Prefix::kPartial;
    return IsWhite(p[4]) || IsDelimiter(p[4]) ? Prefix::kMatches : Prefix::kFails;
}

// An indirect-object header: 1-10 digits, 1-4 of space, CR or LF, 1-10 digits, 1-4 of them, "obj".
Prefix MatchObjectHeader(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    // Parts 0 and 2 are digits, parts 1 and 3 blanks: "12 0 obj" passes runs of 2, 1, 1 and 1
    // before the letters are compared.
    for (int part = 0; part < 4; ++part) {
        const bool digits = part % 2 == 0;
        const std::size_t most = digits ? 10 : 4;
        std::size_t run = 0;
        while (i < n && run < most && (digits ? IsDigit(p[i]) : (p[i] == ' ' || p[i] == '\r' || p[i] == '\n'))) {
            ++i;
            ++run;
        }
        // Tested before the empty and overlong runs: with no byte left the run may still grow, and
        // the overlong test reads p[i].
        if (i == n) return Prefix::kPartial;
        if (run == 0) return Prefix::kFails;
        const bool overlong = digits ? IsDigit(p[i]) : (p[i] == ' ' || p[i] == '\r' || p[i] == '\n');
        if (overlong) return Prefix::kFails;
    }
    static constexpr char kObj[] = "obj";
    for (std::size_t k = 0; k < 3; ++k, ++i) {
        if (i == n) return Prefix::kPartial;
        if (p[i] != static_cast<std::uint8_t>(kObj[k])) return Prefix::kFails;
    }
    return Prefix::kMatches;
}

}  // namespace

// The first final answer is kept, and later calls repeat it without reading their data. Replayed
// bytes are taken ahead of the chunk, so held bytes keep their place in the document.
std::uint8_t PdfParser::Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) {
    if (answered_ == kComplete) {
        *fileLength = end_;
        return kComplete;
    }
    if (answered_ == kReject) return kReject;
    std::uint64_t i = 0;
    for (;;) {
        Verdict verdict = kGoOn;
        if (replayIndex_ < replay_.size()) {
            const std::uint8_t b = replay_[replayIndex_++];
            // Emptied before Step sees the last byte, since Step may refill the buffer through
            // Replay; clearing it afterwards would throw the new bytes away.
            if (replayIndex_ == replay_.size()) {
                replay_.clear();
                replayIndex_ = 0;
            }
            verdict = Step(b);
        } else if (i < count) {
            if (mode_ == kCounted) {
                // Stream data of a declared length is skipped without being looked at.
                const std::uint64_t n = std::min(streamLeft_, count - i);
                if (foreign_ && CheckStreamData(data + i, n) == kRefuse) {
                    answered_ = kReject;
                    return kReject;
                }
                CaptureXmp(data + i, n);
                position_ += n;
                streamLeft_ -= n;
                i += n;
                // A chunk may end inside the data: with 5000 bytes declared and 3000 at hand, 2000
                // stay in streamLeft_ and the next call goes on in the same mode.
                if (streamLeft_ == 0) mode_ = kCountedEnd;
                continue;
            }
            if (mode_ == kSearch && !foreign_ && endstreamProgress_ == 0) {
                // Searched for "endstream": bytes up to the next 'e' leave the search where it is,
                // and are passed at once (a cut stream is searched through up to 256 MiB of what
                // follows it, byte by byte about five times slower). The byte that reaches the
                // search's limit is still stepped.
                const std::uint64_t room = streamStart_ + kSearchLimit - std::min(position_, streamStart_ + kSearchLimit);
                const std::uint64_t most = std::min(count - i, room);
                const void* e = std::memchr(data + i, kEndstream[0], static_cast<std::size_t>(most));
                const std::uint64_t n = e == nullptr ? most : static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(e) - (data + i));
                // n is 0 when the next byte is an 'e' or the limit is reached; both fall through
                // to Step, which advances the match or stops.
                if (n > 0) {
                    CaptureXmp(data + i, n);
                    position_ += n;
                    i += n;
                    continue;
                }
            }
            verdict = Step(data[i++]);
        } else {
            return kMore;
        }
        if (verdict == kDone) {
            answered_ = kComplete;
            *fileLength = end_;
            return kComplete;
        }
        if (verdict == kRefuse) {
            answered_ = kReject;
            return kReject;
        }
    }
}

// Returns the end of the last accepted marker, not position_: what was read after it counts only
// once a further marker closes it. Without a marker the result is 0.
std::uint64_t PdfParser::Finish(std::uint64_t, carve::HeaderMatch& match) {
    if (end_ == 0) return 0;
    Describe(match);
    return end_;
}

void PdfParser::Describe(carve::HeaderMatch& match) {
    std::wstring name;
    // An encrypted file's information strings are ciphertext; its XMP packet may be in the clear.
    if (!encrypted_) name = NormalizeTitle(informationTitle_);
    // The XMP title serves when the information title is missing, normalizes to nothing or was
    // passed over because of encryption.
    if (name.empty() && !xmpTitle_.empty()) name = NormalizeTitle(xmpTitle_);
    if (!name.empty()) match.name = name;
    if (illustrator_) match.extension = "ai";
    if (encrypted_) match.flags |= carve::kMatchProtected;
}

PdfParser::Verdict PdfParser::Step(std::uint8_t b) {
    switch (mode_) {
        // These four modes share CheckLimits, so a string or comment that never closes still runs
        // into the token gap. It also counts the byte, so their handlers see position_ just past
        // b.
        case kTop:
        case kComment:
        case kLiteral:
        case kHex: {
            if (const Verdict v = CheckLimits(b); v != kGoOn) return v;
            if (mode_ == kTop) return TopLevel(b);
            if (mode_ == kComment) return CommentByte(b);
            if (mode_ == kLiteral) {
                LiteralByte(b);
                return kGoOn;
            }
            return HexByte(b);
        }
        case kCounted:
            if (foreign_ && CheckStreamData(&b, 1) == kRefuse) return kRefuse;
            ++position_;
            CaptureXmp(&b, 1);
            if (--streamLeft_ == 0) mode_ = kCountedEnd;
            return kGoOn;
        case kCountedEnd:
            return CountedEndByte(b);
        case kSearch:
            return SearchByte(b);
        case kAfterEof:
            return AfterEofByte(b);
    }
    return kRefuse;
}

PdfParser::Verdict PdfParser::CheckLimits(std::uint8_t b) {
    ++position_;
    zeroRun_ = b == 0 ? zeroRun_ + 1 : 0;
    // With the last token at 1000, position_ may reach 263144; one byte more stops the candidate.
    if (position_ - lastToken_ > kTokenGap || zeroRun_ >= kZeroRunLimit) return Stop();
    return kGoOn;
}

PdfParser::Verdict PdfParser::TopLevel(std::uint8_t b) {
    // Outside strings, streams and comments a PDF is text (NUL counts as white space).
    if (foreign_ && b != 0 && !IsWhite(b) && (b < 0x20 || b >= 0x7F)) return Break(position_ - 1);
    if (readingStartxref_) {
        if (const Verdict v = StartxrefByte(b); v != kGoOn) return v;
    }
    // Fed before DetectKeyword runs, so the 'f' that completes "xref" and opens the table is not
    // itself taken for a free entry's type.
    if (xref_.InTable()) xref_.TableByte(b);
    // A '<' is settled by the byte after it: a second '<' opens a dictionary, anything else is
    // tried as a hex string. savedValueKind_ carries the key's kind across, because the '<'
    // already cleared valueKind_.
    if (afterLessThan_) {
        afterLessThan_ = false;
        if (b == '<') {  // a dictionary opens
            PushWindow(b);
            return kGoOn;
        }
        mode_ = kHex;
        captureKind_ = savedValueKind_ == 2 || savedValueKind_ == 3 ? savedValueKind_ : 0;
        capture_.clear();
        captureHex_ = true;
        return HexByte(b);
    }
    const bool blank = IsWhite(b);
    // A name takes effect only when the next byte shows that it ended, so "/Length1" does not
    // count as "/Length". That same byte is then handled below, which lets "/Title(" start a
    // captured string at once.
    if (pending_ != 0) {
        if (blank || IsDelimiter(b)) {
            switch (pending_) {
                case 1:
                    collectingLength_ = true;
                    lengthText_.clear();
                    break;
                case 2: valueKind_ = 2; break;
                case 3:
                    valueKind_ = 3;
                    informationKeys_ = true;
                    break;
                case 4: informationKeys_ = true; break;
                case 5: metadataSeen_ = true; break;
                case 6: xmlSeen_ = true; break;
                case 7: filterSeen_ = true; break;
                case 8: encrypted_ = true; break;
                case 9:
                    if (inObject_) xref_.XrefStream(objectStart_);
                    break;
                default: break;
            }
        }
        pending_ = 0;
    }
    // The kind lasts over blanks but not past the first other byte, so a string is captured only
    // when it directly follows its key. The copy lets '(' and '<' still see the kind that they
    // clear.
    const std::uint8_t kindBefore = valueKind_;
    if (!blank) valueKind_ = 0;
    if (collectingLength_) {
        // Gathers text such as "45" or "10 0 R"; the first other byte, such as '/' or '>', ends
        // it.
        if (IsDigit(b) || blank || b == 'R') {
            if (lengthText_.size() < kLengthTextLimit) lengthText_.push_back(static_cast<char>(b));
        } else {
            EndLengthText();
        }
    }
    PushWindow(b);
    if (b == '%') {
        mode_ = kComment;
        commentHead_[0] = '%';
        commentCount_ = 1;
        return kGoOn;
    }
    if (b == '(') {
        mode_ = kLiteral;
        stringDepth_ = 1;
        escape_ = false;
        literalTail_ = 0;
        captureKind_ = kindBefore == 2 || kindBefore == 3 ? kindBefore : 0;
        capture_.clear();
        captureHex_ = false;
        return kGoOn;
    }
    if (b == '<') {
        afterLessThan_ = true;
        savedValueKind_ = kindBefore;
        return kGoOn;
    }
    DetectKeyword();
    return kGoOn;
}

// Called after a byte has entered the window, and switches on that byte to compare just the words
// that can end in it. Names that need their end confirmed go to pending_, while keywords act at
// once.
void PdfParser::DetectKeyword() {
    switch (window_[window_.size() - 1]) {
        case '\n':
            // Data begins after LF or CR LF; a lone CR does not start a stream. DelimiterBefore
            // keeps the tail of "endstream" from starting one.
            if ((WindowEndsWith("stream\n") && DelimiterBefore(7)) ||
                (WindowEndsWith("stream\r\n") && DelimiterBefore(8))) {
                StartStream();
            }
            break;
        case 'L':
            if (WindowEndsWith("/XML")) pending_ = 6;
            break;
        case 'a':
            if (WindowEndsWith("/Metadata")) pending_ = 5;
            // Set without waiting for the name to end, so longer names that begin this way, such
            // as "/AIPrivateData1", count too.
            if (WindowEndsWith("/AIPrivateData")) illustrator_ = true;
            break;
        case 'e':
            if (EndsWithFirstFilter("/FlateDecode")) firstFilter_ = StreamCheck::Filter::flate;
            if (EndsWithFirstFilter("/DCTDecode")) firstFilter_ = StreamCheck::Filter::dct;
            DetectFirstData();
            if (WindowEndsWith("/Title")) pending_ = 2;
            if (WindowEndsWith("/CreationDate") || WindowEndsWith("/ModDate")) pending_ = 4;
            break;
        case 'r':
            if (WindowEndsWith("/Producer") || WindowEndsWith("/Author")) pending_ = 4;
            if (WindowEndsWith("/Creator")) pending_ = 3;
            if (WindowEndsWith("/Filter")) pending_ = 7;
            if (WindowEndsWith("trailer") && DelimiterBefore(7)) {
                lastToken_ = position_;
                inObject_ = false;
                xref_.EndTable();
            }
            break;
        case 't':
            if (WindowEndsWith("/Encrypt")) pending_ = 8;
            break;
        case 'h':
            if (WindowEndsWith("/Length")) pending_ = 1;
            break;
        case 'f':
            if (WindowEndsWith("startxref") && DelimiterBefore(9)) {
                // position_ already includes the 'f': a keyword beginning at 5000 gives startxref_
                // 5009, from which the distance to "%%EOF" is measured, and startxrefKeyword_
                // 5000.
                startxref_ = position_;
                lastToken_ = position_;
                readingStartxref_ = true;
                startxrefKeyword_ = position_ - 9;
                startxrefValue_ = 0;
                startxrefDigits_ = 0;
            } else if (WindowEndsWith("xref") && DelimiterBefore(4)) {
                lastToken_ = position_;
                xref_.XrefKeyword(position_ - 4);
            } else if (WindowEndsWith("/XRef")) {
                pending_ = 9;
            }
            break;
        case 'j':
            if (WindowEndsWith("endobj") && DelimiterBefore(6)) {
                EndObject();
                lastToken_ = position_;
            } else if (WindowEndsWith("obj") && windowCount_ >= 5 && IsWhite(window_[window_.size() - 4]) &&
                       IsDigit(window_[window_.size() - 5])) {
                NewObject();
                RecordObjectHeader();
            }
            break;
        default:
            break;
    }
}

// The number after "startxref", checked against where the sections really stand once it ends.
PdfParser::Verdict PdfParser::StartxrefByte(std::uint8_t b) {
    // Nineteen digits always fit in 64 bits. Leading blanks are passed over, and the first byte
    // after the digits triggers the check, so its result is ready when "%%EOF" arrives.
    if (IsDigit(b) && startxrefDigits_ < 19) {
        startxrefValue_ = startxrefValue_ * 10 + (b - '0');
        ++startxrefDigits_;
        return kGoOn;
    }
    if (IsWhite(b) && startxrefDigits_ == 0) return kGoOn;
    readingStartxref_ = false;
    if (startxrefDigits_ == 0) return kGoOn;
    std::uint64_t breakAt = 0;
    const CrossReferenceCheck::Verdict verdict = xref_.Startxref(startxrefValue_, startxrefKeyword_, breakAt);
    // A trailer naming the offset where its cross-reference section stands, whose every entry
    // names where its object stands: the file's own layout, checked up to here.
    placesChecked_ = verdict == CrossReferenceCheck::Verdict::consistent && startxrefValue_ != 0;
    switch (verdict) {
        case CrossReferenceCheck::Verdict::consistent: return kGoOn;
        case CrossReferenceCheck::Verdict::doubtful:
            doubtful_ = true;
            return kGoOn;
        case CrossReferenceCheck::Verdict::broken:
            breakOffset_ = breakAt;
            return kRefuse;
    }
    return kGoOn;
}

// "num gen obj" just completed in the window: where the header began, and its number.
void PdfParser::RecordObjectHeader() {
    // Walks backwards from the blank before "obj": over blanks, the generation, blanks and then
    // the number. In "12 0 obj" it passes "0" and stops at the "1" of "12", which is where the
    // header begins.
    std::size_t k = window_.size() - 4;  // the blank before "obj"
    const std::size_t first = window_.size() - windowCount_;
    while (k > first && IsWhite(window_[k - 1])) --k;
    while (k > first && IsDigit(window_[k - 1])) --k;  // generation
    const std::size_t afterNumber = k;
    while (k > first && IsWhite(window_[k - 1])) --k;
    if (k == afterNumber) return;
    const std::size_t numberEnd = k;
    while (k > first && IsDigit(window_[k - 1])) --k;
    // A number touching the left edge of the known window may have lost digits, as "12 0 obj"
    // would look like "2 0 obj", so it is not recorded.
    if (k == numberEnd || k == first || numberEnd - k > 10) return;  // the whole header must be seen
    std::uint64_t number = 0;
    for (std::size_t i = k; i < numberEnd; ++i) number = number * 10 + (window_[i] - '0');
    if (number > 0xFFFFFFFFu) return;
    // window_.size() - k is the header's length up to the 'j' just read: eight bytes for "12 0
    // obj", so position_ 108 puts its start at 100.
    objectStart_ = position_ - (window_.size() - k);
    xref_.ObjectHeader(static_cast<std::uint32_t>(number), objectStart_);
}

PdfParser::Verdict PdfParser::CommentByte(std::uint8_t b) {
    if (b == '\r' || b == '\n') {
        // The comment's text never enters the window, but its line end does, so a keyword on the
        // next line finds white space before it.
        mode_ = kTop;
        PushWindow(b);
        return kGoOn;
    }
    if (commentCount_ >= commentHead_.size()) return kGoOn;
    commentHead_[commentCount_++] = b;
    // Decided on the byte that fills commentHead_, without waiting for the line to end. A "%%EOF"
    // with no "startxref" before it is ignored.
    if (commentCount_ == commentHead_.size() && std::memcmp(commentHead_.data(), "%%EOF", 5) == 0 && startxref_ != 0 &&
        position_ - startxref_ <= kEofAfterStartxref) {
        end_ = position_;
        lastToken_ = position_;
        firstPageEnd_ = startxrefValue_ == 0;
        // Vouched for only when the last numbered "startxref" agreed with the layout and nothing
        // earlier made the file doubtful; vouched_ never moves back.
        if (placesChecked_ && !doubtful_) vouched_ = std::max(vouched_, end_);
        mode_ = kAfterEof;
        lineEnd_ = 0;
        lookahead_.clear();
    }
    return kGoOn;
}

void PdfParser::LiteralByte(std::uint8_t b) {
    // A string that runs on over a line holding "endobj" was no string: the bytes were foreign
    // (a fragment carved through) and the document resumes at that line.
    literalTail_ = literalTail_ << 8 | b;
    // The mask keeps the last seven bytes, a line feed or carriage return followed by "endobj".
    if ((literalTail_ & 0xFFFFFFFFFFFFFFull) == 0x0A656E646F626Aull ||
        (literalTail_ & 0xFFFFFFFFFFFFFFull) == 0x0D656E646F626Aull) {
        literalTail_ = 0;
        captureKind_ = 0;
        capture_.clear();
        stringDepth_ = 0;
        escape_ = false;
        mode_ = kTop;
        // Blanks stand for the bytes left behind, so the next keyword finds white space before it
        // and cannot join up with text from before the string.
        window_.fill(' ');
        windowCount_ = window_.size();
        EndObject();
        lastToken_ = position_;
        return;
    }
    // Kept raw, backslashes included, as decoding waits until the object ends. In "(a(b)c)" the
    // inner parentheses are kept and only the closing one is taken off again, provided the limit
    // let it in.
    const bool appended = captureKind_ != 0 && capture_.size() < kCaptureLimit;
    if (appended) capture_.push_back(static_cast<char>(b));
    if (escape_) {
        escape_ = false;
        return;
    }
    if (b == '\\') {
        escape_ = true;
    } else if (b == '(') {
        ++stringDepth_;
    } else if (b == ')' && --stringDepth_ == 0) {
        if (appended) capture_.pop_back();
        StoreCapture();
        mode_ = kTop;
        PushWindow(b);
    }
}

PdfParser::Verdict PdfParser::HexByte(std::uint8_t b) {
    if (IsHexDigit(b) || IsWhite(b)) {
        if (captureKind_ != 0 && capture_.size() < kCaptureLimit) capture_.push_back(static_cast<char>(b));
        return kGoOn;
    }
    if (b == '>') {
        StoreCapture();
        mode_ = kTop;
        PushWindow(b);
        return kGoOn;
    }
    // Not a hex string after all. The byte goes straight to TopLevel rather than through Step,
    // because CheckLimits has already counted it.
    captureKind_ = 0;
    capture_.clear();
    mode_ = kTop;
    return TopLevel(b);
}

PdfParser::Verdict PdfParser::CountedEndByte(std::uint8_t b) {
    // Held bytes count towards the position only once matched or read again.
    static constexpr std::string_view kForms[4] = {"endstream", "\nendstream", "\r\nendstream", "\rendstream"};
    // Compares the bytes gathered after the declared data with each form, and goes on as long as
    // at least one still begins with them.
    endMatcher_.push_back(b);
    bool prefix = false;
    for (const std::string_view form : kForms) {
        if (endMatcher_.size() > form.size() ||
            std::memcmp(endMatcher_.data(), form.data(), endMatcher_.size()) != 0) {
            continue;
        }
        if (endMatcher_.size() == form.size()) {
            std::uint64_t damage = 0;
            if (foreign_ && !streamCheck_.End(damage)) return Break(streamStart_ + damage);
            // Noted before position_ moves on, so the extent ends where the declared data did,
            // without the line end before "endstream".
            NoteStream(position_);
            position_ += form.size();
            endMatcher_.clear();
            EndStream();
            return kGoOn;
        }
        prefix = true;
    }
    if (!prefix) {
        // Where the data went foreign inside the stream, its length runs past the place.
        if (foreign_) return Break(streamStart_);
        // The declared length was wrong: search the stream from where its data should have ended.
        doubtful_ = true;
        std::vector<std::uint8_t> held;
        held.swap(endMatcher_);
        // The held bytes were never counted, so position_ still stands at the declared end and the
        // replay counts them once. streamStart_ stays, so the search limit is measured from the
        // stream's beginning.
        mode_ = kSearch;
        endstreamProgress_ = 0;
        Replay(held);
    }
    return kGoOn;
}

// Coded stream data is the document's samples: what follows it, its end and the offsets of the
// objects behind it, vouches only that the document was not cut there.
carve::UncheckedStretch PdfParser::Unchecked() const {
    if (foreign_) return {};
    const bool samples = streamData_ == StreamData::coded;
    if (mode_ == kCounted) {
        // A declared end past the 64-bit range is held at the largest value instead of wrapping
        // round.
        return {streamStart_, streamLeft_ > ~std::uint64_t{0} - position_ ? ~std::uint64_t{0} : position_ + streamLeft_,
                true, false, samples};
    }
    // One more than the limit, because SearchByte stops on the byte that takes the distance past
    // it.
    if (mode_ == kSearch) return {streamStart_, streamStart_ + kSearchLimit + 1, false, false, samples};
    return {};
}

PdfParser::Verdict PdfParser::SearchByte(std::uint8_t b) {
    // The bytes of "endstream" itself reach the check too: past the data's end they are not looked at.
    if (foreign_ && CheckStreamData(&b, 1) == kRefuse) return kRefuse;
    ++position_;
    CaptureXmp(&b, 1);
    // On a mismatch the match falls back to the longest beginning that still fits. In
    // "endstrendstream" the second 'n' breaks a match of seven, falls back to one, the 'e' before
    // it, and goes on to two, so the keyword is found.
    while (endstreamProgress_ > 0 && b != static_cast<std::uint8_t>(kEndstream[endstreamProgress_])) {
        endstreamProgress_ = kEndstreamBorder[endstreamProgress_ - 1];
    }
    if (b == static_cast<std::uint8_t>(kEndstream[endstreamProgress_])) ++endstreamProgress_;
    if (endstreamProgress_ == kEndstreamLength) {
        std::uint64_t damage = 0;
        if (foreign_ && !streamCheck_.End(damage)) return Break(streamStart_ + damage);
        // Here the line end before the keyword stays inside the extent, unlike after a counted
        // stream; Holds allows for these two bytes.
        NoteStream(position_ - kEndstreamLength);
        EndStream();
        return kGoOn;
    }
    if (position_ - streamStart_ > kSearchLimit) return Stop();
    return kGoOn;
}

PdfParser::Verdict PdfParser::AfterEofByte(std::uint8_t b) {
    // lineEnd_ is 0 right after the marker, 1 after a CR and 2 once the line end is over. So LF,
    // CR or CR LF joins the file, and a second line end is already lookahead.
    if (lineEnd_ < 2) {
        const bool extends = (lineEnd_ == 0 && (b == '\r' || b == '\n')) || (lineEnd_ == 1 && b == '\n');
        if (extends) {
            ++position_;
            end_ = position_;
            if (vouched_ == end_ - 1) vouched_ = end_;  // the marker's line end, where it was vouched for
            lineEnd_ = b == '\r' ? 1 : 2;
            return kGoOn;
        }
        lineEnd_ = 2;
    }
    // Held without moving position_ or end_, and scanned afresh from its beginning with each new
    // byte; the limits below keep it short.
    lookahead_.push_back(b);
    // White space, and comment lines such as an updating tool's tag, may stand between the
    // marker and the update that follows it.
    std::size_t at = 0;
    std::size_t blanks = 0;
    for (;;) {
        while (at < lookahead_.size() && IsLineBlank(lookahead_[at])) {
            ++at;
            ++blanks;
        }
        // blanks adds up over all gaps, line ends after comments included, and does not start
        // again after a comment.
        if (blanks > kLookaheadBlanks) return kDone;
        if (at == lookahead_.size()) return kGoOn;
        if (lookahead_[at] != '%') break;
        std::size_t lineEnd = at + 1;
        while (lineEnd < lookahead_.size() && lookahead_[lineEnd] != '\r' && lookahead_[lineEnd] != '\n') ++lineEnd;
        // The comment's line has not ended yet: wait for more unless it has already grown past its
        // limit.
        if (lineEnd == lookahead_.size()) return lineEnd - at > kLookaheadComment ? kDone : kGoOn;
        at = lineEnd;
    }
    const std::uint8_t* rest = lookahead_.data() + at;
    const std::size_t n = lookahead_.size() - at;
    const Prefix xref = MatchXref(rest, n);
    const Prefix object = MatchObjectHeader(rest, n);
    if (xref == Prefix::kMatches || object == Prefix::kMatches) {
        // An incremental update follows: read the held bytes again as part of the document.
        std::vector<std::uint8_t> held;
        held.swap(lookahead_);
        mode_ = kTop;
        Replay(held);
        return kGoOn;
    }
    if (xref == Prefix::kPartial || object == Prefix::kPartial) return kGoOn;
    // Anything else ends the document at end_. Zero padding gets here on its first byte, as NUL is
    // neither a line blank nor the start of either form.
    return kDone;
}

void PdfParser::PushWindow(std::uint8_t b) {
    // The newest byte is always the last one, and older bytes move towards the front. windowCount_
    // tells how many of them are real, so that unfilled places are never matched.
    std::memmove(window_.data(), window_.data() + 1, window_.size() - 1);
    window_[window_.size() - 1] = b;
    if (windowCount_ < window_.size()) ++windowCount_;
}

bool PdfParser::WindowEndsWith(const char* text) const {
    const std::size_t n = std::strlen(text);
    return n <= windowCount_ && std::memcmp(window_.data() + window_.size() - n, text, n) == 0;
}

// The first filter's name just ended: what it leaves in the stream's data.
void PdfParser::DetectFirstData() {
    static constexpr const char* kCoding[] = {"/FlateDecode",   "/LZWDecode",      "/RunLengthDecode",
                                              "/ASCII85Decode", "/ASCIIHexDecode", "/CCITTFaxDecode",
                                              "/JBIG2Decode"};
    static constexpr const char* kPicture[] = {"/DCTDecode", "/JPXDecode"};
    // Only the first filter counts, as it was applied last when writing: with "/Filter
    // [/ASCII85Decode /DCTDecode]" the stored bytes are coded text, not a JPEG.
    for (const char* name : kCoding) {
        if (EndsWithFirstFilter(name)) firstData_ = StreamData::coded;
    }
    for (const char* name : kPicture) {
        if (EndsWithFirstFilter(name)) firstData_ = StreamData::picture;
    }
}

// The window ends with `name` as the value of /Filter, alone or first in an array.
bool PdfParser::EndsWithFirstFilter(const char* name) const {
    // Accepts at most one space on either side of the bracket. The longest pair, "/Filter [ " with
    // "/RunLengthDecode", takes 26 bytes, all of which the window must hold to match.
    for (const char* key : {"/Filter", "/Filter ", "/Filter[", "/Filter [", "/Filter[ ", "/Filter [ "}) {
        const std::size_t k = std::strlen(key);
        const std::size_t n = std::strlen(name);
        if (k + n <= windowCount_ && std::memcmp(window_.data() + window_.size() - n - k, key, k) == 0 &&
            std::memcmp(window_.data() + window_.size() - n, name, n) == 0) {
            return true;
        }
    }
    return false;
}

bool PdfParser::DelimiterBefore(std::size_t suffixLength) const {
    if (suffixLength >= windowCount_) return true;  // the keyword begins the data
    const std::uint8_t before = window_[window_.size() - 1 - suffixLength];
    return IsWhite(before) || IsDelimiter(before);
}

void PdfParser::StoreCapture() {
    // Stored still encoded, with a note of the form, because only EndObject knows whether this was
    // the information dictionary.
    if (captureKind_ == 2) {
        titleBytes_ = capture_;
        titleHex_ = captureHex_;
        haveTitle_ = true;
    } else if (captureKind_ == 3) {
        creatorBytes_ = capture_;
        creatorHex_ = captureHex_;
        haveCreator_ = true;
    }
    captureKind_ = 0;
    capture_.clear();
}

void PdfParser::EndLengthText() {
    collectingLength_ = false;
    lengthKnown_ = false;
    std::size_t i = 0;
    while (i < lengthText_.size() && IsWhite(static_cast<std::uint8_t>(lengthText_[i]))) ++i;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    // Fifteen digits cannot overflow the value.
    while (i < lengthText_.size() && digits < 15 && IsDigit(static_cast<std::uint8_t>(lengthText_[i]))) {
        value = value * 10 + static_cast<std::uint64_t>(lengthText_[i] - '0');
        ++digits;
        ++i;
    }
    // "10 0 R" is a reference to an object holding the length, which this pass cannot follow.
    if (digits == 0 || lengthText_.find('R') != std::string::npos) return;
    declaredLength_ = value;
    lengthKnown_ = true;
}

void PdfParser::StartStream() {
    if (collectingLength_) EndLengthText();
    lastToken_ = position_;
    streamStart_ = position_;
    // Only an unfiltered stream is captured, since its XML can be read as it stands, and only
    // until a title has been found.
    capturingXmp_ = metadataSeen_ && xmlSeen_ && !filterSeen_ && metadata_.empty() && xmpTitle_.empty();
    endstreamProgress_ = 0;
    endMatcher_.clear();
    // A length reaching past the largest file carved cannot be right; trusting it would swallow
    // whatever files follow this one.
    const bool believable = lengthKnown_ && streamStart_ <= maxSize_ && declaredLength_ <= maxSize_ - streamStart_;
    if (believable) {
        streamLeft_ = declaredLength_;
        // An empty stream goes straight to its end: stepping a byte in kCounted would take
        // streamLeft_ below zero and wrap it.
        mode_ = declaredLength_ == 0 ? kCountedEnd : kCounted;
    } else {
        mode_ = kSearch;
    }
    if (foreign_) {
        StreamCheck::Filter filter = firstFilter_;
        // A filter was named but not recognised as the first one, so the check is told that the
        // data is coded in some other way.
        if (filter == StreamCheck::Filter::none && filterSeen_) filter = StreamCheck::Filter::other;
        streamCheck_.Begin(filter, believable ? declaredLength_ : 1);
    }
    firstFilter_ = StreamCheck::Filter::none;
    streamData_ = firstData_;
    firstData_ = StreamData::open;
    lengthKnown_ = false;
}

// Where a stream's data ended, before "endstream" (and the line end a writer puts before it).
void PdfParser::NoteStream(std::uint64_t end) {
    // Streams past the bound are not kept, so Holds answers maybe for what lies in them.
    if (streams_.Size() < kMaxStreamsKept) streams_.Push({streamStart_, end, streamData_});
}

carve::Holding PdfParser::Holds(std::uint64_t offset, std::uint64_t length, carve::FormatCategory) const {
    // Coded data keeps no file as it was written: one found there was written over the stream.
    for (std::size_t i = 0; i < streams_.Size(); ++i) {
        const Extent& e = streams_.Data()[i];
        if (e.data == StreamData::coded && offset >= e.start && offset < e.end) return carve::Holding::no;
    }
    // An image stream is exactly one picture (a DCT stream a JPEG): the stream frames it whole.
    for (std::size_t i = 0; i < streams_.Size(); ++i) {
        const Extent& e = streams_.Data()[i];
        // Up to two bytes may be left over for a line end: a picture of 4000 bytes at 5000 fits a
        // stream from 5000 to 9002.
        if (e.start == offset && e.end >= offset + length && e.end - (offset + length) <= 2) return carve::Holding::yes;
    }
    return carve::Holding::maybe;
}

void PdfParser::EndStream() {
    if (capturingXmp_ && metadata_.size() > 8) {
        const std::size_t open = metadata_.find("<dc:title");
        if (open != std::string::npos) {
            const std::size_t close = metadata_.find("</dc:title>", open);
            // A view into metadata_, so the title must be taken out before the swap below releases
            // the text.
            const std::string_view element =
                std::string_view(metadata_).substr(open, close == std::string::npos ? std::string::npos : close - open);
            xmpTitle_ = FindXmlElementText(element, "rdf:li");
        }
    }
    capturingXmp_ = false;
    std::string().swap(metadata_);
    mode_ = kTop;
    // The stream's bytes never entered the window; blanks replace what stood before it, so an
    // "endobj" straight after still counts as a separate word.
    window_.fill(' ');
    windowCount_ = window_.size();
    lastToken_ = position_;
}

PdfParser::Verdict PdfParser::CheckStreamData(const std::uint8_t* data, std::uint64_t count) {
    std::uint64_t damage = 0;
    if (streamCheck_.Feed(data, count, damage)) return kGoOn;
    // The damage offset counts from the start of the stream and is turned into a file offset here.
    return Break(streamStart_ + damage);
}

// Clears everything gathered for the previous object, so its keys, length or strings cannot be
// credited to this one. Strings of an object that never reached "endobj" are dropped here.
void PdfParser::NewObject() {
    lastToken_ = position_;
    firstFilter_ = StreamCheck::Filter::none;
    firstData_ = StreamData::open;
    inObject_ = true;
    informationKeys_ = false;
    metadataSeen_ = false;
    xmlSeen_ = false;
    filterSeen_ = false;
    lengthText_.clear();
    collectingLength_ = false;
    lengthKnown_ = false;
    titleBytes_.clear();
    haveTitle_ = false;
    creatorBytes_.clear();
    haveCreator_ = false;
}

void PdfParser::EndObject() {
    // A title alone is not enough, as outline entries carry "/Title" too; the object must also
    // have had a key such as "/Producer" or "/ModDate". A later such object replaces the title, so
    // an update's wins.
    if (inObject_ && informationKeys_) {
        if (haveTitle_) {
            informationTitle_ =
                TextStringToWide(titleHex_ ? DecodeHexString(titleBytes_) : DecodeLiteralString(titleBytes_));
        }
        if (haveCreator_) {
            const std::string creator = creatorHex_ ? DecodeHexString(creatorBytes_) : DecodeLiteralString(creatorBytes_);
            // The name is 17 characters long, and whatever follows it, such as a version, is
            // ignored.
            if (creator.size() > 16 && creator.compare(0, 17, "Adobe Illustrator") == 0) illustrator_ = true;
        }
    }
    inObject_ = false;
}

void PdfParser::CaptureXmp(const std::uint8_t* data, std::uint64_t count) {
    if (!capturingXmp_ || metadata_.size() >= kMetadataLimit) return;
    // Takes only what still fits, so metadata_ never grows past 16384 bytes; a title element
    // further in is not found.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kMetadataLimit - metadata_.size()));
    metadata_.append(reinterpret_cast<const char*>(data), n);
}

// Puts the bytes ahead of any replay still unread, since they came earlier in the document.
// Callers must not have counted them in position_, as they are stepped again.
void PdfParser::Replay(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> next(bytes);
    next.insert(next.end(), replay_.begin() + static_cast<std::ptrdiff_t>(replayIndex_), replay_.end());
    replay_.swap(next);
    replayIndex_ = 0;
}

}  // namespace velmora::engine::formats::pdf
