/*
 * Builds the raw byte answers of Windows storage queries by hand and checks how the parsers read
 * them. The parsers for binary answers take the buffer and, apart from it, the count of bytes the
 * driver returned; a field or entry beyond that count is treated as absent even where the buffer
 * still holds it. Sizes and counts claimed inside an answer are therefore tested with values far
 * too large. The bus and model tables cover the plain mappings that need no buffer.
 */
#include "engine/io/disk/storage_descriptors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::engine::io {
namespace storage_descriptors_test {

using engine::ByteView;
using engine::StoreU32Le;
using engine::StoreU64Le;

// A STORAGE_DEVICE_DESCRIPTOR as a disk driver returns it: the fixed part, then the id texts.
std::vector<std::uint8_t> DeviceDescriptor(const std::string& vendor, const std::string& product,
                                           const std::string& serial, std::uint32_t busType, std::uint8_t removable) {
    // The 40 zeroed bytes are the fixed part and the texts follow it, so the first text lands at
    // offset 40 and offset 0 stays free to mean "no text".
    std::vector<std::uint8_t> d(40, 0);
    auto place = [&d](const std::string& text) -> std::uint32_t {
        if (text.empty()) return 0;
        const auto at = static_cast<std::uint32_t>(d.size());
        d.insert(d.end(), text.begin(), text.end());
        d.push_back(0);
        return at;
    };
    // The call order fixes the offsets: "ACME", "ACME SSD 1TB" and a twelve-character serial land
    // at 40, 45 and 58, 71 bytes in all. The header is filled in afterwards, because appending can
    // move the buffer and the size at offset 4 must count the texts.
    const std::uint32_t v = place(vendor);
    const std::uint32_t p = place(product);
    const std::uint32_t s = place(serial);
    StoreU32Le(d.data(), 1);
    StoreU32Le(d.data() + 4, static_cast<std::uint32_t>(d.size()));
    d[10] = removable;
    StoreU32Le(d.data() + 12, v);
    StoreU32Le(d.data() + 16, p);
    StoreU32Le(d.data() + 24, s);
    StoreU32Le(d.data() + 28, busType);
    return d;
}

TEST(StorageBus, MapsEveryWindowsBusType) {
    // Only 14 and 15 raise the virtual flag here. Numbers without a kind of their own, such as 2,
    // 16 and 0xFFFFFFFF, give Other, while 0 gives Unknown.
    const struct {
        std::uint32_t windows;
        BusKind bus;
        bool isVirtual;
    } rows[] = {
        {0, BusKind::Unknown, false}, {1, BusKind::Scsi, false},   {2, BusKind::Other, false},
        {3, BusKind::Ata, false},     {7, BusKind::Usb, false},    {8, BusKind::Raid, false},
        {10, BusKind::Sas, false},    {11, BusKind::Sata, false},  {12, BusKind::Sd, false},
        {13, BusKind::Mmc, false},    {14, BusKind::Virtual, true}, {15, BusKind::Virtual, true},
        {16, BusKind::Other, false},  {17, BusKind::Nvme, false},  {0xFFFFFFFF, BusKind::Other, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(BusKindFromStorageBus(row.windows), row.bus) << row.windows;
        EXPECT_EQ(IsVirtualStorageBus(row.windows), row.isVirtual) << row.windows;
    }
}

TEST(StorageModel, JoinsVendorAndProduct) {
    // A product that already starts with the vendor, in either case, stands alone; otherwise the
    // two are joined by one space, and an empty side adds no space.
    const struct {
        const wchar_t* vendor;
        const wchar_t* product;
        const wchar_t* model;
    } rows[] = {
        {L"ACME", L"ACME SSD 1TB", L"ACME SSD 1TB"},
        {L"acme", L"ACME SSD", L"ACME SSD"},
        {L"ACME", L"Fast SSD", L"ACME Fast SSD"},
        {L"", L"Fast SSD", L"Fast SSD"},
        {L"ACME", L"", L"ACME"},
        {L"ACME", L"AC", L"ACME AC"},  // shorter than the vendor: not a repeat of it
        {L"", L"", L""},
    };
    for (const auto& row : rows) EXPECT_EQ(JoinModel(row.vendor, row.product), row.model) << row.vendor;
}

TEST(StorageDescriptor, StringsAreBoundedAndTrimmed) {
    std::vector<std::uint8_t> d(64, 0);
    const std::string padded = "  WD Blue \t";
    // The text fills bytes 40 to 50 and the zeros after it end it. A valid length of 44 leaves
    // just two spaces, W and D, hence "WD" below.
    std::copy(padded.begin(), padded.end(), d.begin() + 40);
    const ByteView view(d);
    EXPECT_EQ(DescriptorString(view, 64, 40), L"WD Blue");
    EXPECT_EQ(DescriptorString(view, 64, 0), L"");          // offset 0 means "no text"
    EXPECT_EQ(DescriptorString(view, 64, 64), L"");         // at the valid end
    EXPECT_EQ(DescriptorString(view, 44, 40), L"WD");       // cut at the valid length, no NUL needed
    EXPECT_EQ(DescriptorString(view, 1000, 63), L"");       // valid length beyond the buffer is clipped
    EXPECT_EQ(DescriptorString(view, 1000, 0xFFFFFFF0u), L"");
}

TEST(StorageDescriptor, ParsesARecordedAnswer) {
    const auto d = DeviceDescriptor("ACME", "ACME SSD 1TB", "  S3Z9NB0K  ", 17, 0);
    StorageDeviceFacts facts;
    ASSERT_TRUE(ParseStorageDeviceDescriptor(ByteView(d), static_cast<std::uint32_t>(d.size()), facts));
    EXPECT_EQ(facts.vendor, L"ACME");
    EXPECT_EQ(facts.product, L"ACME SSD 1TB");
    EXPECT_EQ(facts.serial, L"S3Z9NB0K");
    EXPECT_EQ(facts.busType, 17u);
    EXPECT_EQ(facts.removableMedia, 0);

    // The same facts object is parsed into again: the empty vendor must replace the "ACME" left
    // from the first answer. The claimed 4096 bytes exceed the 46 present, so the buffer's own
    // size is the limit.
    const auto usb = DeviceDescriptor("", "Stick", "", 7, 1);
    ASSERT_TRUE(ParseStorageDeviceDescriptor(ByteView(usb), 4096, facts));  // more claimed than there is
    EXPECT_EQ(facts.product, L"Stick");
    EXPECT_EQ(facts.vendor, L"");
    EXPECT_EQ(facts.removableMedia, 1);
}

TEST(StorageDescriptor, TextsPastTheReturnedBytesAreNotRead) {
    const auto d = DeviceDescriptor("ACME", "Product", "Serial", 11, 0);
    StorageDeviceFacts facts;
    // Only the fixed part came back: every offset now lies past the valid bytes.
    ASSERT_TRUE(ParseStorageDeviceDescriptor(ByteView(d), 40, facts));
    EXPECT_EQ(facts.vendor, L"");
    EXPECT_EQ(facts.product, L"");
    EXPECT_EQ(facts.busType, 11u);
    // The bus type occupies bytes 28 to 31, so 31 returned bytes cut it and the whole answer is
    // refused, unlike missing texts, which merely come out empty.
    EXPECT_FALSE(ParseStorageDeviceDescriptor(ByteView(d), 31, facts));
}

TEST(StorageDescriptor, RegrowsOnlyForSensibleSizes) {
    std::vector<std::uint8_t> d(1024, 0);
    // The size field sits at bytes 4 to 7, so it needs eight returned bytes. A result of 0 means
    // no second query: the bytes already there are used.
    const struct {
        std::uint32_t sizeField;
        std::uint32_t returned;
        std::uint32_t regrow;
    } rows[] = {
        {2000, 1024, 2000},   // larger than the buffer: ask again with that size
        {1024, 1024, 0},      // fits
        {65536, 1024, 65536}, // the limit itself
        {65537, 1024, 0},     // over 64 KiB: use the first 1024 bytes
        {2000, 7, 0},         // too short to hold the size field
    };
    for (const auto& row : rows) {
        StoreU32Le(d.data() + 4, row.sizeField);
        EXPECT_EQ(PropertyRegrowSize(ByteView(d), row.returned), row.regrow) << row.sizeField;
    }
}

TEST(StorageDescriptor, AlignmentTrimAndSeekPenalty) {
    std::vector<std::uint8_t> a(28, 0);
    StoreU32Le(a.data() + 16, 512);
    StoreU32Le(a.data() + 20, 4096);
    std::uint32_t logical = 0;
    std::uint32_t physical = 0;
    ASSERT_TRUE(ParseAccessAlignment(ByteView(a), 28, logical, physical));
    EXPECT_EQ(logical, 512u);
    EXPECT_EQ(physical, 4096u);
    // Both sector sizes end at byte 24, yet 27 bytes are refused: the answer must be complete at
    // 28.
    EXPECT_FALSE(ParseAccessAlignment(ByteView(a), 27, logical, physical));

    std::vector<std::uint8_t> flag(12, 0);
    // Starts as true so that the first check proves the parser wrote false rather than left the
    // variable alone.
    bool value = true;
    ASSERT_TRUE(ParseDescriptorFlag(ByteView(flag), 12, value));
    EXPECT_FALSE(value);
    flag[8] = 1;
    ASSERT_TRUE(ParseDescriptorFlag(ByteView(flag), 12, value));
    EXPECT_TRUE(value);
    EXPECT_FALSE(ParseDescriptorFlag(ByteView(flag), 11, value));
}

TEST(StorageDescriptor, GeometryAndLength) {
    std::vector<std::uint8_t> g(296, 0);
    StoreU32Le(g.data() + 20, 4096);
    StoreU64Le(g.data() + 24, 1000204886016ull);
    std::uint64_t size = 0;
    std::uint32_t bps = 0;
    // The disk size ends at byte 32, so 32 returned bytes suffice although the buffer is larger;
    // 31 would cut its last byte.
    ASSERT_TRUE(ParseDiskGeometryEx(ByteView(g), 32, size, bps));
    EXPECT_EQ(size, 1000204886016ull);
    EXPECT_EQ(bps, 4096u);
    size = 7;
    EXPECT_FALSE(ParseDiskGeometryEx(ByteView(g), 31, size, bps));
    EXPECT_EQ(size, 7u);  // untouched by a short answer

    std::vector<std::uint8_t> l(8, 0);
    StoreU64Le(l.data(), 123456789);
    ASSERT_TRUE(ParseLengthInfo(ByteView(l), 8, size));
    EXPECT_EQ(size, 123456789u);
    EXPECT_FALSE(ParseLengthInfo(ByteView(l), 7, size));
}

TEST(DriveLayout, StyleAndCountCheckedAgainstReturnedBytes) {
    // Pairs of the stored style number and the expected result; numbers past 2 give 0, the same
    // result as an answer too short for the field.
    const std::uint32_t styles[][2] = {{0, 2}, {1, 3}, {2, 1}, {3, 0}, {0xFFFFFFFF, 0}};
    std::vector<std::uint8_t> layout(kDriveLayoutHeaderBytes + 2 * kPartitionEntryBytes, 0);
    for (const auto& row : styles) {
        StoreU32Le(layout.data(), row[0]);
        EXPECT_EQ(ParseDriveLayoutStyle(ByteView(layout), 4), row[1]) << row[0];
    }
    EXPECT_EQ(ParseDriveLayoutStyle(ByteView(layout), 3), 0);

    StoreU32Le(layout.data(), 1);
    StoreU32Le(layout.data() + 4, 1000000);  // a count far beyond the two entries present
    for (std::uint32_t i = 0; i < 2; ++i) {
        // Within an entry the offset is at 8, the length at 16 and the number at 24. The second
        // entry thus starts at 2 * 1048576 = 2097152 and has number 2.
        std::uint8_t* e = layout.data() + kDriveLayoutHeaderBytes + i * kPartitionEntryBytes;
        StoreU64Le(e + 8, (i + 1) * 1048576ull);
        StoreU64Le(e + 16, 4194304ull);
        StoreU32Le(e + 24, i + 1);
    }
    const auto parts = ParseDriveLayoutPartitions(ByteView(layout), static_cast<std::uint32_t>(layout.size()));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].offset, 2097152u);
    EXPECT_EQ(parts[1].length, 4194304u);
    EXPECT_EQ(parts[1].number, 2u);
    // One byte short of the second entry: only the first is read.
    EXPECT_EQ(ParseDriveLayoutPartitions(ByteView(layout), static_cast<std::uint32_t>(layout.size() - 1)).size(), 1u);
}

