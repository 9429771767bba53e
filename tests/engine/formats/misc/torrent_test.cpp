// Torrent module: metainfo files from mktorrent, transmission-create and libtorrent (v1, v2 and
// hybrid), and hand-written bencoding for the scan's rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/metadata_text.h"
#include "platform/unicode/utf.h"
#include "support/byte_build.h"
#include "support/fixtures.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {
namespace torrent_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;

// Feeds bencoded metainfo to the torrent module and checks its score, the length it finds and the
// name it reports. Hand-written texts pin single rules of the scan, and files made by real tools
// then confirm them. Most accepted inputs also go through SplitMismatch, whose empty answer is the
// expected one. Several inputs carry foreign bytes after the end, so the length has to come from
// the closing of the outermost dictionary and not from the end of the data.
const engine::carve::IFormatModule& Torrent() { return *ModuleNamed("torrent"); }

// Piece hashes are SHA-1 values of 20 bytes, so this is the shortest list that holds one. The
// 30-byte case below fails because it is no multiple of 20.
const std::string kPieces = "20:" + std::string(20, 'h');
const std::string kPadding = "7:comment60:" + std::string(60, 'c');  // keeps the scan past 64 bytes

TEST(TorrentScan, Rules) {
    struct Case {
        const char* what;
        std::string text;
        std::uint8_t score;  // 0: rejected
    };
    // Bencoded keys belong in byte order: name, piece length, pieces, where the space sorts before
    // the s. Breaking that order only lowers the score from 90 to 75, while a malformed number or
    // a missing piece length rejects the file.
    const Case cases[] = {
        {"minimal", "d4:infod4:name1:x12:piece lengthi16384e6:pieces" + kPieces + "ee", 90},
        {"info keys out of order", "d4:infod6:pieces" + kPieces + "4:name1:x12:piece lengthi16384eee", 75},
        {"pieces of 30 bytes", "d4:infod4:name1:x12:piece lengthi16384e6:pieces30:" + std::string(30, 'h') + "ee", 0},
        {"file tree instead of pieces", "d4:infod9:file treed1:ad0:d6:lengthi5eeee4:name1:x12:piece lengthi16384eee", 90},
        {"no piece length", "d4:infod4:name1:x6:pieces" + kPieces + "ee", 0},
        {"zero and minus three", "d1:ai0e1:bi-3e4:infod4:name1:x12:piece lengthi16384e6:pieces" + kPieces + "ee", 90},
        {"minus zero", "d1:ai-0e4:infod4:name1:x12:piece lengthi16384e6:pieces" + kPieces + "ee", 0},
        {"leading zero", "d1:ai03e4:infod4:name1:x12:piece lengthi16384e6:pieces" + kPieces + "ee", 0},
        {"lone minus", "d1:ai-e4:infod4:name1:x12:piece lengthi16384e6:pieces" + kPieces + "ee", 0},
        {"no digits", "d1:aie4:infod4:name1:x12:piece lengthi16384e6:pieces" + kPieces + "ee", 0},
        {"length with a leading zero", "d1:a05:abcde4:infod4:name1:x12:piece lengthi16384e6:pieces" + kPieces + "ee", 0},
        {"a list first", "l4:infoe" + kPadding, 0},
        {"an integer first", "i5e" + kPadding, 0},
        {"an integer as a key", "di5e1:a" + kPadding, 0},
        {"info nested deeper is not the info dictionary",
         "d1:ad4:infod4:name1:x12:piece lengthi16384e6:pieces" + kPieces + "eee", 0},
    };
    for (const Case& c : cases) {
        const Bytes file = B(c.text + "trailing bytes after the file");
        const SplitAnswer out = FeedSplit(Torrent(), file, file.size());
        if (c.score == 0) {
            // A score of 0 asks only that no file is completed, so a scan still waiting for more
            // bytes passes too.
            EXPECT_NE(out.result, kComplete) << c.what;
            continue;
        }
        EXPECT_TRUE(out.header) << c.what;
        EXPECT_EQ(out.match.score, c.score) << c.what;
        EXPECT_EQ(out.result, kComplete) << c.what;
        // The text alone counts; the trailing bytes must stay out of the length.
        EXPECT_EQ(out.length, c.text.size()) << c.what;
        EXPECT_EQ(out.match.name, L"x") << c.what;
        EXPECT_EQ(SplitMismatch(Torrent(), file), "") << c.what;
    }
}

