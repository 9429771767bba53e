// MPEG-2 transport streams: 188-byte packets (TS), or 192-byte packets behind a 4-byte time code
// (M2TS). A stream has no header of its own, so the module is also tried where no signature
// matched and its header check measures how many consecutive packets look sane; the walk then
// follows the packet grid until a packet breaks it. Only the next packet's sync shows that a
// packet's bytes are the stream's: the last one is kept where it lies within the sector of its own
// sync, where the zeros a written file leaves fill the rest of its last sector, or where it ends
// the sound of a packetized stream whose last frame's coding shows its own end; otherwise the
// stream ends before it, as where a piece of a fragmented file ended inside it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/audio/audio_frames.h"

namespace velmora::engine::formats::video {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kTsPacket = 188;
constexpr std::uint64_t kM2tsPacket = 192;
constexpr std::uint64_t kMinPackets = 16;
constexpr std::uint64_t kMaxTsSize = 0x1000000000ull;
constexpr std::uint32_t kNullPid = 0x1FFF;
constexpr std::uint64_t kTsSector = 512;
// Sound streams whose packets are followed, each up to one PES packet (its stated length at most
// 65,535 bytes behind its first six).
constexpr std::size_t kMaxSoundPids = 8;
constexpr std::uint64_t kMaxPesBytes = 6 + 65535;

// CRC-32/MPEG-2 of the program association section: polynomial 0x04C11DB7, not reflected,
// initial value all ones, no final inversion. A whole section with its CRC gives 0.
std::uint32_t Crc32Mpeg2(const std::uint8_t* bytes, std::uint64_t count) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint64_t i = 0; i < count; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ bytes[i]) & 0xFF];
    return crc;
}

struct Layout {
    std::uint64_t packetSize;
    std::uint64_t syncOffset;
};

// Consecutive sane packets of a layout from the window's start, up to `required`; 0 when the
// transport-error or PID statistics look like noise.
std::uint64_t CountSanePackets(ByteView v, Layout layout, std::uint64_t required) {
    if (v.LoadU8(layout.syncOffset) != 0x47) return 0;
    struct Slot {
        std::uint32_t pid = 0;
        std::uint8_t counter = 0;
        bool used = false;
    };
    std::array<Slot, 64> slots{};
    std::array<std::uint32_t, 64> pids{};
    std::uint64_t distinct = 0;
    std::uint64_t errors = 0;
    std::uint64_t count = 0;
    for (std::uint64_t at = layout.syncOffset; count < required && v.Fits(at, kTsPacket); at += layout.packetSize) {
        const std::uint8_t b1 = v.data[at + 1];
        const std::uint8_t b3 = v.data[at + 3];
        const std::uint8_t control = (b3 >> 4) & 3;
        if (v.data[at] != 0x47 || control == 0) break;
        const bool payload = (control & 1) != 0;
        if ((control & 2) != 0 && v.data[at + 4] > (payload ? 182 : 183)) break;
        const std::uint32_t pid = ((b1 & 0x1Fu) << 8) | v.data[at + 2];
        if (pid != kNullPid && payload) {
            Slot& slot = slots[(pid * 7) % 64];
            const std::uint8_t counter = b3 & 0x0F;
            if (slot.used && slot.pid == pid && counter != slot.counter && counter != ((slot.counter + 1) & 0x0F)) break;
            slot = {pid, counter, true};
        }
        bool noted = false;
        for (std::uint64_t i = 0; i < distinct; ++i) noted = noted || pids[i] == pid;
        if (!noted && distinct < pids.size()) pids[distinct++] = pid;
        if ((b1 & 0x80) != 0) ++errors;
        ++count;
    }
    if (count < 4 * errors || count < 2 * distinct) return 0;
    return count;
}

bool IsValidPatPacket(ByteView packet) {
    const std::uint8_t control = (packet.LoadU8(3) >> 4) & 3;
    if ((control & 1) == 0) return false;
    std::uint64_t payload = 4;
    if ((control & 2) != 0) {
        if (packet.LoadU8(4) >= 183) return false;
        payload = 5 + packet.LoadU8(4);
    }
    if (payload >= kTsPacket) return false;
    const std::uint64_t section = payload + 1 + packet.LoadU8(payload);
    if (section + 9 > kTsPacket) return false;
    if (packet.LoadU8(section) != 0 || (packet.LoadU8(section + 1) & 0x80) == 0) return false;
    const std::uint64_t sectionLength = ((packet.LoadU8(section + 1) & 0x0Fu) << 8) | packet.LoadU8(section + 2);
    if (sectionLength <= 8 || section + 3 + sectionLength > kTsPacket) return false;
    return Crc32Mpeg2(packet.data + section, 3 + sectionLength) == 0;
}

