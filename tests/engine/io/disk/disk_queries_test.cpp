// The disk queries against a scripted driver: each control call gets the next prepared answer,
// and the calls made (code, property, buffer size) are kept to check the retry rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/io/disk/disk_enumeration.h"
#include "engine/io/disk/disk_properties.h"
#include "engine/io/disk/volume_paths.h"

namespace velmora::engine::io {
namespace disk_queries_test {

using engine::StoreU32Le;
using engine::StoreU64Le;

// A nonzero status may still carry bytes, as a driver does when it reports the needed count
// together with a "too small" error.
struct Answer {
    std::uint32_t status = 0;
    std::vector<std::uint8_t> bytes;  // copied into the caller's buffer as far as it fits
    std::int64_t returned = -1;       // -1: the bytes copied
};

// The property keeps 0xFFFFFFFF when the call passed fewer than four input bytes, so a missing
// request cannot be mistaken for property 0.
struct Call {
    std::uint32_t code = 0;
    std::uint32_t property = 0xFFFFFFFF;
    std::uint32_t outBytes = 0;
};

// Answers are used up strictly in order, whatever code or property is asked for, so a test's list
// must follow the order in which the tested function makes its calls.
class ScriptedDriver {
public:
    explicit ScriptedDriver(std::vector<Answer> answers) : answers_(std::move(answers)) {}

