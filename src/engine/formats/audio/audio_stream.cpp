#include "engine/formats/audio/audio_stream.h"

#include <algorithm>

#include "engine/base/byte_view.h"
#include "engine/formats/audio/audio_frames.h"
#include "engine/formats/audio/audio_tags.h"
#include "engine/formats/audio/flac_frame_scanner.h"
#include "engine/formats/audio/record_parser.h"

namespace velmora::engine::formats::audio {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kMaxId3Padding = 65536;
constexpr std::uint64_t kId3TitleBytes = 65536;
constexpr std::uint64_t kTagPlusBytes = 227;
constexpr std::uint64_t kId3v1Bytes = 128;
constexpr std::uint32_t kMaxApeTag = 16777216;
constexpr std::uint32_t kMaxLyricsFields = 64;
constexpr std::uint32_t kMaxFlacBlocks = 4096;
constexpr std::uint32_t kMaxVorbisBlock = 1048576;
constexpr std::uint64_t kMaxFlacFrameCap = 16777216;
constexpr std::uint64_t kStreamSkipRest = ~std::uint64_t{0};
// A file's bytes begin on a sector boundary, and a written file leaves zeros in the rest of its
// last sector.
constexpr std::uint64_t kStreamSector = 512;

bool IsAdtsSync(const std::uint8_t* b) { return b[0] == 0xFF && (b[1] & 0xF6) == 0xF0; }

// Just past the last byte of `count` that is not zero, from `offset` on; 0 when all are zero.
std::uint64_t DataEnd(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t offset) {
    for (std::uint64_t i = count; i-- > 0;) {
        if (bytes[i] != 0) return offset + i + 1;
    }
    return 0;
}

bool AllZero(const std::uint8_t* bytes, std::uint64_t count) { return DataEnd(bytes, count, 0) == 0; }

bool ProbeAdts(ByteView v, std::uint64_t pos, AudioProbe& probe) {
    AdtsFrameInfo first;
    if (!v.Fits(pos, 7) || !ParseAdtsHeader(v.data + pos, first)) return false;
    probe.kind = AudioKind::adts;
    while (true) {
        AdtsFrameInfo f;
        if (!ParseAdtsHeader(v.data + pos, f) || !SameAdtsStream(first, f)) {
            probe.broken = true;
            return true;
        }
        ++probe.frames;
        pos += f.frameLength;
        if (!v.Fits(pos, 7)) return true;
    }
}

bool ProbeMpeg(ByteView v, std::uint64_t pos, AudioProbe& probe) {
    MpegFrameInfo first;
    if (!v.Fits(pos, 4) || !ParseMpegAudioHeader(v.data + pos, first)) return false;
    probe.kind = AudioKind::mpeg;
    probe.layer = first.layer;
    probe.hasVbrHeader = ReadVbrHeader(v.data + pos, v.length - pos, first).present;
    while (true) {
        MpegFrameInfo f;
        if (!ParseMpegAudioHeader(v.data + pos, f) || !SameMpegStream(first, f)) {
            probe.broken = true;
            return true;
        }
        ++probe.frames;
        pos += f.frameLength;
        if (!v.Fits(pos, 4)) return true;
    }
}

// Unchecked bytes before the music in which a join could hide: a wrong join there replaces the
// file's bytes between two cluster boundaries, and clusters are at least 512 bytes.
constexpr std::uint64_t kUncheckedLeadAllowed = 2 * 512;

// What LAME's tag promises about the bytes it does not cover itself: zeros after it to the end of
// its frame, then music whose CRC it gives, up to the length it states from the first frame on
// (or, as some writers count, from the file's start). Fed every byte of the file in order, each
// once, whatever records it comes in.
struct MusicCheck {
    bool armed = false;
    std::uint64_t zeroFrom = 0;  // the tag's end
    std::uint64_t crcFrom = 0;   // the second frame
    std::uint64_t crcTo = 0;     // the music's end as the tag gives it
    std::uint64_t altTo = 0;     // the same length counted from the file's start; 0 none
    std::uint16_t expected = 0;
    std::uint16_t crc = 0;
    std::uint16_t crcAtAlt = 0;
    std::uint64_t at = 0;        // bytes before this were taken
    bool zerosHeld = true;       // the first frame's rest after the tag is all zeros

