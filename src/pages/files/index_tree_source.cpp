/*
 * Presents a file index as tree rows and keeps the user's ticks on them, with running totals so
 * that a folder or group knows its counts without a walk over its entries. Sync takes in the
 * entries added since the last call, classifies them and updates the totals; the row methods then
 * answer from those caches and from the index. Rows come in three shapes: the folder tree with a
 * carved group after it, groups by type, or a flat list while a filter is set. SetIndex has to
 * come first, and Sync again whenever the index has grown. A node id is an entry number plus one
 * or lies in a range of group ids.
 */
#include "pages/files/index_tree_source.h"

#include <algorithm>
#include <climits>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/text.h"
#include "engine/carve/format_registry.h"

namespace velmora::pages::files {
namespace {

using engine::index::EntryInfo;
using engine::index::kNoEntry;
namespace State = engine::index::EntryState;
namespace Hint = engine::index::EntryHint;

constexpr std::uint64_t kFormatKeyMask = 0xFFFFFF;  // category hint << 16 | format id

// Entry rows are numbered from 1 because node 0 is the root of the tree: node 6 is entry 5. The
// root and the group ids, which lie above 2^32, give kNoEntry, so callers can use this as the test
// for an entry row.
[[nodiscard]] std::uint32_t EntryOfNode(std::uint64_t node) {
    return node >= 1 && node <= 0x100000000ull ? static_cast<std::uint32_t>(node - 1) : kNoEntry;
}

[[nodiscard]] bool IsFormatNode(std::uint64_t node) { return node >= kFormatGroupBase && node < kCategoryGroupBase; }
// Category ids start where the format ids end, and their range is as wide as kFormatGroupBase;
// both ranges exclude their upper end, so no id falls into both.
[[nodiscard]] bool IsCategoryNode(std::uint64_t node) {
    return node >= kCategoryGroupBase && node < kCategoryGroupBase + kFormatGroupBase;
}

// The key of the index's FormatAndHint groups and of formatTotals_. Format 5 with hint 2 gives 5 *
// 256 + 2 = 1282. A format node holds the same two values the other way round, with the hint on
// top, so the two numbers must not be exchanged.
[[nodiscard]] std::uint32_t FormatKey(std::uint16_t formatId, std::uint8_t hint) {
    return static_cast<std::uint32_t>(formatId) << 8 | hint;
}

// Carved files are counted by format and not by folder. A folder in the carved state is not one of
// them and stays in the path tree.
[[nodiscard]] bool IsCarvedFile(const EntryInfo& e) { return e.folder == 0 && e.state == State::kCarved; }

// Unsigned arithmetic wraps modulo 2^64, so a negative delta subtracts: 5 plus the converted -1
// gives 4. A total must hold at least what is taken away, or it wraps to a huge number.
void Add(std::uint64_t& total, std::int64_t delta) { total += static_cast<std::uint64_t>(delta); }

// Extensions by icon, tried in this order.
struct IconList {
    ui::IconId icon;
    std::initializer_list<const wchar_t*> extensions;
};
// Entries are written in lower case with their dot, because IconOfFileName compares them with a
// lowered extension that still has its dot. Audio files share the icon of the videos.
const IconList kIconLists[] = {
    {ui::IconId::Image, {L".jpg", L".jpeg", L".png", L".gif", L".bmp", L".tif", L".tiff", L".webp", L".heic", L".heif",
                         L".ico", L".cr2", L".cr3", L".nef", L".arw", L".dng", L".raf", L".orf", L".rw2"}},
    {ui::IconId::Video, {L".mp4", L".mov", L".avi", L".mkv", L".webm", L".wmv", L".3gp", L".m4v", L".mts", L".mpg",
                         L".mp3", L".wav", L".flac", L".m4a", L".aac", L".ogg", L".wma"}},
    {ui::IconId::Archive, {L".zip", L".rar", L".7z", L".gz", L".tar", L".cab", L".iso", L".bz2", L".xz"}},
    {ui::IconId::Database, {L".db", L".sqlite", L".pst", L".ost", L".mdb", L".accdb", L".dbf"}},
    {ui::IconId::Package, {L".exe", L".dll", L".sys", L".msi"}},
};

}  // namespace

// Accepts a bare name or a path with either kind of slash. Only the last dot counts, so
// backup.tar.gz is looked up as .gz. A name without a dot, or with its only dot in front such as
// .profile, gets the plain file icon.
ui::IconId IconOfFileName(std::wstring_view name) {
    const std::size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring_view::npos) name.remove_prefix(slash + 1);
    const std::size_t dot = name.rfind(L'.');
    if (dot == std::wstring_view::npos || dot == 0) return ui::IconId::File;
    const std::wstring extension = core::ToLowerInvariant(name.substr(dot));
    for (const IconList& list : kIconLists) {
        for (const wchar_t* candidate : list.extensions) {
            if (extension == candidate) return list.icon;
        }
    }
    return ui::IconId::File;
}

