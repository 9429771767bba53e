/*
 * Reads the resource tree of an executable image for two purposes: taking a file name and
 * extension from its version data, and telling whether a given address and length belong to a
 * stored resource. For the name, the path runs from the directory tree to the version data,
 * through its nested blocks to a string, which is then cleaned and split. For the other question,
 * the whole tree is searched within a fixed budget. Directory offsets count from the start of the
 * gathered bytes, while data entries hold image addresses. Nothing is kept between calls.
 */
#include "engine/formats/misc/pe_version.h"

#include <algorithm>
#include <string_view>

#include "core/text.h"
#include "engine/base/byte_view.h"

namespace velmora::engine::formats::misc {
namespace {

constexpr std::uint32_t kVersionType = 16;  // RT_VERSION
constexpr std::uint32_t kSubdirectory = 0x80000000u;
constexpr std::uint64_t kMaxDirectoryEntries = 4096;
constexpr std::size_t kMaxKeyUnits = 65;
constexpr std::size_t kMaxValueUnits = 260;
constexpr std::size_t kMaxNameUnits = 128;

std::uint64_t RoundUp4(std::uint64_t v) { return (v + 3) & ~std::uint64_t{3}; }

// The first entry of a resource directory that passes the count checks: the entry's two u32
// fields; false when the directory does not fit or holds no entry that `pick` accepts.
template <typename Pick>
bool DirectoryEntry(ByteView r, std::uint64_t at, Pick pick, std::uint32_t& offset) {
    if (!r.Fits(at, 16)) return false;
    // Named and numbered entries are counted separately but stored in one run, so the sum covers
    // both. Two u16 counts can add up to 131070, hence the cap before the table is walked.
    const std::uint64_t n = std::uint64_t{r.LoadU16Le(at + 12)} + r.LoadU16Le(at + 14);
    if (n < 1 || n > kMaxDirectoryEntries || !r.Fits(at + 16, 8 * n)) return false;
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint32_t id = r.LoadU32Le(at + 16 + 8 * k);
        const std::uint32_t target = r.LoadU32Le(at + 16 + 8 * k + 4);
        const int verdict = pick(k, id, target);
        if (verdict > 0) {
            offset = target;
            return true;
        }
        // A negative verdict ends the search, where 0 moves on to the next entry. The name and
        // language levels use it to judge their first entry alone.
        if (verdict < 0) return false;
    }
    return false;
}

// The version data inside the gathered resources: type 16, first name, first language.
ByteView FindVersionData(ByteView r, std::uint32_t resourceRva) {
    std::uint32_t names = 0;
    if (!DirectoryEntry(r, 0, [](std::uint64_t, std::uint32_t id, std::uint32_t target) {
            return id == kVersionType && (target & kSubdirectory) != 0 ? 1 : 0;
        }, names)) {
        return {};
    }
    std::uint32_t languages = 0;
    if (!DirectoryEntry(r, names & ~kSubdirectory, [](std::uint64_t, std::uint32_t, std::uint32_t target) {
            return (target & kSubdirectory) != 0 ? 1 : -1;
        }, languages)) {
        return {};
    }
    std::uint32_t entry = 0;
    if (!DirectoryEntry(r, languages & ~kSubdirectory, [](std::uint64_t, std::uint32_t, std::uint32_t target) {
            return (target & kSubdirectory) == 0 ? 1 : -1;
        }, entry)) {
        return {};
    }
    if (!r.Fits(entry, 16)) return {};
    const std::uint32_t rva = r.LoadU32Le(entry);
    const std::uint32_t size = r.LoadU32Le(entry + 4);
    // The order matters: the first test keeps the unsigned subtraction from wrapping. With
    // resourceRva 0x5000 and rva 0x5A40 the data starts at 0xA40 of the gathered bytes. Sizes up
    // to 5 cannot hold a block's 6-byte header.
    if (rva < resourceRva || rva - resourceRva >= r.length || size <= 5) return {};
    return r.Sub(rva - resourceRva, size);
}

// Offsets count from the start of the version data, not of the block, with valueOffset <=
// childrenOffset <= end. The key is kept without its terminator.
struct VersionBlock {
    std::uint64_t end = 0;
    std::uint64_t valueOffset = 0;
    std::uint64_t childrenOffset = 0;
    std::u16string key;
};

// Parses one block: u16 length, value length and type, a zero-terminated UTF-16 key, then value
// and children, each aligned to 4. For a root at 0 keyed VS_VERSION_INFO, the key ends at 6 + 32 =
// 38, the value starts at 40, and a 52-byte value puts the children at 92. `out` is written only
// on success.
bool ReadVersionBlock(ByteView data, std::uint64_t offset, std::uint64_t limit, VersionBlock& out) {
    if (!data.Fits(offset, 2)) return false;
    const std::uint64_t length = data.LoadU16Le(offset);
    // The minimum of 6 also guarantees that ForEachChild moves forward with each block.
    if (length < 6 || offset + length > data.length || offset + length > limit) return false;
    VersionBlock b;
    b.end = offset + length;
    const std::uint64_t valueLength = data.LoadU16Le(offset + 2);
    const std::uint16_t type = data.LoadU16Le(offset + 4);
    std::uint64_t at = offset + 6;
    while (at + 2 <= b.end) {
        const std::uint16_t unit = data.LoadU16Le(at);
        at += 2;
        if (unit == 0) break;
        if (b.key.size() >= kMaxKeyUnits) return false;
        b.key.push_back(static_cast<char16_t>(unit));
    }
    b.valueOffset = std::min(RoundUp4(at), b.end);
    // Text blocks (type 1) state their value length in UTF-16 units, others in bytes.
    const std::uint64_t valueBytes = type == 1 ? valueLength * 2 : valueLength;
    b.childrenOffset = std::min(RoundUp4(b.valueOffset + valueBytes), b.end);
    out = std::move(b);
    return true;
}

// Calls `visit` for each child of `parent`, at most `most`, stopping at the first that fails.
template <typename Visit>
void ForEachChild(ByteView data, const VersionBlock& parent, unsigned most, Visit visit) {
    std::uint64_t at = parent.childrenOffset;
    for (unsigned k = 0; k < most && at + 6 <= parent.end; ++k) {
        VersionBlock child;
        if (!ReadVersionBlock(data, at, parent.end, child)) return;
        visit(child);
        at = RoundUp4(child.end);
    }
}

// Reads to the terminator, the block's end or 260 units, whichever comes first; the stated value
// length plays no part.
std::wstring StringValue(ByteView data, const VersionBlock& s) {
    std::wstring value;
    for (std::uint64_t at = s.valueOffset; at + 2 <= s.end && value.size() < kMaxValueUnits; at += 2) {
        const std::uint16_t unit = data.LoadU16Le(at);
        if (unit == 0) break;
        value.push_back(static_cast<wchar_t>(unit));
    }
    return value;
}

// Walks root, StringFileInfo, string tables and strings. The first non-empty value of each key
// wins across all tables, and InternalName serves only when no OriginalFilename was found.
std::wstring VersionFileName(ByteView data) {
    VersionBlock root;
    if (!ReadVersionBlock(data, 0, data.length, root) || root.key != u"VS_VERSION_INFO") return {};
    std::wstring original;
    std::wstring internal;
    ForEachChild(data, root, 64, [&](const VersionBlock& child) {
        if (child.key != u"StringFileInfo") return;
        ForEachChild(data, child, 64, [&](const VersionBlock& table) {
            ForEachChild(data, table, 256, [&](const VersionBlock& s) {
                if (original.empty() && s.key == u"OriginalFilename") original = StringValue(data, s);
                if (internal.empty() && s.key == u"InternalName") internal = StringValue(data, s);
            });
        });
    });
    return original.empty() ? internal : original;
}

bool KnownExtension(std::wstring_view e) {
    for (const std::wstring_view k : {L"exe", L"dll", L"sys", L"efi", L"ocx", L"cpl", L"scr", L"mui", L"drv", L"ax"}) {
        if (e == k) return true;
    }
    return false;
}

std::string Narrow(std::wstring_view ascii) { return std::string(ascii.begin(), ascii.end()); }

// Directories visited while looking for a resource's data: the walk stays bounded however the
// directory entries point at each other.
constexpr unsigned kMaxResourceDirectories = 4096;

// Whether a data entry of the directory tree at `at` (types, names, languages: three levels)
// names `rva` with at least `length` bytes.
bool FindResourceData(ByteView r, std::uint64_t at, unsigned level, std::uint32_t rva, std::uint64_t length,
                      unsigned& directories) {
    // The counter is shared by the whole recursion, so directories reached repeatedly through
    // different entries all draw on one budget.
    if (++directories > kMaxResourceDirectories || !r.Fits(at, 16)) return false;
    const std::uint64_t n = std::uint64_t{r.LoadU16Le(at + 12)} + r.LoadU16Le(at + 14);
    if (n > kMaxDirectoryEntries || !r.Fits(at + 16, 8 * n)) return false;
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint32_t target = r.LoadU32Le(at + 16 + 8 * k + 4);
        if ((target & kSubdirectory) != 0) {
            const std::uint64_t below = target & ~kSubdirectory;
            // Levels 0 to 2 are types, names and languages; a subdirectory below the third is
            // ignored, so a directory pointing at itself cannot recurse further.
            if (level < 2 && FindResourceData(r, below, level + 1, rva, length, directories)) return true;
        } else if (r.Fits(target, 8) && r.LoadU32Le(target) == rva && r.LoadU32Le(target + 4) >= length) {
            return true;
        }
        // Once the budget is spent, each caller up the recursion leaves its loop too, instead of
        // trying its remaining entries.
        if (directories > kMaxResourceDirectories) return false;
    }
    return false;
}

}  // namespace

