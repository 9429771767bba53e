/*
 * Tests the path from a raw file record to its parsed form, one layer at a time: fixups, record
 * header, attribute walk, run lists, then ParseMftRecord, which merges these into names and
 * streams. Attribute lists and file ids follow. Records come from RecordBuilder; Build() leaves
 * check values at the stride ends, so such a record needs ApplyFixups before its full contents are
 * parsed, while Build(false) gives the real bytes directly. Damage is made by overwriting single
 * fields at their on-disk offsets, and many tests also check what survives it.
 */
#include "engine/fs/ntfs/mft_record.h"

#include <gtest/gtest.h>

#include "engine/fs/ntfs/attribute_iterator.h"
#include "engine/fs/ntfs/attribute_list.h"
#include "engine/fs/ntfs/mapping_pairs.h"
#include "engine/fs/ntfs/record_header.h"
#include "record_builder.h"

namespace velmora::engine::fs::ntfs {
namespace mft_record_test {

using test::RecordBuilder;
using Bytes = std::vector<std::uint8_t>;

TEST(ApplyFixups, RestoresEveryStrideAndReportsTornOnes) {
    for (std::uint32_t size : {1024u, 4096u}) {
        SCOPED_TRACE(size);
        Bytes clean = RecordBuilder(size).StandardInformation(1, 2, 0x20).Build();
        // The same record without check values serves as the reference for the bytes that the
        // fixups must put back.
        Bytes expected = RecordBuilder(size).StandardInformation(1, 2, 0x20).Build(false);
        // The stride ends hold the check value until the fixups put the real bytes back.
        Bytes fixed = clean;
        ASSERT_EQ(ApplyFixups(fixed.data(), fixed.size()), FixupStatus::kApplied);
        for (std::size_t i = 0; i < size / 512; ++i) {
            EXPECT_EQ(fixed[(i + 1) * 512 - 2], expected[(i + 1) * 512 - 2]);
            EXPECT_EQ(fixed[(i + 1) * 512 - 1], expected[(i + 1) * 512 - 1]);
        }
        // A second stride written half: torn, yet both strides restored.
        Bytes torn = clean;
        // Byte 1023 is the high half of the check value ending the second stride. Flipping it
        // makes that stride disagree with the update sequence while the first still matches.
        torn[1023] ^= 0xFF;
        ASSERT_EQ(ApplyFixups(torn.data(), torn.size()), FixupStatus::kTorn);
        EXPECT_EQ(torn[1022], expected[1022]);
        EXPECT_EQ(torn[510], expected[510]);
    }
}

TEST(ApplyFixups, RefusesMalformedRecords) {
    struct Case {
        const char* what;
        std::size_t length;
        std::function<void(Bytes&)> change;
        std::uint8_t expected;
    };
    // A 1024-byte record needs three array entries, the check value and one per stride. At offset
    // 506 these six bytes end at 512 and would cover the stride end at 510. A 4096-byte record
    // needs nine entries, so a count of 3 is refused.
    const Case cases[] = {
        {"short", 40, [](Bytes&) {}, FixupStatus::kMalformed},
        {"not a multiple of 512", 1000, [](Bytes&) {}, FixupStatus::kMalformed},
        {"no FILE", 1024, [](Bytes& b) { b[0] = 'B'; }, FixupStatus::kNoSignature},
        {"array offset 41", 1024, [](Bytes& b) { engine::StoreU16Le(&b[4], 41); }, FixupStatus::kMalformed},
        {"array offset 38", 1024, [](Bytes& b) { engine::StoreU16Le(&b[4], 38); }, FixupStatus::kMalformed},
        {"array past the stride", 1024, [](Bytes& b) { engine::StoreU16Le(&b[4], 506); }, FixupStatus::kMalformed},
        {"count for a smaller record", 4096, [](Bytes& b) { engine::StoreU16Le(&b[6], 3); }, FixupStatus::kMalformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The record is built at a valid size and resized afterwards, so in the length cases the
        // length is the one thing wrong.
        Bytes b = RecordBuilder(c.length >= 4096 ? 4096 : 1024).Build();
        b.resize(c.length);
        c.change(b);
        EXPECT_EQ(ApplyFixups(b.data(), b.size()), c.expected);
    }
    EXPECT_EQ(ApplyFixups(nullptr, 1024), FixupStatus::kMalformed);
}

TEST(ParseRecordHeader, ReadsFieldsAndChecksTheAttributeArea) {
    Bytes b = RecordBuilder(1024, 3, 7).BaseReference(0x0002000000000010ull).Build();
    // 70000 does not fit in 16 bits, so a record number read too narrowly would show up.
    engine::StoreU32Le(&b[44], 70000);
    MftRecordHeader h;
    ASSERT_TRUE(ParseRecordHeader(b.data(), b.size(), h));
    EXPECT_EQ(h.sequence, 7u);
    EXPECT_EQ(h.flags, 3u);
    EXPECT_EQ(h.baseReference, 0x0002000000000010ull);
    EXPECT_TRUE(h.hasRecordNumber);
    EXPECT_EQ(h.recordNumber, 70000u);

    engine::StoreU32Le(&b[24], 100000);  // used size beyond the buffer: limited to it
    ASSERT_TRUE(ParseRecordHeader(b.data(), b.size(), h));
    EXPECT_EQ(h.usedSize, 1024u);
    // The oversized used size is still in place, but it was accepted above, so the refusal comes
    // from this offset: 60 is 4 past a multiple of 8.
    engine::StoreU16Le(&b[20], 60);  // first attribute off the 8-byte grid
    EXPECT_FALSE(ParseRecordHeader(b.data(), b.size(), h));
    // 1024 is on the 8-byte grid, so here it is the missing room that refuses the record.
    engine::StoreU16Le(&b[20], 1024);  // no room for an attribute
    EXPECT_FALSE(ParseRecordHeader(b.data(), b.size(), h));
}

TEST(AttributeIterator, StopsAtThe257thAttribute) {
    // A 64 KiB record has ample room for 300 empty attributes, so the walk ends at its count limit
    // and not at the end of the buffer.
    RecordBuilder builder(65536);
    for (int i = 0; i < 300; ++i) builder.Resident(0x100, u"", {});
    Bytes b = builder.Build(false);
    AttributeIterator walk(b.data(), b.size());
    AttributeView a;
    int seen = 0;
    while (walk.Next(a)) ++seen;
    EXPECT_EQ(seen, 256);
    // Next returns false both at a normal end and on damage; Failed tells the two apart.
    EXPECT_TRUE(walk.Failed());
}

TEST(AttributeIterator, RefusesAttributesThatDoNotFit) {
    struct Case {
        const char* what;
        std::function<void(std::uint8_t* attribute)> change;
    };
    // Each change breaks one rule and keeps the neighbouring ones where it can: 16 is a multiple
    // of 8 but below 24, and 81 is large enough but off the grid. A name of 200 characters takes
    // 400 bytes. A length of 56 is valid for a resident attribute but falls short of the 64-byte
    // non-resident header.
    const Case cases[] = {
        {"length below 24", [](std::uint8_t* a) { engine::StoreU32Le(a + 4, 16); }},
        {"length not a multiple of 8", [](std::uint8_t* a) { engine::StoreU32Le(a + 4, 81); }},
        {"length past the used size", [](std::uint8_t* a) { engine::StoreU32Le(a + 4, 4096); }},
        {"name past the attribute", [](std::uint8_t* a) { a[9] = 200; }},
        {"value past the attribute", [](std::uint8_t* a) { engine::StoreU32Le(a + 16, 1000); }},
        {"non-resident header too short", [](std::uint8_t* a) { a[8] = 1; engine::StoreU32Le(a + 4, 56); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordBuilder builder;
        builder.Resident(0x10, u"", Bytes(48, 1));
        // Position is read before the second attribute is added, so it is the offset where that
        // attribute will start.
        const std::uint32_t second = builder.Position();
        Bytes b = builder.Resident(0x80, u"", Bytes(40, 2)).Build(false);
        c.change(&b[second]);
        AttributeIterator walk(b.data(), b.size());
        AttributeView a;
        // The intact first attribute must still be delivered; the failure belongs to the step that
        // meets the damaged one.
        EXPECT_TRUE(walk.Next(a));
        EXPECT_FALSE(walk.Next(a));
        EXPECT_TRUE(walk.Failed());
    }
}

TEST(AttributeIterator, ReadsNonResidentHeaders) {
    RecordBuilder::NonResidentFields f;
    // VCNs 0 to 9 are ten clusters, matching 40960 bytes at 4 KiB each. The three sizes differ so
    // that swapped fields would be noticed.
    f.startVcn = 0, f.lastVcn = 9, f.allocated = 40960, f.dataSize = 40000, f.initialized = 30000, f.exponent = 4,
    f.flags = 1;
    Bytes b = RecordBuilder().NonResident(0x80, u"", f, {0x11, 0x0A, 0x20}).Build(false);
    AttributeIterator walk(b.data(), b.size());
    AttributeView a;
    ASSERT_TRUE(walk.Next(a));
    EXPECT_TRUE(a.nonResident);
    EXPECT_EQ(a.nameLength, 0u);
    EXPECT_EQ(a.lastVcn, 9u);
    EXPECT_EQ(a.compressionUnitExponent, 4u);
    EXPECT_EQ(a.initializedSize, 30000u);
    EXPECT_EQ(a.compressedSize, 0u);  // the run list starts at 64, where the field would be
    ASSERT_GE(a.runListLength, 3u);
    EXPECT_EQ(a.runList[0], 0x11);
    EXPECT_FALSE(walk.Next(a));
    EXPECT_FALSE(walk.Failed());
}

TEST(DecodeMappingPairs, Table) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool ok;
        std::vector<DataRun> runs;
    };
    // In a run's header byte the low half is the size of the length field and the high half the
    // size of the offset field. 0x21, 0x10, 0x00, 0x01 is therefore 16 clusters at 256. Offsets
    // are signed and relative to the previous stored run: 0xF6 is -10, taking 100 to 90, and 0x9B
    // is -101, which would give -1. A sparse run has no offset field and leaves the base alone, so
    // the run after it is at 100 + 1.
    const Case cases[] = {
        {"empty", {}, true, {}},
        {"one run", {0x21, 0x10, 0x00, 0x01, 0x00}, true, {{0, 16, 256, false}}},
        {"relative offsets", {0x11, 0x04, 0x64, 0x11, 0x02, 0xF6, 0x00}, true, {{0, 4, 100, false}, {4, 2, 90, false}}},
        {"sparse run", {0x11, 0x04, 0x64, 0x01, 0x08, 0x11, 0x01, 0x01, 0x00}, true,
         {{0, 4, 100, false}, {4, 8, 0, true}, {12, 1, 101, false}}},
        {"ends without a 0", {0x11, 0x04, 0x64}, true, {{0, 4, 100, false}}},
        {"header 0x90", {0x90, 0, 0, 0}, false, {}},
        {"length field 0", {0x10, 0x05}, false, {}},
        {"length byte 0", {0x01, 0x00}, false, {}},
        {"negative LCN", {0x11, 0x04, 0x64, 0x11, 0x01, 0x9B, 0x00}, false, {{0, 4, 100, false}}},
        {"fields past the end", {0x21, 0x10, 0x00}, false, {}},
        {"length above 2^48", {0x07, 0x01, 0, 0, 0, 0, 0, 0x01}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DataRun> runs;
        EXPECT_EQ(DecodeMappingPairs(c.bytes.data(), c.bytes.size(), 0, runs, 100), c.ok);
        // The runs are compared on failure too: those decoded before the bad one stay in the
        // output.
        EXPECT_EQ(runs, c.runs);
    }
    // More runs than allowed; runs before the limit stay.
    std::vector<DataRun> runs;
    const Bytes three = {0x11, 1, 1, 0x11, 1, 1, 0x11, 1, 1, 0};
    EXPECT_FALSE(DecodeMappingPairs(three.data(), three.size(), 0, runs, 2));
    EXPECT_EQ(runs.size(), 2u);
    // VCN + length past 2^64 - 1.
    runs.clear();
    // The first run already fails: a start of 2^64 - 1 plus one cluster wraps around.
    EXPECT_FALSE(DecodeMappingPairs(three.data(), three.size(), ~std::uint64_t{0}, runs, 10));
}

// The volume is 1000 clusters of 4096 bytes, and the limits expected in the tests below follow
// from that.
RecordParseOptions Options(bool decode = true) { return {4096, 1000, decode, true}; }

MftRecord Parse(const std::vector<Bytes>& buffers, const RecordParseOptions& options = Options()) {
    std::vector<engine::ByteView> views;
    // The views borrow from buffers, which is a temporary in calls such as Parse({b}). The
    // returned record is read after that temporary is gone, so it must hold its own copies.
    for (const auto& b : buffers) views.emplace_back(b.data(), b.size());
    MftRecord record;
    EXPECT_TRUE(ParseMftRecord(views, options, record));
    return record;
}

TEST(ParseMftRecord, NamesTimesAndResidentData) {
    Bytes b = RecordBuilder()
                  .StandardInformation(111, 222, 0x21)
                  .FileName(0x0005000000000005ull, u"REPORT~1.TXT", FileNamespace::kDos, 7)
                  .FileName(0x0005000000000005ull, u"report text.txt", FileNamespace::kWin32, 8)
                  .Resident(0x80, u"", {'h', 'i'})
                  .Resident(0xC0, u"", {0x17, 0, 0, 0x80, 0, 0, 0, 0})
                  .Build();
    // Build() without an argument put check values at the stride ends, so the real bytes have to
    // be restored before parsing.
    ASSERT_EQ(ApplyFixups(b.data(), b.size()), FixupStatus::kApplied);
    const MftRecord r = Parse({b});
    EXPECT_TRUE(r.hasStandardInformation);
    EXPECT_EQ(r.created, 111u);
    EXPECT_EQ(r.modified, 222u);
    EXPECT_EQ(r.fileAttributes, 0x21u);
    ASSERT_EQ(r.names.size(), 2u);
    EXPECT_EQ(r.names[1].name, L"report text.txt");
    EXPECT_EQ(r.names[1].modified, 8u);
    // The value's first four bytes, 17 00 00 80, read little-endian as the tag 0x80000017.
    EXPECT_EQ(r.reparseTag, kWofReparseTag);
    ASSERT_EQ(r.streams.size(), 1u);
    EXPECT_TRUE(r.streams[0].resident);
    EXPECT_EQ(r.streams[0].residentBytes, (Bytes{'h', 'i'}));
    EXPECT_FALSE(IsWofCompressed(r));  // the tag alone is not enough
}

TEST(ParseMftRecord, MergesPiecesInVcnOrderAndTakesSizesFromVcnZero) {
    // The later piece is placed first in the record and given sizes of 1, so taking sizes from the
    // first attribute met, or skipping the sort, would fail the test.
    RecordBuilder::NonResidentFields second;
    second.startVcn = 100, second.lastVcn = 199, second.allocated = 1, second.dataSize = 1, second.initialized = 1;
    RecordBuilder::NonResidentFields first;
    first.startVcn = 0, first.lastVcn = 99, first.allocated = 819200, first.dataSize = 800000, first.initialized = 900000;
    Bytes b = RecordBuilder()
                  .NonResident(0x80, u"", second, {0x21, 100, 0x2C, 0x01, 0})    // 100 clusters at 300
                  .NonResident(0x80, u"", first, {0x21, 100, 0x64, 0x00, 0})     // 100 clusters at 100
                  .Build(false);
    const MftRecord r = Parse({b});
    ASSERT_EQ(r.streams.size(), 1u);
    const DataStream& s = r.streams[0];
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.dataSize, 800000u);
    EXPECT_EQ(s.initializedSize, 800000u);  // never above the data size
    // Each piece's run list starts again from cluster 0, so 0x012C in the second piece means
    // cluster 300 and is not added to the first piece's 100.
    EXPECT_EQ(s.runs, (std::vector<DataRun>{{0, 100, 100, false}, {100, 100, 300, false}}));
}

TEST(ParseMftRecord, DropsRunsOffTheVolumeOrOverlappingAndCutsToThePiece) {
    RecordBuilder::NonResidentFields f;
    f.lastVcn = 5, f.allocated = 8 * 4096, f.dataSize = 8 * 4096, f.initialized = 8 * 4096;
    // 2 clusters at 10, 2 past the volume (cluster 2000 of 1000), 4 at 20 cut to the piece's end.
    const Bytes runs = {0x11, 2, 10, 0x21, 2, 0xC6, 0x07, 0x21, 4, 0x44, 0xF8, 0};
    Bytes b = RecordBuilder().NonResident(0x80, u"", f, runs).Build(false);
    const MftRecord r = Parse({b});
    ASSERT_EQ(r.streams.size(), 1u);
    // The offsets go 10, 10 + 1990 = 2000, 2000 - 1980 = 20. The dropped run still moves both the
    // VCN and the offset base, so the last run starts at VCN 4 and leaves a gap at 2 and 3. Its
    // four clusters would reach VCN 7, but the piece ends at 5, so two remain.
    EXPECT_EQ(r.streams[0].runs, (std::vector<DataRun>{{0, 2, 10, false}, {4, 2, 20, false}}));
    // Without run decoding nothing is merged.
    EXPECT_TRUE(Parse({b}, Options(false)).streams[0].runs.empty());
}

// A data size is held to what the attribute allocates and the volume (1,000 clusters of 4 KiB)
// holds: one damaged byte of it must not make a file of gigabytes that no run list gives.
TEST(ParseMftRecord, HoldsTheDataSizeToTheAllocationAndTheVolume) {
    constexpr std::uint64_t kVolume = 1000 * 4096;
    constexpr std::uint16_t kSparse = 0x8000;
    // Without the sparse flag the held size is the smallest of data size, allocation and volume:
    // for 1500 clusters of data, 2000 allocated and 1000 on the volume it is 1000 clusters. In the
    // flipped cases 20000 became 0x2600004E20, and the allocation of 20480 bounds it. The
    // initialised size is then held to the resulting data size.
    const struct {
        const char* what;
        std::uint64_t allocated, dataSize, initialized;
        std::uint64_t heldSize, heldInitialized;
        std::uint16_t flags;
    } cases[] = {
        {"within", 8 * 4096, 8 * 4096 - 5, 8 * 4096 - 5, 8 * 4096 - 5, 8 * 4096 - 5, 0},
        {"initialised short of it", 8 * 4096, 8 * 4096 - 5, 4096, 8 * 4096 - 5, 4096, 0},
        {"a byte flipped", 20480, 0x2600004E20ull, 20000, 20480, 20000, 0},
        {"initialised beyond too", 8 * 4096, 0x4D017038ull, 0x4D017038ull, 8 * 4096, 8 * 4096, 0},
        {"allocated beyond the volume", 2000 * 4096, 1500 * 4096, 1500 * 4096, kVolume, kVolume, 0},
        // A sparse file may be larger than its volume: only what it allocates holds it.
        {"sparse beyond the volume", 2000 * 4096, 1500 * 4096, 1500 * 4096, 1500 * 4096, 1500 * 4096, kSparse},
        {"sparse, a byte flipped", 20480, 0x2600004E20ull, 20000, 20480, 20000, kSparse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordBuilder::NonResidentFields f;
        f.lastVcn = 7, f.allocated = c.allocated, f.dataSize = c.dataSize, f.initialized = c.initialized;
        f.flags = c.flags;
        const Bytes b = RecordBuilder().NonResident(0x80, u"", f, {0x11, 8, 10, 0}).Build(false);
        // The sizes must be held the same way whether or not runs are decoded, so the limit cannot
        // depend on the run list.
        for (const bool decode : {true, false}) {
            const MftRecord r = Parse({b}, Options(decode));
            ASSERT_EQ(r.streams.size(), 1u);
            EXPECT_EQ(r.streams[0].dataSize, c.heldSize);
            EXPECT_EQ(r.streams[0].initializedSize, c.heldInitialized);
        }
    }
    // Resident data is as long as its value, nothing to hold.
    const MftRecord resident = Parse({RecordBuilder().Resident(0x80, u"", {'h', 'i'}).Build(false)});
    EXPECT_EQ(resident.streams[0].dataSize, 2u);
}

TEST(ParseMftRecord, StreamsSortedAndSelected) {
    RecordBuilder builder;
    // The streams are added out of order, so the order seen below comes from the parser and not
    // from the record.
    builder.Resident(0x80, u"notes", {'n'}).Resident(0x80, u"", {'u'}).Resident(0x80, u"WofCompressedData", {'w'});
    Bytes plain = builder.Build(false);
    MftRecord r = Parse({plain});
    ASSERT_EQ(r.streams.size(), 3u);
    EXPECT_EQ(r.streams[0].name, L"");
    EXPECT_EQ(r.streams[1].name, L"WofCompressedData");  // 'W' sorts before 'n'
    EXPECT_EQ(r.streams[2].name, L"notes");
    // Index 0 stands for the unnamed stream, named streams count from 1, and an index past the
    // last gives null.
    EXPECT_EQ(SelectDataStream(r, 0)->residentBytes, Bytes{'u'});
    EXPECT_EQ(SelectDataStream(r, 2)->name, L"notes");
    EXPECT_EQ(SelectDataStream(r, 3), nullptr);
    EXPECT_EQ(StreamIndexOf(r, 2), 2u);

    // The named stream was there already; adding the tag completes the pair that IsWofCompressed
    // needs. Index 0 then selects the compressed stream in place of the unnamed one.
    r.reparseTag = kWofReparseTag;
    EXPECT_TRUE(IsWofCompressed(r));
    EXPECT_EQ(SelectDataStream(r, 0)->name, L"WofCompressedData");

    // No unnamed stream: the first named one is index 1.
    Bytes named = RecordBuilder().Resident(0x80, u"only", {'o'}).Build(false);
    r = Parse({named});
    EXPECT_EQ(SelectDataStream(r, 0), nullptr);
    EXPECT_EQ(SelectDataStream(r, 1)->name, L"only");
    // The position in streams and the stream index differ here: position 0 has index 1, because 0
    // stays reserved for the missing unnamed stream.
    EXPECT_EQ(StreamIndexOf(r, 0), 1u);
}

TEST(ParseMftRecord, KeepsWhatCameBeforeDamage) {
    RecordBuilder builder;
    builder.FileName(5, u"kept", FileNamespace::kWin32);
    const std::uint32_t broken = builder.Position();
    Bytes b = builder.Resident(0x80, u"", {1}).Build(false);
    engine::StoreU32Le(&b[broken + 4], 12);  // an attribute length below 24
    // Parse expects success, so a damaged attribute ends the walk without failing the record. An
    // empty list of buffers, below, does fail.
    const MftRecord r = Parse({b});
    ASSERT_EQ(r.names.size(), 1u);
    EXPECT_TRUE(r.streams.empty());
    MftRecord none;
    EXPECT_FALSE(ParseMftRecord({}, Options(), none));
}

TEST(ParseMftRecord, ExtensionRecordsAddAttributesButNoAttributeList) {
    Bytes base = RecordBuilder().Resident(0x20, u"", Bytes(32, 0)).FileName(5, u"big", FileNamespace::kPosix).Build(false);
    Bytes extension = RecordBuilder().BaseReference(0x0001000000000040ull).Resident(0x80, u"", {7}).Resident(0x20, u"", Bytes(8, 1)).Build(false);
    const MftRecord r = Parse({base, extension});
    EXPECT_TRUE(r.hasAttributeList);
    // The extension carries an attribute list of 8 bytes; a size of 32 shows that the base
    // record's list was neither replaced nor extended.
    EXPECT_EQ(r.attributeListBytes.size(), 32u);
    ASSERT_EQ(r.streams.size(), 1u);
    EXPECT_EQ(r.streams[0].residentBytes, Bytes{7});
}

TEST(AttributeList, ParsesEntriesAndCollectsRecords) {
    Bytes list(32 * 3, 0);
    // Writes one 32-byte entry: type at 0, entry length at 4, name length at 6, name offset at 7,
    // file reference at 16. The one-character name sits right after the 26-byte header.
    auto entry = [&](std::size_t i, std::uint32_t type, std::uint64_t reference) {
        std::uint8_t* e = &list[32 * i];
        engine::StoreU32Le(e, type);
        engine::StoreU16Le(e + 4, 32);
        e[6] = 1;
        e[7] = 26;
        engine::StoreU64Le(e + 16, reference);
        engine::StoreU16Le(e + 26, u'x');
    };
    entry(0, 0x10, 0x0001000000000040ull);
    entry(1, 0x80, 0x0001000000000050ull);
    entry(2, 0x80, 0x0002000000000050ull);
    const AttributeList parsed = ParseAttributeList(list.data(), list.size());
    ASSERT_EQ(parsed.entries.size(), 3u);
    EXPECT_FALSE(parsed.broken);
    EXPECT_EQ(parsed.entries[1].name, L"x");
    bool broken = false;
    // The record asking, 0x40, is left out of its own result. The two references to 0x50 differ in
    // sequence but name the same record, so it is listed once.
    EXPECT_EQ(ListedRecords(parsed, 0x40, 1024, broken), (std::vector<std::uint64_t>{0x50}));
    // Seen from 0x99, both 0x40 and 0x50 count, but the limit is one record: the first is kept and
    // broken is set.
    EXPECT_EQ(ListedRecords(parsed, 0x99, 1, broken), (std::vector<std::uint64_t>{0x40}));
    EXPECT_TRUE(broken);

    engine::StoreU16Le(&list[32 + 4], 20);  // an entry shorter than its header
    const AttributeList cut = ParseAttributeList(list.data(), list.size());
    // The first entry survives; the walk stops at the short one and does not go on to the third.
    EXPECT_EQ(cut.entries.size(), 1u);
    EXPECT_TRUE(cut.broken);
}

TEST(MakeFileId, Composition) {
    EXPECT_EQ(MakeFileId(5, 5, 0), 0x0005000000000005ull);
    // The low 32 bits hold the record, the next 16 the stream and the top 16 the sequence: 70000
    // is 0x11170, with stream 2 and sequence 3 above it.
    EXPECT_EQ(MakeFileId(70000, 3, 2), 0x0003000200011170ull);
    EXPECT_EQ(RecordOf(0x0003000200011170ull), 70000u);
    EXPECT_EQ(StreamOf(0x0003000200011170ull), 2u);
    EXPECT_EQ(SequenceOf(0x0003000200011170ull), 3u);
    // Stepping back from 1 skips 0 and wraps to 0xFFFF.
    EXPECT_EQ(PreviousSequence(1), 0xFFFFu);
    EXPECT_EQ(PreviousSequence(9), 8u);
}

}  // namespace
}  // namespace velmora::engine::fs::ntfs