    void Take(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t offset) {
        if (!armed || offset + count <= at || at >= crcTo) return;
        const std::uint64_t skip = at > offset ? at - offset : 0;
        std::uint64_t from = offset + skip;
        const std::uint64_t end = std::min(offset + count, crcTo);
        const std::uint8_t* p = bytes + skip;
        if (from < crcFrom) {
            const std::uint64_t zeroEnd = std::min(end, crcFrom);
            for (std::uint64_t i = std::max(from, zeroFrom); i < zeroEnd; ++i) zerosHeld = zerosHeld && p[i - from] == 0;
            p += zeroEnd - from;
            from = zeroEnd;
        }
        if (from < end && altTo > from && altTo <= end) {
            crc = EncoderTagCrc16(crc, p, altTo - from);
            crcAtAlt = crc;
            p += altTo - from;
            from = altTo;
        }
        if (from < end) crc = EncoderTagCrc16(crc, p, end - from);
        at = end;
    }

    // The music's end whose CRC holds; 0 when none does (the music is not all there, or other).
    [[nodiscard]] std::uint64_t VerifiedEnd() const {
        if (at >= crcTo && crc == expected) return crcTo;
        if (altTo != 0 && at >= altTo && crcAtAlt == expected) return altTo;
        return 0;
    }
};

class AudioStreamParser final : public RecordParser {
public:
    AudioStreamParser() : RecordParser(4) {}

    // A frame that lies in the cluster of its own header is the stream's: its bytes came with it.
    void UseAllocationUnit(std::uint64_t bytes) override {
        if (bytes > kStreamSector && bytes % kStreamSector == 0) unit_ = bytes;
    }

    [[nodiscard]] std::unique_ptr<carve::IFormatParser> Clone() const override {
        return std::make_unique<AudioStreamParser>(*this);
    }

    // Where the frames stopped short of the length the stream declared, and what follows is no
    // tag: the data went foreign there (a file carved through other clusters).
    [[nodiscard]] std::uint64_t BreakOffset() const override { return breakOffset_; }
    [[nodiscard]] std::uint64_t SalvageLength() const override {
        return breakOffset_ != carve::kNoBreakOffset ? end_ : 0;
    }

    // Frame headers prove nothing about the bytes between them: only LAME's CRC over the music
    // checks them, and then what lies before the music must be checked too or too short to hide a
    // join. ADTS frames carry no such check; FLAC frames carry their own CRCs.
    [[nodiscard]] bool UncheckedData() const override {
        if (kind_ == AudioKind::adts) return true;
        if (kind_ != AudioKind::mpeg) return false;
        if (!music_.armed) return true;
        const std::uint64_t lead = music_.zerosHeld ? id3Size_ : music_.crcFrom;
        return lead >= kUncheckedLeadAllowed;
    }

    // Music whose CRC fails holds bytes that are not the file's, though every frame header lined
    // up: a foreign cluster where the frames happen to continue.
    [[nodiscard]] bool SuspectsForeignData() const override {
        return kind_ == AudioKind::mpeg && music_.armed && music_.VerifiedEnd() == 0;
    }

    // Where LAME's tag gives the music's CRC, the end is sound only where that CRC holds and the
    // frames end with the music it counts; frames running on past it are another recording's.
    // A stream that ended before a frame it could not show to be its own may have gone on there.
    [[nodiscard]] std::uint8_t EndConfidence() const override {
        const std::uint8_t cut = endBeforeUnshownFrame_ ? carve::EndConfidence::kApproximate : carve::EndConfidence::kExact;
        if (kind_ != AudioKind::mpeg || !music_.armed) return cut;
        const std::uint64_t verified = music_.VerifiedEnd();
        if (verified == 0) return carve::EndConfidence::kUnverified;
        return framesEnd_ > verified ? carve::EndConfidence::kApproximate : cut;
    }

    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override {
        Describe(match);
        if (kind_ == AudioKind::flac) return state_ == State::flacFrames ? FinishFlac(fed) : 0;
        if (frames_ == 0) return 0;
        return fed < end_ ? previousEnd_ : end_;
    }

    std::uint64_t DeclaredSize() const override {
        if (kind_ == AudioKind::flac) return state_ == State::flacFrames ? DeclaredFlacSize() : 0;
        const bool betweenFrames = state_ == State::mpegFrames || state_ == State::adtsFrames ||
                                   state_ == State::afterTrailingTag || state_ == State::afterId3v1;
        if (betweenFrames && frames_ > 0 && have == 0 && skip == 0 && consumed == end_) return consumed;
        return 0;
    }

