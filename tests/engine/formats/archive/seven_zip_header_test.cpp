// What a 7z header says of its packed streams: 7z's own headers, plain and LZMA-coded, place
// streams whose coders compress or encrypt; handmade headers cover the folders' coders and bind
// pairs, the numbers' encoding, and the bounds that refuse a header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_probe.h"
#include "core/checksums.h"
#include "engine/formats/archive/seven_zip/lzma_decoder.h"
#include "engine/formats/archive/seven_zip/seven_zip_header.h"
#include "engine/formats/archive/seven_zip/seven_zip_start_header.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test {
namespace seven_zip_header_test {

using engine::ByteView;
using engine::formats::SevenZipEncodedHeader;
using engine::formats::SevenZipPackedStream;

// A coder of a folder: its id bytes, and its numbers of in and out streams when not 1 and 1.
struct Coder {
    Bytes id;
    std::uint8_t in = 1;
    std::uint8_t out = 1;
};

// A plain header of one pack info and one folder list: the pack sizes as their numbers' bytes
// (one each below 128, or `packCount` of them ready-made), each folder's coders chained by bind
// pairs from coder 0 on.
Bytes Header(std::uint8_t packPos, const Bytes& packSizes, const std::vector<std::vector<Coder>>& folders,
             std::uint8_t packCount = 0xFF) {
    Bytes h = {0x01, 0x04, 0x06, packPos, packCount == 0xFF ? static_cast<std::uint8_t>(packSizes.size()) : packCount,
               0x09};
    h.insert(h.end(), packSizes.begin(), packSizes.end());
    h.insert(h.end(), {0x00, 0x07, 0x0B, static_cast<std::uint8_t>(folders.size()), 0x00});
    std::vector<unsigned> outs;
    for (const std::vector<Coder>& folder : folders) {
        h.push_back(static_cast<std::uint8_t>(folder.size()));
        unsigned in = 0;
        unsigned out = 0;
        for (const Coder& c : folder) {
            const bool complex = c.in != 1 || c.out != 1;
            h.push_back(static_cast<std::uint8_t>(c.id.size() | (complex ? 0x10 : 0)));
            h.insert(h.end(), c.id.begin(), c.id.end());
            if (complex) h.insert(h.end(), {c.in, c.out});
            in += c.in;
            out += c.out;
        }
        for (unsigned pair = 0; pair + 1 < out; ++pair) h.insert(h.end(), {static_cast<std::uint8_t>(pair + 1), 0});
        for (unsigned packed = 0; in - (out - 1) > 1 && packed < in - (out - 1); ++packed) h.push_back(0);
        outs.push_back(out);
    }
    h.push_back(0x0C);
    for (const unsigned out : outs) h.insert(h.end(), out, 100);
    h.insert(h.end(), {0x00, 0x00, 0x00});
    return h;
}

const Coder kCopy{{0x00}};
const Coder kLzma{{0x03, 0x01, 0x01}};
const Coder kLzma2{{0x21}};
const Coder kBcj{{0x03, 0x03, 0x01, 0x03}};
const Coder kDelta{{0x03}};
const Coder kAes{{0x06, 0xF1, 0x07, 0x01}};
const Coder kUnknown{{0x7F, 0x7E}};

struct Placed {
    std::uint64_t from;
    std::uint64_t until;
    bool coded;
};

TEST(SevenZipHeader, FoldersCodersTellWhichStreamsAreCoded) {
    struct Case {
        const char* what;
        Bytes header;
        bool read;
        std::vector<Placed> streams;
    };
    const std::vector<Case> cases = {
        {"stored", Header(0, {50}, {{kCopy}}), true, {{32, 82, false}}},
        {"LZMA", Header(0, {50}, {{kLzma}}), true, {{32, 82, true}}},
        {"stored, then LZMA2 after a gap", Header(10, {20, 30}, {{kCopy}, {kLzma2}}), true,
         {{42, 62, false}, {62, 92, true}}},
        {"a branch filter on LZMA2", Header(0, {50}, {{kBcj, kLzma2}}), true, {{32, 82, true}}},
        {"a branch filter alone", Header(0, {50}, {{kBcj}}), true, {{32, 82, false}}},
        {"Delta", Header(0, {50}, {{kDelta}}), true, {{32, 82, false}}},
        {"AES on a stored stream", Header(0, {50}, {{kAes, kCopy}}), true, {{32, 82, true}}},
        {"a coder not known here", Header(0, {50}, {{kUnknown}}), true, {{32, 82, false}}},
        {"a two-byte pack size", Header(0, {0x81, 0x2C}, {{kLzma}}, 1), true, {{32, 332, true}}},
        {"a stream past the archive's end", Header(0, {0x81, 0x7F}, {{kLzma}}, 1), false, {}},
        {"more pack streams than folders take", Header(0, {10, 10}, {{kLzma}}), false, {}},
        {"a pack count beyond the header", Header(0, {10}, {{kLzma}}, 0x7F), false, {}},
        {"additional streams first", {0x01, 0x03, 0x06, 0x00, 0x00, 0x00}, false, {}},
        {"empty files alone", {0x01, 0x05, 0x00, 0x00}, true, {}},
        {"an encoded header", {0x17, 0x06, 0x00, 0x00}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SevenZipPackedStream> streams;
        EXPECT_EQ(engine::formats::ReadSevenZipPackedStreams(ByteView(c.header.data(), c.header.size()), 400, streams),
                  c.read);
        ASSERT_EQ(streams.size(), c.streams.size());
        for (std::size_t i = 0; i < streams.size(); ++i) {
            EXPECT_EQ(streams[i].from, c.streams[i].from);
            EXPECT_EQ(streams[i].until, c.streams[i].until);
            EXPECT_EQ(streams[i].coded, c.streams[i].coded);
        }
        // Every header placing streams that is cut short is refused, not read past.
        for (std::size_t cut = 1; !c.streams.empty() && cut + 1 < c.header.size(); ++cut) {
            const ByteView part(c.header.data(), cut);
            EXPECT_FALSE(engine::formats::ReadSevenZipPackedStreams(part, 400, streams)) << cut;
        }
    }
}

// 7z's own archives: the coded header decodes (its CRC right) to a plain header placing the
// packed streams, all coded, before it.
TEST(SevenZipHeader, SevenZipsCodedHeaderDecodesToItsPlainOne) {
    for (const char* name : {"7z_lzma2.7z", "7z_bzip2.7z", "7z_aes.7z"}) {
        SCOPED_TRACE(name);
        const Bytes archive = ReadFixture(L"data_overwritten/" + platform::Utf8ToWide(name));
        if (archive.empty()) VELMORA_SKIP_OR_FAIL(std::string(name) + " missing (tests/fixtures/make_all.sh)");
        const ByteView whole(archive.data(), archive.size());
        const std::uint64_t next = 32 + whole.LoadU64Le(12);
        ASSERT_LT(next, archive.size());
        SevenZipEncodedHeader encoded;
        ASSERT_TRUE(engine::formats::ReadSevenZipEncodedHeader(whole.Sub(next, archive.size() - next), archive.size(),
                                                               encoded));
        EXPECT_EQ(encoded.from + encoded.size, next);  // the last of the packed streams
        ASSERT_TRUE(encoded.crcDefined);
        Bytes header;
        ASSERT_TRUE(engine::formats::DecodeLzma(ByteView(encoded.properties, 5), whole.Sub(encoded.from, encoded.size),
                                                encoded.unpackSize, 1u << 24, header));
        EXPECT_EQ(core::Crc32(header.data(), header.size(), 0), encoded.crc);
        std::vector<SevenZipPackedStream> streams;
        ASSERT_TRUE(engine::formats::ReadSevenZipPackedStreams(ByteView(header.data(), header.size()), archive.size(),
                                                               streams));
        ASSERT_FALSE(streams.empty());
        EXPECT_EQ(streams.front().from, 32u);
        EXPECT_EQ(streams.back().until, encoded.from);
        for (const SevenZipPackedStream& s : streams) EXPECT_TRUE(s.coded);
    }
}

}  // namespace seven_zip_header_test
}  // namespace velmora::test
