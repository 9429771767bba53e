// The carve plan over modules built in the test (not registered): signatures kept and dropped,
// windows, and the rules by which one header wins over another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/carve/carve_plan.h"
#include "engine/carve/format_registry.h"
#include "scripted_formats.h"

namespace velmora::engine::carve::detail {
namespace carve_plan_test {

using Bytes = std::vector<std::uint8_t>;

// Accepts when its check function says so, with the score and size it gives.
class TestModule final : public IFormatModule {
public:
    // The default check accepts every header and leaves the match as it came, so such modules tie
    // on score and size. A test that needs limits, a scan without signature or another check sets
    // them before it builds the plan.
    TestModule(std::string name, std::vector<FormatSignature> signatures, std::uint32_t window = 512)
        : check([](const std::uint8_t*, std::uint64_t, HeaderMatch&) { return true; }) {
        d_.name = std::move(name);
        d_.signatures = std::move(signatures);
        d_.headerWindow = window;
    }
    FormatDescriptor& Edit() { return d_; }
    const FormatDescriptor& Descriptor() const override { return d_; }
    // Records how the plan called it: the count shows whether one header was checked more than
    // once, and the length shows how much data was passed after any capping. Both fields are
    // mutable because the interface makes this method const.
    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, HeaderMatch& match) const override {
        ++calls;
        lastLength = length;
        return check(data, length, match);
    }
    std::unique_ptr<IFormatParser> CreateParser(const HeaderMatch&) const override { return nullptr; }

