/*
 * Checks the binary map that records which spans of an image are copied, skipped, pending or
 * unreadable, first as bytes in memory and then as files on disk. The format tests serialize a
 * sample header and span table, or build older and counted layouts by hand, then change bytes at
 * fixed offsets and look at the decoder's verdict. Since the checksum is the last field, a changed
 * map gets a new one before decoding, unless the checksum itself is under test. The file tests run
 * the same maps through reading, path checks and saving inside a scratch folder.
 */
#include "engine/image/image_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/checksums.h"
#include "engine/base/byte_append.h"
#include "engine/base/byte_view.h"
#include "image_test_support.h"
#include "platform/file.h"
#include "platform/unicode/utf.h"

namespace velmora::engine::image {
namespace image_map_test {

// The span states as raw bytes, which is how both the span tables and the map entries hold them.
// The short names keep the tables below readable.
constexpr auto P = static_cast<std::uint8_t>(SpanState::Pending);
constexpr auto C = static_cast<std::uint8_t>(SpanState::Copied);
constexpr auto S = static_cast<std::uint8_t>(SpanState::Skipped);
constexpr auto U = static_cast<std::uint8_t>(SpanState::Unreadable);

// The fields agree with each other, so a refusal comes from what a test changes: the range 1000 to
// 6000 lies inside the 1000000 byte source. The complete and digest fields stay at their defaults,
// because a map with open spans may not claim either.
ImageMapHeader SampleHeader() {
    ImageMapHeader header;
    header.sourceId = "disk:Model X|SER123|1000000";
    header.sourceSize = 1000000;
    header.sectorSize = 512;
    header.rangeStart = 1000;
    header.rangeLength = 5000;
    header.pass = 2;
    header.badDisk = true;
    // All eight bytes differ, so a wrong byte order or a shifted field shows up in the round trip.
    // The file id and tag below are filled with differing bytes for the same reason.
    header.volumeSerial = 0x1122334455667788ull;
    for (std::size_t i = 0; i < header.fileId.size(); ++i) header.fileId[i] = static_cast<std::uint8_t>(i + 1);
    header.tagPresent = true;
    for (std::size_t i = 0; i < header.tag.size(); ++i) header.tag[i] = static_cast<std::uint8_t>(0xA0 + i);
    return header;
}

// Assign takes start and end offsets, while Spans() gives back offset and length: {1000, 1512, U}
// here is the span {1000, 512, U} there. The extent must be above 3000 for the last span to hold
// anything, and must equal the header's range length for the map to load.
SpanMap SampleSpans(std::uint64_t extent = 5000) {
    SpanMap spans;
    spans.Assign({{0, 1000, C}, {1000, 1512, U}, {1512, 3000, S}, {3000, extent, P}}, extent);
    return spans;
}

// Overwrites four bytes in place and never grows the vector. The caller must make sure that at + 4
// is within the size.
void StoreU32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    engine::StoreU32Le(bytes.data() + at, value);
}
void StoreU64(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value) {
    engine::StoreU64Le(bytes.data() + at, value);
}
// The checksum covers every byte before the last four and is stored in those four. The vector must
// hold at least four bytes, or the unsigned subtraction wraps. Run it after the last change to the
// bytes.
void FixCrc(std::vector<std::uint8_t>& bytes) {
    StoreU32(bytes, bytes.size() - 4, core::Crc32(bytes.data(), bytes.size() - 4));
}

// For tests that need the verdict alone; the decoded header and spans are dropped.
MapReadResult Decode(const std::vector<std::uint8_t>& bytes) {
    ImageMapHeader header;
    SpanMap spans;
    return DecodeImageMap(bytes, header, spans);
}

// Uses EXPECT rather than ASSERT, so one run reports every field that differs. A field added to
// the header has to be added here too, or the round trip tests will not notice its loss.
void ExpectSameHeader(const ImageMapHeader& a, const ImageMapHeader& b) {
    EXPECT_EQ(a.sourceId, b.sourceId);
    EXPECT_EQ(a.sourceSize, b.sourceSize);
    EXPECT_EQ(a.sectorSize, b.sectorSize);
    EXPECT_EQ(a.rangeStart, b.rangeStart);
    EXPECT_EQ(a.rangeLength, b.rangeLength);
    EXPECT_EQ(a.pass, b.pass);
    EXPECT_EQ(a.badDisk, b.badDisk);
    EXPECT_EQ(a.complete, b.complete);
    EXPECT_EQ(a.digestValid, b.digestValid);
    EXPECT_EQ(a.digest, b.digest);
    EXPECT_EQ(a.volumeSerial, b.volumeSerial);
    EXPECT_EQ(a.fileId, b.fileId);
    EXPECT_EQ(a.tagPresent, b.tagPresent);
    EXPECT_EQ(a.tag, b.tag);
}

TEST(ImageMapFormat, RoundTrip) {
    // Not const, because the second half of the test turns the same header into a complete one.
    ImageMapHeader header = SampleHeader();
    const SpanMap spans = SampleSpans();
    const std::vector<std::uint8_t> bytes = SerializeImageMap(header, spans);
    // 108 + N + 32 (tag) + 8 (C) + 9 x 4 spans + 4 (CRC).
    EXPECT_EQ(bytes.size(), 108 + header.sourceId.size() + 32 + 8 + 36 + 4);
    ImageMapHeader back;
    SpanMap backSpans;
    ASSERT_EQ(DecodeImageMap(bytes, back, backSpans), MapReadResult::Loaded);
    ExpectSameHeader(back, header);
    EXPECT_EQ(backSpans.Spans(), spans.Spans());
    EXPECT_EQ(backSpans.extent(), header.rangeLength);

    // A complete map with its digest; no tag.
    SpanMap done;
    // A complete map may hold no pending or skipped span, so this one has only copied and
    // unreadable spans. The digest in turn is accepted only together with the complete flag.
    done.Assign({{0, 4000, C}, {4000, 5000, U}}, 5000);
    header.complete = true;
    header.digestValid = true;
    header.digest.fill(0x5A);
    header.tagPresent = false;
    header.tag = {};
    // The same `back` and `backSpans` are used again and still hold the first map, tag included.
    // The comparison therefore also shows that decoding replaces old values instead of leaving
    // them.
    ASSERT_EQ(DecodeImageMap(SerializeImageMap(header, done), back, backSpans), MapReadResult::Loaded);
    ExpectSameHeader(back, header);
}

// An overlong id is shortened while writing and is no error there. The decoder is strict about the
// same limit: a stored length of 4097 is refused in DamageIsRefused.
TEST(ImageMapFormat, SourceIdIsCutTo4096Bytes) {
    ImageMapHeader header = SampleHeader();
    header.sourceId = std::string(5000, 'x');
    ImageMapHeader back;
    SpanMap spans;
    ASSERT_EQ(DecodeImageMap(SerializeImageMap(header, SampleSpans()), back, spans), MapReadResult::Loaded);
    EXPECT_EQ(back.sourceId, std::string(4096, 'x'));
}

// A version-1 map written by hand: no tag field, the span count right after the id.
std::vector<std::uint8_t> VersionOneMap(const std::vector<std::pair<std::uint64_t, std::uint8_t>>& entries) {
    // Copies exactly the eight magic bytes, without a string terminator. From here on the order of
    // the appends is the file layout, so none of them can be moved.
    std::vector<std::uint8_t> bytes(kMapMagic, kMapMagic + 8);
    AppendU32Le(bytes, 1);
    AppendU32Le(bytes, 0);  // flags
    AppendU64Le(bytes, 8192);
    AppendU32Le(bytes, 512);
    AppendU32Le(bytes, 1);
    AppendU64Le(bytes, 0);
    std::uint64_t total = 0;
    // The spans must fill the range exactly, so the range length is the sum of the entries. It
    // must stay within the source size of 8192 written above.
    for (const auto& entry : entries) total += entry.first;
    AppendU64Le(bytes, total);
    AppendU64Le(bytes, 7);
    bytes.insert(bytes.end(), 16 + 32, 0);  // file id, digest
    const std::string id = "image:/a.img|8192|1";
    AppendU32Le(bytes, static_cast<std::uint32_t>(id.size()));
    bytes.insert(bytes.end(), id.begin(), id.end());
    AppendU64Le(bytes, entries.size());
    for (const auto& [length, state] : entries) {
        AppendU64Le(bytes, length);
        bytes.push_back(state);
    }
    // The checksum is computed before the append makes the vector longer, so it covers just the
    // bytes in front of it and needs no placeholder.
    AppendU32Le(bytes, core::Crc32(bytes.data(), bytes.size()));
    return bytes;
}

TEST(ImageMapFormat, VersionOneLoadsWithoutTagAndJoinsEqualNeighbours) {
    ImageMapHeader header;
    SpanMap spans;
    // The two copied entries of 1024 bytes touch and share a state, so they come back as one span
    // of 2048. The lengths add up to 4096, half of the 8192 byte source.
    ASSERT_EQ(DecodeImageMap(VersionOneMap({{1024, C}, {1024, C}, {512, U}, {1536, P}}), header, spans),
              MapReadResult::Loaded);
    EXPECT_FALSE(header.tagPresent);
    EXPECT_EQ(header.sourceId, "image:/a.img|8192|1");
    EXPECT_EQ(header.volumeSerial, 7u);
    EXPECT_EQ(spans.Spans(), (std::vector<MapSpan>{{0, 2048, C}, {2048, 512, U}, {2560, 1536, P}}));
}

TEST(ImageMapFormat, AllFinishedButNotCompleteLoadsSoItCanBeFinished) {
    ImageMapHeader header = SampleHeader();
    SpanMap spans;
    spans.Assign({{0, 5000, C}}, 5000);
    ImageMapHeader back;
    SpanMap backSpans;
    ASSERT_EQ(DecodeImageMap(SerializeImageMap(header, spans), back, backSpans), MapReadResult::Loaded);
    // The complete flag is stored by itself and not worked out from the spans: every span can be
    // finished while the flag is still off. The reverse, a complete flag over open spans, counts
    // as damage.
    EXPECT_FALSE(back.complete);
    EXPECT_TRUE(backSpans.AllFinished());
}

// A map of `count` alternating Copied and Skipped spans of 512 bytes each.
std::vector<std::uint8_t> ManySpans(std::uint64_t count) {
    ImageMapHeader header = SampleHeader();
    // The range starts at 0 and is as long as the source, so it fits for any count. Its length
    // must equal the sum of the entries: 200 spans of 512 bytes make 102400.
    header.rangeStart = 0;
    header.rangeLength = count * 512;
    header.sourceSize = header.rangeLength;
    std::vector<std::uint8_t> bytes = SerializeImageMap(header, SampleSpans(5000));
    // Replace the spans: the count sits 8 bytes before the first entry.
    const std::size_t countAt = 108 + header.sourceId.size() + 32;
    // Keeps everything up to the tag and drops the sample's count, spans and checksum. That is why
    // the sample's extent of 5000 need not match the range length set above.
    bytes.resize(countAt);
    AppendU64Le(bytes, count);
    for (std::uint64_t i = 0; i < count; ++i) {
        AppendU64Le(bytes, 512);
        bytes.push_back(i % 2 == 0 ? C : S);
    }
    // Four placeholder bytes; FixCrc overwrites the last four bytes, which would otherwise be the
    // end of the last entry.
    AppendU32Le(bytes, 0);
    FixCrc(bytes);
    return bytes;
}

TEST(ImageMapFormat, SpansAtTheCompactionBounds) {
    // The bounds are shared by the whole process, so they are lowered for this test only and put
    // back when the object goes out of scope. With them a few spans are enough to set off
    // compaction.
    const test::ScopedCompactionBounds bounds({16, 12, 32, 8});
    struct Case {
        std::uint64_t spans;
        std::uint64_t atMost;
    };
    // A map of 16 spans is kept as it is, while 17 already has to come down to 12 or fewer. The
    // larger counts must end under the same limit.
    for (const Case c : {Case{16, 16}, Case{17, 12}, Case{31, 12}, Case{32, 12}, Case{200, 12}}) {
        SCOPED_TRACE(c.spans);
        ImageMapHeader header;
        SpanMap spans;
        ASSERT_EQ(DecodeImageMap(ManySpans(c.spans), header, spans), MapReadResult::Loaded);
        EXPECT_LE(spans.SpanCount(), c.atMost);
        if (c.spans == 16) {
            EXPECT_EQ(spans.SpanCount(), 16u);
        }
        EXPECT_EQ(spans.extent(), c.spans * 512);
        // Compaction reopens or gives up on bytes; it never calls a byte copied that was not.
        EXPECT_LE(spans.BytesIn(SpanState::Copied), (c.spans + 1) / 2 * 512);
    }
}

// One way to spoil a good map, with the verdict it must lead to.
struct Damage {
    std::string name;
    // Gets a freshly serialized map and may change its bytes or its size.
    std::function<void(std::vector<std::uint8_t>&)> change;
    MapReadResult expected = MapReadResult::Damaged;
    // When true the checksum is made right again after the change, so the refusal must come from
    // the check on the field itself. Cases about the checksum or a cut file switch it off.
    bool fixCrc = true;
};

TEST(ImageMapFormat, DamageIsRefused) {
    const ImageMapHeader header = SampleHeader();
    // The fixed fields take 108 bytes, the last four of them the id length at offset 104. The id
    // follows, then the 32 byte tag, then the span count.
    const std::size_t idEnd = 108 + header.sourceId.size();
    const std::size_t countAt = idEnd + 32;
    // Each case breaks one rule, often just past its limit. A start of 999000 is inside the
    // source, but 5000 bytes more end at 1004000. An id length of 4000 is allowed as such, but
    // runs past the bytes there are. A first span of 999 instead of 1000 leaves the sum at 4999 of
    // 5000. Maps without the full magic are foreign, those that have it are damaged.
    const std::vector<Damage> cases = {
        {"version 3 without its counts", [](auto& b) { StoreU32(b, 8, 3); }},
        {"version 4", [](auto& b) { StoreU32(b, 8, 4); }},
        {"version 0", [](auto& b) { StoreU32(b, 8, 0); }},
        {"unknown flag", [](auto& b) { StoreU32(b, 12, 8 | 1); }},
        {"digest without complete", [](auto& b) { StoreU32(b, 12, 4); }},
        {"complete with open spans", [](auto& b) { StoreU32(b, 12, 2); }},
        {"sector size 0", [](auto& b) { StoreU32(b, 24, 0); }},
        {"sector size above 1 MiB", [](auto& b) { StoreU32(b, 24, (1u << 20) + 1); }},
        {"pass 3", [](auto& b) { StoreU32(b, 28, 3); }},
        {"pass 0", [](auto& b) { StoreU32(b, 28, 0); }},
        {"range length 0", [](auto& b) { StoreU64(b, 40, 0); }},
        {"range start past the source", [](auto& b) { StoreU64(b, 32, 1000001); }},
        {"range past the source end", [](auto& b) { StoreU64(b, 32, 999000); }},
        {"id longer than 4096", [](auto& b) { StoreU32(b, 104, 4097); }},
        {"id longer than the file", [](auto& b) { StoreU32(b, 104, 4000); }},
        {"id of every byte", [](auto& b) { StoreU32(b, 104, 0xFFFFFFFF); }},
        // The id eats the tag and the count: no room is left for them before the checksum.
        {"id leaves no room for tag and count",
         [&](auto& b) { StoreU32(b, 104, static_cast<std::uint32_t>(b.size() - 4 - 108 - 39)); }},
        {"span count 0", [&](auto& b) { StoreU64(b, countAt, 0); }},
        {"span count too large", [&](auto& b) { StoreU64(b, countAt, 5); }},
        {"span count far above the entries", [&](auto& b) { StoreU64(b, countAt, 1ull << 62); }},
        // 9 x this count wraps to exactly the 37 bytes that follow: only division tells.
        {"span count whose 9-fold wraps to the rest",
         [&](auto& b) {
             b.insert(b.end() - 4, 1, 0);  // 37 bytes of spans: no whole number of entries
             // The factor is the inverse of 9 in 64 bit arithmetic: 9 times it is 5 x 2^64 + 1,
             // which wraps to 1. So 9 times this count wraps to 37, the 36 bytes of the four
             // entries plus the one inserted above.
             StoreU64(b, countAt, 37ull * 0x8E38E38E38E38E39ull);
         }},
        {"span of length 0", [&](auto& b) { StoreU64(b, countAt + 8, 0); }},
        {"span longer than the range", [&](auto& b) { StoreU64(b, countAt + 8, 6000); }},
        {"spans short of the range", [&](auto& b) { StoreU64(b, countAt + 8, 999); }},
        {"state 4", [&](auto& b) { b[countAt + 8 + 8] = 4; }},
        {"checksum", [](auto& b) { b[b.size() - 1] ^= 1; }, MapReadResult::Damaged, false},
        {"tag byte without its checksum", [&](auto& b) { b[idEnd] ^= 1; }, MapReadResult::Damaged, false},
        {"span byte without its checksum", [&](auto& b) { b[countAt + 8] ^= 1; }, MapReadResult::Damaged, false},
        {"magic", [](auto& b) { b[0] = 'x'; }, MapReadResult::Foreign},
        {"119 bytes", [](auto& b) { b.resize(119); }, MapReadResult::Damaged, false},
        {"7 bytes", [](auto& b) { b.resize(7); }, MapReadResult::Foreign, false},
    };
    // The unchanged map must load, or the refusals below would prove nothing about the changes.
    ASSERT_EQ(Decode(SerializeImageMap(header, SampleSpans())), MapReadResult::Loaded);
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        // Serialized anew for each case, so no damage carries over to the next one.
        std::vector<std::uint8_t> bytes = SerializeImageMap(header, SampleSpans());
        c.change(bytes);
        // The size check keeps FixCrc from wrapping on a map cut to fewer than four bytes.
        if (c.fixCrc && bytes.size() >= 4) FixCrc(bytes);
        EXPECT_EQ(Decode(bytes), c.expected);
    }
}

