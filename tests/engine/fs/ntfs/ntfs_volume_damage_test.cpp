// The reader on damaged copies of a tool-made volume: boot sectors and $MFT copies that are gone,
// torn and unreadable records, a device that goes away, and records changed field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "engine/index/open_file_system.h"
#include "engine/recover/extent_source.h"
#include "ntfs_fixture.h"
#include "record_builder.h"
#include "support/engine_log_capture.h"

namespace velmora::engine::fs::ntfs::test {
namespace ntfs_volume_damage_test {

using velmora::test::CollectingSink;
using velmora::test::EntryPaths;

// The list order in VolumeFixtures matters here: index 1 has to stay the volume SetUp names in its
// skip message, and index 2 is taken by the 4 KiB record test further down.
const VolumeFixture& Main() { return VolumeFixtures()[1]; }  // 4 KiB clusters, 512-byte sectors

// byPath holds pointers into sink.entries, so the sink must not be filled again or copied apart
// from its Listing once the map is built. The volume stays open so that tests can ask about the
// ids they find. When Open fails, volume is null, the map is empty and result carries Open's
// error.
struct Listing {
    Result result;
    std::unique_ptr<NtfsVolume> volume;
    CollectingSink sink;
    std::map<std::string, const FsEntry*> byPath;
};

// Opens and enumerates `image` as a 512-byte-sector device (or `device` when given).
std::unique_ptr<Listing> List(const std::shared_ptr<Image>& image,
                              std::shared_ptr<io::BlockDevice> device = nullptr) {
    auto out = std::make_unique<Listing>();
    // The fallback uses the sector size of Main(). A volume with another sector size needs its own
    // device passed in, as the attribute list test does.
    if (!device) device = MemoryDevice(image, Main().sectorSize);
    out->volume = NtfsVolume::Open(device, out->result);
    if (!out->volume) return out;
    core::CancelToken cancel;
    // From here result is the enumeration's; Open's own result is overwritten.
    out->result = out->volume->Enumerate(out->sink, cancel, {});
    // Two entries with one path collapse into the later one, so count() on byPath is only ever 0
    // or 1. A duplicate shows up only in sink.entries.size(), which is why many tests compare that
    // number as well.
    for (const auto& p : EntryPaths(out->sink.entries, out->volume->RootId())) out->byPath[p.path] = p.entry;
    return out;
}

// Each test compares a damaged copy with reference_, the listing of the undamaged image. Paths and
// ids are looked up in the reference, because after the damage the same path may no longer exist.
class NtfsDamage : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use pristine_ and
    // reference_ without checking them.
    void SetUp() override {
        pristine_ = LoadImage(Main());
        if (!pristine_) VELMORA_SKIP_OR_FAIL("ntfs_c4k.img missing (tests/fixtures/gen/ntfs_volumes.sh)");
        reference_ = List(pristine_);
        ASSERT_TRUE(reference_->volume);
        ASSERT_TRUE(reference_->result.ok());
    }
    // Copies all bytes, so damage done by a test never reaches pristine_ or what reference_ is
    // compared by.
    std::shared_ptr<Image> Copy() const { return std::make_shared<Image>(*pristine_); }
    // Uses EXPECT because gtest's ASSERT macros cannot return from a function that yields a value.
    // On a missing path the test is marked failed and 0 comes back, which is the number of $MFT's
    // own record.
    std::uint32_t RecordOfPath(const std::string& path) const {
        const auto it = reference_->byPath.find(path);
        EXPECT_NE(it, reference_->byPath.end()) << path;
        return it == reference_->byPath.end() ? 0 : RecordOf(it->second->id);
    }
    // A missing path throws std::out_of_range here instead of giving a substitute id.
    FileId IdOfPath(const std::string& path) const { return reference_->byPath.at(path)->id; }
    std::size_t Entries() const { return reference_->sink.entries.size(); }
    NtfsBootParams Boot() const {
        NtfsBootParams boot;
        EXPECT_TRUE(ParseNtfsBoot(pristine_->data(), pristine_->size(), boot));
        return boot;
    }