// Where an adaptation field's stuffing (0xFF bytes up to its end) begins in `packet`, its header at
// `sync`: behind the flags and the fields they announce. The packet's size when they overrun it.
std::uint64_t StuffingStart(ByteView packet, std::uint64_t sync) {
    const std::uint64_t fieldEnd = sync + 5 + packet.LoadU8(sync + 4);
    if (packet.LoadU8(sync + 4) == 0) return fieldEnd;
    const std::uint8_t flags = packet.LoadU8(sync + 5);
    std::uint64_t at = sync + 6;
    if ((flags & 0x10) != 0) at += 6;  // PCR
    if ((flags & 0x08) != 0) at += 6;  // OPCR
    if ((flags & 0x04) != 0) at += 1;  // splice countdown
    if ((flags & 0x02) != 0) at += 1 + std::uint64_t{packet.LoadU8(at)};  // private data
    if ((flags & 0x01) != 0) at += 1 + std::uint64_t{packet.LoadU8(at)};  // extension
    return at <= fieldEnd ? at : packet.length;
}

// The PES packet of a sound stream (stream ids 0xC0 to 0xDF) gathered whole, its stated length met:
// whether the frames behind its header end with it and the last one's coding shows its last `tail`
// bytes (audio::CodingShowsFrameEnd).
bool SoundPesShowsItsEnd(ByteView pes, std::uint64_t tail) {
    if (pes.LoadU16Be(4) == 0 || pes.length != 6 + std::uint64_t{pes.LoadU16Be(4)}) return false;
    if ((pes.LoadU8(6) & 0xC0) != 0x80) return false;
    const std::uint64_t es = 9 + std::uint64_t{pes.LoadU8(8)};
    if (es >= pes.length) return false;
    const ByteView frames = pes.Sub(es, pes.length - es);
    const std::uint64_t last = audio::LastFrameStart(frames.data, frames.length);
    if (last >= frames.length) return false;
    const std::uint64_t frameLength = frames.length - last;
    return audio::CodingShowsFrameEnd(frames.data + last, frameLength, std::min(tail, frameLength));
}

bool StartsSoundPes(ByteView payload) {
    return payload.LoadU8(0) == 0 && payload.LoadU8(1) == 0 && payload.LoadU8(2) == 1 && (payload.LoadU8(3) & 0xE0) == 0xC0;
}

// The bytes of the PES packet under way on a sound stream's PID, from its start code on; empty
// while none is.
struct SoundPes {
    std::uint32_t pid = 0;
    std::vector<std::uint8_t> bytes;
};

class TsParser final : public carve::IFormatParser {
public:
    explicit TsParser(Layout layout) : layout_(layout) {}

    // A packet that lies in the cluster of its own sync byte is the stream's: its bytes came with it.
    void UseAllocationUnit(std::uint64_t bytes) override {
        if (bytes > kTsSector && bytes % kTsSector == 0) unit_ = bytes;
    }

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (data == nullptr) count = 0;
        if (inSlack_) return Slack(data, count, fileLength);
        const std::uint64_t check = layout_.syncOffset + 3;
        const std::uint64_t last = layout_.packetSize - 1;
        std::uint64_t i = 0;
        while (i < count) {
            const std::uint64_t offset = position_ % layout_.packetSize;
            // Three bytes of a packet decide the walk: jump to the next of them.
            std::uint64_t next = layout_.packetSize + layout_.syncOffset;
            if (offset < layout_.syncOffset) {
                next = layout_.syncOffset;
            } else if (offset < check) {
                next = check;
            } else if (offset < last) {
                next = last;
            }
            const std::uint64_t step = std::min(next - offset, count - i);
            const std::uint64_t inPacket = std::min(step, layout_.packetSize - offset);
            std::copy(data + i, data + i + inPacket, packet_.begin() + static_cast<std::ptrdiff_t>(offset));
            if (offset == layout_.syncOffset) {
                syncGood_ = data[i] == 0x47;
            } else if (offset == check && (!syncGood_ || (data[i] & 0x30) == 0)) {
                if (packetCount_ < kMinPackets) return kReject;
                position_ += 1;
                NoteData(data, i + 1);
                return EndPackets(data + i + 1, count - i - 1, fileLength);
            } else if (offset == last) {
                ++packetCount_;
                lastPacketEnd_ = position_ + 1;
                OnPacket();
            }
            position_ += step;
            i += step;
        }
        NoteData(data, count);
        return kMore;
    }

    [[nodiscard]] std::uint8_t EndConfidence() const override {
        return endBeforeUnshownPacket_ ? carve::EndConfidence::kApproximate : carve::EndConfidence::kExact;
    }

    std::uint64_t Finish(std::uint64_t, carve::HeaderMatch& match) override {
        Describe(match);
        return packetCount_ >= kMinPackets ? lastPacketEnd_ : 0;
    }

    [[nodiscard]] std::unique_ptr<carve::IFormatParser> Clone() const override {
        return std::unique_ptr<carve::IFormatParser>(new TsParser(*this));
    }

    void Describe(carve::HeaderMatch& match) override {
        match.extension = layout_.packetSize == kM2tsPacket ? "m2ts" : "ts";
    }

