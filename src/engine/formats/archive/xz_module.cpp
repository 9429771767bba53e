// .xz files. Nothing is decompressed: the parser walks the container (stream header, block
// headers, each block's data skipped by its declared size or, for LZMA2 blocks without one,
// chunk by chunk, block padding and check, the index, whose records must match the blocks
// walked, and the stream footer), verifying every CRC-32 of the structure. Streams written back to
// back are one file; stream padding between them ends it after the first. Each block header, index
// and footer whose CRC holds, where the walk expected it, proves all before it the file's own: the
// data passed over before it was not cut there. What it does not prove is that nothing was written
// over the compressed data: LZMA chunks, and blocks whose data is passed over whole, are the
// file's samples, and a whole file found inside was written over it (Holds). An uncompressed
// chunk holds its bytes as they were: there the structure decides.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/coded_stretches.h"
#include "engine/formats/media/stream_parser.h"

namespace velmora::engine::formats::archive {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kReject;

constexpr std::uint64_t kStreamHeader = 12;
constexpr std::uint64_t kMaxDataEnd = 0x1000000000;  // 64 GiB from the file start
constexpr std::size_t kMaxListedBlocks = 1048576;
constexpr std::uint64_t kLzma2Filter = 0x21;
constexpr std::uint64_t kLongestChunkHeader = 6;

bool ValidStreamHeader(ByteView h) {
    return h.Matches(0, std::string_view("\xFD" "7zXZ\0", 6)) && h.LoadU8(6) == 0 && h.LoadU8(7) <= 15 &&
           core::Crc32(h.data + 6, 2, 0) == h.LoadU32Le(8);
}

std::uint64_t CheckSize(std::uint8_t checkType) {
    if (checkType == 0) return 0;
    return std::uint64_t{4} << ((checkType - 1) / 3);
}

// A multibyte integer of the format: 7 bits per byte, low group first, at most 9 bytes, no byte
// after the first 0. Moves `at`; false when malformed or past `end`.
bool ReadXzInteger(ByteView v, std::uint64_t& at, std::uint64_t end, std::uint64_t& value) {
    value = 0;
    for (unsigned i = 0; i < 9; ++i) {
        if (at >= end) return false;
        const std::uint8_t b = v.LoadU8(at++);
        if (i > 0 && b == 0) return false;
        value |= std::uint64_t{b & 0x7Fu} << (7 * i);
        if ((b & 0x80) == 0) return true;
    }
    return false;
}

struct BlockHeader {
    bool compressedSizePresent = false;
    std::uint64_t compressedSize = 0;
    bool lzma2Last = false;
};

// The block header of (first byte + 1) × 4 bytes: CRC, flags, sizes, filters and zero padding.
bool ReadBlockHeader(ByteView h, BlockHeader& out) {
    const std::uint64_t size = (std::uint64_t{h.LoadU8(0)} + 1) * 4;
    if (h.LoadU8(0) == 0 || h.length < size) return false;
    const std::uint64_t end = size - 4;
    if (core::Crc32(h.data, end, 0) != h.LoadU32Le(end)) return false;
    const std::uint8_t flags = h.LoadU8(1);
    if ((flags & 0x3C) != 0) return false;
    std::uint64_t at = 2;
    std::uint64_t value = 0;
    if ((flags & 0x40) != 0) {
        if (!ReadXzInteger(h, at, end, value) || value == 0) return false;
        out.compressedSizePresent = true;
        out.compressedSize = value;
    }
    if ((flags & 0x80) != 0 && !ReadXzInteger(h, at, end, value)) return false;
    std::uint64_t id = 0;
    for (unsigned f = 0; f <= (flags & 3u); ++f) {
        std::uint64_t propertiesSize = 0;
        if (!ReadXzInteger(h, at, end, id) || !ReadXzInteger(h, at, end, propertiesSize)) return false;
        if (propertiesSize > end - at) return false;
        at += propertiesSize;
    }
    out.lzma2Last = id == kLzma2Filter;
    for (; at < end; ++at) {
        if (h.LoadU8(at) != 0) return false;
    }
    return true;
}

class XzParser final : public media::StreamParser {
public:
    XzParser() : media::StreamParser(kStreamHeader) {}

    std::uint64_t Finish(std::uint64_t, carve::HeaderMatch&) override { return length_; }
    std::uint64_t BreakOffset() const override { return breakOffset_; }
    std::uint64_t SalvageLength() const override { return salvage_; }
    carve::Holding Holds(std::uint64_t offset, std::uint64_t, carve::FormatCategory) const override {
        return coded_.Contains(offset) ? carve::Holding::no : carve::Holding::maybe;
    }

protected:
    std::uint8_t OnRecord(const std::uint8_t* record, std::uint64_t size) override {
        const ByteView r(record, size);
        switch (state_) {
            case State::streamHeader: return OnStreamHeader(r);
            case State::blockOrIndex: return OnBlockOrIndex(r);
            case State::blockHeader: return OnBlockHeader(r);
            case State::lzma2Chunk: return OnChunk(r);
            case State::blockEnd: return OnBlockEnd(r);
            case State::index: return indexStep_ == IndexStep::crc ? OnIndexCrc(r) : OnIndexByte(r.LoadU8(0), size);
            case State::footer: return OnFooter(r);
            case State::afterStream: return OnAfterStream(r);
        }
        return kReject;
    }

private:
    enum class State : std::uint8_t {
        streamHeader = 0,
        blockOrIndex = 1,
        blockHeader = 2,
        lzma2Chunk = 3,
        blockEnd = 4,
        index = 5,
        footer = 6,
        afterStream = 7,
    };

