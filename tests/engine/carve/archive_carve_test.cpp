// The archive modules inside the carving engine: every tool-made archive (bzip2, gcab, xorriso,
// genisoimage, the RAR and 7z generators, GNU tar, xz, zstd, zip and its kin, LibreOffice, pandoc,
// apksigner) laid contiguous into images on zero and random backgrounds is found at its offset with
// its exact size, reads back byte for byte through the opener and carries its name, extension,
// category and protected mark; nothing else is found.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "carve_test_support.h"
#include "core/inflate.h"
#include "engine/carve/format_registry.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/zip_samples.h"

namespace velmora::test::carve {
namespace archive_carve_test {

using Bytes = std::vector<std::uint8_t>;
using engine::carve::FormatCategory;

constexpr auto kArchive = FormatCategory::archive;
constexpr auto kDocument = FormatCategory::document;
constexpr auto kExecutable = FormatCategory::executable;
constexpr auto kDiskImage = FormatCategory::disk_image;

// Where the carved file ends inside the fixture.
enum class End {
    kWhole,      // the whole file
    kTarMarker,  // GNU tar pads to its blocking factor; the archive ends after the two zero blocks
    kUntilNext,  // encrypted headers hide the end: the file runs until the next one begins
};

struct Placed {
    const char* file;
    const char* extension;
    FormatCategory category;
    std::string name;  // without the extension; empty: the generated name
    bool protectedMark = false;
    std::uint64_t skip = 0;  // bytes before the archive (a program stub)
    End end = End::kWhole;
};

const std::vector<Placed> kOtherFamilies = {
    {"bz2/text1.bz2", "bz2", kArchive},
    {"bz2/text9.bz2", "bz2", kArchive},
    {"bz2/random1.bz2", "bz2", kArchive},
    {"bz2/random9.bz2", "bz2", kArchive},
    {"bz2/two_streams.bz2", "bz2", kArchive},
    {"bz2/small.bz2", "bz2", kArchive},
    {"cab/one_stored.cab", "cab", kArchive, "readme"},
    {"cab/one_mszip.cab", "cab", kArchive, "readme"},
    {"cab/many_stored.cab", "cab", kArchive},
    {"cab/many_mszip.cab", "cab", kArchive},
    {"iso/plain.iso", "iso", kDiskImage, "HOLIDAY_2024"},
    {"iso/joliet.iso", "iso", kDiskImage, "HOLIDAY_2024"},
    {"iso/udf.iso", "iso", kDiskImage, "Backup Disc"},
    {"rar/v4_stored.rar", "rar", kArchive},
    {"rar/v5_stored.rar", "rar", kArchive},
    {"rar/v4_noend.rar", "rar", kArchive},
    {"rar/v4_encrypted.rar", "rar", kArchive, "", true, 0, End::kUntilNext},
    {"rar/v5_encrypted.rar", "rar", kArchive, "", true, 0, End::kUntilNext},
    {"7z/lzma2.7z", "7z", kArchive},
    {"7z/stored.7z", "7z", kArchive},
    {"7z/plain_header.7z", "7z", kArchive},
    {"7z/encrypted_header.7z", "7z", kArchive},
    {"7z/bzip2.7z", "7z", kArchive},
    {"7z/empty.7z", "7z", kArchive},
    {"tar/gnu.tar", "tar", kArchive, "project", false, 0, End::kTarMarker},
    {"tar/ustar.tar", "tar", kArchive, "project", false, 0, End::kTarMarker},
    {"tar/pax.tar", "tar", kArchive, "project", false, 0, End::kTarMarker},
    {"tar/b1.tar", "tar", kArchive, "project", false, 0, End::kTarMarker},
    {"tar/sparse.tar", "tar", kArchive, "project", false, 0, End::kTarMarker},
    {"tar/dotslash.tar", "tar", kArchive, "project", false, 0, End::kTarMarker},
    {"xz/default.xz", "xz", kArchive},
    {"xz/blocks.xz", "xz", kArchive},
    {"xz/check_none.xz", "xz", kArchive},
    {"xz/check_crc32.xz", "xz", kArchive},
    {"xz/check_sha256.xz", "xz", kArchive},
    {"xz/x86.xz", "xz", kArchive},
    {"xz/two_streams.xz", "xz", kArchive},
    {"xz/small.xz", "xz", kArchive},
    {"zst/default.zst", "zst", kArchive},
    {"zst/no_check.zst", "zst", kArchive},
    {"zst/no_content_size.zst", "zst", kArchive},
    {"zst/long.zst", "zst", kArchive},
    {"zst/two_frames.zst", "zst", kArchive},
    {"zst/pzstd.zst", "zst", kArchive},
};

// Every archive fixture: the families above and the ZIP table shared with the module tests.
const std::vector<Placed>& AllPlaced() {
    static const std::vector<Placed> all = [] {
        std::vector<Placed> out = kOtherFamilies;
        for (const ZipSample& z : ZipSamples()) {
            const std::string name = platform::WideToUtf8(z.name);
            out.push_back({z.file, z.extension, z.category, name, z.protectedMark, z.skip});
        }
        return out;
    }();
    return all;
}

const std::vector<std::string> kFormats = {"bz2", "cab", "iso", "rar", "7z", "tar", "xz", "zst", "zip"};

// The bytes the carved file should hold: the archive without a stub, up to its own end.
Bytes ArchiveBytes(const Placed& p) {
    Bytes b = ReadFixture(platform::Utf8ToWide(p.file));
    if (b.size() < p.skip) return {};
    b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(p.skip));
    if (p.end == End::kTarMarker) {
        std::uint64_t last = b.size();
        while (last > 0 && b[last - 1] == 0) --last;
        b.resize(std::min<std::uint64_t>(b.size(), (last + 511) / 512 * 512 + 1024));
    }
    return b;
}

// Zeros at the image's end, so many that a fixture laid after them with a stub ends the stub on
// a 4 KiB boundary and the archive after it starts on one.
void ZerosBeforeLead(Bytes& image, const Placed& p) { image.resize(image.size() + (4096 - p.skip % 4096) % 4096, 0); }

std::string Extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

class ArchiveCarve : public testing::TestWithParam<bool> {};

TEST_P(ArchiveCarve, EveryArchiveAtItsOffsetWithItsSizeNameAndBytes) {
    const bool randomBackground = GetParam();
    LaidImage laid({.randomBackground = randomBackground});
    struct Expected {
        const Placed* placed;
        Bytes bytes;
    };
    std::map<std::uint64_t, Expected> expected;
    for (const Placed& p : AllPlaced()) {
        Bytes file = ReadFixture(platform::Utf8ToWide(p.file));
        if (file.empty()) VELMORA_SKIP_OR_FAIL(std::string("fixture ") + p.file + " missing (tests/fixtures/make_all.sh)");
        ZerosBeforeLead(laid.bytes, p);
        // The whole fixture goes in (a stub, tar's padding); the archive is what is expected back.
        const std::uint64_t offset = laid.Lay(file);
        expected[offset + p.skip] = {&p, ArchiveBytes(p)};
    }
    laid.EndWithZeros();
    const Bytes& image = laid.bytes;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (it->second.placed->end != End::kUntilNext) continue;
        const auto next = std::next(it);
        const std::uint64_t end = next == expected.end() ? image.size() : next->first;
        it->second.bytes.assign(image.begin() + static_cast<std::ptrdiff_t>(it->first),
                                image.begin() + static_cast<std::ptrdiff_t>(end));
    }