private:
    TsParser(const TsParser&) = default;

    // The first `count` bytes of `data`, which end at position_: where the last byte that is not
    // zero lies.
    void NoteData(const std::uint8_t* data, std::uint64_t count) {
        for (std::uint64_t k = count; k-- > 0;) {
            if (data[k] != 0) {
                dataEnd_ = std::max(dataEnd_, position_ - count + k + 1);
                return;
            }
        }
    }

    // The packet just completed, whole in packet_: the PES packets of sound streams are gathered,
    // and it is noted whether this packet, should the stream end with it, shows its bytes beyond
    // the unit of its sync to be the stream's. Those are the end of the PES packet it closes, of a
    // sound stream whose frames end with it and whose last frame's coding shows them, and the
    // adaptation field's stuffing before them, 0xFF bytes.
    void OnPacket() {
        const ByteView packet(packet_.data(), layout_.packetSize);
        const std::uint64_t sync = layout_.syncOffset;
        const std::uint32_t pid = ((packet.LoadU8(sync + 1) & 0x1Fu) << 8) | packet.LoadU8(sync + 2);
        const bool unitStart = (packet.LoadU8(sync + 1) & 0x40) != 0;
        const std::uint8_t control = (packet.LoadU8(sync + 3) >> 4) & 3;
        const std::uint64_t payload = sync + 4 + ((control & 2) != 0 ? 1 + std::uint64_t{packet.LoadU8(sync + 4)} : 0);
        const bool carries = (control & 1) != 0 && payload < packet.length;
        SoundPes* pes = nullptr;
        for (SoundPes& s : sound_) pes = s.pid == pid ? &s : pes;
        if (carries && unitStart) {
            const ByteView start = packet.Sub(payload, packet.length - payload);
            const bool sound = StartsSoundPes(start);
            if (sound && pes == nullptr && sound_.size() < kMaxSoundPids) pes = &sound_.emplace_back(SoundPes{pid, {}});
            if (pes != nullptr) pes->bytes.clear();
            if (sound && pes != nullptr) pes->bytes.assign(start.data, start.data + start.length);
        } else if (carries && pes != nullptr && !pes->bytes.empty()) {
            if (pes->bytes.size() + (packet.length - payload) > kMaxPesBytes) {
                pes->bytes.clear();
            } else {
                pes->bytes.insert(pes->bytes.end(), packet.data + payload, packet.data + packet.length);
            }
        }
        const std::uint64_t packetStart = lastPacketEnd_ - layout_.packetSize;
        const std::uint64_t beyond = ((packetStart + sync) / unit_ + 1) * unit_ - packetStart;
        lastShownByItsSound_ = false;
        if (!carries || pes == nullptr || pes->bytes.empty() || beyond >= packet.length) return;
        if (beyond < payload) {
            if (beyond < StuffingStart(packet, sync)) return;
            for (std::uint64_t k = beyond; k < payload; ++k) {
                if (packet.LoadU8(k) != 0xFF) return;
            }
        }
        const ByteView whole(pes->bytes.data(), pes->bytes.size());
        lastShownByItsSound_ = SoundPesShowsItsEnd(whole, packet.length - std::max(beyond, payload));
    }

    // The packet after the last one broke the grid; `data` follows the byte that showed it. The
    // last packet's sync stood where the packet before it ended, so the cluster holding the sync is
    // the stream's; the bytes of the packet beyond that cluster are shown by the coding of the sound
    // whose PES packet it ends (OnPacket), or by zeros behind the packet to the end of its last
    // sector, with data of the packet in that sector.
    std::uint8_t EndPackets(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) {
        const std::uint64_t packetStart = lastPacketEnd_ - layout_.packetSize;
        const std::uint64_t lastSector = (lastPacketEnd_ - 1) / kTsSector * kTsSector;
        if ((packetStart + layout_.syncOffset) / unit_ == (lastPacketEnd_ - 1) / unit_ || lastShownByItsSound_) {
            return Done(true, fileLength);
        }
        const bool zerosBehind = dataEnd_ <= lastPacketEnd_ && lastPacketEnd_ % kTsSector != 0;
        if (!zerosBehind || dataEnd_ <= lastSector) return Done(false, fileLength);
        inSlack_ = true;
        return Slack(data, count, fileLength);
    }

    // Bytes behind the last packet, up to the end of its sector: all zeros show its end.
    std::uint8_t Slack(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) {
        const std::uint64_t sectorEnd = (lastPacketEnd_ + kTsSector - 1) / kTsSector * kTsSector;
        const std::uint64_t n = std::min(count, sectorEnd - std::min(position_, sectorEnd));
        for (std::uint64_t k = 0; k < n; ++k) {
            if (data[k] != 0) return Done(false, fileLength);
        }
        position_ += n;
        if (position_ < sectorEnd) return kMore;
        return Done(true, fileLength);
    }

    // The stream ends with its last packet when that is shown to be its own, else before it.
    std::uint8_t Done(bool lastShown, std::uint64_t* fileLength) {
        if (!lastShown) {
            lastPacketEnd_ -= layout_.packetSize;
            --packetCount_;
            endBeforeUnshownPacket_ = true;
        }
        if (packetCount_ < kMinPackets) return kReject;
        *fileLength = lastPacketEnd_;
        return kComplete;
    }

    Layout layout_;
    std::uint64_t position_ = 0;
    std::uint64_t packetCount_ = 0;
    std::uint64_t lastPacketEnd_ = 0;
    std::uint64_t dataEnd_ = 0;  // just past the last byte taken that is not zero
    std::uint64_t unit_ = kTsSector;  // the allocation unit: a cluster, at least a sector
    bool syncGood_ = false;
    bool inSlack_ = false;  // the packets ended; the rest of the last one's sector is looked at
    bool endBeforeUnshownPacket_ = false;
    std::array<std::uint8_t, kM2tsPacket> packet_{};  // the packet under way, from its first byte
    std::vector<SoundPes> sound_;
    bool lastShownByItsSound_ = false;  // the last whole packet ends sound that shows its end (OnPacket)
};

