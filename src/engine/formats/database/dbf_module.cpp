// dBASE-family tables (dBASE III to 7, FoxPro, Visual FoxPro). The table header states the
// record count, the record length and the header length, so the size follows from them; the
// parser still walks every record's deletion flag, because a table header alone is too weak a
// sign among the many two-byte signatures this format needs, and takes one trailing 0x1A.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"

namespace velmora::engine::formats::database {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint8_t kVersions[] = {0x02, 0x03, 0x30, 0x31, 0x32, 0x43, 0x83, 0x8B, 0xCB, 0xF5, 0xFB};
constexpr std::uint64_t kMaxTable = 0x80000000;
constexpr std::uint32_t kMinHeader = 65;
constexpr std::uint32_t kMaxHeader = 8457;
constexpr std::string_view kFieldTypes = "CNFLDMBGPYTIVX@O+0QW";

struct DbfHeader {
    std::uint32_t recordCount = 0;
    std::uint16_t headerLength = 0;
    std::uint16_t recordLength = 0;
};

bool IsNameByte(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Field descriptor name: 1 to 11 name bytes, ended by a NUL when shorter.
bool ValidFieldName(ByteView d) {
    std::uint64_t n = 0;
    while (n < 11 && d.LoadU8(n) != 0) {
        if (!IsNameByte(d.LoadU8(n))) return false;
        ++n;
    }
    return n > 0;
}

// The 32-byte table header and every field descriptor. `h` must hold the whole header
// (header-length bytes); the checks are those of the table header's own fields first, so a
// header length read from the data is never used before it is known to be in range.
bool ValidateHeader(ByteView h, DbfHeader& out) {
    if (h.length < 32) return false;
    if (std::find(std::begin(kVersions), std::end(kVersions), h.LoadU8(0)) == std::end(kVersions)) return false;
    const std::uint8_t month = h.LoadU8(2);
    const std::uint8_t day = h.LoadU8(3);
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    const std::uint32_t records = h.LoadU32Le(4);
    const std::uint16_t headerLength = h.LoadU16Le(8);
    const std::uint16_t recordLength = h.LoadU16Le(10);
    if (headerLength < kMinHeader || headerLength > kMaxHeader || recordLength < 2) return false;
    if (h.LoadU8(14) > 1 || h.LoadU8(15) > 1) return false;
    // In 64 bits: a 32-bit product wraps for large counts and lets a huge table through.
    if (std::uint64_t{records} * recordLength + headerLength > kMaxTable) return false;
    if (h.length < headerLength) return false;

    std::uint64_t wide = 1;    // deletion flag, with 16-bit lengths for character fields
    std::uint64_t narrow = 1;  // deletion flag, 8-bit lengths only
    std::uint64_t fields = 0;
    std::uint64_t at = 32;
    bool terminated = false;
    while (at < headerLength) {
        if (h.LoadU8(at) == 0x0D) {
            terminated = true;
            break;
        }
        if (at + 32 > headerLength) break;
        const ByteView d = h.Sub(at, 32);
        const std::uint8_t type = d.LoadU8(11);
        const std::uint8_t length = d.LoadU8(16);
        if (!ValidFieldName(d) || kFieldTypes.find(static_cast<char>(type)) == std::string_view::npos || length == 0) {
            return false;
        }
        wide += type == 'C' ? (std::uint64_t{d.LoadU8(17)} << 8 | length) : length;
        narrow += length;
        ++fields;
        at += 32;
    }
    if (fields == 0 || !terminated) return false;
    if (headerLength < 32 * fields + 33 || headerLength > 32 * fields + 297) return false;
    if (recordLength != wide && recordLength != narrow) return false;
    out.recordCount = records;
    out.headerLength = headerLength;
    out.recordLength = recordLength;
    return true;
}

bool IsDeletionFlag(std::uint8_t b) { return b == ' ' || b == '*'; }

class DbfParser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        std::uint64_t at = 0;
        while (at < count) {
            if (phase_ == kHeader) {
                const std::uint64_t want = header_.size() < 32 ? 32 : LoadHeaderLength();
                const std::uint64_t take = std::min<std::uint64_t>(count - at, want - header_.size());
                header_.insert(header_.end(), data + at, data + at + take);
                at += take;
                position_ += take;
                if (header_.size() < want) continue;
                if (header_.size() == 32) {
                    const std::uint16_t length = LoadHeaderLength();
                    if (length < kMinHeader || length > kMaxHeader) return kReject;
                    continue;
                }
                DbfHeader h;
                if (!ValidateHeader(ByteView(header_.data(), header_.size()), h)) return kReject;
                recordCount_ = h.recordCount;
                headerLength_ = h.headerLength;
                recordLength_ = h.recordLength;
                total_ = headerLength_ + std::uint64_t{recordCount_} * recordLength_;
                std::vector<std::uint8_t>().swap(header_);
                phase_ = recordCount_ == 0 ? kDone : kRecords;
            } else if (phase_ == kRecords) {
                const std::uint64_t intoRecord = (position_ - headerLength_) % recordLength_;
                if (intoRecord == 0 && !IsDeletionFlag(data[at])) return kReject;
                const std::uint64_t step = std::min(count - at, recordLength_ - intoRecord);
                at += step;
                position_ += step;
                if (position_ == total_) phase_ = kDone;
            } else {
                *fileLength = total_ + (data[at] == 0x1A ? 1 : 0);
                return kComplete;
            }
        }
        return kMore;
    }

    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch&) override {
        return phase_ == kDone && fed >= total_ ? total_ : 0;
    }

private:
    enum Phase : std::uint8_t { kHeader = 0, kRecords = 1, kDone = 2 };

    [[nodiscard]] std::uint16_t LoadHeaderLength() const {
        return static_cast<std::uint16_t>(header_[8] | header_[9] << 8);
    }

    Phase phase_ = kHeader;
    std::vector<std::uint8_t> header_;
    std::uint32_t recordCount_ = 0;
    std::uint16_t headerLength_ = 0;
    std::uint16_t recordLength_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t total_ = 0;
};

class DbfModule final : public carve::IFormatModule {
public:
    DbfModule() {
        d_.name = "dbf";
        d_.category = carve::FormatCategory::database;
        d_.key = "formats.dbf";
        d_.extensions = {"dbf"};
        // A version byte and a year byte (years 1900-1930 and 1980-2040 as stored by the writers).
        for (const std::uint8_t version : kVersions) {
            for (int year = 0; year <= 140; ++year) {
                if (year > 30 && year < 80) continue;
                d_.signatures.push_back({0, {version, static_cast<std::uint8_t>(year)}});
            }
        }
        d_.headerWindow = 8458;
        d_.minSize = 66;
        d_.maxSize = 2ull << 30;
        d_.enabledByDefault = false;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView h(data, length);
        if (h.length < 32 || h.length < h.LoadU16Le(8)) return false;
        DbfHeader header;
        if (!ValidateHeader(h, header)) return false;
        if (header.recordCount != 0 && header.headerLength < h.length && !IsDeletionFlag(h.LoadU8(header.headerLength))) {
            return false;
        }
        match.score = 85;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<DbfParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const DbfModule dbfModule;
const carve::FormatRegistration dbfModuleRegistration(&dbfModule);

}  // namespace
}  // namespace velmora::engine::formats::database