    CarveSession session(MemoryDevice(image));
    ASSERT_TRUE(session.Run(RequestFor(kFormats, 4096)).ok());
    std::map<std::uint64_t, CarvedFile> found;
    for (const CarvedFile& f : session.Files()) found[f.key] = f;
    for (const auto& [offset, e] : expected) {
        const Placed& p = *e.placed;
        SCOPED_TRACE(p.file);
        const auto it = found.find(offset);
        if (it == found.end()) {
            ADD_FAILURE() << "not found at " << offset;
            continue;
        }
        const CarvedFile& f = it->second;
        EXPECT_EQ(f.size, e.bytes.size());
        EXPECT_TRUE(session.Read(f) == e.bytes) << "carved bytes differ";
        const std::string name = Narrow(f.name);
        EXPECT_EQ(Extension(name), p.extension) << name;
        if (!p.name.empty()) {
            EXPECT_EQ(name, p.name + "." + p.extension);
        }
        EXPECT_EQ(engine::carve::CategoryOfFormat(f.formatId, f.categoryHint), p.category) << name;
        EXPECT_EQ((f.hints & engine::index::EntryHint::kProtectedByFormat) != 0, p.protectedMark) << name;
    }
    for (const auto& [offset, f] : found) {
        EXPECT_TRUE(expected.count(offset) != 0) << "unexpected " << Narrow(f.name) << " at " << offset << ", "
                                                 << f.size << " bytes";
    }
}

