/*
 * Checks the same path helpers with literal expectations, one assertion per case, so a failure
 * points at its own line. None of the paths is created first, so the results must follow from the
 * text alone.
 */
#include "core/path.h"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

#ifdef _WIN32
// Taken from the platform macro and not from PreferredSeparator(), so a wrong answer from that
// function cannot hide a wrong join.
constexpr wchar_t kSep = L'\\';
#else
constexpr wchar_t kSep = L'/';
#endif

TEST(Paths, LongPathForms) {
    EXPECT_EQ(AddLongPathPrefix(L"C:\\a"), L"\\\\?\\C:\\a");
    EXPECT_EQ(AddLongPathPrefix(L"\\\\srv\\sh\\f"), L"\\\\?\\UNC\\srv\\sh\\f");
    EXPECT_EQ(AddLongPathPrefix(L"\\\\?\\C:\\a"), L"\\\\?\\C:\\a");
    EXPECT_EQ(AddLongPathPrefix(L""), L"\\\\?\\");
    EXPECT_EQ(StripLongPathPrefix(L"\\\\?\\unc\\srv\\sh"), L"\\\\srv\\sh");
    EXPECT_EQ(StripLongPathPrefix(L"\\\\?\\C:\\a"), L"C:\\a");
    EXPECT_EQ(StripLongPathPrefix(L"C:\\a"), L"C:\\a");
}

TEST(Paths, JoinInsertsTheNativeSeparatorOnce) {
    // The folder's own backslash serves as the separator and both leading ones of the part are
    // dropped, leaving exactly one.
    EXPECT_EQ(JoinPath(L"C:\\x\\", L"\\\\y"), L"C:\\x\\y");
    EXPECT_EQ(JoinPath(L"C:\\x", L"y"), std::wstring(L"C:\\x") + kSep + L"y");
    EXPECT_EQ(JoinPath(L"", L"/y"), L"y");
    EXPECT_EQ(JoinPath(L"/tmp/", L"y"), L"/tmp/y");
}

TEST(Paths, ParentAndFileName) {
    EXPECT_EQ(ParentPath(L"C:\\x\\y\\"), L"C:\\x");
    EXPECT_EQ(ParentPath(L"C:\\x"), L"C:\\");
    EXPECT_EQ(ParentPath(L"C:\\"), L"");
    EXPECT_EQ(ParentPath(L"x"), L"");
    EXPECT_EQ(ParentPath(L"a\\b"), L"a");
    EXPECT_EQ(ParentPath(L"/tmp/a/b.vhd"), L"/tmp/a");
    EXPECT_EQ(FileNamePart(L"C:\\x\\y.txt"), L"y.txt");
    EXPECT_EQ(FileNamePart(L"y.txt"), L"y.txt");
    EXPECT_EQ(FileNamePart(L"C:\\x\\"), L"");
}

}  // namespace
}  // namespace velmora::core
