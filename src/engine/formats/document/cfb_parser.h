#pragma once
// The carving parser of compound files. It follows the file sector by sector as the engine feeds
// it: it collects the FAT as its sectors pass by, keeps copies of directory-looking sectors and
// of SummaryInformation property sets, computes the exact length once the whole FAT is known,
// and at that length reads the directory for the writing application and the title.
//
// The streams' sectors it passes over unchecked: only the file's structure (FAT, DIFAT, directory
// and mini FAT sectors, where the header and the FAT place them) can show that what it passed was
// the file's own. A run of stream sectors followed by structure that checks out is vouched for;
// one followed by structure that fails its check is where another file's bytes took the file's
// place (a file cut short): the file is then kept to its length but suspected of foreign data, and
// a whole file found in that run is not its own.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/carve/format_module.h"
#include "engine/formats/document/cfb_header.h"

namespace velmora::engine::formats::cfb {

class CfbParser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override;
    void Describe(carve::HeaderMatch& match) override;
    // The run of stream (or free) sectors the next sector belongs to, up to the next sector of
    // structure the parser knows of, or the file's end; or the sector of structure coming next,
    // until it is checked.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override;
    [[nodiscard]] std::uint64_t VouchedUntil() const override { return vouched_; }
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length,
                                       carve::FormatCategory category) const override;
    // A sector of structure failed its check where the file places it.
    [[nodiscard]] bool SuspectsForeignData() const override { return failed_; }
    [[nodiscard]] std::uint64_t BreakOffset() const override { return failed_ ? breakOffset_ : carve::kNoBreakOffset; }

private:
    struct Capture {
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> bytes;
    };
    // What a sector is to the file. Stream data and free sectors are not listed.
    enum class Role : std::uint8_t { fat = 0, difat = 1, directory = 2, miniFat = 3 };
    enum class Check : std::uint8_t { failed = 0, passed = 1, neutral = 2 };
    struct Place {
        std::uint32_t sector = 0;
        Role role = Role::fat;
    };
    struct Extent {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
    };
    struct Entry {
        std::wstring name;
        std::uint8_t type = 0;
        std::uint32_t left = 0;
        std::uint32_t right = 0;
        std::uint32_t child = 0;
        std::uint32_t start = 0;
        std::uint64_t size = 0;
        const std::uint8_t* classId = nullptr;
    };

    bool ReadHeader();
    // One whole sector; false rejects the candidate.
    bool Sector(std::uint32_t s, const std::uint8_t* p);
    bool DifatSector(std::uint32_t s, const std::uint8_t* p);
    bool ComputeLength();
    // The structure the header and the DIFAT state before the whole FAT is known.
    void AddKnown(std::uint32_t s, Role role);
    void SortStructure(std::size_t sorted);
    // Once the whole FAT is known: every sector of structure, and the checks of those passed.
    void MapStructure();
    void FollowChain(std::uint32_t first, Role role, std::uint64_t most);
    [[nodiscard]] const Place* PlaceOf(std::uint32_t s) const;
    [[nodiscard]] Check CheckDirectorySector(std::uint32_t s, const std::uint8_t* p) const;
    [[nodiscard]] Check CheckMiniFatSector(const std::uint8_t* p) const;
    void CheckStructure(std::uint32_t s, const std::uint8_t* p);
    void Note(std::uint32_t s, Check check);
    [[nodiscard]] std::uint64_t SectorOffset(std::uint64_t s) const {
        return header_.headerArea + s * header_.sectorSize;
    }
    void KeepStreams(const std::vector<std::uint8_t>& directory);
    void NotePictures(const std::uint8_t* p);
    [[nodiscard]] Check ChainsOnce(const std::vector<std::uint32_t>& table) const;
    void KeepDirectoryCopy(std::uint32_t s, const std::uint8_t* p);
    void CapturePropertySets(const std::uint8_t* p);
    // At the file's end: false when a readable directory does not begin with the root.
    bool FinishFile();
    [[nodiscard]] Entry ReadEntry(const std::uint8_t* e) const;
    // The FAT entry of sector s when its FAT sector was captured.
    [[nodiscard]] bool NextInChain(std::uint32_t s, std::uint32_t& next) const;
    [[nodiscard]] bool DirectoryChain(std::vector<std::uint8_t>& stream) const;
    [[nodiscard]] std::uint64_t StreamOffset(const Entry& stream, const Entry& root) const;
    void ChooseExtension(const std::vector<std::wstring>& names, const Entry* root);
    [[nodiscard]] std::uint64_t SectorsInFile() const { return (length_ - header_.headerArea) / header_.sectorSize; }

    CfbHeader header_;
    bool headerRead_ = false;
    std::uint64_t skip_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t consumed_ = 0;
    std::uint32_t nextSector_ = 0;
    std::uint64_t length_ = 0;
    std::vector<std::vector<std::uint32_t>> fat_;  // by FAT position
    std::vector<std::uint8_t> fatState_;           // 0 unseen, 1 captured, 2 passed before known
    std::vector<std::uint32_t> fatSectors_;        // FAT order
    std::unordered_map<std::uint32_t, std::uint32_t> fatPosition_;
    std::uint32_t resolved_ = 0;
    std::uint32_t nextDifat_ = kEndOfChain;
    std::uint32_t difatLeft_ = 0;
    std::vector<std::uint32_t> difatSectorList_;
    std::vector<std::uint16_t> lastUsed_;  // per passed sector while DIFAT sectors are expected
    std::map<std::uint32_t, std::vector<std::uint8_t>> directoryCopies_;
    std::uint64_t directoryBytes_ = 0;
    std::vector<Capture> captures_;
    std::vector<Place> structure_;  // by sector
    bool mapped_ = false;            // structure_ lists every sector of structure
    // Per sector passed before the whole FAT was known: the checks it would pass as a directory
    // sector (bits 0-1) and as a mini FAT sector (bits 2-3), each a Check.
    std::vector<std::uint8_t> looks_;
    std::uint64_t vouched_ = 0;
    bool failed_ = false;
    bool earlyFailed_ = false;  // the first directory or mini FAT sector failed before the FAT was whole
    std::uint64_t breakOffset_ = carve::kNoBreakOffset;
    std::vector<Extent> streams_;  // the directory's streams outside the mini stream
    std::vector<Extent> pictures_;  // pictures framed by Office drawing records
    std::vector<std::uint8_t> recordTail_;  // the last bytes of the sector before
    std::string extension_;
    std::wstring title_;
    bool encrypted_ = false;
    bool rejected_ = false;
    bool done_ = false;
};

// The text of a summary property (2 title, 3 subject, 18 application) in a property-set capture.
[[nodiscard]] std::wstring SummaryProperty(const std::vector<std::uint8_t>& capture, std::uint32_t id);

}  // namespace velmora::engine::formats::cfb
