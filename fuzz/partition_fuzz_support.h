#pragma once
// A disk for the partition harnesses: zero except for the pieces the input places, so that a
// layout of terabytes costs only its bytes. Input records: u32 LE position (in the unit the
// harness chooses), u16 LE length, the bytes; a record that does not fit the disk is dropped.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/io/block_device.h"

namespace velmora::fuzz {

class SparseDisk final : public engine::io::BlockDevice {
public:
    SparseDisk(std::uint64_t size, std::uint32_t sectorSize) : size_(size), sectorSize_(sectorSize) {
        info_.kind = engine::io::SourceKind::Disk;
        info_.id = "fuzz:disk";
    }

    void Place(std::uint64_t at, const std::uint8_t* data, std::size_t n) {
        if (at > size_ || n > size_ - at || n == 0) return;
        pieces_.push_back(Piece{at, std::vector<std::uint8_t>(data, data + n)});
    }
    // Reads the input's records, positions counted in `unit` bytes.
    void PlaceRecords(const std::uint8_t* data, std::size_t size, std::uint64_t unit) {
        std::size_t at = 0;
        while (at + 6 <= size) {
            std::uint32_t position = 0;
            std::uint16_t length = 0;
            std::memcpy(&position, data + at, 4);
            std::memcpy(&length, data + at + 4, 2);
            at += 6;
            const std::size_t n = std::min<std::size_t>(length, size - at);
            Place(std::uint64_t{position} * unit, data + at, n);
            at += n;
        }
    }
    // Overwrites `n` bytes at `at` (for checksums the harness fixes after placing).
    void Overwrite(std::uint64_t at, const void* bytes, std::size_t n) { Place(at, static_cast<const std::uint8_t*>(bytes), n); }

    [[nodiscard]] std::uint64_t Size() const override { return size_; }
    [[nodiscard]] std::uint32_t SectorSize() const override { return sectorSize_; }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override { return sectorSize_; }
    [[nodiscard]] const engine::io::SourceInfo& Info() const override { return info_; }
    [[nodiscard]] std::vector<engine::ByteRange> BadRanges() const override { return {}; }
    [[nodiscard]] engine::io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        auto* out = static_cast<std::uint8_t*>(buffer);
        if (length == 0) return {0, offset >= size_ ? engine::io::kStatusEndOfData : 0u};  // the buffer may be null
        std::memset(out, 0, length);
        if (offset >= size_) return {0, engine::io::kStatusEndOfData};
        const std::uint64_t end = std::min(size_, offset + length);
        for (const Piece& piece : pieces_) {
            const std::uint64_t from = std::max(offset, piece.at);
            const std::uint64_t to = std::min<std::uint64_t>(end, piece.at + piece.bytes.size());
            if (from < to) std::memcpy(out + (from - offset), piece.bytes.data() + (from - piece.at), to - from);
        }
        return {0, end - offset < length ? engine::io::kStatusEndOfData : 0u};
    }

private:
    struct Piece {
        std::uint64_t at = 0;
        std::vector<std::uint8_t> bytes;
    };
    std::uint64_t size_;
    std::uint32_t sectorSize_;
    engine::io::SourceInfo info_;
    std::vector<Piece> pieces_;
};

}  // namespace velmora::fuzz
