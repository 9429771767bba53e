/*
 * Tests index entries against a set of criteria and keeps the indices of those that pass in path
 * order. Update does its work inside FileIndex::Read: it runs Accepts over the new entries, sorts
 * the hits with CompareByPath and merges them into the list. The pattern is upper-cased once, on
 * construction, while names are mapped unit by unit as they are compared. next_ and
 * generationSeen_ carry the progress from one Update to the next.
 */
#include "engine/index/index_filter.h"

#include <algorithm>
#include <iterator>

#include "engine/index/name_order.h"
#include "engine/index/upper_case_table.h"

namespace velmora::engine::index {
namespace {

std::u16string Fold(std::u16string_view text) {
    const UpperCaseTable& upper = BuildUpperCaseTable();
    std::u16string folded(text);
    for (char16_t& unit : folded) unit = upper[unit];
    return folded;
}

bool AllStars(std::u16string_view pattern) {
    return std::all_of(pattern.begin(), pattern.end(), [](char16_t c) { return c == u'*'; });
}

// The entry, its parent and so on up to (not including) entry 0, from the top down. Stops at an
// index outside the table and once longer than the table (a loop).
void BuildChain(const EntryStore& store, std::uint32_t index, std::vector<std::uint32_t>& chain) {
    chain.clear();
    const std::uint64_t count = store.Count();
    // The size test ends the walk after at most count + 1 steps, so parents that form a loop
    // cannot hang a comparison.
    while (index != kTopEntry && index < count && chain.size() <= count) {
        chain.push_back(index);
        index = store.Record(index).parent;
    }
    std::reverse(chain.begin(), chain.end());
}

std::u16string_view NameAt(const EntryStore& store, std::u16string_view rootName, std::uint32_t index) {
    return index == kRootEntry ? rootName : store.Name(index);
}

}  // namespace

bool WildcardMatches(std::u16string_view pattern, std::u16string_view name) {
    const UpperCaseTable& upper = BuildUpperCaseTable();
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::u16string_view::npos;
    std::size_t starName = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            starName = n;
        } else if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == upper[name[n]])) {
            ++p;
            ++n;
        } else if (star != std::u16string_view::npos) {
            // Goes back to the last star and lets it take one more unit. With A*B against axbb the
            // star first takes x and B meets the first b; the leftover b then sends the scan back,
            // the star takes xb and B meets the last b.
            p = star + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    // Only stars may be left over, as they match an empty run; a remaining ? or letter still needs
    // a unit.
    return p == pattern.size();
}

bool CompareByPath(const EntryStore& store, std::u16string_view rootName, std::uint32_t a, std::uint32_t b,
                   PathScratch& scratch) {
    if (a == b) return false;
    BuildChain(store, a, scratch.a);
    BuildChain(store, b, scratch.b);
    const std::size_t common = std::min(scratch.a.size(), scratch.b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const std::uint32_t x = scratch.a[i];
        const std::uint32_t y = scratch.b[i];
        if (x == y) continue;
        const int names = CompareFoundNames(NameAt(store, rootName, x), NameAt(store, rootName, y));
        if (names != 0) return names < 0;
        // Siblings with the same name are told apart by index, which keeps their contents
        // together: with folders 4 and 7 both named Photos, everything below 4 comes before
        // everything below 7.
        return x < y;
    }
    // One chain is the start of the other here, so the shorter one belongs to the ancestor.
    if (scratch.a.size() != scratch.b.size()) return scratch.a.size() < scratch.b.size();
    return a < b;
}

IndexFilter::IndexFilter(const FileIndex& index, FileFilter filter) : index_(index), criteria_(std::move(filter)) {
    const std::u16string pattern = ToUnits(criteria_.pattern);
    wildcard_ = pattern.find_first_of(u"*?") != std::u16string::npos;
    folded_ = Fold(pattern);
    // A pattern of stars only, such as **, is dropped, so NameMatches accepts at its first test.
    if (wildcard_ && AllStars(folded_)) folded_.clear();
}

std::unique_ptr<IndexFilter> IndexFilter::Create(const FileIndex& index, FileFilter filter) {
    std::unique_ptr<IndexFilter> made(new IndexFilter(index, std::move(filter)));
    made->Update();
    return made;
}

bool IndexFilter::NameMatches(std::u16string_view name) const {
    if (folded_.empty()) return true;
    if (wildcard_) return WildcardMatches(folded_, name);
    if (name.size() < folded_.size()) return false;
    const UpperCaseTable& upper = BuildUpperCaseTable();
    const auto found = std::search(name.begin(), name.end(), folded_.begin(), folded_.end(),
                                   [&](char16_t n, char16_t p) { return upper[n] == p; });
    return found != name.end();
}

bool IndexFilter::Accepts(const EntryStore& store, std::uint32_t index) const {
    const IndexEntry& record = store.Record(index);
    if (criteria_.filesOnly != 0 && record.IsFolder()) return false;
    // Orphan and carved entries pass as well, since only the live state is turned away.
    if (criteria_.deletedOnly != 0 && record.State() == EntryState::kLive) return false;
    if (record.size < criteria_.minimumSize || record.size > criteria_.maximumSize) return false;
    if (criteria_.timeFrom != 0 || criteria_.timeTo != INT64_MAX) {
        const auto modified = static_cast<std::int64_t>(record.modified);
        if (modified == 0 || modified < criteria_.timeFrom || modified > criteria_.timeTo) return false;
    }
    if (criteria_.formatId != 0 && criteria_.formatId != record.formatId) return false;
    // The name comes last because it is the costliest test; the ones above only compare fields of
    // the record.
    return NameMatches(store.Name(index));
}

void IndexFilter::Update() {
    index_.Read([&](const EntryStore& store, std::u16string_view rootName) {
        const std::uint64_t generation = index_.Generation();
        // Under a new generation the old indices may stand for other entries, so the matches are
        // dropped and testing restarts at 2, the first index after the two fixed folders.
        if (generation != generationSeen_) {
            matches_.clear();
            next_ = 2;
            generationSeen_ = generation;
        }
        const auto count = static_cast<std::uint32_t>(store.Count());
        std::vector<std::uint32_t> found;
        for (std::uint32_t i = next_; i < count; ++i) {
            if (Accepts(store, i)) found.push_back(i);
        }
        // Moved on before the early return, so that entries already rejected are not tested again.
        next_ = count;
        if (found.empty()) return;
        const auto less = [&](std::uint32_t a, std::uint32_t b) { return CompareByPath(store, rootName, a, b, scratch_); };
        std::sort(found.begin(), found.end(), less);
        if (matches_.empty()) {
            matches_ = std::move(found);
            return;
        }
        std::vector<std::uint32_t> merged;
        merged.reserve(matches_.size() + found.size());
        // Both lists are sorted by the same order, as the merge requires, and share no index,
        // because found holds only entries from the old next_ on.
        std::merge(matches_.begin(), matches_.end(), found.begin(), found.end(), std::back_inserter(merged), less);
        matches_ = std::move(merged);
    });
}

}  // namespace velmora::engine::index
