/*
 * Maps a carved entry's key to a length and a stream layout, and works out its device extents from
 * them on demand. A layout is added first, because AddEntry stores the index AddLayout returns.
 * Open and Extents share one path through Lookup and ExtentsOf, while CarvedExtents walks a second
 * map.
 */
#include "engine/carve/carve_opener.h"

#include <mutex>

#include "engine/recover/extent_source.h"

namespace velmora::engine::carve::detail {

std::uint32_t CarveOpener::AddLayout(std::shared_ptr<const StreamLayout> layout, bool passLayout) {
    std::unique_lock lock(lock_);
    layouts_.push_back(std::move(layout));
    passLayout_.push_back(passLayout ? 1 : 0);
    return static_cast<std::uint32_t>(layouts_.size() - 1);
}

void CarveOpener::AddEntry(std::uint64_t id, std::uint64_t length, std::uint32_t layoutIndex) {
    std::unique_lock lock(lock_);
    entries_[id] = Entry{length, layoutIndex};
    // An entry registered again under a pass layout must leave this map, or CarvedExtents would go
    // on listing its former extents.
    if (layoutIndex < layouts_.size() && passLayout_[layoutIndex] == 0) {
        ownExtentEntries_[id] = Entry{length, layoutIndex};
    } else {
        ownExtentEntries_.erase(id);
    }
}

bool CarveOpener::Claims(std::uint64_t id) const {
    std::shared_lock lock(lock_);
    return entries_.find(id) != entries_.end();
}

bool CarveOpener::Lookup(std::uint64_t id, std::shared_ptr<const StreamLayout>& layout, std::uint64_t& length) const {
    std::shared_lock lock(lock_);
    const auto it = entries_.find(id);
    if (it == entries_.end() || it->second.layout >= layouts_.size()) return false;
    // Sharing ownership here keeps the layout usable after the lock is released, even while
    // AddLayout grows the vector.
    layout = layouts_[it->second.layout];
    length = it->second.length;
    return layout != nullptr;
}

// The id is a device offset, so it becomes a stream position first and the length runs on along
// the stream: with extents 1000-1099 and 5000-5099, id 1050 and length 80 give 50 bytes at 1050
// and 30 at 5000.
std::vector<index::EntryExtent> CarveOpener::ExtentsOf(const StreamLayout& layout, std::uint64_t id,
                                                       std::uint64_t length) {
    return layout.Ranges(layout.PhysicalToLogical(id), length);
}

std::vector<index::EntryExtent> CarveOpener::Extents(std::uint64_t key) {
    std::shared_ptr<const StreamLayout> layout;
    std::uint64_t length = 0;
    if (!Lookup(key, layout, length)) return {};
    return ExtentsOf(*layout, key, length);
}

std::unique_ptr<recover::ByteSource> CarveOpener::Open(std::uint64_t key) {
    std::shared_ptr<const StreamLayout> layout;
    std::uint64_t length = 0;
    if (!device_ || !Lookup(key, layout, length)) return nullptr;
    return recover::MakeExtentSource(device_, ExtentsOf(*layout, key, length), length);
}

std::vector<session::CarvedExtentList> CarveOpener::CarvedExtents() const {
    std::shared_lock lock(lock_);
    std::vector<session::CarvedExtentList> out;
    for (const auto& [id, entry] : ownExtentEntries_) {
        if (entry.layout >= layouts_.size() || !layouts_[entry.layout]) continue;
        session::CarvedExtentList list;
        list.key = id;
        for (const index::EntryExtent& e : ExtentsOf(*layouts_[entry.layout], id, entry.length)) {
            list.extents.push_back({e.deviceOffset, e.length});
        }
        // An empty list would be refused by SavedExtentsFit on restore.
        if (!list.extents.empty()) out.push_back(std::move(list));
    }
    return out;
}

}  // namespace velmora::engine::carve::detail
