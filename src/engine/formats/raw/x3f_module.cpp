// Sigma X3F raws: "FOVb" and a header, the sections, and at the very end a section directory
// ("SECd") followed by a pointer back to it. The parser scans for a directory whose pointer names
// its own offset and whose entries all lie before it; a "SECd" met inside image data fails those
// checks and is passed over.
#include <algorithm>
#include <memory>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"

namespace velmora::engine::formats::raw {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

// 512 MiB, so any offset within the limit fits the directory's 32-bit fields.
constexpr std::uint64_t kMaxX3fSize = 1ull << 29;
// Neither a section nor the directory may start inside the first 40 bytes, the same 40 that
// CheckHeader requires.
constexpr std::uint64_t kFirstSection = 40;
constexpr std::uint32_t kMaxEntries = 64;
constexpr std::uint32_t kSecd = 0x53454364;  // "SECd", as shifted in

bool IsSectionType(const ByteView v, std::uint64_t at) {
    return v.Matches(at, "PROP") || v.Matches(at, "IMAG") || v.Matches(at, "IMA2") || v.Matches(at, "CAMF") ||
           v.Matches(at, "SPPA");
}

class X3fParser final : public carve::IFormatParser {
public:
    // Works in two modes, chosen by whether directory_ is empty: sliding a four-byte window over
    // the data, or collecting a candidate directory byte by byte. All state is in members, so a
    // mark or directory split between two calls is still found.
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        // Once the end is known, further calls repeat it and read nothing.
        if (length_ != 0) {
            *fileLength = length_;
            return kComplete;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            if (++consumed_ > kMaxX3fSize) return kReject;
            if (directory_.empty()) {
                lastFour_ = lastFour_ << 8 | data[i];
                // consumed_ already counts the mark's four bytes, so this puts the mark itself at
                // offset 40 or later.
                if (lastFour_ == kSecd && consumed_ >= kFirstSection + 4) {
                    directoryOffset_ = consumed_ - 4;
                    directory_ = {'S', 'E', 'C', 'd'};
                    expected_ = 0;
                }
                continue;
            }
            directory_.push_back(data[i]);
            if (!DirectoryGoesOn()) {
                Abandon();
            } else if (length_ != 0) {
                *fileLength = length_;
                return kComplete;
            }
        }
        return kMore;
    }

    [[nodiscard]] bool AcceptsNestedHeader(const carve::detail::ScanHit&) const override { return length_ == 0; }
    [[nodiscard]] std::uint64_t DeclaredSize() const override { return length_; }

private:
    // False when the directory being read cannot be the file's.
    bool DirectoryGoesOn() {
        // Called after each byte added; the checks run only at two sizes, 12 bytes and expected_,
        // and otherwise the answer is true.
        const ByteView v(directory_.data(), directory_.size());
        if (directory_.size() == 12) {
            const std::uint32_t entries = v.LoadU32Le(8);
            if (entries < 1 || entries > kMaxEntries) return false;
            // A 12-byte head, 12 bytes an entry and the 4-byte pointer: 3 entries make 52 bytes.
            // The cap of 64 entries keeps a false candidate to 784.
            expected_ = 12ull * entries + 16;
        }
        // expected_ is 0 until the entry count has been read.
        if (expected_ == 0 || directory_.size() < expected_) return true;
        if (v.LoadU32Le(expected_ - 4) != directoryOffset_) return false;
        // The bound stops the loop at the closing pointer: with 52 bytes, at takes 12, 24 and 36,
        // and 48 fails.
        for (std::uint64_t at = 12; at + 4 < expected_; at += 12) {
            const std::uint64_t offset = v.LoadU32Le(at);
            const std::uint64_t size = v.LoadU32Le(at + 4);
            // Both values are held in 64 bits, so the sum of two 32-bit fields cannot wrap past
            // the check.
            if (offset < kFirstSection || size == 0 || offset + size > directoryOffset_ || !IsSectionType(v, at + 8)) {
                return false;
            }
        }
        // The pointer's last byte is the file's last: a directory at 1000 with 3 entries gives
        // 1052.
        length_ = consumed_;
        return true;
    }

    // Emptying directory_ returns Feed to scanning. consumed_ is kept, because offsets are counted
    // from the start of the file.
    void Abandon() {
        directory_.clear();
        directoryOffset_ = 0;
        expected_ = 0;
        lastFour_ = 0;
    }

    std::uint64_t consumed_ = 0;
    std::uint32_t lastFour_ = 0;
    std::uint64_t directoryOffset_ = 0;
    std::vector<std::uint8_t> directory_;
    std::uint64_t expected_ = 0;
    // 0 means that no directory has passed the checks yet; Feed and DeclaredSize rely on this.
    std::uint64_t length_ = 0;
};

class X3fModule final : public carve::IFormatModule {
public:
    X3fModule() {
        d_.name = "x3f";
        d_.category = carve::FormatCategory::camera_raw;
        d_.key = "formats.x3f";
        d_.extensions = {"x3f"};
        d_.signatures = {{0, {'F', 'O', 'V', 'b'}}};
        d_.headerWindow = 512;
        d_.minSize = 65536;
        d_.maxSize = kMaxX3fSize;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        // The last field read below, the rotation, ends at byte 40.
        if (length < 40 || !v.Matches(0, "FOVb")) return false;
        const std::uint16_t minor = v.LoadU16Le(4);
        const std::uint16_t major = v.LoadU16Le(6);
        if (major < 2 || major > 4 || minor > 9) return false;
        // Version 4 is accepted without looking at size or rotation, hence the lower score.
        if (major == 4) {
            match.score = 85;
            return true;
        }
        const std::uint32_t columns = v.LoadU32Le(28);
        const std::uint32_t rows = v.LoadU32Le(32);
        const std::uint32_t rotation = v.LoadU32Le(36);
        if (columns < 1 || columns > 20000 || rows < 1 || rows > 20000) return false;
        if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) return false;
        match.score = 90;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        // A parser carries the scan state of one file, so each call makes a new one.
        return std::make_unique<X3fParser>();
    }

private:
    carve::FormatDescriptor d_;
};

// Defined before its registration, which takes its address during static initialisation.
const X3fModule x3fModule;
const carve::FormatRegistration x3fModuleRegistration(&x3fModule);

}  // namespace
}  // namespace velmora::engine::formats::raw
