#pragma once
// The read engine behind every real source. A subclass supplies one primitive, ReadDirect (an
// unsalvaged read of an aligned range); the engine turns it into Read and ReadTolerant with
// bounce buffers for misaligned requests, large pieces, salvage of damaged areas down to single
// sectors with retries, zero-fill, the bad-range list and one log line per damaged read.
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/io/block_device.h"

namespace velmora::engine::io::detail {

// Adds `added` to a sorted list of ranges, absorbing every range it overlaps or touches, so the
// list stays sorted, non-overlapping and non-touching. An empty range is ignored.
void MergeBadRange(std::vector<ByteRange>& ranges, ByteRange added);

// One pooled block for misaligned requests, page aligned; released when dropped.
class BounceBuffer {
public:
    BounceBuffer() = default;
    BounceBuffer(std::uint64_t bytes, std::uint32_t alignment);
    ~BounceBuffer();
    BounceBuffer(BounceBuffer&& other) noexcept;
    BounceBuffer& operator=(BounceBuffer&& other) noexcept;
    BounceBuffer(const BounceBuffer&) = delete;
    BounceBuffer& operator=(const BounceBuffer&) = delete;

    [[nodiscard]] std::uint8_t* address() const { return address_; }
    [[nodiscard]] std::uint64_t bytes() const { return bytes_; }

private:
    std::uint8_t* address_ = nullptr;
    std::uint64_t bytes_ = 0;
};

class RawDevice : public BlockDevice {
public:
    [[nodiscard]] std::uint64_t Size() const override { return size_; }
    [[nodiscard]] std::uint32_t SectorSize() const override { return sectorSize_; }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override { return physicalSectorSize_; }
    [[nodiscard]] const SourceInfo& Info() const override { return info_; }
    [[nodiscard]] ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override;
    [[nodiscard]] std::vector<ByteRange> BadRanges() const override;
    [[nodiscard]] std::vector<ByteRange> BadRangesIn(std::uint64_t offset, std::uint64_t length) const override;
    [[nodiscard]] ReadResult ReadTolerant(std::uint64_t offset, void* buffer, std::uint64_t length) override;
    [[nodiscard]] ReadResult ReadNotingFailures(std::uint64_t offset, void* buffer, std::uint64_t length,
                                                std::vector<ByteRange>& failed) override;
    [[nodiscard]] std::uint32_t CopyOut(std::uint64_t offset, std::uint64_t length, platform::NativeHandle target,
                                        std::uint64_t& copied) override;

    // One raw read of a range whose offset and length are multiples of ioAlignment and whose
    // buffer address is a multiple of memoryAlignment: 0, or the Win32 code of the failure
    // (38 when the source delivers no bytes at that offset). Called from any thread at once.
    [[nodiscard]] virtual std::uint32_t ReadDirect(std::uint64_t offset, void* buffer, std::uint64_t length) = 0;

    // The in-kernel copy of a range CopyOut found clean and inside the device (see BlockDevice::
    // CopyOut); sources without one answer 1.
    [[nodiscard]] virtual std::uint32_t CopyDirect(std::uint64_t offset, std::uint64_t length,
                                                   platform::NativeHandle target, std::uint64_t& copied);

    // Raw reads go through an OS cache that moves whole pages (an image file read buffered): a
    // failed read there tells nothing of the single sectors in it, and the salvage reads each of
    // them past the cache (read_past_cache.h).
    [[nodiscard]] virtual bool ReadsThroughCache() const { return false; }

    [[nodiscard]] std::uint32_t IoAlignment() const { return ioAlignment_; }
    [[nodiscard]] std::uint32_t MemoryAlignment() const { return memoryAlignment_; }

protected:
    // sectorSize 0 means 512; physicalSectorSize is raised to sectorSize; alignments of 0 mean 1.
    // Sector sizes and alignments are capped at 1 MiB and a size above 2^63 - 1 is cut there,
    // so that no rounding of an in-range offset can wrap and no bounce block grows without bound.
    RawDevice(SourceInfo info, std::uint64_t size, std::uint32_t sectorSize, std::uint32_t physicalSectorSize,
              std::uint32_t ioAlignment, std::uint32_t memoryAlignment);

    SourceInfo info_;
    std::uint64_t size_ = 0;
    std::uint32_t sectorSize_ = 512;
    std::uint32_t physicalSectorSize_ = 512;
    std::uint32_t ioAlignment_ = 1;      // offsets and lengths handed to ReadDirect are multiples of this
    std::uint32_t memoryAlignment_ = 1;  // buffer addresses handed to ReadDirect are multiples of this

private:
    enum class Mode : std::uint8_t { Salvage, FailFast };
    struct ReadContext;

    ReadResult ReadRange(std::uint64_t offset, void* buffer, std::uint64_t length, Mode mode,
                         std::vector<ByteRange>* failed = nullptr);
    void ReadBounced(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t n, ReadContext& context,
                     ReadResult& result);
    void ReadPieces(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length, ReadContext& context);
    void ReadPartsOfPiece(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length, ReadContext& context);
    // Reads a failed piece again step by step, past the OS cache, each step up to 1 + retries
    // times; `failedStatus` is the status of the piece's own failed read, which counts as the
    // first attempt when the piece is a single step read as the steps are.
    void SalvagePiece(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length, std::uint32_t failedStatus,
                      ReadContext& context);
    // The read ended, by a fatal status or by the thread's stop (io/read_cancel.h), which it then
    // records as status 995.
    static bool Ended(ReadContext& context);
    std::uint32_t ReadStep(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length, BounceBuffer& scratch);
    void RecordBadSectors(std::uint64_t from, std::uint64_t to);

    BounceBuffer TakeBounceBuffer();
    void GiveBackBounceBuffer(BounceBuffer buffer);

    // Size of the salvage step: a whole sector, widened to a multiple of ioAlignment when the
    // device needs larger aligned reads than its sector.
    std::uint32_t salvageUnit_ = 512;

    mutable std::mutex mutex_;             // guards badRanges_ and bouncePool_, never held during I/O
    std::vector<ByteRange> badRanges_;     // sorted, merged
    std::vector<BounceBuffer> bouncePool_; // idle bounce buffers, at most kMaxPooledBounceBuffers
};

}  // namespace velmora::engine::io::detail
