// Microsoft Cabinet files. The header announces the total size; the parser walks header, folder
// and file tables, then every data block of every folder in data order, verifying each block's
// checksum, and completes exactly at the announced size. A block whose checksum comes out right
// proves all before it the cabinet's own (the members a stored folder holds are not files written
// over it). A cabinet that holds one file is named after it.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/media/stream_parser.h"
#include "engine/formats/metadata_text.h"

namespace velmora::engine::formats::archive {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kReject;

// The parser hands this size to its base class as the first record, and ReadHeader refuses
// anything shorter. The optional reserve sizes start right behind it, at offset 36.
constexpr std::uint64_t kFixedHeader = 36;
constexpr std::uint16_t kFlagPrevious = 1;
constexpr std::uint16_t kFlagNext = 2;
constexpr std::uint16_t kFlagReserve = 4;
constexpr std::uint16_t kMaxHeaderReserve = 60000;
// Bounds what OnHeader gathers into one record: neither the file table nor the first data block
// may start beyond 16 MiB.
constexpr std::uint64_t kMaxFirstData = 0x1000000;
constexpr std::uint64_t kMaxCompressedBlock = 0x9800;
constexpr std::uint64_t kMaxUncompressedBlock = 0x8000;
constexpr std::uint64_t kMaxName = 1025;

// ReadHeader may fill this only in part. A nonzero folderTable says that the reserve sizes and the
// strings before the table have been read too.
struct CabHeader {
    std::uint32_t total = 0;
    std::uint32_t files = 0;  // file table offset
    std::uint16_t folderCount = 0;
    std::uint16_t fileCount = 0;
    std::uint16_t flags = 0;
    std::uint16_t headerReserve = 0;
    std::uint8_t folderReserve = 0;
    std::uint8_t dataReserve = 0;
    std::uint64_t folderTable = 0;  // 0: not known from the bytes at hand