IndexTreeSource::IndexTreeSource() : lookup_(FileTypeText) {}
IndexTreeSource::~IndexTreeSource() = default;

void IndexTreeSource::SetIndex(std::shared_ptr<engine::index::FileIndex> index) {
    // The filter goes first, since it was created from the index that the next line may release.
    filter_.reset();
    index_ = std::move(index);
    // Ticks and the checkable answers belong to one index and are dropped here, not in
    // ResetCaches, so a new generation of the same index keeps them.
    checked_.clear();
    checkedFiles_ = checkedBytes_ = checkedEntries_ = 0;
    checkable_.clear();
    top_.clear();
    groups_.clear();
    ResetCaches();
    Sync();
}

void IndexTreeSource::SetFilter(const engine::index::FileFilter& query) {
    // A query that restricts nothing removes the filter, which brings the tree back; a filter
    // matching everything would show a flat list instead. Without an index the query is not
    // remembered, and SetIndex drops a filter too, so the caller has to set it again after either.
    const bool empty = query.pattern.empty() && query.deletedOnly == 0 && query.minimumSize == 0 &&
                       query.maximumSize == ~std::uint64_t{0} && query.timeFrom == 0 && query.timeTo == INT64_MAX &&
                       query.formatId == 0;
    if (!index_ || empty) {
        filter_.reset();
        return;
    }
    filter_ = engine::index::IndexFilter::Create(*index_, query);
    filter_->Update();
}

void IndexTreeSource::SetFormatInfo(FormatLookup lookup) {
    lookup_ = lookup ? std::move(lookup) : FormatLookup(FileTypeText);
    // The groups hold copies of the names, extensions and categories, so a new lookup shows only
    // after a rebuild. The totals are keyed by format and hint and stay valid.
    RebuildTypeGroups();
}

// Forgets what Sync derived, but not the ticks. With synced_ at 0 the next Sync counts from the
// start and reads the kept ticks through MarkOf, which restores the checked totals.
void IndexTreeSource::ResetCaches() {
    kind_.clear();
    link_.clear();
    folderTotals_.clear();
    formatTotals_.clear();
    rootTotals_ = {};
    synced_ = 0;
    tableIdentity_ = 0;
}

// checked_ grows only when something is ticked, so an entry past its end is simply not ticked.
bool IndexTreeSource::MarkOf(std::uint32_t entry) const { return entry < checked_.size() && checked_[entry] != 0; }

// Takes back the tick and the overall counters but leaves the folder totals alone; the caller has
// to correct those first, while MarkOf still reports the tick.
void IndexTreeSource::DropMark(std::uint32_t entry) {
    if (!MarkOf(entry)) return;
    checked_[entry] = 0;
    Add(checkedEntries_, -1);
    const EntryInfo e = index_->Entry(entry);
    if (e.Exists() && e.folder == 0) {
        Add(checkedFiles_, -1);
        Add(checkedBytes_, -static_cast<std::int64_t>(e.size));
    }
}

