#pragma once
// The carving parser of compound files. It follows the file sector by sector as the engine feeds
// it: it collects the FAT as its sectors pass by, keeps copies of directory-looking sectors and
// of SummaryInformation property sets, computes the exact length once the whole FAT is known,
// and at that length reads the directory for the writing application and the title.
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

private:
    struct Capture {
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> bytes;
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
    std::string extension_;
    std::wstring title_;
    bool encrypted_ = false;
    bool rejected_ = false;
    bool done_ = false;
};

// The text of a summary property (2 title, 3 subject, 18 application) in a property-set capture.
[[nodiscard]] std::wstring SummaryProperty(const std::vector<std::uint8_t>& capture, std::uint32_t id);

}  // namespace velmora::engine::formats::cfb
