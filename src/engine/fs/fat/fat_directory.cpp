#include "engine/fs/fat/fat_directory.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "engine/base/byte_view.h"
#include "platform/codepage.h"
#include "platform/locale.h"
#include "platform/text_case.h"

namespace velmora::engine::fs::fat {
namespace {

constexpr std::uint8_t kBlank = 0x20;
constexpr std::uint32_t kUnitsPerPart = 13;

bool IsLongNameSlot(const std::uint8_t* slot) { return (slot[11] & 0x3F) == 0x0F; }

// VFAT long-name slot: byte 12 (type) and the u16 at 26 (first cluster) must both be 0.
bool IsWellFormedLongNameSlot(const std::uint8_t* slot) { return slot[12] == 0 && slot[26] == 0 && slot[27] == 0; }

bool AllBlank(const std::uint8_t* bytes, std::size_t count) {
    return std::all_of(bytes, bytes + count, [](std::uint8_t b) { return b == kBlank; });
}

// "." is '.' (or a deleted mark) and ten blanks; ".." is two dots (the first may be the deleted
// mark) and nine blanks.
std::optional<DirEntryKind> DotKind(const std::uint8_t* slot) {
    if (slot[0] != '.' && slot[0] != kDeletedMark) return std::nullopt;
    if (AllBlank(slot + 1, 10)) return DirEntryKind::Dot;
    if (slot[1] == '.' && AllBlank(slot + 2, 9)) return DirEntryKind::DotDot;
    return std::nullopt;
}

std::wstring DecodeOem(const std::uint8_t* bytes, std::size_t count) {
    while (count > 0 && bytes[count - 1] == kBlank) --count;
    return core::CodePageToWide(bytes, count, platform::kCodePageOem);
}

void LowerAsciiLetters(std::wstring& text) {
    for (wchar_t& c : text) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
}

// The short-name character a long name's character becomes, as the 8.3 name generator maps it:
// a-z upper-cased and each of "+,;=[]" replaced by '_'.
wchar_t ShortNameChar(wchar_t c) {
    if (c >= L'a' && c <= L'z') return static_cast<wchar_t>(c - L'a' + L'A');
    if (std::wstring_view(L"+,;=[]").find(c) != std::wstring_view::npos) return L'_';
    return c;
}

std::wstring ExpectedShortExtension(const std::wstring& longName) {
    const std::size_t dot = longName.rfind(L'.');
    if (dot == std::wstring::npos || dot == 0) return {};
    std::wstring ext;
    for (std::size_t i = dot + 1; i < longName.size() && ext.size() < 3; ++i) {
        if (longName[i] == L' ') continue;
        ext.push_back(ShortNameChar(longName[i]));
    }
    return ext;
}

std::wstring StoredShortExtension(const std::uint8_t* shortSlot) {
    std::wstring ext;
    for (int i = 8; i < 11 && shortSlot[i] != kBlank; ++i) ext.push_back(static_cast<wchar_t>(shortSlot[i]));
    return ext;
}

// The OEM byte that a long name's first character gave the short name, or nothing when the
// character could not have started one.
std::optional<std::uint8_t> FirstByteCandidate(wchar_t c) {
    if (c < 0x80) {
        if (c <= 0x20 || c == 0x7F || std::wstring_view(L".\"*/:<>?\\|").find(c) != std::wstring_view::npos) {
            return std::nullopt;
        }
        return static_cast<std::uint8_t>(ShortNameChar(c));
    }
    std::wstring upper(1, c);
    if (!platform::UpperCaseInvariant(upper)) upper.assign(1, c);
    std::uint8_t byte = 0;
    if (!platform::EncodeCodePageUnit(platform::kCodePageOem, upper[0], byte)) return std::uint8_t{'_'};
    return byte == kDeletedMark ? std::uint8_t{0x05} : byte;
}

// The first byte that gives `checksum` with the short slot's other ten bytes. Each checksum step
// is a bijection of the running sum, so exactly one byte does: undo the steps from the end.
std::uint8_t SolveFirstByte(const std::uint8_t* shortSlot, std::uint8_t checksum) {
    std::uint8_t sum = checksum;
    for (int i = 10; i >= 1; --i) {
        const auto before = static_cast<std::uint8_t>(sum - shortSlot[i]);
        sum = static_cast<std::uint8_t>((before << 1) | (before >> 7));
    }
    return sum;
}

// A byte that may begin a stored 8.3 name: no blank, control or lower-case letter, none of the
// characters 8.3 names forbid; 0x05 stands for a real 0xE5.
bool IsLegalFirstByte(std::uint8_t b) {
    if (b == 0x05) return true;
    if (b <= kBlank || b == 0x7F || b == kDeletedMark || (b >= 'a' && b <= 'z')) return false;
    return b >= 0x80 || std::string_view("\"*+,./:;<=>?[\\]|").find(static_cast<char>(b)) == std::string_view::npos;
}

// Whether stored short-name bytes may have been made from the start of `text`: ASCII characters
// map to one byte each as the name generators map them; any other character became zero to two
// bytes (a best-fit letter or two, an OEM code, '_', or nothing), so it matches what stands there.
bool BytesFitText(const std::uint8_t* bytes, std::size_t count, const std::wstring& text) {
    // fits[i] after step j: bytes [0, i) can be made from text [0, j).
    std::vector<std::uint8_t> fits(count + 1, 0), next(count + 1, 0);
    fits[0] = 1;
    for (wchar_t c : text) {
        if (fits[count] != 0) return true;
        std::fill(next.begin(), next.end(), std::uint8_t{0});
        for (std::size_t i = 0; i <= count; ++i) {
            if (fits[i] == 0) continue;
            if (c < 0x80) {
                if (i < count && bytes[i] == static_cast<std::uint8_t>(ShortNameChar(c))) next[i + 1] = 1;
                continue;
            }
            next[i] = 1;
            if (i + 1 <= count) next[i + 1] = 1;
            if (i + 2 <= count) next[i + 2] = 1;
        }
        fits.swap(next);
    }
    return fits[count] != 0;
}

// Whether a short slot can be the alias of `longName` once its first byte is `first`: its base up
// to a numeric tail ("~1") comes from the long name without blanks and dots (or from its first two
// characters, when a hashed tail of four hex digits follows them), and its extension from the
// characters after the last dot.
bool ShortSlotFitsLongName(const std::uint8_t* shortSlot, std::uint8_t first, const std::wstring& longName) {
    std::uint8_t base[8];
    std::memcpy(base, shortSlot, sizeof(base));
    base[0] = first == 0x05 ? kDeletedMark : first;
    std::size_t length = 8;
    while (length > 0 && base[length - 1] == kBlank) --length;
    const std::size_t dot = longName.rfind(L'.');
    const bool hasExtension = dot != std::wstring::npos && dot > 0;
    std::wstring basis;
    for (std::size_t i = 0; i < (hasExtension ? dot : longName.size()); ++i)
        if (longName[i] != L' ' && longName[i] != L'.') basis.push_back(longName[i]);
    std::wstring extension;
    if (hasExtension)
        for (std::size_t i = dot + 1; i < longName.size(); ++i)
            if (longName[i] != L' ') extension.push_back(longName[i]);

    std::size_t stored = 3;
    while (stored > 0 && shortSlot[8 + stored - 1] == kBlank) --stored;
    const bool ascii = std::all_of(extension.begin(), extension.end(), [](wchar_t c) { return c < 0x80; });
    bool extensionFits = false;
    if (ascii) {
        // Exactly the first three characters, or all of a shorter extension.
        extensionFits = stored == std::min<std::size_t>(extension.size(), 3) && BytesFitText(shortSlot + 8, stored, extension);
    } else {
        extensionFits = stored == 0 || BytesFitText(shortSlot + 8, stored, extension);
    }
    if (!extensionFits) return false;
    std::size_t prefix = length;
    for (std::size_t i = length; i-- > 1;) {
        if (base[i] == '~') {
            prefix = i;
            break;
        }
        if (base[i] < '0' || base[i] > '9') break;
    }
    if (BytesFitText(base, prefix, basis)) return true;
    const auto isHex = [](std::uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'F'); };
    return prefix == 6 && std::all_of(base + 2, base + 6, isHex) && BytesFitText(base, 2, basis);
}

// The state of the long-name slots seen before the next short slot.
struct LongNameState {
    // The live sequence (last part stored first, counting down to part 1).
    bool open = false;
    std::uint32_t partCount = 0;
    std::uint8_t checksum = 0;
    std::uint32_t expectedNext = 0;
    std::array<const std::uint8_t*, kMaxLongNameParts + 1> parts{};
    // Deleted long-name slots in disk order; they lost their sequence numbers.
    std::vector<const std::uint8_t*> deleted;

