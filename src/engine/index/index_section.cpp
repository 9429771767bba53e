// The index section of a session file: "VXIX", u32 section version, u64 entry count N (entries 0
// and 1 included); then for each entry from 2 to N - 1 its record (49 bytes in version 3, 48 in
// version 2, which lacks the category hint) followed by its name as UTF-16LE units; then "XIXV"
// and the entry count again. Entries 0 and 1 are not stored: a reader starts from a table that
// holds them.
#include <cstring>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/index/file_index.h"

namespace velmora::engine::index {
namespace {

constexpr char kSectionMagic[4] = {'V', 'X', 'I', 'X'};
constexpr char kSectionEndMagic[4] = {'X', 'I', 'X', 'V'};
constexpr std::uint32_t kSectionVersion = 3;
constexpr std::size_t kRecordBytesV3 = 49;
constexpr std::size_t kRecordBytesV2 = 48;
constexpr std::size_t kWriteBuffer = 1024 * 1024;

void EncodeRecord(const IndexEntry& record, std::uint8_t* out) {
    StoreU32Le(out + 0, record.parent);
    out[4] = record.flags;
    out[5] = record.openerId;
    StoreU16Le(out + 6, record.formatId);
    StoreU64Le(out + 8, record.size);
    StoreU64Le(out + 16, record.modified);
    StoreU64Le(out + 24, record.created);
    StoreU64Le(out + 32, record.key);
    StoreU32Le(out + 40, record.attributes);
    StoreU16Le(out + 44, record.hintFlags);
    StoreU16Le(out + 46, record.nameLength);
    out[48] = record.categoryHint;
}

IndexEntry DecodeRecord(ByteView in, bool hasCategory, std::uint16_t& nameLength) {
    IndexEntry record;
    record.parent = in.LoadU32Le(0);
    record.flags = in.LoadU8(4);
    record.openerId = in.LoadU8(5);
    record.formatId = in.LoadU16Le(6);
    record.size = in.LoadU64Le(8);
    record.modified = in.LoadU64Le(16);
    record.created = in.LoadU64Le(24);
    record.key = in.LoadU64Le(32);
    record.attributes = in.LoadU32Le(40);
    record.hintFlags = in.LoadU16Le(44);
    nameLength = in.LoadU16Le(46);
    record.categoryHint = hasCategory ? in.LoadU8(48) : 0;
    return record;
}

// Every parent is a folder, and following parents always ends at entry 0.
bool ParentsAreSound(const EntryStore& store) {
    const auto count = static_cast<std::uint32_t>(store.Count());
    for (std::uint32_t i = 2; i < count; ++i) {
        if (!store.Record(store.Record(i).parent).IsFolder()) return false;
    }
    enum : std::uint8_t { kUnseen = 0, kWalking = 1, kDone = 2 };
    std::vector<std::uint8_t> state(count, kUnseen);
    state[kTopEntry] = kDone;
    state[kRootEntry] = kDone;
    std::vector<std::uint32_t> chain;
    for (std::uint32_t i = 2; i < count; ++i) {
        chain.clear();
        std::uint32_t at = i;
        while (state[at] == kUnseen) {
            state[at] = kWalking;
            chain.push_back(at);
            at = store.Record(at).parent;
        }
        if (state[at] == kWalking) return false;
        for (const std::uint32_t walked : chain) state[walked] = kDone;
    }
    return true;
}

}  // namespace

bool FileIndex::WriteSection(const SectionSink& sink) const {
    if (!sink) return false;
    // The sink writes a file, which may take long on a slow or busy disk. The lock is held only
    // while a piece of up to 1 MiB is encoded and released before the sink gets it: with a lock
    // that lets a waiting writer go first, a save holding it would stall every reader behind the
    // scan's next add for the whole write. Entries are only appended, so the entries below the
    // count taken at the start stay as they were between pieces; a table replaced meanwhile (a
    // restarted scan clears it) ends the save as failed.
    std::vector<std::uint8_t> piece;
    piece.reserve(kWriteBuffer);
    std::uint64_t count = 0;
    std::uint64_t generation = 0;
    {
        std::shared_lock guard(lock_);
        count = store_.Count();
        generation = generation_.load(std::memory_order_acquire);
    }
    std::uint8_t head[16];
    std::memcpy(head, kSectionMagic, 4);
    StoreU32Le(head + 4, kSectionVersion);
    StoreU64Le(head + 8, count);
    piece.insert(piece.end(), head, head + sizeof head);
    std::uint64_t next = 2;
    while (next < count) {
        {
            std::shared_lock guard(lock_);
            if (generation_.load(std::memory_order_acquire) != generation || store_.Count() < count) return false;
            std::uint8_t record[kRecordBytesV3];
            while (next < count) {
                const auto index = static_cast<std::uint32_t>(next);
                const std::u16string_view units = store_.Name(index);
                const std::size_t bytes = sizeof record + units.size() * 2;
                // A piece always takes at least one entry; names are at most 64 Ki units.
                if (piece.size() + bytes > kWriteBuffer && !piece.empty()) break;
                EncodeRecord(store_.Record(index), record);
                piece.insert(piece.end(), record, record + sizeof record);
                const std::size_t at = piece.size();
                piece.resize(at + units.size() * 2);
                for (std::size_t u = 0; u < units.size(); ++u) StoreU16Le(piece.data() + at + 2 * u, units[u]);
                ++next;
            }
        }
        if (next < count) {
            if (!sink(piece.data(), piece.size())) return false;
            piece.clear();
        }
    }
    std::uint8_t tail[12];
    std::memcpy(tail, kSectionEndMagic, 4);
    StoreU64Le(tail + 4, count);
    piece.insert(piece.end(), tail, tail + sizeof tail);
    return sink(piece.data(), piece.size());
}

bool FileIndex::ReadSection(const SectionSource& source) {
    if (!source) return false;
    std::uint8_t head[16];
    if (!source(head, sizeof head) || std::memcmp(head, kSectionMagic, 4) != 0) return false;
    const ByteView headView(head, sizeof head);
    const std::uint32_t version = headView.LoadU32Le(4);
    if (version != 2 && version != 3) return false;
    const std::size_t recordBytes = version == 3 ? kRecordBytesV3 : kRecordBytesV2;
    const std::uint64_t count = headView.LoadU64Le(8);
    if (count < 2 || count > kEntryLimit) return false;

    // Built without the lock: memory grows only as fast as records actually arrive.
    EntryStore fresh;
    // The count is only a claim; a chunk never grows past what records that really arrived need
    // plus one chunk.
    fresh.ExpectAppends(count - 2);
    std::uint8_t record[kRecordBytesV3] = {};
    std::vector<std::uint8_t> nameBytes;
    std::u16string name;
    for (std::uint64_t i = 2; i < count; ++i) {
        if (!source(record, recordBytes)) return false;
        std::uint16_t nameLength = 0;
        const IndexEntry decoded = DecodeRecord(ByteView(record, recordBytes), version == 3, nameLength);
        if ((decoded.flags & 0xE0) != 0 || decoded.parent >= count || decoded.parent == i) return false;
        nameBytes.resize(std::size_t{nameLength} * 2);
        if (nameLength != 0 && !source(nameBytes.data(), nameBytes.size())) return false;
        name.resize(nameLength);
        for (std::size_t u = 0; u < nameLength; ++u) {
            name[u] = static_cast<char16_t>(nameBytes[2 * u] | nameBytes[2 * u + 1] << 8);
        }
        fresh.Append(decoded, name);
    }
    std::uint8_t tail[12];
    if (!source(tail, sizeof tail) || std::memcmp(tail, kSectionEndMagic, 4) != 0) return false;
    if (ByteView(tail, sizeof tail).LoadU64Le(4) != count) return false;
    fresh.ExpectAppends(0);
    if (!ParentsAreSound(fresh)) return false;

    const auto total = static_cast<std::uint32_t>(count);
    for (std::uint32_t i = 2; i < total; ++i) {
        if (fresh.Record(i).IsFolder()) fresh.AddChildList(i);
    }
    for (std::uint32_t i = 2; i < total; ++i) fresh.Tally(i);
    ReplaceStore(std::move(fresh));
    return true;
}

}  // namespace velmora::engine::index