// Caches the answer per entry: 0 not asked yet, 1 checkable, 2 not checkable. The first answer
// stands until SetIndex clears the cache.
bool IndexTreeSource::CheckableOf(const EntryInfo& entry) {
    const std::uint32_t i = entry.index;
    if (i < checkable_.size() && checkable_[i] != 0) return checkable_[i] == 1;
    const bool checkable = FileStateText(entry).checkable;
    // Grows by half the old size beyond what is needed, so that rising entry numbers do not
    // reallocate each time: with 100 slots, entry 100 makes it 151.
    if (i >= checkable_.size()) checkable_.resize(checkable_.size() / 2 + std::size_t{i} + 1, 0);
    checkable_[i] = checkable ? 1 : 2;
    return checkable;
}

// Passes a change up the folders above an entry, not to the entry itself. If entry 9 lies in
// folder 7 and that in folder 5, folders 7 and 5 and the root totals each get the delta. It must
// not be called for a carved file, whose link_ holds a format key instead of a parent.
void IndexTreeSource::AddToAncestors(std::uint32_t entry, std::int64_t checkable, std::int64_t checked) {
    // Parent chains come from the disk: the step limit keeps a damaged chain from looping.
    std::uint64_t steps = 0;
    std::uint32_t at = entry < link_.size() ? link_[entry] : 0;
    while (at != 0 && at < link_.size() && steps++ <= link_.size()) {
        CheckTotals& totals = folderTotals_[at];
        Add(totals.checkable, checkable);
        Add(totals.checked, checked);
        at = link_[at];
    }
    // Added even if the chain was cut short or had no parent, so the root counts entries that no
    // folder does.
    Add(rootTotals_.checkable, checkable);
    Add(rootTotals_.checked, checked);
}

// Brings the caches up to the index. kind_ ends up as 0 for an entry that is not counted, 1 for a
// checkable leaf counted in its folders, 2 for a folder with children and 3 for a carved file. An
// entry is classified once per generation; later calls start at synced_.
void IndexTreeSource::Sync() {
    if (!index_) return;
    const std::uint64_t identity = index_->Generation();
    // Under another generation the links and totals no longer describe the table, so the whole of
    // it is counted again.
    if (identity != tableIdentity_) {
        ResetCaches();
        tableIdentity_ = identity;
    }
    const std::uint64_t n = std::min<std::uint64_t>(index_->EntryCount(), engine::index::kEntryLimit);
    if (n > synced_) {
        kind_.resize(n, 0);
        link_.resize(n, 0);
        // The first two entries are not classified by the loops. The root entry is marked as a
        // folder with children from the start, so Totals answers for it even while it is empty.
        if (synced_ == 0) {
            if (n > 1) kind_[engine::index::kRootEntry] = 2;
            synced_ = std::min<std::uint64_t>(n, 2);
        }
        if (checkable_.size() < n) checkable_.resize(n, 0);
        // The first pass only sets links and finds out which entries are folders with children.
        // Counting leaves here would go wrong for a folder whose children come later in the same
        // batch, and AddToAncestors needs the links above an entry to be in place.
        for (std::uint64_t j = synced_; j < n; ++j) {
            const EntryInfo e = index_->Entry(static_cast<std::uint32_t>(j));
            if (!e.Exists()) continue;
            // Called for carved and other entries alike, because it also fills checkable_, which
            // the second pass reads directly.
            const bool checkable = CheckableOf(e);
            if (!IsCarvedFile(e)) {
                const std::uint32_t p = e.parent;
                // A parent outside the table, or an entry that is its own parent, is treated as no
                // parent: the entry then counts in the root totals only.
                if (p >= n || p == j) {
                    link_[j] = 0;
                    continue;
                }
                link_[j] = p;
                // Runs at the first child of p. Say p is a ticked leaf, counted as 1 checkable and
                // 1 checked in its ancestors: both go back to 0, p becomes a folder and loses its
                // tick, and the second pass then adds the child as 1 checkable and 0 checked. The
                // totals are corrected before DropMark because they depend on the tick.
                if (p != 0 && kind_[p] != 2) {
                    // A folder counted as an empty, checkable leaf stops being one with its first child.
                    if (kind_[p] == 1) AddToAncestors(p, -1, MarkOf(p) ? -1 : 0);
                    kind_[p] = 2;
                    // Its tick went with it: a folder with children shows and counts the ticks of
                    // its entries, and a tick of its own would recover children nobody ticked.
                    DropMark(p);
                }
            } else {
                kind_[j] = 3;
                // For a carved file link_ holds the key of its totals, which lets SetChecked find
                // them without reading the format again.
                link_[j] = FormatKey(e.formatId, e.categoryHint);
                if (checkable) {
                    CheckTotals& totals = formatTotals_[link_[j]];
                    ++totals.checkable;
                    if (MarkOf(static_cast<std::uint32_t>(j))) ++totals.checked;
                }
            }
        }
        // What is still 0 and checkable has no known child, so it is a leaf: a file or an empty
        // folder. Ticks set before the entry was counted are included here.
        for (std::uint64_t j = synced_; j < n; ++j) {
            if (kind_[j] != 0 || checkable_[j] != 1) continue;
            kind_[j] = 1;
            AddToAncestors(static_cast<std::uint32_t>(j), 1, MarkOf(static_cast<std::uint32_t>(j)) ? 1 : 0);
        }
        synced_ = n;
    }
    // Done even when no entry was added. The carved group, the categories and their counts are
    // copies, and they are only as fresh as the last rebuild.
    RebuildTop();
    RebuildTypeGroups();
    if (filter_) filter_->Update();
}

