// Cabinet module: gcab-made cabinets end at their announced size and a single-file cabinet is
// named after its file; handmade cabinets (stored blocks with computed checksums) cover reserve
// areas, folder order, checksum forms and the bounds of file names.
#include <gtest/gtest.h>

#include <string>

#include "archive_probe.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test {
namespace cab_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Cab() { return *ModuleNamed("cab"); }

TEST(Cabinet, GcabCabinetsEndAtTheirSize) {
    struct Case {
        const char* file;
        const wchar_t* name;
    };
    // The cabinets with many files expect an empty name, since no single file can name them.
    for (const Case c : {Case{"one_stored.cab", L"readme"}, Case{"one_mszip.cab", L"readme"}, Case{"many_stored.cab", L""},
                         Case{"many_mszip.cab", L""}}) {
        SCOPED_TRACE(c.file);
        const Bytes bytes = ReadFixture(L"cab/" + platform::Utf8ToWide(c.file));
        if (bytes.empty()) VELMORA_SKIP_OR_FAIL("fixture cab/" + std::string(c.file) + " missing (tests/fixtures/make_all.sh)");
        Bytes withTail = bytes;
        // Bytes after the cabinet show that its end comes from the announced size and not from the
        // end of the input.
        Append(withTail, "following data");
        const ParseOutcome o = ParseWhole(Cab(), withTail);
        EXPECT_TRUE(o.header);
        EXPECT_EQ(o.match.size, bytes.size());
        EXPECT_EQ(o.match.score, 92);
        ASSERT_EQ(o.result, kComplete) << Summary(o);
        EXPECT_EQ(o.length, bytes.size());
        EXPECT_EQ(o.match.name, c.name);
        ExpectSplitsAgree(Cab(), withTail, c.file);

        // A cut cabinet is neither complete nor rejected: the parser still waits for bytes and
        // offers only a salvage length.
        const ParseOutcome cut = ParseWhole(Cab(), Truncated(bytes, 100), 2);
        EXPECT_EQ(cut.result, kMore);
        EXPECT_EQ(cut.length, 0u);
        EXPECT_GT(cut.parser->SalvageLength(), 0u);
        EXPECT_LT(cut.parser->SalvageLength(), bytes.size());
        // The middle byte has to lie in something the module checks, such as a checksummed block;
        // a replaced fixture must keep that so.
        EXPECT_EQ(ParseWhole(Cab(), Flipped(bytes, bytes.size() / 2)).result, kReject);
    }
}

// ---- Handmade cabinets -------------------------------------------------------------------------

std::uint32_t Checksum(const Bytes& data, std::uint32_t seed) {
    // XORs the data into the seed as little-endian 32-bit words; one to three leftover bytes are
    // packed with the first of them highest. The bytes of "abcdef" with seed 0 give 0x64636261 ^
    // 0x6566 = 0x64630707. Because leftovers are packed at the end of each call, summing two parts
    // in turn can differ from summing them joined.
    std::size_t i = 0;
    for (; i + 4 <= data.size(); i += 4) {
        // The fourth byte is widened to unsigned first, since 0x80 or more shifted by 24 would not
        // fit an int.
        seed ^= data[i] | (data[i + 1] << 8) | (data[i + 2] << 16) | (static_cast<std::uint32_t>(data[i + 3]) << 24);
    }
    std::uint32_t rest = 0;
    for (; i < data.size(); ++i) rest = (rest << 8) | data[i];
    return seed ^ rest;
}

// The default name has a directory and an extension, and the tests expect just "readme" from it.
struct FileEntry {
    std::string name = "docs\\readme.txt";
    std::uint16_t folder = 0;
};

// What Build lays out; the defaults make a valid cabinet with one file, so a case states only what
// it changes. Fields are not checked against each other, which lets a case name a folder that does
// not exist. A nonzero `dataReserve` needs `reserveArea`, as only that area announces it in the
// header.
struct Cabinet {
    std::vector<FileEntry> files = {FileEntry{}};
    std::vector<std::vector<std::string>> folders = {{"hello cabinet"}};  // blocks per folder
    // When set, it must list each folder once; a folder left out would get offset 0 and no data.
    std::vector<std::size_t> folderOrder;  // order of the folders' data; default as listed
    std::uint8_t dataReserve = 0;
    bool reserveArea = false;
    int checksumForm = 0;  // 0 with reserve bytes, 1 without them, 2 zero
    // Filler counted in the announced total size, so the cabinet ends after it.
    std::uint64_t gapAfterData = 0;
    bool fileTableAfterData = false;
};

