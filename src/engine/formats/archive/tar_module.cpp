// Tar archives of the ustar family (POSIX ustar and pax, GNU tar). The parser walks header by
// header, skipping each entry's data, and ends after the end-of-archive marker (two zero blocks).
// GNU long names ("L" entries), pax "path" and "size" records and GNU sparse extension blocks are
// followed. Later damage, or an archive cut before its marker, ends it at the last complete entry.
// The carved file is named after the first path component of the first entry, usually the
// archive's top folder.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/text.h"
#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/media/stream_parser.h"
#include "engine/formats/metadata_text.h"

namespace velmora::engine::formats::archive {
namespace {

constexpr std::uint64_t kBlock = 512;
constexpr std::uint64_t kMaxArchive = 0x4000000000;  // 256 GiB
constexpr std::uint64_t kMaxExtendedData = 65536;
constexpr unsigned kMaxPaxRecords = 4096;
constexpr std::uint64_t kMaxPaxRecordLength = 1000000;
// The length 22 is spelled out so that the view takes in the closing NUL: a type byte of 0, the
// old mark of a regular file, must pass ValidHeader.
constexpr std::string_view kTypeFlags("01234567ADEIKLMNSVXgx\0", 22);

// Rounds up to whole blocks: 0 stays 0, 1 gives 512, 700 gives 1024. A size within 511 of 2^64
// would wrap to 0, so OnHeader bounds a size before padding it.
std::uint64_t Padded(std::uint64_t size) { return (size + (kBlock - 1)) & ~(kBlock - 1); }

bool IsZeroBlock(const std::uint8_t* block) {
    for (std::uint64_t i = 0; i < kBlock; ++i) {
        if (block[i] != 0) return false;
    }
    return true;
}

// A numeric header field: octal text (leading blanks, octal digits, then only NUL or blank), or
// a big-endian base-256 number when the first byte has its top bit set (never 0xFF, the negative
// form). False when it is neither or the value passes 2^63 - 1.
bool ReadNumber(ByteView field, std::uint64_t& value) {
    value = 0;
    const std::uint8_t first = field.LoadU8(0);
    if ((first & 0x80) != 0) {
        if (first == 0xFF) return false;
        for (std::uint64_t i = 0; i < field.length; ++i) {
            const std::uint8_t b = i == 0 ? static_cast<std::uint8_t>(first & 0x7F) : field.data[i];
            // Tested before the shift: a value of at most 2^55 - 1 ends at most at 2^63 - 1 once
            // the next byte is in.
            if (value > (0x7FFFFFFFFFFFFFFFull >> 8)) return false;
            value = (value << 8) | b;
        }
        return true;
    }
    // A field of blanks or NULs alone reads as 0, not as an error; "0000644" and a NUL give 420.
    std::uint64_t i = 0;
    while (i < field.length && field.data[i] == ' ') ++i;
    for (; i < field.length && field.data[i] >= '0' && field.data[i] <= '7'; ++i) {
        value = (value << 3) | static_cast<std::uint64_t>(field.data[i] - '0');  // 12 digits stay below 2^36
    }
    for (; i < field.length; ++i) {
        if (field.data[i] != 0 && field.data[i] != ' ') return false;
    }
    return true;
}

// One 512-byte header: name, numeric fields, checksum (unsigned or signed sum), type and magic.
bool ValidHeader(const std::uint8_t* block) {
    const ByteView h(block, kBlock);
    if (block[0] == 0) return false;
    // Bytes from 128 up pass, so UTF-8 names do. A name that fills all 100 bytes has no closing
    // NUL.
    for (std::uint64_t i = 0; i < 100 && block[i] != 0; ++i) {
        if (block[i] < 32 || block[i] == 127) return false;
    }
    std::uint64_t mode = 0;
    std::uint64_t size = 0;
    std::uint64_t time = 0;
    std::uint64_t checksum = 0;
    if (!ReadNumber(h.Sub(100, 8), mode) || !ReadNumber(h.Sub(124, 12), size) || !ReadNumber(h.Sub(136, 12), time) ||
        !ReadNumber(h.Sub(148, 8), checksum)) {
        return false;
    }
    std::uint64_t unsignedSum = 0;
    std::int64_t signedSum = 0;
    for (std::uint64_t i = 0; i < kBlock; ++i) {
        // The checksum field is itself summed as eight blanks. Bytes above 127 drive the two sums
        // apart: 0xE9 adds 233 to the unsigned one and takes 23 from the signed one.
        const std::uint8_t b = i >= 148 && i < 156 ? ' ' : block[i];
        unsignedSum += b;
        signedSum += static_cast<std::int8_t>(b);
    }
    if (checksum != unsignedSum && static_cast<std::int64_t>(checksum) != signedSum) return false;
    if (kTypeFlags.find(static_cast<char>(block[156])) == std::string_view::npos) return false;
    // Five letters only, so that both the POSIX and the GNU form pass; PathOf tells them apart by
    // the sixth byte.
    return h.Matches(257, "ustar");
}

std::string FieldText(const std::uint8_t* field, std::size_t size) {
    std::size_t n = 0;
    while (n < size && field[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

// The first path component of an entry's path, as the carved file's name.
std::wstring FirstComponent(std::string_view path) {
    // Loops because the prefixes can be stacked: "././/top/a.txt" comes down to "top/a.txt", which
    // yields "top".
    for (;;) {
        if (path.substr(0, 2) == "./") {
            path.remove_prefix(2);
        } else if (!path.empty() && path.front() == '/') {
            path.remove_prefix(1);
        } else {
            break;
        }
    }
    const std::string_view component = path.substr(0, path.find('/'));
    if (component.empty() || component == "." || component == "..") return {};
    return NormalizeMediaTitle(platform::Utf8ToWide(component));
}

// A state machine over records: state_ says what the next record is, and each handler sets `need`,
// and `skip` where bytes are to be passed over, before it returns. length_ trails behind at the
// end of the last complete entry, so that a broken archive can be cut there.
class TarParser final : public media::StreamParser {
public:
    TarParser() : media::StreamParser(kBlock) {}

    // An entry is counted at its header, but length_ moves only once its data has passed: an
    // archive cut inside its first entry's data still gives 0.
    std::uint64_t Finish(std::uint64_t, carve::HeaderMatch& match) override {
        Describe(match);
        return entries_ > 0 ? length_ : 0;
    }
    void Describe(carve::HeaderMatch& match) override {
        if (!displayName_.empty()) match.name = displayName_;
    }
    std::uint64_t SalvageLength() const override { return length_; }
    std::uint64_t BreakOffset() const override { return breakOffset_; }
    std::uint8_t EndConfidence() const override {
        return endMarker_ ? carve::EndConfidence::kExact : carve::EndConfidence::kApproximate;
    }

protected:
    std::uint8_t OnRecord(const std::uint8_t* record, std::uint64_t size) override {
        switch (state_) {
            case State::header: return OnHeader(record);
            case State::extended: return OnExtendedData(record, size);
            case State::sparse: return OnSparseBlock(record);
        }
        return carve::FeedResult::kReject;
    }

    // Data and padding have passed in full once nothing is left to skip. The flag keeps the
    // skipped bytes of metadata entries from moving length_, since they are no use without the
    // entry they describe.
    std::uint8_t OnSkip(const std::uint8_t*, std::uint64_t) override {
        if (dataPending_ && skip == 0 && have == 0) {
            length_ = consumed;
            dataPending_ = false;
        }
        return 0;
    }

private:
    enum class State : std::uint8_t { header = 0, extended = 1, sparse = 2 };

    std::uint8_t Complete(std::uint64_t at) {
        length = at;
        return carve::FeedResult::kComplete;
    }

    std::uint8_t OnHeader(const std::uint8_t* block) {
        const std::uint64_t start = consumed - kBlock;
        if (IsZeroBlock(block)) {
            // The first entry must come before any zero block, or a run of zeros would pass for an
            // archive.
            if (entries_ == 0) return carve::FeedResult::kReject;
            // One zero block decides nothing yet: a valid header after it resets the count, so
            // only two in a row end the archive.
            if (++zeroBlocks_ == 2) {
                endMarker_ = true;
                length_ = consumed;
                return Complete(consumed);
            }
            need = kBlock;
            return 0;
        }
        if (!ValidHeader(block)) {
            if (entries_ == 0) {
                breakOffset_ = start;
                return carve::FeedResult::kReject;
            }
            // Keeps a lone zero block that follows the last entry: with the entry ending at 1536
            // and a bad block at 2048, the archive ends at 2048.
            if (zeroBlocks_ == 1) length_ = start;
            return Complete(length_);
        }
        // A header whose checksum holds stands where the entry before it said: that entry's data
        // was the archive's own.
        if (zeroBlocks_ == 0) VouchRecord();
        zeroBlocks_ = 0;
        const ByteView h(block, kBlock);
        type_ = block[156];
        std::uint64_t size = 0;
        (void)ReadNumber(h.Sub(124, 12), size);
        // A pax size replaces the header's own for one entry. Headers of type x and g are passed
        // over, as their size field measures their own records.
        if (paxSizePending_ && type_ != 'x' && type_ != 'g') {
            size = paxSize_;
            paxSizePending_ = false;
        }
        // Checked before rounding up, so that no size can wrap.
        if (consumed > kMaxArchive || size > kMaxArchive - consumed || Padded(size) > kMaxArchive - consumed) {
            return carve::FeedResult::kReject;
        }
        // Chosen once, even when the result is empty: later entries never rename the archive.
        if (!nameChosen_ && !IsMetadataType(type_) && type_ != 'V') {
            nameChosen_ = true;
            displayName_ = FirstComponent(!longName_.empty() ? longName_ : PathOf(block));
        }
        // Must come after the name is chosen above. A long name outlives x and L headers, which
        // may stand between it and its entry, and is dropped at other types.
        if (type_ != 'x' && type_ != 'L') longName_.clear();

        need = kBlock;
        // Only the exact bytes are asked for here; OnExtendedData skips the padding. With no data
        // or more than 64 KiB the header falls through, and its data is skipped unread.
        if ((type_ == 'x' || type_ == 'L') && size >= 1 && size <= kMaxExtendedData) {
            state_ = State::extended;
            extendedSize_ = size;
            need = size;
            return 0;
        }
        // Links, devices, directories and the like have no data blocks whatever their size field
        // says, so a directory with size 4096 skips nothing. Hard links ('1') do have their size
        // followed.
        const bool noData = (type_ >= '2' && type_ <= '6') || type_ == 'V';
        // Extension blocks stand between this header and the data, so the skip and the count wait
        // until OnSparseBlock has seen the last of them.
        if (type_ == 'S' && block[482] != 0) {
            state_ = State::sparse;
            sparseSize_ = size;
            return 0;
        }
        skip = noData ? 0 : Padded(size);
        // After `skip` is set, because CountEntry reads it to tell whether data is still to come.
        if (!IsMetadataType(type_)) CountEntry();
        return 0;
    }

    static bool IsMetadataType(std::uint8_t type) { return type == 'K' || type == 'L' || type == 'g' || type == 'x'; }

    static std::string PathOf(const std::uint8_t* block) {
        const std::string name = FieldText(block, 100);
        const bool posix = ByteView(block, kBlock).Matches(257, std::string_view("ustar\0", 6));
        // Only the POSIX form has a path prefix at 345; GNU tar puts other fields there. An empty
        // prefix leaves a leading slash, which FirstComponent strips.
        return posix ? FieldText(block + 345, 155) + "/" + name : name;
    }

    // For a first entry of 700 bytes, `consumed` is 512 and `skip` 1024: length_ stays 0 until
    // OnSkip sets it to 1536.
    void CountEntry() {
        ++entries_;
        if (skip == 0) {
            length_ = consumed;
        } else {
            dataPending_ = true;
        }
    }

    std::uint8_t OnExtendedData(const std::uint8_t* data, std::uint64_t size) {
        if (type_ == 'x') {
            ReadPaxRecords(std::string_view(reinterpret_cast<const char*>(data), size));
        } else {
            longName_ = FieldText(data, size);
        }
        state_ = State::header;
        need = kBlock;
        // The rest of the last block: 27 bytes of records leave 485 to skip, 512 leave none.
        skip = Padded(extendedSize_) - extendedSize_;
        return 0;
    }

    // Each record is "length key=value\n", its length counting the digits and the newline too: "12
    // size=700\n" is 12 bytes. The walk stops at the first malformed length, and what earlier
    // records set stays in force.
    void ReadPaxRecords(std::string_view data) {
        std::uint64_t at = 0;
        for (unsigned n = 0; n < kMaxPaxRecords; ++n) {
            std::uint64_t recordLength = 0;
            std::uint64_t i = at;
            while (i < data.size() && data[i] >= '0' && data[i] <= '9') {
                if (recordLength >= kMaxPaxRecordLength) return;
                recordLength = recordLength * 10 + static_cast<std::uint64_t>(data[i] - '0');
                ++i;
            }
            // The normal end as well: past the last record no digit is found, and the length is
            // still 0.
            if (recordLength == 0 || i >= data.size() || data[i] != ' ') return;
            if (recordLength > data.size() - at) return;
            const std::string_view text = data.substr(i + 1, at + recordLength - (i + 1));
            const std::size_t equals = text.find('=');
            if (equals != std::string_view::npos && !text.empty() && text.back() == '\n') {
                const std::string_view key = text.substr(0, equals);
                // The closing newline lies after the '=', so the subtraction cannot go below 0; it
                // leaves the newline out of the value.
                const std::string_view value = text.substr(equals + 1, text.size() - equals - 2);
                if (key == "size") ReadPaxSize(value);
                if (key == "path") longName_.assign(value);
            }
            at += recordLength;
        }
    }

    void ReadPaxSize(std::string_view value) {
        if (value.empty()) return;
        std::uint64_t size = 0;
        for (const char c : value) {
            if (c < '0' || c > '9') return;
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Tested before the multiplication so that it cannot wrap. A size far too large for an
            // archive may still pass here; OnHeader bounds it.
            if (size > (~std::uint64_t{0} - digit) / 10) return;
            size = size * 10 + digit;
        }
        paxSize_ = size;
        paxSizePending_ = true;
    }

    std::uint8_t OnSparseBlock(const std::uint8_t* block) {
        need = kBlock;
        // A nonzero byte here announces another extension block, so the state stays as it is.
        if (block[504] != 0) return 0;
        state_ = State::header;
        skip = Padded(sparseSize_);
        CountEntry();
        return 0;
    }

    State state_ = State::header;
    std::uint8_t type_ = 0;
    std::uint32_t zeroBlocks_ = 0;
    std::uint64_t entries_ = 0;
    std::uint64_t sparseSize_ = 0;
    std::uint64_t extendedSize_ = 0;
    // Distinct from the base's `length`, which Complete sets only when the archive ends.
    std::uint64_t length_ = 0;
    std::uint64_t paxSize_ = 0;
    bool paxSizePending_ = false;
    bool dataPending_ = false;
    bool endMarker_ = false;
    bool nameChosen_ = false;
    std::string longName_;
    std::wstring displayName_;
    std::uint64_t breakOffset_ = carve::kNoBreakOffset;
};

class TarModule final : public carve::IFormatModule {
public:
    TarModule() {
        d_.name = "tar";
        d_.category = carve::FormatCategory::archive;
        d_.key = "formats.tar";
        d_.extensions = {"tar"};
        d_.signatures = {{257, {0x75, 0x73, 0x74, 0x61, 0x72}}};
        d_.headerWindow = 512;
        d_.minSize = 1024;
        // The same bound as kMaxArchive, to be changed together with it.
        d_.maxSize = 256ull << 30;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    // Sets no size, since a tar header tells only its own entry's; the parser finds the end by
    // walking.
    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        if (length < kBlock || !ValidHeader(data)) return false;
        match.score = 95;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<TarParser>();
    }

private:
    carve::FormatDescriptor d_;
};

// Defined before the registration, which takes its address: within one source file, construction
// follows this order.
const TarModule tarModule;
const carve::FormatRegistration tarModuleRegistration(&tarModule);

}  // namespace
}  // namespace velmora::engine::formats::archive