// Spans whose unreadable states hold copied bytes (compaction joined them in).
SpanMap CountedSpans() {
    SpanMap spans;
    // The fourth number is how many bytes inside an unreadable span were copied after all. Here
    // 300 of 512 were, which leaves 212 unreadable.
    spans.Assign({{0, 1000, C}, {1000, 1512, U, 300}, {1512, 3000, S}, {3000, 3100, U}, {3100, 4000, C},
                  {4000, 4800, P}},
                 4800);
    return spans;
}

TEST(ImageMapFormat, CopiedCountsMakeVersionThreeAndComeBack) {
    ImageMapHeader header = SampleHeader();
    header.rangeLength = 4800;
    // Without counts: version 2, as before.
    const std::vector<std::uint8_t> plain = SerializeImageMap(header, SampleSpans(4800));
    // The version is the 32 bit field right after the magic. The writer picks it by content: 2
    // while no span carries a count, 3 as soon as one does.
    EXPECT_EQ(ByteView(plain).LoadU32Le(8), 2u);

    SpanMap spans;
    // Covers three kinds of unreadable span: partly copied (300 of 512), with no count at all, and
    // with a count equal to its whole length (200 of 200). Only the first and the last add an
    // entry to the count list.
    spans.Assign({{0, 1000, C}, {1000, 1512, U, 300}, {1512, 3000, S}, {3000, 3100, U}, {3100, 4000, C},
                  {4000, 4200, U, 200}, {4200, 4800, P}},
                 4800);
    const std::vector<std::uint8_t> bytes = SerializeImageMap(header, spans);
    EXPECT_EQ(ByteView(bytes).LoadU32Le(8), 3u);
    // 108 + N + 32 (tag) + 8 (C) + 9 x 7 spans + 8 (K) + 16 x 2 counts + 4 (CRC).
    EXPECT_EQ(bytes.size(), 108 + header.sourceId.size() + 32 + 8 + 63 + 8 + 32 + 4);
    ImageMapHeader back;
    SpanMap backSpans;
    ASSERT_EQ(DecodeImageMap(bytes, back, backSpans), MapReadResult::Loaded);
    ExpectSameHeader(back, header);
    EXPECT_EQ(backSpans.Spans(), spans.Spans());
    // Copied bytes are the copied spans plus the counts inside unreadable ones: 1000 + 900 from
    // spans, 300 + 200 from counts, 2400 together.
    EXPECT_EQ(backSpans.CopiedBytes(), 1000u + 300 + 900 + 200);
    // Each unreadable span adds its length less its count: 512 - 300, then 100 - 0, and 200 - 200,
    // which adds nothing.
    EXPECT_EQ(backSpans.UnreadableBytes(), 212u + 100);
}

