/*
 * Turns rows of RGB pixels into a complete baseline JPEG byte stream held in one vector.
 * EncodeJpeg writes the header segments first, then cuts the picture into 8 x 8 blocks and hands
 * each one, as luma and two colour-difference planes, to the BlockCoder of that component. The
 * coder transforms, quantises and Huffman-codes the block, and its bits pass through one shared
 * BitWriter onto the end of the same vector. The tables in the headers must be those the coders
 * use, since a decoder has no other source for them. Blocks must be coded in scan order, as each
 * coder predicts from its previous block.
 */
#include "ui/gallery/sample_jpeg.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace velmora::ui::gallery {
namespace {

// The example tables of the JPEG standard (its annex K): quantisation in natural order, Huffman
// tables as code counts per length and the symbols in code order.
constexpr std::array<std::uint8_t, 64> kLumaQuant = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35,  55,  64,
    81, 104, 113, 92, 49, 64, 78,  87,  103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
constexpr std::array<std::uint8_t, 64> kChromaQuant = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Natural index of each zigzag position.
constexpr std::array<std::uint8_t, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct HuffmanSpec {
    std::array<std::uint8_t, 16> counts;
    std::vector<std::uint8_t> symbols;
};

// In the DC tables a symbol is the bit size of a difference, 0 to 11. Here CodesOf gives symbol 0
// the code 00, symbols 1 to 5 the codes 010 to 110 and symbol 6 the code 1110.
const HuffmanSpec kLumaDc{{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
const HuffmanSpec kChromaDc{{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
// An AC symbol holds a run of zero coefficients in its high four bits and the bit size of the next
// value in its low four: 0x23 is two zeros, then a 3-bit value. Two symbols differ: 0x00 ends the
// block and 0xF0 stands for sixteen zeros. The counts must add up to the number of symbols, 162
// here, because both are copied into the file.
const HuffmanSpec kLumaAc{
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
     0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72,
     0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37,
     0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
     0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
     0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3,
     0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
     0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
     0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA}};
const HuffmanSpec kChromaAc{
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
     0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1,
     0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36,
     0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
     0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
     0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A,
     0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA,
     0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,
     0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA}};

// Code and length of every symbol of a table (length 0: not in it).
struct HuffmanCodes {
    std::array<std::uint16_t, 256> code{};
    std::array<std::uint8_t, 256> length{};
};

// Assigns canonical codes, consecutive numbers within each length. A decoder rebuilds the same
// codes by the same rule, so the file carries only counts and symbols.
HuffmanCodes CodesOf(const HuffmanSpec& spec) {
    HuffmanCodes codes;
    std::uint16_t code = 0;
    std::size_t k = 0;
    for (std::uint8_t length = 1; length <= 16; ++length) {
        for (std::uint8_t i = 0; i < spec.counts[length - 1] && k < spec.symbols.size(); ++i, ++k) {
            codes.code[spec.symbols[k]] = code++;
            codes.length[spec.symbols[k]] = length;
        }
        // One more bit of length appends a zero to the next free code, which keeps a shorter code
        // from being the prefix of a longer one. After the 2-bit code 00 the next free one is 01,
        // and it becomes 010.
        code = static_cast<std::uint16_t>(code << 1);
    }
    return codes;
}

// Packs codes of varying length into bytes, the first bit at the top. It keeps a reference to the
// vector, which must outlive it; bytes appended directly while bits are pending would land ahead
// of those bits.
class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    // Sends the low `count` bits, highest first, so Put(6, 3) gives 1, 1, 0. A count of 0 writes
    // nothing.
    void Put(std::uint32_t bits, int count) {
        for (int i = count - 1; i >= 0; --i) {
            byte_ = static_cast<std::uint8_t>(byte_ << 1 | (bits >> i & 1));
            if (++filled_ == 8) Flush();
        }
    }
    // The last byte is padded with one bits.
    void Finish() {
        while (filled_ != 0) Put(1, 1);
    }

private:
    void Flush() {
        out_.push_back(byte_);
        if (byte_ == 0xFF) out_.push_back(0x00);  // a data byte, not a marker
        byte_ = 0;
        filled_ = 0;
    }
    std::vector<std::uint8_t>& out_;
    std::uint8_t byte_ = 0;
    int filled_ = 0;
};

// High byte first, as JPEG wants it: 600 goes out as 0x02, 0x58.
void PutU16(std::vector<std::uint8_t>& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8 & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void PutSegment(std::vector<std::uint8_t>& out, std::uint8_t marker, const std::vector<std::uint8_t>& body) {
    out.push_back(0xFF);
    out.push_back(marker);
    // The length counts its own two bytes but not the marker, so the 14-byte JFIF body is
    // announced as 16.
    PutU16(out, body.size() + 2);
    out.insert(out.end(), body.begin(), body.end());
}

std::array<std::uint8_t, 64> Scaled(const std::array<std::uint8_t, 64>& base, int quality) {
    // A percentage: quality 50 gives 100 and leaves the table as it is, 25 gives 200, 75 gives 50
    // and turns a 16 into (800 + 50) / 100 = 8. `quality` must not be 0 here; EncodeJpeg clamps it
    // first.
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    std::array<std::uint8_t, 64> table{};
    for (std::size_t i = 0; i < 64; ++i) {
        // The lower bound matters at quality 100, where the scale is 0 and a zero entry would
        // later be a divisor. The upper bound keeps entries in the one byte the file gives them.
        table[i] = static_cast<std::uint8_t>(std::clamp((base[i] * scale + 50) / 100, 1, 255));
    }
    return table;
}

// The number of bits of |value|.
int Category(int value) {
    // Works on the magnitude, so 5 and -5 both need 3 bits; 0 needs none.
    int magnitude = value < 0 ? -value : value;
    int bits = 0;
    while (magnitude != 0) {
        ++bits;
        magnitude >>= 1;
    }
    return bits;
}

// Codes the blocks of one component. It remembers the last DC value, so each component needs its
// own instance, fed with its blocks in file order.
class BlockCoder {
public:
    BlockCoder(const std::array<std::uint8_t, 64>& quant, const HuffmanSpec& dc, const HuffmanSpec& ac)
        : quant_(quant), dc_(CodesOf(dc)), ac_(CodesOf(ac)) {}

    // `samples`: the block's 64 values less 128, rows from the top.
    void Encode(const std::array<float, 64>& samples, BitWriter& bits) {
        const std::array<float, 32>& c = CosineTable();  // cos(k pi / 16) repeats every 32 steps of k
        // The two-dimensional transform is split into a pass over rows and one over columns, which
        // takes 8 products per value in each pass instead of 64 in one.
        std::array<float, 64> rows{};  // one-dimensional transform of each row
        for (int y = 0; y < 8; ++y) {
            for (int u = 0; u < 8; ++u) {
                float sum = 0;
                for (int x = 0; x < 8; ++x) {
                    // The angle index reaches 15 * 7 = 105, which wraps to 9, the same cosine.
                    const auto k = static_cast<std::size_t>((2 * x + 1) * u % 32);
                    sum += samples[static_cast<std::size_t>(y * 8 + x)] * c[k];
                }
                rows[static_cast<std::size_t>(y * 8 + u)] = sum;
            }
        }
        std::array<int, 64> coefficients{};
        for (int v = 0; v < 8; ++v) {
            for (int u = 0; u < 8; ++u) {
                float sum = 0;
                for (int y = 0; y < 8; ++y) {
                    const auto k = static_cast<std::size_t>((2 * y + 1) * v % 32);
                    sum += rows[static_cast<std::size_t>(y * 8 + u)] * c[k];
                }
                // The factor 1/sqrt(2) for index 0, with the division by 4 below, gives the scale
                // decoders expect. A flat block of 100 has sum 6400, so its DC value is 6400 / 2 /
                // 4 = 800, or 50 after a quantiser of 16.
                const float cu = u == 0 ? 0.70710678f : 1.0f;
                const float cv = v == 0 ? 0.70710678f : 1.0f;
                const auto at = static_cast<std::size_t>(v * 8 + u);
                coefficients[at] = static_cast<int>(std::lround(sum * cu * cv / 4 / static_cast<float>(quant_[at])));
            }
        }
        // Only the change from the previous block is stored: DC values 50 and 47 are sent as 50
        // and -3. Even with a quantiser of 1 the difference stays within 11 bits, the largest size
        // in the DC tables.
        const int diff = coefficients[0] - previousDc_;
        previousDc_ = coefficients[0];
        PutValue(dc_, 0, diff, bits);
        int run = 0;
        for (std::size_t i = 1; i < 64; ++i) {
            // Zigzag order leaves the high frequencies, often zero, to the end, where they join
            // into long runs.
            const int value = coefficients[kZigzag[i]];
            if (value == 0) {
                ++run;
                continue;
            }
            // The run field has four bits, so longer runs are broken up: 20 zeros become one 0xF0
            // and a run of 4. This waits for a non-zero value, so trailing zeros cost no 0xF0.
            while (run > 15) {
                bits.Put(ac_.code[0xF0], ac_.length[0xF0]);
                run -= 16;
            }
            PutValue(ac_, run, value, bits);
            run = 0;
        }
        // Ends the block early when zeros remain. If the last coefficient is non-zero the decoder
        // already has all 64, and an end code would be read as part of the next block.
        if (run > 0) bits.Put(ac_.code[0x00], ac_.length[0x00]);
    }

private:
    // cos(k pi / 16) for k = 0..31.
    static const std::array<float, 32>& CosineTable() {
        static const std::array<float, 32> table = [] {
            std::array<float, 32> t{};
            for (std::size_t k = 0; k < t.size(); ++k) {
                t[k] = static_cast<float>(std::cos(static_cast<double>(k) * 3.14159265358979323846 / 16));
            }
            return t;
        }();
        return table;
    }

    static void PutValue(const HuffmanCodes& codes, int run, int value, BitWriter& bits) {
        const int size = Category(value);
        const auto symbol = static_cast<std::size_t>(run << 4 | size);
        bits.Put(codes.code[symbol], codes.length[symbol]);
        // A negative value is sent as value + 2^size - 1, so its top bit is 0 where a positive one
        // has 1: 5 goes out as 101 and -5 as 010. Size 0 has no extra bits.
        if (size > 0) bits.Put(static_cast<std::uint32_t>(value < 0 ? value + (1 << size) - 1 : value), size);
    }

    std::array<std::uint8_t, 64> quant_;
    HuffmanCodes dc_;
    HuffmanCodes ac_;
    int previousDc_ = 0;
};

}  // namespace

std::vector<std::uint8_t> EncodeJpeg(const std::vector<std::uint8_t>& rgb, int width, int height, int quality) {
    if (width < 1 || height < 1 || width > 8192 || height > 8192 ||
        rgb.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
        return {};
    }
    quality = std::clamp(quality, 1, 100);
    const std::array<std::uint8_t, 64> lumaQuant = Scaled(kLumaQuant, quality);
    const std::array<std::uint8_t, 64> chromaQuant = Scaled(kChromaQuant, quality);

    std::vector<std::uint8_t> out = {0xFF, 0xD8};
    PutSegment(out, 0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    std::vector<std::uint8_t> tables;
    for (std::uint8_t id = 0; id < 2; ++id) {
        tables.push_back(id);
        // Entries go out in zigzag order, although the coders index the same table in natural
        // order.
        for (std::uint8_t natural : kZigzag) tables.push_back((id == 0 ? lumaQuant : chromaQuant)[natural]);
    }
    PutSegment(out, 0xDB, tables);
    std::vector<std::uint8_t> frame = {8};
    PutU16(frame, static_cast<std::size_t>(height));
    PutU16(frame, static_cast<std::size_t>(width));
    // Three components, each with an id, its sampling and its quantisation table. Sampling 0x11
    // means no subsampling, so the scan takes one block of each in turn.
    frame.insert(frame.end(), {3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1});
    PutSegment(out, 0xC0, frame);
    std::vector<std::uint8_t> huffman;
    // The first byte of each table has the class in its high half (0 DC, 1 AC) and the table
    // number in its low half; the scan header below refers to these numbers.
    for (const auto& [klass, spec] : {std::pair<std::uint8_t, const HuffmanSpec*>{0x00, &kLumaDc}, {0x10, &kLumaAc},
                                      {0x01, &kChromaDc}, {0x11, &kChromaAc}}) {
        huffman.push_back(klass);
        huffman.insert(huffman.end(), spec->counts.begin(), spec->counts.end());
        huffman.insert(huffman.end(), spec->symbols.begin(), spec->symbols.end());
    }
    PutSegment(out, 0xC4, huffman);
    PutSegment(out, 0xDA, {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});

    BlockCoder luma(lumaQuant, kLumaDc, kLumaAc);
    BlockCoder blue(chromaQuant, kChromaDc, kChromaAc);
    // Shares its tables with `blue` but not the coder, as the DC predictions must stay apart.
    BlockCoder red(chromaQuant, kChromaDc, kChromaAc);
    BitWriter bits(out);
    std::array<float, 64> y{};
    std::array<float, 64> cb{};
    std::array<float, 64> cr{};
    for (int top = 0; top < height; top += 8) {
        for (int left = 0; left < width; left += 8) {
            // Blocks past the right and lower edges repeat the last column and row.
            for (int j = 0; j < 8; ++j) {
                const int row = std::min(top + j, height - 1);
                for (int i = 0; i < 8; ++i) {
                    const int column = std::min(left + i, width - 1);
                    const std::size_t at = (static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                                            static_cast<std::size_t>(column)) * 3;
                    const float r = rgb[at];
                    const float g = rgb[at + 1];
                    const float b = rgb[at + 2];
                    const auto k = static_cast<std::size_t>(j * 8 + i);
                    // Luma is shifted to be centred on 0. The colour differences already are: a
                    // grey pixel gives 0 for both.
                    y[k] = 0.299f * r + 0.587f * g + 0.114f * b - 128;
                    cb[k] = -0.168736f * r - 0.331264f * g + 0.5f * b;
                    cr[k] = 0.5f * r - 0.418688f * g - 0.081312f * b;
                }
            }
            // The order of these three calls must match the component order in the frame and scan
            // headers.
            luma.Encode(y, bits);
            blue.Encode(cb, bits);
            red.Encode(cr, bits);
        }
    }
    // Must come before the end marker, or the last bits would still be in the writer. The marker
    // is then appended directly, because the writer would put a 0x00 after its 0xFF.
    bits.Finish();
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

}  // namespace velmora::ui::gallery
