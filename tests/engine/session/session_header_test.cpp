/*
 * Checks the byte block that a session header is stored as: an encoded header must decode to an
 * equal one, and a damaged block must be refused with the output left alone. The tests encode one
 * well-filled header and, where needed, alter single bytes at offsets worked out from that
 * header's own sizes. Those offsets restate the encoding by hand, so a change of field order or
 * width has to be made here too. The format version is not read from the block but passed in by
 * the caller.
 */
#include "engine/session/session_header.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"

namespace velmora::engine::session {
namespace session_header_test {

SessionHeader FullHeader() {
    SessionHeader h;
    h.sourceId = "disk:ACME|SN1|512110190592";
    h.mode = ScanMode::kFull;
    h.startTime = 0x01DA000000000001;
    h.saveTime = 0x01DA000000000002;
    h.finished = true;
    h.carvePosition = 1 << 20;
    h.carveRanges = {{0, 4096}, {8192, 1 << 20}};
    h.formats = {"jpg", "png", "zip"};
    h.clusterSize = 4096;
    h.clusterOffset = 1048576;
    h.openers = {{OpenerKind::kFileSystem, fs::kFsNtfs, 1048576, 1 << 30}, {OpenerKind::kCarved, 0, 0, 0}};
    h.geometryRanges = {{1048576, 1 << 30, 4096, 1048576}};
    h.keepCorrupt = true;
    h.freeSpaceOnly = false;
    h.carvedExtents = {{123, {{4096, 100}, {9000, 20}}}};
    h.bruteForce = true;
    return h;
}

bool Decodes(const std::vector<std::uint8_t>& block, std::uint32_t version, SessionHeader& out) {
    return DecodeSessionHeader(block.data(), block.size(), version, out);
}

TEST(SessionHeader, RoundTripsEveryField) {
    const SessionHeader h = FullHeader();
    SessionHeader out;
    ASSERT_TRUE(Decodes(EncodeSessionHeader(h), 3, out));
    EXPECT_EQ(out, h);
    // The output still holds the full header here, so the empty lists and default values must
    // replace its contents, not be added to them.
    EXPECT_TRUE(Decodes(EncodeSessionHeader(SessionHeader{}), 3, out));
    EXPECT_EQ(out, SessionHeader{});
}

TEST(SessionHeader, LongFieldsAreCutAndUnstorableListsLeftOut) {
    SessionHeader h = FullHeader();
    h.sourceId.assign(70000, 'i');
    h.formats = {std::string(300, 'f')};
    // Lists 1 (no ranges) and 2 (70000 ranges) are dropped whole, while list 3 behind them must
    // still come through intact.
    h.carvedExtents = {{1, {}}, {2, std::vector<ByteRange>(70000, ByteRange{1, 1})}, {3, {{5, 5}}}};
    SessionHeader out;
    ASSERT_TRUE(Decodes(EncodeSessionHeader(h), 3, out));
    EXPECT_EQ(out.sourceId.size(), 65536u);
    EXPECT_EQ(out.formats[0].size(), 256u);
    EXPECT_EQ(out.carvedExtents, (std::vector<CarvedExtentList>{{3, {{5, 5}}}}));
}

// Offsets of single fields in the block of FullHeader, counted from its layout.
struct Offsets {
    std::size_t mode, finished, clusterSize, openerCount, firstOpenerKind, keepCorrupt, bruteForce;
};
// Adds up the widths of the fields passed so far. For FullHeader the id has 26 bytes, so mode is
// at 4 + 26 = 30, finished at 30 + 17 = 47, clusterSize at 47 + 49 + 15 = 111 and bruteForce at
// 197. The header given must be the very one that was encoded, with no text cut, or the offsets
// miss their fields.
Offsets FieldOffsets(const SessionHeader& h) {
    Offsets o{};
    std::size_t at = 4 + h.sourceId.size();
    o.mode = at;
    at += 1 + 8 + 8;
    o.finished = at;
    at += 1 + 8 + 4 + 16 * h.carveRanges.size() + 4;
    for (const auto& f : h.formats) at += 2 + f.size();
    o.clusterSize = at;
    at += 4 + 8;
    o.openerCount = at;
    o.firstOpenerKind = at + 4;
    at += 4 + 18 * h.openers.size() + 4 + 28 * h.geometryRanges.size();
    o.keepCorrupt = at;
    o.bruteForce = at + 2;
    return o;
}

TEST(SessionHeader, RefusesValuesOutsideTheirLimits) {
    const SessionHeader h = FullHeader();
    const std::vector<std::uint8_t> good = EncodeSessionHeader(h);
    const Offsets o = FieldOffsets(h);
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
    };
    // The carve range count lies behind finished (1 byte) and the carve position (8 bytes), hence
    // the + 9. Its 0x10000000 ranges of 16 bytes make 2^32 bytes, a product that would wrap to 0
    // in 32 bits and seem to fit.
    const Case cases[] = {
        {"mode 3", [&](auto& b) { b[o.mode] = 3; }},
        {"boolean 2", [&](auto& b) { b[o.finished] = 2; }},
        {"cluster size 3", [&](auto& b) { engine::StoreU32Le(b.data() + o.clusterSize, 3); }},
        {"cluster size 64 MiB", [&](auto& b) { engine::StoreU32Le(b.data() + o.clusterSize, 1u << 26); }},
        {"256 openers", [&](auto& b) { engine::StoreU32Le(b.data() + o.openerCount, 256); }},
        {"opener kind 2", [&](auto& b) { b[o.firstOpenerKind] = 2; }},
        {"fs kind 20", [&](auto& b) { b[o.firstOpenerKind + 1] = 20; }},
        {"brute force 2", [&](auto& b) { b[o.bruteForce] = 2; }},
        {"a byte left over", [&](auto& b) { b.push_back(0); }},
        {"cut short", [&](auto& b) { b.pop_back(); }},
        {"huge id length", [&](auto& b) { engine::StoreU32Le(b.data(), 0xFFFFFFF0); }},
        {"huge range count", [&](auto& b) { engine::StoreU32Le(b.data() + o.finished + 9, 0x10000000); }},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bad = good;
        c.damage(bad);
        SessionHeader out;
        // The id comes first in the block, so a decoder that filled the output as it read would
        // have replaced this text before it met a later bad field.
        out.sourceId = "untouched";
        EXPECT_FALSE(Decodes(bad, 3, out)) << c.what;
        EXPECT_EQ(out.sourceId, "untouched") << c.what;
    }
    SessionHeader out;
    EXPECT_FALSE(Decodes(good, 4, out));
    EXPECT_FALSE(Decodes(good, 2, out));  // version 2 ends before the brute-force flag
}

TEST(SessionHeader, VersionTwoEndsAfterFreeSpaceOnly) {
    SessionHeader h = FullHeader();
    std::vector<std::uint8_t> block = EncodeSessionHeader(h);
    const Offsets o = FieldOffsets(h);
    // Dropping the flag and all that follows it turns the block into a version 2 one. The two
    // fields lost that way must then come out as their defaults.
    block.resize(o.bruteForce);
    SessionHeader out;
    ASSERT_TRUE(Decodes(block, 2, out));
    h.bruteForce = false;
    h.carvedExtents.clear();
    EXPECT_EQ(out, h);
}

// Sessions are found again by this name, so a different hash would leave files saved earlier out
// of reach. The literals pin it.
TEST(SessionHeader, FileNameIsTheFnv1aHashOfTheId) {
    EXPECT_EQ(SessionFileName(""), L"cbf29ce484222325.vxs");
    EXPECT_EQ(SessionFileName("a"), L"af63dc4c8601ec8c.vxs");
    EXPECT_EQ(SessionFileName("foobar"), L"85944171f73967e8.vxs");
}

}  // namespace
}  // namespace velmora::engine::session