// Works out the table sizes first, because the folder entries near the front hold absolute offsets
// of data that comes later. With the defaults the folder table is at 36, the file table at 44 with
// one entry of 16 + 15 + 1 bytes, and the data at 76; its block of 8 + 13 bytes ends the cabinet
// at 97.
Bytes Build(const Cabinet& c) {
    const std::uint64_t headerSize = 36 + (c.reserveArea ? 4 : 0);
    const std::uint64_t folderEntry = 8;
    std::uint64_t fileTableSize = 0;
    for (const FileEntry& f : c.files) fileTableSize += 16 + f.name.size() + 1;
    const std::uint64_t folderTable = headerSize;
    const std::uint64_t fileTable = folderTable + c.folders.size() * folderEntry;
    std::uint64_t dataStart = fileTable + (c.fileTableAfterData ? 0 : fileTableSize);
    std::vector<std::size_t> order = c.folderOrder;
    if (order.empty()) {
        for (std::size_t i = 0; i < c.folders.size(); ++i) order.push_back(i);
    }
    Bytes data;
    std::vector<std::uint64_t> offsets(c.folders.size());
    for (const std::size_t i : order) {
        // Stored by folder index and not by writing order, so the folder table stays as listed
        // even when the data does not.
        offsets[i] = dataStart + data.size();
        for (const std::string& block : c.folders[i]) {
            Bytes sizes;
            AppendU16(sizes, static_cast<std::uint16_t>(block.size()));
            // The packed and unpacked sizes are equal because the blocks are stored, matching
            // compression type 0 in the folder entries.
            AppendU16(sizes, static_cast<std::uint16_t>(block.size()));
            const Bytes reserve(c.dataReserve, 0x5A);
            Bytes payload(block.begin(), block.end());
            std::uint32_t sum = Checksum(payload, 0);
            Bytes tail = sizes;
            if (c.checksumForm == 0) tail.insert(tail.end(), reserve.begin(), reserve.end());
            // The payload is summed first and its result seeds the sum over the sizes and, in form
            // 0, the reserve bytes. That order matters when the payload is not a multiple of 4
            // long. A stored 0 means the block has no checksum.
            sum = c.checksumForm == 2 ? 0 : Checksum(tail, sum);
            AppendU32(data, sum);
            data.insert(data.end(), sizes.begin(), sizes.end());
            data.insert(data.end(), reserve.begin(), reserve.end());
            data.insert(data.end(), payload.begin(), payload.end());
        }
    }
    Bytes files;
    for (const FileEntry& f : c.files) {
        // The unpacked size is that of the default block, and it stays 13 in cases with other
        // data.
        AppendU32(files, 13);
        AppendU32(files, 0);
        AppendU16(files, f.folder);
        AppendU32(files, 0x58A63905);
        AppendU16(files, 0x20);
        Append(files, f.name);
        files.push_back(0);
    }
    const std::uint64_t fileTableAt = c.fileTableAfterData ? dataStart + data.size() : fileTable;
    // Has to match what is written below: anything added to the layout must be counted here too,
    // or the final resize would cut it off.
    const std::uint64_t total = dataStart + data.size() + (c.fileTableAfterData ? files.size() : 0) + c.gapAfterData;
    Bytes out;
    Append(out, "MSCF");
    AppendU32(out, 0);
    AppendU32(out, static_cast<std::uint32_t>(total));
    AppendU32(out, 0);
    AppendU32(out, static_cast<std::uint32_t>(fileTableAt));
    AppendU32(out, 0);
    out.push_back(3);
    out.push_back(1);
    AppendU16(out, static_cast<std::uint16_t>(c.folders.size()));
    AppendU16(out, static_cast<std::uint16_t>(c.files.size()));
    // Flag 4 announces the reserve area, whose four bytes follow the fixed header.
    AppendU16(out, c.reserveArea ? 4 : 0);
    // One 32-bit write fills two 16-bit fields: the set's id, 0x1234, and this cabinet's index in
    // the set, 0.
    AppendU32(out, 0x1234);
    if (c.reserveArea) {
        AppendU16(out, 0);
        out.push_back(0);
        out.push_back(c.dataReserve);
    }
    for (std::size_t i = 0; i < c.folders.size(); ++i) {
        AppendU32(out, static_cast<std::uint32_t>(offsets[i]));
        AppendU16(out, static_cast<std::uint16_t>(c.folders[i].size()));
        AppendU16(out, 0);
    }
    if (!c.fileTableAfterData) out.insert(out.end(), files.begin(), files.end());
    out.insert(out.end(), data.begin(), data.end());
    if (c.fileTableAfterData) out.insert(out.end(), files.begin(), files.end());
    // Fills the gap after the data; without a gap the buffer already has this size.
    out.resize(total, 0xEE);
    return out;
}