    void Describe(carve::HeaderMatch& match) override {
        switch (kind_) {
            case AudioKind::mpeg:
                match.extension = MpegLayerExtension(layer_);
                break;
            case AudioKind::adts:
                match.extension = "aac";
                break;
            case AudioKind::flac:
                match.extension = "flac";
                break;
            case AudioKind::none:
                break;
        }
        if (!id3Title_.empty()) {
            match.name = id3Title_;
        } else if (!tagTitle_.empty()) {
            match.name = tagTitle_;
        }
    }

protected:
    std::uint8_t OnRecord(const std::uint8_t* record, std::uint64_t size) override {
        music_.Take(record, size, consumed - size);
        switch (state_) {
            case State::start:
                if (record[0] == 'I' && record[1] == 'D' && record[2] == '3') {
                    state_ = State::id3Header;
                    return Extend(10);
                }
                return StartStream(record, size);
            case State::id3Header:
                return OnId3Header(record, size);
            case State::id3Body:
                id3Title_ = Id3v2Title(record, size);
                skip = id3Size_ - size;
                state_ = State::id3Padding;
                return Ask(1);
            case State::id3Padding:
                if (record[0] == 0) {
                    if (++paddingBytes_ > kMaxId3Padding) return kReject;
                    return Ask(1);
                }
                state_ = State::afterId3;
                return Extend(4);
            case State::afterId3:
                return StartStream(record, size);
            case State::mpegFrames:
                return AcceptMpegFrame(record, size);
            case State::adtsFrames:
                return AcceptAdtsFrame(record, size);
            case State::afterTrailingTag:
                return CheckTrailingTag(record, size);
            case State::lastFrameSlack:
                return EndFrames(AllZero(record, size));
            case State::id3v1:
                if (tagTitle_.empty()) tagTitle_ = Id3v1Title(record);
                MoveEnd(consumed);
                state_ = State::afterId3v1;
                return Ask(1);
            case State::afterId3v1:
                return Complete();
            case State::apeTagHeader:
                return OnApeTagHeader(record);
            case State::lyricsBegin:
                if (!ByteView(record, size).Matches(0, "LYRICSBEGIN")) return Complete();
                state_ = State::lyricsField;
                return Ask(8);
            case State::lyricsField:
                return OnLyricsField(record, size);
            case State::lyricsEnd:
                return OnLyricsEnd(record, size);
            case State::flacBlockHeader:
                return OnFlacBlockHeader(record);
            case State::flacBlockBody:
                return OnFlacBlockBody(record, size);
            case State::flacFrames:
                return kMore;
        }
        return kReject;
    }

    // The skipped bytes are the music, whose frames are followed and checked.
    [[nodiscard]] bool SkipsUnchecked() const override { return false; }

    std::uint8_t OnSkip(const std::uint8_t* bytes, std::uint64_t count) override {
        music_.Take(bytes, count, consumed - count);
        if (state_ != State::flacFrames) {
            NoteData(bytes, count, consumed - count);
            KeepFrameBytes(bytes, count, consumed - count);
            return kMore;
        }
        const std::uint64_t offset = consumed - count;
        // The rest of a metadata block skipped last lies before the audio.
        const std::uint64_t before = offset < audioStart_ ? std::min(count, audioStart_ - offset) : 0;
        std::uint64_t taken = before;
        if (scanner_.finalEnd == 0) {
            bool failed = false;
            taken += scanner_.PushRun(bytes + before, count - before, failed);
            if (failed) return kReject;
        }
        // Only the position moves once the end is decided.
        scanner_.position += count - taken;
        if (scanner_.finalEnd != 0 && scanner_.position >= scanner_.finalEnd) {
            length = scanner_.finalEnd;
            return kComplete;
        }
        return kMore;
    }

private:
    enum class State : std::uint8_t {
        start,
        id3Header,
        id3Body,
        id3Padding,
        afterId3,
        mpegFrames,
        adtsFrames,
        afterTrailingTag,
        lastFrameSlack,
        id3v1,
        apeTagHeader,
        lyricsBegin,
        lyricsField,
        lyricsEnd,
        afterId3v1,
        flacBlockHeader,
        flacBlockBody,
        flacFrames,
    };

