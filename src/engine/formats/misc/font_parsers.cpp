#include "engine/formats/misc/font_parsers.h"

#include <algorithm>

#include "core/inflate.h"

namespace velmora::engine::formats::misc {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kHeadLimit = 0x100000;  // directories must lie in the first 1 MiB
constexpr std::uint64_t kNameLimit = 0x40000;
constexpr std::uint64_t kWoffHeadLimit = 2044;  // 44 + 20 x 100 directory entries
constexpr std::uint32_t kParsersMaxCollectionFonts = 1024;

// One pass of a zlib-wrapped DEFLATE stream into at most `limit` bytes; the status and the
// Adler-32 trailer are not examined (a damaged name table only costs the name).
std::vector<std::uint8_t> InflateZlib(const std::vector<std::uint8_t>& bytes, std::uint64_t limit) {
    std::vector<std::uint8_t> out;
    if (bytes.size() < 3 || (bytes[0] & 0x0F) != 8) return out;
    core::InflateStream stream = core::InflateStream::Create(
        limit, [&out](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
    (void)stream.Feed(bytes.data() + 2, bytes.size() - 2);
    if (out.size() > limit) out.resize(limit);
    return out;
}

}  // namespace

std::uint8_t SfntParser::Reject() {
    rejected_ = true;
    std::vector<std::uint8_t>().swap(head_);
    return kReject;
}

std::uint8_t SfntParser::Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) {
    if (rejected_) return kReject;
    if (final_ != 0) {
        *fileLength = final_;
        return kComplete;
    }
    const std::uint64_t before = fed_;
    fed_ = count > ~std::uint64_t{0} - before ? ~std::uint64_t{0} : before + count;
    if (!directoriesRead_) {
        const std::uint64_t copied = std::min<std::uint64_t>(count, kHeadLimit - head_.size());
        head_.insert(head_.end(), data, data + copied);
        const Directories state = ReadDirectories();
        if (state == Directories::kBad) return Reject();
        if (state == Directories::kWaiting) return kMore;
        std::vector<std::uint8_t> head;
        head.swap(head_);
        ByteStep(0, head.data(), head.size());
        if (copied < count) ByteStep(head.size(), data + copied, count - copied);
    } else {
        ByteStep(before, data, count);
    }
    std::uint64_t length = 0;
    if (nonZeroPad_ != 0) {
        length = nonZeroPad_;
    } else if (fed_ >= paddedEnd_) {
        length = paddedEnd_;
    }
    if (length != 0) {
        if (!ChecksumsAgree()) return Reject();
        final_ = length;
        *fileLength = length;
        return kComplete;
    }
    return fed_ > kFontTableLimit ? Reject() : kMore;
}

SfntParser::Directories SfntParser::ReadDirectories() {
    const ByteView head(head_.data(), head_.size());
    const bool full = head_.size() >= kHeadLimit;
    std::vector<std::uint64_t> fonts = {0};
    std::uint64_t headerSize = 0;
    if (collection_) {
        if (head_.size() < 12) return full ? Directories::kBad : Directories::kWaiting;
        const std::uint32_t version = head.LoadU16Be(4);
        const std::uint32_t count = head.LoadU32Be(8);
        if ((version != 1 && version != 2) || count < 1 || count > kParsersMaxCollectionFonts) return Directories::kBad;
        headerSize = (version == 1 ? 12 : 24) + 4ull * count;
        if (head_.size() < headerSize) return full ? Directories::kBad : Directories::kWaiting;
        fonts.clear();
        for (std::uint32_t k = 0; k < count; ++k) fonts.push_back(head.LoadU32Be(12 + 4ull * k));
        if (version == 2) {
            const std::uint64_t dsigLength = head.LoadU32Be(12 + 4ull * count + 4);
            const std::uint64_t dsigOffset = head.LoadU32Be(12 + 4ull * count + 8);
            if (dsigOffset != 0) {
                if (dsigOffset < headerSize || dsigOffset + dsigLength > kFontTableLimit) return Directories::kBad;
                tableEnd_ = dsigOffset + dsigLength;
            }
        }
    }
    for (const std::uint64_t font : fonts) {
        // The directory's size is known once its table count is in.
        const std::uint64_t end = head.Fits(font, 6) ? font + 12 + 16ull * head.LoadU16Be(font + 4) : font + 12;
        if (end > kHeadLimit) return Directories::kBad;
        if (end > head_.size()) return full ? Directories::kBad : Directories::kWaiting;
    }
    std::vector<SfntRecord> all;
    bool nameArmed = false;
    for (const std::uint64_t font : fonts) {
        const std::optional<SfntDirectory> dir = ReadSfntDirectory(head, font, headerSize);
        if (!dir) return Directories::kBad;
        for (const SfntRecord& r : dir->records) {
            tableEnd_ = std::max(tableEnd_, r.offset + r.length);
            if (!nameArmed && r.tag == FontTag("name")) {
                name_.Arm(r.offset, std::min(r.length, kNameLimit));
                nameArmed = true;
            }
            all.push_back(r);
        }
    }
    std::stable_sort(all.begin(), all.end(), [](const SfntRecord& a, const SfntRecord& b) { return a.offset < b.offset; });
    for (const SfntRecord& r : all) {
        if (!records_.empty() && records_.back().offset == r.offset) continue;  // shared by the fonts
        records_.push_back(r);
    }
    if (!collection_) {
        for (std::size_t k = 1; k < records_.size(); ++k) {
            if (records_[k].offset < records_[k - 1].offset + records_[k - 1].length) return Directories::kBad;
        }
    }
    sums_.assign(records_.size(), 0);
    paddedEnd_ = (tableEnd_ + 3) & ~std::uint64_t{3};
    directoriesRead_ = true;
    return Directories::kRead;
}

// Every table is summed as its bytes pass; in a collection one font's table may overlap another's.
// A table whose sum comes out right, where the directory put it, vouches for all before its end.
void SfntParser::ByteStep(std::uint64_t offset, const std::uint8_t* data, std::uint64_t count) {
    name_.Append(offset, data, count);
    const std::uint64_t chunkEnd = offset + count;
    for (std::size_t k = current_; k < records_.size() && records_[k].offset < chunkEnd; ++k) {
        const SfntRecord& r = records_[k];
        const std::uint64_t end = r.offset + r.length;
        if (end <= offset) continue;  // summed before
        const std::uint64_t from = std::max(offset, r.offset);
        const std::uint64_t to = std::min(chunkEnd, end);
        const bool head = r.tag == FontTag("head");
        std::uint32_t sum = sums_[k];
        for (std::uint64_t p = from; p < to; ++p) {
            const std::uint64_t g = p - r.offset;
            if (head && g >= 8 && g < 12) continue;  // checkSumAdjustment
            sum += static_cast<std::uint32_t>(data[p - offset]) << (24 - 8 * (g % 4));
        }
        sums_[k] = sum;
        if (end <= chunkEnd && sum == r.checksum) vouched_ = std::max(vouched_, end);
    }
    while (current_ < records_.size() && records_[current_].offset + records_[current_].length <= chunkEnd) ++current_;
    // A collection's tables need not run to its end (a signature may follow them).
    if (nonZeroPad_ == 0 && !collection_) {
        const std::uint64_t from = std::max(offset, tableEnd_);
        const std::uint64_t to = std::min(chunkEnd, paddedEnd_);
        for (std::uint64_t p = from; p < to; ++p) {
            if (data[p - offset] != 0) {
                nonZeroPad_ = p;
                break;
            }
        }
    }
}

std::size_t SfntParser::WrongChecksums() const {
    if (!directoriesRead_) return 0;  // no sums are kept before the directories are read
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < records_.size(); ++k) {
        if (sums_[k] != records_[k].checksum) ++wrong;
    }
    return wrong;
}