    // Read only by convention: a test that changes bytes takes them from Copy().
    std::shared_ptr<Image> pristine_;
    std::unique_ptr<Listing> reference_;
};

TEST_F(NtfsDamage, ZeroedBootSectorOpensFromTheBackup) {
    auto image = Copy();
    std::memset(image->data(), 0, 512);
    auto listing = List(image);
    ASSERT_TRUE(listing->volume);
    EXPECT_TRUE(listing->result.ok());
    EXPECT_TRUE(listing->volume->OpenedFromBackup());
    // The backup names the same $MFT location, and the $MFT itself is whole, so there is no reason
    // to turn to the mirror.
    EXPECT_FALSE(listing->volume->MftFromMirror());
    EXPECT_EQ(listing->sink.entries.size(), Entries());

    // Without the backup nothing says NTFS any more: not this reader's volume.
    std::memset(image->data() + image->size() - 512, 0, 512);
    EXPECT_EQ(List(image)->result.code, ErrorCode::unsupported);
}

TEST_F(NtfsDamage, DamagedMftRecordZeroOpensFromTheMirror) {
    auto image = Copy();
    const NtfsBootParams boot = Boot();
    // Replaces the signature of record 0. The byte offset is cluster number times cluster size:
    // with 4096-byte clusters, cluster 4 would start at 16384.
    std::memcpy(image->data() + boot.mftCluster * boot.clusterSize, "BAAD", 4);
    auto listing = List(image);
    ASSERT_TRUE(listing->volume);
    EXPECT_TRUE(listing->volume->MftFromMirror());
    EXPECT_FALSE(listing->volume->OpenedFromBackup());
    EXPECT_EQ(listing->sink.entries.size(), Entries());

    // A $MFT whose stated size holds only five records is no $MFT either.
    image = Copy();
    // Offsets 48 and 56 of a non-resident attribute hold its data size and initialised size. Both
    // are lowered together so that the pair stays consistent and only the record count is wrong:
    // with 1024-byte records, 5 * 1024 = 5120 bytes.
    PatchRecord(*image, 0, [&](std::uint8_t* r) {
        const std::uint32_t data = FindAttribute(r, RecordSize(*image), 0x80);
        engine::StoreU64Le(r + data + 48, 5 * RecordSize(*image));
        engine::StoreU64Le(r + data + 56, 5 * RecordSize(*image));
    });
    listing = List(image);
    ASSERT_TRUE(listing->volume);
    EXPECT_TRUE(listing->volume->MftFromMirror());

    // Both copies gone: an NTFS volume that cannot be opened.
    std::memcpy(image->data() + boot.mftMirrCluster * boot.clusterSize, "BAAD", 4);
    // The image still has the shortened $MFT from the step before, so the first copy is refused
    // for its size and the mirror for its signature.
    auto gone = List(image);
    EXPECT_FALSE(gone->volume);
    // The boot sector is intact and still says NTFS, hence corrupt and not the unsupported given
    // to a volume of another kind.
    EXPECT_EQ(gone->result.code, ErrorCode::corrupt);
}

TEST_F(NtfsDamage, TornRecordsAreStillRead) {
    auto image = Copy();
    const std::uint32_t record = RecordOfPath("data.bin");
    // NTFS ends every 512-byte stride of a record with a two-byte check value; the second one
    // starts at 2 * 512 - 2 = 1022. XOR with a non-zero value is certain to change the byte,
    // whatever was there.
    image->data()[RecordOffset(*image, record) + 1022] ^= 0x5A;  // the second stride's check value
    auto listing = List(image);
    ASSERT_TRUE(listing->byPath.count("data.bin"));
    EXPECT_EQ(listing->byPath["data.bin"]->size, 200000u);
    // The full count shows that the torn record was neither dropped nor listed twice.
    EXPECT_EQ(listing->sink.entries.size(), Entries());
}

TEST_F(NtfsDamage, UnreadableMftSectorsCostOnlyTheirRecordsAndAreReported) {
    auto image = Copy();
    auto device = MemoryDevice(image, 512);
    const std::uint32_t lost = RecordOfPath("nested/a");
    // Only the first sector of the record fails, which is enough to lose the whole record. The
    // device is built here and not by List so that the fault is in place before the volume is
    // opened.
    device->FailSector(RecordOffset(*image, lost) / 512, 23);
    // Has to exist before List runs, or the message would be logged with nobody listening.
    velmora::test::EngineLogCapture log;
    auto listing = List(image, device);
    ASSERT_TRUE(listing->volume);
    // An unreadable record is reported in the log, not as a failed enumeration.
    EXPECT_TRUE(listing->result.ok());
    // The folder is gone; what it held is still there, as orphans.
    EXPECT_EQ(listing->byPath.count("nested/a"), 0u);
    // The direct children of the lost folder each become orphans, while deeper ones keep their
    // place: "b" is the orphan, and c/deep.txt still hangs below it.
    EXPECT_EQ(listing->byPath.count("$OrphanFiles/mid.bin"), 1u);
    EXPECT_EQ(listing->byPath.count("$OrphanFiles/b/c/deep.txt"), 1u);
    EXPECT_EQ(listing->byPath.count("readme.txt"), 1u);
    // One entry less, the folder itself. Its children changed place but none was lost.
    EXPECT_EQ(listing->sink.entries.size(), Entries() - 1);
    // The message names a range, so a single lost record appears as the same number on both sides
    // of the dash.
    const std::wstring expected = L"ntfs: MFT records " + std::to_wstring(lost) + L"-" + std::to_wstring(lost);
    const auto lines = log.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::wstring& line) { return line.find(expected) != std::wstring::npos; }))
        << platform::WideToUtf8(lines.empty() ? L"(no log)" : lines.back());
}

// Records are read for their entries a window of neighbours at a time: a neighbour that cannot be
// read costs only itself, the record beside it is still read alone.
TEST_F(NtfsDamage, AnUnreadableNeighbourRecordLeavesTheEntryReadable) {
    const FileId id = IdOfPath("data.bin");
    auto expected = reference_->volume->Open(id);
    ASSERT_TRUE(expected);
    const std::vector<std::uint8_t> bytes = ReadAll(*expected);
    auto image = Copy();
    auto device = MemoryDevice(image, 512);
    const std::uint32_t record = RecordOf(id);
    // Flips the lowest bit, so 64 gives 65 and 65 gives 64: the other record of an even-aligned
    // pair.
    const std::uint32_t neighbour = record ^ 1;  // in the same window
    device->FailSector(RecordOffset(*image, neighbour) / 512, 23);
    // A fresh volume is opened on the faulty device, so nothing that reference_ has read can
    // answer for it.
    Result result;
    auto volume = NtfsVolume::Open(device, result);
    ASSERT_TRUE(volume);
    for (int round = 0; round < 2; ++round) {  // the failed window is not kept
        auto source = volume->Open(id);
        ASSERT_TRUE(source);
        EXPECT_EQ(ReadAll(*source), bytes);
    }
}

