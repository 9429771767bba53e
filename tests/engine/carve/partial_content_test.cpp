// Partial files of cut containers, with "keep partial files": a file cut short keeps what its own
// structure shows to be its own (the members of an archive up to the one that was cut, the frames of
// a video whose headers follow each other), and the data of the part where it broke off, up to where
// a whole file found behind it begins. The files inside its own data, whole frames included, do not
// cut it short and get no entries of their own. Made by the tools that make such files
// (tests/fixtures/gen/carve_inner_files.sh, carve_cut_files.sh, media_pictures.sh, cfb_pictures.py),
// cut at a cluster boundary and laid in random bytes.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "carve_test_support.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "whole_holders.h"

namespace velmora::test::carve {
namespace partial_content_test {

using Bytes = std::vector<std::uint8_t>;
namespace Hint = engine::index::EntryHint;

constexpr std::uint64_t kAt = 64 * 1024;
constexpr std::uint64_t kCluster = 4096;
constexpr std::uint8_t kSound = 0;

struct CutContainer {
    std::string fixture;
    std::uint64_t kept;      // bytes of it on the image, a whole number of clusters
    std::uint64_t gap;       // random bytes between them and the whole file behind
    bool fileBehind;         // a whole JPEG behind it; otherwise the image ends with its last byte
    std::vector<std::string> formats;
};

TEST(PartialContent, ACutContainerKeepsItsOwnContentUpToTheFileBehindIt) {
    const std::string jpeg = "carve_inner/jpeg_behind.jpg";
    const std::vector<CutContainer> cases = {
        // Cut inside a member's data: the archive's members before it, and the present part of
        // that member, whose own file (a picture cut short) is its content.
        {"carve_inner/partial_tar.tar", 30 * kCluster, 0, false, {"tar", "jpg", "png", "txt"}},
        // A member stating 69,000,000 bytes, a text log of which 6 MiB are present: the text is the
        // member's content, the whole picture behind it is not.
        {"carve_inner/big_member_8MiB.tar", 1536 * kCluster, 0, true, {"tar", "jpg", "txt"}},
        // Motion-JPEG frames whose chunk headers follow each other up to the cut are the video's
        // own; its frames on the grid get no entries of their own.
        {"carve_inner/mjpeg.avi", 450 * kCluster, 2 * kCluster, true, {"avi", "jpg"}},
        {"carve_inner/mjpeg.avi", 450 * kCluster, 0, true, {"avi", "jpg"}},
    };
    const Bytes behind = ReadFixture(platform::Utf8ToWide(jpeg));
    for (const CutContainer& c : cases) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(c.fixture));
        if (file.empty() || behind.empty()) VELMORA_SKIP_OR_FAIL(c.fixture + " or " + jpeg + " missing (tests/fixtures/make_all.sh)");
        ASSERT_LT(c.kept, file.size()) << c.fixture;
        const std::string what = c.fixture + " cut at " + std::to_string(c.kept);
        Bytes image = NoiseBytes(kAt, 61);
        Put(image, kAt, Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(c.kept)));
        const std::uint64_t behindAt = kAt + c.kept + c.gap;
        if (c.fileBehind) {
            Put(image, kAt + c.kept, NoiseBytes(c.gap, 62));
            Put(image, behindAt, behind);
            Put(image, image.size(), NoiseBytes(4 * kCluster, 63));
        }
        CarveSession session(MemoryDevice(image));
        engine::carve::CarveRequest request = RequestFor(c.formats, 512);
        request.keepPartial = true;
        ASSERT_TRUE(session.Run(request).ok()) << what;
        const CarvedFile* outer = session.FileAt(kAt);
        ASSERT_NE(outer, nullptr) << what;
        EXPECT_NE(outer->hints & Hint::kPartialStructure, 0) << what;
        EXPECT_GE(outer->size, c.kept) << what;
        if (c.fileBehind) {
            EXPECT_LE(outer->key + outer->size, behindAt) << what;
            const CarvedFile* whole = session.FileAt(behindAt);
            ASSERT_NE(whole, nullptr) << what;
            EXPECT_EQ(whole->size, behind.size()) << what;
            EXPECT_EQ(whole->kind, kSound) << what;
        }
        for (const CarvedFile& f : session.Files()) {
            EXPECT_FALSE(f.key > kAt && f.key < kAt + c.kept)
                << what << ": an entry of its own for " << Narrow(f.name) << " at +" << f.key - kAt;
        }
    }
}

// The entry that starts at `key`, among `files` (FileAt's answer lasts only to its next call).
const CarvedFile* At(const std::vector<CarvedFile>& files, std::uint64_t key) {
    for (const CarvedFile& f : files) {
        if (f.key == key) return &f;
    }
    return nullptr;
}

