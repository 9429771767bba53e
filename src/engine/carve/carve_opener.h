#pragma once
// The registry of the carved entries of one source, and the entry opener through which the file
// index reads them back. An entry is known by its first device offset (its key in the index), its
// length and the stream layout its bytes follow: the layout of a whole pass, or one of its own
// (a repaired file, or extents restored from a session).
//
// Locking: one reader-writer lock, exclusive for registration, shared for lookups, never held
// during device I/O; previews and recovery read while a pass registers.
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "engine/carve/stream_layout.h"
#include "engine/index/entry_opener.h"
#include "engine/io/block_device.h"
#include "engine/session/session_header.h"

namespace velmora::engine::carve::detail {

class CarveOpener final : public index::IEntryOpener {
public:
    explicit CarveOpener(std::shared_ptr<io::BlockDevice> device) : device_(std::move(device)) {}

    [[nodiscard]] std::unique_ptr<recover::ByteSource> Open(std::uint64_t key) override;
    [[nodiscard]] std::vector<index::EntryExtent> Extents(std::uint64_t key) override;

    // `passLayout`: the layout of a whole stream (1) or of one entry (0, saved with a session).
    [[nodiscard]] std::uint32_t AddLayout(std::shared_ptr<const StreamLayout> layout, bool passLayout);
    // Creates or replaces the entry `id`.
    void AddEntry(std::uint64_t id, std::uint64_t length, std::uint32_t layoutIndex);
    [[nodiscard]] bool Claims(std::uint64_t id) const;
    // The extents of the entries whose layout is their own, in id order, for the session file.
    [[nodiscard]] std::vector<session::CarvedExtentList> CarvedExtents() const;

private:
    struct Entry {
        std::uint64_t length = 0;
        std::uint32_t layout = 0;
    };
    // The entry's extents, or false when it is unknown; no lock held on return.
    [[nodiscard]] bool Lookup(std::uint64_t id, std::shared_ptr<const StreamLayout>& layout,
                              std::uint64_t& length) const;
    [[nodiscard]] static std::vector<index::EntryExtent> ExtentsOf(const StreamLayout& layout, std::uint64_t id,
                                                                    std::uint64_t length);

    std::shared_ptr<io::BlockDevice> device_;
    mutable std::shared_mutex lock_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::vector<std::shared_ptr<const StreamLayout>> layouts_;
    std::vector<std::uint8_t> passLayout_;
    std::map<std::uint64_t, Entry> ownExtentEntries_;
};

}  // namespace velmora::engine::carve::detail
