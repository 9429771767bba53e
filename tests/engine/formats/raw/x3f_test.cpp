// X3F module: the file ends after the pointer that follows its section directory; a "SECd" inside
// the image data does not end it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/image/picture_probe.h"

namespace velmora::test {
namespace x3f_test {

using engine::carve::FeedResult::kComplete;

// Builds X3F files in memory and checks that each ends right after the pointer behind its section
// directory, which must hold the directory's own offset. X3fFile() joins Header(), random image
// data and Directory(), and the tests vary the version, an entry's type or the pointer. A
// directory that fails these checks, or a file cut short, must give length 0.
const engine::carve::IFormatModule& X3f() { return *ModuleNamed("x3f"); }

// The minor number is stored before the major one, the reverse of the parameter order: 2.3 becomes
// the bytes 03 00 02 00 at offset 4.
Bytes Header(std::uint16_t major, std::uint16_t minor, std::uint32_t rotation = 0) {
    Bytes b = B("FOVb");
    b.resize(40, 0);
    U16(b, 4, minor);
    U16(b, 6, major);
    U32(b, 28, 2640);
    U32(b, 32, 1760);
    U32(b, 36, rotation);
    return b;
}

// `type` must be at most four characters, as it is copied into the last 4 bytes of a 12-byte
// entry.
struct Section {
    std::uint32_t offset;
    std::uint32_t length;
    std::string type;
};

// The directory at `at` with its trailing pointer (`pointerDelta` added to it).
Bytes Directory(std::uint32_t at, const std::vector<Section>& sections, std::int32_t pointerDelta = 0) {
    // Two sections give 12 bytes of head, 24 of entries and 4 of pointer, 40 in all.
    Bytes d = B("SECd");
    d.resize(12, 0);
    U32(d, 4, 0x00020000);
    U32(d, 8, static_cast<std::uint32_t>(sections.size()));
    for (const Section& s : sections) {
        Bytes e(12, 0);
        U32(e, 0, s.offset);
        U32(e, 4, s.length);
        std::copy(s.type.begin(), s.type.end(), e.begin() + 8);
        d = Cat(d, e);
    }
    Bytes pointer(4, 0);
    U32(pointer, 0, static_cast<std::uint32_t>(at + pointerDelta));
    return Cat(d, pointer);
}

// Header, sections of image data (with a false "SECd" of count 0 in it), then the directory.
Bytes X3fFile(std::uint16_t major, const std::string& secondType = "IMA2", std::int32_t pointerDelta = 0) {
    Bytes b = Header(major, 1);
    Bytes data = Random(70000, 9);
    // The count of 12 copies the NULs as well, giving a complete but empty directory head at file
    // offset 1040.
    std::copy_n("SECd\0\0\0\0\0\0\0\0", 12, data.begin() + 1000);
    b = Cat(b, data);
    const std::uint32_t at = static_cast<std::uint32_t>(b.size());
    // The sections leave no gap: 40 + 30,000 = 30,040, and 40,000 more reach the directory at
    // 70,040. The whole file is 70,080 bytes.
    return Cat(b, Directory(at, {{40, 30000, "PROP"}, {30040, 40000, secondType}}, pointerDelta));
}

TEST(X3fHeader, Versions) {
    struct Case {
        const char* what;
        Bytes bytes;
        int score;
    };
    const std::vector<Case> cases = {
        {"2.3", Header(2, 3), 90},         {"4.1", Header(4, 1), 85},   {"5.0", Header(5, 0), 0},
        {"3.10", Header(3, 10), 0},        {"rotation 45", Header(2, 1, 45), 0},
        {"rotation 270", Header(3, 0, 270), 90},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch match;
        const bool accepted = X3f().CheckHeader(c.bytes.data(), c.bytes.size(), match);
        EXPECT_EQ(accepted ? match.score : 0, c.score) << c.what;
    }
}

TEST(X3fParser, EndsAfterTheDirectoryPointer) {
    for (const std::uint16_t major : {2, 4}) {
        const Bytes file = X3fFile(major);
        const Bytes bytes = Cat(file, Random(500, 3));
        const ParseOutcome out = ParseWhole(X3f(), bytes, 0);
        EXPECT_EQ(out.result, kComplete) << major;
        EXPECT_EQ(out.length, file.size()) << major;
        EXPECT_EQ(out.parser->DeclaredSize(), file.size());
        EXPECT_EQ(SplitMismatch(X3f(), bytes), "") << major;
    }
    struct Skipped {
        const char* what;
        Bytes file;
    };
    // Each file breaks one rule only: the pointer says 70,041 instead of 70,040, or the second
    // entry has another type.
    for (const Skipped& s : {Skipped{"pointer one byte off", X3fFile(2, "IMA2", 1)},
                             Skipped{"a JPEG entry", X3fFile(2, "JPEG")}}) {
        const ParseOutcome out = ParseWhole(X3f(), Cat(s.file, Bytes(100, 0)), 0);
        EXPECT_EQ(out.result, 0) << s.what;
        EXPECT_EQ(out.length, 0u) << s.what;
    }
    // Cut before the directory: nothing kept.
    const Bytes file = X3fFile(2);
    // Dropping one byte leaves three of the pointer's four, so even a whole directory isn't enough
    // to end the file.
    EXPECT_EQ(ParseWhole(X3f(), Bytes(file.begin(), file.end() - 1), 0).length, 0u);
}

}  // namespace
}  // namespace velmora::test
