/*
 * Reads volume images and their side texts from the fixture folder, and helps damage, repair and
 * check copies of them in memory. The path through it runs from a shared image of LoadVolume,
 * copied and damaged with the Put helpers and Zero, over a device of MemoryDevice, to a plan of
 * PlanOf. ApplyPlan writes that plan into the image, and CheckKnownFiles then reads the files back
 * through a new device. The cache in LoadVolume is the only state that changes between calls.
 */
#include "support/repair_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>

#include "engine/index/open_file_system.h"
#include "engine/recover/byte_source.h"
#include "platform/sha256.h"
#include "platform/unicode/utf.h"
#include "support/fault_device.h"
#include "support/fixtures.h"
#include "support/fs_listing.h"

namespace velmora::test::repair {

std::shared_ptr<const Image> LoadVolume(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const Image>> cache;
    // Held across the file read too, so that two threads asking for the same volume load it once.
    std::lock_guard<std::mutex> lock(mutex);
    auto found = cache.find(name);
    if (found != cache.end()) return found->second;
    std::vector<std::uint8_t> bytes = ReadFixture(platform::Utf8ToWide("repair/" + name + ".img"));
    // A failure is not cached: the next call for this name tries the file again.
    if (bytes.empty()) return nullptr;
    auto image = std::make_shared<const Image>(std::move(bytes));
    cache.emplace(name, image);
    return image;
}

std::vector<std::uint8_t> ReadSideBytes(const std::string& name, const std::string& suffix) {
    return ReadFixture(platform::Utf8ToWide("repair/" + name + "." + suffix));
}

std::string ReadSideFile(const std::string& name, const std::string& suffix) {
    const std::vector<std::uint8_t> bytes = ReadSideBytes(name, suffix);
    return std::string(bytes.begin(), bytes.end());
}

std::shared_ptr<engine::io::BlockDevice> MemoryDevice(const Image& image, std::uint32_t sectorSize,
                                                      const std::string& id) {
    engine::io::SourceInfo info;
    info.kind = engine::io::SourceKind::RawImage;
    info.id = id;
    // The device gets its own copy of the image, so changes made to `image` afterwards do not
    // reach it; a test that changes the image needs a new device.
    return std::make_shared<FaultDevice>(std::make_shared<const Image>(image), sectorSize, info);
}

// ASSERT_LE returns from this function alone: at an item past the image's end, the items before it
// are already written and the caller goes on, with the test marked as failed.
void ApplyPlan(Image& image, const engine::safety::WritePlan& plan) {
    for (const auto& item : plan.items) {
        ASSERT_LE(item.offset + item.bytes.size(), image.size());
        std::copy(item.bytes.begin(), item.bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(item.offset));
    }
}

bool PlanInside(const engine::safety::WritePlan& plan, std::uint64_t size, std::uint32_t sectorSize) {
    return engine::safety::ValidateWriteItems(plan, sectorSize, size).ok();
}

std::string PlanText(const engine::safety::WritePlan& plan) {
    std::ostringstream text;
    for (const auto& item : plan.items) text << item.offset << "+" << item.bytes.size() << " ";
    return text.str();
}

namespace {

std::string HexDigest(const std::vector<std::uint8_t>& bytes) {
    std::uint8_t digest[platform::kSha256Bytes] = {};
    // "?" can equal no 64-digit digest, so in CheckKnownFiles a failed hash counts as a changed
    // file.
    if (!platform::Sha256Digest(bytes.data(), bytes.size(), digest)) return "?";
    static const char* kDigits = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : digest) {
        // High half first: the byte 0x3A gives "3a".
        text += kDigits[b >> 4];
        text += kDigits[b & 0xF];
    }
    return text;
}

}  // namespace