// A version-3 map written by hand: counts given by span index, equal neighbours joined on reading.
std::vector<std::uint8_t> VersionThreeMap(const std::vector<std::pair<std::uint64_t, std::uint8_t>>& entries,
                                          const std::vector<std::pair<std::uint64_t, std::uint64_t>>& counts) {
    ImageMapHeader header = SampleHeader();
    std::uint64_t total = 0;
    for (const auto& entry : entries) total += entry.first;
    header.rangeLength = total;
    // Only the bytes in front of the span count are kept from this map. The total must be above
    // 3000, because the last sample span starts there.
    std::vector<std::uint8_t> bytes = SerializeImageMap(header, SampleSpans(total));
    const std::size_t countAt = 108 + header.sourceId.size() + 32;
    bytes.resize(countAt);
    // The header was written as version 2; version 3 makes the decoder expect the count list that
    // is appended after the spans.
    StoreU32(bytes, 8, 3);
    AppendU64Le(bytes, entries.size());
    for (const auto& [length, state] : entries) {
        AppendU64Le(bytes, length);
        bytes.push_back(state);
    }
    AppendU64Le(bytes, counts.size());
    // Each pair is a span index and its copied bytes, 16 bytes in all. They are written as given,
    // even if wrong, since the damage tests rely on that.
    for (const auto& [index, copied] : counts) {
        AppendU64Le(bytes, index);
        AppendU64Le(bytes, copied);
    }
    AppendU32Le(bytes, 0);
    FixCrc(bytes);
    return bytes;
}