bool SfntParser::ChecksumsAgree() const { return 2 * WrongChecksums() <= records_.size(); }

carve::UncheckedStretch SfntParser::Unchecked() const {
    if (rejected_ || final_ != 0) return {};
    // A collection's later directories may follow the tables of the fonts before them: those
    // tables are held, unread, until every directory is in (within the first MiB), then summed.
    if (!directoriesRead_) {
        if (fed_ >= kHeadLimit) return {};
        return {0, kHeadLimit, false, false, true};
    }
    for (std::size_t k = current_; k < records_.size() && records_[k].offset <= fed_; ++k) {
        const SfntRecord& r = records_[k];
        if (fed_ < r.offset + r.length) return {r.offset, r.offset + r.length, true, false, true};
    }
    return {};
}

carve::Holding SfntParser::Holds(std::uint64_t offset, std::uint64_t, carve::FormatCategory) const {
    if (!directoriesRead_) return carve::Holding::maybe;  // no table was summed
    for (std::size_t k = 0; k < records_.size(); ++k) {
        const SfntRecord& r = records_[k];
        if (offset >= r.offset && offset < r.offset + r.length) {
            return sums_[k] == r.checksum ? carve::Holding::yes : carve::Holding::no;
        }
    }
    return carve::Holding::no;
}

std::uint8_t SfntParser::EndConfidence() const {
    return WrongChecksums() == 0 ? carve::EndConfidence::kExact : carve::EndConfidence::kUnverified;
}

