/*
 * Checks the key that map tags are made with: HmacSha256 against a fixture, the life of the key
 * file, and which header fields a tag covers. LoadStateKey works on a given folder, reading the
 * 32-byte key file or making it. StateKeyFor serves the current work folder and keeps its key for
 * the process until ForgetStateKeyForTesting drops it, which is how the tests play a restart.
 * ComputeMapTag and TagMatches depend on that key, so a tag holds after a restart only if the same
 * key comes back.
 */
#include "engine/image/state_key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "image_test_support.h"
#include "platform/unicode/utf.h"

namespace velmora::engine::image {
namespace state_key_test {

// A lone "-" stands for no bytes, because reading fields with >> cannot yield an empty one. "0aff"
// gives 0x0a and 0xff; an odd last digit is dropped.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    if (hex == "-") return bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

TEST(HmacSha256, EqualsOpenssl) {
    const std::vector<std::uint8_t> text = test::ReadFixture(L"hmac_sha256.txt");
    if (text.empty()) VELMORA_SKIP_OR_FAIL("fixture hmac_sha256.txt missing (tests/fixtures/make_all.sh)");
    std::istringstream lines(std::string(text.begin(), text.end()));
    std::string keyHex;
    std::string dataHex;
    std::string macHex;
    int cases = 0;
    // Reads key, data and MAC in threes and stops at the first incomplete group.
    while (lines >> keyHex >> dataHex >> macHex) {
        SCOPED_TRACE(dataHex.substr(0, 16));
        const std::vector<std::uint8_t> keyBytes = FromHex(keyHex);
        // The copy below writes as many bytes as the fixture gives, so the size has to be settled
        // first.
        ASSERT_EQ(keyBytes.size(), 32u);
        StateKey key{};
        std::copy(keyBytes.begin(), keyBytes.end(), key.begin());
        const std::vector<std::uint8_t> data = FromHex(dataHex);
        Digest mac{};
        ASSERT_TRUE(HmacSha256(key, data.data(), data.size(), mac));
        EXPECT_EQ(HexDigest(mac), macHex);
        ++cases;
    }
    // A fixture that yields no group would otherwise pass without a single comparison.
    EXPECT_GT(cases, 0);
}

// gtest builds a new fixture object per test, so a key file left by one test is not found by the
// next.
class StateKeyFiles : public ::testing::Test {
protected:
    std::wstring Folder() const { return test::ToWide(scratch_.path()); }
    std::wstring KeyPath() const { return scratch_.Wide(kStateKeyName); }
    test::ScratchDir scratch_;
};

// The first load makes the file, the second must read it instead of making another key. The file
// holds the raw key bytes, and StateKeyFor has to arrive at the same key through the work folder.
TEST_F(StateKeyFiles, MadeOnceThenReadInLaterProcesses) {
    StateKey first{};
    ASSERT_TRUE(LoadStateKey(Folder(), first));
    const std::vector<std::uint8_t> stored = test::ReadFileBytes(KeyPath());
    ASSERT_EQ(stored.size(), 32u);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), first.begin()));
    StateKey again{};
    ASSERT_TRUE(LoadStateKey(Folder(), again));
    EXPECT_EQ(again, first);

    const test::ScopedWorkFolder work(Folder());
    StateKey cached{};
    ASSERT_TRUE(StateKeyFor(cached));
    EXPECT_EQ(cached, first);
    ForgetStateKeyForTesting();  // as a later process
    StateKey later{};
    ASSERT_TRUE(StateKeyFor(later));
    EXPECT_EQ(later, first);
}

TEST_F(StateKeyFiles, AFolderNotMadeYetIsMadeSoThatTheKeyOutlivesTheProcess) {
    // A machine where nothing was ever written: the data folder does not exist yet.
    const std::wstring fresh = test::ToWide(scratch_.path() / "data");
    const test::ScopedWorkFolder work(fresh);
    StateKey first{};
    ASSERT_TRUE(StateKeyFor(first));
    ImageMapHeader header;
    header.sourceId = "disk:a|b|1";
    header.rangeLength = 1;
    // The tag is written into the very header it is computed from. That works because the tag
    // bytes are not among the fields covered.
    ASSERT_TRUE(ComputeMapTag(header, header.tag));
    header.tagPresent = true;
    ForgetStateKeyForTesting();  // the program closed and started again
    StateKey later{};
    ASSERT_TRUE(StateKeyFor(later));
    EXPECT_EQ(later, first);
    // The tag was made with the first key and is checked with the one read back from disk.
    EXPECT_TRUE(TagMatches(header));
    EXPECT_EQ(test::ReadFileBytes(scratch_.Wide(L"data") + test::ScopedWorkFolder::NativeSlash() + kStateKeyName).size(),
              32u);
}