struct Behind {
    std::string outer;   // fixture of the file cut short
    std::uint64_t kept;  // bytes of it on the image, a whole number of clusters
    std::uint64_t gap;   // random bytes between them and the file behind
    std::string inner;   // fixture of the whole file behind
    std::uint32_t grid;
    bool cutsIt;         // the partial file ends where the file behind begins
};

// Files whose stated lengths run far past the image (a tar member of 4 MiB of which 128 KiB are
// there, WAV samples stated as 2 and as 4 GiB of which 24 KiB are there), with partial files kept:
// a text behind them, right at the cut or 40 KiB on, follows bytes that were no text (the member's
// seeded bytes, samples, random bytes), so it is no part of the data they broke off in. It gets its
// entry whole, and the partial file ends where it begins; files of other kinds behind them, found
// by their signatures, keep their entries as before. Each file behind ends with the zeros a written
// file leaves in the rest of its last sector.
TEST(PartialContent, ATextBehindSamplesOrAMembersBytesGetsItsEntry) {
    constexpr std::uint64_t kImage = 2 * 1024 * 1024;
    const std::string tar = "carve_cut/member_4mib.tar";
    const std::string sox = "carve_cut/sox_pipe.wav";
    const std::string wave = "carve_cut/wave_4gib.wav";
    const std::string gpl = "carve_cut/gpl-3.txt";
    std::vector<Behind> cases;
    for (const std::uint32_t grid : {4096u, 512u}) {
        cases.push_back({tar, 32 * kCluster, 0, gpl, grid, true});
        cases.push_back({tar, 32 * kCluster, 10 * kCluster, gpl, grid, true});
        for (const std::string& wav : {sox, wave}) {
            for (const std::uint64_t gap : {std::uint64_t{0}, 10 * kCluster}) {
                for (const char* text : {"doc/text/data.json", "doc/text/doc.xml", "doc/text/page.html", gpl.c_str()}) {
                    cases.push_back({wav, 6 * kCluster, gap, text, grid, true});
                }
            }
        }
    }
    // Found by their signatures: whole and sound behind the samples or the member, they end it.
    for (const char* other : {"doc/text/drawing.svg", "carve/samples/p_rgb.png", "carve_inner/jpeg_behind.jpg",
                              "doc/pdf/gs_title.pdf", "audio_streams/mp3_cbr_tagged.mp3", "carve/samples/g_two.gz",
                              "zip/deflate.zip"}) {
        cases.push_back({sox, 6 * kCluster, 0, other, 4096, false});
        cases.push_back({tar, 32 * kCluster, 0, other, 4096, false});
    }
    const std::vector<std::string> formats = {"tar", "wav", "txt", "json", "xml", "html", "svg", "png",
                                              "jpg", "pdf", "mp3", "gz", "zip"};
    for (const Behind& c : cases) {
        const Bytes outer = ReadFixture(platform::Utf8ToWide(c.outer));
        const Bytes inner = ReadFixture(platform::Utf8ToWide(c.inner));
        if (outer.empty() || inner.empty()) {
            VELMORA_SKIP_OR_FAIL(c.outer + " or " + c.inner + " missing (tests/fixtures/make_all.sh)");
        }
        ASSERT_LT(c.kept, outer.size()) << c.outer;
        const std::uint64_t innerAt = kAt + c.kept + c.gap;
        const std::string what = c.outer + " cut at " + std::to_string(c.kept) + ", " + std::to_string(c.gap) +
                                 " random bytes, then " + c.inner + " on the " + std::to_string(c.grid) + "-byte grid";
        Bytes image = NoiseBytes(kImage, 64);
        Put(image, kAt, Bytes(outer.begin(), outer.begin() + static_cast<std::ptrdiff_t>(c.kept)));
        // With the zeros a written file leaves in the rest of its last sector.
        Bytes laid = inner;
        laid.resize((inner.size() + 511) / 512 * 512, 0);
        Put(image, innerAt, laid);
        CarveSession session(MemoryDevice(image));
        engine::carve::CarveRequest request = RequestFor(formats, c.grid);
        request.keepPartial = true;
        ASSERT_TRUE(session.Run(request).ok()) << what;
        const std::vector<CarvedFile> files = session.Files();
        const CarvedFile* partial = At(files, kAt);
        const CarvedFile* found = At(files, innerAt);
        if (partial == nullptr || found == nullptr) {
            ADD_FAILURE() << what << ": no entry for " << (partial == nullptr ? "the cut file" : "the file behind")
                          << Listing(files);
            continue;
        }
        EXPECT_NE(partial->hints & Hint::kPartialStructure, 0) << what << Listing(files);
        EXPECT_GE(partial->size, c.kept) << what << Listing(files);
        if (c.cutsIt) EXPECT_EQ(partial->size, innerAt - kAt) << what << Listing(files);
        EXPECT_EQ(found->size, inner.size()) << what << Listing(files);
        EXPECT_EQ(found->kind, kSound) << what << Listing(files);
        EXPECT_TRUE(session.Read(*found) == inner) << what;
    }
}

