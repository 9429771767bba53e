#pragma once
// Walks a RAR archive (the 1.5-4.x block format or RAR 5) from a stream of its bytes: checks the
// marker, reads every block header and its CRC, passes over each block's data unread and stops
// after the end-of-archive block. Held by value; copying it copies the walk. The RAR module and
// the executable module (archives appended to self-extracting programs) use it.
#include <cstdint>
#include <vector>

#include "engine/formats/coded_stretches.h"

namespace velmora::engine::formats {

struct RarBlockWalker {
    static constexpr std::uint8_t kWalking = 0;
    static constexpr std::uint8_t kEnded = 1;
    static constexpr std::uint8_t kInvalid = 2;
    static constexpr std::uint8_t kEncrypted = 3;  // block headers are encrypted: cannot be walked

    std::uint8_t status = kWalking;
    std::uint32_t version = 0;  // 4 or 5 once the marker is read
    std::uint64_t position = 0;  // bytes consumed
    std::uint64_t end = 0;       // archive length, set with kEnded
    std::uint64_t skip = 0;      // data-area bytes still to pass over
    std::uint64_t lastBlockEnd = 0;
    // The data area of the last block read: [dataFrom, dataEnd); whether it may hold a whole file
    // as it stands (a member stored as it is, unencrypted), not only compressed or encrypted bytes.
    std::uint64_t dataFrom = 0;
    std::uint64_t dataEnd = 0;
    bool dataMayHoldFiles = false;
    // Every data area read that holds no file as it stands.
    CodedStretches coded;
    // Where the last header whose CRC held ends (the marker's end before any): that header stood
    // where the block before it said, so all before it is the archive's.
    std::uint64_t checkedUntil = 0;
    std::uint64_t blocks = 0;
    std::uint64_t files = 0;
    bool newUnpackVersion = false;  // a version 4 file block needs unpack version 29 or more
    bool markerRead = false;
    bool endSeen = false;
    std::vector<std::uint8_t> buffer;  // the marker or block header being gathered

    // Runs over the next bytes; the status. A status other than kWalking stays and is returned
    // at once by every later run.
    std::uint8_t Run(const std::uint8_t* data, std::uint64_t count);

    // The length a version 4 archive from an old writer (which may lack an end block) can be
    // kept to: the end of the last complete block, when at least one file block was read, none
    // needs the newer unpack versions and no data is pending; else 0.
    [[nodiscard]] std::uint64_t FallbackLength() const;

private:
    // How many bytes the buffer must hold next; `complete` when that is the whole header. 0 when
    // the header is invalid.
    [[nodiscard]] std::uint64_t Wanted(bool& complete) const;
    void ReadMarkerByte(std::uint8_t b);
    [[nodiscard]] bool AcceptHeader();
    [[nodiscard]] bool AcceptVersion4Header();
    [[nodiscard]] bool AcceptVersion5Header();
    // A RAR 5 file header's own fields from `at`: whether its data is stored as it is, unencrypted.
    [[nodiscard]] bool Version5FileStored(std::uint64_t at, std::uint64_t extra) const;
    void BlockDone();
};

}  // namespace velmora::engine::formats