    void TakeDeleted(const std::uint8_t* slot) {
        open = false;
        if (!IsWellFormedLongNameSlot(slot)) {
            deleted.clear();
        } else if (deleted.empty() || deleted.front()[13] != slot[13] || deleted.size() >= kMaxLongNameParts) {
            deleted.assign(1, slot);
        } else {
            deleted.push_back(slot);
        }
    }

    void TakeLive(const std::uint8_t* slot) {
        deleted.clear();
        const std::uint32_t sequence = slot[0] & 0x3F;
        if (!IsWellFormedLongNameSlot(slot) || (slot[0] & 0x80) != 0 || sequence < 1 ||
            sequence > kMaxLongNameParts) {
            open = false;
            return;
        }
        if ((slot[0] & 0x40) != 0) {
            open = true;
            partCount = sequence;
            checksum = slot[13];
            expectedNext = sequence - 1;
            parts[sequence] = slot;
        } else if (open && sequence == expectedNext && slot[13] == checksum) {
            parts[sequence] = slot;
            --expectedNext;
        } else {
            open = false;
        }
    }

    [[nodiscard]] bool Complete() const { return open && expectedNext == 0; }

    [[nodiscard]] std::optional<std::wstring> LiveName(const std::uint8_t* shortSlot) const {
        if (!Complete() || ShortNameChecksum(shortSlot) != checksum) return std::nullopt;
        std::vector<const std::uint8_t*> ordered(parts.begin() + 1, parts.begin() + 1 + partCount);
        LongName assembled;
        if (!AssembleLongName(ordered, assembled)) return std::nullopt;
        return assembled.name;
    }
};

bool BlanksFrom(const std::uint8_t* slot, int from) {
    return std::all_of(slot + from, slot + 11, [](std::uint8_t b) { return b == ' '; });
}

std::uint32_t SlotFirstCluster(const std::uint8_t* slot, bool fat32) {
    const ByteView view(slot, kSlotBytes);
    std::uint32_t cluster = view.LoadU16Le(26);
    if (fat32) cluster += static_cast<std::uint32_t>(view.LoadU16Le(20)) << 16;
    return cluster;
}

void CopyNumbers(const std::uint8_t* slot, DirEntry& e) {
    const ByteView v(slot, kSlotBytes);
    e.attributes = slot[11];
    e.createTenths = slot[13];
    e.createTime = v.LoadU16Le(14);
    e.createDate = v.LoadU16Le(16);
    e.accessDate = v.LoadU16Le(18);
    e.firstClusterHigh = v.LoadU16Le(20);
    e.writeTime = v.LoadU16Le(22);
    e.writeDate = v.LoadU16Le(24);
    e.firstClusterLow = v.LoadU16Le(26);
    e.size = v.LoadU32Le(28);
}

// A short slot with the state of the long-name slots before it; nothing when it is skipped.
std::optional<DirEntry> ParseShortSlot(const std::uint8_t* slot, std::uint64_t position, const LongNameState& state) {
    DirEntry e;
    e.position = position;
    e.deleted = slot[0] == kDeletedMark ? 1 : 0;
    const std::uint8_t attr = slot[11];
    if ((attr & kAttrDirectory) != 0) {
        if (const auto dot = DotKind(slot); dot && (slot[0] == '.' || position < 2 * kSlotBytes)) {
            CopyNumbers(slot, e);
            e.kind = *dot;
            e.name = *dot == DirEntryKind::Dot ? L"." : L"..";
            return e;
        }
    }
    if ((attr & 0x18) == kAttrVolume) {
        CopyNumbers(slot, e);
        e.kind = DirEntryKind::VolumeLabel;
        e.name = DecodeOem(slot, 11);
        return e;
    }
    if (!IsValidShortName(slot)) return std::nullopt;
    const bool noFirstCluster = slot[20] == 0 && slot[21] == 0 && slot[26] == 0 && slot[27] == 0;
    // A deleted slot without a first cluster (an empty file) has nothing left to recover.
    if (e.deleted && ((attr & 0xC0) != 0 || noFirstCluster)) return std::nullopt;
    CopyNumbers(slot, e);
    e.kind = (attr & kAttrDirectory) != 0 ? DirEntryKind::Directory : DirEntryKind::File;
    if (!e.deleted) {
        if (auto name = state.LiveName(slot)) {
            e.name = std::move(*name);
            e.hasLongName = 1;
        } else {
            e.name = ShortName(slot, slot[12]);
        }
        return e;
    }
    std::uint8_t firstByte = 0;
    if (!state.deleted.empty() && MatchDeletedLongName(state.deleted, state.deleted.front()[13], slot, e.name, firstByte)) {
        e.hasLongName = 1;
        return e;
    }
    std::uint8_t name[11];
    std::memcpy(name, slot, sizeof(name));
    name[0] = '_';
    e.name = ShortName(name, slot[12]);
    e.firstCharKnown = 0;
    return e;
}

}  // namespace

