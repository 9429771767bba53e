/*
 * Builds the text of a failed list comparison and wraps it for gtest. LineDiff cuts off the lines
 * both lists share at the start and at the end, so that only the stretch between them needs the
 * quadratic alignment table. Align turns that stretch into steps, PrintHunks prints the changed
 * steps with a little context, and PrintCounts then compares the whole lists as multisets. Steps
 * hold indices into the full lists, never into the stretch, so the same lists must be passed along
 * with them.
 */
#include "support/line_diff.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <utility>

namespace velmora::test {
namespace {

// Past these the output only says how much more there was.
constexpr std::size_t kMaxDiffLines = 200;
constexpr std::size_t kMaxCountLines = 50;
constexpr std::size_t kContext = 2;
// The alignment table of the parted stretch, in cells (4 bytes each).
constexpr std::uint64_t kMaxCells = 4'000'000;

// Both indices are set even for a one-sided step: they say where each list stands at that point,
// which the hunk headers print.
struct Step {
    char op = ' ';  // ' ' in both, '-' only expected, '+' only actual
    std::size_t expectedLine = 0;  // 0-based
    std::size_t actualLine = 0;
};

// The steps of a longest-common-subsequence alignment of expected[from, from + n) with
// actual[from, from + m).
std::vector<Step> Align(const std::vector<std::string>& expected, const std::vector<std::string>& actual,
                        std::size_t from, std::size_t n, std::size_t m) {
    // A cell holds the length of the longest common subsequence of the two tails starting at i and
    // j. The extra row and column stay 0, for an empty tail. Filling from the end lets the walk
    // below go forward, with no list of steps to reverse.
    std::vector<std::uint32_t> table((n + 1) * (m + 1), 0);
    const auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            at(i, j) = expected[from + i] == actual[from + j] ? at(i + 1, j + 1) + 1
                                                                : std::max(at(i + 1, j), at(i, j + 1));
        }
    }
    std::vector<Step> steps;
    std::size_t i = 0, j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && expected[from + i] == actual[from + j]) {
            steps.push_back({' ', from + i++, from + j++});
        } else if (j < m && (i == n || at(i, j + 1) >= at(i + 1, j))) {
            // A tie takes the actual line first: expected "a" against actual "b" gives "+ b", then
            // "- a". The test i == n comes first because row i + 1 would lie outside the table.
            steps.push_back({'+', from + i, from + j++});
        } else {
            steps.push_back({'-', from + i++, from + j});
        }
    }
    return steps;
}

void PrintHunks(const std::vector<Step>& steps, const std::vector<std::string>& expected,
                const std::vector<std::string>& actual, std::ostringstream& out) {
    std::size_t printed = 0, left = 0;
    std::size_t shownUpTo = 0;  // steps before this one are printed
    std::size_t k = 0;
    while (k < steps.size()) {
        if (steps[k].op == ' ') {
            ++k;
            continue;
        }
        // Leading context stops where the previous hunk ended, so no step is printed twice.
        const std::size_t first = std::max(shownUpTo, k >= kContext ? k - kContext : 0);
        // A hunk runs on while the next change comes within twice the context.
        std::size_t last = k;
        // The reach grows with each change found. With a context of 2, changes at steps 5 and 9
        // share a hunk; with 5 and 10 the first hunk covers steps 3 to 7 and the second starts at
        // 8.
        for (std::size_t q = k + 1; q < steps.size() && q <= last + 2 * kContext; ++q) {
            if (steps[q].op != ' ') last = q;
        }
        const std::size_t end = std::min(steps.size(), last + kContext + 1);
        if (printed < kMaxDiffLines) {
            out << "@@ expected line " << steps[first].expectedLine + 1 << ", actual line "
                << steps[first].actualLine + 1 << " @@\n";
        }
        for (std::size_t q = first; q < end; ++q) {
            // Steps past the limit are still walked, so that the closing line can give their exact
            // number. Context lines count towards the limit, headers do not.
            if (printed == kMaxDiffLines) {
                ++left;
                continue;
            }
            const Step& s = steps[q];
            out << s.op << ' ' << (s.op == '+' ? actual[s.actualLine] : expected[s.expectedLine]) << '\n';
            ++printed;
        }
        shownUpTo = end;
        k = end;
    }
    if (left != 0) out << "... and " << left << " more diff lines\n";
}

void PrintCounts(const std::vector<std::string>& expected, const std::vector<std::string>& actual,
                 std::ostringstream& out) {
    // The map's sorted keys give the output a fixed order, whatever the order of the lists.
    std::map<std::string, std::pair<std::size_t, std::size_t>> counts;
    for (const std::string& line : expected) ++counts[line].first;
    for (const std::string& line : actual) ++counts[line].second;
    std::size_t shown = 0, differing = 0;
    for (const auto& [line, count] : counts) {
        if (count.first == count.second) continue;
        if (differing++ == 0) out << "lines held a different number of times (expected x, actual x):\n";
        // The loop goes on past the limit because differing must reach its full count for the
        // "more" line.
        if (shown == kMaxCountLines) continue;
        out << "  " << count.first << " x, " << count.second << " x: " << line << '\n';
        ++shown;
    }
    if (differing > shown) out << "  ... and " << differing - shown << " more\n";
    // Holds only for lists already known to be unequal, which LineDiff has checked before it
    // calls.
    if (differing == 0) out << "every line is held as often in both: only the order differs\n";
}

}  // namespace

std::string LineDiff(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
    if (expected == actual) return {};
    std::size_t prefix = 0;
    while (prefix < expected.size() && prefix < actual.size() && expected[prefix] == actual[prefix]) ++prefix;
    std::size_t suffix = 0;
    // Measuring against what the prefix left keeps the two from overlapping: for "a" against "a",
    // "a" the prefix takes 1, the suffix 0, and one added line remains.
    while (suffix < expected.size() - prefix && suffix < actual.size() - prefix &&
           expected[expected.size() - 1 - suffix] == actual[actual.size() - 1 - suffix]) {
        ++suffix;
    }
    const std::size_t n = expected.size() - prefix - suffix;
    const std::size_t m = actual.size() - prefix - suffix;
    std::ostringstream out;
    out << "expected " << expected.size() << " lines, actual " << actual.size() << "; they part at line " << prefix + 1
        << " and agree again on the last " << suffix << "\n";
    // The added row and column count too: two stretches of 1999 lines need 2000 x 2000 cells and
    // are just still aligned.
    if (std::uint64_t{n + 1} * std::uint64_t{m + 1} <= kMaxCells) {
        // The shared lines before the parted stretch give the context of its first hunk.
        const std::size_t lead = std::min(prefix, kContext);
        std::vector<Step> steps;
        for (std::size_t i = prefix - lead; i < prefix; ++i) steps.push_back({' ', i, i});
        for (const Step& s : Align(expected, actual, prefix, n, m)) steps.push_back(s);
        for (std::size_t i = 0; i < std::min(suffix, kContext); ++i) {
            steps.push_back({' ', prefix + n + i, prefix + m + i});
        }
        PrintHunks(steps, expected, actual, out);
    } else {
        out << "(the parted stretches, " << n << " and " << m << " lines, are too long to align)\n";
    }
    // Runs over the full lists and needs no table, so it also tells something when the stretches
    // were too long to align.
    PrintCounts(expected, actual, out);
    return out.str();
}

::testing::AssertionResult SameLines(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
    const std::string diff = LineDiff(expected, actual);
    if (diff.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the lists differ:\n" << diff;
}

}  // namespace velmora::test