    // Eight fixed bytes (data offset, block count, compression type) plus the reserve: with
    // folderReserve 4, entries lie 12 bytes apart.
    [[nodiscard]] std::uint64_t FolderEntry() const { return 8 + std::uint64_t{folderReserve}; }
};

// Skips one NUL-ended cabinet or disk name at `at`: at most 255 bytes of 0x20 or more. Nothing
// when the bytes end first (the answer is then "unknown").
enum class Text : std::uint8_t { ok, bad, unknown };
// Moves `at` only on ok, to the byte behind the NUL: "disk1" at 36 leaves 42. With bad or unknown
// it stays where it was.
Text SkipString(ByteView v, std::uint64_t& at) {
    for (std::uint64_t n = 0; n < 256; ++n) {
        if (at + n >= v.length) return Text::unknown;
        const std::uint8_t b = v.data[at + n];
        if (b == 0) {
            at += n + 1;
            return Text::ok;
        }
        if (b < 0x20) return Text::bad;
    }
    return Text::bad;
}

// Returns false only when the bytes contradict a cabinet header. When they merely end early it
// returns true with folderTable 0, so CheckHeader can still grade the candidate and OnHeader can
// call again with a longer record.
bool ReadHeader(ByteView v, CabHeader& h) {
    if (v.length < kFixedHeader || !v.Matches(0, "MSCF") || v.LoadU32Le(4) != 0 || v.LoadU32Le(12) != 0 ||
        v.LoadU32Le(20) != 0 || v.LoadU8(24) != 3 || v.LoadU8(25) != 1) {
        return false;
    }
    h.total = v.LoadU32Le(8);
    h.files = v.LoadU32Le(16);
    h.folderCount = v.LoadU16Le(26);
    h.fileCount = v.LoadU16Le(28);
    h.flags = v.LoadU16Le(30);
    if (h.flags >= 8 || h.folderCount == 0 || h.fileCount == 0) return false;
    // A lower bound that needs no reserve sizes: two folders put the file table at 36 + 16 = 52 or
    // later. The last line of the function repeats the test with the real sizes.
    if (h.files < kFixedHeader + 8ull * h.folderCount || h.files >= h.total) return false;
    std::uint64_t at = kFixedHeader;
    h.folderTable = 0;
    if ((h.flags & kFlagReserve) != 0) {
        if (v.length < 40) return true;
        h.headerReserve = v.LoadU16Le(36);
        h.folderReserve = v.LoadU8(38);
        h.dataReserve = v.LoadU8(39);
        if (h.headerReserve > kMaxHeaderReserve) return false;
        at = 40 + std::uint64_t{h.headerReserve};
    }
    // Each of the two flags brings a pair of strings, a cabinet name and a disk name, so 0, 2 or 4
    // of them precede the folder table.
    const unsigned strings = ((h.flags & kFlagPrevious) != 0 ? 2 : 0) + ((h.flags & kFlagNext) != 0 ? 2 : 0);
    for (unsigned i = 0; i < strings; ++i) {
        const Text t = SkipString(v, at);
        if (t == Text::bad) return false;
        if (t == Text::unknown) return true;
    }
    // A large header reserve can carry `at` past the bytes at hand even when there are no strings;
    // the table's position then stays unknown.
    if (at > v.length) return true;
    h.folderTable = at;
    return h.files >= at + std::uint64_t{h.folderCount} * h.FolderEntry();
}

struct Folder {
    std::uint32_t dataOffset = 0;
    std::uint16_t blocks = 0;
};

// The folder table, each entry with a known compression type and its data inside the cabinet.
std::optional<std::vector<Folder>> ReadFolders(ByteView v, const CabHeader& h) {
    // The loads below are not range-checked here, so the whole table must lie in `v`. CheckHeader
    // tests that with Fits; OnHeader first gathers everything up to the file table, which
    // ReadHeader has placed behind the folder table.
    std::vector<Folder> folders;
    for (std::uint64_t i = 0; i < h.folderCount; ++i) {
        const std::uint64_t at = h.folderTable + i * h.FolderEntry();
        const Folder f{v.LoadU32Le(at), v.LoadU16Le(at + 4)};
        // Only the low four bits hold the compression type. Folder data may not start before the
        // file table or at or past the announced end.
        if ((v.LoadU16Le(at + 6) & 0x0F) > 3 || f.dataOffset < h.files || f.dataOffset >= h.total) return std::nullopt;
        folders.push_back(f);
    }
    return folders;
}

// The file name as the carved file's name: no folder, no extension, cleaned.
std::wstring NameOf(ByteView name, bool utf8) {
    std::wstring text = utf8 ? Utf8ZToWide(name.data, name.length) : Latin1ToWide(name.data, name.length);
    // The folder goes first: in "a.b\readme" the last dot belongs to the folder, and cutting there
    // first would leave only "a". A leading dot is kept, so ".profile" does not become empty.
    const std::size_t slash = text.find_last_of(L"\\/");
    if (slash != std::wstring::npos) text.erase(0, slash + 1);
    const std::size_t dot = text.find_last_of(L'.');
    if (dot != std::wstring::npos && dot != 0) text.erase(dot);
    return NormalizeMediaTitle(text);
}

// Three outcomes: not valid means an entry is wrong, valid but not complete means the bytes ended
// first, and both set means the table was read to its end. CheckHeader accepts the second,
// OnHeader does not.
struct FileTable {
    bool valid = true;
    bool complete = false;  // every entry lay in the bytes at hand
    std::wstring name;      // of the single file
};

FileTable ReadFileTable(ByteView v, const CabHeader& h) {
    FileTable table;
    std::uint64_t at = h.files;
    for (std::uint64_t i = 0; i < h.fileCount; ++i) {
        if (!v.Fits(at, 16)) return table;
        const std::uint16_t folder = v.LoadU16Le(at + 8);
        // The indexes 0xFFFD to 0xFFFF are not folder numbers but mark files continued from or
        // into a neighbouring cabinet, so they pass whatever the folder count is.
        if (folder >= h.folderCount && folder < 0xFFFD) {
            table.valid = false;
            return table;
        }
        std::uint64_t n = 0;
        while (n <= kMaxName && at + 16 + n < v.length && v.data[at + 16 + n] != 0) {
            if (v.data[at + 16 + n] < 0x20) {
                table.valid = false;
                return table;
            }
            ++n;
        }
        // An n of 0 is an empty name only if a byte was there to read; when the bytes stop right
        // after the 16 fixed ones, the entry is merely cut off.
        if (n > kMaxName || (n == 0 && at + 16 < v.length)) {
            table.valid = false;
            return table;
        }
        if (at + 16 + n >= v.length) return table;
        // Bit 0x80 of the attributes marks a UTF-8 name; without it the bytes are read as Latin-1.
        if (h.fileCount == 1) table.name = NameOf(v.Sub(at + 16, n), (v.LoadU16Le(at + 14) & 0x80) != 0);
        // Sixteen fixed bytes, the name and its NUL: "a.txt" takes 22 bytes.
        at += 16 + n + 1;
    }
    table.complete = true;
    return table;
}

// The cabinet checksum: little-endian 32-bit words XORed into the seed, then the 1 to 3 bytes
// left as one number, first byte most significant.
std::uint32_t CabChecksum(const std::uint8_t* data, std::uint64_t n, std::uint32_t seed) {
    std::uint64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        seed ^= static_cast<std::uint32_t>(data[i]) | (static_cast<std::uint32_t>(data[i + 1]) << 8) |
                (static_cast<std::uint32_t>(data[i + 2]) << 16) | (static_cast<std::uint32_t>(data[i + 3]) << 24);
    }
    // The leftover bytes are put together in the opposite order to the words. For 01 02 03 04 05
    // 06 and seed 0, the word is 0x04030201, the rest 0x0506 and the result 0x04030707.
    std::uint32_t rest = 0;
    for (; i < n; ++i) rest = (rest << 8) | data[i];
    return seed ^ rest;
}