// The ZIP archives are checked entry by entry on helper threads where the pass has them: the
// entries are those of a pass without, with candidates run ahead or on the pass's own thread.
TEST(ArchiveCarve, SameEntriesWithAndWithoutParseHelpers) {
    LaidImage laid({.randomBackground = true});
    for (const ZipSample& z : ZipSamples()) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(z.file));
        if (file.empty()) VELMORA_SKIP_OR_FAIL(std::string("fixture ") + z.file + " missing (tests/fixtures/make_all.sh)");
        Placed p{z.file, z.extension, z.category, "", false, z.skip};
        ZerosBeforeLead(laid.bytes, p);
        (void)laid.Lay(file);
    }
    laid.EndWithZeros();
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint8_t, std::uint16_t, std::wstring>> reference;
    for (const unsigned helpers : {0u, 4u}) {
        for (const unsigned parsers : {1u, 4u}) {
            CarveSession session(MemoryDevice(laid.bytes));
            engine::carve::detail::CarveTuning tuning;
            tuning.pipeline.parseHelpers = helpers;
            tuning.pipeline.parsers = parsers;
            ASSERT_TRUE(session.Run(RequestFor({"zip"}, 4096), tuning).ok());
            std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint8_t, std::uint16_t, std::wstring>> entries;
            for (const CarvedFile& f : session.Files()) entries.emplace_back(f.key, f.size, f.kind, f.hints, f.name);
            if (reference.empty()) {
                reference = entries;
                EXPECT_GE(reference.size(), ZipSamples().size() / 2);
            } else {
                EXPECT_EQ(entries, reference) << helpers << " helpers, " << parsers << " parsers";
            }
        }
    }
}

