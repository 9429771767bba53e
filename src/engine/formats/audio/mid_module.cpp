// Standard MIDI files: the "MThd" header declares the number of tracks, and the file ends with the
// last declared "MTrk" chunk, each of which must close with the end-of-track event. Only complete
// files are kept. The first track's name names the file. A track's events are its coded content,
// which the end-of-track event and the chunk behind vouch for only as being there.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/media/riff_info.h"
#include "engine/formats/media/stream_parser.h"
#include "engine/formats/metadata_text.h"

namespace velmora::engine::formats::audio {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kMaxMidiSize = 0x4000000ull;  // 64 MiB
constexpr std::uint64_t kFirstTrackScan = 4096;
constexpr unsigned kMaxScannedEvents = 256;

struct MidiHeader {
    std::uint16_t format = 0;
    std::uint16_t tracks = 0;
};

// "MThd", length 6, format 0..2, tracks (one for format 0), and a division in ticks per quarter
// note or in SMPTE frames (24, 25, 29.97 or 30 per second) and ticks per frame.
bool ReadMidiHeader(ByteView v, MidiHeader& header) {
    if (!v.Matches(0, std::string_view("MThd\0\0\0\x06", 8))) return false;
    header.format = v.LoadU16Be(8);
    header.tracks = v.LoadU16Be(10);
    const std::uint16_t division = v.LoadU16Be(12);
    if (header.format > 2 || header.tracks == 0 || (header.format == 0 && header.tracks != 1)) return false;
    if ((division & 0x8000u) != 0) {
        const std::uint8_t fps = division >> 8;
        return (fps == 0xE8 || fps == 0xE7 || fps == 0xE3 || fps == 0xE2) && (division & 0xFFu) != 0;
    }
    return division != 0;
}

// A variable-length quantity of at most four bytes; false when it does not end inside the view.
bool ReadVarLength(ByteView v, std::uint64_t& at, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
        if (!v.Fits(at, 1)) return false;
        const std::uint8_t b = v.data[at++];
        value = (value << 7) | (b & 0x7Fu);
        if ((b & 0x80u) == 0) return true;
    }
    return false;
}

// The name from the first events of a track: meta event 3 (sequence or track name).
std::wstring FirstTrackName(ByteView events) {
    std::uint64_t at = 0;
    std::uint8_t running = 0;
    for (unsigned n = 0; n < kMaxScannedEvents; ++n) {
        std::uint32_t value = 0;
        if (!ReadVarLength(events, at, value) || !events.Fits(at, 1)) return {};
        const std::uint8_t b = events.data[at++];
        if (b == 0xF0 || b == 0xF7) {
            if (!ReadVarLength(events, at, value)) return {};
            at += value;
        } else if (b == 0xFF) {
            if (!events.Fits(at, 1)) return {};
            const std::uint8_t type = events.data[at++];
            if (!ReadVarLength(events, at, value)) return {};
            if (type == 0x03 && value > 0) {
                const ByteView text = events.Sub(at, value);
                return NormalizeMediaTitle(Latin1ToWide(text.data, text.length));
            }
            if (type == 0x2F) return {};
            at += value;
        } else {
            std::uint8_t status = running;
            std::uint64_t dataBytes = 0;
            if ((b & 0x80u) != 0) {
                status = running = b;
            } else if (running == 0) {
                return {};
            } else {
                dataBytes = 1;  // b was the first data byte of a running-status event
            }
            const std::uint64_t size = status >= 0xC0 && status <= 0xDF ? 1 : 2;
            at += size - dataBytes;
        }
        if (at > events.length) return {};
    }
    return {};
}

class MidiParser final : public media::StreamParser {
public:
    MidiParser() : StreamParser(14) {}

    [[nodiscard]] carve::Holding Holds(std::uint64_t, std::uint64_t, carve::FormatCategory category) const override {
        return media::SamplesHold(category);
    }

    std::uint64_t Finish(std::uint64_t, carve::HeaderMatch& match) override {
        Describe(match);
        return 0;
    }

    void Describe(carve::HeaderMatch& match) override {
        if (!title_.empty()) match.name = title_;
    }

protected:
    std::uint8_t OnRecord(const std::uint8_t* record, std::uint64_t size) override {
        const ByteView v(record, size);
        switch (state_) {
            case State::header: return OnHeader(v);
            case State::chunk_header: return OnChunkHeader(v);
            default: return OnFirstTrack(v);
        }
    }

