/*
 * Checks the backup format in memory and on disk: what is serialised must read back equal, and
 * damaged, oversized or inconsistent bytes must be refused. Sample builds a small record,
 * SerialiseBackup turns it into bytes, and most tests patch these at fixed offsets before handing
 * them to the readers. The offsets rest on the version 2 layout: 60 fixed bytes, the strings, then
 * each item's head followed by its old bytes, and last a 32-byte SHA-256 of all that precedes it.
 * Tests that want a sound hash around bad contents recompute that trailer after patching.
 */
#include "engine/safety/backup_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/path.h"
#include "engine/base/byte_view.h"
#include "engine/safety/safety_errors.h"
#include "platform/file.h"
#include "platform/unicode/utf.h"
#include "support/gate_support.h"

namespace velmora::engine::safety {
namespace backup_file_test {

using test::gate::ReadFileBytes;
using test::gate::WriteFileBytes;

// The digest is a run counting up from the fill, so fill 0x11 gives 0x11, 0x12, 0x13 and so on. It
// is a marker for the round trip and not a hash of the old bytes; records carrying it still
// verify, so readers must not expect the two to match.
BackupItem Item(std::uint64_t offset, std::size_t length, std::uint8_t fill, bool digest) {
    BackupItem item;
    item.offset = offset;
    item.oldBytes.assign(length, fill);
    item.digestPresent = digest;
    if (digest) {
        for (std::size_t i = 0; i < item.digest.size(); ++i) item.digest[i] = static_cast<std::uint8_t>(i + fill);
    }
    return item;
}

// The items hold 512 and 1024 bytes, and the sizes worked out below count on that total of 1536.
// In version 2 the header takes 171 bytes: 60 fixed, 4 + 30 for the source id, 4 + 23 for the root
// path in UTF-8 and 4 + 21 for each purpose. Keep the lengths whole multiples of the sector size,
// which AddSectorDigests divides by.
BackupRecord Sample(std::uint32_t version = 2) {
    BackupRecord record;
    record.version = version;
    record.rootKind = 2;
    record.sectorSize = 512;
    record.deviceOffset = 1048576;
    record.deviceSize = 64ull << 20;
    record.created = 133500000000000000ull;
    record.sourceId = "image:/tmp/disk.img|67108864|1";
    record.rootPath = L"/tmp/d\u00e9j\u00e0 vu/disk.img";
    record.purpose = "engine.part.write.mbr";
    record.basePurpose = version >= 2 ? "engine.part.write.mbr" : "";
    record.items = {Item(0, 512, 0x11, true), Item(4096, 1024, 0x22, false)};
    return record;
}

// The record as a sound file of it reads back: counts filled in.
BackupRecord AsRead(BackupRecord record) {
    record.itemCount = static_cast<std::uint32_t>(record.items.size());
    record.itemBytes = 0;
    for (const BackupItem& item : record.items) record.itemBytes += item.oldBytes.size();
    return record;
}

// Version 3 adds one digest per sector of each item's new bytes.
void AddSectorDigests(BackupRecord& record) {
    for (BackupItem& item : record.items) {
        // The count follows the record's own sector size, so that must be set first: 512 gives the
        // items 1 and 2 digests. Filling with k + 1 makes the digests of an item differ, which
        // exposes a wrong order.
        item.sectorDigests.resize(item.oldBytes.size() / record.sectorSize);
        for (std::size_t k = 0; k < item.sectorDigests.size(); ++k) item.sectorDigests[k].fill(static_cast<std::uint8_t>(k + 1));
    }
}

TEST(BackupFile, SerialisedRecordsVerifyBackInEveryVersion) {
    for (const std::uint32_t version : {1u, 2u, 3u}) {
        SCOPED_TRACE(version);
        BackupRecord record = Sample(version);
        if (version == 1) {
            for (BackupItem& item : record.items) {
                item.digestPresent = false;
                item.digest.fill(0);
            }
        }
        if (version == 3) AddSectorDigests(record);
        const std::vector<std::uint8_t> bytes = SerialiseBackup(record);
        const std::uint64_t header = 60 + 4 + record.sourceId.size() + 4 + platform::WideToUtf8(record.rootPath).size() + 4 +
                                     record.purpose.size() + (version >= 2 ? 4 + record.basePurpose.size() : 0);
        const std::uint64_t sectorDigests = version == 3 ? 3 * 32 : 0;
        // An item head takes 16 bytes in version 1 and 48 once the 32-byte digest joins it.
        // Version 2 thus comes to 171 + 96 + 1536 + 32 = 1835 bytes, and version 3 adds three
        // sector digests of 32 bytes, making 1931.
        EXPECT_EQ(bytes.size(), header + 2 * (version == 1 ? 16u : 48u) + sectorDigests + 1536 + 32);
        EXPECT_EQ(engine::ByteView(bytes).LoadU32Le(8), version);
        BackupRecord back;
        ASSERT_TRUE(VerifyBackupBytes(bytes.data(), bytes.size(), back));
        EXPECT_EQ(back, AsRead(record));
    }
}

TEST(BackupFile, VersionsAndMissingFieldsAreWrittenAsTheFormatSays) {
    BackupRecord odd = Sample();
    odd.version = 7;  // anything but 1 is written as 2
    odd.basePurpose.clear();  // an empty base purpose is stored as the purpose
    odd.items[0].digestPresent = true;
    odd.items[0].digest.fill(0);  // an all-zero digest cannot be told from "none"
    const std::vector<std::uint8_t> bytes = SerialiseBackup(odd);
    BackupRecord back;
    ASSERT_TRUE(VerifyBackupBytes(bytes.data(), bytes.size(), back));
    EXPECT_EQ(back.version, 2u);
    EXPECT_EQ(back.basePurpose, odd.purpose);
    EXPECT_FALSE(back.items[0].digestPresent);
    EXPECT_FALSE(back.items[1].digestPresent);

    // Sector digests that do not cover every sector, or sectors too small to bound their number,
    // cannot be written: the file falls back to version 2.
    BackupRecord uneven = Sample(3);
    AddSectorDigests(uneven);
    uneven.items[1].sectorDigests.pop_back();
    BackupRecord small = Sample(3);
    // Set before the digests are made, so their counts, 2 and 4, are right for 256-byte sectors
    // and the sector size alone causes the fallback.
    small.sectorSize = 256;
    AddSectorDigests(small);
    for (const BackupRecord* record : {&uneven, &small}) {
        const std::vector<std::uint8_t> fallback = SerialiseBackup(*record);
        ASSERT_TRUE(VerifyBackupBytes(fallback.data(), fallback.size(), back));
        EXPECT_EQ(back.version, 2u);
        // The fallback covers the whole file: the first item of the uneven record loses its digest
        // too, although its own was complete.
        EXPECT_TRUE(back.items[0].sectorDigests.empty());
    }
    // A version-3 file whose sectors are too small to bound the digests is refused.
    std::vector<std::uint8_t> bytes3 = SerialiseBackup([] {
        BackupRecord r = Sample(3);
        AddSectorDigests(r);
        return r;
    }());
    // Byte 21 is the second byte of the little-endian sector size, so the bytes 00 02 become 00
    // 01.
    bytes3[21] = 0x01;  // sector size 512 -> 256, the trailer made to match
    ASSERT_TRUE(Sha256(bytes3.data(), bytes3.size() - 32, bytes3.data() + bytes3.size() - 32));
    EXPECT_FALSE(VerifyBackupBytes(bytes3.data(), bytes3.size(), back));
}

// A field of the header, by offset from the start, and a value that breaks it.
struct HeaderDamage {
    const char* what;
    std::size_t offset;
    std::uint32_t value;
    int width;
};

TEST(BackupFile, EveryDamageMakesTheFileUnusable) {
    const std::vector<std::uint8_t> sound = SerialiseBackup(Sample());
    // Works back from the end to where the first item begins: without the trailer, two 48-byte
    // heads and 1536 old bytes, 171 bytes are left. The 48 holds for version 2, which Sample makes
    // by default.
    const std::size_t header = sound.size() - 32 - 2 * 48 - 1536;
    // Changes the lowest bit of one byte and leaves the trailer alone, so the cases show that
    // damage is refused, not which check refuses it.
    auto flipped = [&](std::size_t at) {
        std::vector<std::uint8_t> bytes = sound;
        bytes[at] ^= 0x01;
        return bytes;
    };
    const std::vector<std::uint8_t> cut(sound.begin(), sound.end() - 1);
    std::vector<std::uint8_t> longer = sound;
    longer.push_back(0);
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
        {"cut by one byte", cut},
        {"extended by one byte", longer},
        {"magic", flipped(1)},
        {"created time", flipped(40)},
        {"purpose byte", flipped(header - 3)},
        {"item offset", flipped(header + 2)},
        {"item digest", flipped(header + 20)},
        {"item bytes", flipped(header + 48 + 100)},
        {"trailer", flipped(sound.size() - 1)},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        BackupRecord record;
        EXPECT_FALSE(VerifyBackupBytes(bytes.data(), bytes.size(), record));
        EXPECT_TRUE(record.items.empty()) << "a failed verification leaves the record untouched";
    }
}

// Header fields over their bounds, written by hand with a correct trailer: the header read
// refuses them although the file is internally consistent.
TEST(BackupFile, HeaderBoundsAreEnforcedWhenReading) {
    // Changes the record before serialising, so lengths, texts and trailer come out of one run.
    // The patched helper instead overwrites finished bytes, low byte first, and keeps the trailer
    // that was there.
    auto with = [](auto change) {
        BackupRecord record = Sample();
        change(record);
        return SerialiseBackup(record);
    };
    auto patched = [](std::size_t at, std::uint64_t value, int width) {
        std::vector<std::uint8_t> bytes = SerialiseBackup(Sample());
        for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        return bytes;
    };
    // The oversized values lie one past the limits: 4096, 98304, 256 and 256 bytes for the
    // strings, 4096 items and 64 MiB of item bytes. The path repeats a one-byte letter so that
    // characters and UTF-8 bytes agree. An item holds at least one byte, so two items cannot share
    // a total of 1.
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
        {"source id of 4,097 bytes", with([](BackupRecord& r) { r.sourceId.assign(4097, 'x'); })},
        {"root path of 98,305 UTF-8 bytes", with([](BackupRecord& r) { r.rootPath.assign(98305, L'p'); })},
        {"purpose of 257 bytes", with([](BackupRecord& r) { r.purpose.assign(257, 'p'); })},
        {"base purpose of 257 bytes", with([](BackupRecord& r) { r.basePurpose.assign(257, 'b'); })},
        // Counts patched into a sound file (the checks on them come before the size check).
        {"4,097 items", patched(48, 4097, 4)},
        {"no items", patched(48, 0, 4)},
        {"item bytes below the item count", patched(52, 1, 8)},
        {"more than 64 MiB", patched(52, (64ull << 20) + 1, 8)},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        BackupRecord record;
        std::uint64_t header = 0;
        EXPECT_FALSE(ParseBackupBody(bytes.data(), bytes.size(), bytes.size(), record, header));
        EXPECT_FALSE(VerifyBackupBytes(bytes.data(), bytes.size(), record));
    }
    // Exactly at the bounds they are accepted.
    const std::vector<std::uint8_t> edge = with([](BackupRecord& r) {
        r.sourceId.assign(4096, 'x');
        r.purpose.assign(256, 'p');
        r.basePurpose.assign(256, 'b');
    });
    BackupRecord record;
    EXPECT_TRUE(VerifyBackupBytes(edge.data(), edge.size(), record));
}