TEST(VolumeExtents, CountCheckedAgainstReturnedBytes) {
    // Extents start at byte 8 and take 24 bytes each: disk number, then offset at 8 and length at
    // 16 within the extent. The second one begins at 32 and ends at 56.
    std::vector<std::uint8_t> answer(ExtentsBufferBytes(2), 0);
    StoreU32Le(answer.data(), 2);
    StoreU32Le(answer.data() + 8, 1);
    StoreU64Le(answer.data() + 16, 1048576);
    StoreU64Le(answer.data() + 24, 1 << 30);
    StoreU32Le(answer.data() + 32, 3);
    StoreU64Le(answer.data() + 40, 0);
    StoreU64Le(answer.data() + 48, 512);
    const auto extents = ParseVolumeDiskExtents(ByteView(answer), static_cast<std::uint32_t>(answer.size()));
    ASSERT_EQ(extents.size(), 2u);
    EXPECT_EQ(extents[0], (DiskExtent{1, 1048576, 1u << 30}));
    EXPECT_EQ(extents[1], (DiskExtent{3, 0, 512}));

    StoreU32Le(answer.data(), 0xFFFFFFFF);  // claims four billion extents
    EXPECT_EQ(ParseVolumeDiskExtents(ByteView(answer), static_cast<std::uint32_t>(answer.size())).size(), 2u);
    // With 23 of the second extent's 24 bytes returned, that extent is dropped whole, not read in
    // part.
    EXPECT_EQ(ParseVolumeDiskExtents(ByteView(answer), ExtentsBufferBytes(1) + 23).size(), 1u);
    EXPECT_TRUE(ParseVolumeDiskExtents(ByteView(answer), 7).empty());
    // This gives the count as claimed, not limited to the extents present, and needs only the four
    // bytes that hold it.
    EXPECT_EQ(ClaimedExtentCount(ByteView(answer), 4), 0xFFFFFFFFu);
    EXPECT_EQ(ClaimedExtentCount(ByteView(answer), 3), 0u);
}

}  // namespace
}  // namespace velmora::engine::io