    // The returned function holds a pointer to this driver, so the driver must stay alive and in
    // place for as long as the function is used.
    [[nodiscard]] DeviceControlFn Fn() {
        return [this](std::uint32_t code, const void* in, std::uint32_t inBytes, void* out, std::uint32_t outBytes,
                      std::uint32_t* returned) -> std::uint32_t {
            Call call{code, 0xFFFFFFFF, outBytes};
            if (in != nullptr && inBytes >= 4) std::memcpy(&call.property, in, 4);
            // Recorded before the script is checked, so calls() also counts calls made after the
            // answers have run out.
            calls_.push_back(call);
            if (next_ >= answers_.size()) return 1;  // ERROR_INVALID_FUNCTION
            const Answer& answer = answers_[next_++];
            // A buffer smaller than the answer gets only its beginning, which is what makes the
            // callers ask again with a larger one.
            const std::size_t copied = std::min<std::size_t>(answer.bytes.size(), outBytes);
            if (copied != 0) std::memcpy(out, answer.bytes.data(), copied);
            // On failure the caller's count is left untouched. On success a scripted count may
            // differ from the bytes copied, which is how the tests fake a short answer.
            if (answer.status == 0 && returned != nullptr) {
                *returned = answer.returned < 0 ? static_cast<std::uint32_t>(copied)
                                                : static_cast<std::uint32_t>(answer.returned);
            }
            return answer.status;
        };
    }
    [[nodiscard]] const std::vector<Call>& calls() const { return calls_; }

private:
    std::vector<Answer> answers_;
    std::vector<Call> calls_;
    std::size_t next_ = 0;
};

// Builds 64 bytes with the claimed size at 4, the offsets of the vendor and product strings at 12
// and 16, and the bus type at 28. The claimed size is independent of the 64 bytes present, so a
// test can announce a larger descriptor without building it.
std::vector<std::uint8_t> DeviceDescriptor(std::uint32_t sizeField, std::uint32_t busType) {
    std::vector<std::uint8_t> d(64, 0);
    const char vendor[] = "ACME";
    const char product[] = "Fast SSD";
    // sizeof includes the terminating zero: the vendor takes bytes 40 to 44 and so ends before the
    // product begins at 48.
    std::memcpy(d.data() + 40, vendor, sizeof(vendor));
    std::memcpy(d.data() + 48, product, sizeof(product));
    StoreU32Le(d.data() + 4, sizeField);
    StoreU32Le(d.data() + 12, 40);
    StoreU32Le(d.data() + 16, 48);
    StoreU32Le(d.data() + 28, busType);
    return d;
}

// The logical sector size lies at 16 and the physical one at 20.
std::vector<std::uint8_t> Alignment(std::uint32_t logical, std::uint32_t physical) {
    std::vector<std::uint8_t> a(28, 0);
    StoreU32Le(a.data() + 16, logical);
    StoreU32Le(a.data() + 20, physical);
    return a;
}

// The flag is the single byte at 8, after two 32-bit fields left at zero.
std::vector<std::uint8_t> Flag(bool on) {
    std::vector<std::uint8_t> f(12, 0);
    f[8] = on ? 1 : 0;
    return f;
}

// Vendor and product are joined with one space, and bus type 7 is read as USB. The recorded
// properties pin the order of the queries: descriptor, alignment, trim.
TEST(DiskQueries, PropertiesFromThreeQueries) {
    ScriptedDriver driver({{0, DeviceDescriptor(64, 7)}, {0, Alignment(512, 4096)}, {0, Flag(true)}});
    const DiskProperties props = QueryDiskProperties(driver.Fn());
    EXPECT_EQ(props.valid, 1);
    EXPECT_EQ(props.model, L"ACME Fast SSD");
    EXPECT_EQ(props.busKind, BusKind::Usb);
    EXPECT_EQ(props.logicalSectorSize, 512u);
    EXPECT_EQ(props.physicalSectorSize, 4096u);
    EXPECT_EQ(props.trim, 1);
    ASSERT_EQ(driver.calls().size(), 3u);
    EXPECT_EQ(driver.calls()[0].property, kStorageDeviceProperty);
    EXPECT_EQ(driver.calls()[1].property, kStorageAccessAlignmentProperty);
    EXPECT_EQ(driver.calls()[2].property, kStorageTrimProperty);
}

// A refused query leaves its own fields at their defaults and does not stop the later ones: the
// third answer is still fetched and sets trim to 0.
TEST(DiskQueries, RefusedQueriesAreSkippedOneByOne) {
    ScriptedDriver driver({{1, {}}, {50, {}}, {0, Flag(false)}});
    const DiskProperties props = QueryDiskProperties(driver.Fn());
    EXPECT_EQ(props.valid, 0);
    EXPECT_EQ(props.model, L"");
    EXPECT_EQ(props.busKind, BusKind::Unknown);
    EXPECT_EQ(props.logicalSectorSize, 0u);
    EXPECT_EQ(props.trim, 0);
}

// The first call offers 1024 bytes. The descriptor claims 2000, so a second call is made with a
// buffer of exactly that size.
TEST(DiskQueries, LargeDescriptorAskedAgainWithItsSize) {
    ScriptedDriver driver({{0, DeviceDescriptor(2000, 17)}, {0, DeviceDescriptor(2000, 17)}});
    std::vector<std::uint8_t> buffer;
    std::uint32_t returned = 0;
    ASSERT_TRUE(QueryStorageProperty(driver.Fn(), kStorageDeviceProperty, buffer, returned));
    ASSERT_EQ(driver.calls().size(), 2u);
    EXPECT_EQ(driver.calls()[0].outBytes, 1024u);
    EXPECT_EQ(driver.calls()[1].outBytes, 2000u);
    EXPECT_EQ(buffer.size(), 2000u);

    ScriptedDriver huge({{0, DeviceDescriptor(70000, 17)}});
    ASSERT_TRUE(QueryStorageProperty(huge.Fn(), kStorageDeviceProperty, buffer, returned));
    EXPECT_EQ(huge.calls().size(), 1u);  // over 64 KiB: the first 1024 bytes serve
    EXPECT_EQ(buffer.size(), 1024u);

    ScriptedDriver failing(std::vector<Answer>{{31, {}}});
    EXPECT_FALSE(QueryStorageProperty(failing.Fn(), kStorageDeviceProperty, buffer, returned));
}

TEST(DiskQueries, GeometryThenLengthThenTheRightError) {
    // Sector size at 20 and disk size at 24, 32 bytes in all; a returned count of 31 is therefore
    // one byte too few.
    std::vector<std::uint8_t> geometry(32, 0);
    StoreU32Le(geometry.data() + 20, 4096);
    StoreU64Le(geometry.data() + 24, 1000000000);
    std::vector<std::uint8_t> length(8, 0);
    StoreU64Le(length.data(), 777 * 512);

    const struct {
        std::vector<Answer> answers;
        std::uint32_t status;
        std::uint64_t size;
        std::uint32_t bytesPerSector;
    } rows[] = {
        {{{0, geometry}}, 0, 1000000000, 4096},
        {{{0, geometry, 31}, {0, length}}, 0, 777 * 512, 0},  // short geometry: the length serves
        {{{1117, {}}, {0, length}}, 0, 777 * 512, 0},
        {{{1117, {}}, {21, {}}}, 1117, 0, 0},                  // both fail: the geometry error
        {{{0, geometry, 31}, {21, {}}}, 21, 0, 0},            // short geometry counts as 0: the length error
        {{{0, geometry, 31}, {0, length, 4}}, 13, 0, 0},      // short length is no success either
    };
    // The length query gives no sector size, so the rows it serves leave that at 0, even where the
    // short geometry's bytes held 4096.
    for (const auto& row : rows) {
        ScriptedDriver driver(row.answers);
        std::uint64_t size = 0;
        std::uint32_t bytesPerSector = 0;
        EXPECT_EQ(QueryDiskGeometry(driver.Fn(), size, bytesPerSector), row.status);
        // The outputs are compared only on success; after a failure the status alone is checked.
        if (row.status == 0) {
            EXPECT_EQ(size, row.size);
            EXPECT_EQ(bytesPerSector, row.bytesPerSector);
        }
    }
}

// The header's count and the number of entries really present are set apart, so that a test can
// make them disagree. Entries are 24 bytes each from offset 8: disk number, then start at 16 and
// length at 24. Entry i names disk i and starts at i + 1 MiB.
std::vector<std::uint8_t> Extents(std::uint32_t claimed, std::uint32_t present) {
    std::vector<std::uint8_t> e(ExtentsBufferBytes(present), 0);
    StoreU32Le(e.data(), claimed);
    for (std::uint32_t i = 0; i < present; ++i) {
        StoreU32Le(e.data() + 8 + 24 * i, i);
        StoreU64Le(e.data() + 16 + 24 * i, 1048576ull * (i + 1));
        StoreU64Le(e.data() + 24 + 24 * i, 4096);
    }
    return e;
}

TEST(DiskQueries, VolumeExtentsGrowAndStayInsideTheAnswer) {
    {
        // The first buffer has room for 9 extents. The refusal carries the count 20, and the
        // second buffer is sized for exactly that.
        ScriptedDriver driver({{234, Extents(20, 0)}, {0, Extents(20, 20)}});
        std::vector<DiskExtent> out;
        EXPECT_EQ(VolumeHandleExtents(driver.Fn(), out), 0u);
        EXPECT_EQ(out.size(), 20u);
        ASSERT_EQ(driver.calls().size(), 2u);
        EXPECT_EQ(driver.calls()[0].outBytes, ExtentsBufferBytes(9));
        EXPECT_EQ(driver.calls()[1].outBytes, ExtentsBufferBytes(20));
    }
    {
        // A driver that says "too small" without a count: the next buffer holds 64 extents.
        ScriptedDriver driver({{122, {}}, {0, Extents(1, 1)}});
        std::vector<DiskExtent> out;
        EXPECT_EQ(VolumeHandleExtents(driver.Fn(), out), 0u);
        EXPECT_EQ(driver.calls()[1].outBytes, ExtentsBufferBytes(64));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], (DiskExtent{0, 1048576, 4096}));
    }
    {
        // A count far larger than the bytes returned: only the entries present are read.
        ScriptedDriver driver({{0, Extents(0xFFFFFFFF, 2)}});
        std::vector<DiskExtent> out;
        EXPECT_EQ(VolumeHandleExtents(driver.Fn(), out), 0u);
        EXPECT_EQ(out.size(), 2u);
    }
    // Growth ends after four calls even if each refusal names a larger count, and a count of 5000
    // is given up at once without a second call. The output must stay empty in each case, so that
    // a caller cannot take part of an answer for the whole.
    const struct {
        std::vector<Answer> answers;
        std::uint32_t status;
        std::size_t calls;
    } failures[] = {
        {{{234, Extents(10, 0)}, {234, Extents(30, 0)}, {234, Extents(40, 0)}, {234, Extents(50, 0)}}, 234, 4},
        {{{234, Extents(5000, 0)}}, 234, 1},  // beyond 4096 extents
        {{{0, Extents(1, 0), 7}}, 13, 1},     // too short to hold the count
        {{{1, {}}}, 1, 1},
    };
    for (const auto& row : failures) {
        ScriptedDriver driver(row.answers);
        std::vector<DiskExtent> out;
        EXPECT_EQ(VolumeHandleExtents(driver.Fn(), out), row.status);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(driver.calls().size(), row.calls);
    }
}

