#pragma once
// The flat list of entries that match a name pattern, size, date, state or format filter, in path
// order, kept current while a scan still adds entries: each Update tests only the entries added
// since the last one and merges the new matches into the sorted list.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/entry_store.h"
#include "engine/index/file_index.h"

namespace velmora::engine::index {

struct FileFilter {
    std::wstring pattern;  // empty: any name; with * or ? a wildcard over the whole name, else a substring
    std::uint8_t deletedOnly = 0;  // leave out live entries
    std::uint8_t filesOnly = 1;    // leave out folders
    std::uint64_t minimumSize = 0;
    std::uint64_t maximumSize = ~std::uint64_t{0};
    // With either bound set, entries without a modified time are left out.
    std::int64_t timeFrom = 0;
    std::int64_t timeTo = INT64_MAX;
    std::uint16_t formatId = 0;  // 0: any
};

// The two scratch chains of a path comparison, reused so that sorting allocates nothing per call.
struct PathScratch {
    std::vector<std::uint32_t> a;
    std::vector<std::uint32_t> b;
};

// Path order (A before B): ancestor chains compared from the top, at the first difference by name
// (natural order, no folders-first rule), identical names by the lower index; an ancestor comes
// before its contents. Call with the index's lock held (inside FileIndex::Read).
[[nodiscard]] bool CompareByPath(const EntryStore& store, std::u16string_view rootName, std::uint32_t a,
                                 std::uint32_t b, PathScratch& scratch);

// One thread uses a filter at a time. The index must outlive it.
class IndexFilter {
public:
    [[nodiscard]] static std::unique_ptr<IndexFilter> Create(const FileIndex& index, FileFilter filter);

    // Catches up with the index; a new index generation (cleared or loaded) starts the list over.
    void Update();
    [[nodiscard]] const std::vector<std::uint32_t>& Matches() const { return matches_; }

private:
    IndexFilter(const FileIndex& index, FileFilter filter);
    [[nodiscard]] bool Accepts(const EntryStore& store, std::uint32_t index) const;
    [[nodiscard]] bool NameMatches(std::u16string_view name) const;

    const FileIndex& index_;
    FileFilter criteria_;
    std::u16string folded_;
    bool wildcard_ = false;
    std::vector<std::uint32_t> matches_;
    std::uint32_t next_ = 2;
    std::uint64_t generationSeen_ = 0;
    PathScratch scratch_;
};

// The wildcard rule: `pattern` (already upper-cased) against `name` mapped through the upper-case
// table; * matches any run, ? any one unit.
[[nodiscard]] bool WildcardMatches(std::u16string_view pattern, std::u16string_view name);

}  // namespace velmora::engine::index