// Lists the entries directly under the top. The root entry is left out while it has no children,
// so a scan that found only carved files shows no empty folder.
void IndexTreeSource::RebuildTop() {
    top_.clear();
    if (!index_) return;
    const std::uint64_t count = index_->ChildCount(engine::index::kTopEntry);
    const bool rootEmpty = index_->ChildCount(engine::index::kRootEntry) == 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint32_t child = index_->ChildAt(engine::index::kTopEntry, i);
        if (child == kNoEntry || (child == engine::index::kRootEntry && rootEmpty)) continue;
        top_.push_back(child);
    }
}

// Groups the carved files by category and format. The pointers FindCategory and FindFormat return
// point into groups_ and end with the next rebuild.
void IndexTreeSource::RebuildTypeGroups() {
    groups_.clear();
    if (!index_) return;
    // One slot per display rank, 0 to 10. Higher ranks are folded into the last slot, which keeps
    // the index in range.
    std::vector<CategoryGroup> byRank(11);
    std::vector<bool> used(11, false);
    for (const engine::index::GroupInfo& info : index_->Groups(engine::index::GroupBy::FormatAndHint)) {
        if (info.count == 0) continue;
        FormatGroup group;
        // Undoes FormatKey: 1282 gives format 5 and hint 2.
        group.formatId = static_cast<std::uint16_t>(info.key >> 8);
        group.categoryHint = static_cast<std::uint8_t>(info.key & 0xFF);
        const FormatInfo format = lookup_(group.formatId);
        group.known = format.known;
        group.name = format.name;
        group.extension = format.extension;
        // A hint of 0 leaves the category to the lookup; another hint lets the registry decide, so
        // one format can appear under several categories.
        group.category = group.categoryHint == 0
                             ? format.category
                             : static_cast<std::uint8_t>(engine::carve::CategoryOfFormat(group.formatId, group.categoryHint));
        group.fileCount = info.count;
        group.byteTotal = info.bytes;
        const std::uint8_t rank =
            std::min<std::uint8_t>(engine::carve::CategoryOrder(static_cast<engine::carve::FormatCategory>(group.category)), 10);
        CategoryGroup& category = byRank[rank];
        // The first group to reach a slot names its category; later ones only add to its counts.
        if (!used[rank]) category.category = group.category;
        used[rank] = true;
        category.fileCount += group.fileCount;
        category.byteTotal += group.byteTotal;
        // The move comes last, since the lines above still read the group.
        category.formats.push_back(std::move(group));
    }
    for (std::size_t rank = 0; rank < byRank.size(); ++rank) {
        if (!used[rank]) continue;
        // Id and hint break ties between equal names, so rows keep their places from one rebuild
        // to the next.
        std::sort(byRank[rank].formats.begin(), byRank[rank].formats.end(), [](const FormatGroup& a, const FormatGroup& b) {
            if (a.name != b.name) return a.name < b.name;
            if (a.formatId != b.formatId) return a.formatId < b.formatId;
            return a.categoryHint < b.categoryHint;
        });
        groups_.push_back(std::move(byRank[rank]));
    }
}