// A lost device must be told apart from bad sectors and from a foreign volume: both the code and
// the system error number have to reach the caller unchanged.
TEST_F(NtfsDamage, ALostDeviceEndsOpenAndEnumerationWith13) {
    constexpr std::uint32_t kGone = 1167;  // ERROR_DEVICE_NOT_CONNECTED
    auto device = MemoryDevice(pristine_, 512);
    device->LoseDeviceAfter(0, kGone);
    Result result;
    EXPECT_FALSE(NtfsVolume::Open(device, result));
    EXPECT_EQ(result, Result::Error(ErrorCode::device_removed, kGone));
    // With no kind given, the opener must pass the loss on. Answering unsupported would claim
    // something about a volume that could not be looked at.
    EXPECT_FALSE(index::OpenFileSystemOfKind(device, kFsUnknown, result));
    EXPECT_EQ(result.code, ErrorCode::device_removed);

    // A new device, because the loss must come only after Open has succeeded; this time it is
    // Enumerate that meets it.
    device = MemoryDevice(pristine_, 512);
    auto volume = NtfsVolume::Open(device, result);
    ASSERT_TRUE(volume);
    device->LoseDeviceAfter(0, kGone);
    CollectingSink sink;
    core::CancelToken cancel;
    EXPECT_EQ(volume->Enumerate(sink, cancel, {}), Result::Error(ErrorCode::device_removed, kGone));
}

// Needs no fixture image, so it runs even where the volumes have not been generated.
TEST(NtfsProbe, AFailingProbeSectorOfAnotherVolumeIsNotNtfs) {
    velmora::test::FaultDeviceGeometry geometry;
    geometry.size = 8 << 20;
    auto device = std::make_shared<velmora::test::FaultDevice>(geometry);
    device->FailSector(0, 23);
    // 8 MiB hold 16384 sectors of 512 bytes, so this is sector 16383, where a backup boot sector
    // would be. With sector 0 failing too, neither place can show that the volume is NTFS, and a
    // plain read error must not be reported as if it were.
    device->FailSector(geometry.size / 512 - 1, 23);
    Result result;
    EXPECT_FALSE(NtfsVolume::Open(device, result));
    EXPECT_EQ(result.code, ErrorCode::unsupported);
    EXPECT_FALSE(index::OpenFileSystemOfKind(device, kFsUnknown, result));
    EXPECT_EQ(result.code, ErrorCode::unsupported);
    // No device at all is a caller's mistake, reported as internal and not as a statement about a
    // volume.
    EXPECT_FALSE(NtfsVolume::Open(nullptr, result));
    EXPECT_EQ(result.code, ErrorCode::internal);
}

TEST_F(NtfsDamage, AParentRecordReusedSinceMakesAnOrphan) {
    auto image = Copy();
    // gone/a.txt names "gone" with the sequence it had; deleting "gone" bumped it once (still
    // its parent), bumping it again means the record went to something else.
    PatchRecord(*image, RecordOfPath("gone"), [](std::uint8_t* r) { engine::StoreU16Le(r + 16, engine::ByteView(r, 32).LoadU16Le(16) + 1); });
    auto listing = List(image);
    EXPECT_EQ(listing->byPath.count("gone/a.txt"), 0u);
    // Asserted before the lookup below, since operator[] on a missing path would insert a null
    // pointer and the test would then dereference it. The "$OrphanFiles" prefix in byPath goes
    // with entries whose parent is kNoFileId.
    ASSERT_EQ(listing->byPath.count("$OrphanFiles/a.txt"), 1u);
    EXPECT_EQ(listing->byPath["$OrphanFiles/a.txt"]->parent, kNoFileId);
    EXPECT_EQ(listing->byPath.count("gone/inner/c.bin"), 0u);

    // A live parent whose sequence moved on is a stranger too.
    image = Copy();
    PatchRecord(*image, RecordOfPath("nested"), [](std::uint8_t* r) { engine::StoreU16Le(r + 16, engine::ByteView(r, 32).LoadU16Le(16) + 1); });
    listing = List(image);
    // Only the topmost child of the renumbered folder is cut loose; the reference held by "a"
    // still carries the old sequence.
    EXPECT_EQ(listing->byPath.count("$OrphanFiles/a"), 1u);
    EXPECT_EQ(listing->byPath.count("nested/a"), 0u);
}

TEST_F(NtfsDamage, ARecordWithoutNamesIsListedByNumber) {
    auto image = Copy();
    const std::uint32_t record = RecordOfPath("data.bin");
    // FindAttribute gives 0 when nothing is left, which can't be a real position because the
    // record header is there. Each $FILE_NAME is given another type and not cut out, so lengths
    // and offsets stay valid and the $DATA behind it can still be reached.
    PatchRecord(*image, record, [&](std::uint8_t* r) {
        while (const std::uint32_t at = FindAttribute(r, RecordSize(*image), 0x30)) engine::StoreU32Le(r + at, 0x100);
    });
    auto listing = List(image);
    // The number is written in decimal, and the size and data of the file are unaffected by the
    // missing name.
    const std::string name = "$OrphanFiles/mft_record_" + std::to_string(record);
    ASSERT_EQ(listing->byPath.count(name), 1u);
    EXPECT_EQ(listing->byPath[name]->size, 200000u);
    EXPECT_EQ(listing->byPath[name]->parent, kNoFileId);
    EXPECT_EQ(listing->byPath.count("data.bin"), 0u);
}

// The offset of the end marker, where a new attribute goes.
std::uint32_t EndOfAttributes(const std::uint8_t* record, std::uint32_t size) {
    const engine::ByteView view(record, size);
    // Offset 20 of the record header says where the first attribute begins. Each step then adds
    // the length stored at +4 of the attribute, so call this while the attribute lengths are still
    // intact.
    std::uint32_t at = view.LoadU16Le(20);
    while (at + 8 <= size && view.LoadU32Le(at) != 0xFFFFFFFF) at += view.LoadU32Le(at + 4);
    return at;
}

