/*
 * Tests the checks that tell from a file's first or last bytes whether they fit its extension.
 * Head and Tail hand a byte vector to HeadSignatureCheck and TailSignatureCheck, which answer
 * Match, Mismatch or NoCheck. The tail cases put zeros after the end mark, as the slack of a last
 * cluster would, and measure how far back the pdf and zip searches reach.
 */
#include "engine/fs/fat/fat_signatures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace velmora::engine::fs::fat {
namespace fat_signatures_test {

std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

SignatureResult Head(const std::wstring& ext, const std::vector<std::uint8_t>& b) {
    return HeadSignatureCheck(ext, b.data(), b.size());
}
SignatureResult Tail(const std::wstring& ext, const std::vector<std::uint8_t>& b) {
    return TailSignatureCheck(ext, b.data(), b.size());
}

TEST(FatSignatures, Heads) {
    using R = SignatureResult;
    EXPECT_EQ(Head(L"jpeg", Bytes({0xFF, 0xD8, 0xFF, 0xE0})), R::Match);
    EXPECT_EQ(Head(L"jpg", Bytes({0xFF, 0xD8})), R::Mismatch);  // shorter than the mark
    EXPECT_EQ(Head(L"png", Bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})), R::Match);
    EXPECT_EQ(Head(L"pdf", Bytes({'%', 'P', 'D', 'F', '-'})), R::Match);
    EXPECT_EQ(Head(L"docx", Bytes({'P', 'K', 3, 4})), R::Match);
    EXPECT_EQ(Head(L"mp4", Bytes({0, 0, 0, 0x18, 'f', 't', 'y', 'p'})), R::Match);
    EXPECT_EQ(Head(L"tif", Bytes({'M', 'M', 0, 0x2A})), R::Match);
    EXPECT_EQ(Head(L"exe", Bytes({'Z', 'M'})), R::Mismatch);
    EXPECT_EQ(Head(L"txt", Bytes({'h', 'i'})), R::NoCheck);
    // No bytes at all give NoCheck even though jpg has a check, while the two bytes of a jpg above
    // are already a Mismatch.
    EXPECT_EQ(HeadSignatureCheck(L"jpg", nullptr, 0), R::NoCheck);
    EXPECT_TRUE(HasHeadCheck(L"7z"));
    EXPECT_FALSE(HasHeadCheck(L"JPG"));  // extensions arrive lower-cased
}

TEST(FatSignatures, TailsLookPastTheSlack) {
    using R = SignatureResult;
    EXPECT_EQ(Tail(L"jpg", Bytes({1, 2, 0xFF, 0xD9, 0, 0, 0})), R::Match);
    // Only zeros count as slack: the 7 is content, so the mark no longer ends the file.
    EXPECT_EQ(Tail(L"jpg", Bytes({1, 0xFF, 0xD9, 7})), R::Mismatch);
    EXPECT_EQ(Tail(L"png", Bytes({9, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82, 0})), R::Match);
    EXPECT_EQ(Tail(L"gif", Bytes({'x', ';', 0})), R::Match);
    // Nothing but slack is a Mismatch, not NoCheck: gif has a check and no mark was found.
    EXPECT_EQ(Tail(L"gif", Bytes({0, 0})), R::Mismatch);
    EXPECT_EQ(Tail(L"txt", Bytes({1})), R::NoCheck);
    EXPECT_TRUE(HasTailCheck(L"epub"));
    EXPECT_FALSE(HasTailCheck(L"doc"));
}

TEST(FatSignatures, PdfEndMarkWithinItsLastKilobyte) {
    std::vector<std::uint8_t> buffer(4096, ' ');
    std::memcpy(buffer.data() + buffer.size() - 1100, "%%EOF", 5);
    EXPECT_EQ(Tail(L"pdf", buffer), SignatureResult::Mismatch);
    std::memcpy(buffer.data() + buffer.size() - 1000, "%%EOF", 5);
    // The mark now starts 1,300 bytes before the buffer's end but still 1,000 before the last
    // space, so a Match needs the distance counted from the last nonzero byte.
    buffer.resize(buffer.size() + 300, 0);  // slack does not count
    EXPECT_EQ(Tail(L"pdf", buffer), SignatureResult::Match);
}

TEST(FatSignatures, ZipEndRecordWithinTheLastRecordAndComment) {
    std::vector<std::uint8_t> buffer(67584, 0);
    // An end record takes 22 bytes and its comment at most 65,535, so the mark can start up to
    // 65,557 bytes before the end. 65,000 is within that; byte 10 of 67,584, below, lies 67,574
    // back and is out of reach.
    std::memcpy(buffer.data() + buffer.size() - 65000, "PK\x05\x06", 4);
    EXPECT_EQ(Tail(L"zip", buffer), SignatureResult::Match);
    std::vector<std::uint8_t> far(67584, 0);
    std::memcpy(far.data() + 10, "PK\x05\x06", 4);
    EXPECT_EQ(Tail(L"zip", far), SignatureResult::Mismatch);
}

}  // namespace
}  // namespace velmora::engine::fs::fat