    // Ends the walk: the streams completed so far, or a rejection where this record began.
    std::uint8_t Stop(std::uint64_t recordSize) {
        if (streams_ > 0) {
            length = length_;
            return kComplete;
        }
        breakOffset_ = consumed - recordSize;
        return kReject;
    }

    void Ask(State next, std::uint64_t bytes) {
        state_ = next;
        need = bytes;
    }

    void BeginStream(ByteView header) {
        streamFlags_ = header.LoadU16Le(6);
        checkSize_ = CheckSize(header.LoadU8(7));
        unpaddedSizes_.clear();
        blocks_ = 0;
        Ask(State::blockOrIndex, 1);
    }

    std::uint8_t OnStreamHeader(ByteView r) {
        if (!ValidStreamHeader(r)) return Stop(r.length);
        VouchUntil(consumed);
        BeginStream(r);
        return 0;
    }

    std::uint8_t OnBlockOrIndex(ByteView r) {
        const std::uint8_t b = r.LoadU8(0);
        if (b != 0) {
            blockStart_ = consumed - 1;
            state_ = State::blockHeader;
            need = (std::uint64_t{b} + 1) * 4;
            grow = true;
            return 0;
        }
        indexStart_ = consumed - 1;
        indexCrc_ = core::Crc32(&b, 1, 0);
        indexStep_ = IndexStep::count;
        integer_ = 0;
        integerBytes_ = 0;
        Ask(State::index, 1);
        return 0;
    }

    std::uint8_t OnBlockHeader(ByteView r) {
        BlockHeader header;
        if (!ReadBlockHeader(r, header)) return Stop(r.length);
        VouchUntil(consumed);
        if (header.compressedSizePresent) {
            if (consumed > kMaxDataEnd || header.compressedSize > kMaxDataEnd - consumed) return Stop(r.length);
            skip = header.compressedSize;
            PassCoded();
            return EndBlockData(consumed + header.compressedSize);
        }
        if (!header.lzma2Last) return Stop(r.length);
        firstChunk_ = true;
        propertiesSet_ = false;
        Ask(State::lzma2Chunk, 1);
        return 0;
    }

    // LZMA2 chunks: a control byte alone first, then its whole chunk header.
    std::uint8_t OnChunk(ByteView r) {
        const std::uint8_t control = r.LoadU8(0);
        if (r.length == 1) {
            if (control == 0) return firstChunk_ ? Stop(1) : EndBlockData(consumed);
            if (firstChunk_ && control != 1 && control < 0xE0) return Stop(1);
            if (control == 1 || control == 2) {
                need = 3;
            } else if (control >= 0xC0) {
                need = 6;
            } else if (control >= 0x80 && propertiesSet_) {
                need = 5;
            } else {
                return Stop(1);
            }
            grow = true;
            return 0;
        }
        std::uint64_t data = 0;
        if (control < 0x80) {
            data = std::uint64_t{r.LoadU16Be(1)} + 1;
        } else {
            data = std::uint64_t{r.LoadU16Be(3)} + 1;
            if (control >= 0xC0) {
                const std::uint8_t properties = r.LoadU8(5);
                if (properties >= 225 || properties % 9 + properties / 9 % 5 > 4) return Stop(r.length);
                propertiesSet_ = true;
            }
        }
        firstChunk_ = false;
        skip = data;
        if (control >= 0x80) PassCoded();
        need = 1;
        return 0;
    }

    // The skip just set passes over compressed data; behind the last, past a chunk header, it goes
    // on the same stretch.
    void PassCoded() {
        skipsSamples = true;
        coded_.Note(consumed, consumed + skip, kLongestChunkHeader);
    }

    // The block's compressed data ends at `end`: its padding and check follow.
    std::uint8_t EndBlockData(std::uint64_t end) {
        unpaddedSize_ = end - blockStart_ + checkSize_;
        padding_ = (4 - (end - blockStart_) % 4) % 4;
        if (padding_ + checkSize_ == 0) {
            FinishBlock();
            return 0;
        }
        Ask(State::blockEnd, padding_ + checkSize_);
        return 0;
    }

    std::uint8_t OnBlockEnd(ByteView r) {
        for (std::uint64_t i = 0; i < padding_; ++i) {
            if (r.LoadU8(i) != 0) return Stop(r.length);
        }
        FinishBlock();
        return 0;
    }

    void FinishBlock() {
        if (streams_ == 0) salvage_ = blockStart_ + unpaddedSize_ + padding_;
        if (unpaddedSizes_.size() < kMaxListedBlocks) unpaddedSizes_.push_back(unpaddedSize_);
        ++blocks_;
        Ask(State::blockOrIndex, 1);
    }

