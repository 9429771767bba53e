#pragma once
// The carving parser of PDF documents. A PDF states no total length and may grow by incremental
// updates, each closed by its own "%%EOF", so the whole candidate is read as a token stream:
// stream data is skipped by its declared length when that is a plain number (else searched for
// "endstream"), and the file ends after the last "%%EOF" that closely follows "startxref", with
// its line end, once no further update follows. On the way the parser picks up the document
// title (information dictionary, else XMP dc:title), encryption and Illustrator files. The file's
// own offsets are checked as they are met (pdf_cross_reference.h): a file carved through foreign
// clusters breaks where its "startxref" shows it, and a file whose offsets or stream lengths
// disagree otherwise ends only approximately.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/carve/format_module.h"
#include "engine/formats/document/pdf_cross_reference.h"
#include "engine/formats/document/pdf_stream_check.h"

namespace velmora::engine::formats::pdf {

class PdfParser final : public carve::IFormatParser {
public:
    // `maxSize` is the module's size limit: a declared stream length reaching past it is not
    // believed.
    explicit PdfParser(std::uint64_t maxSize) : maxSize_(maxSize) {}

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override;
    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override;
    [[nodiscard]] std::uint64_t DeclaredSize() const override { return mode_ == kAfterEof ? end_ : 0; }
    [[nodiscard]] std::uint64_t BreakOffset() const override { return breakOffset_; }
    [[nodiscard]] std::unique_ptr<carve::IFormatParser> Clone() const override {
        return std::make_unique<PdfParser>(*this);
    }
    void Describe(carve::HeaderMatch& match) override;
    // Foreign data then breaks the file where it shows: a byte no PDF has outside strings,
    // streams and comments; a stream whose data does not end where its length says, or whose
    // deflate data or checksum fails.
    void ExpectForeignData() override { foreign_ = true; }
    [[nodiscard]] bool UncheckedData() const override { return streamCheck_.Unchecked(); }
    // A stream's data, counted on its stated length or searched for its end, is not looked at (but
    // by repair's parsers, which check it).
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override;
    // Up to an end of the file whose trailer's offsets all name where their sections and objects
    // stand: another file's bytes inside it would have moved them.
    [[nodiscard]] std::uint64_t VouchedUntil() const override { return vouched_; }
    // A stream whose data is exactly the file found there holds it (an image stream its JPEG); a
    // stream whose first filter codes its data (Flate, LZW, RunLength, ASCII85 ...) holds none.
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length,
                                       carve::FormatCategory category) const override;
    // Approximate when the file's offsets or stream lengths disagree with where things stand, or
    // when it ends at a linearized file's first-page trailer, which is never the whole file.
    [[nodiscard]] std::uint8_t EndConfidence() const override {
        return doubtful_ || firstPageEnd_ ? carve::EndConfidence::kApproximate : carve::EndConfidence::kExact;
    }

private:
    enum Mode : std::uint8_t {
        kTop = 0,
        kComment = 1,
        kLiteral = 2,
        kHex = 3,
        kCounted = 4,
        kCountedEnd = 5,
        kSearch = 6,
        kAfterEof = 7,
    };
    enum Verdict : std::uint8_t { kGoOn, kDone, kRefuse };
    // What a stream's data may hold, by its first filter: a file as it was written (no filter, or
    // one not told apart here: the structure decides), nothing as written (compressed or coded as
    // text), or exactly one picture of the document's own (DCTDecode, JPXDecode).
    enum class StreamData : std::uint8_t { open, coded, picture };
    struct Extent {
        std::uint64_t start;
        std::uint64_t end;
        StreamData data;
    };

    Verdict Step(std::uint8_t b);
    Verdict CheckLimits(std::uint8_t b);
    Verdict TopLevel(std::uint8_t b);
    void DetectKeyword();
    void DetectFirstData();
    Verdict StartxrefByte(std::uint8_t b);
    void RecordObjectHeader();
    Verdict CommentByte(std::uint8_t b);
    void LiteralByte(std::uint8_t b);
    Verdict HexByte(std::uint8_t b);
    Verdict CountedEndByte(std::uint8_t b);
    Verdict SearchByte(std::uint8_t b);
    Verdict AfterEofByte(std::uint8_t b);
    [[nodiscard]] bool LookaheadIsUpdateStart(bool& complete) const;