std::uint8_t ShortNameChecksum(const std::uint8_t* name11) {
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

bool IsValidShortName(const std::uint8_t* name11) {
    if (name11[0] == kBlank) return false;
    for (int i = 0; i < 11; ++i) {
        if (i == 0 && (name11[0] == kDeletedMark || name11[0] == 0x05)) continue;
        if (name11[i] < 0x20 || name11[i] == 0x7F) return false;
    }
    return true;
}

bool IsPlausibleSlot(const std::uint8_t* slot) {
    if (IsLongNameSlot(slot)) {
        const std::uint32_t sequence = slot[0] & 0x3F;
        return IsWellFormedLongNameSlot(slot) &&
               (slot[0] == kDeletedMark || ((slot[0] & 0x80) == 0 && sequence >= 1 && sequence <= kMaxLongNameParts));
    }
    return (slot[11] & 0xC0) == 0 && IsValidShortName(slot);
}

std::wstring ShortName(const std::uint8_t* name11, std::uint8_t caseFlags) {
    std::uint8_t bytes[11];
    std::memcpy(bytes, name11, sizeof(bytes));
    if (bytes[0] == 0x05) bytes[0] = kDeletedMark;  // 0x05 stands for a real 0xE5 first character
    std::wstring base = DecodeOem(bytes, 8);
    std::wstring ext = DecodeOem(bytes + 8, 3);
    if ((caseFlags & 0x08) != 0) LowerAsciiLetters(base);
    if ((caseFlags & 0x10) != 0) LowerAsciiLetters(ext);
    if (ext.empty()) return base;
    return base + L"." + ext;
}

bool AssembleLongName(const std::vector<const std::uint8_t*>& slots, LongName& out) {
    const std::size_t n = slots.size();
    if (n < 1 || n > kMaxLongNameParts) return false;
    // Units live in bytes 1-10, 14-25 and 28-31 of each slot.
    static constexpr std::uint8_t kUnitOffsets[kUnitsPerPart] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::vector<std::uint8_t> units;
    units.reserve(n * kUnitsPerPart * 2);
    bool terminated = false;
    for (std::size_t part = 0; part < n && !terminated; ++part) {
        for (std::uint8_t at : kUnitOffsets) {
            const std::uint8_t lo = slots[part][at];
            const std::uint8_t hi = slots[part][at + 1];
            if (lo == 0 && hi == 0) {
                const std::size_t index = units.size() / 2;
                if (index == 0 || index < kUnitsPerPart * (n - 1)) return false;
                terminated = true;
                break;
            }
            if (lo == 0xFF && hi == 0xFF) return false;
            units.push_back(lo);
            units.push_back(hi);
        }
    }
    std::wstring name = core::Utf16LeToWide(units.data(), units.size() / 2, false);
    if (name.empty()) return false;
    out.name = std::move(name);
    out.terminated = terminated;
    return true;
}

bool MatchDeletedLongName(const std::vector<const std::uint8_t*>& slotsOnDisk, std::uint8_t checksum,
                          const std::uint8_t* shortSlot, std::wstring& name, std::uint8_t& firstByte) {
    std::vector<const std::uint8_t*> parts(slotsOnDisk.rbegin(), slotsOnDisk.rend());
    LongName assembled;
    if (!AssembleLongName(parts, assembled)) return false;
    // A name that fills its last part exactly has no terminator to prove where it ends: the
    // extension that the short name took from it must agree.
    if (!assembled.terminated && ExpectedShortExtension(assembled.name) != StoredShortExtension(shortSlot)) {
        return false;
    }
    const std::wstring& longName = assembled.name;
    std::vector<wchar_t> candidates = {longName[0]};
    const auto firstReal = std::find_if(longName.begin(), longName.end(), [](wchar_t c) { return c != L'.' && c != L' '; });
    if (firstReal != longName.end() && *firstReal != longName[0]) candidates.push_back(*firstReal);
    for (wchar_t c : candidates) {
        const std::optional<std::uint8_t> byte = FirstByteCandidate(c);
        if (!byte) continue;
        std::uint8_t restored[11];
        std::memcpy(restored, shortSlot, sizeof(restored));
        restored[0] = *byte;
        if (ShortNameChecksum(restored) == checksum) {
            name = longName;
            firstByte = *byte;
            return true;
        }
    }
    // The short name's first byte came from a conversion guessed otherwise here (a best-fit
    // letter, another code page, two letters for one): the checksum fixes it, and then the rest
    // of the short name must still look made from this long name.
    const std::uint8_t solved = SolveFirstByte(shortSlot, checksum);
    if (!IsLegalFirstByte(solved) || !ShortSlotFitsLongName(shortSlot, solved, longName)) return false;
    name = longName;
    firstByte = solved;
    return true;
}

std::vector<DirEntry> ParseDirectory(const std::uint8_t* bytes, std::uint64_t length) {
    std::vector<DirEntry> entries;
    if (bytes == nullptr) return entries;
    LongNameState state;
    for (std::uint64_t at = 0; length >= kSlotBytes && at <= length - kSlotBytes; at += kSlotBytes) {
        const std::uint8_t* slot = bytes + at;
        if (slot[0] == 0) break;
        if (IsLongNameSlot(slot)) {
            if (slot[0] == kDeletedMark) {
                state.TakeDeleted(slot);
            } else {
                state.TakeLive(slot);
            }
            continue;
        }
        if (auto entry = ParseShortSlot(slot, at, state)) entries.push_back(std::move(*entry));
        state.deleted.clear();
        state.open = false;
    }
    return entries;
}

std::uint64_t DosDateTimeToFileTime(std::uint16_t date, std::uint16_t time, std::uint8_t tenths) {
    if (date == 0) return 0;
    platform::LocalTime local;
    local.year = static_cast<std::uint16_t>(1980 + (date >> 9));
    local.month = (date >> 5) & 0x0F;
    local.day = date & 0x1F;
    if (local.month == 0 || local.month > 12 || local.day == 0) return 0;
    const unsigned hour = time >> 11;
    const unsigned minute = (time >> 5) & 0x3F;
    const unsigned twoSeconds = time & 0x1F;
    if (time <= 0xBFFF && minute <= 59 && twoSeconds <= 29) {
        local.hour = static_cast<std::uint16_t>(hour);
        local.minute = static_cast<std::uint16_t>(minute);
        local.second = static_cast<std::uint16_t>(2 * twoSeconds);
    }
    if (tenths < 200) {
        local.second = static_cast<std::uint16_t>(local.second + tenths / 100);
        local.milliseconds = static_cast<std::uint16_t>((tenths % 100) * 10);
    }
    return platform::LocalTimeToFileTime(local).value_or(0);
}

bool LooksLikeDirectoryStart(const std::uint8_t* bytes, std::uint64_t length, std::uint32_t cluster,
                             const FatBootParams& params, std::uint32_t& parent) {
    if (bytes == nullptr || length < kDirectoryStartBytes) return false;
    const std::uint8_t* dot = bytes;
    const std::uint8_t* dotDot = bytes + kSlotBytes;
    const auto isDotSlot = [](const std::uint8_t* slot) {
        return (slot[11] & kAttrDirectory) != 0 && !IsLongNameSlot(slot) && (slot[0] == '.' || slot[0] == kDeletedMark);
    };
    if (!isDotSlot(dot) || !BlanksFrom(dot, 1)) return false;
    if (!isDotSlot(dotDot) || dotDot[1] != '.' || !BlanksFrom(dotDot, 2)) return false;
    const bool fat32 = params.fatType == kFat32;
    if (SlotFirstCluster(dot, fat32) != cluster) return false;
    parent = SlotFirstCluster(dotDot, fat32);
    if (parent == cluster || (fat32 && parent == params.rootCluster) || !params.IsCluster(parent)) parent = 0;
    return true;
}

std::wstring LowerExtension(const std::wstring& name) {
    const std::size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos || dot + 1 == name.size()) return {};
    std::wstring ext = name.substr(dot + 1);
    LowerAsciiLetters(ext);
    return ext;
}

}  // namespace velmora::engine::fs::fat
