#pragma once
// The two parsers of the font module: plain fonts and collections, whose end follows from their
// table directories, and WOFF files, whose header states their length.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/inflate.h"
#include "engine/carve/format_module.h"
#include "engine/formats/misc/sfnt_directory.h"
#include "engine/formats/misc/sized_parser.h"
#include "engine/formats/misc/window_capture.h"

namespace velmora::engine::formats::misc {

// A TrueType or OpenType font, or a collection of them: the file ends after its last table
// (padded to 4 bytes, for a single font); its table checksums must be mostly right.
class SfntParser final : public carve::IFormatParser {
public:
    explicit SfntParser(bool collection) : collection_(collection) {}

    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override;
    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override;
    [[nodiscard]] std::uint64_t DeclaredSize() const override { return final_; }
    void Describe(carve::HeaderMatch& match) override;
    // A table's bytes are only summed, never refused while they arrive: the table being summed is
    // passed over unchecked, as the font's samples, since a later table whose sum is right vouches
    // only that the font was not cut, not for the tables before it. A whole file inside a table
    // whose sum came out right is the font's own (a picture of a colour font); inside one whose
    // sum is wrong, it is why the sum is wrong: it was written over the font.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override;
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length,
                                       carve::FormatCategory category) const override;
    [[nodiscard]] std::uint64_t VouchedUntil() const override { return vouched_; }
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
    std::uint64_t vouched_ = 0;
    bool rejected_ = false;
};

// WOFF 1.0 and 2.0: exactly the stated length; the name comes from a WOFF 1.0 "name" table.
// A WOFF 1.0 file's tables are checked as they pass, each against the checksum of the table it
// holds (inflated where stored compressed), as a plain font's are; those of WOFF 2.0 lie in one
// Brotli stream, which is passed over unchecked.
class WoffParser final : public SizedParser {
public:
    WoffParser(std::uint64_t knownSize, bool woff2) : SizedParser(knownSize), woff2_(woff2) {}
    WoffParser(const WoffParser&) = delete;
    WoffParser& operator=(const WoffParser&) = delete;

    void Describe(carve::HeaderMatch& match) override;
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override;
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length,
                                       carve::FormatCategory category) const override;
    [[nodiscard]] std::uint64_t VouchedUntil() const override { return vouched_; }
    [[nodiscard]] std::uint8_t EndConfidence() const override;

protected:
    bool OnBytes(std::uint64_t fileOffset, const std::uint8_t* data, std::uint64_t count) override;
    bool Validate() override;

private:
    // A table of the directory: where it is stored and what it holds, and how its check went.
    struct Table {
        std::uint32_t tag = 0;
        std::uint64_t offset = 0;
        std::uint64_t stored = 0;    // compLength
        std::uint64_t original = 0;  // origLength
        std::uint32_t checksum = 0;  // of the table it holds
        enum class Check : std::uint8_t { pending, unchecked, right, wrong } check = Check::pending;
    };
    void ReadDirectory();
    void StepTables(std::uint64_t offset, const std::uint8_t* data, std::uint64_t count);
    void TakeTableBytes(const std::uint8_t* data, std::uint64_t count);
    void SumTableBytes(const std::uint8_t* data, std::uint64_t count);
    void FinishTable(Table& t);
    [[nodiscard]] std::size_t WrongTables() const;

    bool woff2_;
    bool scanned_ = false;
    std::vector<std::uint8_t> head_;
    WindowCapture name_;
    std::uint32_t nameOriginalLength_ = 0;
    std::wstring title_;
    std::vector<Table> tables_;  // offset order; empty when they overlap or cannot be read
    std::size_t current_ = 0;
    std::uint64_t tableFed_ = 0;     // bytes of the current table handed over
    std::uint64_t tableOutput_ = 0;  // bytes of the table it holds summed
    std::uint32_t sum_ = 0;
    std::optional<core::InflateStream> inflater_;
    std::uint64_t inflated_ = 0;  // what the tables inflated so far were to hold
    std::uint64_t seen_ = 0;      // bytes of the file handed over
    std::uint64_t vouched_ = 0;
};

}  // namespace velmora::engine::formats::misc