// Adds a copy of the record's first $FILE_NAME with another name and namespace.
void AddName(std::uint8_t* record, std::uint32_t size, const std::u16string& name, std::uint8_t nameSpace) {
    const std::uint32_t original = FindAttribute(record, size, 0x30);
    const std::uint32_t end = EndOfAttributes(record, size);
    // In a resident attribute, +20 holds the offset of the value from the start of the attribute,
    // which is 24 when the attribute has no name.
    const std::uint32_t valueOffset = engine::ByteView(record + original, 24).LoadU16Le(20);
    // Takes the attribute header and the 66 fixed bytes of the value, which end just before the
    // name. The parent reference comes along, so the new name lands in the same folder.
    std::vector<std::uint8_t> attribute(record + original, record + original + valueOffset + 66);
    for (char16_t c : name) {
        attribute.push_back(static_cast<std::uint8_t>(c));
        attribute.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    // Attributes are aligned to 8 bytes. For DATA~1.BIN with a value offset of 24: 24 + 66 + 20 =
    // 110, padded to 112. The attribute length below is then 112, while the value length stays at
    // the unpadded 66 + 20 = 86.
    attribute.resize((attribute.size() + 7) & ~std::size_t{7}, 0);
    engine::StoreU32Le(attribute.data() + 4, static_cast<std::uint32_t>(attribute.size()));
    engine::StoreU32Le(attribute.data() + 16, static_cast<std::uint32_t>(66 + 2 * name.size()));
    // Byte 64 of the value counts UTF-16 units, not bytes, and byte 65 is the namespace.
    attribute[valueOffset + 64] = static_cast<std::uint8_t>(name.size());
    attribute[valueOffset + 65] = nameSpace;
    // Leaves 8 bytes for the end marker. The check comes before the first write, so a name that
    // does not fit leaves the record as it was. The failure returns from this function only; the
    // caller goes on.
    ASSERT_LE(end + attribute.size() + 8, size);
    std::copy(attribute.begin(), attribute.end(), record + end);
    engine::StoreU32Le(record + end + attribute.size(), 0xFFFFFFFF);
    // The used size at +24 of the record includes the 8 bytes of the end marker. An end at 400 and
    // an attribute of 112 bytes give 520.
    engine::StoreU32Le(record + 24, end + static_cast<std::uint32_t>(attribute.size()) + 8);
}

// Changes the namespace byte alone; the name and its length stay as they were.
void SetFirstNamespace(std::uint8_t* record, std::uint32_t size, std::uint8_t nameSpace) {
    const std::uint32_t at = FindAttribute(record, size, 0x30);
    record[at + engine::ByteView(record + at, 24).LoadU16Le(20) + 65] = nameSpace;
}

TEST_F(NtfsDamage, AShortNameBesideALongOneIsNoEntryOfItsOwn) {
    auto image = Copy();
    const std::uint32_t size = RecordSize(*image);
    PatchRecord(*image, RecordOfPath("data.bin"), [&](std::uint8_t* r) {
        // A short name belongs beside a Win32 one, so the long name is marked as such first.
        // AddName copies the attribute but sets its own namespace, so the copy is not affected.
        SetFirstNamespace(r, size, FileNamespace::kWin32);
        AddName(r, size, u"DATA~1.BIN", FileNamespace::kDos);
    });
    PatchRecord(*image, RecordOfPath("readme.txt"), [&](std::uint8_t* r) { SetFirstNamespace(r, size, FileNamespace::kDos); });
    auto listing = List(image);
    EXPECT_EQ(listing->byPath.count("data.bin"), 1u);
    EXPECT_EQ(listing->byPath.count("DATA~1.BIN"), 0u);
    EXPECT_EQ(listing->byPath.count("readme.txt"), 1u);  // a DOS name alone still names the file
    EXPECT_EQ(listing->sink.entries.size(), Entries());
}

TEST_F(NtfsDamage, ChildrenBeforeTheirParentsArePlacedAtTheEnd) {
    auto image = Copy();
    const std::uint32_t size = RecordSize(*image);
    const FileId bigdir = IdOfPath("bigdir");
    // The test is only meaningful if the child has the lower record number and is met before its
    // new parent.
    ASSERT_LT(RecordOfPath("readme.txt"), RecordOf(bigdir));
    auto setParent = [&](std::uint32_t record, std::uint64_t parent) {
        PatchRecord(*image, record, [&](std::uint8_t* r) {
            const std::uint32_t at = FindAttribute(r, size, 0x30);
            // The first 8 bytes of the $FILE_NAME value are the parent reference: record number in
            // the low 48 bits, sequence in the high 16. Sequence 1 and record 70 make
            // 0x0001000000000046.
            engine::StoreU64Le(r + at + engine::ByteView(r + at, 24).LoadU16Le(20), parent);
        });
    };
    setParent(RecordOfPath("readme.txt"), (std::uint64_t{SequenceOf(bigdir)} << 48) | RecordOf(bigdir));
    const std::uint32_t self = RecordOfPath("empty.dat");
    // A cycle of one: waiting for this parent can never end, so the entry has to be released as an
    // orphan and not lost.
    setParent(self, (std::uint64_t{1} << 48) | self);  // its own parent
    auto listing = List(image);
    EXPECT_EQ(listing->byPath.count("bigdir/readme.txt"), 1u);
    EXPECT_EQ(listing->byPath.count("$OrphanFiles/empty.dat"), 1u);
    EXPECT_EQ(listing->sink.entries.size(), Entries());
}

// Every parent an entry names is the root, no parent, or a folder handed over too.
std::vector<std::string> DanglingParents(const Listing& listing) {
    // Folders are collected in a pass of their own, so a parent handed over after its children is
    // not taken for a missing one. The whole id is compared, so a parent with another sequence
    // counts as dangling.
    std::set<FileId> folders;
    for (const auto& e : listing.sink.entries)
        if (e.isDirectory) folders.insert(e.id);
    std::vector<std::string> out;
    for (const auto& e : listing.sink.entries)
        if (e.parent != kNoFileId && e.parent != listing.volume->RootId() && folders.count(e.parent) == 0)
            out.push_back(platform::WideToUtf8(e.name));
    return out;
}

TEST_F(NtfsDamage, ChildrenOfAFolderThatWaitedForADroppedParentBecomeOrphans) {
    auto image = Copy();
    const std::uint32_t size = RecordSize(*image);
    const FileId bigdir = IdOfPath("bigdir");
    const std::uint32_t nested = RecordOfPath("nested");
    // Both orders matter: "nested" must have to wait for "bigdir", and "a" must arrive when
    // "nested" is already waiting.
    ASSERT_LT(nested, RecordOf(bigdir));
    ASSERT_GT(RecordOfPath("nested/a"), nested);
    // Captures image by reference, so after the later image = Copy() the same lambda patches the
    // new copy.
    auto setParent = [&](std::uint32_t record, std::uint64_t parent) {
        PatchRecord(*image, record, [&](std::uint8_t* r) {
            const std::uint32_t at = FindAttribute(r, size, 0x30);
            StoreU64Le(r + at + ByteView(r + at, 24).LoadU16Le(20), parent);
        });
    };
    // "bigdir" moves under $Extend (record 11), and "nested", read before it, into "bigdir":
    // both are then system folders, not listed; what "nested" holds must not hang from it.
    setParent(RecordOf(bigdir), (std::uint64_t{11} << 48) | 11);
    setParent(nested, (std::uint64_t{SequenceOf(bigdir)} << 48) | RecordOf(bigdir));
    auto listing = List(image);
    ASSERT_TRUE(listing->result.ok());
    EXPECT_EQ(listing->byPath.count("nested"), 0u);
    EXPECT_EQ(listing->byPath.count("bigdir"), 0u);
    const auto dangling = DanglingParents(*listing);
    // front() on an empty list is not reached: gtest evaluates the streamed message only when the
    // check fails.
    EXPECT_TRUE(dangling.empty()) << dangling.front();
    ASSERT_EQ(listing->byPath.count("$OrphanFiles/a"), 1u);
    EXPECT_EQ(listing->byPath["$OrphanFiles/a"]->parent, kNoFileId);
    // Only "a" loses its parent. Everything below it keeps its own, so the subtree moves as one
    // piece.
    EXPECT_EQ(listing->byPath.count("$OrphanFiles/a/b/c/deep.txt"), 1u);
    EXPECT_EQ(listing->byPath.count("$OrphanFiles/a/mid.bin"), 1u);

    // A folder that waits for a live parent read later is placed under it, children and all.
    image = Copy();
    setParent(nested, (std::uint64_t{SequenceOf(bigdir)} << 48) | RecordOf(bigdir));
    listing = List(image);
    EXPECT_EQ(listing->byPath.count("bigdir/nested/a/b/c/deep.txt"), 1u);
    EXPECT_TRUE(DanglingParents(*listing).empty());
    EXPECT_EQ(listing->sink.entries.size(), Entries());
}

// Three names are added but only one of them makes an entry: the DOS name belongs to a long one,
// and the repeated "data.bin" is already there. That gives Entries() + 1.
TEST_F(NtfsDamage, HardLinksInOneFolderAreEntriesOfTheirOwn) {
    auto image = Copy();
    const std::uint32_t size = RecordSize(*image);
    PatchRecord(*image, RecordOfPath("data.bin"), [&](std::uint8_t* r) {
        AddName(r, size, u"data link.bin", FileNamespace::kPosix);
        AddName(r, size, u"DATALI~1.BIN", FileNamespace::kDos);
        AddName(r, size, u"data.bin", FileNamespace::kPosix);  // the same name twice is one
    });
    auto listing = List(image);
    ASSERT_EQ(listing->byPath.count("data.bin"), 1u);
    ASSERT_EQ(listing->byPath.count("data link.bin"), 1u);
    // Both links lead to the same record, so they share one id and differ only in name.
    EXPECT_EQ(listing->byPath["data.bin"]->id, listing->byPath["data link.bin"]->id);
    EXPECT_EQ(listing->byPath.count("DATALI~1.BIN"), 0u);
    EXPECT_EQ(listing->sink.entries.size(), Entries() + 1);
}

TEST_F(NtfsDamage, EncryptedFilesAreHintedAndNotServed) {
    auto image = Copy();
    PatchRecord(*image, RecordOfPath("data.bin"), [&](std::uint8_t* r) {
        const std::uint32_t si = FindAttribute(r, RecordSize(*image), 0x10);
        // ByteView reads the value offset at +20 of the resident header; the file attribute flags
        // are 32 bytes into the $STANDARD_INFORMATION value.
        const std::uint32_t value = si + engine::ByteView(r + si, 24).LoadU16Le(20);
        // 0x4000 is the Windows flag for an encrypted file. It is ORed in so that the other flags
        // survive.
        engine::StoreU32Le(r + value + 32, engine::ByteView(r + value, 36).LoadU32Le(32) | 0x4000);
    });
    auto listing = List(image);
    ASSERT_EQ(listing->byPath.count("data.bin"), 1u);
    const FsEntry& e = *listing->byPath["data.bin"];
    EXPECT_EQ(e.hints & FsEntryHint::kEncrypted, FsEntryHint::kEncrypted);
    // The entry is still listed, but Open gives no source, because the stored bytes of an
    // encrypted file are ciphertext and not its content.
    EXPECT_FALSE(listing->volume->Open(e.id));
}

TEST_F(NtfsDamage, ExtentsAndDataAgreePastTheInitialisedSize) {
    auto image = Copy();
    // Deliberately not a multiple of 4096: 12 clusters end at 49152 and 13 at 53248, so the border
    // falls inside a cluster and the reader must split it there.
    constexpr std::uint64_t kInitialised = 50000;
    PatchRecord(*image, RecordOfPath("data.bin"), [&](std::uint8_t* r) {
        const std::uint32_t data = FindAttribute(r, RecordSize(*image), 0x80);
        // Only the initialised size at +56 is lowered; the data size at +48 still says 200000.
        // NTFS defines the bytes between the two as zero, whatever the clusters hold.
        engine::StoreU64Le(r + data + 56, kInitialised);
    });
    auto listing = List(image);
    const FileId id = listing->byPath.at("data.bin")->id;
    auto source = listing->volume->Open(id);
    ASSERT_TRUE(source);
    const auto bytes = ReadAll(*source);
    ASSERT_EQ(bytes.size(), 200000u);
    EXPECT_TRUE(std::all_of(bytes.begin() + kInitialised, bytes.end(), [](std::uint8_t b) { return b == 0; }));
    auto original = reference_->volume->Open(IdOfPath("data.bin"));
    const auto full = ReadAll(*original);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + kInitialised, full.begin()));

    const auto extents = listing->volume->Extents(id);
    ASSERT_FALSE(extents.empty());
    // The tail counts as sparse although clusters are allocated for it, so that nobody reads old
    // data from them.
    EXPECT_TRUE(extents.back().sparse);
    std::uint64_t total = 0;
    for (const auto& x : extents) total += x.length;
    // The extents end at the file size and not at the cluster border, which would be 49 * 4096 =
    // 200704.
    EXPECT_EQ(total, 200000u);
    // Rebuilds the file from the extents alone; both ways of reading have to give the same bytes.
    auto again = recover::MakeExtentSource(MemoryDevice(image, 512), extents, total);
    EXPECT_EQ(ReadAll(*again), bytes);
}

