#pragma once
// Helpers of the NTFS reader tests: the tool-made volumes and what The Sleuth Kit said about them,
// and in-memory edits of a volume image (a record changed with its fixups rewritten).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/fs/ntfs/mft_record.h"
#include "engine/fs/ntfs/ntfs_boot.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "engine/fs/ntfs/run_reader.h"
#include "engine/recover/byte_source.h"
#include "platform/sha256.h"
#include "platform/unicode/utf.h"
#include "support/fault_device.h"
#include "support/fixtures.h"
#include "support/fs_listing.h"
#include "support/raw_image.h"

namespace velmora::engine::fs::ntfs::test {

struct VolumeFixture {
    const char* name;
    std::uint32_t sectorSize;
};

// Made by tests/fixtures/gen/ntfs_volumes.sh.
inline const std::vector<VolumeFixture>& VolumeFixtures() {
    static const std::vector<VolumeFixture> all = {
        {"ntfs_c512", 512}, {"ntfs_c4k", 512}, {"ntfs_c4k_s4k", 4096}, {"ntfs_c64k", 512}};
    return all;
}

inline std::wstring FixtureFile(const VolumeFixture& f, const char* extension) {
    return platform::Utf8ToWide(std::string(f.name) + extension);
}

inline std::string FixtureText(const VolumeFixture& f, const char* extension) {
    const auto bytes = velmora::test::ReadFixture(FixtureFile(f, extension));
    return std::string(bytes.begin(), bytes.end());
}

using Image = std::vector<std::uint8_t>;

inline std::shared_ptr<Image> LoadImage(const VolumeFixture& f) {
    auto bytes = velmora::test::ReadFixture(FixtureFile(f, ".img"));
    if (bytes.empty()) return nullptr;
    return std::make_shared<Image>(std::move(bytes));
}

// A device serving the image from memory (sectors of it can be made to fail).
inline std::shared_ptr<velmora::test::FaultDevice> MemoryDevice(const std::shared_ptr<Image>& image,
                                                                std::uint32_t sectorSize) {
    return std::make_shared<velmora::test::FaultDevice>(std::shared_ptr<const Image>(image), sectorSize);
}

// The image file itself, read through the platform layer as an image source is.
inline std::shared_ptr<io::BlockDevice> FileDevice(const VolumeFixture& f) {
    std::uint32_t error = 0;
    return velmora::test::OpenRawImage(velmora::test::FixturePath(FixtureFile(f, ".img")), false, f.sectorSize, error);
}

inline std::string Sha256Hex(const std::vector<std::uint8_t>& bytes) {
    std::uint8_t digest[platform::kSha256Bytes];
    if (!platform::Sha256Digest(bytes.data(), bytes.size(), digest)) return {};
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// All of a byte source's bytes, with the worst status seen.
inline std::vector<std::uint8_t> ReadAll(recover::ByteSource& source, std::uint32_t* status = nullptr) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(source.Size()));
    constexpr std::uint64_t kPiece = 1 << 20;
    for (std::uint64_t at = 0; at < bytes.size(); at += kPiece) {
        const std::uint64_t n = std::min<std::uint64_t>(kPiece, bytes.size() - at);
        const auto read = source.ReadAt(at, bytes.data() + at, n);
        if (status != nullptr && read.status != 0) *status = read.status;
    }
    return bytes;
}

// fls -r -p -l: the plain listing's fields plus the size column.
struct FlsEntry {
    velmora::test::FlsLine line;
    std::uint64_t size = 0;
    [[nodiscard]] std::uint32_t Record() const { return static_cast<std::uint32_t>(std::stoul(line.address)); }
};