    std::uint8_t Complete() {
        if (frames_ == 0 || end_ == 0) return kReject;
        length = end_;
        return kComplete;
    }
    void MoveEnd(std::uint64_t to) {
        previousEnd_ = end_;
        end_ = to;
    }

    // MPEG frames that end before the length their VBR header declared. Some writers count that
    // length from the start of the file (the ID3v2 tag included); a stream that runs on past it
    // is taken as it stands.
    [[nodiscard]] bool StoppedShort(std::uint64_t stop) const {
        if (kind_ != AudioKind::mpeg || declaredBytes_ == 0) return false;
        return stop < streamStart_ + declaredBytes_ && stop != declaredBytes_;
    }

    std::uint8_t OnId3Header(const std::uint8_t* record, std::uint64_t size) {
        Id3v2Header header;
        if (!ParseId3v2Header(record, size, header)) return kReject;
        id3Size_ = header.totalSize;
        const std::uint64_t w = std::min(id3Size_, kId3TitleBytes);
        if (w > size) {
            state_ = State::id3Body;
            return Extend(w);
        }
        state_ = State::id3Padding;
        return Ask(1);
    }

    // The first record of the stream itself: "fLaC", an ADTS or an MPEG frame header.
    std::uint8_t StartStream(const std::uint8_t* record, std::uint64_t size) {
        if (ByteView(record, size).Matches(0, "fLaC")) {
            kind_ = AudioKind::flac;
            state_ = State::flacBlockHeader;
            return Ask(4);
        }
        if (IsAdtsSync(record)) {
            kind_ = AudioKind::adts;
            state_ = State::adtsFrames;
            return Extend(7);
        }
        MpegFrameInfo f;
        if (!ParseMpegAudioHeader(record, f)) return kReject;
        kind_ = AudioKind::mpeg;
        state_ = State::mpegFrames;
        return AcceptMpegFrame(record, size);
    }

    std::uint8_t AcceptMpegFrame(const std::uint8_t* record, std::uint64_t size) {
        MpegFrameInfo f;
        if (!ParseMpegAudioHeader(record, f) || (frames_ > 0 && !SameMpegStream(firstMpeg_, f))) {
            return CheckTrailingTag(record, size);
        }
        VouchBeforeFrame(size);
        if (frames_ == 0) {
            const std::uint64_t header = std::min<std::uint64_t>(f.frameLength, kVbrHeaderBytes);
            if (size < header) return Extend(header);
            firstMpeg_ = f;
            layer_ = f.layer;
            streamStart_ = consumed - size;
            declaredBytes_ = ReadVbrHeader(record, size, f).streamBytes;
            ArmMusicCheck(record, size, f);
        }
        AcceptFrame(record, size, f.frameLength);
        framesEnd_ = end_;
        KeepLastFrame(f.layer == 2, record, size);
        return Ask(4);
    }

    std::uint8_t AcceptAdtsFrame(const std::uint8_t* record, std::uint64_t size) {
        AdtsFrameInfo f;
        if (!ParseAdtsHeader(record, f) || (frames_ > 0 && !SameAdtsStream(firstAdts_, f))) {
            return CheckTrailingTag(record, size);
        }
        VouchBeforeFrame(size);
        if (frames_ == 0) firstAdts_ = f;
        AcceptFrame(record, size, f.frameLength);
        KeepLastFrame(true, record, size);
        return Ask(7);
    }

    // A frame header of the stream standing where the frame before it ended shows that frame to be
    // the stream's, and with the first one the ID3v2 tag and its padding before it, whose length
    // placed that frame: a cover in the tag is the file's own (VouchedUntil).
    void VouchBeforeFrame(std::uint64_t size) {
        if (frames_ > 0) VouchBeforeRecord(size);
    }

    // `record` begins a frame of `length` bytes.
    void AcceptFrame(const std::uint8_t* record, std::uint64_t size, std::uint64_t length) {
        ++frames_;
        lastFrameStart_ = consumed - size;
        MoveEnd(lastFrameStart_ + length);
        NoteData(record, size, lastFrameStart_);
        skip = length - size;
    }

    void NoteData(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t offset) {
        dataEnd_ = std::max(dataEnd_, DataEnd(bytes, count, offset));
    }

