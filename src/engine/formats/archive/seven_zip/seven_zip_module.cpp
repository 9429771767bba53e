// 7z archives. The start header announces the length: the next header (the archive's catalogue,
// at its end) lies at a stated offset with a stated size and CRC-32. The parser passes over the
// packed data unread, checks the next header's first byte and CRC, and completes exactly at its
// end; it copies cheaply, so an archive broken by fragmentation can be repaired from clones. The
// packed data is a stretch passed over unchecked until the next header's CRC, where the start
// header said, proves it the archive's own. That CRC vouches only that the archive was not cut,
// not that nothing was written over its packed streams: the header, read once a file is found
// inside them, says which streams its coders compressed or encrypted, and those hold no file.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/checksums.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/archive/seven_zip/lzma_decoder.h"
#include "engine/formats/archive/seven_zip/seven_zip_header.h"
#include "engine/formats/archive/seven_zip/seven_zip_start_header.h"

namespace velmora::engine::formats {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kCarveLimit = 64ull << 30;
constexpr std::uint8_t kPlainHeader = 1;
constexpr std::uint8_t kEncodedHeader = 23;
// 7z writes the coded header last among the packed streams: this much before the next header is
// kept, enough for the header of some tens of thousands of files. A larger one, or a next header
// above the second limit, leaves the packed streams unknown: the structure decides as for stored
// ones.
constexpr std::uint64_t kKeptTail = 1024 * 1024;
constexpr std::uint64_t kKeptHeader = 16 * 1024 * 1024;
constexpr std::uint64_t kDecodedHeaderLimit = 16 * 1024 * 1024;

class SevenZipParser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (data == nullptr) count = 0;
        std::uint64_t at = 0;
        if (consumed_ < kSevenZipStartHeaderSize) {
            const std::uint64_t take = std::min(kSevenZipStartHeaderSize - consumed_, count);
            std::copy(data, data + take, startHeader_ + consumed_);
            consumed_ += take;
            at = take;
            if (consumed_ < kSevenZipStartHeaderSize) return kMore;
            if (!CheckSevenZipStartHeader(startHeader_, kSevenZipStartHeaderSize, kCarveLimit, header_)) return kReject;
        }
        const std::uint64_t length = header_.ArchiveLength();
        const std::uint64_t nextHeader = NextHeader();
        if (consumed_ < nextHeader) {
            const std::uint64_t skip = std::min(nextHeader - consumed_, count - at);
            KeepTail(data + at, skip);
            consumed_ += skip;
            at += skip;
        }
        if (consumed_ >= nextHeader && consumed_ < length && at < count) {
            if (consumed_ == nextHeader && data[at] != kPlainHeader && data[at] != kEncodedHeader) return kReject;
            const std::uint64_t take = std::min(length - consumed_, count - at);
            crc_ = core::Crc32(data + at, take, crc_);
            if (header_.nextHeaderSize <= kKeptHeader) {
                nextHeader_.insert(nextHeader_.end(), data + at, data + at + take);
            }
            consumed_ += take;
        }
        if (consumed_ < length) return kMore;
        if (crc_ != header_.nextHeaderCrc) return kReject;
        vouched_ = length;
        complete_ = true;
        *fileLength = length;
        return kComplete;
    }

    // The packed streams, whose coders the header at the end names: samples of the archive's
    // content, which Holds judges once the header is known.
    carve::UncheckedStretch Unchecked() const override {
        const std::uint64_t nextHeader = NextHeader();
        if (consumed_ < kSevenZipStartHeaderSize || consumed_ >= nextHeader) return {};
        return {kSevenZipStartHeaderSize, nextHeader, true, false, true};
    }

    std::uint64_t VouchedUntil() const override { return vouched_; }

    // A file inside a packed stream that its folder compresses or encrypts was written over the
    // archive; a stored stream may hold a member as it was, and so may a stream whose coders the
    // header does not let this parser tell.
    carve::Holding Holds(std::uint64_t offset, std::uint64_t length, carve::FormatCategory) const override {
        const std::uint64_t end = offset + std::min(length, ~std::uint64_t{0} - offset);
        for (const SevenZipPackedStream& stream : PackedStreams()) {
            if (stream.coded && offset < stream.until && end > stream.from) return carve::Holding::no;
        }
        return carve::Holding::maybe;
    }

    std::unique_ptr<carve::IFormatParser> Clone() const override { return std::make_unique<SevenZipParser>(*this); }

