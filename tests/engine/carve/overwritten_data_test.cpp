// Archives, documents, fonts, disks and pictures whose compressed data or pixels a whole picture
// was written over, their own structure intact behind it (tests/fixtures/gen/data_overwritten.sh,
// rar_archives.py): the next header of a 7z, the index of an xz, the next frame of a zstd, the
// stream CRC of a bzip2, the end block of a RAR, the central directory of a ZIP, the later tables
// of a font, the next grain marker of a VMDK, the endstream and cross-reference of a PDF, the
// directory of a TIFF, the image data's row counts of a PSD, the EXIF behind a WebP's or JPEG
// XL's pixels vouch only that the file was not cut there. Data its coders compressed or
// encrypted, a font table whose sum it spoils, a stream its filter coded, coded pixels cannot hold
// a picture: the picture gets its entry, and the file keeps its length but is not sound. The same
// picture as a file's own (a 7z's stored member, a PDF's DCTDecode image, a TIFF's JPEG-compressed
// strip) stays the file's own: one sound entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "carve_test_support.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "whole_holders.h"

namespace velmora::test::carve {
namespace overwritten_data_test {

using Bytes = std::vector<std::uint8_t>;
namespace Hint = engine::index::EntryHint;

// Where the picture is written over a file, on the 4 KiB grid of the image (kHolderAt is).
constexpr std::uint64_t kOverAt = 128 * 1024;
constexpr std::uint8_t kSound = 0;
constexpr std::uint8_t kDoubtful = 2;

Bytes Fixture(const std::string& path) { return ReadFixture(platform::Utf8ToWide(path)); }

struct Holder {
    std::string fixture;
    std::vector<std::string> formats;
    bool encrypted = false;  // whole, its entry is marked as protected by its format
    bool padded = false;     // its writer padded it past the end its format states
};

const std::vector<Holder>& WrittenOver() {
    static const std::vector<Holder> files = {
        {"data_overwritten/7z_lzma2.7z", {"7z", "jpg"}},     {"data_overwritten/7z_lzma.7z", {"7z", "jpg"}},
        {"data_overwritten/7z_bzip2.7z", {"7z", "jpg"}},     {"data_overwritten/7z_ppmd.7z", {"7z", "jpg"}},
        {"data_overwritten/7z_deflate.7z", {"7z", "jpg"}},   {"data_overwritten/7z_aes.7z", {"7z", "jpg"}},
        {"data_overwritten/xz_chunks.xz", {"xz", "jpg"}},    {"data_overwritten/xz_blocks.xz", {"xz", "jpg"}},
        {"data_overwritten/zst_frames.zst", {"zst", "jpg"}}, {"data_overwritten/bz2_text.bz2", {"bz2", "jpg"}},
        {"rar/v4_compressed.rar", {"rar", "jpg"}},          {"rar/v5_compressed.rar", {"rar", "jpg"}},
        {"data_overwritten/zip_zipcrypto.zip", {"zip", "jpg"}, true},
        {"data_overwritten/zip_aes.zip", {"zip", "jpg"}, true},
        {"carve_archives/sans_serif.ttc", {"ttf", "jpg"}},   {"carve_archives/sans.woff", {"ttf", "jpg"}},
        {"data_overwritten/vmdk_stream.vmdk", {"vmdk", "jpg"}, false, true},
        {"data_overwritten/pdf_flate.pdf", {"pdf", "jpg"}},  {"data_overwritten/pdf_objstm.pdf", {"pdf", "jpg"}},
        {"data_overwritten/pdf_ascii85.pdf", {"pdf", "jpg"}}, {"data_overwritten/pdf_runlength.pdf", {"pdf", "jpg"}},
        {"data_overwritten/tif_none.tif", {"tif", "jpg"}},   {"data_overwritten/tif_lzw.tif", {"tif", "jpg"}},
        {"data_overwritten/tif_zip.tif", {"tif", "jpg"}},    {"data_overwritten/tif_packbits.tif", {"tif", "jpg"}},
        {"data_overwritten/tif_bigtiff.tif", {"tif", "jpg"}}, {"data_overwritten/tiffcp_none.tif", {"tif", "jpg"}},
        {"data_overwritten/psd_layer.psd", {"psd", "jpg"}},
        {"data_overwritten/webp_exif.webp", {"webp", "jpg"}}, {"data_overwritten/jxl_exif.jxl", {"jxl", "jpg"}},
    };
    return files;
}

// What a pass keeps of the file whole: all of it, or, for a file padded past its end, up to there.
std::uint64_t KeptWhole(const Holder& holder, const Bytes& file) {
    if (!holder.padded) return file.size();
    Bytes image = NoiseBytes(kHolderAt + file.size() + 3 * 4096, 67);
    Put(image, kHolderAt, file);
    CarveSession session(MemoryDevice(image));
    if (!session.Run(RequestFor(holder.formats, 4096)).ok()) return 0;
    const CarvedFile* whole = session.FileAt(kHolderAt);
    return whole != nullptr && whole->kind == kSound && whole->size <= file.size() ? whole->size : 0;
}

TEST(OverwrittenData, APictureWrittenOverCodedDataOrPixelsGetsItsEntryAndTheFileIsNotSound) {
    const Bytes picture = Fixture("data_overwritten/picture.jpg");
    if (picture.empty()) VELMORA_SKIP_OR_FAIL("data_overwritten/picture.jpg missing (tests/fixtures/make_all.sh)");
    for (const Holder& holder : WrittenOver()) {
        Bytes file = Fixture(holder.fixture);
        if (file.empty()) VELMORA_SKIP_OR_FAIL(holder.fixture + " missing (tests/fixtures/make_all.sh)");
        ASSERT_GT(file.size(), kOverAt + picture.size()) << holder.fixture;
        const std::uint64_t kept = KeptWhole(holder, file);
        ASSERT_GT(kept, kOverAt + picture.size()) << holder.fixture;
        std::copy(picture.begin(), picture.end(), file.begin() + static_cast<std::ptrdiff_t>(kOverAt));
        Bytes image = NoiseBytes(kHolderAt + file.size() + 3 * 4096, 67);
        Put(image, kHolderAt, file);
        // On either grid, and whether the pass keeps partial files or repairs broken ones.
        for (const auto& [grid, mode] : {std::pair{512u, 0}, std::pair{4096u, 0}, std::pair{4096u, 1},
                                         std::pair{4096u, 2}}) {
            const std::string what = holder.fixture + " on the " + std::to_string(grid) + "-byte grid" +
                                     (mode == 1 ? ", partial files kept" : mode == 2 ? ", repairing" : "");
            engine::carve::CarveRequest request = RequestFor(holder.formats, grid);
            request.keepPartial = mode == 1;
            request.tryRepair = mode == 2;
            CarveSession session(MemoryDevice(image));
            ASSERT_TRUE(session.Run(request).ok()) << what;
            ExpectPictureOverItsHolder(what, session, file, kept, picture, kHolderAt + kOverAt);
        }
    }
}

// A password database's cipher text holds no file either, but nothing in it vouches for what came
// before: a whole picture there ends the database where it begins, as a cut one (pykeepass's
// KDBX 4 database of 209,557 bytes).
TEST(OverwrittenData, APictureInsideADatabasesCipherTextEndsItThere) {
    const Bytes picture = Fixture("data_overwritten/picture.jpg");
    Bytes file = Fixture("misc/keepass/kdbx4_big.kdbx");
    if (picture.empty() || file.empty()) VELMORA_SKIP_OR_FAIL("fixtures missing (tests/fixtures/make_all.sh)");
    ASSERT_GT(file.size(), kOverAt + picture.size());
    std::copy(picture.begin(), picture.end(), file.begin() + static_cast<std::ptrdiff_t>(kOverAt));
    Bytes image = NoiseBytes(kHolderAt + file.size() + 3 * 4096, 67);
    Put(image, kHolderAt, file);
    for (const std::uint32_t grid : {512u, 4096u}) {
        const std::string what = "kdbx4_big.kdbx on the " + std::to_string(grid) + "-byte grid";
        CarveSession session(MemoryDevice(image));
        ASSERT_TRUE(session.Run(RequestFor({"kdbx", "jpg"}, grid)).ok()) << what;
        const std::vector<CarvedFile> files = session.Files();
        const CarvedFile* over = session.FileAt(kHolderAt + kOverAt);
        ASSERT_NE(over, nullptr) << what << Listing(files);
        EXPECT_EQ(over->size, picture.size()) << what << Listing(files);
        EXPECT_EQ(over->kind, kSound) << what << Listing(files);
        const CarvedFile* outer = session.FileAt(kHolderAt);
        ASSERT_NE(outer, nullptr) << what << Listing(files);
        EXPECT_EQ(outer->size, kOverAt) << what << Listing(files);
        EXPECT_EQ(outer->kind, kDoubtful) << what << Listing(files);
    }
}

// The files as their programs wrote them (an encrypted ZIP marked as protected), and the picture as
// a file's own on the grid: a stored member of a 7z, a DCTDecode image of a PDF (qpdf's,
// LibreOffice's with a direct /Length, cairo's with an indirect one), the JPEG-compressed strip of
// a TIFF's preview directory.
TEST(OverwrittenData, TheSamePictureAsTheFilesOwnStaysOneSoundEntry) {
    std::vector<std::pair<Holder, bool>> holders = {
        {{"data_overwritten/7z_stored_jpeg.7z", {"7z", "jpg"}}, true},
        {{"data_overwritten/pdf_dct.pdf", {"pdf", "jpg"}}, true},
        {{"carve_inner/pdf_direct.pdf", {"pdf", "jpg"}}, true},
        {{"carve_inner/pdf_indirect.pdf", {"pdf", "jpg"}}, true},
        {{"data_overwritten/tif_jpeg_strip.tif", {"tif", "jpg"}}, true},
    };
    for (const Holder& holder : WrittenOver()) holders.emplace_back(holder, false);
    for (const auto& [holder, picture] : holders) {
        const Bytes file = Fixture(holder.fixture);
        if (file.empty()) VELMORA_SKIP_OR_FAIL(holder.fixture + " missing (tests/fixtures/make_all.sh)");
        if (picture) {
            EXPECT_TRUE(AnyOnGrid(InnerOffsets(holder.fixture), 4096)) << holder.fixture << ": no picture on grid";
        }
        for (const std::uint32_t grid : {512u, 4096u}) {
            const std::string what = holder.fixture + " on the " + std::to_string(grid) + "-byte grid";
            if (!holder.encrypted) {
                const Bytes kept(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(KeptWhole(holder, file)));
                ExpectOneSoundEntry(what, file, holder.formats, grid, 67, &kept);
                continue;
            }
            Bytes image = NoiseBytes(kHolderAt + file.size() + 3 * 4096, 67);
            Put(image, kHolderAt, file);
            CarveSession session(MemoryDevice(image));
            ASSERT_TRUE(session.Run(RequestFor(holder.formats, grid)).ok()) << what;
            const std::vector<CarvedFile> files = session.Files();
            ASSERT_EQ(files.size(), 1u) << what << Listing(files);
            EXPECT_EQ(files[0].key, kHolderAt) << what;
            EXPECT_EQ(files[0].size, file.size()) << what;
            EXPECT_EQ(files[0].kind, kSound) << what;
            EXPECT_EQ(files[0].hints, Hint::kProtectedByFormat) << what;
        }
    }
}

}  // namespace overwritten_data_test
}  // namespace velmora::test::carve
