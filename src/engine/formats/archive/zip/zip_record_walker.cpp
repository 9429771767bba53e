/*
 * Walks a ZIP archive from front to back as a state machine whose input may be cut at any byte.
 * Feed either skips bytes or gathers record_ up to wanted_ and hands it to Step. Step then raises
 * wanted_ to gather more of the same record, sets toSkip_ for the data behind it, or goes back to
 * the signature phase through Done. consumed_ counts skipped and gathered bytes alike and becomes
 * the length once the end record's comment has passed.
 */
#include "engine/formats/archive/zip/zip_record_walker.h"

#include <algorithm>

#include "engine/base/byte_view.h"

namespace velmora::engine::formats {
namespace {

// Signatures are compared after a little-endian load, so 0x04034B50 matches the bytes 50 4B 03 04
// in the archive.
constexpr std::uint32_t kWalkerCentralSignature = 0x02014B50;
constexpr std::uint32_t kWalkerLocalSignature = 0x04034B50;
constexpr std::uint32_t kWalkerDigitalSignature = 0x05054B50;
constexpr std::uint32_t kWalkerEndSignature = 0x06054B50;
constexpr std::uint32_t kWalkerZip64EndSignature = 0x06064B50;
constexpr std::uint32_t kWalkerZip64LocatorSignature = 0x07064B50;
constexpr std::uint32_t kWalkerDescriptorSignature = 0x08074B50;
constexpr std::uint32_t kWalkerAllOnes32 = 0xFFFFFFFF;
constexpr std::uint64_t kMaxRecords = 0x1000000;
constexpr std::uint64_t kMaxEntryData = 0x400000000000;
// The size field of the ZIP64 end record leaves out the record's first 12 bytes, so the smallest
// record, 56 bytes long, states 44.
constexpr std::uint64_t kMinZip64End = 44;
constexpr std::uint64_t kMaxZip64End = 0x100000;

}  // namespace

std::uint8_t ZipRecordWalker::Feed(const std::uint8_t* bytes, std::uint64_t count) {
    if (bytes == nullptr) count = 0;
    std::uint64_t at = 0;
    while (state_ == kRunning) {
        // A pending skip goes before the end check, so the length is taken only after the comment
        // has passed. An empty comment completes in the same call, without further input.
        if (toSkip_ != 0) {
            if (at == count) break;
            const std::uint64_t pass = std::min(toSkip_, count - at);
            toSkip_ -= pass;
            consumed_ += pass;
            at += pass;
        } else if (endRecordSeen_) {
            length_ = consumed_;
            state_ = kComplete;
        } else if (record_.size() < wanted_) {
            if (at == count) break;
            const std::uint64_t take = std::min<std::uint64_t>(wanted_ - record_.size(), count - at);
            record_.insert(record_.end(), bytes + at, bytes + at + take);
            consumed_ += take;
            at += take;
        } else if (!Step()) {
            state_ = kFailed;
        }
    }
    return state_;
}

void ZipRecordWalker::Done() {
    record_.clear();
    phase_ = Phase::signature;
    wanted_ = 4;
}

// Runs only when record_ holds exactly wanted_ bytes. Lengths must be read before Done, which
// clears the bytes that the view reads.
bool ZipRecordWalker::Step() {
    const ByteView r(record_.data(), record_.size());
    switch (phase_) {
        case Phase::signature: return StepSignature();
        case Phase::localFixed:
            if (r.LoadU16Le(26) == 0) return false;
            // The 30 fixed bytes stay in record_, so wanted_ is the new total: a name of 8 bytes
            // and an extra field of 20 give 58.
            wanted_ = 30 + std::uint64_t{r.LoadU16Le(26)} + r.LoadU16Le(28);
            phase_ = Phase::localNameExtra;
            return true;
        case Phase::localNameExtra: return StepLocalNameExtra();
        case Phase::descriptor:
            // The descriptor's signature is optional, so the first 4 bytes decide the length. A
            // CRC and two sizes take 12 bytes, or 20 with 64-bit sizes, and a signature adds 4.
            if (wanted_ == 4) {
                const bool signature = r.LoadU32Le(0) == kWalkerDescriptorSignature;
                wanted_ = signature ? (zip64_ ? 24 : 16) : (zip64_ ? 20 : 12);
                return true;
            }
            Done();
            return true;
        case Phase::centralOrLocator:
            if (wanted_ == 46) {
                wanted_ = 46 + std::uint64_t{r.LoadU16Le(28)} + r.LoadU16Le(30) + r.LoadU16Le(32);
                // With no variable parts wanted_ would stay 46, and this branch would run again on
                // the same record without end.
                if (wanted_ == 46) Done();
                return true;
            }
            Done();
            return true;
        case Phase::zip64End: {
            const std::uint64_t size = r.LoadU64Le(4);
            if (size < kMinZip64End || size > kMaxZip64End) return false;
            toSkip_ = size;
            Done();
            return true;
        }
        case Phase::endOrSignature:
            // The two records sharing this phase are told apart by wanted_: 22 is the end record,
            // with its comment length at offset 20, and 6 is the digital signature, with its data
            // size at offset 4.
            if (wanted_ == 22) {
                endRecordSeen_ = true;
                toSkip_ = r.LoadU16Le(20);
            } else {
                toSkip_ = r.LoadU16Le(4);
            }
            Done();
            return true;
    }
    return false;
}

bool ZipRecordWalker::StepSignature() {
    if (++records_ > kMaxRecords) return false;
    const ByteView r(record_.data(), record_.size());
    switch (r.LoadU32Le(0)) {
        case kWalkerCentralSignature:
            centralDirectorySeen_ = true;
            phase_ = Phase::centralOrLocator;
            wanted_ = 46;
            return true;
        case kWalkerLocalSignature:
            // Local entries precede the central directory, so one that follows it fails the walk.
            if (centralDirectorySeen_) return false;
            phase_ = Phase::localFixed;
            wanted_ = 30;
            return true;
        case kWalkerDigitalSignature:
            phase_ = Phase::endOrSignature;
            wanted_ = 6;
            return true;
        case kWalkerEndSignature:
            phase_ = Phase::endOrSignature;
            wanted_ = 22;
            return true;
        case kWalkerZip64EndSignature:
            centralDirectorySeen_ = true;
            phase_ = Phase::zip64End;
            wanted_ = 12;
            return true;
        case kWalkerZip64LocatorSignature:
            phase_ = Phase::centralOrLocator;
            wanted_ = 20;
            return true;
        default: return false;
    }
}

bool ZipRecordWalker::StepLocalNameExtra() {
    const ByteView r(record_.data(), record_.size());
    const std::uint16_t nameLength = r.LoadU16Le(26);
    for (std::uint64_t i = 0; i < nameLength; ++i) {
        if (r.LoadU8(30 + i) < 0x20) return false;
    }
    std::uint64_t compressed = r.LoadU32Le(18);
    const std::uint32_t uncompressed = r.LoadU32Le(22);
    zip64_ = false;
    if (compressed == kWalkerAllOnes32 || uncompressed == kWalkerAllOnes32) {
        const ByteView extra = r.Sub(30 + std::uint64_t{nameLength}, r.LoadU16Le(28));
        std::uint64_t at = 0;
        while (at < extra.length) {
            if (!extra.Fits(at, 4)) return false;
            const std::uint16_t id = extra.LoadU16Le(at);
            const std::uint16_t size = extra.LoadU16Le(at + 2);
            if (!extra.Fits(at + 4, size)) return false;
            if (id == 1) {
                zip64_ = true;
                if (compressed == kWalkerAllOnes32) {
                    // The ZIP64 field holds the uncompressed size first, and only if its 32-bit
                    // field is all ones. With both sizes deferred the compressed size is 8 bytes
                    // into the field's data, otherwise at its start.
                    const bool both = uncompressed == kWalkerAllOnes32;
                    if (size < (both ? 16 : 8)) return false;
                    const std::uint64_t field = at + 4 + (both ? 8 : 0);
                    compressed = extra.Fits(field, 8) ? extra.LoadU64Le(field) : 0;
                }
            }
            at += 4 + std::uint64_t{size};
        }
        if (compressed == kWalkerAllOnes32 && !zip64_) return false;
    }
    dataDescriptor_ = (r.LoadU8(6) & 0x08) != 0;
    // With a descriptor the size may be stated only behind the data. A zero here gives no distance
    // to skip, so the next record cannot be found.
    if (dataDescriptor_ && compressed == 0) return false;
    if (compressed > kMaxEntryData) return false;
    toSkip_ = compressed;
    // Done would force the signature phase, but a descriptor may come next. Both phases begin with
    // 4 bytes.
    record_.clear();
    wanted_ = 4;
    phase_ = dataDescriptor_ ? Phase::descriptor : Phase::signature;
    return true;
}

}  // namespace velmora::engine::formats