    // The frame just accepted may be the last, and its part beyond the unit of its header is the
    // stream's only where something shows it: a frame whose coding can (`coded`: ADTS, layer II)
    // and that runs past that unit is kept for CodingShowsLastFrame. Only the frame in hand is.
    void KeepLastFrame(bool coded, const std::uint8_t* record, std::uint64_t size) {
        frameBytes_.clear();
        keptFrom_ = coded && RunsPastItsUnit() ? lastFrameStart_ : end_;
        keptTo_ = end_;
        KeepFrameBytes(record, size, lastFrameStart_);
    }

    void KeepFrameBytes(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t offset) {
        const std::uint64_t from = std::max(offset, keptFrom_);
        const std::uint64_t to = std::min(offset + count, keptTo_);
        if (from < to && from == keptFrom_ + frameBytes_.size()) {
            frameBytes_.insert(frameBytes_.end(), bytes + (from - offset), bytes + (to - offset));
        }
    }

    [[nodiscard]] bool RunsPastItsUnit() const { return lastFrameStart_ / unit_ != (end_ - 1) / unit_; }

    // A piece of a stream that went on elsewhere may end at any unit boundary inside its last
    // frame: the frame's coding must show its part in its last unit (CodingShowsFrameEnd). A layer
    // III frame's Huffman-coded data is not followed here, and the CRCs these frames may carry cover
    // only the header and the bit allocation or side information at the frame's start, with the
    // header anyway.
    [[nodiscard]] bool CodingShowsLastFrame() const {
        if (keptTo_ != end_ || keptFrom_ != lastFrameStart_ || frameBytes_.size() != end_ - lastFrameStart_) {
            return false;
        }
        const std::uint64_t lastUnit = (end_ - 1) / unit_ * unit_;
        return CodingShowsFrameEnd(frameBytes_.data(), frameBytes_.size(), end_ - lastUnit);
    }

    // `record`, behind the last frame, continues neither the frames nor with a tag: the frames
    // are over, and the last one is the file's only where something shows it. Its header stood
    // where the frame before it ended, so the cluster that holds the header is the file's; of its
    // bytes beyond that cluster nothing tells but what follows the frame: the start of another
    // stream, the stream's end as its VBR header or LAME's music CRC gives it, or the zeros a
    // written file leaves in the rest of its last sector. Without such a sign the header may have
    // been the last of a piece whose file goes on elsewhere, and the frame's body foreign bytes.
    std::uint8_t CheckLastFrame(const std::uint8_t* record, std::uint64_t size) {
        if (!RunsPastItsUnit() || OtherStreamBegins(record, size) || EndDeclared() || CodingShowsLastFrame()) {
            return EndFrames(true);
        }
        const std::uint64_t sectorEnd = (end_ + kStreamSector - 1) / kStreamSector * kStreamSector;
        const bool frameFillsItsLastSector = dataEnd_ > (end_ - 1) / kStreamSector * kStreamSector;
        if (sectorEnd == end_ || !frameFillsItsLastSector || !AllZero(record, size)) return EndFrames(false);
        if (sectorEnd - end_ <= size) return EndFrames(true);
        state_ = State::lastFrameSlack;
        return Extend(sectorEnd - end_);
    }

    // An ID3v2 tag, a FLAC stream or a frame of some MPEG audio or ADTS stream.
    [[nodiscard]] static bool OtherStreamBegins(const std::uint8_t* record, std::uint64_t size) {
        const ByteView v(record, size);
        if (v.Matches(0, "ID3") || v.Matches(0, "fLaC")) return true;
        MpegFrameInfo mpeg;
        AdtsFrameInfo adts;
        return ParseMpegAudioHeader(record, mpeg) || (size >= 6 && IsAdtsSync(record) && ParseAdtsHeader(record, adts));
    }

    [[nodiscard]] bool EndDeclared() const {
        if (kind_ != AudioKind::mpeg) return false;
        if (declaredBytes_ != 0 && (end_ == streamStart_ + declaredBytes_ || end_ == declaredBytes_)) return true;
        return music_.armed && music_.VerifiedEnd() == end_;
    }