std::uint64_t SfntParser::Finish(std::uint64_t, carve::HeaderMatch& match) {
    if (rejected_ || !directoriesRead_ || fed_ < tableEnd_) return 0;
    if (!ChecksumsAgree()) return 0;
    Describe(match);
    return tableEnd_;
}

void SfntParser::Describe(carve::HeaderMatch& match) {
    if (!match.name.empty() || !name_.IsComplete()) return;
    const std::vector<std::uint8_t>& table = name_.Bytes();
    match.name = FontFullName(ByteView(table.data(), table.size()));
}

bool WoffParser::OnBytes(std::uint64_t fileOffset, const std::uint8_t* data, std::uint64_t count) {
    seen_ = fileOffset + count;
    if (!woff2_ && !scanned_) {
        const std::uint64_t take = std::min<std::uint64_t>(count, kWoffHeadLimit - head_.size());
        head_.insert(head_.end(), data, data + take);
        const ByteView head(head_.data(), head_.size());
        const std::uint64_t tables = head.LoadU16Be(12);
        if (head_.size() >= 44 && head_.size() >= 44 + 20 * tables) {
            scanned_ = true;
            ReadDirectory();
            for (std::uint64_t k = 0; k < tables; ++k) {
                const std::uint64_t at = 44 + 20 * k;
                const std::uint64_t compressed = head.LoadU32Be(at + 8);
                const std::uint64_t original = head.LoadU32Be(at + 12);
                if (head.LoadU32Be(at) != FontTag("name") || compressed > kNameLimit || original > kNameLimit) continue;
                name_.Arm(head.LoadU32Be(at + 4), compressed);
                nameOriginalLength_ = static_cast<std::uint32_t>(original);
                name_.Append(0, head_.data(), head_.size());
                break;
            }
            std::vector<std::uint8_t>().swap(head_);
        }
    }
    name_.Append(fileOffset, data, count);
    if (scanned_) StepTables(fileOffset, data, count);
    return true;
}

// The tables in the order they are stored; none are checked where two overlap or one lies past
// the file's stated length.
void WoffParser::ReadDirectory() {
    const ByteView head(head_.data(), head_.size());
    const std::uint64_t count = head.LoadU16Be(12);
    for (std::uint64_t k = 0; k < count && k < kMaxFontTables; ++k) {
        const std::uint64_t at = 44 + 20 * k;
        Table t;
        t.tag = head.LoadU32Be(at);
        t.offset = head.LoadU32Be(at + 4);
        t.stored = head.LoadU32Be(at + 8);
        t.original = head.LoadU32Be(at + 12);
        t.checksum = head.LoadU32Be(at + 16);
        tables_.push_back(t);
    }
    std::stable_sort(tables_.begin(), tables_.end(), [](const Table& a, const Table& b) { return a.offset < b.offset; });
    std::uint64_t end = 44 + 20 * count;
    for (const Table& t : tables_) {
        if (t.offset < end || t.stored > KnownSize() || t.offset > KnownSize() - t.stored) {
            tables_.clear();
            return;
        }
        end = t.offset + t.stored;
    }
}

// A table stored compressed is inflated only where what it holds stays within a bound of what it
// stores (fonts compress a few times over), and while the file's tables inflated so far leave room
// for it: another is left unchecked.
constexpr std::uint64_t kMaxWoffTable = 0x2000000;     // 32 MiB
constexpr std::uint64_t kMaxWoffInflated = 0x4000000;  // 64 MiB
constexpr std::uint64_t kMaxWoffRatio = 64;

void WoffParser::StepTables(std::uint64_t offset, const std::uint8_t* data, std::uint64_t count) {
    const std::uint64_t chunkEnd = offset + count;
    while (current_ < tables_.size()) {
        Table& t = tables_[current_];
        const std::uint64_t end = t.offset + t.stored;
        if (t.offset > chunkEnd || (t.offset == chunkEnd && t.stored != 0)) return;
        if (tableFed_ == 0 && t.check == Table::Check::pending) {
            sum_ = 0;
            tableOutput_ = 0;
            inflater_.reset();
            if (t.stored != t.original) {
                if (t.original > kMaxWoffTable || t.original > kMaxWoffRatio * t.stored + 4096 ||
                    t.original > kMaxWoffInflated - inflated_) {
                    t.check = Table::Check::unchecked;
                } else {
                    inflated_ += t.original;
                    inflater_ = core::InflateStream::Create(
                        t.original + 1, [this](const std::uint8_t* bytes, std::size_t n) { SumTableBytes(bytes, n); });
                }
            }
        }
        const std::uint64_t from = std::max(offset, t.offset);
        const std::uint64_t to = std::min(chunkEnd, end);
        if (from < to) TakeTableBytes(data + (from - offset), to - from);
        if (end > chunkEnd) return;
        FinishTable(t);
        ++current_;
        tableFed_ = 0;
    }
}