TEST_F(NtfsDamage, StaleAndMissingIdsGiveNothing) {
    NtfsVolume& volume = *reference_->volume;
    const FileId id = IdOfPath("data.bin");
    // The cast keeps the sequence in 16 bits, so 0xFFFF + 1 becomes 0.
    const FileId stale = MakeFileId(RecordOf(id), static_cast<std::uint16_t>(SequenceOf(id) + 1), 0);
    // Each id is wrong in one way: a newer sequence, no id, a third part of 9 where the file's id
    // may not have it, a folder, and a record number far past the end of $MFT.
    for (const FileId bad : {stale, kNoFileId, MakeFileId(RecordOf(id), SequenceOf(id), 9),
                             IdOfPath("nested"), MakeFileId(0xFFFFFFF0u, 1, 0)}) {
        EXPECT_FALSE(volume.Open(bad));
        EXPECT_TRUE(volume.Extents(bad).empty());
        EXPECT_EQ(volume.Assess(bad), Recoverability::Unknown);
    }
    // The good id still works after all the refused ones.
    EXPECT_TRUE(volume.Open(id));
}

TEST_F(NtfsDamage, CancelAndProgress) {
    Result result;
    auto volume = NtfsVolume::Open(MemoryDevice(pristine_, 512), result);
    ASSERT_TRUE(volume);
    CollectingSink sink;
    core::CancelToken cancelled;
    cancelled.Cancel();
    EXPECT_EQ(volume->Enumerate(sink, cancelled, {}), Result::Cancelled());
    // Also makes it possible to reuse the sink: the counts at the end hold only if the cancelled
    // run handed over nothing.
    EXPECT_TRUE(sink.entries.empty());

    core::CancelToken cancel;
    std::vector<core::Progress> reports;
    ASSERT_TRUE(volume->Enumerate(sink, cancel, [&](const core::Progress& p) { reports.push_back(p); }).ok());
    ASSERT_FALSE(reports.empty());
    // Compared exactly: the last report has to be 1.0 itself, and its item count covers all
    // records, not just those that became entries.
    EXPECT_EQ(reports.back().fraction, 1.0);
    EXPECT_EQ(reports.back().itemsDone, volume->RecordCount());
    // A single OnEntries call over both runs, so the cancelled one did not deliver even an empty
    // batch.
    EXPECT_EQ(sink.batches, 1u);
    EXPECT_EQ(sink.entries.size(), Entries());
}

