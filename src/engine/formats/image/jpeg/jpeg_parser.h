#pragma once
// Walks a JPEG candidate's markers and segments byte by byte, checks the entropy-coded data of
// each scan, and decides where the file ends: at the end-of-image marker, or further when the
// file's own metadata announces pictures or a video after it and those are found where
// announced. A file that breaks reports where, and can be cloned, so that repair can try to
// continue it elsewhere.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/carve/format_module.h"
#include "engine/formats/image/jpeg/jpeg_metadata.h"
#include "engine/formats/image/jpeg/jpeg_scan_checker.h"

namespace velmora::engine::formats::image {

// Segment markers allowed outside entropy-coded data (DNL, DHP, EXP only once a scan was seen).
[[nodiscard]] bool IsAllowedJpegMarker(std::uint8_t code, bool scanSeen);

class JpegParser final : public carve::IFormatParser {
public:
    explicit JpegParser(std::uint64_t maximumSize) : maximumSize_(maximumSize) {}

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override;
    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override;
    [[nodiscard]] std::uint64_t BreakOffset() const override;
    [[nodiscard]] std::unique_ptr<carve::IFormatParser> Clone() const override;
    void Describe(carve::HeaderMatch& match) override;
    // Repair's parsers also break at an APPn or COM segment after a scan and at a restart marker
    // in an unchecked scan of a file without restart interval: valid, but rare from writers,
    // while in foreign bytes such a marker skips a random length of up to 64 KiB unchecked, so
    // that a wrong join would read on and be followed as if it had found the file's next piece.
    void ExpectForeignData() override { foreignData_ = true; }

private:
    struct HuffRecord {
        std::uint8_t counts[16] = {};
        std::array<std::uint8_t, 256> values{};
        std::uint32_t total = 0;
        bool changed = false;
    };
    struct TrailerCheck {
        std::uint64_t position = 0;
        std::uint8_t expected[4] = {};
        std::uint8_t count = 0;
    };
    enum State : std::uint8_t {
        kStartOfImage = 0,
        kExpectFf,
        kMarkerCode,
        kLengthHigh,
        kLengthLow,
        kPayload,
        kEntropy,
        kEntropyMarker,
        kTrailer,
    };

    std::uint8_t Reject(bool consumedByte);
    std::uint8_t Complete(std::uint64_t length, std::uint64_t* fileLength);
    // 0 go on, else the Feed answer.
    std::uint8_t OnMarker(std::uint8_t code, std::uint64_t* fileLength);
    std::uint8_t BeginSegment();
    std::uint8_t OnSegment();
    bool OnFrame(const std::uint8_t* p, std::uint64_t n);
    void OnHuffmanTables(const std::uint8_t* p, std::uint64_t n);
    bool OnScan(const std::uint8_t* p, std::uint64_t n);
    void NoteCoverage(const JpegScanParams& scan);
    [[nodiscard]] bool EveryCoefficientCoded() const;
    void OnApp1(const std::uint8_t* p, std::uint64_t n);
    void OnApp2(const std::uint8_t* p, std::uint64_t n);
    [[nodiscard]] bool KeepsPayload(std::uint8_t marker) const;
    // Entropy-coded bytes to the checker; false rejects (the checker found bad data).
    bool FeedScan(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t position);
    std::uint8_t OnEntropyMarker(std::uint8_t code, std::uint64_t* fileLength);
    std::uint64_t ComputeEnd();
    std::uint8_t FeedTrailer(const std::uint8_t* data, std::uint64_t count, std::uint64_t& used,
                             std::uint64_t* fileLength);
    void BreakAt(std::uint64_t offset);

    std::uint64_t maximumSize_;
    State state_ = kStartOfImage;
    std::uint64_t position_ = 0;
    std::uint8_t marker_ = 0;
    std::uint16_t segmentLength_ = 0;
    std::uint32_t payloadLeft_ = 0;
    std::uint64_t payloadStart_ = 0;
    bool keepPayload_ = false;
    std::vector<std::uint8_t> segment_;
    bool frameSeen_ = false;
    bool scanSeen_ = false;
    std::uint16_t restartInterval_ = 0;
    std::uint8_t nextRestart_ = 0;
    JpegFrameHeader frame_;
    std::array<HuffRecord, 8> huffman_{};
    std::array<JpegHuffTablePtr, 4> dcTables_{};
    std::array<JpegHuffTablePtr, 4> acTables_{};
    JpegScanChecker checker_;
    bool scanCheckEngaged_ = false;
    std::vector<std::uint8_t> exif_;
    bool xmpSeen_ = false;
    JpegXmpInfo xmp_;
    bool mpfSeen_ = false;
    JpegMpfInfo mpf_;
    std::uint64_t eoiEnd_ = 0;
    std::uint64_t trailerEnd_ = 0;
    std::vector<TrailerCheck> trailerChecks_;
    std::uint64_t videoWalk_ = 0;
    std::uint8_t boxHeader_[16] = {};
    std::uint32_t boxHeaderCount_ = 0;
    std::uint64_t breakOffset_ = carve::kNoBreakOffset;
    bool hasBreak_ = false;
    bool foreignData_ = false;
    // Per frame component of a progressive image, bit k: coefficient k was coded to its last bit
    // by some scan; unknown after a scan of a component the frame does not have.
    std::array<std::uint64_t, 4> finalCoefficients_{};
    bool coverageKnown_ = true;
};

}  // namespace velmora::engine::formats::image