// A file of 31 bytes is refused, neither padded nor replaced. StateKeyFor then falls back to a key
// that lives as long as the process: both calls get the same one, and tags made with it match
// until the restart below.
TEST_F(StateKeyFiles, AKeyFileOfAnotherSizeGivesAProcessKeyAndStaysAsItIs) {
    const std::vector<std::uint8_t> odd(31, 0x42);
    ASSERT_TRUE(test::WriteFileBytes(KeyPath(), odd));
    StateKey unused{};
    EXPECT_FALSE(LoadStateKey(Folder(), unused));

    const test::ScopedWorkFolder work(Folder());
    StateKey one{};
    StateKey two{};
    ASSERT_TRUE(StateKeyFor(one));
    ASSERT_TRUE(StateKeyFor(two));
    EXPECT_EQ(one, two);
    EXPECT_EQ(test::ReadFileBytes(KeyPath()), odd);

    ImageMapHeader header;
    header.sourceId = "disk:a|b|1";
    header.rangeLength = 1;
    ASSERT_TRUE(ComputeMapTag(header, header.tag));
    header.tagPresent = true;
    EXPECT_TRUE(TagMatches(header));
    ForgetStateKeyForTesting();  // a restart: the process key is gone with its process
    EXPECT_FALSE(TagMatches(header));
}

TEST_F(StateKeyFiles, NoWorkFolderStillGivesAKey) {
    const test::ScopedWorkFolder work(L"");
    StateKey key{};
    ASSERT_TRUE(StateKeyFor(key));
    EXPECT_NE(key, StateKey{});
}

// A run updates its pass, flags and digest as it goes, so these must leave the tag unchanged,
// while a change to what is being imaged must alter it.
TEST_F(StateKeyFiles, TagCoversIdentityNotProgress) {
    const test::ScopedWorkFolder work(Folder());
    ImageMapHeader base;
    base.sourceId = "disk:model|serial|123456";
    base.sourceSize = 123456;
    base.sectorSize = 512;
    base.rangeStart = 512;
    base.rangeLength = 4096;
    base.volumeSerial = 77;
    base.fileId[0] = 9;
    Digest tag{};
    ASSERT_TRUE(ComputeMapTag(base, tag));

    ImageMapHeader progress = base;
    progress.pass = 2;
    progress.badDisk = true;
    progress.complete = true;
    progress.digestValid = true;
    progress.digest.fill(1);
    Digest same{};
    ASSERT_TRUE(ComputeMapTag(progress, same));
    EXPECT_EQ(same, tag);

    // One field differs from the base per round, so a field missing from the tag fails under its
    // own number. Round 0 sets byte 15 of the file id where the base set byte 0, so more than the
    // first bytes must count.
    for (int field = 0; field < 6; ++field) {
        ImageMapHeader other = base;
        switch (field) {
            case 0: other.fileId[15] = 1; break;
            case 1: other.rangeStart = 1024; break;
            case 2: other.rangeLength = 8192; break;
            case 3: other.volumeSerial = 78; break;
            case 4: other.sourceId += "x"; break;
            default: other.sectorSize = 4096; break;
        }
        Digest changed{};
        ASSERT_TRUE(ComputeMapTag(other, changed));
        EXPECT_NE(changed, tag) << field;
    }

    // Ids are tagged by the first 4096 bytes, the same cut the map file stores.
    ImageMapHeader longId = base;
    // The ids are 4096 and 4100 bytes long and differ only after the cut, so both tags are equal.
    longId.sourceId = std::string(4096, 'i');
    ImageMapHeader longer = longId;
    longer.sourceId += "tail";
    Digest a{};
    Digest b{};
    ASSERT_TRUE(ComputeMapTag(longId, a));
    ASSERT_TRUE(ComputeMapTag(longer, b));
    EXPECT_EQ(a, b);

    // Tag bytes without the flag that says they are a tag count for nothing.
    ImageMapHeader unflagged = base;
    unflagged.tag = tag;
    unflagged.tagPresent = false;
    EXPECT_FALSE(TagMatches(unflagged));
    unflagged.tagPresent = true;
    EXPECT_TRUE(TagMatches(unflagged));
}

}  // namespace
}  // namespace velmora::engine::image