// Each family's archives (those whose modules allow repair) cut in two at a cluster boundary near
// their middle, with a few clusters of other data between the pieces: how many the engine rejoins
// byte for byte.
TEST(ArchiveCarveRepair, TwoPieceArchivesAreRejoined) {
    constexpr std::uint64_t kCluster = 4096;
    struct Tally {
        int total = 0;
        int rejoined = 0;
    };
    std::map<std::string, Tally> tally;
    std::map<std::string, std::vector<const Placed*>> families;
    for (const Placed& p : AllPlaced()) {
        const std::string family = std::string(p.file).substr(0, std::string(p.file).find('/'));
        if (family == "cab" || family == "iso" || family == "zst") continue;  // never repaired
        families[family == "zip_office" ? "zip" : family].push_back(&p);
    }
    for (const auto& [family, members] : families) {
        Bytes image = NoiseBytes(64 * 1024, 31);
        struct Split {
            const Placed* placed;
            Bytes bytes;
            std::uint64_t first;
        };
        std::vector<Split> splits;
        std::uint32_t seed = 0;
        for (const Placed* p : members) {
            const Bytes file = ReadFixture(platform::Utf8ToWide(p->file));
            if (file.empty()) VELMORA_SKIP_OR_FAIL(std::string("fixture ") + p->file + " missing");
            Bytes archive = ArchiveBytes(*p);
            if (archive.size() < 2 * kCluster + 1) continue;  // too small to lie in two pieces
            ++seed;
            // The stub stays with the first piece; the cut lies inside the archive, on the device's
            // cluster grid.
            ZerosBeforeLead(image, *p);
            const std::uint64_t start = image.size();
            const std::uint64_t cut = (start + p->skip + archive.size() / 2) / kCluster * kCluster - start;
            Put(image, start, Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut)));
            const std::uint64_t gapClusters = 1 + seed % 7;
            const Bytes gap = NoiseBytes(gapClusters * kCluster, 1000 + seed);
            image.insert(image.end(), gap.begin(), gap.end());
            image.insert(image.end(), file.begin() + static_cast<std::ptrdiff_t>(cut), file.end());
            const std::uint64_t next = (image.size() + kCluster - 1) / kCluster * kCluster + 4 * kCluster;
            const Bytes after = NoiseBytes(next - image.size(), 2000 + seed);
            image.insert(image.end(), after.begin(), after.end());
            splits.push_back({p, std::move(archive), start + p->skip});
        }
        image.resize(image.size() + 65536, 0);
        CarveSession session(MemoryDevice(image));
        engine::carve::CarveRequest request = RequestFor({family}, kCluster);
        request.tryRepair = true;
        ASSERT_TRUE(session.Run(request).ok()) << family;
        Tally& t = tally[family];
        for (const Split& s : splits) {
            const CarvedFile* f = session.FileAt(s.first);
            const bool rejoined = f != nullptr && f->size == s.bytes.size() && session.Read(*f) == s.bytes;
            ++t.total;
            t.rejoined += rejoined ? 1 : 0;
            // A kind below 2 on a reassembled file says its joins were verified: it must then be right.
            if (!rejoined && f != nullptr && (f->hints & engine::index::EntryHint::kReassembled) != 0) {
                EXPECT_GE(f->kind, engine::index::EntryKind::kPartial) << s.placed->file << ": a wrong join shown as verified";
            }
            if (!rejoined) {
                std::cout << "[ not rejoined ] " << s.placed->file;
                if (f != nullptr) {
                    std::cout << ": carved " << f->size << " of " << s.bytes.size() << " bytes, hints " << f->hints
                              << ", kind " << int(f->kind);
                }
                std::cout << "\n";
            }
        }
    }
    for (const auto& [family, t] : tally) {
        std::cout << "[ rejoined ] " << family << ": " << t.rejoined << " of " << t.total << " two-piece archives\n";
    }
    // ZIP checks every stored and deflated entry, so only the true join passes; encrypted entries
    // cannot be checked. The other families' walkers do not read compressed or stored data (tar
    // ends at its last complete entry), so their rates are reported, not required.
    EXPECT_GE(tally["zip"].rejoined * 4, tally["zip"].total * 3);
}

// Signatures turn up by chance in random data (a 4-byte one about every 4 GiB of positions, the
// bzip2 and zstd families more often); none may be taken for an archive.
TEST(ArchiveCarveRandom, NothingIsFoundIn256MiBOfRandomData) {
    CarveSession session(MemoryDevice(NoiseBytes(256ull << 20, 77)));
    ASSERT_TRUE(session.Run(RequestFor(kFormats, 512)).ok());
    for (const CarvedFile& f : session.Files()) {
        ADD_FAILURE() << "found " << Narrow(f.name) << " at " << f.key << ", " << f.size << " bytes";
    }
}

// The tool-made fixture `many_<count>.zip` cut short as a deleted file is: 64 KiB of noise, then
// its first `cut` bytes (its central directory gone), then what `after` says. Each entry takes 512
// bytes, so that every local header lies on a sector boundary, where the scan tests for headers: a
// dense form of what a scan meets in a real archive now and then, an inner local header on the
// grid, each of which once started a candidate that walked the rest of the archive again.
enum class After { kImageEnds, kZeros, kNoise, kArchive };

constexpr std::uint64_t kCutStart = 64 * 1024;
constexpr std::uint64_t kEntryBytes = 512;
constexpr std::uint64_t kEntryData = 465;  // the bytes each entry inflates to

struct CutImage {
    Bytes bytes;
    std::uint64_t headers = 0;  // local headers of the cut archive in the image
    std::uint64_t behind = 0;   // where the whole archive behind it starts (kArchive)
    Bytes whole;                // that archive
};

