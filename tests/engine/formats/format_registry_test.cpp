// The registry as the program sees it: only this library's real modules are linked here, so the
// list shows that every registration survived the static library.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "engine/carve/format_registry.h"

namespace velmora::engine::carve {
namespace format_registry_test {

// Tests the list of carving format modules and the lookups built on it, in which an id is a
// one-based place in the name-sorted list and 0 means no format. Most of the work is in tables: a
// row's name becomes an id, the id becomes a module, and the module's descriptor is compared with
// the row field by field. A changed limit, signature or extension in a module therefore has to be
// changed in its row as well. NamedModule carries nothing but a name, so the ordering function can
// be tried on any name without registering a module.
class NamedModule final : public IFormatModule {
public:
    // Only the name is set; the other descriptor fields keep their defaults, so this object is of
    // use for comparing names and nothing more.
    explicit NamedModule(std::string name) { d_.name = std::move(name); }
    const FormatDescriptor& Descriptor() const override { return d_; }
    // No test offers data to this class, so it accepts no header and makes no parser.
    bool CheckHeader(const std::uint8_t*, std::uint64_t, HeaderMatch&) const override { return false; }
    std::unique_ptr<IFormatParser> CreateParser(const HeaderMatch&) const override { return nullptr; }

private:
    // Held by value because Descriptor() hands out a reference, which stays valid as long as the
    // module lives.
    FormatDescriptor d_;
};

TEST(CarveRegistry, ListsTheRegisteredModulesByName) {
    std::vector<std::string> names;
    // Copied in list order, so names[i] belongs to the id i + 1.
    for (const IFormatModule* m : FormatModules()) names.push_back(m->Descriptor().name);
    // Other format families register beside these four: check the order and the ids, not the list.
    for (const char* name : {"bmp", "gz", "jpg", "png"}) {
        const std::uint16_t id = FormatIdOf(name);
        // This must stop the test: with id 0 the index id - 1 on the next line would lie outside
        // the vector, and the lookup after it would give a null pointer to dereference.
        ASSERT_GT(id, 0) << name;
        EXPECT_EQ(names[id - 1], name);
        EXPECT_EQ(FormatModuleById(id)->Descriptor().name, name);
    }
    // Comparing neighbours is enough to prove the whole order. Because the comparison is strict,
    // two modules with the same name would fail here too.
    for (std::size_t i = 1; i < names.size(); ++i) {
        EXPECT_TRUE(FormatNameLess(FormatModules()[i - 1], FormatModules()[i])) << names[i - 1] << " " << names[i];
    }
    EXPECT_LT(FormatIdOf("bmp"), FormatIdOf("gz"));
    EXPECT_LT(FormatIdOf("jpg"), FormatIdOf("png"));
    // An unknown name gives 0, which is why real ids start at 1.
    EXPECT_EQ(FormatIdOf("no-such-format"), 0);
    EXPECT_EQ(FormatModuleById(0), nullptr);
    // Valid ids run from 1 to names.size(), so this is the first one past the end: with 40 modules
    // it would be 41.
    EXPECT_EQ(FormatModuleById(static_cast<std::uint16_t>(names.size() + 1)), nullptr);
}

TEST(CarveRegistry, NullRegistrationIsIgnored) {
    // The real modules are already in the list, so the test compares with the count found here and
    // not with a fixed number.
    const std::size_t before = FormatModules().size();
    RegisterFormatModule(nullptr);
    EXPECT_EQ(FormatModules().size(), before);
}

TEST(CarveRegistry, DescriptorsNameTheirLanguageKeyAndDefaultExtension) {
    for (const IFormatModule* m : FormatModules()) {
        const FormatDescriptor& d = m->Descriptor();
        // The key is derived from the name, so "png" must have "formats.png"; renaming a module
        // changes its key as well.
        EXPECT_EQ(d.key, "formats." + d.name);
        ASSERT_FALSE(d.extensions.empty()) << d.name;
        // dBASE tables are too weakly marked to look for unless asked for by name.
        EXPECT_EQ(d.enabledByDefault, d.name != "dbf") << d.name;
        // Only the text modules and MPEG-TS (whose packets may start anywhere) are offered
        // positions without a signature.
        const bool signatureLess = d.name == "txt" || d.name == "csv" || d.name == "json" || d.name == "xml" ||
                               d.name == "html" || d.name == "ts";
        // Equality checks both directions: a listed module that loses the flag fails, and so does
        // an unlisted one that gains it.
        EXPECT_EQ(d.scanWithoutSignature, signatureLess) << d.name;
    }
}

// A name that is a prefix of another sorts first, as "avi" before "avif"; otherwise the first
// differing byte decides, as 's' before 't' in "ts" and "ttf". The last pair proves two points:
// the three bytes of "zip" come before a two-byte name, so length alone does not decide, and 0xC3
// must count as 195, since as a signed char it would be -61 and sort before 'z'.
TEST(CarveRegistry, NamesCompareAsUnsignedBytesShorterFirst) {
    struct Case {
        const char* a;
        const char* b;
    };
    for (const Case c : {Case{"avi", "avif"}, Case{"vhd", "vhdx"}, Case{"ts", "ttf"}, Case{"tif", "torrent"},
                         Case{"7z", "aac"}, Case{"zip", "\xC3\xA9"}}) {
        const NamedModule a(c.a);
        const NamedModule b(c.b);
        EXPECT_TRUE(FormatNameLess(&a, &b)) << c.a << " < " << c.b;
        // The reverse must be false as well, or a comparison that returned true for everything
        // would pass.
        EXPECT_FALSE(FormatNameLess(&b, &a)) << c.b << " < " << c.a;
    }
}

TEST(CarveRegistry, CategoryOrder) {
    EXPECT_EQ(CategoryOrder(FormatCategory::image), 0);
    EXPECT_EQ(CategoryOrder(FormatCategory::camera_raw), 1);
    EXPECT_EQ(CategoryOrder(FormatCategory::mail), 3);
    EXPECT_EQ(CategoryOrder(FormatCategory::disk_image), 7);
    EXPECT_EQ(CategoryOrder(FormatCategory::other), 10);
    // Values past the known categories share the last rank, 10, with other, so an out-of-range
    // value still gets a defined place.
    EXPECT_EQ(CategoryOrder(static_cast<FormatCategory>(11)), 10);
    EXPECT_EQ(CategoryOrder(static_cast<FormatCategory>(255)), 10);
}

TEST(CarveRegistry, CategoryOfFormat) {
    const std::uint16_t gz = FormatIdOf("gz");
    const std::uint16_t png = FormatIdOf("png");
    EXPECT_EQ(CategoryOfFormat(png, 0), FormatCategory::image);
    EXPECT_EQ(CategoryOfFormat(gz, 0), FormatCategory::archive);
    // A hint is a category value plus one, which leaves 0 free to mean no hint. Hint 3 gives
    // category value 2, even though png itself is an image: a valid hint wins over the module's
    // own category.
    for (std::uint8_t hint = 1; hint <= 11; ++hint) {
        EXPECT_EQ(CategoryOfFormat(png, hint), static_cast<FormatCategory>(hint - 1));
    }
    // 12 is one past the last valid hint, so it is ignored and gz keeps its own category.
    EXPECT_EQ(CategoryOfFormat(gz, 12), FormatCategory::archive);
    // Id 0 has no module to take a category from, and there is no hint either, so the answer is
    // other.
    EXPECT_EQ(CategoryOfFormat(0, 0), FormatCategory::other);
    EXPECT_EQ(CategoryOfFormat(78, 0), FormatCategory::other);
}


TEST(CarveRegistry, DatabaseMailAndPasswordRows) {
    struct Row {
        const char* name;
        FormatCategory category;
        std::vector<std::string> extensions;
        std::size_t signatures;
        std::uint32_t window;
        std::uint64_t minSize;
        std::uint64_t maxSize;
    };
    // The size limits are in bytes, and a shift by 20, 30 or 40 stands for MiB, GiB or TiB. The
    // ull suffix is needed because a value such as 16 << 30 does not fit in a 32-bit int.
    const Row rows[] = {
        {"dbf", FormatCategory::database, {"dbf"}, 1012, 8458, 66, 2ull << 30},
        {"eml", FormatCategory::mail, {"eml"}, 33, 32768, 100, 256ull << 20},
        {"mbox", FormatCategory::mail, {"mbox"}, 1, 32768, 100, 16ull << 30},
        {"mdb", FormatCategory::database, {"mdb", "accdb"}, 2, 4096, 4096, 2ull << 30},
        {"pst", FormatCategory::mail, {"pst", "ost"}, 1, 1024, 17408, 128ull << 30},
        {"sqlite", FormatCategory::database, {"sqlite", "db", "gpkg", "mbtiles"}, 1, 512, 512, 64ull << 30},
        {"kdbx", FormatCategory::other, {"kdbx", "kdb"}, 3, 4096, 140, 1ull << 30},
    };
    for (const Row& r : rows) {
        const IFormatModule* m = FormatModuleById(FormatIdOf(r.name));
        // A name that is not registered gives id 0 and so a null module; stopping here names the
        // row instead of crashing on the next line.
        ASSERT_NE(m, nullptr) << r.name;
        const FormatDescriptor& d = m->Descriptor();
        EXPECT_EQ(d.category, r.category) << r.name;
        // Vector equality also compares the order, so swapping "mdb" and "accdb" in the module
        // would fail.
        EXPECT_EQ(d.extensions, r.extensions) << r.name;
        EXPECT_EQ(d.signatures.size(), r.signatures) << r.name;
        EXPECT_EQ(d.headerWindow, r.window) << r.name;
        EXPECT_EQ(d.minSize, r.minSize) << r.name;
        EXPECT_EQ(d.maxSize, r.maxSize) << r.name;
        for (const FormatSignature& sig : d.signatures) EXPECT_EQ(sig.offset, 0u) << r.name;
    }
    // The row loop has already asserted that eml is registered, so the pointer needs no second
    // check.
    const FormatDescriptor& eml = FormatModuleById(FormatIdOf("eml"))->Descriptor();
    // The table holds only the number of eml signatures, 33; the first and the last are spelled
    // out here, which also pins the two ends of their order.
    EXPECT_EQ(std::string(eml.signatures.front().bytes.begin(), eml.signatures.front().bytes.end()), "Return-Path:");
    EXPECT_EQ(std::string(eml.signatures.back().bytes.begin(), eml.signatures.back().bytes.end()), "X-Envelope-From:");
}

TEST(CarveRegistry, ExecutableTorrentAndVirtualDiskRows) {
    struct Row {
        const char* name;
        FormatCategory category;
        std::vector<std::string> extensions;
        std::size_t signatures;
        // Only the first signature is compared by content. For torrent, with nine, and vmdk, with
        // two, the others are checked just for their number and offset.
        std::string firstSignature;
        std::uint32_t window;
        std::uint64_t minimum;
        std::uint64_t maximum;
    };
    const Row rows[] = {
        {"exe", FormatCategory::executable, {"exe", "dll", "sys", "efi", "ocx", "cpl", "scr", "mui", "drv", "ax"}, 1, "MZ", 16384,
         512, 4ull << 30},
        {"torrent", FormatCategory::other, {"torrent"}, 9, "d8:announce", 4096, 50, 64ull << 20},
        {"vhd", FormatCategory::disk_image, {"vhd", "avhd"}, 1, "conectix", 1536, 2048, 2ull << 40},
        {"vhdx", FormatCategory::disk_image, {"vhdx", "avhdx"}, 1, "vhdxfile", 520, 4194304, 2ull << 40},
        {"vmdk", FormatCategory::disk_image, {"vmdk"}, 2, "KDMV", 1024, 64, 2ull << 40},
    };
    for (const Row& r : rows) {
        const IFormatModule* m = FormatModuleById(FormatIdOf(r.name));
        ASSERT_NE(m, nullptr) << r.name;
        const FormatDescriptor& d = m->Descriptor();
        EXPECT_EQ(d.category, r.category) << r.name;
        EXPECT_EQ(d.extensions, r.extensions) << r.name;
        // Stops the test on a wrong count, because the next line reads signatures[0].
        ASSERT_EQ(d.signatures.size(), r.signatures) << r.name;
        EXPECT_EQ(std::string(d.signatures[0].bytes.begin(), d.signatures[0].bytes.end()), r.firstSignature) << r.name;
        for (const FormatSignature& s : d.signatures) EXPECT_EQ(s.offset, 0u) << r.name;
        EXPECT_EQ(d.headerWindow, r.window) << r.name;
        EXPECT_EQ(d.minSize, r.minimum) << r.name;
        EXPECT_EQ(d.maxSize, r.maximum) << r.name;
    }
}

// The descriptors of the audio container modules: windows, limits and extensions as carving and
// naming rely on them.
TEST(CarveRegistry, AudioContainerDescriptors) {
    struct Row {
        const char* name;
        std::vector<std::string> extensions;
        std::uint32_t window;
        std::uint64_t minSize;
        std::uint64_t maxSize;
        // One offset serves the whole row, as all signatures of a module here start at the same
        // place: 8 for wav and aiff, 4 for m4a and 0 for the rest.
        std::uint32_t signatureOffset;
        std::size_t signatures;
    };
    // The upper limits are powers of two in hex: 0x100000000 is 4 GiB, and 0x1000000000 for wav is
    // 64 GiB.
    const Row rows[] = {
        {"wav", {"wav"}, 4096, 44, 0x1000000000ull, 8, 1},
        {"aiff", {"aif", "aifc", "aiff"}, 4096, 54, 0x100000000ull, 8, 2},
        {"ogg", {"ogg", "opus", "oga", "spx", "ogv"}, 8192, 64, 0x100000000ull, 0, 1},
        {"amr", {"amr", "awb"}, 1024, 32, 0x10000000ull, 0, 4},
        {"mid", {"mid", "midi"}, 512, 22, 0x4000000ull, 0, 1},
        {"m4a", {"m4a", "m4b", "m4p", "f4a", "f4b"}, 4096, 1024, 0x400000000ull, 4, 1},
    };
    for (const Row& r : rows) {
        const IFormatModule* m = FormatModuleById(FormatIdOf(r.name));
        ASSERT_NE(m, nullptr) << r.name;
        const FormatDescriptor& d = m->Descriptor();
        EXPECT_EQ(d.category, FormatCategory::audio) << r.name;
        EXPECT_EQ(d.extensions, r.extensions) << r.name;
        EXPECT_EQ(d.headerWindow, r.window) << r.name;
        EXPECT_EQ(d.minSize, r.minSize) << r.name;
        EXPECT_EQ(d.maxSize, r.maxSize) << r.name;
        // The count comes first because the loop below would pass without checking anything if the
        // list were empty.
        ASSERT_EQ(d.signatures.size(), r.signatures) << r.name;
        for (const FormatSignature& s : d.signatures) EXPECT_EQ(s.offset, r.signatureOffset) << r.name;
        EXPECT_TRUE(d.enabledByDefault) << r.name;
        EXPECT_FALSE(d.scanWithoutSignature) << r.name;
    }
}

// The scan parameters of the picture and camera-raw modules.
TEST(CarveRegistry, PictureDescriptors) {
    struct Row {
        const char* name;
        FormatCategory category;
        std::vector<std::string> extensions;
        std::vector<FormatSignature> signatures;
        std::uint32_t window;
        std::uint64_t minSize;
        std::uint64_t maxSize;
    };
    // The TIFF header in both byte orders, "II" for little-endian and "MM" for big-endian. Five
    // raw formats share this pair and tif lists it too, so a signature hit alone cannot tell them
    // apart.
    const std::vector<FormatSignature> kTiffRawSignatures = {{0, {0x49, 0x49, 0x2A, 0x00}}, {0, {0x4D, 0x4D, 0x00, 0x2A}}};
    // Neither signatures nor extensions are unique to a module: heic and avif both look for "ftyp"
    // at offset 4, and "pef" and "srw" are extensions of tif as well as modules of their own.
    const std::vector<Row> rows = {
        {"gif", FormatCategory::image, {"gif"}, {{0, {'G', 'I', 'F', '8', '7', 'a'}}, {0, {'G', 'I', 'F', '8', '9', 'a'}}},
         4096, 35, 1ull << 28},
        {"heic", FormatCategory::image, {"heic", "heif"}, {{4, {'f', 't', 'y', 'p'}}}, 4096, 100, 4ull << 30},
        {"avif", FormatCategory::image, {"avif"}, {{4, {'f', 't', 'y', 'p'}}}, 4096, 100, 4ull << 30},
        {"ico", FormatCategory::image, {"ico", "cur"}, {{0, {0, 0, 1, 0}}, {0, {0, 0, 2, 0}}}, 8192, 62, 1ull << 24},
        {"jxl", FormatCategory::image, {"jxl"},
         {{0, {0x00, 0x00, 0x00, 0x0C, 0x4A, 0x58, 0x4C, 0x20, 0x0D, 0x0A, 0x87, 0x0A}}, {0, {0xFF, 0x0A}}}, 512, 12,
         1ull << 30},
        {"psd", FormatCategory::image, {"psd", "psb"}, {{0, {'8', 'B', 'P', 'S', 0, 1}}, {0, {'8', 'B', 'P', 'S', 0, 2}}},
         4096, 41, 64ull << 30},
        {"svg",
         FormatCategory::image,
         {"svg"},
         {{0, {0x3C, 0x73, 0x76, 0x67}},
          {0, {0x3C, 0x3F, 0x78, 0x6D, 0x6C}},
          {0, {0x3C, 0x21, 0x2D, 0x2D}},
          {0, {0x3C, 0x21, 0x44, 0x4F, 0x43, 0x54, 0x59, 0x50, 0x45, 0x20, 0x73, 0x76, 0x67}},
          {0, {0xEF, 0xBB, 0xBF, 0x3C}},
          {0, {0xFF, 0xFE, 0x3C, 0x00}},
          {0, {0xFE, 0xFF, 0x00, 0x3C}}},
         8192,
         40,
         64ull << 20},
        {"tif", FormatCategory::image, {"tif", "tiff", "pef", "srw"},
         {{0, {0x49, 0x49, 0x2A, 0x00}}, {0, {0x4D, 0x4D, 0x00, 0x2A}}, {0, {0x49, 0x49, 0x2B, 0x00}}, {0, {0x4D, 0x4D, 0x00, 0x2B}}},
         65536, 128, 8ull << 30},
        {"arw", FormatCategory::camera_raw, {"arw", "sr2", "srf"}, kTiffRawSignatures, 65536, 65536, 1ull << 30},
        {"cr2", FormatCategory::camera_raw, {"cr2"}, {{0, {0x49, 0x49, 0x2A, 0x00, 0x10, 0x00, 0x00, 0x00, 0x43, 0x52, 0x02}}},
         65536, 65536, 1ull << 30},
        {"cr3", FormatCategory::camera_raw, {"cr3", "crm"}, {{4, {'f', 't', 'y', 'p', 'c', 'r', 'x', ' '}}}, 4096, 65536,
         64ull << 30},
        {"dng", FormatCategory::camera_raw, {"dng"}, kTiffRawSignatures, 65536, 65536, 4ull << 30},
        {"nef", FormatCategory::camera_raw, {"nef", "nrw"}, kTiffRawSignatures, 65536, 65536, 1ull << 30},
        {"orf", FormatCategory::camera_raw, {"orf"},
         {{0, {0x49, 0x49, 0x52, 0x4F}}, {0, {0x49, 0x49, 0x52, 0x53}}, {0, {0x4D, 0x4D, 0x4F, 0x52}}}, 65536, 65536,
         512ull << 20},
        {"pef", FormatCategory::camera_raw, {"pef"}, kTiffRawSignatures, 65536, 65536, 512ull << 20},
        {"raf", FormatCategory::camera_raw, {"raf"},
         {{0, {'F', 'U', 'J', 'I', 'F', 'I', 'L', 'M', 'C', 'C', 'D', '-', 'R', 'A', 'W', ' '}}}, 512, 65536, 512ull << 20},
        {"rw2", FormatCategory::camera_raw, {"rw2", "rwl", "raw"}, {{0, {0x49, 0x49, 0x55, 0x00}}}, 65536, 65536,
         512ull << 20},
        {"srw", FormatCategory::camera_raw, {"srw"}, kTiffRawSignatures, 65536, 65536, 512ull << 20},
        {"x3f", FormatCategory::camera_raw, {"x3f"}, {{0, {'F', 'O', 'V', 'b'}}}, 512, 65536, 512ull << 20},
        {"webp", FormatCategory::image, {"webp"}, {{8, {'W', 'E', 'B', 'P', 'V', 'P', '8'}}}, 64, 26, 1ull << 30},
    };
    for (const Row& r : rows) {
        const IFormatModule* m = FormatModuleById(FormatIdOf(r.name));
        ASSERT_NE(m, nullptr) << r.name;
        const FormatDescriptor& d = m->Descriptor();
        EXPECT_EQ(d.category, r.category) << r.name;
        // The explicit std::string is required, because r.name is a plain pointer and two
        // character pointers cannot be added.
        EXPECT_EQ(d.key, std::string("formats.") + r.name);
        EXPECT_EQ(d.extensions, r.extensions) << r.name;
        // Equal counts keep the index below within both lists.
        ASSERT_EQ(d.signatures.size(), r.signatures.size()) << r.name;
        // Signatures are compared pairwise, so their order in the module matters as well as their
        // content.
        for (std::size_t i = 0; i < r.signatures.size(); ++i) {
            EXPECT_EQ(d.signatures[i].offset, r.signatures[i].offset) << r.name << " " << i;
            EXPECT_EQ(d.signatures[i].bytes, r.signatures[i].bytes) << r.name << " " << i;
        }
        EXPECT_EQ(d.headerWindow, r.window) << r.name;
        EXPECT_EQ(d.minSize, r.minSize) << r.name;
        EXPECT_EQ(d.maxSize, r.maxSize) << r.name;
        EXPECT_TRUE(d.enabledByDefault) << r.name;
        EXPECT_FALSE(d.scanWithoutSignature) << r.name;
    }
}

}  // namespace
}  // namespace velmora::engine::carve