// The catalogue asks verdicts and extents of deleted files from inside OnEntries.
class AskingSink final : public IFsEntrySink {
public:
    // Keeps only a reference: the volume must outlive the sink and is the same one that is
    // enumerating while OnEntries asks it.
    explicit AskingSink(NtfsVolume& volume) : volume_(volume) {}
    void OnEntries(const std::vector<FsEntry>& batch) override {
        for (const auto& e : batch) {
            if (!e.deleted || e.isDirectory) continue;
            verdicts[e.id] = volume_.Assess(e.id);
            (void)volume_.Extents(e.id);
            // A file that does not open leaves no entry in sizes, so at() in the test throws in
            // that case.
            if (auto source = volume_.Open(e.id)) sizes[e.id] = source->Size();
        }
    }
    std::map<FileId, Recoverability> verdicts;
    std::map<FileId, std::uint64_t> sizes;

private:
    NtfsVolume& volume_;
};

TEST_F(NtfsDamage, QueriesFromInsideTheSinkAreAnswered) {
    Result result;
    // Not reference_->volume, whose enumeration is over: the queries must meet a volume that is
    // still in the middle of its own. The image is the same, so ids from the reference fit.
    auto volume = NtfsVolume::Open(MemoryDevice(pristine_, 512), result);
    ASSERT_TRUE(volume);
    AskingSink sink(*volume);
    core::CancelToken cancel;
    ASSERT_TRUE(volume->Enumerate(sink, cancel, {}).ok());
    EXPECT_EQ(sink.verdicts.at(IdOfPath("victim.bin")), Recoverability::Overwritten);
    EXPECT_EQ(sink.verdicts.at(IdOfPath("gone/b.bin")), Recoverability::Recoverable);
    EXPECT_EQ(sink.sizes.at(IdOfPath("gone/b.bin")), 40000u);
}

