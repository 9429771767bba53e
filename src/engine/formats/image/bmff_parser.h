#pragma once
// The box walker of still-image ISO base media files (HEIC, HEIF, AVIF, Canon CR3): it follows
// the top-level boxes of a carving candidate from its `ftyp` and decides where the file ends; what
// a format knows of its boxes comes from the hooks a derived parser implements. Payloads are
// skipped by arithmetic; only the first bytes a hook asks for and a few item windows are kept. The
// payload past those first bytes is passed over unchecked (Unchecked); a top-level box of a type
// the format lists, standing where the box before it ended, vouches for all before it.
#include <cstdint>
#include <vector>

#include "engine/carve/format_module.h"

namespace velmora::engine::formats::image {

constexpr std::uint32_t FourCc(const char (&text)[5]) {
    return std::uint32_t{static_cast<std::uint8_t>(text[0])} << 24 |
           std::uint32_t{static_cast<std::uint8_t>(text[1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(text[2])} << 8 | static_cast<std::uint8_t>(text[3]);
}

struct BoxHeader {
    std::uint64_t size = 0;  // 0: the box runs to the end of the enclosing region
    std::uint32_t type = 0;
    std::uint32_t headerSize = 0;  // 8 or 16
};

// False when the bytes hold no valid box header (fewer than 8 bytes, or a size below the header).
[[nodiscard]] bool ReadBoxHeader(const std::uint8_t* bytes, std::uint64_t length, BoxHeader& header);
// Four letters, digits or spaces.
[[nodiscard]] bool IsBrandCode(std::uint32_t code);

struct FtypInfo {
    std::uint64_t size = 0;
    std::uint32_t major = 0;
    std::vector<std::uint32_t> compatible;
};
// The `ftyp` box at the window's start: 16..4096 bytes, a multiple of 4, inside the window, and
// every brand a brand code.
[[nodiscard]] bool ParseFtyp(const std::uint8_t* window, std::uint64_t length, FtypInfo& ftyp);

class BmffParser : public carve::IFormatParser {
public:
    explicit BmffParser(std::uint64_t maxSize) : maxSize_(maxSize) {}

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override;
    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override;
    [[nodiscard]] std::uint64_t DeclaredSize() const override;
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override;
    [[nodiscard]] std::uint64_t VouchedUntil() const override { return vouched_; }
    void Describe(carve::HeaderMatch& match) override { FillDescription(match); }

protected:
    // May this type follow the first box.
    [[nodiscard]] virtual bool IsKnownTopBox(std::uint32_t type) const = 0;
    // How many payload bytes of such a box OnBox wants.
    [[nodiscard]] virtual std::uint64_t CaptureLimit(std::uint32_t type, std::uint64_t headerSize) const = 0;
    // A top-level box is complete; `payload` holds its first CaptureLimit bytes.
    virtual void OnBox(std::uint32_t type, std::uint64_t start, std::uint64_t size,
                       const std::vector<std::uint8_t>& payload) = 0;
    // May the file end at this position.
    [[nodiscard]] virtual bool IsComplete(std::uint64_t end) const = 0;
    // The end to assume for a box of size 0; 0 for none (the candidate is refused).
    [[nodiscard]] virtual std::uint64_t OpenEndedBoxEnd(std::uint64_t start, std::uint64_t headerSize) const = 0;
    // An item window asked for by AddItemWindow has been filled.
    virtual void OnItemData(std::uint64_t start, const std::vector<std::uint8_t>& bytes) = 0;
    virtual void FillDescription(carve::HeaderMatch& match) = 0;

    // Asks for [start, start + size) of the candidate, which must still lie ahead.
    void AddItemWindow(std::uint64_t start, std::uint64_t size);
    [[nodiscard]] std::size_t ItemWindowCount() const { return windows_.size(); }
    [[nodiscard]] std::uint64_t Position() const { return position_; }

private:
    struct ItemWindow {
        std::uint64_t start = 0;
        std::uint64_t size = 0;
        std::vector<std::uint8_t> bytes;
        bool done = false;
    };

    std::uint8_t OnHeader(std::uint64_t* fileLength);
    std::uint8_t EndBox(std::uint64_t* fileLength);
    std::uint8_t EndAt(std::uint64_t end, std::uint64_t* fileLength);
    std::uint8_t Fail();
    void OfferToWindows(const std::uint8_t* data, std::uint64_t count);

    std::uint64_t maxSize_;
    std::uint64_t position_ = 0;
    std::uint64_t boxesDone_ = 0;
    bool inPayload_ = false;
    bool openEnded_ = false;
    std::uint8_t header_[16] = {};
    std::uint64_t headerCount_ = 0;
    std::uint64_t headerNeeded_ = 8;
    std::uint32_t boxType_ = 0;
    std::uint64_t boxStart_ = 0;
    std::uint64_t boxEnd_ = 0;
    std::uint64_t captureLimit_ = 0;
    std::vector<std::uint8_t> captured_;
    std::vector<ItemWindow> windows_;
    bool failed_ = false;
    std::uint64_t result_ = 0;
    std::uint64_t vouched_ = 0;
};

}  // namespace velmora::engine::formats::image
