/*
 * Reads text files kept as fixtures under "part/" into reference structs: the output of sfdisk,
 * sgdisk, mmls and blkid for a disk layout, its sector size and partition list, and testdisk's
 * finds. LoadLayout gathers the files that share one layout name and gives each to its own parser;
 * LoadTestdiskList reads its single file by itself. The parsers pass over lines they don't know,
 * but a malformed number in a line they do know makes std::stoi or std::stoull throw. KindOfBlkid
 * maps a parsed blkid record to the engine's file system kinds.
 */
#include "support/partition_references.h"

#include <sstream>

#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/raw_image.h"

namespace velmora::test::part {

namespace {

// Nothing for a fixture that doesn't exist, which callers can tell from one that is there but
// empty.
std::optional<std::string> ReadText(const std::string& file) {
    const std::wstring name = L"part/" + platform::Utf8ToWide(file);
    if (!FixtureExists(name)) return std::nullopt;
    const std::vector<std::uint8_t> bytes = ReadFixture(name);
    return std::string(bytes.begin(), bytes.end());
}

// Empty lines are kept. A trailing '\r' goes here because Trim strips only spaces and tabs and
// would leave it at the end of a value.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string Trim(std::string text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Cuts at the first colon, so a value may hold more of them; a line without a colon gives an empty
// string.
std::string AfterColon(const std::string& line) {
    const auto colon = line.find(':');
    return colon == std::string::npos ? std::string{} : Trim(line.substr(colon + 1));
}

// "IMGp5 : start=  135168, size=  98304, type=83, bootable"
SfdiskEntry ParseSfdiskLine(const std::string& line) {
    SfdiskEntry entry;
    const auto colon = line.find(" : ");
    const std::string device = line.substr(0, colon);
    // The number is the run of digits that ends the device name: "IMGp5" gives 5.
    const auto digits = device.find_last_not_of("0123456789");
    entry.number = std::stoi(device.substr(digits + 1));
    std::string rest = line.substr(colon + 3);
    // Fields are split at commas outside quotes.
    std::vector<std::string> fields;
    std::string current;
    bool quoted = false;
    for (const char c : rest) {
        // The quote itself stays in the field and is taken off below; here it only keeps a comma
        // inside a quoted name from splitting it.
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            fields.push_back(Trim(current));
            current.clear();
        } else {
            current += c;
        }
    }
    // No comma follows the last field, so the loop has not stored it yet.
    fields.push_back(Trim(current));
    for (const std::string& field : fields) {
        // A bare word such as bootable has no '=': substr up to npos makes the whole field the
        // key, and the value stays empty.
        const auto eq = field.find('=');
        const std::string key = field.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string{} : Trim(field.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        if (key == "start") entry.start = std::stoull(value);
        else if (key == "size") entry.size = std::stoull(value);
        else if (key == "type") entry.type = value;
        else if (key == "uuid") entry.uuid = value;
        else if (key == "name") entry.name = value;
        else if (key == "bootable") entry.bootable = true;
    }
    return entry;
}

void ParseSfdisk(const std::string& text, SfdiskDump& dump) {
    for (const std::string& line : Lines(text)) {
        // The colon belongs to the prefix, which keeps "label:" from matching a "label-id:" line.
        if (StartsWith(line, "label:")) dump.label = AfterColon(line);
        else if (StartsWith(line, "label-id:")) dump.labelId = AfterColon(line);
        else if (StartsWith(line, "IMG")) dump.entries.push_back(ParseSfdiskLine(line));
    }
}

void ParseSgdisk(const std::string& text, LayoutReference& out) {
    // Points into out.sgdisk, whose elements may move when it grows; it is set anew right after
    // each push_back and so never outlives a move.
    SgdiskEntry* current = nullptr;
    for (const std::string& line : Lines(text)) {
        if (StartsWith(line, "Disk identifier (GUID):")) {
            out.sgdiskDiskGuid = AfterColon(line);
        } else if (StartsWith(line, "=== ")) {
            out.sgdisk.push_back({});
            current = &out.sgdisk.back();
            current->number = std::stoi(line.substr(4));
        } else if (current == nullptr) {
            // Partition fields before the first "=== " heading have no entry to go to.
            continue;
        } else if (StartsWith(line, "Partition GUID code:")) {
            // A GUID in text form has 36 characters; the type's description that follows it on the
            // line is cut off.
            current->typeGuid = AfterColon(line).substr(0, 36);
        } else if (StartsWith(line, "Partition unique GUID:")) {
            current->uniqueGuid = AfterColon(line);
        } else if (StartsWith(line, "First sector:")) {
            // std::stoull stops at the first character that is no digit, so a remark after the
            // sector number does no harm.
            current->first = std::stoull(AfterColon(line));
        } else if (StartsWith(line, "Last sector:")) {
            current->last = std::stoull(AfterColon(line));
        } else if (StartsWith(line, "Attribute flags:")) {
            // Base 16, as the flags are printed in hex without a prefix.
            current->attributes = std::stoull(AfterColon(line), nullptr, 16);
        } else if (StartsWith(line, "Partition name:")) {
            std::string name = AfterColon(line);
            if (name.size() >= 2 && name.front() == '\'') name = name.substr(1, name.size() - 2);
            current->name = name;
        }
    }
}

// "004:  000       0000002048   0000067583   0000065536   Basic data"
void ParseMmls(const std::string& text, std::vector<MmlsRow>& rows) {
    for (const std::string& line : Lines(text)) {
        std::istringstream in(line);
        std::string row;
        std::string slot;
        std::string start;
        std::string end;
        std::string length;
        // Lines with fewer than five words, such as titles and blank lines, end here. The end
        // sector is read only to get to the length behind it.
        if (!(in >> row >> slot >> start >> end >> length)) continue;
        // The column header has enough words but no colon after its first. "Meta" rows describe
        // the table itself, and a slot of dashes marks unallocated space, so only partitions
        // remain.
        if (row.empty() || row.back() != ':' || slot == "Meta" || slot.find('-') != std::string::npos) continue;
        std::string description;
        std::getline(in, description);
        // std::stoull reads base 10 unless told otherwise, so the leading zeros don't make the
        // number octal: "0000002048" is 2048.
        rows.push_back({std::stoull(start), std::stoull(length), Trim(description)});
    }
}

void ParseBlkid(const std::string& text, std::map<std::uint64_t, BlkidRecord>& records) {
    BlkidRecord* current = nullptr;
    for (const std::string& line : Lines(text)) {
        if (StartsWith(line, "=== ")) {
            // Map elements stay in place as others are added, so the pointer holds. A heading that
            // comes again continues the same record.
            current = &records[std::stoull(line.substr(4))];
        } else if (current != nullptr) {
            const auto eq = line.find('=');
            // Split at the first '=', so the value may contain others.
            if (eq != std::string::npos) (*current)[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
}

}  // namespace

bool LoadLayout(const std::string& name, LayoutReference& out) {
    out = {};
    out.name = name;
    const auto ss = ReadText(name + ".ss");
    const auto parts = ReadText(name + ".parts");
    const auto sfdisk = ReadText(name + ".sfdisk");
    const auto mmls = ReadText(name + ".mmls");
    const auto blkid = ReadText(name + ".blkid");
    // All five files are required. When one is missing, out holds nothing but the name.
    if (!ss || !parts || !sfdisk || !mmls || !blkid) return false;
    out.sectorSize = static_cast<std::uint32_t>(std::stoul(*ss));
    for (const std::string& line : Lines(*parts)) {
        std::istringstream in(line);
        int number = 0;
        std::uint64_t start = 0;
        std::uint64_t length = 0;
        // The partition number is read but not kept: parts has the order of the file's lines.
        if (in >> number >> start >> length) out.parts.emplace_back(start, length);
    }
    ParseSfdisk(*sfdisk, out.sfdisk);
    // The sgdisk dump is optional; without it the sgdisk fields stay empty and the layout still
    // loads.
    if (const auto sgdisk = ReadText(name + ".sgdisk")) ParseSgdisk(*sgdisk, out);
    ParseMmls(*mmls, out.mmls);
    ParseBlkid(*blkid, out.blkid);
    return true;
}

// Nothing when the file is missing, an empty list when it is there without a usable line.
std::optional<std::vector<TestdiskStart>> LoadTestdiskList(const std::string& copy) {
    const auto text = ReadText(copy + ".testdisk");
    if (!text) return std::nullopt;
    std::vector<TestdiskStart> list;
    for (const std::string& line : Lines(*text)) {
        std::istringstream in(line);
        TestdiskStart start;
        std::string how;
        if (in >> start.sector >> how) {
            // Any word other than "backup" counts as not from a backup, but a line without a
            // second word is left out.
            start.fromBackup = how == "backup";
            list.push_back(start);
        }
    }
    return list;
}

std::shared_ptr<engine::io::BlockDevice> OpenLayoutImage(const std::string& file, std::uint32_t sectorSize) {
    // Needed for the call only: the error code is dropped, and the caller gets just the returned
    // pointer.
    std::uint32_t error = 0;
    return OpenRawImage(FixturePath(L"part/" + platform::Utf8ToWide(file)), false, sectorSize, error);
}

engine::fs::FsKind KindOfBlkid(const BlkidRecord& record) {
    // A missing key reads as an empty string, so a record without TYPE falls through to
    // kFsUnknown.
    const auto value = [&record](const char* key) {
        const auto it = record.find(key);
        return it == record.end() ? std::string{} : it->second;
    };
    const std::string type = value("TYPE");
    if (type == "ntfs") return engine::fs::kFsNtfs;
    if (type == "vfat") {
        const std::string version = value("VERSION");
        if (version == "FAT12") return engine::fs::kFsFat12;
        if (version == "FAT16") return engine::fs::kFsFat16;
        // Also the answer for a vfat record whose VERSION is missing or is neither FAT12 nor
        // FAT16.
        return engine::fs::kFsFat32;
    }
    if (type == "exfat") return engine::fs::kFsExFat;
    if (type == "ext2") return engine::fs::kFsExt2;
    if (type == "ext3") return engine::fs::kFsExt3;
    if (type == "ext4") return engine::fs::kFsExt4;
    if (type == "swap") return engine::fs::kFsLinuxSwap;
    if (type == "xfs") return engine::fs::kFsXfs;
    if (type == "btrfs") return engine::fs::kFsBtrfs;
    return engine::fs::kFsUnknown;
}

std::string Narrow(const std::wstring& text) { return platform::WideToUtf8(text); }

}  // namespace velmora::test::part
