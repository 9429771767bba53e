// Mail message module: messages written by Python's email package (multipart, B and Q subjects,
// reply prefixes, a message with only a date, CRLF copies), then hand-made header blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/unicode/utf.h"
#include "support/byte_build.h"
#include "support/fixtures.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {
namespace eml_test {

using engine::carve::EndConfidence::kApproximate;
using engine::carve::EndConfidence::kExact;
using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Eml() { return *ModuleNamed("eml"); }

Bytes Fixture(const std::string& name) { return ReadFixture(L"mail/messages/" + platform::Utf8ToWide(name)); }

TEST(EmlModule, ToolMadeMessagesAreFoundSizedAndNamed) {
    struct Case {
        const char* file;
        std::wstring title;
        bool multipart;
    };
    const Case cases[] = {
        {"multipart.eml", L"Quarterly report", true},
        {"crlf_multipart.eml", L"Quarterly report", true},
        {"b_subject.eml", L"Gr\u00FC\u00DFe aus K\u00F6ln", false},
        {"q_subject.eml", L"Caf\u00E9 cr\u00E8me", false},
        {"reply.eml", L"Budget", false},
        {"dated.eml", L"MAIL_20080603_110530", false},
        {"crlf_dated.eml", L"MAIL_20080603_110530", false},
    };
    for (const Case& c : cases) {
        const Bytes file = Fixture(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("mail fixtures missing (tests/fixtures/gen/mail_messages.py)");
        // On a zero background the first NUL ends any message.
        Bytes zeros = file;
        zeros.resize(file.size() + 600, 0);
        const SplitAnswer out = FeedSplit(Eml(), zeros, zeros.size());
        EXPECT_TRUE(out.header) << c.file;
        EXPECT_EQ(out.match.score, 45) << c.file;
        EXPECT_EQ(out.match.name, c.title) << c.file;
        EXPECT_EQ(out.result, kComplete) << c.file;
        EXPECT_EQ(out.length, file.size()) << c.file;
        EXPECT_EQ(out.endConfidence, c.multipart ? kExact : kApproximate) << c.file;
        EXPECT_EQ(SplitMismatch(Eml(), zeros), "") << c.file;
        // Followed by more text: a multipart message ends after its closing boundary line, any
        // other runs on.
        Bytes text = file;
        const Bytes more = B("  \r\n\tmore text that follows\n");
        text.insert(text.end(), more.begin(), more.end());
        const SplitAnswer open = FeedSplit(Eml(), text, 211);
        EXPECT_EQ(open.length, c.multipart ? file.size() + 5 : text.size()) << c.file;
        EXPECT_EQ(open.match.name, c.title) << c.file;
        // Cut at half: everything fed is kept, still named when the headers were whole.
        const Bytes half(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
        EXPECT_EQ(FeedSplit(Eml(), half, 50).length, half.size()) << c.file;
    }
}

TEST(EmlModule, HeaderBlockRules) {
    struct Case {
        const char* what;
        std::string text;
        int score;  // 0: no match
    };
    const std::string body = "\nHello there, this is the body of a message long enough to count.\n";
    const Case cases[] = {
        {"From, Date and an unknown header", "From: a\nDate: Tue, 3 Jun 2008 11:05:30 +0200\nX-Foo: b\n" + body, 35},
        {"From, Date and Message-ID", "From: a\nDate: Tue, 3 Jun 2008 11:05:30 +0200\nMessage-ID: <x>\n" + body, 45},
        {"From, Subject and To", "From: a\nSubject: s\nTo: b\n" + body, 35},
        {"two headers", "From: a\nTo: b\n" + body, 0},
        {"one core header", "From: a\nX-A: b\nX-B: c\n" + body, 0},
        {"77-character name", "From: a\nTo: b\n" + std::string(77, 'N') + ": c\n" + body, 0},
        {"CR without LF", "From: a\nTo: b\rSubject: c\n" + body, 0},
        {"NUL in the headers", std::string("From: a\nTo: b\nSubject: \0\n", 25) + body, 0},
    };
    for (const Case& c : cases) {
        const Bytes bytes(c.text.begin(), c.text.end());
        engine::carve::HeaderMatch match;
        EXPECT_EQ(Eml().CheckHeader(bytes.data(), bytes.size(), match), c.score != 0) << c.what;
        if (c.score != 0) {
            EXPECT_EQ(match.score, c.score) << c.what;
        }
    }
}

TEST(EmlModule, ParserEndsAtStopBytesAndBoundaries) {
    const std::string head = "From: a\nTo: b\nSubject: Plan\nContent-Type: multipart/alternative; boundary=\"xyz\"\n\n";
    // Boundary-looking lines that are not the closing one (a CR leads the last of them: only
    // blanks are trimmed at a line's start), then the closing one with trailing blanks.
    const std::string message = head + "--xyz\nA\n--xyzz--\n--xyz \n\r--xyz--\n --xyz--\t\r\n";
    Bytes bytes = B(message + " \t\r\n");
    const std::uint64_t end = bytes.size();
    bytes.push_back('Q');
    const SplitAnswer out = FeedSplit(Eml(), bytes, bytes.size());
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, end);
    EXPECT_EQ(out.match.name, L"Plan");
    EXPECT_EQ(SplitMismatch(Eml(), bytes), "");
    // ESC (ISO-2022 text) does not end a message; a BEL does.
    Bytes iso = B("From: a\nTo: b\nSubject: x\n\nA\x1B$B text\x07rest");
    EXPECT_EQ(FeedSplit(Eml(), iso, 3).length, iso.size() - 5);
    // A stop byte at the very first position rejects.
    auto parser = Eml().CreateParser({});
    const std::uint8_t nul = 0;
    std::uint64_t length = 0;
    EXPECT_EQ(parser->Feed(&nul, 1, &length), kReject);
    // Unquoted boundary parameter after other parameters.
    const Bytes unquoted = B("From: a\nTo: b\nContent-Type: Multipart/Mixed; charset=x;BOUNDARY=b7;\n\n--b7--\nrest");
    EXPECT_EQ(FeedSplit(Eml(), unquoted, 1).length, unquoted.size() - 4);
}

}  // namespace
}  // namespace velmora::test
