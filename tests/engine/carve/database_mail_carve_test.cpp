// The database, mail, Outlook and KeePass modules inside the carving engine: tool-made files laid
// into images on zero and random backgrounds at 4 KiB boundaries are each found at their offset
// with their size, extension and name, and read back byte for byte. Where a format ends at its
// data (mail, mailboxes, the KeePass cipher texts, SQLite without a size) the expected end is the
// format's own rule applied to the bytes that follow the file in the image.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "carve_test_support.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test::carve {
namespace database_mail_carve_test {

using Bytes = std::vector<std::uint8_t>;

// How a file's carved end follows from the bytes around it.
enum class End {
    exact,      // the format states or proves its end
    text,       // mail text: runs on to the first byte that cannot occur in mail
    boundary,   // multipart mail: ends after its closing boundary line and the white space after it
    cipher,     // KeePass cipher text: the next file's header ends it; kept up to its data in 16-byte blocks
    pages,      // SQLite without a size: the next file's header ends it after its last non-zero page
    eofMarker,  // DBF without its 0x1A: a 0x1A right after it joins the table
};

struct Placed {
    std::string file;  // under the fixture folder
    std::string extension;
    std::string name;  // expected name without extension; empty: not checked
    End end = End::exact;
};

const std::vector<std::string> kFormats = {"sqlite", "dbf", "mdb", "eml", "mbox", "pst", "kdbx"};

// After every file that ends only where another begins comes a file whose header scores 50 or more.
const std::vector<Placed> kPlaced = {
    {"database/sqlite/stale.sqlite", "sqlite", "", End::pages},
    {"mail/pst/ansi.pst", "pst", ""},
    {"misc/keepass/kdb1.kdb", "kdb", "", End::cipher},
    {"mail/pst/unicode.pst", "pst", ""},
    {"misc/keepass/kdbx30.kdbx", "kdbx", "", End::cipher},
    {"database/sqlite/p512.sqlite", "sqlite", ""},
    {"misc/keepass/kdbx31.kdbx", "kdbx", "", End::cipher},
    {"database/sqlite/p4096.db", "sqlite", ""},
    {"misc/keepass/kdbx4.kdbx", "kdbx", ""},
    {"mail/messages/multipart.eml", "eml", "Quarterly report", End::boundary},
    {"mail/messages/reply.eml", "eml", "Budget", End::text},
    {"mail/messages/box.mbox", "mbox", "", End::text},
    {"database/mdb/jet3.mdb", "mdb", ""},
    {"mail/messages/b_subject.eml", "eml", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln", End::text},
    {"mail/messages/q_subject.eml", "eml", "Caf\xC3\xA9 cr\xC3\xA8me", End::text},
    {"mail/messages/dated.eml", "eml", "MAIL_20080603_110530", End::text},
    {"mail/messages/crlf_dated.eml", "eml", "MAIL_20080603_110530", End::text},
    {"mail/messages/crlf_multipart.eml", "eml", "Quarterly report", End::boundary},
    {"mail/messages/box_crlf.mbox", "mbox", "", End::text},
    {"database/dbf/db3_memo.dbf", "dbf", ""},
    {"database/dbf/fp.dbf", "dbf", "", End::eofMarker},
    {"database/dbf/vfp.dbf", "dbf", "", End::eofMarker},
    {"database/dbf/clp_c300.dbf", "dbf", ""},
    {"database/dbf/empty.dbf", "dbf", ""},
    {"database/dbf/many.dbf", "dbf", ""},
    {"database/mdb/jet4.mdb", "mdb", ""},
    {"database/mdb/ace12.accdb", "accdb", ""},
    {"database/mdb/ace14.accdb", "accdb", ""},
    {"mail/pst/unicode4k.ost", "ost", ""},
    {"mail/pst/plaincrc.pst", "pst", ""},
    {"mail/pst/badcrc.pst", "pst", ""},
    {"mail/pst/badfull.pst", "pst", ""},
    {"database/sqlite/p65536.sqlite", "sqlite", ""},
    {"database/sqlite/wal.sqlite", "sqlite", ""},
    {"database/sqlite/geo.gpkg", "gpkg", ""},
    {"database/sqlite/tiles.mbtiles", "mbtiles", ""},
    {"misc/keepass/kdbx4_big.kdbx", "kdbx", ""},
};

bool StopsMail(std::uint8_t c) { return c == 0x7F || (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x1B); }
bool IsWhite(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the KeePass cipher text begins: after the 124-byte KDB header, or the KDBX 3 header fields.
std::uint64_t CipherStart(const Bytes& f) {
    if (f[4] == 0x65) return 124;
    std::uint64_t at = 12;
    while (at + 3 <= f.size()) {
        const std::uint64_t size = f[at + 1] | (f[at + 2] << 8);
        const bool last = f[at] == 0;
        at += 3 + size;
        if (last) break;
    }
    return at;
}

std::uint64_t ExpectedSize(const Placed& p, const Bytes& file, const Bytes& image, std::uint64_t offset,
                           std::uint64_t next) {
    const std::uint64_t end = offset + file.size();
    std::uint64_t at = end;
    switch (p.end) {
        case End::exact: return file.size();
        case End::text:
            while (at < image.size() && !StopsMail(image[at])) ++at;
            return at - offset;
        case End::boundary:
            while (at < image.size() && IsWhite(image[at])) ++at;
            return at - offset;
        case End::eofMarker: return file.size() + (image[end] == 0x1A ? 1 : 0);
        case End::pages: {
            std::uint64_t last = file.size();
            for (std::uint64_t page = end; page + 4096 <= next; page += 4096) {
                for (std::uint64_t k = page; k < page + 4096; ++k) {
                    if (image[k] != 0) {
                        last = page + 4096 - offset;
                        break;
                    }
                }
            }
            return last;
        }
        case End::cipher: {
            const std::uint64_t body = CipherStart(file);
            std::uint64_t dataEnd = 0;
            for (std::uint64_t k = next; k > offset; --k) {
                if (image[k - 1] != 0) {
                    dataEnd = k - offset;
                    break;
                }
            }
            // With a zero block after the file its own data end is found; else the next header ends it.
            bool zeroBlock = false;
            for (std::uint64_t s = (end - offset + 511) / 512 * 512; offset + s + 512 <= next && !zeroBlock; s += 512) {
                zeroBlock = true;
                for (std::uint64_t k = offset + s; k < offset + s + 512; ++k) zeroBlock = zeroBlock && image[k] == 0;
            }
            if (zeroBlock) return file.size();
            const std::uint64_t fed = next - offset;
            std::uint64_t length = body + (dataEnd - body + 15) / 16 * 16;
            if (length > fed) length = body + (fed - body) / 16 * 16;
            return length;
        }
    }
    return 0;
}

std::string Extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

class DatabaseMailCarve : public testing::TestWithParam<bool> {};

TEST_P(DatabaseMailCarve, EveryFileAtItsOffsetWithItsSizeAndName) {
    const bool randomBackground = GetParam();
    LaidImage laid({.randomBackground = randomBackground});
    std::vector<std::uint64_t> offsets;
    std::vector<Bytes> files;
    for (const Placed& p : kPlaced) {
        Bytes file = ReadFixture(platform::Utf8ToWide(p.file));
        if (file.empty()) VELMORA_SKIP_OR_FAIL("fixture missing: " + p.file);
        offsets.push_back(laid.Lay(file));
        files.push_back(std::move(file));
    }
    offsets.push_back(laid.bytes.size());
    laid.EndWithZeros();
    const Bytes& image = laid.bytes;

    CarveSession session(MemoryDevice(image));
    ASSERT_TRUE(session.Run(RequestFor(kFormats, 4096)).ok());
    std::map<std::uint64_t, CarvedFile> found;
    for (const CarvedFile& f : session.Files()) found[f.key] = f;
    for (std::size_t i = 0; i < kPlaced.size(); ++i) {
        const Placed& p = kPlaced[i];
        const std::uint64_t size = ExpectedSize(p, files[i], image, offsets[i], offsets[i + 1]);
        const auto it = found.find(offsets[i]);
        ASSERT_NE(it, found.end()) << p.file;
        EXPECT_EQ(it->second.size, size) << p.file;
        const std::string name = Narrow(it->second.name);
        EXPECT_EQ(Extension(name), p.extension) << p.file << ": " << name;
        if (!p.name.empty()) {
            EXPECT_EQ(name, p.name + "." + p.extension) << p.file;
        }
        const Bytes read = session.Read(it->second);
        ASSERT_EQ(read.size(), size) << p.file;
        EXPECT_TRUE(std::equal(read.begin(), read.end(), image.begin() + static_cast<std::ptrdiff_t>(offsets[i])))
            << p.file;
    }
    EXPECT_EQ(found.size(), kPlaced.size());
}

INSTANTIATE_TEST_SUITE_P(Backgrounds, DatabaseMailCarve, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Random" : "Zero"; });

TEST(DatabaseMailCarveNoise, RandomDataGivesNoEntry) {
    CarveSession session(MemoryDevice(NoiseBytes(64ull << 20, 77)));
    ASSERT_TRUE(session.Run(RequestFor(kFormats, 512)).ok());
    for (const CarvedFile& f : session.Files()) ADD_FAILURE() << Narrow(f.name) << " at " << f.key << " size " << f.size;
}

}  // namespace
}  // namespace velmora::test::carve
