// The appended-ZIP walker: sizes every tool-made archive whose entries carry their sizes, fails
// on streamed ones, and follows the record rules on handmade bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "archive_probe.h"
#include "engine/formats/archive/zip/zip_record_walker.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test {
namespace zip_record_walker_test {

using engine::formats::ZipRecordWalker;

// Feeds in pieces of `step` bytes (0: at once) and returns the walker.
ZipRecordWalker Walk(const Bytes& bytes, std::uint64_t step = 0) {
    ZipRecordWalker walker;
    std::uint64_t at = 0;
    // The loop tests at its end, so that even empty input reaches Feed once. It stops at the first
    // final state, and the remaining bytes are not fed.
    do {
        const std::uint64_t n = step == 0 ? bytes.size() - at : std::min<std::uint64_t>(step, bytes.size() - at);
        if (walker.Feed(bytes.data() + at, n) != ZipRecordWalker::kRunning) break;
        at += n;
    } while (at < bytes.size());
    return walker;
}

// The fixed part is 22 bytes, with the comment length at offset 20. Entry counts, directory size
// and offset stay zero even behind real entries, and such archives are expected to complete, so
// the tests do not depend on those fields.
Bytes EndRecord(std::string_view comment = {}) {
    Bytes b;
    AppendU32(b, 0x06054B50);
    b.resize(20, 0);
    AppendU16(b, static_cast<std::uint16_t>(comment.size()));
    Append(b, comment);
    return b;
}

// Builds a 30-byte header followed by name, extra field and data. The size 0xFFFFFFF0 means "use
// the data's length"; another value is written as it is into both size fields, which lets a header
// disagree with its data. Flag 8 announces a data descriptor, which the caller has to add.
Bytes Local(std::string_view name, std::string_view data, std::uint16_t flags = 0, std::uint32_t size = 0xFFFFFFF0,
            std::string_view extra = {}) {
    Bytes b;
    AppendU32(b, 0x04034B50);
    AppendU16(b, 20);
    AppendU16(b, flags);
    AppendU16(b, 0);
    AppendU32(b, 0);
    // The CRC stays zero whatever the data is, and entries like this are still expected to be
    // walked.
    AppendU32(b, 0);
    const auto n = static_cast<std::uint32_t>(data.size());
    AppendU32(b, size == 0xFFFFFFF0 ? n : size);
    AppendU32(b, size == 0xFFFFFFF0 ? n : size);
    AppendU16(b, static_cast<std::uint16_t>(name.size()));
    AppendU16(b, static_cast<std::uint16_t>(extra.size()));
    Append(b, name);
    Append(b, extra);
    Append(b, data);
    return b;
}

// A directory record has 46 fixed bytes with the name length at offset 28; the rest is zero. With
// a one-letter name it takes 47 bytes.
Bytes Central(std::string_view name) {
    Bytes b;
    AppendU32(b, 0x02014B50);
    b.resize(28, 0);
    AppendU16(b, static_cast<std::uint16_t>(name.size()));
    b.resize(46, 0);
    Append(b, name);
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ZipRecordWalker, ToolMadeArchivesWithSizesAreSizedExactly) {
    struct Case {
        const char* file;
        bool sized;  // every entry states its compressed size in its local header
    };
    for (const Case c : {Case{"deflate.zip", true}, Case{"stored.zip", true}, Case{"encrypted.zip", true},
                         Case{"zip64.zip", true}, Case{"comment.zip", true}, Case{"toplevel.zip", true},
                         Case{"deflate64.zip", true}, Case{"bzip2.zip", true}, Case{"lzma.zip", true},
                         Case{"aes.zip", true}, Case{"fast.jar", true}, Case{"pkg_docx.zip", true},
                         Case{"odf_odt.zip", true}, Case{"odf_epub.zip", true}, Case{"streamed.zip", false},
                         Case{"pipe_stored.zip", false}, Case{"pipe_deflate.zip", false}, Case{"app.jar", false},
                         Case{"site.war", false}, Case{"bsdtar.zip", false},
                         Case{"zip_office/pandoc.odt", true}, Case{"zip_office/pandoc.docx", true},
                         // LibreOffice writes its deflated entries with data descriptors.
                         Case{"zip_office/lo_text.odt", false}, Case{"zip_office/lo_text.docx", false},
                         // An APK signing block is no ZIP record: the walk stops there.
                         Case{"zip_office/signed_v2.apk", false}}) {
        SCOPED_TRACE(c.file);
        // Names that contain a folder are used as they stand; the others belong to the zip folder.
        const std::string path = std::string(c.file).find('/') == std::string::npos ? "zip/" + std::string(c.file) : c.file;
        Bytes bytes = ReadFixture(platform::Utf8ToWide(path));
        if (bytes.empty()) VELMORA_SKIP_OR_FAIL("fixture " + path + " missing");
        const std::uint64_t size = bytes.size();
        Append(bytes, "overlay data after the archive");
        // Whole, byte by byte, and in pieces of 4,093 bytes, an odd size that moves the piece
        // borders through the records. The outcome must not depend on how the input is split.
        for (std::uint64_t step : {0ull, 1ull, 4093ull}) {
            const ZipRecordWalker w = Walk(bytes, step);
            if (c.sized) {
                EXPECT_EQ(w.State(), ZipRecordWalker::kComplete) << step;
                EXPECT_EQ(w.Length(), size);
            } else {
                // Without a stated size the end of the entry's data is unknown, and the walker has
                // to fail instead of reporting a length.
                EXPECT_EQ(w.State(), ZipRecordWalker::kFailed) << step;
            }
        }
    }
}

TEST(ZipRecordWalker, RecordRulesTable) {
    // The explicit length is needed because the bytes contain NULs. They are field id 1 and a
    // payload of 16 bytes, for two 8-byte sizes.
    std::string zip64Extra("\x01\x00\x10\x00", 4);
    zip64Extra += std::string("\x03\0\0\0\0\0\0\0", 8) + std::string("\x03\0\0\0\0\0\0\0", 8);
    // Only the size of this entry is used below: 30 + 1 + 20 + 3 = 54. The walked entry differs
    // from it in its flags alone.
    Bytes zip64Entry = Local("z", "xyz", 0, 0xFFFFFFFF, zip64Extra);
    Bytes descriptor16;
    AppendU32(descriptor16, 0x08074B50);
    // Signature, CRC and two 4-byte sizes; the ZIP64 form below has 8-byte sizes and so takes 24
    // bytes.
    descriptor16.resize(16, 0);
    Bytes zip64Descriptor;
    AppendU32(zip64Descriptor, 0x08074B50);
    zip64Descriptor.resize(24, 0);
    std::string hugeExtra("\x01\x00\x10\x00", 4);
    // The uncompressed size comes first, so the value above the limit is the compressed size, the
    // one that decides how far to skip.
    hugeExtra += std::string("\x03\0\0\0\0\0\0\0", 8) + std::string("\x01\0\0\0\0\x40\0\0", 8);  // 0x400000000001
    Bytes noZip64Field = Local("z", "xyz", 0, 0xFFFFFFFF);
    Bytes zip64End;
    AppendU32(zip64End, 0x06064B50);
    // The size field leaves out the signature and itself, 12 bytes together: 44 + 12 = 56. That is
    // the smallest valid record, so 43 with 55 bytes is one too short.
    AppendU64(zip64End, 44);
    zip64End.resize(56, 0);
    Bytes zip64EndSmall;
    AppendU32(zip64EndSmall, 0x06064B50);
    AppendU64(zip64EndSmall, 43);
    zip64EndSmall.resize(55, 0);
    Bytes locator;
    AppendU32(locator, 0x07064B50);
    locator.resize(20, 0);

    struct Case {
        const char* label;
        Bytes bytes;
        std::uint8_t state;
        std::uint64_t length;
    };
    // Expected lengths add up the records: an entry with 3 data bytes is 30 + 1 + 3 = 34, its
    // directory record 47, and the end record 22 plus its comment, so "hello" gives 34 + 47 + 27 =
    // 108. The appended tail is not counted.
    const std::vector<Case> cases = {
        {"empty archive", EndRecord(), ZipRecordWalker::kComplete, 22},
        {"one stored entry and a comment", Cat({Local("a", "abc"), Central("a"), EndRecord("hello")}),
         ZipRecordWalker::kComplete, 108},
        {"descriptor with signature", Cat({Local("a", "abc", 8), descriptor16, Central("a"), EndRecord()}),
         ZipRecordWalker::kComplete, 34 + 16 + 47 + 22},
        {"ZIP64 sizes and a 24-byte descriptor", Cat({Local("z", "xyz", 8, 0xFFFFFFFF, zip64Extra), zip64Descriptor,
                                                      Central("z"), EndRecord()}),
         ZipRecordWalker::kComplete, zip64Entry.size() + 24 + 47 + 22},
        {"ZIP64 end record and locator", Cat({Local("a", "abc"), Central("a"), zip64End, locator, EndRecord()}),
         ZipRecordWalker::kComplete, 34 + 47 + 56 + 20 + 22},
        {"ZIP64 end record of 43 bytes", Cat({Local("a", "abc"), Central("a"), zip64EndSmall, EndRecord()}),
         ZipRecordWalker::kFailed, 0},
        {"local header after the directory", Cat({Local("a", "abc"), Central("a"), Local("b", "d"), EndRecord()}),
         ZipRecordWalker::kFailed, 0},
        {"nameless entry", Cat({Local("", "abc"), EndRecord()}), ZipRecordWalker::kFailed, 0},
        {"control character in a name", Cat({Local("a\n", "abc"), EndRecord()}), ZipRecordWalker::kFailed, 0},
        {"streamed entry without size", Cat({Local("a", "", 8, 0), EndRecord()}), ZipRecordWalker::kFailed, 0},
        {"ZIP64 size without a ZIP64 field", Cat({noZip64Field, EndRecord()}), ZipRecordWalker::kFailed, 0},
        {"size above 0x400000000000", Cat({Local("z", "", 0, 0xFFFFFFFF, hugeExtra), EndRecord()}),
         ZipRecordWalker::kFailed, 0},
        {"unknown signature", Cat({Local("a", "abc"), Bytes{'P', 'K', 9, 9}}), ZipRecordWalker::kFailed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Steps of 1 and 7 split every record, so signatures and length fields arrive in parts.
        for (std::uint64_t step : {0ull, 1ull, 7ull}) {
            Bytes bytes = c.bytes;
            Append(bytes, "more");
            const ZipRecordWalker w = Walk(bytes, step);
            EXPECT_EQ(w.State(), c.state) << step;
            if (c.state == ZipRecordWalker::kComplete) {
                EXPECT_EQ(w.Length(), c.length);
            }
        }
    }
}

TEST(ZipRecordWalker, KeepsRunningUntilTheEndRecordAndAnswersTheSameAfterwards) {
    const Bytes archive = Cat({Local("a", "abc"), Central("a"), EndRecord("c")});
    ZipRecordWalker w;
    // The archive has 104 bytes and its end record starts at 81. Leaving out 3 bytes gives 20 of
    // the record's 22 fixed bytes, so the comment length has not arrived; one more byte still
    // leaves it incomplete.
    EXPECT_EQ(w.Feed(archive.data(), archive.size() - 3), ZipRecordWalker::kRunning);
    const Bytes zeros(1 << 16, 0);
    // Inside the end record nothing is judged before all its bytes are there.
    EXPECT_EQ(w.Feed(zeros.data(), 1), ZipRecordWalker::kRunning);
    ZipRecordWalker whole;
    EXPECT_EQ(whole.Feed(archive.data(), archive.size()), ZipRecordWalker::kComplete);
    // Bytes fed after completion must change neither the state nor the length.
    EXPECT_EQ(whole.Feed(zeros.data(), zeros.size()), ZipRecordWalker::kComplete);
    EXPECT_EQ(whole.Length(), archive.size());

    ZipRecordWalker cut;
    // 60 bytes end inside the directory record (34 to 80), and an empty feed with a null pointer
    // must leave the walker running.
    EXPECT_EQ(cut.Feed(archive.data(), 60), ZipRecordWalker::kRunning);
    EXPECT_EQ(cut.Feed(nullptr, 0), ZipRecordWalker::kRunning);
}

}  // namespace
}  // namespace velmora::test
