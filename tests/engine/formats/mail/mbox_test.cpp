// Mailbox module: mailboxes written by Python's mailbox package (and a CRLF copy), then separator
// lines changed one rule at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/unicode/utf.h"
#include "support/byte_build.h"
#include "support/fixtures.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {
namespace mbox_test {

using engine::carve::EndConfidence::kApproximate;
using engine::carve::FeedResult::kComplete;

// Runs the mailbox module over tool-made mailboxes and over texts built around a single separator
// line. The first test takes whole files through header check and parser: a mailbox has no end
// mark, so its length is everything up to the first binary byte or the end of input. The second
// stays with CheckHeader, which has to accept both the separator line and the header block after
// it before it gives a score.
const engine::carve::IFormatModule& Mbox() { return *ModuleNamed("mbox"); }

TEST(MboxModule, ToolMadeMailboxesRunToTheFirstBinaryByte) {
    for (const char* name : {"box.mbox", "box_crlf.mbox"}) {
        const Bytes file = ReadFixture(L"mail/messages/" + platform::Utf8ToWide(name));
        if (file.empty()) VELMORA_SKIP_OR_FAIL("mail fixtures missing (tests/fixtures/gen/mail_messages.py)");
        Bytes zeros = file;
        // The appended zeros supply the binary byte that ends the mailbox; the length must stop
        // right before them.
        zeros.resize(file.size() + 512, 0);
        const SplitAnswer out = FeedSplit(Mbox(), zeros, zeros.size());
        EXPECT_TRUE(out.header) << name;
        EXPECT_EQ(out.match.score, 45) << name;
        EXPECT_EQ(out.match.name, L"") << name;
        EXPECT_EQ(out.result, kComplete) << name;
        EXPECT_EQ(out.length, file.size()) << name;
        EXPECT_EQ(out.endConfidence, kApproximate) << name;
        EXPECT_EQ(SplitMismatch(Mbox(), zeros), "") << name;
        // Cut at half: everything fed.
        const Bytes half(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
        // Without a stop byte, all the bytes fed belong to the mailbox, even when the cut falls
        // inside a message.
        EXPECT_EQ(FeedSplit(Mbox(), half, 100).length, half.size()) << name;
    }
}

TEST(MboxModule, SeparatorLineRules) {
    struct Case {
        const char* what;
        std::string text;
        int score;  // 0: no match
    };
    // This block passes by itself, so in the cases that append it the separator line alone
    // decides. Its two headers are enough here, whereas a lone message needs three.
    const std::string headers = "From: a@b\nSubject: s\n\nbody text of the first message\n";
    // The separator without padding has 33 bytes, so 990 blanks make the 1023 still accepted and
    // 991 the 1024 refused, the line end not counted. The sender may have 512 bytes. The last
    // three cases turn on the headers: two are needed, and X-Mozilla-Status can stand in for a
    // core header, at the lower score of 35.
    const Case cases[] = {
        {"valid", "From ada@example.org Wed Jan  1 10:00:00 2020\n" + headers, 45},
        {"CRLF line ends", "From ada@example.org Wed Jan  1 10:00:00 2020\r\nFrom: a@b\r\nSubject: s\r\n\r\nbody\r\n", 45},
        {"zone after the year", "From ada Wed Jan 1 10:00:00 2020 +0100\n" + headers, 45},
        {"LF right after From", "From \n" + headers + headers, 0},
        {"no date", "From ada@example.org\n" + headers, 0},
        {"date that does not parse", "From ada@example.org Wed Foo  1 10:00:00 2020\n" + headers, 0},
        {"two spaces before the sender", "From  ada Wed Jan  1 10:00:00 2020\n" + headers, 0},
        {"sender of 513 bytes", "From " + std::string(513, 'a') + " Wed Jan  1 10:00:00 2020\n" + headers, 0},
        {"sender of 512 bytes", "From " + std::string(512, 'a') + " Wed Jan  1 10:00:00 2020\n" + headers, 45},
        {"line of 1024 bytes", "From ada Wed Jan  1 10:00:00 2020" + std::string(991, ' ') + "\n" + headers, 0},
        {"line of 1023 bytes", "From ada Wed Jan  1 10:00:00 2020" + std::string(990, ' ') + "\n" + headers, 45},
        {"control character", "From ada\x01 Wed Jan  1 10:00:00 2020\n" + headers, 0},
        {"Mozilla status and one other header",
         "From - Wed Jan  1 10:00:00 2020\nX-Mozilla-Status: 0001\nX-Other: b\n\nbody text of the message\n", 35},
        {"one header only", "From ada Wed Jan  1 10:00:00 2020\nFrom: a\n\nbody text of the first message\n", 0},
        {"no core header", "From ada Wed Jan  1 10:00:00 2020\nX-A: a\nX-B: b\n\nbody text of the first message\n", 0},
    };
    for (const Case& c : cases) {
        const Bytes bytes(c.text.begin(), c.text.end());
        engine::carve::HeaderMatch match;
        EXPECT_EQ(Mbox().CheckHeader(bytes.data(), bytes.size(), match), c.score != 0) << c.what;
        if (c.score != 0) {
            EXPECT_EQ(match.score, c.score) << c.what;
        }
    }
}

}  // namespace
}  // namespace velmora::test