TEST(BackupFile, ItemsThatDoNotAddUpAreCorrupt) {
    // Item lengths patched by hand, trailer recomputed, so only the item walk can catch them.
    const std::vector<std::uint8_t> sound = SerialiseBackup(Sample());
    const std::size_t header = sound.size() - 32 - 2 * 48 - 1536;
    auto patched = [&](std::size_t at, std::uint64_t value) {
        std::vector<std::uint8_t> bytes = sound;
        engine::StoreU64Le(bytes.data() + at, value);
        std::uint8_t trailer[32];
        EXPECT_TRUE(Sha256(bytes.data(), bytes.size() - 32, trailer));
        std::memcpy(bytes.data() + bytes.size() - 32, trailer, 32);
        return bytes;
    };
    // 1537 is one more than all the old bytes in the file. 1024 fits that total, but the first
    // item then swallows its own 512 bytes, the 48-byte head of the second and 464 bytes of its
    // data. The next head is read from bytes of 0x22, which give a length far beyond the 512 bytes
    // still due.
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
        {"a zero-length item", patched(header + 8, 0)},
        {"an item longer than the bytes left", patched(header + 8, 1537)},
        {"lengths that move the second item", patched(header + 8, 1024)},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        BackupRecord record;
        EXPECT_FALSE(VerifyBackupBytes(bytes.data(), bytes.size(), record));
    }
}