class MpegTsModule final : public carve::IFormatModule {
public:
    MpegTsModule() {
        d_.name = "ts";
        d_.category = carve::FormatCategory::video;
        d_.key = "formats.ts";
        d_.extensions = {"ts", "m2ts", "mts"};
        d_.signatures = {{0, {0x47, 0x40, 0x00}}, {4, {0x47, 0x40, 0x00}}};
        d_.headerWindow = 4032;
        d_.minSize = 3008;
        d_.maxSize = kMaxTsSize;
        d_.scanWithoutSignature = true;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        if (length < 8 || (v.LoadU8(0) != 0x47 && v.LoadU8(4) != 0x47)) return false;
        const auto startsPat = [&v](std::uint64_t at) {
            return v.LoadU8(at) == 0x47 && v.LoadU8(at + 1) == 0x40 && v.LoadU8(at + 2) == 0x00;
        };
        const bool patCandidate = startsPat(0) || startsPat(4);
        const std::uint64_t required = patCandidate ? 16 : 20;
        const Layout ts{kTsPacket, 0};
        const Layout m2ts{kM2tsPacket, 4};
        const std::uint64_t tsCount = CountSanePackets(v, ts, required);
        const std::uint64_t m2tsCount = CountSanePackets(v, m2ts, required);
        const Layout winner = m2tsCount > tsCount ? m2ts : ts;
        if (std::max(tsCount, m2tsCount) < required) return false;
        match.score = 40;
        if (patCandidate && startsPat(winner.syncOffset)) {
            match.score = IsValidPatPacket(v.Sub(winner.syncOffset, kTsPacket)) ? 90 : 70;
        }
        match.extension = winner.packetSize == kM2tsPacket ? "m2ts" : "ts";
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch& match) const override {
        return std::make_unique<TsParser>(match.extension == "m2ts" ? Layout{kM2tsPacket, 4} : Layout{kTsPacket, 0});
    }

private:
    carve::FormatDescriptor d_;
};

const MpegTsModule mpegTsModule;
const carve::FormatRegistration mpegTsModuleRegistration(&mpegTsModule);

}  // namespace
}  // namespace velmora::engine::formats::video