TEST(ImageMapFormat, VersionThreeJoinsEqualNeighboursWithTheirCounts) {
    ImageMapHeader header;
    SpanMap spans;
    // The indexes refer to the entries as written, before joining: 1 and 2 are the two unreadable
    // entries of 500 bytes. Once joined they form one span of 1000 with 100 + 50 copied bytes, and
    // 850 stay unreadable.
    ASSERT_EQ(DecodeImageMap(VersionThreeMap({{1000, C}, {500, U}, {500, U}, {3000, P}}, {{1, 100}, {2, 50}}), header,
                             spans),
              MapReadResult::Loaded);
    EXPECT_EQ(spans.Spans(), (std::vector<MapSpan>{{0, 1000, C}, {1000, 1000, U, 150}, {2000, 3000, P}}));
    EXPECT_EQ(spans.UnreadableBytes(), 850u);
}

TEST(ImageMapFormat, DamagedCountsAreRefused) {
    // Only indexes 1 and 3 are unreadable and may carry a count.
    const std::vector<std::pair<std::uint64_t, std::uint8_t>> entries = {{1000, C}, {500, U}, {500, S}, {3000, U}};
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;
    };
    // A version 3 map needs at least one count. Each must name an existing unreadable span, in
    // rising order without repeats, with a value from 1 up to the span's length.
    const Case cases[] = {
        {"no counts", {}},
        {"a count on a copied span", {{0, 10}}},
        {"a count on a skipped span", {{2, 10}}},
        {"a count of 0", {{1, 0}}},
        {"a count above the span's length", {{1, 501}}},
        {"an index past the spans", {{4, 10}}},
        {"indexes not increasing", {{3, 10}, {1, 10}}},
        {"an index twice", {{1, 10}, {1, 20}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decode(VersionThreeMap(entries, c.counts)), MapReadResult::Damaged);
    }
    // The upper limit is inclusive: counts of 500 and 3000 equal the lengths of spans 1 and 3 and
    // still load.
    EXPECT_EQ(Decode(VersionThreeMap(entries, {{1, 500}, {3, 3000}})), MapReadResult::Loaded);
    // The number of counts must match the bytes that follow the spans, exactly.
    std::vector<std::uint8_t> bytes = VersionThreeMap(entries, {{1, 10}});
    // Found from the end: the checksum takes 4 bytes, the single count entry 16, and the number of
    // counts itself 8.
    const std::size_t kAt = bytes.size() - 4 - 16 - 8;
    // The two large values catch a check that multiplies: 16 x 2^60 wraps to 0, and 16 x (2^60 +
    // 1) wraps to 16, exactly the size of the one entry present.
    for (const std::uint64_t k : {0ull, 2ull, 1ull << 60, (1ull << 60) + 1}) {
        SCOPED_TRACE(k);
        std::vector<std::uint8_t> changed = bytes;
        StoreU64(changed, kAt, k);
        FixCrc(changed);
        EXPECT_EQ(Decode(changed), MapReadResult::Damaged);
    }
    // The list now has 24 bytes behind a number that still says one entry of 16.
    bytes.insert(bytes.end() - 4, 8, 0);  // half an entry more
    FixCrc(bytes);
    EXPECT_EQ(Decode(bytes), MapReadResult::Damaged);
}