std::vector<std::uint32_t> IndexTreeSource::CheckedEntries() const {
    std::vector<std::uint32_t> entries;
    for (std::size_t i = 0; i < checked_.size(); ++i) {
        if (checked_[i] != 0) entries.push_back(static_cast<std::uint32_t>(i));
    }
    return entries;
}

// A filter wins over the chosen view; once it is gone, the view the user had before applies again.
IndexTreeSource::Mode IndexTreeSource::CurrentMode() const {
    if (filter_) return Mode::Flat;
    return view_ == View::Type ? Mode::Type : Mode::Path;
}

const IndexTreeSource::CategoryGroup* IndexTreeSource::FindCategory(std::uint64_t node) const {
    if (!IsCategoryNode(node)) return nullptr;
    for (const CategoryGroup& group : groups_) {
        if (CategoryGroupNode(group.category) == node) return &group;
    }
    return nullptr;
}

const IndexTreeSource::FormatGroup* IndexTreeSource::FindFormat(std::uint64_t node) const {
    // An id in the format range with bits above the 24 of the key belongs to no format and is
    // turned away before the search.
    if (!IsFormatNode(node) || ((node - kFormatGroupBase) & ~kFormatKeyMask) != 0) return nullptr;
    for (const CategoryGroup& group : groups_) {
        for (const FormatGroup& format : group.formats) {
            if (FormatGroupNode(format.formatId, format.categoryHint) == node) return &format;
        }
    }
    return nullptr;
}

// columns_ translates a column's position into the kind that CellText, CellStyle and CellColor
// compare, so those do not depend on the order of the columns.
std::uint64_t IndexTreeSource::ColumnKindAt(std::uint64_t column) const {
    return column < columns_.size() ? columns_[column] : 4;
}

// The carved group exists only in the folder tree and only when there are groups to hold. In the
// type view its categories sit directly under the root.
bool IndexTreeSource::IsCarvedGroup(std::uint64_t node) const {
    return node == kCarvedGroupNode && index_ && CurrentMode() == Mode::Path && !groups_.empty();
}

IndexTreeSource::CheckTotals IndexTreeSource::CarvedTotals() const {
    CheckTotals totals;
    for (const CategoryGroup& group : groups_) {
        for (const FormatGroup& format : group.formats) {
            const auto found = formatTotals_.find(FormatKey(format.formatId, format.categoryHint));
            // A format without a checkable file may have no totals yet, which counts as zero.
            if (found == formatTotals_.end()) continue;
            totals.checkable += found->second.checkable;
            totals.checked += found->second.checked;
        }
    }
    return totals;
}

// Must agree with ChildAt for each kind of node. Group ids are tried before entries, and an entry
// has children only in the folder tree.
std::uint64_t IndexTreeSource::ChildCount(std::uint64_t node) {
    if (!index_) return 0;
    const Mode mode = CurrentMode();
    if (node == 0) {
        if (mode == Mode::Flat) return filter_->Matches().size();
        // The carved group takes one more row after the top entries: 2 top entries and 3
        // categories make 3 rows, not 5.
        return mode == Mode::Path ? top_.size() + (groups_.empty() ? 0 : 1) : groups_.size();
    }
    if (IsCarvedGroup(node)) return groups_.size();
    if (const CategoryGroup* category = FindCategory(node)) return category->formats.size();
    if (const FormatGroup* format = FindFormat(node)) {
        return index_->GroupSize(engine::index::GroupBy::FormatAndHint, FormatKey(format->formatId, format->categoryHint));
    }
    const std::uint32_t entry = EntryOfNode(node);
    if (mode != Mode::Path || entry == kNoEntry) return 0;
    return index_->ChildCount(entry);
}

