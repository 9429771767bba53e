#pragma once
// The check of a JPEG scan's Huffman-coded data. A carved JPEG often runs on into another file's
// bytes long before its end-of-image marker, and such bytes rarely hold a marker that would stop
// the marker walk; decoding the codes far enough to prove them well formed finds the first byte
// that does not belong. Every code must exist in the scan's tables, every coefficient position and
// magnitude must be possible, every MCU must be there before the next marker, and only padding
// may follow the last MCU of a restart interval. Pixels are never reconstructed.
#include <array>
#include <cstdint>
#include <memory>

namespace velmora::engine::formats::image {

// One DHT table ready for decoding; shared (never copied) between a parser and its clones.
struct JpegHuffTable {
    std::array<std::uint16_t, 512> fast{};  // next 9 bits -> length << 8 | symbol; 0: longer or absent
    std::array<std::int32_t, 18> maxCode{};  // per length 1..16, -1 without codes; [17] = 2^31 - 1
    std::array<std::int32_t, 17> valueIndex{};
    std::array<std::int32_t, 17> minCode{};
    std::array<std::uint8_t, 256> values{};
};
using JpegHuffTablePtr = std::shared_ptr<const JpegHuffTable>;

// Null when the counts do not sum to 1..256, differ from `total`, or over-fill a code length.
[[nodiscard]] JpegHuffTablePtr BuildJpegHuffTable(const std::uint8_t counts[16], const std::uint8_t* values,
                                                  std::uint32_t total);

struct JpegFrameHeader {
    std::uint8_t marker = 0;
    std::uint8_t precision = 8;
    std::uint16_t height = 0;
    std::uint16_t width = 0;
    std::uint8_t components = 0;
    std::array<std::uint8_t, 4> ids{};
    std::array<std::uint8_t, 4> h{};
    std::array<std::uint8_t, 4> v{};
};

struct JpegScanParams {
    std::uint8_t count = 0;  // scan components
    std::array<std::uint8_t, 4> frameIndex{};  // which frame component each one is
    std::array<std::uint8_t, 4> dcSlot{};
    std::array<std::uint8_t, 4> acSlot{};
    std::uint8_t ss = 0;
    std::uint8_t se = 63;
    std::uint8_t ah = 0;
    std::uint8_t al = 0;
};

class JpegScanChecker {
public:
    // Arms the checker for one scan; false (inactive) for frames and scans it does not check:
    // lossless and arithmetic frames, progressive AC refinement, a missing table, a height left
    // to a DNL marker.
    [[nodiscard]] bool SetUp(const JpegFrameHeader& frame, const JpegScanParams& scan,
                             const std::array<JpegHuffTablePtr, 4>& dcTables,
                             const std::array<JpegHuffTablePtr, 4>& acTables, std::uint16_t restartInterval);
    [[nodiscard]] bool Active() const { return active_; }
    void Deactivate() { active_ = false; }
    [[nodiscard]] std::uint32_t RestartInterval() const { return restartInterval_; }
    [[nodiscard]] bool ScanComplete() const { return mcusDone_ >= mcusInScan_; }

    // Entropy-coded bytes (stuffing removed). False on bad data; `failureConsumed` then holds how
    // many of the bytes lie before the first one not fully decoded.
    [[nodiscard]] bool Feed(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t& failureConsumed);
    // At a marker inside the entropy-coded data: decodes what is pending to the segment's end.
    [[nodiscard]] bool FinishSegment();
    // After a restart marker, when MCUs remain: the next interval starts afresh.
    void StartNextInterval();

private:
    [[nodiscard]] bool Step();
    [[nodiscard]] bool FeedSequential(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t& used);
    void NextBlock();
    [[nodiscard]] int DecodeSymbol(const JpegHuffTable& table);
    [[nodiscard]] bool Consume(int bits);
    [[nodiscard]] bool ReadBits(int bits, std::uint32_t& value);
    [[nodiscard]] bool DropPendingBytes();

    bool active_ = false;
    std::uint8_t mode_ = 0;  // 0 sequential, 1 DC first, 2 DC refinement, 3 AC first
    std::array<JpegHuffTablePtr, 4> dc_{};
    std::array<JpegHuffTablePtr, 4> ac_{};
    std::array<std::uint8_t, 10> blockComponent_{};
    std::uint8_t blocksPerMcu_ = 1;
    std::uint8_t startIndex_ = 0;
    std::uint8_t endIndex_ = 63;
    std::int32_t dcLimit_ = 11;
    std::int32_t acLimit_ = 10;
    std::uint64_t mcusInScan_ = 0;
    std::uint64_t mcusDone_ = 0;
    std::uint32_t restartInterval_ = 0;
    std::uint32_t mcusSinceRestart_ = 0;
    std::uint8_t blockIndex_ = 0;
    std::int32_t k_ = 0;
    std::uint32_t eobRun_ = 0;
    bool segmentDone_ = false;
    std::uint64_t trailingBytes_ = 0;
    std::uint64_t bits_ = 0;  // pending bits, newest in the low bits
    std::int32_t bitCount_ = 0;
};

}  // namespace velmora::engine::formats::image