private:
    [[nodiscard]] std::uint64_t NextHeader() const { return kSevenZipStartHeaderSize + header_.nextHeaderOffset; }

    // The last kKeptTail bytes before the next header, where 7z puts a coded header. Copies share
    // them until one of them is fed more.
    void KeepTail(const std::uint8_t* data, std::uint64_t count) {
        const std::uint64_t nextHeader = NextHeader();
        const std::uint64_t from = nextHeader - std::min(nextHeader - kSevenZipStartHeaderSize, kKeptTail);
        const std::uint64_t end = consumed_ + count;
        if (end <= from) return;
        const std::uint64_t skipped = from > consumed_ ? from - consumed_ : 0;
        if (!tail_) {
            tail_ = std::make_shared<std::vector<std::uint8_t>>();
        } else if (tail_.use_count() > 1) {
            tail_ = std::make_shared<std::vector<std::uint8_t>>(*tail_);
        }
        tail_->insert(tail_->end(), data + skipped, data + count);
        tailFrom_ = from;
    }

    // The bytes [from, from + size) of the kept tail; empty when not all of them were kept.
    [[nodiscard]] ByteView Tail(std::uint64_t from, std::uint64_t size) const {
        if (!tail_ || from < tailFrom_ || from - tailFrom_ > tail_->size()) return {};
        const std::uint64_t at = from - tailFrom_;
        if (size > tail_->size() - at) return {};
        return ByteView(tail_->data() + at, size);
    }

    // The packed streams the header places, read once, when a file found inside is asked about.
    const std::vector<SevenZipPackedStream>& PackedStreams() const {
        if (!streams_) streams_ = ReadPackedStreams();
        return *streams_;
    }

    [[nodiscard]] std::vector<SevenZipPackedStream> ReadPackedStreams() const {
        std::vector<SevenZipPackedStream> streams;
        if (!complete_ || nextHeader_.size() != header_.nextHeaderSize || nextHeader_.empty()) return streams;
        const std::uint64_t length = header_.ArchiveLength();
        const ByteView next(nextHeader_.data(), nextHeader_.size());
        if (nextHeader_[0] == kPlainHeader) {
            if (!ReadSevenZipPackedStreams(next, length, streams)) return {};
            return streams;
        }
        SevenZipEncodedHeader encoded;
        if (!ReadSevenZipEncodedHeader(next, length, encoded)) return {};
        const ByteView packed = Tail(encoded.from, encoded.size);
        std::vector<std::uint8_t> header;
        if (packed.length != encoded.size ||
            !DecodeLzma(ByteView(encoded.properties, kLzmaPropertiesSize), packed, encoded.unpackSize,
                        kDecodedHeaderLimit, header)) {
            return {};
        }
        if (encoded.crcDefined && core::Crc32(header.data(), header.size(), 0) != encoded.crc) return {};
        if (!ReadSevenZipPackedStreams(ByteView(header.data(), header.size()), length, streams)) return {};
        streams.push_back({encoded.from, encoded.from + encoded.size, true});
        return streams;
    }

    std::uint8_t startHeader_[kSevenZipStartHeaderSize] = {};
    SevenZipStartHeader header_;
    std::uint64_t consumed_ = 0;
    std::uint32_t crc_ = 0;
    std::uint64_t vouched_ = 0;
    bool complete_ = false;
    std::shared_ptr<std::vector<std::uint8_t>> tail_;  // the packed bytes from tailFrom_ on
    std::uint64_t tailFrom_ = 0;
    std::vector<std::uint8_t> nextHeader_;  // the next header, when at most kKeptHeader
    mutable std::optional<std::vector<SevenZipPackedStream>> streams_;
};

class SevenZipModule final : public carve::IFormatModule {
public:
    SevenZipModule() {
        d_.name = "7z";
        d_.category = carve::FormatCategory::archive;
        d_.key = "formats.7z";
        d_.extensions = {"7z"};
        d_.signatures = {{0, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}}};
        d_.headerWindow = 512;
        d_.minSize = 32;
        d_.maxSize = kCarveLimit;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        SevenZipStartHeader header;
        if (!CheckSevenZipStartHeader(data, length, kCarveLimit, header)) return false;
        if (header.nextHeaderSize != 0) {
            const std::uint64_t first = kSevenZipStartHeaderSize + header.nextHeaderOffset;
            if (first < length && data[first] != kPlainHeader && data[first] != kEncodedHeader) return false;
        }
        match.size = header.ArchiveLength();
        match.score = header.minorVersion >= 2 && header.minorVersion <= 4 ? 98 : 90;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<SevenZipParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const SevenZipModule sevenZipModule;
const carve::FormatRegistration sevenZipModuleRegistration(&sevenZipModule);

}  // namespace
}  // namespace velmora::engine::formats