TEST(ImageMapFormat, EveryCutAndEveryBitFlipIsRefused) {
    ImageMapHeader counted = SampleHeader();
    // Must equal the extent that CountedSpans uses, or the good map would be refused before any
    // damage is done.
    counted.rangeLength = 4800;
    for (const std::vector<std::uint8_t>& good :
         {SerializeImageMap(SampleHeader(), SampleSpans()), SerializeImageMap(counted, CountedSpans())}) {
        ASSERT_EQ(Decode(good), MapReadResult::Loaded);
        for (std::size_t size = 0; size < good.size(); ++size) {
            const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
            // Only loading is ruled out, because the verdict depends on the place: a cut or flip
            // inside the magic makes the map foreign, a later one leaves it damaged.
            EXPECT_NE(Decode(cut), MapReadResult::Loaded) << size;
        }
        for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
            std::vector<std::uint8_t> flipped = good;
            // The checksum is left as it was, since a CRC-32 catches every single flipped bit,
            // also one in the checksum itself.
            flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            EXPECT_NE(Decode(flipped), MapReadResult::Loaded) << bit;
        }
    }
}

TEST(ImageMapFormat, HexDigest) {
    Digest digest{};
    // Values below 16 show that each byte gives two lower case digits with the leading zero kept,
    // 64 characters for 32 bytes.
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(HexDigest(digest), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    digest.fill(0xAB);
    std::string abs;
    for (int i = 0; i < 32; ++i) abs += "ab";
    EXPECT_EQ(HexDigest(digest), abs);
}

// GoogleTest builds a new fixture object for each test, so each has its own ScratchDir member and
// the file names are chosen per test.
class ImageMapFiles : public ::testing::Test {
protected:
    std::wstring Path(const char* name) const { return scratch_.Wide(platform::Utf8ToWide(name)); }
    // A failed ASSERT in a helper leaves only the helper; the test that called it goes on. With no
    // bytes given, the file is still created and stays empty.
    void Write(const char* name, const std::vector<std::uint8_t>& bytes) const {
        ASSERT_TRUE(test::WriteFileBytes(Path(name), bytes));
    }
    MapReadResult Read(const char* name) const {
        ImageMapHeader header;
        SpanMap spans;
        return ReadImageMap(Path(name), header, spans);
    }
    test::ScratchDir scratch_;
};

TEST_F(ImageMapFiles, ReaderVerdicts) {
    const std::vector<std::uint8_t> good = SerializeImageMap(SampleHeader(), SampleSpans());
    Write("good.vxmap", good);
    // The cut keeps the magic, so the file is known as a map and reported as damaged. The fixed
    // fields, a span count and the checksum alone need 108 + 8 + 4 = 120 bytes.
    std::vector<std::uint8_t> short119(good.begin(), good.begin() + 119);
    Write("short.vxmap", short119);
    // Seven bytes cannot hold the eight byte magic, so the file is foreign and not a damaged map.
    Write("tiny.vxmap", {'V', 'X', 'I', 'M', 'G', 'M', 'A'});
    Write("text.vxmap", std::vector<std::uint8_t>(200, 'a'));
    std::filesystem::create_directory(scratch_.path() / "folder.vxmap");
    EXPECT_EQ(Read("good.vxmap"), MapReadResult::Loaded);
    EXPECT_EQ(Read("missing.vxmap"), MapReadResult::Missing);
    EXPECT_EQ(Read("short.vxmap"), MapReadResult::Damaged);
    EXPECT_EQ(Read("tiny.vxmap"), MapReadResult::Foreign);
    EXPECT_EQ(Read("text.vxmap"), MapReadResult::Foreign);
    // A folder in the map's place is foreign, not missing: something is there that is not a map.
    EXPECT_EQ(Read("folder.vxmap"), MapReadResult::Foreign);
}

TEST_F(ImageMapFiles, MapsLargerThan64MiBAreNotReadWhole) {
    for (const bool magic : {true, false}) {
        const char* name = magic ? "big.vxmap" : "bigtext.vxmap";
        platform::File file;
        platform::FileOpenOptions options;
        options.access = platform::FileAccess::ReadWrite;
        options.disposition = platform::FileDisposition::CreateAlways;
        ASSERT_EQ(platform::File::Open(Path(name), options, file), 0u);
        // One byte over the limit, reached by setting the size, so the test does not have to write
        // all that content.
        ASSERT_EQ(file.SetSize(kMaxMapFileBytes + 1), 0u);
        // Both choices supply the eight bytes written below. Even for an oversized file the reader
        // has to look at them, because they decide between damaged and foreign.
        const char* head = magic ? kMapMagic : "notamap!";
        ASSERT_EQ(file.WriteAt(0, head, 8), 0u);
        // Closed before reading, so the reader does not meet a handle that is still open for
        // writing.
        file.Close();
        EXPECT_EQ(Read(name), magic ? MapReadResult::Damaged : MapReadResult::Foreign);
    }
}

TEST_F(ImageMapFiles, MapPathUsable) {
    Write("empty", {});
    Write("five", {1, 2, 3, 4, 5});
    Write("text", std::vector<std::uint8_t>(64, 'a'));
    Write("map", SerializeImageMap(SampleHeader(), SampleSpans()));
    std::filesystem::create_directory(scratch_.path() / "dir");
    // A path is usable when nothing would be lost there: no file, an empty file or an existing
    // map. Other content, however short, and folders are turned down.
    EXPECT_TRUE(MapPathUsable(Path("absent")));
    EXPECT_TRUE(MapPathUsable(Path("empty")));
    EXPECT_FALSE(MapPathUsable(Path("five")));
    EXPECT_FALSE(MapPathUsable(Path("text")));
    EXPECT_TRUE(MapPathUsable(Path("map")));
    EXPECT_FALSE(MapPathUsable(Path("dir")));
}

TEST_F(ImageMapFiles, SaveReplacesAtomicallyAndRefusesWhatIsInTheWay) {
    const std::wstring folder = test::ToWide(scratch_.path());
    const ImageMapHeader header = SampleHeader();
    ASSERT_TRUE(SaveImageMap(Path("a.vxmap"), folder, header, SampleSpans()).ok());
    EXPECT_EQ(Read("a.vxmap"), MapReadResult::Loaded);
    EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "a.vxmap.tmp"));
    // Saved again over itself, with other spans.
    SpanMap more;
    // The first save had four spans and this one has a single span, so the comparison after
    // reading tells the new map from a leftover of the old one.
    more.Assign({{0, 5000, C}}, 5000);
    ASSERT_TRUE(SaveImageMap(Path("a.vxmap"), folder, header, more).ok());
    ImageMapHeader back;
    SpanMap backSpans;
    ASSERT_EQ(ReadImageMap(Path("a.vxmap"), back, backSpans), MapReadResult::Loaded);
    EXPECT_EQ(backSpans.Spans(), more.Spans());

    // A folder where the temporary file goes, or a text file at the map: nothing is written.
    std::filesystem::create_directory(scratch_.path() / "b.vxmap.tmp");
    // The blocked temporary name must stop the save before the map itself appears, which the next
    // check confirms.
    EXPECT_EQ(SaveImageMap(Path("b.vxmap"), folder, header, more), Result::Error(ErrorCode::access_denied, 80));
    EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "b.vxmap"));
    Write("c.vxmap", std::vector<std::uint8_t>(50, 'z'));
    EXPECT_EQ(SaveImageMap(Path("c.vxmap"), folder, header, more), Result::Error(ErrorCode::access_denied, 80));
    // The refusal alone is not enough: the text file that was in the way must still have its 50
    // bytes unchanged.
    EXPECT_EQ(test::ReadFileBytes(Path("c.vxmap")), std::vector<std::uint8_t>(50, 'z'));
}

}  // namespace
}  // namespace velmora::engine::image