    enum class IndexStep : std::uint8_t { count = 0, unpadded = 1, uncompressed = 2, padding = 3, crc = 4 };

    std::uint8_t OnIndexByte(std::uint8_t b, std::uint64_t size) {
        indexCrc_ = core::Crc32(&b, 1, indexCrc_);
        if (indexStep_ == IndexStep::padding) {
            if (b != 0) return Stop(size);
            return AfterIndexPadding();
        }
        if (integerBytes_ > 0 && b == 0) return Stop(size);
        integer_ |= std::uint64_t{b & 0x7Fu} << (7 * integerBytes_);
        ++integerBytes_;
        if ((b & 0x80) != 0) {
            if (integerBytes_ == 9) return Stop(size);
            return 0;
        }
        const std::uint64_t value = integer_;
        integer_ = 0;
        integerBytes_ = 0;
        switch (indexStep_) {
            case IndexStep::count:
                if (value != blocks_) return Stop(size);
                record_ = 0;
                recordCount_ = value;
                indexStep_ = value == 0 ? IndexStep::padding : IndexStep::unpadded;
                break;
            case IndexStep::unpadded:
                if (record_ < unpaddedSizes_.size() && unpaddedSizes_[record_] != value) return Stop(size);
                indexStep_ = IndexStep::uncompressed;
                break;
            case IndexStep::uncompressed:
                ++record_;
                indexStep_ = record_ == recordCount_ ? IndexStep::padding : IndexStep::unpadded;
                break;
            default: break;
        }
        return indexStep_ == IndexStep::padding ? AfterIndexPadding() : 0;
    }

    // Padding runs to a multiple of 4 from the index start; then the CRC as one record.
    std::uint8_t AfterIndexPadding() {
        if ((consumed - indexStart_) % 4 != 0) return 0;
        indexStep_ = IndexStep::crc;
        need = 4;
        return 0;
    }

    std::uint8_t OnIndexCrc(ByteView r) {
        if (r.LoadU32Le(0) != indexCrc_) return Stop(r.length);
        VouchUntil(consumed);
        indexSize_ = consumed - indexStart_;
        Ask(State::footer, 12);
        return 0;
    }

    std::uint8_t OnFooter(ByteView r) {
        if (core::Crc32(r.data + 4, 6, 0) != r.LoadU32Le(0) || !r.Matches(10, "YZ") || r.LoadU16Le(8) != streamFlags_ ||
            (std::uint64_t{r.LoadU32Le(4)} + 1) * 4 != indexSize_) {
            return Stop(r.length);
        }
        VouchUntil(consumed);
        length_ = consumed;
        ++streams_;
        Ask(State::afterStream, 4);
        return 0;
    }

    std::uint8_t OnAfterStream(ByteView r) {
        if (r.length == 4) {
            if (!r.Matches(0, std::string_view("\xFD" "7zX", 4))) return Stop(r.length);
            need = kStreamHeader;
            grow = true;
            return 0;
        }
        if (!ValidStreamHeader(r)) return Stop(r.length);
        VouchUntil(consumed);
        BeginStream(r);
        return 0;
    }

    State state_ = State::streamHeader;
    std::uint16_t streamFlags_ = 0;
    std::uint64_t checkSize_ = 0;
    bool firstChunk_ = false;
    bool propertiesSet_ = false;
    std::uint64_t blockStart_ = 0;
    std::uint64_t unpaddedSize_ = 0;
    std::uint64_t padding_ = 0;
    std::vector<std::uint64_t> unpaddedSizes_;
    std::uint64_t blocks_ = 0;
    IndexStep indexStep_ = IndexStep::count;
    std::uint64_t indexStart_ = 0;
    std::uint64_t indexSize_ = 0;
    std::uint32_t indexCrc_ = 0;
    std::uint64_t integer_ = 0;
    std::uint32_t integerBytes_ = 0;
    std::uint64_t record_ = 0;
    std::uint64_t recordCount_ = 0;
    std::uint64_t streams_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t breakOffset_ = carve::kNoBreakOffset;
    std::uint64_t salvage_ = 0;
    CodedStretches coded_;
};

class XzModule final : public carve::IFormatModule {
public:
    XzModule() {
        d_.name = "xz";
        d_.category = carve::FormatCategory::archive;
        d_.key = "formats.xz";
        d_.extensions = {"xz", "txz"};
        d_.signatures = {{0, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}}};
        d_.headerWindow = 1024;
        d_.minSize = 32;
        d_.maxSize = 64ull << 30;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        if (length < kStreamHeader || !ValidStreamHeader(v)) return false;
        match.score = 98;
        const std::uint64_t sizeByte = v.LoadU8(12);
        if (length < 13 || sizeByte == 0 || length < 12 + sizeByte * 4 + 4) return true;
        BlockHeader header;
        return ReadBlockHeader(v.Sub(12, length), header) && (header.compressedSizePresent || header.lzma2Last);
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<XzParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const XzModule xzModule;
const carve::FormatRegistration xzModuleRegistration(&xzModule);

}  // namespace
}  // namespace velmora::engine::formats::archive