    void PushWindow(std::uint8_t b);
    [[nodiscard]] bool WindowEndsWith(const char* text) const;
    [[nodiscard]] bool EndsWithFirstFilter(const char* name) const;
    [[nodiscard]] bool DelimiterBefore(std::size_t suffixLength) const;
    void StoreCapture();
    void EndLengthText();
    void StartStream();
    void EndStream();
    void NoteStream(std::uint64_t end);
    void NewObject();
    void EndObject();
    void CaptureXmp(const std::uint8_t* data, std::uint64_t count);
    void Replay(const std::vector<std::uint8_t>& bytes);
    // The candidate stopped at a limit: complete with the end when one is known.
    [[nodiscard]] Verdict Stop() const { return end_ != 0 ? kDone : kRefuse; }
    Verdict Break(std::uint64_t at) {
        breakOffset_ = at;
        return kRefuse;
    }
    [[nodiscard]] Verdict CheckStreamData(const std::uint8_t* data, std::uint64_t count);

    std::uint64_t maxSize_;
    std::uint8_t answered_ = carve::FeedResult::kMore;  // a final answer already given
    Mode mode_ = kTop;
    std::uint64_t position_ = 0;
    std::uint64_t lastToken_ = 0;
    std::uint64_t startxref_ = 0;
    std::uint64_t end_ = 0;
    std::uint32_t zeroRun_ = 0;
    std::array<std::uint8_t, 24> window_ = {};
    std::size_t windowCount_ = 0;
    std::array<std::uint8_t, 5> commentHead_ = {};
    std::size_t commentCount_ = 0;
    std::uint32_t stringDepth_ = 0;
    bool escape_ = false;
    bool afterLessThan_ = false;
    std::uint8_t savedValueKind_ = 0;
    std::uint8_t pending_ = 0;
    std::uint8_t valueKind_ = 0;
    std::uint8_t captureKind_ = 0;
    std::string capture_;
    bool captureHex_ = false;
    std::string lengthText_;
    bool collectingLength_ = false;
    std::uint64_t declaredLength_ = 0;
    bool lengthKnown_ = false;
    bool inObject_ = false;
    bool informationKeys_ = false;
    bool metadataSeen_ = false;
    bool xmlSeen_ = false;
    bool filterSeen_ = false;
    std::string titleBytes_;
    bool titleHex_ = false;
    bool haveTitle_ = false;
    std::string creatorBytes_;
    bool creatorHex_ = false;
    bool haveCreator_ = false;
    std::wstring informationTitle_;
    bool illustrator_ = false;
    bool encrypted_ = false;
    std::uint64_t streamLeft_ = 0;
    std::uint64_t streamStart_ = 0;
    std::size_t endstreamProgress_ = 0;
    std::vector<std::uint8_t> endMatcher_;
    bool capturingXmp_ = false;
    std::string metadata_;
    std::wstring xmpTitle_;
    std::uint8_t lineEnd_ = 0;
    std::vector<std::uint8_t> lookahead_;
    std::vector<std::uint8_t> replay_;
    std::size_t replayIndex_ = 0;
    CrossReferenceCheck xref_;
    std::uint64_t objectStart_ = 0;
    bool readingStartxref_ = false;
    std::uint64_t startxrefKeyword_ = 0;
    std::uint64_t startxrefValue_ = 0;
    std::uint32_t startxrefDigits_ = 0;
    bool doubtful_ = false;
    bool firstPageEnd_ = false;
    std::uint64_t literalTail_ = 0;  // the last bytes of a literal string, newest lowest
    std::uint64_t breakOffset_ = carve::kNoBreakOffset;
    bool foreign_ = false;
    StreamCheck::Filter firstFilter_ = StreamCheck::Filter::none;  // the object's first filter
    StreamData firstData_ = StreamData::open;   // what that filter leaves in the stream's data
    StreamData streamData_ = StreamData::open;  // the same for the stream being read
    StreamCheck streamCheck_;
    bool placesChecked_ = false;  // the last trailer's offsets all held
    std::uint64_t vouched_ = 0;
    SharedList<Extent> streams_;  // where each stream's data began and ended, for Holds
};

}  // namespace velmora::engine::formats::pdf