struct Vouched {
    std::string fixture;
    std::uint64_t kept;      // bytes of it on the image, a whole number of clusters
    std::uint64_t least;     // what its structure vouched for there, which it keeps at least
    std::vector<std::string> formats;
    std::string what;
};

// Files cut short whose structure vouched for what was there, with partial files kept and a whole
// JPEG right behind the cut: an MP3 whose ID3v2 tag holds a cover of over 100 KB on the grid
// (LAME's Info header states the stream's length, so the cut stream breaks off), and wixl's
// installers cut after their first directory sector, before the FAT at their end, whose pictures lie
// on the grid or on a sector. The tag and the frames that follow each other, the sectors before a
// directory that stands where the header places it, are the file's own: the cover and the picture
// start no file that would cut it short, and get no entry. The JPEG behind still ends it.
TEST(PartialContent, ACutFileKeepsWhatItsStructureVouchedFor) {
    const std::string jpeg = "carve_inner/jpeg_behind.jpg";
    const std::vector<Vouched> cases = {
        // The tag ends at 124,768, its cover at 4,096; frames of 417 and 418 bytes follow.
        {"media_pictures/mp3_cover.mp3", 64 * kCluster, 63 * kCluster, {"mp3", "jpg"}, "an MP3 cut in its frames"},
        {"media_pictures/mp3_cover.mp3", 40 * kCluster, 39 * kCluster, {"mp3", "jpg"}, "an MP3 cut in its first frames"},
        // The picture at 8,192, the directory's first sector at 30,208, the FAT at 32,768.
        {"carve_docs/picture_grid.msi", 8 * kCluster, 8 * kCluster, {"cfb", "jpg"}, "an installer cut before its FAT"},
        // The picture at 512, the directory's first sector at 10,752, the FAT at 12,800.
        {"carve_docs/picture.msi", 3 * kCluster, 3 * kCluster, {"cfb", "jpg"}, "an installer cut before its FAT"},
    };
    const Bytes behind = ReadFixture(platform::Utf8ToWide(jpeg));
    for (const Vouched& c : cases) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(c.fixture));
        if (file.empty() || behind.empty()) {
            VELMORA_SKIP_OR_FAIL(c.fixture + " or " + jpeg + " missing (tests/fixtures/make_all.sh)");
        }
        ASSERT_LT(c.kept, file.size()) << c.fixture;
        Bytes image = NoiseBytes(kAt, 65);
        Put(image, kAt, Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(c.kept)));
        const std::uint64_t behindAt = kAt + c.kept;
        Put(image, behindAt, behind);
        Put(image, image.size(), NoiseBytes(4 * kCluster, 66));
        for (const std::uint32_t grid : {4096u, 512u}) {
            const std::string what = c.what + " (" + c.fixture + " cut at " + std::to_string(c.kept) + ", the " +
                                     std::to_string(grid) + "-byte grid)";
            CarveSession session(MemoryDevice(image));
            engine::carve::CarveRequest request = RequestFor(c.formats, grid);
            request.keepPartial = true;
            ASSERT_TRUE(session.Run(request).ok()) << what;
            const std::vector<CarvedFile> files = session.Files();
            const CarvedFile* partial = At(files, kAt);
            const CarvedFile* whole = At(files, behindAt);
            if (partial == nullptr || whole == nullptr) {
                ADD_FAILURE() << what << ": no entry for " << (partial == nullptr ? "the cut file" : "the JPEG behind")
                              << Listing(files);
                continue;
            }
            std::cout << "[ partial ] " << what << ": " << partial->size << " bytes kept\n";
            EXPECT_NE(partial->hints & Hint::kPartialStructure, 0) << what << Listing(files);
            EXPECT_GE(partial->size, c.least) << what << Listing(files);
            EXPECT_LE(partial->size, c.kept) << what << Listing(files);
            EXPECT_EQ(whole->size, behind.size()) << what;
            EXPECT_EQ(whole->kind, kSound) << what;
            for (const CarvedFile& f : files) {
                EXPECT_FALSE(f.key > kAt && f.key < behindAt) << what << ": an entry of its own at +" << f.key - kAt
                                                               << Listing(files);
            }
        }
    }
}

}  // namespace partial_content_test
}  // namespace velmora::test::carve