    std::function<bool(const std::uint8_t*, std::uint64_t, HeaderMatch&)> check;
    mutable int calls = 0;
    mutable std::uint64_t lastLength = 0;

private:
    FormatDescriptor d_;
};

// The signature is the text's characters without a closing zero, so "AB" gives exactly two bytes.
FormatSignature Sig(std::uint32_t offset, const std::string& bytes) {
    return {offset, Bytes(bytes.begin(), bytes.end())};
}

// A check that accepts any data with a fixed score and size. Size 0 stands for a size the header
// does not tell. Both values are captured by copy, so the function stays valid after this call
// returns.
std::function<bool(const std::uint8_t*, std::uint64_t, HeaderMatch&)> Gives(std::uint8_t score, std::uint64_t size = 0) {
    return [score, size](const std::uint8_t*, std::uint64_t, HeaderMatch& m) {
        m.score = score;
        m.size = size;
        return true;
    };
}

// With no modules the largest window is still 2, not 0. The lookup then finds nothing, even with
// the flag set and a minimum score of 0.
TEST(CarvePlan, EmptyModuleList) {
    const CarvePlan plan = BuildCarvePlan({});
    EXPECT_TRUE(plan.slots.empty());
    EXPECT_TRUE(plan.buckets.empty());
    EXPECT_EQ(plan.maxWindow, 2u);
    const Bytes data(600, 'A');
    HeaderHit hit;
    EXPECT_FALSE(MatchBestHeader(plan, data.data(), data.size(), hit, true, 0));
}

TEST(CarvePlan, KeptSignaturesAndWindows) {
    // Of the six entries three get a slot. A one-byte signature gets none, and the null pointer is
    // passed over. "far" ends at 131070 + 3 = 131073, one byte past the largest window of 131072,
    // while "edge" ends exactly on it and stays.
    TestModule oneByte("one", {Sig(0, "A")});
    TestModule far("far", {Sig(131070, "ABC")});
    TestModule edge("edge", {Sig(131070, "AB")}, 0);
    TestModule sixEnd("six", {Sig(2, "ABCD")}, 0);
    TestModule none("none", {}, 0);
    none.Edit().scanWithoutSignature = true;
    const CarvePlan plan = BuildCarvePlan({&oneByte, &far, &edge, &sixEnd, &none, nullptr});
    ASSERT_EQ(plan.slots.size(), 3u);
    EXPECT_EQ(plan.slots[0].module, &edge);
    EXPECT_EQ(plan.slots[0].window, 131072u);
    // A header window of 0 is raised to reach the signature's end: 2 + 4 = 6 bytes here. The
    // module without a signature gets the smallest window, 1.
    EXPECT_EQ(plan.slots[1].window, 6u);
    EXPECT_EQ(plan.slots[2].window, 1u);
    EXPECT_EQ(plan.noSignatureSlots, (std::vector<std::uint16_t>{2}));
    // Two signatures are kept, at offsets 131070 and 2. The slot without one is listed in
    // noSignatureSlots instead.
    EXPECT_EQ(plan.buckets.size(), 2u);
    EXPECT_EQ(plan.maxWindow, 131072u);
}

TEST(CarvePlan, WindowIsCappedForTheHeaderCheck) {
    TestModule small("small", {Sig(0, "HD")}, 16);
    const CarvePlan plan = BuildCarvePlan({&small});
    Bytes data(100, 0);
    data[0] = 'H';
    data[1] = 'D';
    HeaderHit hit;
    // The check sees the smaller of the module's window and the data at hand: 16 of 100 bytes,
    // then all 10 when only 10 are given.
    ASSERT_TRUE(MatchBestHeader(plan, data.data(), data.size(), hit, false, 0));
    EXPECT_EQ(small.lastLength, 16u);
    ASSERT_TRUE(MatchBestHeader(plan, data.data(), 10, hit, false, 0));
    EXPECT_EQ(small.lastLength, 10u);
}

TEST(CarvePlan, TwoSignaturesOfOneFormatCountOnceWithTheLongerLength) {
    // Both signatures of "a" match the data, yet its check must run once. The longer one has to
    // count: with "AB" alone, "b" would win by 3 bytes to 2.
    TestModule a("a", {Sig(0, "AB"), Sig(0, "ABCD")});
    TestModule b("b", {Sig(0, "ABC")});
    const CarvePlan plan = BuildCarvePlan({&a, &b});
    const Bytes data = {'A', 'B', 'C', 'D', 0, 0};
    HeaderHit hit;
    ASSERT_TRUE(MatchBestHeader(plan, data.data(), data.size(), hit, false, 0));
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(hit.slot, 0u);  // equal scores: the longer signature (4 against 3)
}

// The rules apply in order, each only when those before it tie: score, then a known size over an
// unknown one, then signature length, then the slot that came first. The winner is a slot number,
// 0 for "a" and 1 for "b".
TEST(CarvePlan, RankingRules) {
    struct Case {
        const char* what;
        std::uint8_t scoreA, scoreB;
        std::uint64_t sizeA, sizeB;
        std::string sigA, sigB;
        std::uint32_t winner;
    };
    // The first two rows give the longer signature to the loser, which shows that score and known
    // size outrank it: 70 beats 60 although "AB" is shorter than "ABCD". In the third row both
    // sizes are known, so size decides nothing and 4 bytes beat 2.
    const std::vector<Case> cases = {
        {"higher score", 60, 70, 0, 0, "ABCD", "AB", 1},
        {"known size", 60, 60, 0, 100, "ABCD", "AB", 1},
        {"both sized: longer signature", 60, 60, 100, 100, "ABCD", "AB", 0},
        {"neither sized: longer signature", 60, 60, 0, 0, "AB", "ABC", 1},
        {"all equal: first slot stays", 60, 60, 0, 0, "AB", "AB", 0},
    };
    for (const Case& c : cases) {
        TestModule a("a", {Sig(0, c.sigA)});
        TestModule b("b", {Sig(0, c.sigB)});
        a.check = Gives(c.scoreA, c.sizeA);
        b.check = Gives(c.scoreB, c.sizeB);
        const CarvePlan plan = BuildCarvePlan({&a, &b});
        const Bytes data = {'A', 'B', 'C', 'D', 0, 0, 0, 0};
        HeaderHit hit;
        ASSERT_TRUE(MatchBestHeader(plan, data.data(), data.size(), hit, false, 0)) << c.what;
        EXPECT_EQ(hit.slot, c.winner) << c.what;
    }
}

// The names are asked for in the opposite order, but slot 0 still holds the lower id. Since a full
// tie leaves the earlier slot in place, this slot order is what lets the lower id win.
TEST(CarvePlan, LowerFormatIdBreaksTheLastTie) {
    // Registered modules have ids; zz_script sorts before zz_seq.
    const std::vector<const IFormatModule*> modules = SelectFormatModules({test::carve::kSeqName, test::carve::kScriptName});
    ASSERT_EQ(modules.size(), 2u);
    const CarvePlan plan = BuildCarvePlan(modules);
    EXPECT_LT(plan.slots[0].formatId, plan.slots[1].formatId);
    EXPECT_EQ(plan.slots[0].module->Descriptor().name, test::carve::kScriptName);
}

// Both limits are inclusive: 100 and 1000 pass, 99 and 1001 do not. Size 0 passes although it is
// below the minimum, because an unknown size cannot be judged. The sizes are far larger than the
// four data bytes, so the limits apply to the size the check reports, not to the data given.
TEST(CarvePlan, SizeLimits) {
    struct Case {
        std::uint64_t size;
        bool accepted;
    };
    for (const Case c : {Case{0, true}, Case{99, false}, Case{100, true}, Case{1000, true}, Case{1001, false}}) {
        TestModule m("m", {Sig(0, "MM")});
        m.Edit().minSize = 100;
        m.Edit().maxSize = 1000;
        m.check = Gives(50, c.size);
        const CarvePlan plan = BuildCarvePlan({&m});
        const Bytes data = {'M', 'M', 0, 0};
        HeaderMatch match;
        EXPECT_EQ(CheckSlotHeader(plan, 0, data.data(), data.size(), match), c.accepted) << c.size;
    }
}

TEST(CarvePlan, ThrowingHeaderCheckIsNoMatch) {
    TestModule m("m", {Sig(0, "MM")});
    // The return type must be written out: a body that only throws would be deduced as void, which
    // does not convert to the bool that check returns. The exception has to end inside the lookup
    // and count as a refusal.
    m.check = [](const std::uint8_t*, std::uint64_t, HeaderMatch&) -> bool { throw std::runtime_error("boom"); };
    const CarvePlan plan = BuildCarvePlan({&m});
    const Bytes data = {'M', 'M', 0, 0};
    HeaderHit hit;
    EXPECT_FALSE(MatchBestHeader(plan, data.data(), data.size(), hit, false, 0));
}

TEST(CarvePlan, MinimumScoreAndShortData) {
    TestModule m("m", {Sig(4, "XYZ")});
    m.check = Gives(70);
    const CarvePlan plan = BuildCarvePlan({&m});
    Bytes data = {0, 0, 0, 0, 'X', 'Y', 'Z', 0};
    HeaderHit hit;
    // A score equal to the minimum is enough: 70 passes at 70 and fails at 80. The signature needs
    // 4 + 3 = 7 bytes, so the 5 and 6 bytes given below are both too few.
    EXPECT_TRUE(MatchBestHeader(plan, data.data(), data.size(), hit, false, 70));
    EXPECT_FALSE(MatchBestHeader(plan, data.data(), data.size(), hit, false, 80));
    EXPECT_FALSE(MatchBestHeader(plan, data.data(), 5, hit, false, 0));  // fewer than offset + 2 bytes
    EXPECT_FALSE(MatchBestHeader(plan, data.data(), 6, hit, false, 0));  // the signature runs past the data
}

TEST(CarvePlan, UniformFillNeverReachesFormatsWithoutSignature) {
    TestModule text("text", {});
    text.Edit().scanWithoutSignature = true;
    // This check accepts anything, so a refusal below must come from the lookup itself.
    text.check = Gives(20);
    const CarvePlan plan = BuildCarvePlan({&text});
    HeaderHit hit;
    for (const std::uint8_t fill : {0x00, 0xFF}) {
        Bytes data(512, fill);
        EXPECT_FALSE(MatchBestHeader(plan, data.data(), data.size(), hit, true, 0));
        // One differing byte at the very end of the 512-byte window is enough for the data to stop
        // being uniform, so the whole window counts, not just its start.
        data[511] = 1;
        EXPECT_TRUE(MatchBestHeader(plan, data.data(), data.size(), hit, true, 0));
        EXPECT_TRUE(hit.withoutSignature);
    }
    const Bytes text0(600, 'a');
    EXPECT_FALSE(MatchBestHeader(plan, text0.data(), text0.size(), hit, false, 0));
}

TEST(CarvePlan, SelectFormatModules) {
    // The real formats are the defaults; scripted ones must be named.
    std::vector<std::string> names;
    // An empty list of names selects the formats enabled by default.
    for (const IFormatModule* m : SelectFormatModules({})) {
        EXPECT_TRUE(m->Descriptor().enabledByDefault) << m->Descriptor().name;
        names.push_back(m->Descriptor().name);
    }
    // Only the presence of these four is tested, so further default formats do not break the test.
    for (const char* real : {"bmp", "gz", "jpg", "png"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), real), names.end()) << real;
    }
    EXPECT_EQ(std::find(names.begin(), names.end(), test::carve::kSeqName), names.end());
    names.clear();
    // An unknown name is skipped without an error, and a name given twice yields its module once.
    for (const IFormatModule* m : SelectFormatModules({"png", "nope", "png", test::carve::kSeqName})) {
        names.push_back(m->Descriptor().name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"png", test::carve::kSeqName}));
}

}  // namespace
}  // namespace velmora::engine::carve::detail