void WoffParser::TakeTableBytes(const std::uint8_t* data, std::uint64_t count) {
    Table& t = tables_[current_];
    if (t.check != Table::Check::pending) {
        tableFed_ += count;
        return;
    }
    if (!inflater_) {
        SumTableBytes(data, count);
        tableFed_ += count;
        return;
    }
    // A zlib stream: its two header bytes (method 8), then the DEFLATE data.
    for (; count > 0 && tableFed_ < 2; ++data, --count, ++tableFed_) {
        if (tableFed_ == 0 && (*data & 0x0F) != 8) t.check = Table::Check::wrong;
    }
    if (count == 0 || t.check != Table::Check::pending) {
        tableFed_ += count;
        return;
    }
    if (inflater_->status == core::kInflateNeedInput) (void)inflater_->Feed(data, count);
    tableFed_ += count;
}

// Bytes of the table a stored table holds, summed as a plain font's table is: big-endian words,
// the head table's checkSumAdjustment left out.
void WoffParser::SumTableBytes(const std::uint8_t* data, std::uint64_t count) {
    const bool head = tables_[current_].tag == FontTag("head");
    for (std::uint64_t k = 0; k < count; ++k, ++tableOutput_) {
        const std::uint64_t g = tableOutput_;
        if (head && g >= 8 && g < 12) continue;
        sum_ += static_cast<std::uint32_t>(data[k]) << (24 - 8 * (g % 4));
    }
}

// A table whose sum comes out right, where the directory put it, vouches for all before its end.
void WoffParser::FinishTable(Table& t) {
    if (t.check == Table::Check::pending) {
        bool right = sum_ == t.checksum && tableOutput_ == t.original;
        if (inflater_) right = right && inflater_->status == core::kInflateDone && inflater_->produced == t.original;
        t.check = right ? Table::Check::right : Table::Check::wrong;
    }
    inflater_.reset();
    if (t.check == Table::Check::right) vouched_ = std::max(vouched_, t.offset + t.stored);
}

std::size_t WoffParser::WrongTables() const {
    std::size_t wrong = 0;
    for (const Table& t : tables_) wrong += t.check == Table::Check::wrong ? 1 : 0;
    return wrong;
}

// The table being checked, as the font's samples (see SfntParser), or, for WOFF 2.0, everything
// after the fixed header.
carve::UncheckedStretch WoffParser::Unchecked() const {
    if (woff2_) return seen_ >= 48 && seen_ < KnownSize() ? carve::UncheckedStretch{48, KnownSize()} : carve::UncheckedStretch{};
    if (current_ >= tables_.size()) return {};
    const Table& t = tables_[current_];
    if (seen_ < t.offset || seen_ >= t.offset + t.stored) return {};
    return {t.offset, t.offset + t.stored, true, false, true};
}

// Inside a WOFF 1.0 table: the font's own where its checksum came out right, the cause of a wrong
// one otherwise. Its metadata, private data and WOFF 2.0's stream may hold anything.
carve::Holding WoffParser::Holds(std::uint64_t offset, std::uint64_t, carve::FormatCategory) const {
    for (const Table& t : tables_) {
        if (offset < t.offset || offset - t.offset >= t.stored) continue;
        if (t.check == Table::Check::right) return carve::Holding::yes;
        if (t.check == Table::Check::wrong) return carve::Holding::no;
        break;
    }
    return carve::Holding::maybe;
}

std::uint8_t WoffParser::EndConfidence() const {
    return WrongTables() == 0 ? carve::EndConfidence::kExact : carve::EndConfidence::kUnverified;
}

bool WoffParser::Validate() {
    // As a plain font: most of its tables must hold what their checksums say.
    if (2 * WrongTables() > tables_.size()) return false;
    if (woff2_ || !name_.IsComplete()) return true;
    const std::vector<std::uint8_t>& stored = name_.Bytes();
    if (stored.size() == nameOriginalLength_) {
        title_ = FontFullName(ByteView(stored.data(), stored.size()));
    } else {
        const std::vector<std::uint8_t> table = InflateZlib(stored, std::min<std::uint64_t>(nameOriginalLength_, kNameLimit));
        title_ = FontFullName(ByteView(table.data(), table.size()));
    }
    return true;
}

void WoffParser::Describe(carve::HeaderMatch& match) {
    if (match.name.empty()) match.name = title_;
}

}  // namespace velmora::engine::formats::misc