    // The frames are over: the file ends with the last one when it is shown to be the file's,
    // else with the one before, where the stream may have gone on. Frames that stop short of the
    // length the stream declared break there.
    std::uint8_t EndFrames(bool lastShown) {
        const std::uint64_t stop = end_;
        if (!lastShown) {
            end_ = previousEnd_;
            endBeforeUnshownFrame_ = true;
        }
        if (StoppedShort(stop)) {
            breakOffset_ = stop;
            return kReject;
        }
        return Complete();
    }

    // From LAME's tag in the first frame, when its own CRC holds and its length reaches past the
    // frame; the frame's bytes taken so far are checked at once.
    void ArmMusicCheck(const std::uint8_t* record, std::uint64_t size, const MpegFrameInfo& f) {
        const EncoderTag tag = ReadEncoderTag(record, size, f);
        if (!tag.present || tag.streamBytes <= f.frameLength) return;
        music_.armed = true;
        music_.zeroFrom = streamStart_ + tag.end;
        music_.crcFrom = streamStart_ + f.frameLength;
        music_.crcTo = streamStart_ + tag.streamBytes;
        if (streamStart_ != 0 && tag.streamBytes > music_.crcFrom) music_.altTo = tag.streamBytes;
        music_.expected = tag.musicCrc;
        music_.at = streamStart_;
        music_.Take(record, size, streamStart_);
    }

    // A record that does not continue the frames: a tag behind them, or the end.
    std::uint8_t CheckTrailingTag(const std::uint8_t* record, std::uint64_t size) {
        if (frames_ == 0) return kReject;
        const ByteView v(record, size);
        const std::uint64_t tagStart = consumed - size;
        if (v.Matches(0, "TAG+")) {
            MoveEnd(tagStart + kTagPlusBytes);
            skip = kTagPlusBytes - size;
            state_ = State::afterTrailingTag;
            return Ask(4);
        }
        if (v.Matches(0, "TAG")) {
            state_ = State::id3v1;
            return Extend(kId3v1Bytes);
        }
        if (v.Matches(0, "APET")) {
            state_ = State::apeTagHeader;
            return Extend(32);
        }
        if (v.Matches(0, "LYRI")) {
            lyricsStart_ = tagStart;
            lyricsFields_ = 0;
            state_ = State::lyricsBegin;
            return Extend(11);
        }
        if (state_ == State::afterTrailingTag) return Complete();
        return CheckLastFrame(record, size);
    }

    // Only an APEv2 tag that starts with its header is taken in; its size covers items and footer.
    std::uint8_t OnApeTagHeader(const std::uint8_t* record) {
        const ByteView v(record, 32);
        const std::uint32_t version = v.LoadU32Le(8);
        const std::uint32_t tagSize = v.LoadU32Le(12);
        const std::uint32_t flags = v.LoadU32Le(20);
        const bool header = (flags & (1u << 29)) != 0 && (flags & (1u << 31)) != 0;
        if (!v.Matches(0, "APETAGEX") || (version != 1000 && version != 2000) || !header || tagSize < 32 ||
            tagSize > kMaxApeTag) {
            return Complete();
        }
        MoveEnd(consumed + tagSize);
        skip = tagSize;
        state_ = State::afterTrailingTag;
        return Ask(4);
    }

    static bool AllDigits(const std::uint8_t* p, int n) {
        for (int i = 0; i < n; ++i) {
            if (p[i] < '0' || p[i] > '9') return false;
        }
        return true;
    }
    static std::uint64_t Decimal(const std::uint8_t* p, int n) {
        std::uint64_t value = 0;
        for (int i = 0; i < n; ++i) value = value * 10 + (p[i] - '0');
        return value;
    }

    // Lyrics3v2 fields: a three-letter id and a five-digit length, until the six-digit size and
    // "LYRICS200" that close the block.
    std::uint8_t OnLyricsField(const std::uint8_t* record, std::uint64_t size) {
        (void)size;
        if (AllDigits(record, 6) && record[6] == 'L' && record[7] == 'Y') {
            state_ = State::lyricsEnd;
            return Extend(15);
        }
        const bool id = record[0] >= 'A' && record[0] <= 'Z' && record[1] >= 'A' && record[1] <= 'Z' &&
                        record[2] >= 'A' && record[2] <= 'Z';
        if (!id || !AllDigits(record + 3, 5)) return Complete();
        if (++lyricsFields_ > kMaxLyricsFields) return Complete();
        skip = Decimal(record + 3, 5);
        return Ask(8);
    }