TEST(TorrentScan, HeaderWindowShorterThanTheFile) {
    const std::string text = "d8:announce21:http://example/trackr" + kPadding + "4:infod4:name1:x12:piece lengthi16384e6:pieces" +
                             kPieces + "ee";
    const Bytes file = B(text);
    engine::carve::HeaderMatch match;
    // 40 bytes are too few for the header check, while 64 pass although they end inside the
    // comment, before the info key at offset 107 has been seen.
    EXPECT_FALSE(Torrent().CheckHeader(file.data(), 40, match));
    EXPECT_TRUE(Torrent().CheckHeader(file.data(), 64, match));
    // Cut before the outermost dictionary closes: nothing kept.
    const Bytes cut(file.begin(), file.end() - 1);
    // Only the last closing e is gone, so everything else in the file is well formed and still
    // nothing may be kept.
    const SplitAnswer out = FeedSplit(Torrent(), cut, 7);
    EXPECT_NE(out.result, kComplete);
    EXPECT_EQ(out.length, 0u);
}

TEST(TorrentScan, NameIsNormalised) {
    // The length is given because the text holds a zero byte; without it the string would stop
    // after 13 characters. The bencoded prefix thus says 20, and the name expected below ends at
    // the zero.
    const std::string name("My\x01  Show\tS01\0hidden", 20);
    const std::string text = "d4:infod4:name" + std::to_string(name.size()) + ":" + name +
                             "12:piece lengthi16384e6:pieces" + kPieces + "ee";
    const SplitAnswer out = FeedSplit(Torrent(), B(text), 3);
    ASSERT_EQ(out.result, kComplete);
    EXPECT_EQ(out.match.name, engine::formats::NormalizeTitle(L"My\x01  Show\tS01"));
    EXPECT_EQ(out.match.name.find(L"hidden"), std::wstring::npos);
}

TEST(TorrentFixtures, ToolMadeFiles) {
    for (const char* stem : {"mktorrent_file", "mktorrent_dir", "transmission", "lt_v1", "lt_v2", "lt_hybrid"}) {
        const std::wstring base = L"torrent/" + platform::Utf8ToWide(stem);
        const Bytes file = ReadFixture(base + L".torrent");
        Bytes nameLine = ReadFixture(base + L".name");
        // The emptiness check has to come before pop_back, which is undefined on an empty vector.
        if (file.empty() || nameLine.empty()) VELMORA_SKIP_OR_FAIL("torrent fixtures missing (tests/fixtures/gen/torrent_files.sh)");
        nameLine.pop_back();  // the newline
        // Random bytes follow the file, as other data would on a disk, and must not move the end
        // found.
        const SplitAnswer out = FeedSplit(Torrent(), Cat(file, Random(3000, 5)), 1 << 20);
        EXPECT_TRUE(out.header) << stem;
        EXPECT_EQ(out.result, kComplete) << stem;
        EXPECT_EQ(out.length, file.size()) << stem;
        EXPECT_EQ(out.match.name,
                  engine::formats::NormalizeTitle(platform::Utf8ToWide(std::string(nameLine.begin(), nameLine.end()))))
            << stem;
        EXPECT_EQ(SplitMismatch(Torrent(), file), "") << stem;
        // Half the file and all but its last byte both leave the outermost dictionary open, so the
        // length stays 0.
        for (const std::size_t cut : {file.size() / 2, file.size() - 1}) {
            const Bytes part(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_EQ(FeedSplit(Torrent(), part, 64).length, 0u) << stem;
        }
        Bytes damaged = file;
        damaged.back() = 'x';  // the outermost dictionary never closes properly
        // Here the answer must be a plain rejection: x can neither start a key nor close a
        // dictionary, so waiting for more bytes would not help.
        EXPECT_EQ(FeedSplit(Torrent(), damaged, damaged.size()).result, kReject) << stem;
    }
}

}  // namespace
}  // namespace velmora::test