// Runs from the header to alternating block headers and block data, then to the end of the
// cabinet. Each handler sets `need`, `skip` and `state_` for the next record; `consumed` already
// includes the record being handled.
class CabParser final : public media::StreamParser {
public:
    CabParser() : media::StreamParser(kFixedHeader) {}

    // Reports no length: completion comes only from NextFolder or OnSkip, once the announced size
    // is reached.
    std::uint64_t Finish(std::uint64_t, carve::HeaderMatch& match) override {
        Describe(match);
        return 0;
    }
    void Describe(carve::HeaderMatch& match) override {
        if (!name_.empty()) match.name = name_;
    }
    // A partial cabinet keeps the block in which it broke: it was cut somewhere inside.
    std::uint64_t SalvageLength() const override { return std::min(salvage_, consumed); }

protected:
    std::uint8_t OnRecord(const std::uint8_t* record, std::uint64_t size) override {
        const ByteView r(record, size);
        switch (state_) {
            case State::header: return OnHeader(r);
            case State::blockHeader: return OnBlockHeader(r);
            case State::blockData: return OnBlockData(r);
            case State::toEnd: return kReject;
        }
        return kReject;
    }

    // After the last block the remaining bytes are passed over unread, and the cabinet completes
    // when they end exactly at the announced total.
    std::uint8_t OnSkip(const std::uint8_t*, std::uint64_t) override {
        if (state_ == State::toEnd && skip == 0 && have == 0 && consumed == header_.total) {
            length = header_.total;
            return kComplete;
        }
        return 0;
    }

private:
    enum class State : std::uint8_t { header = 0, blockHeader = 1, blockData = 2, toEnd = 3 };

    // Asks for the record to be extended to `bytes`.
    std::uint8_t Grow(std::uint64_t bytes, std::uint64_t size) {
        // `bytes` is the full record length wanted, not the increase, so a value that would not
        // lengthen the record is refused.
        if (bytes <= size) return kReject;
        need = bytes;
        grow = true;
        return 0;
    }

    // Called again with a longer record after each Grow: first up to the file table, then up to
    // the first data block. Each call reads the header afresh, while the folders are read and
    // sorted once.
    std::uint8_t OnHeader(ByteView r) {
        if (!ReadHeader(r, header_)) return kReject;
        // The file table lies before the first data block, which starts within 16 MiB: a table
        // farther out is refused before any of it is gathered.
        if (header_.files > kMaxFirstData) return kReject;
        if (r.length < header_.files) return Grow(header_.files, r.length);
        // Everything before the file table is now at hand, so a folder table that still has no
        // position means the header's strings or reserve run into the file table.
        if (header_.folderTable == 0) return kReject;
        if (folders_.empty()) {
            std::optional<std::vector<Folder>> folders = ReadFolders(r, header_);
            if (!folders) return kReject;
            folders_ = std::move(*folders);
            // Blocks are read in a single forward pass, so folders must be visited by data offset,
            // not in table order.
            std::stable_sort(folders_.begin(), folders_.end(),
                             [](const Folder& a, const Folder& b) { return a.dataOffset < b.dataOffset; });
        }
        const std::uint64_t firstData = folders_.front().dataOffset;
        if (firstData > kMaxFirstData) return kReject;
        if (r.length < firstData) return Grow(firstData, r.length);
        const FileTable table = ReadFileTable(r, header_);
        // The record now reaches the first data block, so an incomplete table would run into the
        // data.
        if (!table.valid || !table.complete) return kReject;
        name_ = table.name;
        salvage_ = consumed;
        return NextFolder();
    }

    std::uint8_t OnBlockHeader(ByteView r) {
        // The record holds the checksum (4 bytes), the compressed size (2), the uncompressed size
        // (2) and then the reserve.
        dataSize_ = r.LoadU16Le(4);
        if (dataSize_ < 1 || dataSize_ > kMaxCompressedBlock || r.LoadU16Le(6) > kMaxUncompressedBlock ||
            consumed + dataSize_ > header_.total) {
            return kReject;
        }
        checksum_ = r.LoadU32Le(0);
        // The checksum also covers the size fields and possibly the reserve, so both are kept
        // until the data arrives as a record of its own.
        std::copy(r.data + 4, r.data + 8, sizeBytes_);
        reserve_.assign(r.data + 8, r.data + r.length);
        salvage_ = consumed + dataSize_;
        // A zero checksum means that none was stored, so the data is skipped and vouches for
        // nothing. `skip` has to be set before BlockFinished, because NextFolder adds it to
        // `consumed` to find its position.
        if (checksum_ == 0) {
            skip = dataSize_;
            return BlockFinished(consumed + dataSize_);
        }
        state_ = State::blockData;
        need = dataSize_;
        return 0;
    }