    std::uint8_t OnLyricsEnd(const std::uint8_t* record, std::uint64_t size) {
        const std::uint64_t recordStart = consumed - size;
        if (!AllDigits(record, 6) || !ByteView(record, size).Matches(6, "LYRICS200") ||
            Decimal(record, 6) != recordStart - lyricsStart_) {
            return Complete();
        }
        MoveEnd(consumed);
        state_ = State::afterTrailingTag;
        return Ask(4);
    }

    std::uint8_t OnFlacBlockHeader(const std::uint8_t* record) {
        blockType_ = record[0] & 0x7F;
        lastBlock_ = (record[0] >> 7) != 0;
        const std::uint32_t blockLength = (std::uint32_t{record[1]} << 16) | (std::uint32_t{record[2]} << 8) | record[3];
        if (metadataBlocks_ == 0) {
            if (blockType_ != 0 || blockLength != 34) return kReject;
        } else if (blockType_ == 0 || blockType_ == 127) {
            return kReject;
        }
        if (++metadataBlocks_ > kMaxFlacBlocks) return kReject;
        if (blockType_ == 0 || (blockType_ == 4 && blockLength >= 1 && blockLength <= kMaxVorbisBlock)) {
            state_ = State::flacBlockBody;
            return Ask(blockLength);
        }
        skip = blockLength;
        if (lastBlock_) return StartFlacFrames(consumed + blockLength);
        return Ask(4);
    }

    std::uint8_t OnFlacBlockBody(const std::uint8_t* record, std::uint64_t size) {
        if (blockType_ == 0) {
            if (!ParseFlacStreamInfo(record, streamInfo_)) return kReject;
        } else if (tagTitle_.empty()) {
            tagTitle_ = VorbisCommentTitle(record, size);
        }
        if (lastBlock_) return StartFlacFrames(consumed);
        state_ = State::flacBlockHeader;
        return Ask(4);
    }

    std::uint8_t StartFlacFrames(std::uint64_t audioStart) {
        state_ = State::flacFrames;
        audioStart_ = audioStart;
        scanner_.streamInfo = streamInfo_;
        scanner_.position = audioStart;
        if (streamInfo_.maxFrameSize != 0) {
            scanner_.maxFrameBytes = std::uint64_t{streamInfo_.maxFrameSize} + 16;
        } else {
            const std::uint64_t estimate = std::uint64_t{streamInfo_.maxBlockSize} * streamInfo_.channels *
                                               (streamInfo_.bitsPerSample + 1) / 8 + 4096;
            scanner_.maxFrameBytes = std::min(estimate, kMaxFlacFrameCap);
        }
        // Typical frames fit in what is reserved here; only rare large ones grow the buffer.
        scanner_.frameBytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(scanner_.maxFrameBytes + 1, 1 << 20)));
        // Every further byte reaches OnSkip, the metadata block skipped last included.
        skip = kStreamSkipRest;
        return kMore;
    }

    std::uint64_t FinishFlac(std::uint64_t fed) {
        if (scanner_.finalEnd == 0 && !scanner_.Drain()) return 0;
        const FlacFrameScanner& s = scanner_;
        if (s.finalEnd != 0) {
            if (fed >= s.finalEnd) return s.finalEnd;
            return s.lastFrameEnd != 0 && s.lastFrameEnd <= fed ? s.lastFrameEnd : 0;
        }
        if (!s.started) return 0;
        const std::uint64_t total = s.streamInfo.totalSamples;
        if (total != 0 && s.samples + s.current.blockSize < total) return 0;
        if (s.endCandidate != 0) return fed < s.endCandidate ? s.lastFrameEnd : s.endCandidate;
        if (s.InProgressEndsHere()) return s.position;
        if (total == 0 && s.frames > 0) return s.frameStart;
        return 0;
    }

    std::uint64_t DeclaredFlacSize() const {
        const FlacFrameScanner& s = scanner_;
        if (s.finalEnd != 0) return s.position >= s.finalEnd ? s.finalEnd : 0;
        if (!s.started) return 0;
        const std::uint64_t total = s.streamInfo.totalSamples;
        if (total != 0 && s.samples + s.current.blockSize < total) return 0;
        if (s.endCandidate != 0 && s.endCandidate <= s.position) return s.endCandidate;
        return s.InProgressEndsHere() ? s.position : 0;
    }

    State state_ = State::start;
    AudioKind kind_ = AudioKind::none;
    std::uint8_t layer_ = 0;
    std::uint64_t id3Size_ = 0;
    std::uint64_t paddingBytes_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t end_ = 0;
    std::uint64_t previousEnd_ = 0;
    std::uint64_t streamStart_ = 0;    // the first frame's offset
    std::uint64_t declaredBytes_ = 0;  // by the VBR header, 0 none
    std::uint64_t framesEnd_ = 0;      // the last MPEG frame's end, tags behind it not counted
    std::uint64_t lastFrameStart_ = 0;
    std::uint64_t unit_ = kStreamSector;  // the allocation unit: a cluster, at least a sector
    std::uint64_t dataEnd_ = 0;        // just past the last byte that is not zero, of the frames and tags
    std::vector<std::uint8_t> frameBytes_;  // of the frame in hand, from keptFrom_ on (CodingShowsLastFrame)
    std::uint64_t keptFrom_ = 0;
    std::uint64_t keptTo_ = 0;
    bool endBeforeUnshownFrame_ = false;
    MusicCheck music_;
    std::uint64_t breakOffset_ = carve::kNoBreakOffset;
    MpegFrameInfo firstMpeg_;
    AdtsFrameInfo firstAdts_;
    std::uint64_t lyricsStart_ = 0;
    std::uint32_t lyricsFields_ = 0;
    std::uint32_t metadataBlocks_ = 0;
    std::uint8_t blockType_ = 0;
    bool lastBlock_ = false;
    FlacStreamInfo streamInfo_;
    std::uint64_t audioStart_ = 0;
    FlacFrameScanner scanner_;
    std::wstring id3Title_;
    std::wstring tagTitle_;
};

}  // namespace

