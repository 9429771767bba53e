/*
 * Orders names the way a person reads them, with numbers by value and letters regardless of case.
 * CompareFoundNames walks both names together and hands over to CompareDigitRuns where both stand
 * at a digit; ChildBefore builds the order of a folder's children on top of it.
 */
#include "engine/index/name_order.h"

#include "engine/index/upper_case_table.h"

namespace velmora::engine::index {
namespace {

bool IsDigit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }

std::size_t RunEnd(std::u16string_view name, std::size_t at) {
    while (at < name.size() && IsDigit(name[at])) ++at;
    return at;
}

std::size_t SkipZeros(std::u16string_view name, std::size_t at, std::size_t end) {
    while (at < end && name[at] == u'0') ++at;
    return at;
}

// Has no result for equal values, so callers test for a difference first.
int Sign(bool less) { return less ? -1 : 1; }

// Compares the digit runs starting at i and j as numbers; on a tie the run with fewer leading
// zeros comes first. Moves i and j past their runs when the runs are equal.
int CompareDigitRuns(std::u16string_view a, std::size_t& i, std::u16string_view b, std::size_t& j) {
    const std::size_t endA = RunEnd(a, i);
    const std::size_t endB = RunEnd(b, j);
    const std::size_t digitsA = SkipZeros(a, i, endA);
    const std::size_t digitsB = SkipZeros(b, j, endB);
    const std::size_t lengthA = endA - digitsA;
    const std::size_t lengthB = endB - digitsB;
    // With leading zeros skipped, more digits mean a larger number: file2 comes before file10
    // because 1 < 2. Nothing is converted to an integer, so runs of any length cannot overflow.
    if (lengthA != lengthB) return Sign(lengthA < lengthB);
    for (std::size_t k = 0; k < lengthA; ++k) {
        if (a[digitsA + k] != b[digitsB + k]) return Sign(a[digitsA + k] < b[digitsB + k]);
    }
    const std::size_t zerosA = digitsA - i;
    const std::size_t zerosB = digitsB - j;
    // The values are equal here, so 7 comes before 007, with 0 zeros against 2.
    if (zerosA != zerosB) return Sign(zerosA < zerosB);
    i = endA;
    j = endB;
    return 0;
}

}  // namespace

int CompareFoundNames(std::u16string_view a, std::u16string_view b) {
    const UpperCaseTable& upper = BuildUpperCaseTable();
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            const int runs = CompareDigitRuns(a, i, b, j);
            if (runs != 0) return runs;
            continue;
        }
        const char16_t ua = upper[a[i]];
        const char16_t ub = upper[b[j]];
        if (ua != ub) return Sign(ua < ub);
        ++i;
        ++j;
    }
    const std::size_t restA = a.size() - i;
    const std::size_t restB = b.size() - j;
    if (restA != restB) return Sign(restA < restB);
    // Reached only by names that differ in case at most: README comes before Readme, as E has the
    // lower code unit.
    const int ordinal = a.compare(b);
    return ordinal < 0 ? -1 : (ordinal > 0 ? 1 : 0);
}

bool ChildBefore(const ChildKey& a, const ChildKey& b) {
    if (a.folder != b.folder) return a.folder;
    const int names = CompareFoundNames(a.name, b.name);
    if (names != 0) return names < 0;
    return a.index < b.index;
}

}  // namespace velmora::engine::index