// Goes from the list to the volume: each listed path is looked up among the live files and its
// content hashed. Files on the volume that the list does not name are no problem here, and one bad
// file does not end the check, so the text names every mismatch found.
std::string CheckKnownFiles(const Image& image, std::uint32_t sectorSize, std::uint8_t kind,
                            const std::string& filesText) {
    auto device = MemoryDevice(image, sectorSize);
    engine::Result opened;
    auto fs = engine::index::OpenFileSystemOfKind(device, kind, opened);
    if (!fs) return "the volume does not open (" + std::to_string(static_cast<int>(opened.code)) + ")";
    CollectingSink sink;
    core::CancelToken cancel;
    (void)fs->Enumerate(sink, cancel, {});
    // Keyed by path, without deleted entries and folders, so that a listed file found only as a
    // deleted entry is reported as missing.
    std::map<std::string, engine::fs::FileId> live;
    for (const PathedEntry& entry : EntryPaths(sink.entries, fs->RootId()))
        if (!entry.entry->deleted && !entry.entry->isDirectory) live[entry.path] = entry.entry->id;
    std::string problems;
    std::istringstream lines(filesText);
    std::string line;
    while (std::getline(lines, line)) {
        // A line is 64 hex digits, two separator characters and the path from position 66, so 67
        // is the shortest with a path of one character; blank and shorter lines are skipped.
        if (line.size() < 67) continue;
        const std::string digest = line.substr(0, 64);
        const std::string path = line.substr(66);
        auto found = live.find(path);
        if (found == live.end()) {
            problems += "missing " + path + "; ";
            continue;
        }
        auto source = fs->Open(found->second);
        if (!source) {
            problems += "unreadable " + path + "; ";
            continue;
        }
        std::vector<std::uint8_t> bytes(source->Size());
        (void)source->ReadAt(0, bytes.data(), bytes.size());
        if (HexDigest(bytes) != digest) problems += "changed " + path + "; ";
    }
    return problems;
}

std::string ActionNames(const engine::repair::RepairAnalysis& analysis) {
    // Indexed by the action's numeric value, so the order here must follow that of RepairAction; a
    // value past the table's end gives "?".
    static const char* kNames[] = {"restore_from_backup",    "copy_primary_to_backup", "rebuild",
                                   "repair_mft_from_mirror", "repair_mirror_from_mft", "recompute_checksum"};
    std::string names;
    for (auto action : analysis.actions) {
        if (!names.empty()) names += ",";
        const auto index = static_cast<std::size_t>(action);
        names += index < std::size(kNames) ? kNames[index] : "?";
    }
    return names;
}

std::string DifferingRows(const engine::repair::RepairAnalysis& analysis) {
    std::string keys;
    for (const auto& row : analysis.rows) {
        if (!row.differs) continue;
        if (!keys.empty()) keys += ",";
        // Keeps what follows the last dot: "a.b.size" gives "size". Without a dot, rfind returns
        // npos, and npos + 1 wraps to 0, which keeps the whole key.
        keys += row.key.substr(row.key.rfind('.') + 1);
    }
    return keys;
}

engine::safety::WritePlan PlanOf(engine::io::BlockDevice& device, const engine::repair::RepairAnalysis& analysis,
                                 engine::repair::RepairAction action, bool setHiddenSectors) {
    std::string error;
    auto plan = engine::repair::Prepare(device, analysis, action, setHiddenSectors, error);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value: after a
    // refusal the caller goes on with a default-made plan.
    EXPECT_TRUE(plan.has_value()) << error;
    return plan ? *plan : engine::safety::WritePlan{};
}

void PutU8(Image& image, std::uint64_t offset, std::uint8_t value) { image.at(offset) = value; }
void PutU16(Image& image, std::uint64_t offset, std::uint16_t value) {
    // Lowest byte first: 0x1234 is stored as 34 12. at() throws std::out_of_range past the image's
    // end, and bytes stored before that stay changed.
    for (int i = 0; i < 2; ++i) image.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}
void PutU32(Image& image, std::uint64_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) image.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}
void PutU64(Image& image, std::uint64_t offset, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) image.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t GetU32(const Image& image, std::uint64_t offset) {
    std::uint32_t value = 0;
    // Starts at the highest address, which holds the top byte: 78 56 34 12 builds 0x12, 0x1234,
    // 0x123456, then 0x12345678.
    for (int i = 3; i >= 0; --i) value = (value << 8) | image.at(offset + i);
    return value;
}
std::uint64_t GetU64(const Image& image, std::uint64_t offset) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | image.at(offset + i);
    return value;
}
// Works on iterators, without the bounds check that at() gives the Put helpers: offset + length
// must not pass the image's size.
void Zero(Image& image, std::uint64_t offset, std::uint64_t length) {
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(offset),
              image.begin() + static_cast<std::ptrdiff_t>(offset + length), 0);
}

}  // namespace velmora::test::repair