// `behindFile`: the fixture of the archive behind the cut one (kArchive), right after the cut or,
// where the cut lies inside an entry, on the next sector.
CutImage MakeCutImage(int count, std::uint64_t cut, After after, const wchar_t* behindFile = nullptr) {
    CutImage out;
    const Bytes archive = ReadFixture(L"zip/many_" + std::to_wstring(count) + L".zip");
    if (archive.size() < cut) return out;
    out.bytes = NoiseBytes(kCutStart, 41);
    out.bytes.insert(out.bytes.end(), archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(cut));
    out.headers = (cut + kEntryBytes - 1) / kEntryBytes;
    switch (after) {
        case After::kImageEnds: break;
        case After::kZeros: out.bytes.resize(out.bytes.size() + (1 << 20), 0); break;
        case After::kNoise: {
            const Bytes noise = NoiseBytes(1 << 20, 43);
            out.bytes.insert(out.bytes.end(), noise.begin(), noise.end());
            break;
        }
        case After::kArchive:
            out.whole = ReadFixture(behindFile);
            if (out.whole.empty()) return {};
            out.behind = (out.bytes.size() + 511) / 512 * 512;
            Put(out.bytes, out.behind, out.whole);
            out.bytes.resize(out.bytes.size() + 65536, 0);
            break;
    }
    return out;
}

// The bytes every decoder of the process decoded in one pass over `image`, carving ZIP files only.
std::uint64_t InflatedByPass(const Bytes& image, unsigned parsers, std::vector<CarvedFile>& files) {
    CarveSession session(MemoryDevice(image));
    engine::carve::detail::CarveTuning tuning;
    tuning.pipeline.parsers = parsers;
    engine::carve::CarveRequest request = RequestFor({"zip"});
    request.keepPartial = true;
    const std::uint64_t before = core::InflatedBytes();
    EXPECT_TRUE(session.Run(request, tuning).ok());
    const std::uint64_t inflated = core::InflatedBytes() - before;
    files = session.Files();
    return inflated;
}

// A cut archive's entries are inflated about once, whatever the number of its local headers the
// scan meets: four times the entries cost about four times the work. Each inner header used to
// start a candidate of its own that walked the rest of the archive to the same break again, so that
// the work grew with the square of the entries (100 and 400 entries: 2.2 and 36.7 million bytes
// inflated on the pass's own thread, 16.6 times as much; now 45,105 and 184,605). With parse
// workers running candidates ahead the work stays within a few walks of the archive: a worker may
// start a later header ahead of another run's reach, until that run passes it and stops it or its
// own run ends and claims the rest (it was 50 and 203 walks).
TEST(ArchiveCarveCut, ACutArchiveIsInflatedAboutOnce) {
    std::map<std::pair<int, unsigned>, std::uint64_t> inflated;
    for (const int count : {100, 400}) {
        // Inside the data of the fourth entry from the end, noise after.
        const CutImage image = MakeCutImage(count, (count - 4) * kEntryBytes + 200, After::kNoise);
        if (image.bytes.empty()) VELMORA_SKIP_OR_FAIL("fixture zip/many_" + std::to_string(count) + ".zip missing");
        for (const unsigned parsers : {1u, 4u}) {
            std::vector<CarvedFile> files;
            inflated[{count, parsers}] = InflatedByPass(image.bytes, parsers, files);
            EXPECT_EQ(files.size(), 1u) << count << " entries, " << parsers << " parsers";
            if (!files.empty()) {
                EXPECT_EQ(files[0].key, kCutStart);
            }
        }
    }
    for (const auto& [key, bytes] : inflated) {
        const auto [count, parsers] = key;
        std::cout << "[ inflated ] " << count << " entries, " << parsers << " parsers: " << bytes << " bytes\n";
        const std::uint64_t walk = static_cast<std::uint64_t>(count) * kEntryData;
        EXPECT_GE(bytes, (count - 4) * kEntryData) << count << " entries, " << parsers << " parsers";
        EXPECT_LE(bytes, (parsers == 1 ? 1 : 12) * walk) << count << " entries, " << parsers << " parsers";
    }
    const double growth = static_cast<double>(inflated[{400, 1}]) / static_cast<double>(inflated[{100, 1}]);
    EXPECT_LE(growth, 5.0) << inflated[{100, 1}] << " bytes inflated for 100 entries, " << inflated[{400, 1}] << " for 400";
}

