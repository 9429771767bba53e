#pragma once
// Row-to-row continuity of an uncompressed BMP pixel array. Raw pixels carry no checksum, so a
// carved bitmap whose clusters were interleaved with foreign data would pass any structure check;
// but natural pictures change little from one row to the next, while foreign bytes (another
// file, random data) are unrelated to the rows around them. Foreign data begins on the sector
// grid of the file (its offsets are multiples of 512), usually in the middle of a row, so the
// check looks for a place on that grid where the change from the row above jumps far above the
// picture's own typical change, at once and through the whole sector, the row up to that place
// having changed as usual, and the row below it as discontinuous. Whole-row edges of a picture
// begin at a row's start, which in bitmaps as written lies off the grid (after the 14-byte file
// header their rows begin at an offset of 2 modulo 4); the tops of objects, lines and text
// change part of a sector and are continued by the row below.
//
// The work per byte is a few operations; the memory is two rows and a ring of per-pixel sums of
// a row and eight sectors, bounded by the header's limits (100,000 pixels a row).
#include <array>
#include <cstdint>
#include <vector>

namespace velmora::engine::formats::image {

// Where the pixels are and how to read them, from the file's headers.
struct BmpPixelLayout {
    std::uint64_t pixelOffset = 0;  // file offset of the first row
    std::uint32_t width = 0;        // pixels per row
    std::uint32_t rows = 0;
    std::uint32_t bits = 0;         // 8, 16, 24 or 32
    std::uint64_t stride = 0;       // bytes per row, padded to 4
    std::array<std::uint32_t, 3> masks{};  // 16 bits per pixel: blue, green, red channel masks
    std::array<std::array<std::uint8_t, 3>, 256> palette{};  // 8 bits per pixel: blue, green, red
};

// The layout of a bitmap whose pixels the check can read, from the file's first bytes (the file
// header, the DIB header and the colour table or masks after it); false for compressed pixels,
// for fewer than 8 bits per pixel, and for headers that do not hold together.
[[nodiscard]] bool ReadBmpPixelLayout(const std::uint8_t* head, std::uint64_t length, BmpPixelLayout& layout);

class BmpPixelCheck {
public:
    static constexpr std::uint64_t kNoBreak = ~std::uint64_t{0};
    static constexpr std::uint64_t kGrid = 512;

    explicit BmpPixelCheck(const BmpPixelLayout& layout);

    // The file's bytes from file offset `at` on, in order (bytes before the pixels are passed
    // over). Once a break is suspected, later bytes are not looked at.
    void Feed(std::uint64_t at, const std::uint8_t* data, std::uint64_t count);
    // The bytes from file offset `at` on may continue the file from elsewhere (repair tries a
    // join there): the row after it must then continue the rows before it as closely as the
    // picture's rows do, a stricter test than for foreign data, since a join that skips or
    // repeats a cluster of the same picture is only shifted.
    void ExpectJoin(std::uint64_t at);
    // Braced for foreign data (repair's parsers): a suspect point near the end of the pixels,
    // with no row below it to confirm it, is taken as a break too.
    void BraceForForeignData() { braced_ = true; }
    // File offset on the sector grid where foreign data is suspected to begin; kNoBreak for none.
    [[nodiscard]] std::uint64_t Break() const { return break_; }

private:
    struct Pending {
        std::uint64_t at = 0;     // the grid point
        std::uint32_t after = 0;  // mean change of the sector after it, x16
        std::uint32_t early = 0;  // of the first pixels after it
        std::uint32_t before = 0;  // of the same row before it; kUnknown when too few pixels
        std::uint32_t near = 0;    // of the last few pixels before it
        std::uint32_t last = 0;    // of the very last ones
        std::uint32_t above = 0;   // of the same columns one row up; kUnknown when none
        std::uint32_t typical = 0;
        std::uint32_t margin = 0;
        std::uint64_t due = 0;  // pixel index at which the row below it is complete
    };

    void Pixels(std::uint32_t count);
    void Events();
    void RowDone();
    void JudgeJoin();
    void OnGridPoint(std::uint64_t at);
    [[nodiscard]] bool Suspect(const Pending& p) const;
    [[nodiscard]] bool Throughout(const Pending& p, std::uint64_t from) const;
    void Judge(const Pending& p, std::uint32_t below);
    // Mean change (x16) of the pixels whose first byte lies in [from, to) of the pixel array;
    // kUnknown when fewer than `least` such pixels have a row above.
    [[nodiscard]] std::uint32_t WindowMean(std::uint64_t from, std::uint64_t to, std::uint64_t least) const;
    [[nodiscard]] std::uint64_t PixelIndexAt(std::uint64_t q) const;
    // The median of the recent sector means, the margin a rise over it must pass, and their median
    // absolute deviation.
    void Typical(std::uint32_t& typical, std::uint32_t& margin, std::uint32_t* spread = nullptr) const;
    void Remember(std::uint32_t mean);

    static constexpr std::uint32_t kUnknown = ~std::uint32_t{0};

    BmpPixelLayout layout_;
    std::uint32_t bytesPerPixel_ = 0;
    std::uint64_t arrayBytes_ = 0;   // rows x stride
    std::array<std::uint32_t, 3> shift_{};  // 16 bits per pixel: where each channel's field begins
    std::array<std::uint32_t, 3> scale_{};  // and the factor (x 2^16) that scales it to 0..255
    std::uint64_t fed_ = 0;          // bytes of the pixel array taken so far
    std::uint64_t row_ = 0;          // row being filled
    std::uint64_t rowFill_ = 0;      // its bytes taken
    std::uint32_t column_ = 0;       // its next pixel
    std::vector<std::uint8_t> now_;  // the row being filled
    std::vector<std::uint8_t> up_;   // the row before it
    // Running sum of the pixels' change from the row above, by pixel index (rows x width + column),
    // kept for the last row and eight sectors; sums of windows are differences (modulo 2^32).
    std::vector<std::uint32_t> sums_;
    std::uint64_t sumMask_ = 0;
    std::uint64_t pixels_ = 0;       // pixels done
    std::uint32_t running_ = 0;
    int cap_ = 3 * 255;              // largest change of one pixel that counts in full
    std::uint64_t nextGrid_ = 0;     // next grid point (pixel-array offset) whose sector is to be summed
    std::uint64_t gridDue_ = 0;      // pixel index at which its sector is complete
    std::vector<Pending> pending_;   // grid points waiting for the row below them
    std::array<std::uint32_t, 32> history_{};  // recent sector means, x16
    std::array<std::uint32_t, 32> ranked_{};   // the same, in ascending order (medians without a sort)
    std::uint32_t historyCount_ = 0;
    std::uint32_t historyNext_ = 0;
    std::uint64_t joinAt_ = kNoBreak;  // pixel-array offset of a possible join
    std::uint64_t joinWindow_ = 0;
    std::uint64_t joinDue_ = kNoBreak;  // pixel index at which its row is complete
    std::uint64_t break_ = kNoBreak;
    bool braced_ = false;
};

}  // namespace velmora::engine::formats::image
