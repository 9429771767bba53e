// All archive modules together: none completes a candidate made of random bytes behind its own
// signature, and none completes on another family's tool-made files.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "archive_probe.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test {
namespace archive_cross_test {

// Both tests walk this list. The second compares these names with `Sample::module`, so the
// spelling must be the same in both places.
constexpr const char* kModules[] = {"7z", "bz2", "cab", "iso", "rar", "tar", "xz", "zip", "zst"};

TEST(ArchiveModules, RandomBytesBehindEverySignatureNeverComplete) {
    // The fixed seed makes a failing trial repeatable. The generator runs on from module to
    // module, so a name added in the middle changes the bytes for those after it.
    std::mt19937 rng(20);
    for (const char* name : kModules) {
        SCOPED_TRACE(name);
        const engine::carve::IFormatModule* module = ModuleNamed(name);
        ASSERT_NE(module, nullptr);
        const engine::carve::FormatDescriptor& d = module->Descriptor();
        // Leaves at least 4096 bytes behind the header window: a window of 32768 would give 36864
        // bytes, a small one the minimum of 16384.
        const std::size_t size = std::max<std::size_t>(16384, d.headerWindow + 4096);
        int accepted = 0;
        for (int trial = 0; trial < 120; ++trial) {
            Bytes bytes(size);
            for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
            // Trials take the signatures in turn, so a module with two gets 60 trials for each.
            const engine::carve::FormatSignature& s = d.signatures[static_cast<std::size_t>(trial) % d.signatures.size()];
            std::copy(s.bytes.begin(), s.bytes.end(), bytes.begin() + s.offset);
            const ParseOutcome o = ParseWhole(*module, bytes, static_cast<std::uint32_t>(trial));
            // Only candidates that pass the header check say something about the parser; the
            // others are just not counted.
            if (!o.header) continue;
            ++accepted;
            EXPECT_NE(o.result, engine::carve::FeedResult::kComplete) << "trial " << trial << ": " << Summary(o);
            EXPECT_EQ(o.length, 0u) << "trial " << trial << ": " << Summary(o);
        }
        // Fewer than one in ten may pass, so the header check has to look at more than the
        // signature.
        EXPECT_LT(accepted, 12);
    }
}

TEST(ArchiveModules, NoModuleCompletesOnAnotherFamilysFiles) {
    struct Sample {
        const char* path;
        const char* module;  // the family's own module, which is not asked
    };
    int files = 0;
    for (const Sample& s : {Sample{"7z/lzma2.7z", "7z"}, Sample{"bz2/text1.bz2", "bz2"}, Sample{"cab/one_stored.cab", "cab"},
                            Sample{"iso/joliet.iso", "iso"}, Sample{"rar/v5_stored.rar", "rar"}, Sample{"tar/gnu.tar", "tar"},
                            Sample{"xz/default.xz", "xz"}, Sample{"zip/deflate.zip", "zip"}, Sample{"zip/pkg_docx.zip", "zip"},
                            Sample{"zst/default.zst", "zst"}}) {
        const Bytes bytes = ReadFixture(platform::Utf8ToWide(s.path));
        if (bytes.empty()) continue;
        ++files;
        for (const char* name : kModules) {
            if (std::string(name) == s.module) continue;
            const ParseOutcome o = ParseWhole(*ModuleNamed(name), bytes);
            // Accepting the header alone is allowed; the failure is a header together with a
            // length.
            EXPECT_FALSE(o.header && o.length > 0) << name << " on " << s.path << ": " << Summary(o);
        }
    }
    // The bound equals the number of samples above and has to grow with them. The fixtures that
    // are present have been checked by the time this is reached.
    if (files < 10) VELMORA_SKIP_OR_FAIL("archive fixtures missing (tests/fixtures/make_all.sh)");
}

}  // namespace
}  // namespace velmora::test