inline std::vector<FlsEntry> ParseLongListing(const std::string& text) {
    std::vector<FlsEntry> out;
    for (auto& line : velmora::test::ParseFlsListing(text)) {
        FlsEntry entry;
        // "path<TAB>mtime<TAB>atime<TAB>ctime<TAB>crtime<TAB>size<TAB>uid<TAB>gid"
        std::vector<std::string> fields;
        std::size_t at = 0;
        while (true) {
            const std::size_t tab = line.path.find('\t', at);
            fields.push_back(line.path.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        if (fields.size() < 6) continue;
        entry.size = std::stoull(fields[5]);
        line.path = fields[0];
        entry.line = std::move(line);
        out.push_back(std::move(entry));
    }
    return out;
}

// icat's digest per address ("64-128-2" -> size, sha256).
struct IcatDigest {
    std::uint64_t size = 0;
    std::string sha256;
};
inline std::map<std::string, IcatDigest> ParseIcat(const std::string& text) {
    std::map<std::string, IcatDigest> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        if (t1 == std::string::npos || t2 == std::string::npos) continue;
        out[line.substr(0, t1)] = {std::stoull(line.substr(t1 + 1, t2 - t1 - 1)), line.substr(t2 + 1)};
    }
    return out;
}

// Where file record `n` lies in the image, found from $MFT's own record.
inline std::uint64_t RecordOffset(const Image& image, std::uint32_t n) {
    NtfsBootParams boot;
    if (!ParseNtfsBoot(image.data(), image.size(), boot)) return 0;
    std::vector<std::uint8_t> zero(image.begin() + static_cast<std::ptrdiff_t>(boot.mftCluster * boot.clusterSize),
                                   image.begin() + static_cast<std::ptrdiff_t>(boot.mftCluster * boot.clusterSize +
                                                                               boot.fileRecordSize));
    (void)ApplyFixups(zero.data(), zero.size());
    MftRecord mft;
    if (!ParseMftRecord({engine::ByteView(zero.data(), zero.size())}, {boot.clusterSize, boot.clusterCount, true, false},
                        mft) ||
        mft.streams.empty())
        return 0;
    std::uint64_t offset = 0;
    ForEachRunSpan(mft.streams.front().runs, boot.clusterSize, std::uint64_t{n} * boot.fileRecordSize, 1,
                   [&](std::uint64_t, std::uint64_t, bool stored, std::uint64_t device) { offset = stored ? device : 0; });
    return offset;
}

inline std::uint32_t RecordSize(const Image& image) {
    NtfsBootParams boot;
    return ParseNtfsBoot(image.data(), image.size(), boot) ? boot.fileRecordSize : 0;
}

// Changes record `n` as `edit` says (on its fixed-up bytes) and stores it back with a fresh
// update sequence, as a driver would write it.
inline void PatchRecord(Image& image, std::uint32_t n, const std::function<void(std::uint8_t* record)>& edit) {
    const std::uint64_t offset = RecordOffset(image, n);
    const std::uint32_t size = RecordSize(image);
    ASSERT_NE(offset, 0u);
    std::uint8_t* record = image.data() + offset;
    ASSERT_TRUE(IsUsableFixupStatus(ApplyFixups(record, size)));
    edit(record);
    const std::uint16_t usa = engine::ByteView(record, size).LoadU16Le(4);
    const std::uint16_t check = static_cast<std::uint16_t>(engine::ByteView(record, size).LoadU16Le(usa) + 1);
    engine::StoreU16Le(record + usa, check);
    for (std::uint32_t i = 0; i < size / 512; ++i) {
        std::uint8_t* tail = record + (i + 1) * 512 - 2;
        record[usa + 2 + 2 * i] = tail[0];
        record[usa + 3 + 2 * i] = tail[1];
        engine::StoreU16Le(tail, check);
    }
}

// The offset of the first attribute of `type` in a fixed-up record, 0 when none.
inline std::uint32_t FindAttribute(const std::uint8_t* record, std::uint32_t size, std::uint32_t type) {
    const engine::ByteView view(record, size);
    std::uint32_t at = view.LoadU16Le(20);
    while (at + 8 <= size) {
        const std::uint32_t t = view.LoadU32Le(at);
        if (t == 0xFFFFFFFF) return 0;
        if (t == type) return at;
        const std::uint32_t length = view.LoadU32Le(at + 4);
        if (length == 0) return 0;
        at += length;
    }
    return 0;
}

}  // namespace velmora::engine::fs::ntfs::test