std::uint64_t IndexTreeSource::ChildAt(std::uint64_t node, std::uint64_t position) {
    if (!index_) return kNoNode;
    const Mode mode = CurrentMode();
    if (node == 0) {
        if (mode == Mode::Flat) {
            const auto& matches = filter_->Matches();
            return position < matches.size() ? EntryNode(matches[position]) : kNoNode;
        }
        if (mode == Mode::Path) {
            if (position < top_.size()) return EntryNode(top_[position]);
            // The position just past the top entries is the carved group; anything beyond has no
            // node.
            return position == top_.size() && !groups_.empty() ? kCarvedGroupNode : kNoNode;
        }
        return position < groups_.size() ? CategoryGroupNode(groups_[position].category) : kNoNode;
    }
    if (IsCarvedGroup(node)) {
        return position < groups_.size() ? CategoryGroupNode(groups_[position].category) : kNoNode;
    }
    if (const CategoryGroup* category = FindCategory(node)) {
        if (position >= category->formats.size()) return kNoNode;
        const FormatGroup& format = category->formats[position];
        return FormatGroupNode(format.formatId, format.categoryHint);
    }
    if (const FormatGroup* format = FindFormat(node)) {
        const std::uint32_t entry = index_->GroupEntryAt(engine::index::GroupBy::FormatAndHint,
                                                         FormatKey(format->formatId, format->categoryHint), position);
        return entry == kNoEntry ? kNoNode : EntryNode(entry);
    }
    const std::uint32_t entry = EntryOfNode(node);
    if (mode != Mode::Path || entry == kNoEntry) return kNoNode;
    const std::uint32_t child = index_->ChildAt(entry, position);
    return child == kNoEntry ? kNoNode : EntryNode(child);
}

std::wstring IndexTreeSource::CellText(std::uint64_t node, std::uint64_t column) {
    if (!index_ || node == 0) return {};
    const std::uint64_t kind = ColumnKindAt(column);
    if (IsCarvedGroup(node)) {
        std::uint64_t files = 0;
        std::uint64_t bytes = 0;
        for (const CategoryGroup& group : groups_) {
            files += group.fileCount;
            bytes += group.byteTotal;
        }
        if (kind == kName) return app::TrFormat("files.type.group", {app::Tr("files.group.carved"), app::FormatCount(files)});
        return kind == kSize ? app::FormatSize(bytes) : std::wstring();
    }
    if (const CategoryGroup* category = FindCategory(node)) {
        if (kind == kName) {
            return app::TrFormat("files.type.group", {CategoryText(category->category), app::FormatCount(category->fileCount)});
        }
        return kind == kSize ? app::FormatSize(category->byteTotal) : std::wstring();
    }
    if (const FormatGroup* format = FindFormat(node)) {
        if (kind == kName) {
            std::wstring name = format->name;
            if (!format->extension.empty()) name += L" (." + format->extension + L")";
            return app::TrFormat("files.type.group", {name, app::FormatCount(format->fileCount)});
        }
        return kind == kSize ? app::FormatSize(format->byteTotal) : std::wstring();
    }
    const std::uint32_t entry = EntryOfNode(node);
    if (entry == kNoEntry) return {};
    const EntryInfo e = index_->Entry(entry);
    if (!e.Exists()) return {};
    switch (kind) {
        // The flat list has no folders around a row, so the full path tells where the file lies.
        case kName: return CurrentMode() == Mode::Flat ? index_->PathOf(entry) : e.name;
        case kSize: return e.folder != 0 ? std::wstring() : app::FormatSize(e.size);
        // A time of zero or less is taken as not known and leaves the cell blank.
        case kModified: return e.modified > 0 ? app::FormatFileTime(e.modified) : std::wstring();
        case kState: {
            const FileState state = FileStateText(e);
            return state.shown ? app::Tr(state.key) : std::wstring();
        }
        default: return {};
    }
}