TEST(DiskQueries, DriveLayoutGrowsFourfoldAtMostSixTimes) {
    // Only the first 32-bit word matters here: partition style 1 is reported as layout 3.
    std::vector<std::uint8_t> gpt(48, 0);
    StoreU32Le(gpt.data(), 1);
    // Both "too small" codes, 122 and 234, lead to another try with four times the buffer: 2496,
    // 9984, then 39936 bytes.
    ScriptedDriver growing({{122, {}}, {234, {}}, {0, gpt}});
    EXPECT_EQ(DriveLayoutStyle(growing.Fn()), 3);
    ASSERT_EQ(growing.calls().size(), 3u);
    EXPECT_EQ(growing.calls()[0].outBytes, 2496u);
    EXPECT_EQ(growing.calls()[1].outBytes, 2496u * 4);
    EXPECT_EQ(growing.calls()[2].outBytes, 2496u * 16);

    // Ten refusals are prepared but only six are used, so it is the limit on tries that ends the
    // loop, not the end of the script.
    ScriptedDriver endless(std::vector<Answer>(10, Answer{122, {}}));
    EXPECT_EQ(DriveLayoutStyle(endless.Fn()), 0);
    EXPECT_EQ(endless.calls().size(), 6u);

    ScriptedDriver refused(std::vector<Answer>{{1, {}}});
    EXPECT_EQ(DriveLayoutStyle(refused.Fn()), 0);
    // Three bytes do not cover the 32-bit style word, so the layout stays 0 although the call
    // succeeded.
    ScriptedDriver shortAnswer({{0, gpt, 3}});
    EXPECT_EQ(DriveLayoutStyle(shortAnswer.Fn()), 0);
}

}  // namespace
}  // namespace velmora::engine::io