// A deleted file whose attribute list names many extension records full of 1-cluster sparse
// runs: what it means is one sparse stretch, and that is all it costs; the record is read and
// joined once for the verdict, the extents and the data asked one after the other.
TEST(NtfsHostile, ACraftedAttributeListCostsOnlyWhatItMeans) {
    const VolumeFixture& f = VolumeFixtures()[2];  // 4 KiB records: a resident list of 80 entries fits
    auto pristine = LoadImage(f);
    if (!pristine) VELMORA_SKIP_OR_FAIL("ntfs_c4k_s4k.img missing (tests/fixtures/gen/ntfs_volumes.sh)");
    // List's default device has the sector size of Main(), so this volume brings its own.
    auto reference = List(pristine, MemoryDevice(pristine, f.sectorSize));
    ASSERT_TRUE(reference->volume);
    const FileId victimId = reference->byPath.at("gone/b.bin")->id;
    const FileId parentId = reference->byPath.at("gone")->id;
    const std::uint32_t victim = RecordOf(victimId);
    const std::uint16_t sequence = SequenceOf(victimId);
    auto image = std::make_shared<Image>(*pristine);
    const std::uint32_t size = RecordSize(*image);
    const std::uint64_t clusterSize = reference->volume->Info().clusterSize;

    constexpr std::uint32_t kExtensions = 80;
    const std::uint64_t basePart = 400;                // sparse runs in the base record
    // With 4096-byte records this is (4096 - 200) / 2 = 1948 runs per extension, the 200 bytes
    // being left for headers. Together with the base record that makes 400 + 80 * 1948 = 156240
    // clusters.
    const std::uint64_t perExtension = (size - 200) / 2;  // two bytes each: header 0x01, length 1
    std::vector<std::uint32_t> extensions;
    // Overwrites whatever files own these records, sparing only the victim and its folder. That is
    // why the final listing is checked for the one path and not for the number of entries.
    for (std::uint32_t r = 64; extensions.size() < kExtensions; ++r)
        if (r != victim && r != RecordOf(parentId)) extensions.push_back(r);
    const std::uint64_t clusters = basePart + kExtensions * perExtension;
    const auto sparseRuns = [](std::uint64_t count) {
        // In the run header the low half gives the size of the length field and the high half that
        // of the cluster offset. 0x01 therefore means one length byte and no offset, which is how
        // NTFS marks a sparse run.
        std::vector<std::uint8_t> runs;
        for (std::uint64_t i = 0; i < count; ++i) runs.insert(runs.end(), {0x01, 0x01});
        return runs;
    };
    RecordBuilder::NonResidentFields fields;
    fields.allocated = fields.dataSize = fields.initialized = clusters * clusterSize;
    std::vector<std::uint8_t> list;
    auto listEntry = [&](std::uint32_t type, std::uint64_t startVcn, std::uint64_t reference) {
        std::vector<std::uint8_t> e(32, 0);
        StoreU32Le(e.data(), type);
        StoreU16Le(e.data() + 4, 32);
        // The offset of the name within the entry. There is no name, but the fixed part ends at
        // 26; the entry is then padded to 32 bytes.
        e[7] = 26;
        StoreU64Le(e.data() + 8, startVcn);
        StoreU64Le(e.data() + 16, reference);
        list.insert(list.end(), e.begin(), e.end());
    };
    const std::uint64_t self = (std::uint64_t{sequence} << 48) | victim;
    // The list also names what stays in the base record itself, in order of type and then of
    // starting cluster. Its 83 entries take 83 * 32 = 2656 bytes, which still leaves room for the
    // 800 bytes of base runs.
    listEntry(0x10, 0, self);
    listEntry(0x30, 0, self);
    listEntry(0x80, 0, self);
    for (std::uint32_t i = 0; i < kExtensions; ++i) {
        const std::uint64_t start = basePart + i * perExtension;
        // The sequence 1 in the upper bits has to match the one the extension record is built with
        // just below.
        listEntry(0x80, start, (std::uint64_t{1} << 48) | extensions[i]);
        RecordBuilder::NonResidentFields piece;
        // The pieces continue each other without a gap: the base covers 0 to 399, the first
        // extension 400 to 2347, the second starts at 2348. The sizes are left alone, since NTFS
        // keeps them in the piece that starts at cluster 0.
        piece.startVcn = start;
        piece.lastVcn = start + perExtension - 1;
        const auto bytes = RecordBuilder(size, 1, 1).BaseReference(self).NonResident(0x80, u"", piece, sparseRuns(perExtension)).Build();
        std::copy(bytes.begin(), bytes.end(), image->begin() + static_cast<std::ptrdiff_t>(RecordOffset(*image, extensions[i])));
    }
    fields.lastVcn = basePart - 1;
    const std::uint64_t parentReference = (std::uint64_t{SequenceOf(parentId)} << 48) | RecordOf(parentId);
    // Called twice with the same list and runs; only the sizes differ, so the two results show
    // what the sizes alone do.
    const auto writeBase = [&](const RecordBuilder::NonResidentFields& data) {
        const auto base = RecordBuilder(size, 0, sequence)
                              .StandardInformation(1, 2, 0x20)
                              .Resident(0x20, u"", list)
                              .FileName(parentReference, u"b.bin", FileNamespace::kPosix)
                              .NonResident(0x80, u"", data, sparseRuns(basePart))
                              .Build();
        std::copy(base.begin(), base.end(), image->begin() + static_cast<std::ptrdiff_t>(RecordOffset(*image, victim)));
    };
    // Sizes that claim fewer clusters than the runs name cut them.
    RecordBuilder::NonResidentFields small = fields;
    small.allocated = small.dataSize = small.initialized = 10 * clusterSize;
    writeBase(small);
    Result result;
    MftRecord record;
    auto volume = NtfsVolume::Open(MemoryDevice(image, f.sectorSize), result);
    ASSERT_TRUE(volume);
    ASSERT_TRUE(volume->LoadRecord(victim, record));
    ASSERT_EQ(record.streams.size(), 1u);
    // All the one-cluster runs must have been merged into one; keeping them apart would cost
    // memory for each.
    ASSERT_EQ(record.streams[0].runs.size(), 1u);
    EXPECT_EQ(record.streams[0].runs[0], (DataRun{0, 10, 0, true}));

    writeBase(fields);
    auto device = MemoryDevice(image, f.sectorSize);
    // Opened anew after the record was rewritten, so that nothing held from the smaller version
    // can answer.
    volume = NtfsVolume::Open(device, result);
    ASSERT_TRUE(volume);
    ASSERT_TRUE(volume->LoadRecord(victim, record));
    ASSERT_EQ(record.streams.size(), 1u);
    ASSERT_EQ(record.streams[0].runs.size(), 1u);
    EXPECT_EQ(record.streams[0].runs[0], (DataRun{0, clusters, 0, true}));

    // Nothing stored, nothing taken; but the size claims more than the whole volume, and is held
    // to it.
    const std::uint64_t volumeBytes = volume->Info().clusterCount * clusterSize;
    // Makes sure the claimed size really is larger than the volume; otherwise the limit below
    // would not be tested.
    ASSERT_LT(volumeBytes, clusters * clusterSize);
    device->ClearCalls();
    EXPECT_EQ(volume->Assess(victimId), Recoverability::Partial);
    // The verdict comes first and has to pay for the reads. The calls are then cleared, so the
    // last check sees only what Extents and Open cause, which must be nothing. Changing the order
    // of these queries would break the test.
    EXPECT_FALSE(device->Calls().empty());
    device->ClearCalls();
    // One sparse extent from offset 0, cut to the size of the volume.
    EXPECT_EQ(volume->Extents(victimId), (std::vector<FileExtent>{{0, volumeBytes, 1}}));
    auto source = volume->Open(victimId);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->Size(), volumeBytes);
    EXPECT_TRUE(device->Calls().empty()) << device->Calls().size() << " reads to answer again";

    auto listing = List(image, device);
    ASSERT_TRUE(listing->result.ok());
    ASSERT_EQ(listing->byPath.count("gone/b.bin"), 1u);
}