    std::uint8_t OnSkip(const std::uint8_t* bytes, std::uint64_t count) override {
        KeepLastBytes(bytes, count);
        return skip == 0 && consumed == chunkEnd_ ? ChunkEnded() : kMore;
    }

private:
    enum class State : std::uint8_t { header, chunk_header, first_track };

    std::uint8_t OnHeader(ByteView v) {
        MidiHeader header;
        if (!ReadMidiHeader(v, header)) return kReject;
        tracksDeclared_ = header.tracks;
        state_ = State::chunk_header;
        need = 8;
        return kMore;
    }

    std::uint8_t OnChunkHeader(ByteView v) {
        const std::uint32_t size = v.LoadU32Be(4);
        if (!media::IsPrintableFourCc(v.data) || size > kMaxMidiSize || consumed + size > kMaxMidiSize) {
            return kReject;
        }
        isTrack_ = v.Matches(0, "MTrk");
        // A track's header where the chunk before it ended: that chunk was the file's own.
        if (isTrack_) VouchBeforeRecord(8);
        if (isTrack_) ++tracksSeen_;
        chunkEnd_ = consumed + size;
        lastCount_ = 0;
        if (size == 0) return isTrack_ ? kReject : ChunkEnded();
        state_ = State::chunk_header;
        need = 8;
        if (isTrack_ && tracksSeen_ == 1) {
            state_ = State::first_track;
            need = std::min<std::uint64_t>(size, kFirstTrackScan);
            return kMore;
        }
        skip = size;
        skipsSamples = isTrack_;
        return kMore;
    }

    std::uint8_t OnFirstTrack(ByteView v) {
        title_ = FirstTrackName(v);
        KeepLastBytes(v.data, v.length);
        state_ = State::chunk_header;
        need = 8;
        if (consumed == chunkEnd_) return ChunkEnded();
        skip = chunkEnd_ - consumed;
        skipsSamples = true;
        return kMore;
    }

    std::uint8_t ChunkEnded() {
        if (isTrack_ && (lastCount_ < 3 || last_[0] != 0xFF || last_[1] != 0x2F || last_[2] != 0x00)) return kReject;
        // The end-of-track event at the track's stated end closes it: the track was the file's own.
        if (isTrack_) VouchUntil(chunkEnd_);
        if (tracksSeen_ == tracksDeclared_) {
            length = chunkEnd_;
            return kComplete;
        }
        state_ = State::chunk_header;
        need = 8;
        return kMore;
    }

    void KeepLastBytes(const std::uint8_t* bytes, std::uint64_t count) {
        for (std::uint64_t i = count > 3 ? count - 3 : 0; i < count; ++i) {
            last_[0] = last_[1];
            last_[1] = last_[2];
            last_[2] = bytes[i];
            if (lastCount_ < 3) ++lastCount_;
        }
    }

    State state_ = State::header;
    std::uint16_t tracksDeclared_ = 0;
    std::uint16_t tracksSeen_ = 0;
    bool isTrack_ = false;
    std::uint64_t chunkEnd_ = 0;
    std::uint8_t last_[3] = {};
    unsigned lastCount_ = 0;
    std::wstring title_;
};

class MidiModule final : public carve::IFormatModule {
public:
    MidiModule() {
        d_.name = "mid";
        d_.category = carve::FormatCategory::audio;
        d_.key = "formats.mid";
        d_.extensions = {"mid", "midi"};
        d_.signatures = {{0, {'M', 'T', 'h', 'd', 0, 0, 0, 6}}};
        d_.headerWindow = 512;
        d_.minSize = 22;
        d_.maxSize = kMaxMidiSize;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        MidiHeader header;
        if (length < 14 || !ReadMidiHeader(v, header)) return false;
        match.score = 80;
        if (length >= 22) {
            if (!media::IsPrintableFourCc(data + 14) || v.LoadU32Be(18) > kMaxMidiSize) return false;
            if (v.Matches(14, "MTrk")) match.score = 90;
        }
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<MidiParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const MidiModule midiModule;
const carve::FormatRegistration midiModuleRegistration(&midiModule);

}  // namespace
}  // namespace velmora::engine::formats::audio