ui::IconId IndexTreeSource::Icon(std::uint64_t node) {
    if (!index_ || node == 0) return ui::IconId::None;
    if (IsCarvedGroup(node) || FindCategory(node) != nullptr) return ui::IconId::Folder;
    if (FindFormat(node) != nullptr) return ui::IconId::FolderOpen;
    const std::uint32_t entry = EntryOfNode(node);
    if (entry == kNoEntry) return ui::IconId::None;
    const EntryInfo e = index_->Entry(entry);
    if (!e.Exists()) return ui::IconId::None;
    if (e.folder != 0) return entry == engine::index::kRootEntry ? ui::IconId::FolderOpen : ui::IconId::Folder;
    // Tested before the extension, so an encrypted picture shows the lock and not the image icon.
    if ((e.hintFlags & (Hint::kEncrypted | Hint::kProtectedByFormat)) != 0) return ui::IconId::Lock;
    return IconOfFileName(e.name);
}

// Group rows and entries that do not exist give 0; HasRisk is false for them, which tells this
// apart from a risk that is shown.
std::uint8_t IndexTreeSource::Risk(std::uint64_t node) {
    const std::uint32_t entry = EntryOfNode(node);
    if (!index_ || entry == kNoEntry) return 0;
    const EntryInfo e = index_->Entry(entry);
    return e.Exists() ? FileStateText(e).risk : 0;
}

bool IndexTreeSource::HasRisk(std::uint64_t node) {
    const std::uint32_t entry = EntryOfNode(node);
    if (!index_ || entry == kNoEntry) return false;
    const EntryInfo e = index_->Entry(entry);
    return e.Exists() && FileStateText(e).shown;
}

ui::TextStyle IndexTreeSource::CellStyle(std::uint64_t node, std::uint64_t column) {
    const std::uint64_t kind = ColumnKindAt(column);
    if (kind == kSize || kind == kModified) return ui::TextStyle::Caption;
    if (kind == kName && (IsCarvedGroup(node) || FindCategory(node) != nullptr || FindFormat(node) != nullptr)) {
        return ui::TextStyle::BodyStrong;
    }
    return ui::TextStyle::Body;
}

ui::ColorId IndexTreeSource::CellColor(std::uint64_t node, std::uint64_t column) {
    const std::uint64_t kind = ColumnKindAt(column);
    if (kind == kSize || kind == kModified) return ui::ColorId::TextSecondary;
    const std::uint32_t entry = EntryOfNode(node);
    if (kind == kName && index_ && entry != kNoEntry) {
        const EntryInfo e = index_->Entry(entry);
        // Dims entries that cannot be ticked. The 3 is compared with the kind field of the index
        // entry, not with the codes in kind_.
        if (e.Exists() && (!CheckableOf(e) || (e.folder == 0 && e.kind == 3))) return ui::ColorId::TextTertiary;
    }
    return ui::ColorId::TextPrimary;
}

bool IndexTreeSource::IsCheckable(std::uint64_t node) {
    if (!index_ || node == 0) return false;
    if (IsCarvedGroup(node) || FindCategory(node) != nullptr || FindFormat(node) != nullptr) return true;
    const std::uint32_t entry = EntryOfNode(node);
    if (entry == kNoEntry) return false;
    // The cached answer saves reading the entry from the index; the list may ask this for rows
    // again and again.
    if (entry < checkable_.size() && checkable_[entry] != 0) return checkable_[entry] == 1;
    const EntryInfo e = index_->Entry(entry);
    return e.Exists() && CheckableOf(e);
}

// Reports only an entry's own tick. Groups give false here, and a folder with children has
// normally lost its tick in Sync; their state follows from Totals.
bool IndexTreeSource::IsChecked(std::uint64_t node) {
    const std::uint32_t entry = EntryOfNode(node);
    return index_ && entry != kNoEntry && MarkOf(entry);
}