// Records with bytes changed at random: whatever comes out, nothing crashes, hangs or throws,
// and every id handed over can be asked about.
TEST_F(NtfsDamage, CorruptRecordsNeverBreakTheReader) {
    const std::uint32_t size = RecordSize(*pristine_);
    // The fixed seed makes a failure repeatable. Plain remainders are used because the output of
    // mt19937 is the same in every standard library, while that of the distributions is not.
    std::mt19937 random(1234);
    for (int round = 0; round < 12; ++round) {
        auto image = Copy();
        for (std::uint32_t record = 0; record < 160; ++record) {
            const std::uint64_t offset = RecordOffset(*image, record);
            // RecordOffset answers 0 for a record it cannot place, and writing there would hit the
            // boot sector instead of a record.
            if (offset == 0) continue;
            // Between 1 and 12 bytes per record. A random value may equal the old one, so a record
            // can also come through unchanged.
            const int flips = 1 + static_cast<int>(random() % 12);
            for (int i = 0; i < flips; ++i)
                (*image)[offset + random() % size] = static_cast<std::uint8_t>(random());
        }
        auto listing = List(image);
        // Record 0 is among those changed, so a volume that does not open is an acceptable
        // outcome. One that does open must enumerate without an error.
        if (!listing->volume) continue;
        EXPECT_TRUE(listing->result.ok());
        for (const auto& e : listing->sink.entries) {
            if (auto source = listing->volume->Open(e.id)) {
                // A damaged record can claim a huge size, so only the first 4096 bytes are asked
                // for, however large the source says it is.
                std::vector<std::uint8_t> buffer(4096);
                (void)source->ReadAt(0, buffer.data(), buffer.size());
            }
            (void)listing->volume->Extents(e.id);
            (void)listing->volume->Assess(e.id);
        }
        Bitmap bits;
        (void)listing->volume->AllocationBitmap(bits);
    }
}

}  // namespace
}  // namespace velmora::engine::fs::ntfs::test
