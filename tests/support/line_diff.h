#pragma once
// Two lists of lines compared the way a reader wants to see them differ: a diff of the stretch
// where they part (lines only in the first marked "-", only in the second "+", a few shared ones
// around them) and the lines whose number of copies differs, so that a failure tells an order
// that moved from a line that came twice or went missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::test {

// Empty when the lists are equal.
[[nodiscard]] std::string LineDiff(const std::vector<std::string>& expected, const std::vector<std::string>& actual);

// Passes when the lists are equal; otherwise fails with LineDiff.
[[nodiscard]] ::testing::AssertionResult SameLines(const std::vector<std::string>& expected,
                                                   const std::vector<std::string>& actual);

}  // namespace velmora::test