void IndexTreeSource::SetChecked(std::uint64_t node, bool value) {
    const std::uint32_t entry = EntryOfNode(node);
    // A tick that already has the wanted value changes nothing, so the counters cannot count it
    // twice. Group ids end here as well, as they have no tick of their own.
    if (!index_ || node == 0 || entry == kNoEntry || MarkOf(entry) == value) return;
    // A folder with children is ticked through its entries (as the list does it, and as its box
    // shows it): a tick of its own would recover children nobody ticked. A row drawn before its
    // first child arrived may still ask.
    if (value && entry < synced_ && kind_[entry] == 2) return;
    const EntryInfo e = index_->Entry(entry);
    if (!e.Exists()) return;
    if (entry >= checked_.size()) checked_.resize(checked_.size() / 2 + std::size_t{entry} + 1, 0);
    checked_[entry] = value ? 1 : 0;
    const std::int64_t d = value ? 1 : -1;
    Add(checkedEntries_, d);
    if (e.folder == 0) {
        Add(checkedFiles_, d);
        Add(checkedBytes_, value ? static_cast<std::int64_t>(e.size) : -static_cast<std::int64_t>(e.size));
    }
    // Sync has not counted this entry yet. The tick is stored, and Sync will add it to the totals
    // when it gets there; adding it now would count it twice.
    if (entry >= synced_) return;
    if (kind_[entry] == 1) {
        // Only the checked side moves, as the entry was already counted as checkable. A folder
        // counts as one entry but adds no file and no bytes.
        AddToAncestors(entry, 0, d);
    } else if (kind_[entry] == 3) {
        Add(formatTotals_[link_[entry]].checked, d);
    }
}

// Reports how many checkable entries lie below a node and how many of them are ticked. False means
// the row has no totals and only its own tick counts, as for a leaf or any row of the flat list.
bool IndexTreeSource::Totals(std::uint64_t node, std::uint64_t& checkable, std::uint64_t& checked) {
    checkable = checked = 0;
    if (!index_) return false;
    const Mode mode = CurrentMode();
    if (mode == Mode::Flat) return false;
    const auto formatTotals = [&](const FormatGroup& format) {
        const auto found = formatTotals_.find(FormatKey(format.formatId, format.categoryHint));
        if (found == formatTotals_.end()) return;
        checkable += found->second.checkable;
        checked += found->second.checked;
    };
    if (mode == Mode::Path) {
        if (node == 0) {
            const CheckTotals carved = CarvedTotals();
            // Path entries and carved files are counted apart, so their sums do not overlap: 4 of
            // 10 in folders and 6 of 6 carved give 10 of 16.
            checkable = rootTotals_.checkable + carved.checkable;
            checked = rootTotals_.checked + carved.checked;
            return true;
        }
        if (IsCarvedGroup(node)) {
            const CheckTotals carved = CarvedTotals();
            checkable = carved.checkable;
            checked = carved.checked;
            return true;
        }
        const std::uint32_t entry = EntryOfNode(node);
        if (entry != kNoEntry) {
            if (entry >= synced_ || kind_[entry] != 2) return false;
            const auto found = folderTotals_.find(entry);
            // A folder with children but nothing checkable below it may have no totals; it still
            // answers true, with 0 of 0.
            if (found != folderTotals_.end()) {
                checkable = found->second.checkable;
                checked = found->second.checked;
            }
            return true;
        }
        // The category and format groups inside the carved group count as in the type view.
    } else if (node == 0) {
        for (const CategoryGroup& group : groups_) {
            for (const FormatGroup& format : group.formats) formatTotals(format);
        }
        return true;
    }
    if (const CategoryGroup* category = FindCategory(node)) {
        for (const FormatGroup& format : category->formats) formatTotals(format);
        return true;
    }
    if (const FormatGroup* format = FindFormat(node)) {
        formatTotals(*format);
        return true;
    }
    return false;
}

// Only entries with hints get a tooltip: the name first, then each hint on a line of its own.
std::wstring IndexTreeSource::Tooltip(std::uint64_t node) {
    const std::uint32_t entry = EntryOfNode(node);
    if (!index_ || entry == kNoEntry) return {};
    const EntryInfo e = index_->Entry(entry);
    if (!e.Exists()) return {};
    const std::vector<std::wstring> hints = FileHintText(*index_, e);
    if (hints.empty()) return {};
    std::wstring text = e.name;
    for (const std::wstring& hint : hints) text += L"\n" + hint;
    return text;
}

}  // namespace velmora::pages::files
