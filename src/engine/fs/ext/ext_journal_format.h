#pragma once
// The JBD2 journal as the reader looks at it: the journal superblock and the tags of descriptor
// blocks. JBD2 structures are big-endian, unlike the rest of ext.
#include <cstdint>
#include <vector>

namespace velmora::engine::fs::ext {

inline constexpr std::uint32_t kJournalMagic = 0xC03B3998;

namespace journal_feature {
inline constexpr std::uint32_t k64Bit = 0x2;
inline constexpr std::uint32_t kCsumV2 = 0x8;
inline constexpr std::uint32_t kCsumV3 = 0x10;
}  // namespace journal_feature

struct JournalSuperblock {
    std::uint32_t blockSize = 0;
    std::uint32_t maxLen = 0;
    std::uint32_t first = 0;
    std::uint32_t sequence = 0;
    std::uint32_t incompat = 0;  // version 2 only
};

struct JournalTag {
    std::uint64_t block = 0;  // file-system block the copy belongs to
    bool escaped = false;     // its first four bytes were zeroed because they equalled the magic
};

// The journal block that holds the copy of a descriptor's k-th tag (k from 1): the copies follow
// the descriptor and wrap from the journal's end (`journalLength`, its real length, however far a
// scan looks) back to `first`. False when the position is still past the end.
[[nodiscard]] bool JournalCopyPosition(std::uint64_t descriptor, std::uint64_t k, std::uint64_t journalLength,
                                       std::uint32_t first, std::uint64_t& position);

// A journal superblock (block type 3 or 4) with a non-zero `first` below `maxLen`.
[[nodiscard]] bool ParseJournalSuperblock(const std::uint8_t* bytes, std::uint64_t length, JournalSuperblock& out);
// True for a descriptor block (magic, block type 1); its sequence goes to `sequence` and its
// tags, in order, to `tags`.
bool ParseDescriptorBlock(const std::uint8_t* bytes, std::uint64_t length, std::uint32_t incompat,
                          std::uint32_t& sequence, std::vector<JournalTag>& tags);

}  // namespace velmora::engine::fs::ext