TEST(BackupFile, WrittenFilesReadBackAndNeverReplaceAnother) {
    test::ScratchDir dir;
    const std::wstring folder = dir.Wide();
    const std::wstring path = core::JoinPath(folder, L"a.vxbak");
    const BackupRecord record = Sample();
    ASSERT_EQ(WriteBackupFile(path, folder, record), Result::Ok());
    BackupRecord back;
    ASSERT_EQ(ReadBackupFile(path, back), Result::Ok());
    EXPECT_EQ(back, AsRead(record));
    BackupRecord header;
    ASSERT_TRUE(ReadBackupHeader(path, header));
    EXPECT_EQ(header.sourceId, record.sourceId);
    EXPECT_EQ(header.itemCount, 2u);
    EXPECT_TRUE(header.items.empty());

    const std::vector<std::uint8_t> before = ReadFileBytes(path);
    BackupRecord other = record;
    other.purpose = "engine.part.write.gpt";
    // The path is taken, so the write must fail and leave the first backup as it was; overwriting
    // it would lose the old content needed for an undo.
    const Result again = WriteBackupFile(path, folder, other);
    EXPECT_EQ(again.code, ErrorCode::write_error);
    EXPECT_EQ(ReadFileBytes(path), before);
}

TEST(BackupFile, DamagedFilesOnDiskAreCorruptButASoundHeaderStillReads) {
    test::ScratchDir dir;
    const std::wstring folder = dir.Wide();
    const std::vector<std::uint8_t> sound = SerialiseBackup(Sample());
    const std::size_t header = sound.size() - 32 - 2 * 48 - 1536;

    std::vector<std::uint8_t> itemDamaged = sound;
    // Byte 7 of the first item's old data, behind its 48-byte head. The header read does not look
    // at item bytes or the trailer, so it takes the full read to report the damage.
    itemDamaged[header + 48 + 7] ^= 0xFF;
    const std::wstring damaged = core::JoinPath(folder, L"items.vxbak");
    WriteFileBytes(damaged, itemDamaged);
    BackupRecord record;
    EXPECT_TRUE(ReadBackupHeader(damaged, record)) << "the header alone is sound";
    EXPECT_EQ(ReadBackupFile(damaged, record), (Result{ErrorCode::corrupt, 0}));

    const std::wstring tiny = core::JoinPath(folder, L"tiny.vxbak");
    WriteFileBytes(tiny, std::vector<std::uint8_t>(sound.begin(), sound.begin() + 91));
    EXPECT_FALSE(ReadBackupHeader(tiny, record));
    EXPECT_EQ(ReadBackupFile(tiny, record), (Result{ErrorCode::corrupt, 0}));

    const std::wstring missing = core::JoinPath(folder, L"missing.vxbak");
    EXPECT_EQ(ReadBackupFile(missing, record).code, ErrorCode::not_found);
}

TEST(BackupFile, AFileOverTheLargestSizeIsRefusedUnread) {
    test::ScratchDir dir;
    const std::wstring path = core::JoinPath(dir.Wide(), L"huge.vxbak");
    // A sparse file of one byte more than any backup can be.
    {
        // The inner block closes the file before it is read below. Setting the size writes no
        // data, so the test does not have to fill the disk.
        platform::File file;
        ASSERT_EQ(platform::File::Open(path, {platform::FileAccess::ReadWrite, platform::FileDisposition::CreateNew}, file),
                  0u);
        ASSERT_EQ(file.SetSize(kMaxBackupFile + 1), 0u);
    }
    BackupRecord record;
    // The size is judged before the contents: the file has no valid header, yet the result is
    // too_large and not corrupt.
    EXPECT_EQ(ReadBackupFile(path, record), (Result{ErrorCode::too_large, 0}));
    EXPECT_FALSE(ReadBackupHeader(path, record));
}

}  // namespace
}  // namespace velmora::engine::safety