TEST(Cabinet, HandmadeCabinetsTable) {
    struct Case {
        const char* label;
        Cabinet cabinet;
        std::uint8_t result;
        // A null name means the name is not compared.
        const wchar_t* name = L"readme";
    };
    std::vector<Case> cases;
    cases.push_back({"one file", Cabinet{}, kComplete});
    {
        Cabinet c;
        c.reserveArea = true;
        c.dataReserve = 6;
        cases.push_back({"data reserve in the checksum", c, kComplete});
        // The same cabinet is changed step by step, so the reserve area and its 6 bytes stay in
        // place for the next two cases.
        c.checksumForm = 1;
        cases.push_back({"data reserve left out of the checksum", c, kComplete});
        c.checksumForm = 2;
        cases.push_back({"checksum 0", c, kComplete});
    }
    {
        Cabinet c;
        c.checksumForm = 1;  // without reserve bytes the two forms are one
        c.gapAfterData = 100;
        cases.push_back({"bytes up to the total size", c, kComplete});
    }
    {
        Cabinet c;
        c.files = {FileEntry{"a.txt", 0}, FileEntry{"b.txt", 1}};
        c.folders = {{"first folder", "two blocks"}, {"second"}};
        // Folder 1's data is written first, at 96, and takes 8 + 6 bytes, so folder 0 starts at
        // 110 although its entry comes first in the table.
        c.folderOrder = {1, 0};
        cases.push_back({"folders out of order", c, kComplete, L""});
    }
    {
        Cabinet c;
        c.fileTableAfterData = true;
        cases.push_back({"file table after the data", c, kReject});
    }
    for (const auto& [label, length, result] :
         {std::tuple{"name of 1024 bytes", 1024, kComplete}, std::tuple{"name of 1025 bytes", 1025, kComplete},
          std::tuple{"name of 1026 bytes", 1026, kReject}}) {
        Cabinet c;
        // The extension's 4 bytes are part of the length in the label; the closing zero is not.
        // 1025 is the longest name accepted.
        c.files[0].name = std::string(static_cast<std::size_t>(length) - 4, 'n') + ".txt";
        cases.push_back({label, c, result, nullptr});
    }
    {
        Cabinet c;
        c.files[0].name = "";
        cases.push_back({"empty name", c, kReject});
        c.files[0].name = "a.txt";
        c.files[0].folder = 1;
        cases.push_back({"file in a missing folder", c, kReject});
        // A reserved index and not a folder number, so it passes where index 1 in a cabinet with
        // one folder is refused.
        c.files[0].folder = 0xFFFD;
        cases.push_back({"file continued from the previous cabinet", c, kComplete, L"a"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes bytes = Build(c.cabinet);
        const std::uint64_t size = bytes.size();
        Append(bytes, "more");
        const ParseOutcome o = ParseWhole(Cab(), bytes);
        EXPECT_EQ(o.result, c.result) << Summary(o);
        if (c.result == kComplete) {
            EXPECT_EQ(o.length, size);
            if (c.name != nullptr) {
                EXPECT_EQ(o.match.name, c.name);
            }
        }
        // Rejected cabinets go through this as well: where and how they break must not depend on
        // the split either.
        ExpectSplitsAgree(Cab(), bytes, c.label);
    }
}

TEST(Cabinet, OverlappingFoldersAndBadBlocksReject) {
    Cabinet two;
    two.files = {FileEntry{"a.txt", 0}, FileEntry{"b.txt", 1}};
    two.folders = {{"first folder"}, {"second"}};
    Bytes bytes = Build(two);
    // The second folder's data offset moved back into the first folder's block.
    const std::uint64_t second = 36 + 8 + 0;
    Bytes overlap = bytes;
    // Sets the second folder's offset from 116 to 100, inside the first folder's block at 96 to
    // 116. Changing the low byte is enough because both offsets are below 256.
    overlap[second] = static_cast<std::uint8_t>(overlap[36] + 4);
    EXPECT_EQ(ParseWhole(Cab(), overlap).result, kReject);
    // A block whose stored checksum is wrong.
    Bytes wrong = bytes;
    // The last byte belongs to the last block's payload, so the headers stay valid and only the
    // checksum can refuse it.
    wrong[wrong.size() - 1] ^= 1;
    EXPECT_EQ(ParseWhole(Cab(), wrong).result, kReject);
}

// Each block whose checksum comes out right proves the cabinet its own up to the block's end; a
// block with no checksum proves nothing until a checksummed one follows. A cabinet cut inside a
// block is kept, as a partial file, with that whole block: the cut lies somewhere in it.
TEST(Cabinet, VouchesForTheBlocksItsChecksumsProve) {
    Cabinet c;
    c.folders = {{std::string(300, 'a'), std::string(200, 'b'), std::string(100, 'c')}};
    const Bytes bytes = Build(c);
    // Counted back from the end, over three 8-byte block headers and 600 bytes of payload: 700 -
    // 24 - 600 = 76. The second block is then at 384 and the third at 592.
    const std::uint64_t first = bytes.size() - 3 * 8 - 600;  // the first block's header
    const std::uint64_t second = first + 8 + 300;
    const std::uint64_t third = second + 8 + 200;
    struct Case {
        const char* label;
        int checksumForm;
        std::uint64_t fed;
        std::uint64_t vouched;
        std::uint64_t salvage;
    };
    // Cut at 642, 50 bytes into the third block, the cabinet is vouched for up to 592, where the
    // second block ends, while the salvage keeps all 642 bytes.
    for (const Case& k : {Case{"inside the first block", 0, first + 100, 0, first + 100},
                          Case{"inside the third block", 0, third + 50, third, third + 50},
                          Case{"the whole cabinet", 0, bytes.size(), bytes.size(), bytes.size()},
                          Case{"no checksums", 2, bytes.size() - 1, 0, bytes.size() - 1}}) {
        c.checksumForm = k.checksumForm;
        // Built anew because the checksum form changes the stored bytes; the size does not change,
        // so the offsets above still hold.
        const Bytes built = Build(c);
        const ParseOutcome o = ParseWhole(Cab(), Truncated(built, built.size() - k.fed), 3);
        EXPECT_EQ(o.parser->VouchedUntil(), k.vouched) << k.label;
        EXPECT_EQ(o.parser->SalvageLength(), k.salvage) << k.label;
    }
    // A wrong checksum in the third block: the partial file keeps that block.
    Bytes wrong = bytes;
    wrong[wrong.size() - 1] ^= 1;
    const ParseOutcome o = ParseWhole(Cab(), wrong);
    ASSERT_EQ(o.result, kReject);
    // The failed block adds nothing to what is vouched for, which stays at 592, but the salvage
    // reaches the block's end at 700.
    EXPECT_EQ(o.parser->VouchedUntil(), third);
    EXPECT_EQ(o.parser->SalvageLength(), bytes.size());
}

TEST(Cabinet, HeaderChecks) {
    const Bytes good = Build(Cabinet{});
    struct Case {
        const char* label;
        std::size_t at;
        std::uint8_t value;
    };
    // Each case changes one byte of a valid header, so a refusal can be put down to that field.
    // For the two counts, zeroing the low byte is enough, as both are 1. The last case reaches
    // into the first folder entry, which starts at 36.
    for (const Case& c : {Case{"reserved field", 4, 1}, Case{"minor version", 24, 2}, Case{"major version", 25, 2},
                          Case{"flags", 30, 8}, Case{"no folders", 26, 0}, Case{"no files", 28, 0},
                          Case{"compression type 4", 36 + 6, 4}}) {
        SCOPED_TRACE(c.label);
        Bytes b = good;
        b[c.at] = c.value;
        engine::carve::HeaderMatch match;
        EXPECT_FALSE(Cab().CheckHeader(b.data(), b.size(), match));
    }
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Cab().CheckHeader(good.data(), good.size(), match));
    EXPECT_EQ(match.size, good.size());
    EXPECT_EQ(match.name, L"readme");
    // 40 bytes end inside the first folder entry, before the file table. The header is still
    // accepted, but with a score of 80 where complete cabinets get 92.
    ASSERT_TRUE(Cab().CheckHeader(good.data(), 40, match));
    EXPECT_EQ(match.score, 80);
}

}  // namespace
}  // namespace velmora::test