    std::uint8_t OnBlockData(ByteView r) {
        const std::uint32_t data = CabChecksum(r.data, r.length, 0);
        // The checksum of the data seeds the one over the size fields. If that fails and there is
        // a reserve, a second form covering size fields and reserve together is accepted as well.
        if (CabChecksum(sizeBytes_, 4, data) != checksum_) {
            if (reserve_.empty()) return kReject;
            std::vector<std::uint8_t> tail(sizeBytes_, sizeBytes_ + 4);
            tail.insert(tail.end(), reserve_.begin(), reserve_.end());
            if (CabChecksum(tail.data(), tail.size(), data) != checksum_) return kReject;
        }
        VouchUntil(consumed);
        return BlockFinished(consumed);
    }

    std::uint8_t BlockFinished(std::uint64_t end) {
        salvage_ = end;
        // NextFolder passes over folders without blocks, so the count is at least 1 here and
        // cannot wrap.
        if (--blocksLeft_ == 0) return NextFolder();
        state_ = State::blockHeader;
        need = 8 + std::uint64_t{header_.dataReserve};
        return 0;
    }

    std::uint8_t NextFolder() {
        // Where reading will stand once a pending skip over an unchecked block is done.
        const std::uint64_t position = consumed + skip;
        while (folder_ < folders_.size() && folders_[folder_].blocks == 0) ++folder_;
        if (folder_ < folders_.size()) {
            const Folder& f = folders_[folder_++];
            if (f.dataOffset < position) return kReject;
            // Gaps between folders are allowed, overlaps are not: at position 1000, a folder at
            // 1024 adds 24 bytes to the skip.
            skip += f.dataOffset - position;
            blocksLeft_ = f.blocks;
            state_ = State::blockHeader;
            need = 8 + std::uint64_t{header_.dataReserve};
            return 0;
        }
        state_ = State::toEnd;
        need = 1;
        // With a skip still pending the last bytes have not been seen yet, so completion is left
        // to OnSkip.
        if (position == header_.total && skip == 0) {
            length = header_.total;
            return kComplete;
        }
        if (header_.total < position) return kReject;
        skip += header_.total - position;
        return 0;
    }

    State state_ = State::header;
    CabHeader header_;
    std::vector<Folder> folders_;
    std::size_t folder_ = 0;
    std::uint32_t blocksLeft_ = 0;
    std::uint32_t checksum_ = 0;
    std::uint16_t dataSize_ = 0;
    std::uint8_t sizeBytes_[4] = {};
    std::vector<std::uint8_t> reserve_;
    std::wstring name_;
    // May lie ahead of `consumed` while a block is still arriving, hence the minimum in
    // SalvageLength.
    std::uint64_t salvage_ = 0;
};

class CabModule final : public carve::IFormatModule {
public:
    CabModule() {
        d_.name = "cab";
        d_.category = carve::FormatCategory::archive;
        d_.key = "formats.cab";
        d_.extensions = {"cab"};
        d_.signatures = {{0, {0x4D, 0x53, 0x43, 0x46, 0x00, 0x00, 0x00, 0x00}}};
        d_.headerWindow = 4096;
        d_.minSize = 64;
        // The largest value the header's 32-bit total can announce.
        d_.maxSize = 4294967295ull;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    // Grades by how much could be checked: 80 for the header alone, 92 once the window also
    // reaches the first file's entry. A wrong folder or file table refuses the candidate, a table
    // cut off by the window does not.
    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        CabHeader h;
        if (!ReadHeader(v, h)) return false;
        match.size = h.total;
        match.score = 80;
        if (h.folderTable == 0 || !v.Fits(h.folderTable, std::uint64_t{h.folderCount} * h.FolderEntry())) return true;
        if (!ReadFolders(v, h)) return false;
        const FileTable table = ReadFileTable(v, h);
        if (!table.valid) return false;
        // Sixteen fixed bytes and at least one byte of the name: with the file table at 44, the
        // window must hold 61 bytes.
        if (length >= std::uint64_t{h.files} + 17) match.score = 92;
        if (table.complete && h.fileCount == 1) match.name = table.name;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<CabParser>();
    }

private:
    carve::FormatDescriptor d_;
};

// Must stand before the registration: objects in one source file are built in order, so the
// descriptor is filled before the module's address is handed on.
const CabModule cabModule;
const carve::FormatRegistration cabModuleRegistration(&cabModule);

}  // namespace
}  // namespace velmora::engine::formats::archive
