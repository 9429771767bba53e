#pragma once
// The two parsers of the font module: plain fonts and collections, whose end follows from their
// table directories, and WOFF files, whose header states their length.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/carve/format_module.h"
#include "engine/formats/misc/sfnt_directory.h"
#include "engine/formats/misc/sized_parser.h"
#include "engine/formats/misc/window_capture.h"

namespace velmora::engine::formats::misc {

// A TrueType or OpenType font, or a collection of them: the file ends after its last table
// (padded to 4 bytes); a single font must have its table checksums mostly right.
class SfntParser final : public carve::IFormatParser {
public:
    explicit SfntParser(bool collection) : collection_(collection) {}

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override;
    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override;
    [[nodiscard]] std::uint64_t DeclaredSize() const override { return final_; }
    void Describe(carve::HeaderMatch& match) override;
    // A table's bytes are only summed, never refused while they arrive: the table being summed is
    // passed over unchecked. A whole file inside a table whose sum came out right is the font's
    // own (a picture of a colour font); inside one whose sum is wrong, it is why the sum is wrong.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override;
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length,
                                       carve::FormatCategory category) const override;
    // Installed fonts have every table sum right: a font kept with some of them wrong holds bytes
    // that are not its own, and its end is not vouched for.
    [[nodiscard]] std::uint8_t EndConfidence() const override;

private:
    enum class Directories : std::uint8_t { kWaiting, kRead, kBad };
    Directories ReadDirectories();
    void ByteStep(std::uint64_t offset, const std::uint8_t* data, std::uint64_t count);
    [[nodiscard]] bool ChecksumsAgree() const;
    [[nodiscard]] std::size_t WrongChecksums() const;
    std::uint8_t Reject();

    bool collection_;
    std::vector<std::uint8_t> head_;
    bool directoriesRead_ = false;
    std::vector<SfntRecord> records_;  // offset order
    std::vector<std::uint32_t> sums_;
    std::size_t current_ = 0;
    std::uint64_t tableEnd_ = 0;
    std::uint64_t paddedEnd_ = 0;
    std::uint64_t nonZeroPad_ = 0;  // position of the first non-zero padding byte, 0 none
    WindowCapture name_;
    std::uint64_t fed_ = 0;
    std::uint64_t final_ = 0;
    bool rejected_ = false;
};

// WOFF 1.0 and 2.0: exactly the stated length; the name comes from a WOFF 1.0 "name" table.
class WoffParser final : public SizedParser {
public:
    WoffParser(std::uint64_t knownSize, bool woff2) : SizedParser(knownSize), woff2_(woff2) {}

    void Describe(carve::HeaderMatch& match) override;

protected:
    bool OnBytes(std::uint64_t fileOffset, const std::uint8_t* data, std::uint64_t count) override;
    bool Validate() override;

private:
    bool woff2_;
    bool scanned_ = false;
    std::vector<std::uint8_t> head_;
    WindowCapture name_;
    std::uint32_t nameOriginalLength_ = 0;
    std::wstring title_;
};

}  // namespace velmora::engine::formats::misc
