// Monkey's Audio. Files of the newer layout (versions 3980..5000) announce the sizes of all their
// parts in the descriptor, so the audio end is known from the header; behind it APEv2 or APEv1
// tags (with or without a tag header) and an ID3v1 tag are taken in, and the "Title" and
// "Artist" items name the file. Files of the older layout carry no total and run open-ended.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/audio/audio_tags.h"
#include "engine/formats/audio/record_parser.h"
#include "engine/formats/metadata_text.h"

namespace velmora::engine::formats::audio {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kMaxApeSize = 0x100000000ull;
constexpr std::uint64_t kFirstRecord = 36;
constexpr std::uint32_t kMaxTagSize = 16777216;
constexpr std::uint32_t kMaxItemValue = 16777216;
constexpr std::uint32_t kMaxNamedValue = 4096;
constexpr std::size_t kMaxKey = 255;
constexpr std::uint32_t kMaxProcessed = 1000;
constexpr std::uint64_t kSkipRest = ~std::uint64_t{0};
// APE item flags: bits 0..2 (read-only, value type) and 29..31 (header, footer, tag flags).
constexpr std::uint32_t kItemFlagsAllowed = 0x00000007u | 0xE0000000u;
constexpr std::uint32_t kTagIsHeader = 1u << 29;

struct ApeHeaderInfo {
    bool hasDescriptor = false;
    std::uint64_t totalSize = 0;
    std::uint32_t headerEnd = 0;
};

bool ValidLevel(std::uint16_t level) { return level >= 1000 && level <= 5000 && level % 1000 == 0; }
bool ValidRate(std::uint32_t rate) { return rate >= 1000 && rate <= 768000; }
bool ValidChannels(std::uint16_t channels) { return channels >= 1 && channels <= 32; }

bool ParseApeHeader(const std::uint8_t* bytes, std::uint64_t length, ApeHeaderInfo& info) {
    const ByteView v(bytes, length);
    if (!v.Fits(0, kFirstRecord) || !v.Matches(0, "MAC ")) return false;
    const std::uint16_t version = v.LoadU16Le(4);
    if (version >= 3980 && version <= 5000) {
        const std::uint32_t descriptorBytes = v.LoadU32Le(8);
        const std::uint32_t headerBytes = v.LoadU32Le(12);
        const std::uint32_t seekTableBytes = v.LoadU32Le(16);
        const std::uint32_t headerDataBytes = v.LoadU32Le(20);
        const std::uint64_t frameDataBytes = v.LoadU64Le(24);
        const std::uint32_t terminatingBytes = v.LoadU32Le(32);
        if (descriptorBytes < 52 || descriptorBytes > 1024 || headerBytes < 24 || headerBytes > 1024) return false;
        if (seekTableBytes % 4 != 0 || seekTableBytes > 64u * 1024 * 1024) return false;
        // A large high half of frameDataBytes would wrap the sum back under the limit.
        if (frameDataBytes > kMaxApeSize) return false;
        const std::uint64_t total = frameDataBytes + terminatingBytes + headerDataBytes + descriptorBytes +
                                    seekTableBytes + headerBytes;
        if (total > kMaxApeSize) return false;
        info.hasDescriptor = true;
        info.headerEnd = descriptorBytes + headerBytes;
        info.totalSize = total;
        if (length < info.headerEnd) return true;
        const ByteView h = v.Sub(descriptorBytes, headerBytes);
        const std::uint32_t blocksPerFrame = h.LoadU32Le(4);
        const std::uint16_t bits = h.LoadU16Le(16);
        return ValidLevel(h.LoadU16Le(0)) && blocksPerFrame != 0 && h.LoadU32Le(8) <= blocksPerFrame &&
               h.LoadU32Le(12) != 0 && (bits == 8 || bits == 16 || bits == 24 || bits == 32) &&
               ValidChannels(h.LoadU16Le(18)) && ValidRate(h.LoadU32Le(20));
    }
    if (version >= 3000 && version < 3980) {
        info.hasDescriptor = false;
        info.headerEnd = 32;
        info.totalSize = 0;
        return ValidLevel(v.LoadU16Le(6)) && ValidChannels(v.LoadU16Le(10)) && ValidRate(v.LoadU32Le(12)) &&
               v.LoadU32Le(24) != 0;
    }
    return false;
}

bool EqualsNoCase(const std::string& key, const char* word) {
    std::size_t i = 0;
    for (; word[i] != 0; ++i) {
        if (i >= key.size()) return false;
        char c = key[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        char w = word[i];
        if (w >= 'a' && w <= 'z') w = static_cast<char>(w - 'a' + 'A');
        if (c != w) return false;
    }
    return i == key.size();
}

class ApeParser final : public RecordParser {
public:
    ApeParser() : RecordParser(kFirstRecord) {}

    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override {
        Describe(match);
        if (state_ == State::openEnded) return fed;
        return hasEnd_ ? end_ : 0;
    }

    bool AcceptsNestedHeader(const carve::detail::ScanHit&) const override { return state_ != State::openEnded; }

    void Describe(carve::HeaderMatch& match) override {
        std::wstring name = JoinWithDash(artist_, title_);
        if (name.empty()) name = id3v1Title_;
        if (!name.empty()) match.name = name;
    }

    // The audio holds no file of another kind; a tag item's value, cover art say, may.
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t, carve::FormatCategory category) const override {
        return hasEnd_ && offset >= header_.totalSize ? carve::Holding::maybe : media::SamplesHold(category);
    }

    std::uint8_t EndConfidence() const override {
        return state_ == State::openEnded ? carve::EndConfidence::kApproximate : carve::EndConfidence::kExact;
    }

protected:
    std::uint8_t OnRecord(const std::uint8_t* record, std::uint64_t size) override {
        switch (state_) {
            case State::header:
                return OnHeader(record, size);
            case State::fullHeader:
                return OnFullHeader(record, size);
            case State::tail:
                return OnTail(record, size);
            case State::tagFrame:
                return OnTagFrame(record, size);
            case State::id3v1:
                id3v1Title_ = JoinWithDash(Id3v1Field(record + 33), Id3v1Field(record + 3));
                length = consumed;
                return kComplete;
            case State::itemKey:
                return OnItemKey(record[0]);
            case State::itemValue:
                return OnItemValue(record, size);
            case State::audio:
            case State::openEnded:
                return kMore;
        }
        return kReject;
    }

    // The audio is passed over unchecked, up to the end the header states (where the skip marks the
    // file's end), and so are the values of the tag items behind it (cover art), until the tag's
    // footer states the tag's size.
    [[nodiscard]] bool SkipsUnchecked() const override { return state_ == State::audio || state_ == State::tail; }

    std::uint8_t OnSkip(const std::uint8_t*, std::uint64_t) override {
        if (state_ == State::audio && consumed >= header_.totalSize) {
            hasEnd_ = true;
            end_ = header_.totalSize;
            state_ = State::tail;
        }
        return kMore;
    }

private:
    enum class State : std::uint8_t { header, fullHeader, audio, tail, tagFrame, id3v1, itemKey, itemValue, openEnded };

    std::uint8_t Complete() {
        length = end_;
        return kComplete;
    }
    // One item or tag frame done.
    std::uint8_t TagStep() {
        if (++processed_ > kMaxProcessed) return Complete();
        state_ = State::tail;
        return Ask(8);
    }

    std::uint8_t OnHeader(const std::uint8_t* record, std::uint64_t size) {
        if (!ParseApeHeader(record, size, header_)) return kReject;
        if (!header_.hasDescriptor) {
            state_ = State::openEnded;
            skip = kSkipRest;
            return Ask(1);
        }
        state_ = State::fullHeader;
        return Extend(header_.headerEnd);
    }

    std::uint8_t OnFullHeader(const std::uint8_t* record, std::uint64_t size) {
        if (!ParseApeHeader(record, size, header_) || header_.totalSize < consumed) return kReject;
        if (header_.totalSize == consumed) {
            hasEnd_ = true;
            end_ = consumed;
            return TagStep();
        }
        state_ = State::audio;
        skip = header_.totalSize - consumed;
        skipsSamples = true;
        return Ask(8);
    }

    std::uint8_t OnTail(const std::uint8_t* record, std::uint64_t size) {
        const ByteView v(record, size);
        const std::uint64_t at = consumed - size;
        if (v.Matches(0, "APETAGEX")) {
            state_ = State::tagFrame;
            return Extend(32);
        }
        if (v.Matches(0, "TAG")) {
            // An ID3v1 tag right where the audio (or the tag before it) ended: that was the file's.
            if (at == end_ && !inTag_) VouchBeforeRecord(size);
            state_ = State::id3v1;
            return Extend(128);
        }
        if (!inTag_) {
            // Items of a tag without a header start right where the audio or the last tag ended.
            if (at != end_) return Complete();
            inTag_ = true;
            tagStart_ = at;
        }
        valueSize_ = v.LoadU32Le(0);
        const std::uint32_t flags = v.LoadU32Le(4);
        if (valueSize_ > kMaxItemValue || (flags & ~kItemFlagsAllowed) != 0) return Complete();
        key_.clear();
        state_ = State::itemKey;
        return Ask(1);
    }

    std::uint8_t OnItemKey(std::uint8_t c) {
        if (c != 0) {
            if (c < 0x20 || c > 0x7E || key_.size() >= kMaxKey) return Complete();
            key_.push_back(static_cast<char>(c));
            return Ask(1);
        }
        if (key_.size() < 2 || key_.size() >= kMaxKey) return Complete();
        if (valueSize_ == 0) return TagStep();
        if (valueSize_ <= kMaxNamedValue && (EqualsNoCase(key_, "Title") || EqualsNoCase(key_, "Artist"))) {
            state_ = State::itemValue;
            return Ask(valueSize_);
        }
        if (++processed_ > kMaxProcessed) return Complete();
        state_ = State::tail;
        skip = valueSize_;
        return Ask(8);
    }

    std::uint8_t OnItemValue(const std::uint8_t* record, std::uint64_t size) {
        std::wstring& target = EqualsNoCase(key_, "Title") ? title_ : artist_;
        if (target.empty()) target = NormalizeMediaTitle(Utf8ZToWide(record, size));
        return TagStep();
    }

    std::uint8_t OnTagFrame(const std::uint8_t* record, std::uint64_t size) {
        const ByteView v(record, size);
        const std::uint32_t version = v.LoadU32Le(8);
        const std::uint32_t tagSize = v.LoadU32Le(12);
        const std::uint32_t flags = v.LoadU32Le(20);
        if ((version != 1000 && version != 2000) || tagSize < 32 || tagSize > kMaxTagSize) return Complete();
        const std::uint64_t frameStart = consumed - size;
        if ((flags & kTagIsHeader) != 0) {
            if (inTag_ || frameStart != end_) return Complete();
            // A tag header right where the audio ended: the audio was the file's own.
            VouchUntil(frameStart);
            inTag_ = true;
            tagStart_ = consumed;
            return TagStep();
        }
        // The footer's size counts the items and the footer itself.
        const std::uint64_t from = inTag_ ? tagStart_ : frameStart;
        if (consumed - from != tagSize) return Complete();
        // A footer stating the tag's size closes it: the audio and the tag were the file's own.
        VouchUntil(consumed);
        inTag_ = false;
        end_ = consumed;
        return TagStep();
    }

    State state_ = State::header;
    ApeHeaderInfo header_;
    bool hasEnd_ = false;
    bool inTag_ = false;
    std::uint64_t tagStart_ = 0;
    std::uint64_t end_ = 0;
    std::uint32_t valueSize_ = 0;
    std::uint32_t processed_ = 0;
    std::string key_;
    std::wstring title_;
    std::wstring artist_;
    std::wstring id3v1Title_;
};

class ApeModule final : public carve::IFormatModule {
public:
    ApeModule() {
        d_.name = "ape";
        d_.category = carve::FormatCategory::audio;
        d_.key = "formats.ape";
        d_.extensions = {"ape"};
        d_.signatures = {{0, {'M', 'A', 'C', ' '}}};
        d_.headerWindow = 1024;
        d_.minSize = 64;
        d_.maxSize = kMaxApeSize;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        ApeHeaderInfo info;
        if (!ParseApeHeader(data, length, info)) return false;
        if (!info.hasDescriptor) {
            match.score = 45;
        } else {
            match.score = length >= info.headerEnd ? 90 : 60;
        }
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<ApeParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const ApeModule apeModule;
const carve::FormatRegistration apeModuleRegistration(&apeModule);

}  // namespace
}  // namespace velmora::engine::formats::audio