const char* MpegLayerExtension(std::uint8_t layer) { return layer == 1 ? "mp1" : layer == 2 ? "mp2" : "mp3"; }

bool ProbeAudioStream(const std::uint8_t* data, std::uint64_t length, AudioProbe& probe) {
    const ByteView v(data, length);
    std::uint64_t pos = 0;
    if (v.Matches(0, "ID3")) {
        Id3v2Header header;
        if (!ParseId3v2Header(v.data, v.length, header)) return false;
        probe.hasId3 = true;
        probe.id3Size = header.totalSize;
        probe.title = Id3v2Title(v.data, std::min(header.totalSize, v.length));
        if (header.totalSize >= v.length) return true;
        pos = header.totalSize;
        const std::uint64_t paddingEnd = pos + std::min(v.length - pos, kMaxId3Padding);
        while (pos < paddingEnd && v.data[pos] == 0) ++pos;
        if (!v.Fits(pos, 4)) return true;
    }
    if (!v.Fits(pos, 4)) return false;
    if (v.Matches(pos, "fLaC")) {
        probe.kind = AudioKind::flac;
        FlacStreamInfo info;
        probe.streamInfoValid = v.Fits(pos, 42) && (v.LoadU8(pos + 4) & 0x7F) == 0 &&
                                (v.LoadU32Be(pos + 4) & 0xFFFFFFu) == 34 && ParseFlacStreamInfo(v.data + pos + 8, info);
        return true;
    }
    if (v.data[pos] != 0xFF) return false;
    if (IsAdtsSync(v.data + pos)) return ProbeAdts(v, pos, probe);
    return ProbeMpeg(v, pos, probe);
}

std::unique_ptr<carve::IFormatParser> CreateAudioStreamParser() { return std::make_unique<AudioStreamParser>(); }

AudioStreamModule::AudioStreamModule(const char* name, std::vector<std::string> extensions,
                                     std::vector<std::vector<std::uint8_t>> signatures, std::uint64_t minSize,
                                     std::uint64_t maxSize) {
    d_.name = name;
    d_.category = carve::FormatCategory::audio;
    d_.key = std::string("formats.") + name;
    d_.extensions = std::move(extensions);
    for (std::vector<std::uint8_t>& bytes : signatures) d_.signatures.push_back({0, std::move(bytes)});
    d_.headerWindow = 65536;
    d_.minSize = minSize;
    d_.maxSize = maxSize;
}

}  // namespace velmora::engine::formats::audio