bool IsResourceData(const std::vector<std::uint8_t>& resources, std::uint32_t rva, std::uint64_t length) {
    unsigned directories = 0;
    return FindResourceData(ByteView(resources), 0, 0, rva, length, directories);
}

void DescribeFromVersion(const std::vector<std::uint8_t>* resources, std::uint32_t resourceRva,
                         const std::string& imageExtension, carve::HeaderMatch& match) {
    // Set first, so every early return below leaves the extension derived from the headers in
    // place.
    match.extension = imageExtension;
    if (resources == nullptr) return;
    const std::wstring raw = VersionFileName(FindVersionData(ByteView(*resources), resourceRva));
    std::wstring_view text = raw;
    const std::size_t slash = text.find_last_of(L"\\/:");
    if (slash != std::wstring_view::npos) text.remove_prefix(slash + 1);
    text = core::TrimWide(text);
    while (!text.empty() && text.back() == L'.') text.remove_suffix(1);
    if (text.empty() || text.size() > kMaxNameUnits) return;
    if (std::any_of(text.begin(), text.end(), [](wchar_t u) { return u < 0x20; })) return;

    carve::HeaderMatch copy = match;
    copy.name = std::wstring(text);
    const std::size_t dot = text.rfind(L'.');
    // "setup.exe" has its dot at 5, leaving 9 - 5 - 1 = 3 characters. A leading dot does not count
    // as a separator, and an unknown extension stays part of the name.
    if (dot != std::wstring_view::npos && dot != 0 && text.size() - dot - 1 <= 3) {
        std::wstring ext;
        for (const wchar_t u : text.substr(dot + 1)) {
            // Replacing non-ASCII units keeps them from matching a known extension, so Narrow only
            // ever receives ASCII.
            ext.push_back(u >= 128 ? L'?' : (u >= L'A' && u <= L'Z') ? static_cast<wchar_t>(u + 32) : u);
        }
        if (KnownExtension(ext)) {
            copy.extension = Narrow(ext);
            copy.name = std::wstring(text.substr(0, dot));
        }
    }
    // For an EFI image a name without the efi extension is dropped entirely, which is why the
    // changes were gathered in a copy.
    if (imageExtension == "efi" && copy.extension != "efi") return;
    match.name = copy.name;
    match.extension = copy.extension;
}

}  // namespace velmora::engine::formats::misc
