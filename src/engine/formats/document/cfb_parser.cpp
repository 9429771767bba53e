#include "engine/formats/document/cfb_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <unordered_set>

#include "core/text.h"
#include "engine/formats/metadata_text.h"

namespace velmora::engine::formats::cfb {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kDirectoryCopyLimit = 0x1000000;
constexpr std::size_t kCaptureBytes = 4096;
constexpr std::size_t kMaxCaptures = 8;
constexpr std::uint16_t kNoneUsed = 0xFFFF;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
// Streams kept to answer Holds; a directory may list more.
constexpr std::size_t kMaxStreams = 65536;
// A stream frames a file when it holds exactly that file, give or take a writer's padding.
constexpr std::uint64_t kStreamPadding = 512;
// Pictures that Office's drawing records hold, noted to answer Holds.
constexpr std::size_t kMaxPictures = 65536;
constexpr std::uint64_t kRecordHeader = 8;
// FMTID_SummaryInformation F29F85E0-4FF9-1068-AB91-08002B27B3D9 as stored.
constexpr std::uint8_t kSummaryFmtid[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                                            0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
// Windows Installer class ids xx 10 0C 00 00 00 00 00 C0 00 00 00 00 00 00 46.
constexpr std::uint8_t kInstallerClassTail[15] = {0x10, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0,
                                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

bool IsPropertySetStart(const std::uint8_t* p) {
    return p[0] == 0xFE && p[1] == 0xFF && p[2] <= 1 && p[3] == 0 && std::memcmp(p + 28, kSummaryFmtid, 16) == 0;
}

// The 128-byte entry looks like a directory entry (empty, storage, stream or root).
bool LooksLikeEntry(const std::uint8_t* e) {
    const ByteView v(e, 128);
    const std::uint32_t nameLength = v.LoadU16Le(64);
    const std::uint8_t type = e[66];
    if (type == 0) return nameLength <= 64;
    if (type != 1 && type != 2 && type != 5) return false;
    if (nameLength < 4 || nameLength > 64 || nameLength % 2 != 0) return false;
    return v.LoadU16Le(nameLength - 2) == 0 && e[67] <= 1;
}

std::uint16_t LastUsedIndex(const std::uint8_t* p, std::uint32_t entries) {
    for (std::uint32_t k = entries; k-- > 0;) {
        if (ByteView(p, 4ull * entries).LoadU32Le(4ull * k) != kFreeSector) return static_cast<std::uint16_t>(k);
    }
    return kNoneUsed;
}

bool Has(const std::vector<std::wstring>& names, std::wstring_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::uint8_t CfbParser::Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) {
    if (rejected_) return kReject;
    if (done_) {
        *fileLength = length_;
        return kComplete;
    }
    const auto reject = [this] {
        rejected_ = true;
        return kReject;
    };
    std::uint64_t i = 0;
    while (i < count) {
        if (!headerRead_) {
            const std::uint64_t take = std::min<std::uint64_t>(512 - buffer_.size(), count - i);
            buffer_.insert(buffer_.end(), data + i, data + i + take);
            i += take;
            consumed_ += take;
            if (buffer_.size() < 512) continue;
            if (!ReadHeader()) return reject();
            buffer_.clear();
            continue;
        }
        if (skip_ > 0) {
            const std::uint64_t take = std::min(skip_, count - i);
            skip_ -= take;
            i += take;
            consumed_ += take;
            continue;
        }
        const std::uint32_t size = header_.sectorSize;
        const std::uint8_t* sector = nullptr;
        if (buffer_.empty() && count - i >= size) {
            sector = data + i;
            i += size;
            consumed_ += size;
        } else {
            const std::uint64_t take = std::min<std::uint64_t>(size - buffer_.size(), count - i);
            buffer_.insert(buffer_.end(), data + i, data + i + take);
            i += take;
            consumed_ += take;
            if (buffer_.size() < size) continue;
            sector = buffer_.data();
        }
        const bool ok = Sector(nextSector_, sector);
        buffer_.clear();
        if (!ok) return reject();
        ++nextSector_;
        if (length_ != 0 && consumed_ >= length_) {
            if (!FinishFile()) return reject();
            done_ = true;
            *fileLength = length_;
            return kComplete;
        }
        if (nextSector_ >= header_.fatEntries) return reject();
    }
    return kMore;
}

bool CfbParser::ReadHeader() {
    const std::optional<CfbHeader> h = ParseCfbHeader(ByteView(buffer_.data(), buffer_.size()));
    if (!h) return false;
    header_ = *h;
    fat_.assign(header_.fatSectors, {});
    fatState_.assign(header_.fatSectors, 0);
    const std::size_t listed = std::min<std::size_t>(header_.fatSectors, kHeaderDifat);
    for (std::size_t k = 0; k < listed; ++k) {
        const std::uint32_t s = header_.difat[k];
        if (!header_.RegularSector(s) || fatPosition_.count(s) != 0) return false;
        fatPosition_[s] = static_cast<std::uint32_t>(fatSectors_.size());
        fatSectors_.push_back(s);
    }
    nextDifat_ = header_.difatSectors != 0 ? header_.firstDifat : kEndOfChain;
    difatLeft_ = header_.difatSectors;
    for (const std::uint32_t f : fatSectors_) AddKnown(f, Role::fat);
    if (difatLeft_ > 0) AddKnown(nextDifat_, Role::difat);
    AddKnown(header_.firstDirectory, Role::directory);
    AddKnown(header_.firstMiniFat, Role::miniFat);
    SortStructure(0);
    headerRead_ = true;
    skip_ = header_.headerArea - 512;
    return true;
}

bool CfbParser::Sector(std::uint32_t s, const std::uint8_t* p) {
    const std::uint32_t entries = header_.entriesPerSector;
    const ByteView v(p, header_.sectorSize);
    if (difatLeft_ > 0 && s == nextDifat_ && !DifatSector(s, p)) return false;
    if (const auto it = fatPosition_.find(s); it != fatPosition_.end() && fatState_[it->second] == 0) {
        std::vector<std::uint32_t>& table = fat_[it->second];
        table.resize(entries);
        for (std::uint32_t k = 0; k < entries; ++k) {
            table[k] = v.LoadU32Le(4ull * k);
            if (!header_.ValidEntry(table[k])) return false;
        }
        fatState_[it->second] = 1;
        ++resolved_;
        // Before the whole FAT is known, a FAT sector that stands where the header or DIFAT says and
        // reads as one (chains that each sector enters once; zeros and erased bytes do not) vouches
        // for what was passed before it, unless the structure checked on the way failed.
        if (!mapped_) {
            const Check check = ChainsOnce(table);
            if (check == Check::failed) earlyFailed_ = true;
            if (check == Check::passed && !earlyFailed_) vouched_ = std::max(vouched_, SectorOffset(std::uint64_t{s} + 1));
        }
    }
    if (difatLeft_ > 0) {
        if (lastUsed_.size() <= s) lastUsed_.resize(std::size_t{s} + 1, kNoneUsed);
        lastUsed_[s] = LastUsedIndex(p, entries);
    }
    KeepDirectoryCopy(s, p);
    CapturePropertySets(p);
    NotePictures(p);
    CheckStructure(s, p);
    if (length_ == 0 && difatLeft_ == 0 && resolved_ == header_.fatSectors) return ComputeLength();
    return true;
}

bool CfbParser::DifatSector(std::uint32_t s, const std::uint8_t* p) {
    const ByteView v(p, header_.sectorSize);
    const std::uint32_t entries = header_.entriesPerSector;
    const std::size_t known = structure_.size();
    for (std::uint32_t k = 0; k + 1 < entries && fatSectors_.size() < header_.fatSectors; ++k) {
        const std::uint32_t f = v.LoadU32Le(4ull * k);
        if (!header_.RegularSector(f) || fatPosition_.count(f) != 0) return false;
        const auto position = static_cast<std::uint32_t>(fatSectors_.size());
        fatPosition_[f] = position;
        fatSectors_.push_back(f);
        AddKnown(f, Role::fat);
        if (f < s) {
            // Passed before the DIFAT named it: only its last used entry is known.
            if (f >= lastUsed_.size()) return false;
            fatState_[position] = 2;
            ++resolved_;
        }
    }
    --difatLeft_;
    difatSectorList_.push_back(s);
    nextDifat_ = v.LoadU32Le(4ull * (entries - 1));
    if (difatLeft_ != 0) AddKnown(nextDifat_, Role::difat);
    SortStructure(known);
    if (difatLeft_ == 0) return fatSectors_.size() == header_.fatSectors;
    return header_.RegularSector(nextDifat_) && nextDifat_ > s;
}

bool CfbParser::ComputeLength() {
    const std::uint32_t entries = header_.entriesPerSector;
    bool any = false;
    std::uint64_t highest = 0;
    for (std::uint32_t pos = 0; pos < header_.fatSectors; ++pos) {
        std::uint32_t last = kNoneUsed;
        if (fatState_[pos] == 1) {
            for (std::uint32_t k = entries; k-- > 0;) {
                if (fat_[pos][k] != kFreeSector) {
                    last = k;
                    break;
                }
            }
        } else {
            const std::uint32_t s = fatSectors_[pos];
            last = s < lastUsed_.size() ? lastUsed_[s] : kNoneUsed;
        }
        if (last == kNoneUsed) continue;
        any = true;
        highest = std::max(highest, std::uint64_t{pos} * entries + last);
    }
    if (!any) return false;
    const auto markedAs = [&](std::uint32_t s, std::uint32_t marker) {
        const std::uint32_t pos = s / entries;
        return pos >= header_.fatSectors || fatState_[pos] != 1 || fat_[pos][s % entries] == marker;
    };
    for (const std::uint32_t s : fatSectors_) {
        if (s > highest || !markedAs(s, kFatSector)) return false;
    }
    for (const std::uint32_t s : difatSectorList_) {
        if (!markedAs(s, kDifatSector)) return false;
    }
    length_ = header_.headerArea + (highest + 1) * header_.sectorSize;
    std::vector<std::uint16_t>().swap(lastUsed_);
    if (length_ < consumed_) return false;
    MapStructure();
    return true;
}

void CfbParser::AddKnown(std::uint32_t s, Role role) {
    if (header_.RegularSector(s)) structure_.push_back(Place{s, role});
}

// The places added since `sorted` (those before it are in order) merged in; the first role stated
// for a sector stays.
void CfbParser::SortStructure(std::size_t sorted) {
    const auto bySector = [](const Place& a, const Place& b) { return a.sector < b.sector; };
    const auto middle = structure_.begin() + static_cast<std::ptrdiff_t>(std::min(sorted, structure_.size()));
    std::stable_sort(middle, structure_.end(), bySector);
    std::inplace_merge(structure_.begin(), middle, structure_.end(), bySector);
    structure_.erase(std::unique(structure_.begin(), structure_.end(),
                                 [](const Place& a, const Place& b) { return a.sector == b.sector; }),
                     structure_.end());
}

const CfbParser::Place* CfbParser::PlaceOf(std::uint32_t s) const {
    const auto at = std::lower_bound(structure_.begin(), structure_.end(), s,
                                     [](const Place& p, std::uint32_t x) { return p.sector < x; });
    return at != structure_.end() && at->sector == s ? &*at : nullptr;
}

// A chain of structure through the FAT from `first`, as far as the captured FAT sectors tell.
void CfbParser::FollowChain(std::uint32_t first, Role role, std::uint64_t most) {
    std::uint32_t s = first;
    for (std::uint64_t links = 0; links < most && header_.RegularSector(s); ++links) {
        structure_.push_back(Place{s, role});
        std::uint32_t next = 0;
        if (!NextInChain(s, next)) return;
        s = next;
    }
}

void CfbParser::MapStructure() {
    structure_.clear();
    const std::uint64_t sectors = SectorsInFile();
    for (const std::uint32_t f : fatSectors_) structure_.push_back(Place{f, Role::fat});
    for (const std::uint32_t d : difatSectorList_) structure_.push_back(Place{d, Role::difat});
    const std::uint64_t directorySectors = std::min<std::uint64_t>(sectors, kDirectoryCopyLimit / header_.sectorSize);
    FollowChain(header_.firstDirectory, Role::directory, directorySectors);
    if (header_.RegularSector(header_.firstMiniFat)) {
        FollowChain(header_.firstMiniFat, Role::miniFat, std::min<std::uint64_t>(sectors, header_.miniFatSectors));
    }
    SortStructure(0);
    mapped_ = true;
    // The directory and mini FAT sectors already passed are judged now, in the file's order: what
    // lies before the first that fails is the file's own, what follows it is not vouched for.
    const std::uint32_t passed = nextSector_;  // the FAT sector completing the map is nextSector_
    for (const Place& place : structure_) {
        if (place.sector > passed) break;
        if (place.role != Role::directory && place.role != Role::miniFat) continue;
        const std::uint8_t bits = place.sector < looks_.size() ? looks_[place.sector] : 0;
        const auto check = static_cast<Check>(place.role == Role::directory ? bits & 3u : bits >> 2 & 3u);
        if (check != Check::failed) continue;
        Note(place.sector, Check::failed);
        break;
    }
    std::vector<std::uint8_t>().swap(looks_);
    // Every FAT sector stood where the header and the DIFAT said and held valid entries marking
    // themselves: what was passed up to here is the file's, unless a check above failed.
    if (!failed_) vouched_ = std::max(vouched_, SectorOffset(std::uint64_t{passed} + 1));
}

CfbParser::Check CfbParser::CheckDirectorySector(std::uint32_t s, const std::uint8_t* p) const {
    if (s == header_.firstDirectory) {
        // The root entry opens the directory: its type and name are beyond chance.
        static const char16_t kRoot[] = u"Root Entry";
        const ByteView v(p, 128);
        if (p[66] != 5 || v.LoadU16Le(64) != 22) return Check::failed;
        for (std::size_t k = 0; k < 11; ++k) {
            if (v.LoadU16Le(2 * k) != static_cast<std::uint16_t>(kRoot[k])) return Check::failed;
        }
        return Check::passed;
    }
    std::uint32_t used = 0;
    std::uint32_t odd = 0;
    for (std::uint32_t at = 0; at + 128 <= header_.sectorSize; at += 128) {
        if (!LooksLikeEntry(p + at)) {
            ++odd;
        } else if (p[at + 66] != 0) {
            ++used;
        }
    }
    if (used > 0 && odd == 0) return Check::passed;
    // Empty entries only (zeros, as freed clusters read) prove nothing; nor do stray bytes in an
    // entry beside entries that look right (a writer's junk in a free entry).
    return used > 0 || odd == 0 ? Check::neutral : Check::failed;
}

CfbParser::Check CfbParser::CheckMiniFatSector(const std::uint8_t* p) const {
    const ByteView v(p, header_.sectorSize);
    const std::uint64_t miniSectors = std::uint64_t{header_.miniFatSectors} * header_.entriesPerSector;
    std::array<std::uint32_t, 1024> links;
    std::size_t count = 0;
    for (std::uint32_t k = 0; k < header_.entriesPerSector && k < links.size(); ++k) {
        const std::uint32_t e = v.LoadU32Le(4ull * k);
        if (e >= kEndOfChain) continue;
        if (e >= miniSectors) return Check::failed;
        links[count++] = e;
    }
    // Every mini sector follows at most one other: a link repeated is no mini FAT's.
    std::sort(links.begin(), links.begin() + static_cast<std::ptrdiff_t>(count));
    if (std::adjacent_find(links.begin(), links.begin() + static_cast<std::ptrdiff_t>(count)) !=
        links.begin() + static_cast<std::ptrdiff_t>(count)) {
        return Check::failed;
    }
    return count == 0 ? Check::neutral : Check::passed;
}

void CfbParser::CheckStructure(std::uint32_t s, const std::uint8_t* p) {
    if (!mapped_) {
        // Which sectors are directory or mini FAT sectors is known only from the whole FAT: how
        // each passed sector would fare as one is kept and judged then.
        if (looks_.size() <= s) looks_.resize(std::size_t{s} + 1, 0);
        const auto dir = static_cast<std::uint8_t>(CheckDirectorySector(s, p));
        const auto mini = header_.miniFatSectors != 0 ? static_cast<std::uint8_t>(CheckMiniFatSector(p)) : 0;
        looks_[s] = static_cast<std::uint8_t>(dir | mini << 2);
        // The header places these two: their checks count at once. The directory's first sector
        // opens with the root entry, beyond chance: standing where the header says, it vouches for
        // what was passed before it, as a FAT sector does (a file cut short before its FAT, which
        // some writers put last, keeps that much), unless the structure checked on the way failed.
        const bool stated = s == header_.firstDirectory || s == header_.firstMiniFat;
        if (stated && (s == header_.firstDirectory ? dir : mini) == static_cast<std::uint8_t>(Check::failed)) {
            earlyFailed_ = true;
        }
        if (s == header_.firstDirectory && dir == static_cast<std::uint8_t>(Check::passed) && !earlyFailed_) {
            vouched_ = std::max(vouched_, SectorOffset(std::uint64_t{s} + 1));
        }
        return;
    }
    const Place* place = PlaceOf(s);
    if (place == nullptr) return;
    if (place->role == Role::directory) Note(s, CheckDirectorySector(s, p));
    if (place->role == Role::miniFat) Note(s, CheckMiniFatSector(p));
}

void CfbParser::Note(std::uint32_t s, Check check) {
    if (failed_ || check == Check::neutral) return;
    if (check == Check::passed) {
        vouched_ = std::max(vouched_, SectorOffset(std::uint64_t{s} + 1));
        return;
    }
    failed_ = true;
    // From the end of the structure before the failed sector: the stream sectors there may be
    // another file's as much as the sector that failed.
    const auto at = std::lower_bound(structure_.begin(), structure_.end(), s,
                                     [](const Place& p, std::uint32_t x) { return p.sector < x; });
    const std::uint64_t runStart = at == structure_.begin() ? 0 : std::uint64_t{std::prev(at)->sector} + 1;
    breakOffset_ = std::max(SectorOffset(runStart), vouched_);
}

carve::UncheckedStretch CfbParser::Unchecked() const {
    if (!headerRead_ || done_ || rejected_ || skip_ > 0) return {};
    const std::uint32_t s = nextSector_;
    // A sector of structure is checked once it is whole: until then a header at its start may
    // still begin another file's bytes that took its place.
    if (PlaceOf(s) != nullptr) return {SectorOffset(s), SectorOffset(std::uint64_t{s} + 1), true};
    const auto next = std::upper_bound(structure_.begin(), structure_.end(), s,
                                       [](std::uint32_t x, const Place& p) { return x < p.sector; });
    const std::uint64_t runStart = next == structure_.begin() ? 0 : std::uint64_t{std::prev(next)->sector} + 1;
    std::uint64_t until = next != structure_.end() ? SectorOffset(next->sector) : length_;
    if (length_ != 0) until = std::min(until, length_);
    if (until <= consumed_) return {};
    return {SectorOffset(runStart), until, true};
}

carve::Holding CfbParser::Holds(std::uint64_t offset, std::uint64_t length, carve::FormatCategory) const {
    using carve::Holding;
    if (!headerRead_ || length == 0 || offset < header_.headerArea) return Holding::no;
    // Framed exactly by a stream or a drawing record of its own, it is the file's, cut or not.
    for (const Extent& e : streams_) {
        if (e.offset == offset && e.size >= length && e.size - length < kStreamPadding) return Holding::yes;
    }
    for (const Extent& e : pictures_) {
        if (e.offset == offset && e.size == length) return Holding::yes;
    }
    // Past where structure failed its check the bytes are another file's, or may well be.
    if (failed_ && offset >= breakOffset_) return Holding::no;
    const std::uint64_t first = (offset - header_.headerArea) / header_.sectorSize;
    const std::uint64_t last = (offset + length - 1 - header_.headerArea) / header_.sectorSize;
    const auto at = std::lower_bound(structure_.begin(), structure_.end(), first,
                                     [](const Place& p, std::uint64_t x) { return p.sector < x; });
    if (at != structure_.end() && at->sector <= last) return Holding::no;
    // A stream's bytes run on only where its chain goes to the next sector; a free sector holds
    // nothing of the file.
    for (std::uint64_t k = first; k <= last && k < kMaxRegularSector; ++k) {
        std::uint32_t next = 0;
        if (!NextInChain(static_cast<std::uint32_t>(k), next)) return Holding::maybe;
        if (next == kFreeSector || (k < last && next != k + 1)) return Holding::no;
    }
    return Holding::maybe;
}

void CfbParser::KeepStreams(const std::vector<std::uint8_t>& directory) {
    for (std::size_t at = 0; at + 128 <= directory.size() && streams_.size() < kMaxStreams; at += 128) {
        const Entry e = ReadEntry(directory.data() + at);
        if (e.type != 2 || e.size < 4096 || !header_.RegularSector(e.start)) continue;
        streams_.push_back(Extent{SectorOffset(e.start), e.size});
    }
}

// An Office drawing's picture record (OfficeArt BLIP: JPEG, PNG, DIB, TIFF or CMYK JPEG): an 8-byte
// record header whose length counts one or two 16-byte ids and a tag byte before the picture, which
// fills the rest exactly. Headers that straddle two sectors are read from the bytes kept behind.
void CfbParser::NotePictures(const std::uint8_t* p) {
    const std::uint64_t size = header_.sectorSize;
    const std::uint64_t at = consumed_ - size;  // the sector's offset in the file
    const std::uint64_t carried = recordTail_.size();
    std::array<std::uint8_t, kRecordHeader> head{};
    for (std::uint64_t i = 0; i < carried + size && pictures_.size() < kMaxPictures; ++i) {
        if (i + kRecordHeader > carried + size) {
            break;
        }
        const std::uint8_t* h = nullptr;
        if (i >= carried) {
            h = p + (i - carried);
        } else {
            for (std::uint64_t k = 0; k < kRecordHeader; ++k) {
                head[k] = i + k < carried ? recordTail_[i + k] : p[i + k - carried];
            }
            h = head.data();
        }
        if (h[3] != 0xF0 || (h[0] & 0x0F) != 0) continue;
        const std::uint8_t type = h[2];
        if (type != 0x1D && type != 0x1E && type != 0x1F && type != 0x29 && type != 0x2A) continue;
        const std::uint32_t instance = static_cast<std::uint32_t>(h[0] | h[1] << 8) >> 4;
        const std::uint64_t ids = (instance & 1u) != 0 ? 2 : 1;
        const std::uint64_t length = ByteView(h, kRecordHeader).LoadU32Le(4);
        if (length <= 16 * ids + 1) continue;
        const std::uint64_t start = at - carried + i + kRecordHeader + 16 * ids + 1;
        pictures_.push_back(Extent{start, length - 16 * ids - 1});
    }
    const std::uint64_t keep = std::min<std::uint64_t>(kRecordHeader - 1, size);
    recordTail_.assign(p + size - keep, p + size);
}

// Every sector follows at most one other: a FAT sector whose links repeat (zeros) is none; one of
// free entries only proves nothing.
CfbParser::Check CfbParser::ChainsOnce(const std::vector<std::uint32_t>& table) const {
    std::vector<std::uint32_t> links;
    links.reserve(table.size());
    for (const std::uint32_t e : table) {
        if (header_.RegularSector(e)) links.push_back(e);
    }
    if (links.empty()) return Check::neutral;
    std::sort(links.begin(), links.end());
    return std::adjacent_find(links.begin(), links.end()) == links.end() ? Check::passed : Check::failed;
}

void CfbParser::KeepDirectoryCopy(std::uint32_t s, const std::uint8_t* p) {
    bool used = false;
    for (std::uint32_t at = 0; at + 128 <= header_.sectorSize; at += 128) {
        if (!LooksLikeEntry(p + at)) return;
        used = used || p[at + 66] != 0;
    }
    if (!used || directoryBytes_ + header_.sectorSize > kDirectoryCopyLimit) return;
    directoryCopies_[s].assign(p, p + header_.sectorSize);
    directoryBytes_ += header_.sectorSize;
}

void CfbParser::CapturePropertySets(const std::uint8_t* p) {
    for (Capture& c : captures_) {
        if (c.bytes.size() >= kCaptureBytes) continue;
        const std::size_t take = std::min<std::size_t>(kCaptureBytes - c.bytes.size(), header_.sectorSize);
        c.bytes.insert(c.bytes.end(), p, p + take);
    }
    const std::uint64_t sectorOffset = consumed_ - header_.sectorSize;
    for (std::uint32_t at = 0; at + 48 <= header_.sectorSize && captures_.size() < kMaxCaptures; at += 64) {
        if (!IsPropertySetStart(p + at)) continue;
        const std::size_t take = std::min<std::size_t>(kCaptureBytes, header_.sectorSize - at);
        captures_.push_back({sectorOffset + at, std::vector<std::uint8_t>(p + at, p + at + take)});
    }
}

CfbParser::Entry CfbParser::ReadEntry(const std::uint8_t* e) const {
    const ByteView v(e, 128);
    Entry entry;
    const std::size_t units = std::min<std::uint32_t>(v.LoadU16Le(64), 64) / 2;
    entry.name = core::Utf16LeToWide(e, units, true);
    entry.type = e[66];
    entry.left = v.LoadU32Le(68);
    entry.right = v.LoadU32Le(72);
    entry.child = v.LoadU32Le(76);
    entry.classId = e + 80;
    entry.start = v.LoadU32Le(116);
    entry.size = header_.sectorSize == 512 ? v.LoadU32Le(120) : v.LoadU64Le(120);
    return entry;
}

bool CfbParser::NextInChain(std::uint32_t s, std::uint32_t& next) const {
    const std::uint32_t pos = s / header_.entriesPerSector;
    if (pos >= header_.fatSectors || fatState_[pos] != 1) return false;
    next = fat_[pos][s % header_.entriesPerSector];
    return true;
}

bool CfbParser::DirectoryChain(std::vector<std::uint8_t>& stream) const {
    const std::uint64_t limit = std::min<std::uint64_t>(nextSector_, kDirectoryCopyLimit / header_.sectorSize);
    std::uint32_t s = header_.firstDirectory;
    std::uint64_t links = 0;
    while (s != kEndOfChain) {
        if (s >= nextSector_ || ++links > limit) return false;
        const auto copy = directoryCopies_.find(s);
        if (copy != directoryCopies_.end()) {
            stream.insert(stream.end(), copy->second.begin(), copy->second.end());
        } else if (s == header_.firstDirectory) {
            return false;
        } else {
            stream.resize(stream.size() + header_.sectorSize, 0);
        }
        std::uint32_t next = 0;
        if (!NextInChain(s, next)) return false;
        if (next >= kMaxRegularSector && next != kEndOfChain) return false;
        s = next;
    }
    return true;
}

std::uint64_t CfbParser::StreamOffset(const Entry& stream, const Entry& root) const {
    if (stream.size >= 4096) {
        if (!header_.RegularSector(stream.start)) return 0;
        return header_.headerArea + std::uint64_t{stream.start} * header_.sectorSize;
    }
    // A small stream lies in the mini stream, which the root entry's chain holds.
    const std::uint64_t m = stream.start;
    if (m >= kMaxRegularSector || m * 64 >= root.size) return 0;
    const std::uint64_t k = m * 64 / header_.sectorSize;
    if (k >= SectorsInFile()) return 0;
    std::uint32_t s = root.start;
    for (std::uint64_t link = 0; link < k; ++link) {
        if (!header_.RegularSector(s)) return 0;
        std::uint32_t next = 0;
        if (!NextInChain(s, next)) return 0;  // a link in a FAT sector that was never captured
        s = next;
    }
    if (!header_.RegularSector(s)) return 0;
    return header_.headerArea + std::uint64_t{s} * header_.sectorSize + m * 64 % header_.sectorSize;
}

bool CfbParser::FinishFile() {
    std::vector<std::uint8_t> stream;
    const bool readable = DirectoryChain(stream);
    std::vector<std::wstring> names;
    Entry root;
    bool haveRoot = false;
    std::uint64_t summaryOffset = 0;
    static const std::wstring kSummary = std::wstring(1, L'\x05') + L"SummaryInformation";
    if (readable) {
        if (stream.size() < 128) return false;
        root = ReadEntry(stream.data());
        if (root.type != 5 || root.name != L"Root Entry") return false;
        haveRoot = true;
        KeepStreams(stream);
        const std::uint64_t count = stream.size() / 128;
        std::unordered_set<std::uint32_t> visited;
        std::vector<std::uint32_t> pending = {root.child};
        while (!pending.empty()) {
            const std::uint32_t id = pending.back();
            pending.pop_back();
            if (id >= count || !visited.insert(id).second) continue;
            const Entry e = ReadEntry(stream.data() + 128ull * id);
            if (e.type == 1 || e.type == 2) {
                names.push_back(e.name);
                if (e.type == 2 && e.name == kSummary) summaryOffset = StreamOffset(e, root);
            }
            pending.push_back(e.left);
            pending.push_back(e.right);
        }
    } else {
        for (const auto& [sector, copy] : directoryCopies_) {
            for (std::size_t at = 0; at + 128 <= copy.size(); at += 128) {
                const Entry e = ReadEntry(copy.data() + at);
                if (e.type == 1 || e.type == 2) names.push_back(e.name);
                if (e.type == 5 && !haveRoot) {
                    root = e;
                    haveRoot = true;
                }
            }
        }
    }
    ChooseExtension(names, haveRoot ? &root : nullptr);
    const Capture* chosen = nullptr;
    for (const Capture& c : captures_) {
        if (summaryOffset != 0 && c.offset == summaryOffset) chosen = &c;
    }
    if (chosen == nullptr && !readable && !captures_.empty()) chosen = &captures_.front();
    if (chosen != nullptr) {
        title_ = NormalizeTitle(SummaryProperty(chosen->bytes, extension_ == "msi" ? 3 : 2));
        if (extension_ == "doc" && Has(names, L"CONTENTS") && !Has(names, L"WordDocument") &&
            SummaryProperty(chosen->bytes, 18).rfind(L"Microsoft Works", 0) == 0) {
            extension_ = "wps";
        }
    }
    // What the finished file no longer needs; the FAT and the structure's places answer Holds.
    std::map<std::uint32_t, std::vector<std::uint8_t>>().swap(directoryCopies_);
    std::vector<Capture>().swap(captures_);
    return true;
}

void CfbParser::ChooseExtension(const std::vector<std::wstring>& names, const Entry* root) {
    if (root != nullptr && std::memcmp(root->classId + 1, kInstallerClassTail, 15) == 0) {
        const std::uint8_t kind = root->classId[0];
        if (kind == 0x84) extension_ = "msi";
        if (kind == 0x86) extension_ = "msp";
        if (kind == 0x82) extension_ = "mst";
        if (!extension_.empty()) return;
    }
    const auto prefixed = [&] {
        return std::any_of(names.begin(), names.end(), [](const std::wstring& n) { return n.rfind(L"__substg1.0_", 0) == 0; });
    };
    if (Has(names, L"WordDocument")) {
        extension_ = "doc";
    } else if (Has(names, L"Workbook") || Has(names, L"Book")) {
        extension_ = "xls";
    } else if (Has(names, L"PowerPoint Document")) {
        extension_ = "ppt";
    } else if (Has(names, L"__properties_version1.0") || Has(names, L"__nameid_version1.0") || prefixed()) {
        extension_ = "msg";
    } else if (Has(names, L"VisioDocument")) {
        extension_ = "vsd";
    } else if (Has(names, L"Quill")) {
        extension_ = "pub";
    } else if (Has(names, L"EncryptedPackage") && Has(names, L"EncryptionInfo")) {
        extension_ = "docx";
        encrypted_ = true;
    } else if (Has(names, L"FileHeader") && Has(names, L"BodyText")) {
        extension_ = "hwp";
    } else if (Has(names, L"WksSSWorkBook")) {
        extension_ = "xlr";
    } else if (Has(names, L"CONTENTS") && (Has(names, L"SPELLING") || Has(names, L"MatOST"))) {
        extension_ = "wps";
    } else if (Has(names, L"Catalog")) {
        extension_ = "db";
        title_ = L"Thumbs";
    } else {
        extension_ = "doc";
    }
}

void CfbParser::Describe(carve::HeaderMatch& match) {
    if (!extension_.empty()) match.extension = extension_;
    if (!title_.empty()) match.name = title_;
    if (encrypted_) match.flags |= carve::kMatchProtected;
    if (extension_ == "msi" || extension_ == "msp" || extension_ == "mst") match.category = carve::FormatCategory::executable;
}

std::wstring SummaryProperty(const std::vector<std::uint8_t>& capture, std::uint32_t id) {
    const ByteView v(capture.data(), capture.size());
    if (v.length < 48 || v.LoadU8(0) != 0xFE || v.LoadU8(1) != 0xFF || v.LoadU8(2) >= 2 || v.LoadU8(3) != 0 ||
        std::memcmp(capture.data() + 28, kSummaryFmtid, 16) != 0) {
        return {};
    }
    const std::uint64_t section = v.LoadU32Le(44);
    if (!v.Fits(section, 8)) return {};
    const std::uint64_t count = std::min<std::uint64_t>(v.LoadU32Le(section + 4), 1000);
    std::uint32_t codePage = 1252;
    std::uint64_t wanted = 0;
    for (std::uint64_t k = 0; k < count && v.Fits(section + 8 + 8 * k, 8); ++k) {
        const std::uint32_t pid = v.LoadU32Le(section + 8 + 8 * k);
        const std::uint64_t value = section + v.LoadU32Le(section + 12 + 8 * k);
        if (pid == 1 && v.Fits(value, 6) && v.LoadU16Le(value) == 2) codePage = v.LoadU16Le(value + 4);
        if (pid == id && wanted == 0) wanted = value;
    }
    // The value header (type and length) must lie in the capture.
    if (wanted == 0 || !v.Fits(wanted, 8)) return {};
    const std::uint32_t type = v.LoadU16Le(wanted);
    const std::uint64_t length = v.LoadU32Le(wanted + 4);
    const std::uint64_t rest = v.length - (wanted + 8);
    const std::uint8_t* text = capture.data() + wanted + 8;
    if (type == 30) {
        const std::uint64_t take = std::min<std::uint64_t>({rest, 1024, length});
        if (codePage == 1200) return core::Utf16LeToWide(text, take / 2, true);
        const std::uint64_t end = std::find(text, text + take, 0) - text;
        return core::CodePageToWide(text, end, codePage == 0 ? 1252 : codePage);
    }
    if (type == 31) {
        const std::uint64_t units = std::min<std::uint64_t>(length, rest > 1025 ? 512 : rest / 2);
        return core::Utf16LeToWide(text, units, true);
    }
    return {};
}

}  // namespace velmora::engine::formats::cfb