// A cut archive is one file, kept partial from its start when partial files are kept and not at
// all otherwise, however it was cut (inside an entry's data, right after an entry off the 4 KiB
// grid of the archive's start, right after one on it) and whatever follows: the image's end,
// zeros, other bytes, or a whole archive right behind its last entry, which the walk reads on as
// its own entries, a plain one up to the end record that names where it begins, an APK up to the
// zeros before its signing block, which pad to a boundary of that APK's grid. Never a file from
// one of its inner local headers; the archive behind is found whole. The entries are the same
// with the pass's own thread alone and with parse workers.
TEST(ArchiveCarveCut, ACutArchiveIsOneFileAndAnArchiveBehindItIsFound) {
    struct Following {
        After after;
        const wchar_t* file;
        const char* what;
    };
    const std::vector<Following> followings = {{After::kImageEnds, nullptr, "the image's end"},
                                               {After::kZeros, nullptr, "zeros"},
                                               {After::kNoise, nullptr, "noise"},
                                               {After::kArchive, L"zip/deflate.zip", "an archive"},
                                               {After::kArchive, L"zip_office/signed_v2.apk", "a signed APK"}};
    for (const std::uint64_t cut : {60 * kEntryBytes + 200, 60 * kEntryBytes, 64 * kEntryBytes}) {
        for (const Following& f : followings) {
            const CutImage image = MakeCutImage(100, cut, f.after, f.file);
            if (image.bytes.empty()) VELMORA_SKIP_OR_FAIL(std::string("fixtures for a cut archive before ") + f.what + " missing");
            for (const bool keepPartial : {false, true}) {
                std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint8_t, std::uint16_t>> reference;
                for (const unsigned parsers : {1u, 4u}) {
                    SCOPED_TRACE(std::string("cut at ") + std::to_string(cut) + ", then " + f.what +
                                 (keepPartial ? ", partial files kept, " : ", ") + std::to_string(parsers) + " parsers");
                    CarveSession session(MemoryDevice(image.bytes));
                    engine::carve::detail::CarveTuning tuning;
                    tuning.pipeline.parsers = parsers;
                    engine::carve::CarveRequest request = RequestFor({"zip"});
                    request.keepPartial = keepPartial;
                    ASSERT_TRUE(session.Run(request, tuning).ok());
                    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint8_t, std::uint16_t>> entries;
                    for (const CarvedFile& e : session.Files()) entries.emplace_back(e.key, e.size, e.kind, e.hints);
                    const CarvedFile* first = session.FileAt(kCutStart);
                    EXPECT_EQ(first != nullptr, keepPartial);
                    if (first != nullptr) {
                        EXPECT_NE(first->hints & engine::index::EntryHint::kPartialStructure, 0);
                    }
                    std::size_t expected = keepPartial ? 1 : 0;
                    if (f.after == After::kArchive) {
                        const CarvedFile* behind = session.FileAt(image.behind);
                        ASSERT_NE(behind, nullptr);
                        EXPECT_EQ(behind->size, image.whole.size());
                        EXPECT_TRUE(session.Read(*behind) == image.whole);
                        ++expected;
                    }
                    for (std::uint64_t i = 1; i < image.headers; ++i) {
                        EXPECT_EQ(session.FileAt(kCutStart + i * kEntryBytes), nullptr) << "a file from entry " << i;
                    }
                    EXPECT_EQ(entries.size(), expected);
                    if (reference.empty()) {
                        reference = entries;
                    } else {
                        EXPECT_EQ(entries, reference);
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backgrounds, ArchiveCarve, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Random" : "Zero"; });

}  // namespace
}  // namespace velmora::test::carve
