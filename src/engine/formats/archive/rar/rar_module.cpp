// RAR archives, the 1.5-4.x block format and RAR 5. The block walker checks every block header's
// CRC and passes over the data areas unread; the file ends after the end-of-archive block. Each
// header whose CRC holds proves the blocks before it the archive's own, as not cut there; a data
// area compressed or encrypted still holds no file as it stands, and one found there was written
// over the archive. Old
// version 4 writers may leave that block out: such an archive ends at its last complete block,
// an estimate. Archives with encrypted block headers cannot be walked and run to where the
// candidate ends, marked protected.
#include <cstdint>
#include <memory>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"
#include "engine/formats/archive/rar/rar_block_walker.h"

namespace velmora::engine::formats {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

class RarParser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        const std::uint8_t status = walker_.Run(data, count);
        if (status == RarBlockWalker::kEnded) {
            *fileLength = walker_.end;
            return kComplete;
        }
        if (status == RarBlockWalker::kInvalid) {
            const std::uint64_t fallback = Fallback();
            if (fallback == 0) return kReject;
            *fileLength = fallback;
            return kComplete;
        }
        return kMore;
    }

    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override {
        if (walker_.status == RarBlockWalker::kEncrypted) {
            match.flags |= carve::kMatchProtected;
            return fed;
        }
        return Fallback();
    }

    bool AcceptsNestedHeader(const carve::detail::ScanHit&) const override {
        return walker_.status != RarBlockWalker::kEncrypted;
    }

    std::uint8_t EndConfidence() const override {
        return walker_.status == RarBlockWalker::kEncrypted || fallbackTaken_ ? carve::EndConfidence::kApproximate
                                                                              : carve::EndConfidence::kExact;
    }

    // A block's data area is passed over unread, on the length its header states: samples of the
    // archive's content where it is compressed or encrypted.
    carve::UncheckedStretch Unchecked() const override {
        if (walker_.status != RarBlockWalker::kWalking || walker_.skip == 0) return {};
        return {walker_.dataFrom, walker_.dataEnd, true, false, !walker_.dataMayHoldFiles};
    }

    // Each block header's CRC, where the block before it said it stands, proves that block's data
    // the archive's own (a member stored inside it is not a file written over it).
    std::uint64_t VouchedUntil() const override {
        return walker_.status == RarBlockWalker::kEnded ? walker_.end : walker_.checkedUntil;
    }

    // Compressed or encrypted data holds no file as it stands; a stored member may be one.
    carve::Holding Holds(std::uint64_t offset, std::uint64_t, carve::FormatCategory) const override {
        return walker_.coded.Contains(offset) ? carve::Holding::no : carve::Holding::maybe;
    }

    std::unique_ptr<carve::IFormatParser> Clone() const override { return std::make_unique<RarParser>(*this); }

private:
    // An end taken from the last complete block is an estimate: the archive may have gone on.
    std::uint64_t Fallback() {
        const std::uint64_t length = walker_.FallbackLength();
        if (length != 0) fallbackTaken_ = true;
        return length;
    }

    RarBlockWalker walker_;
    bool fallbackTaken_ = false;
};

class RarModule final : public carve::IFormatModule {
public:
    RarModule() {
        d_.name = "rar";
        d_.category = carve::FormatCategory::archive;
        d_.key = "formats.rar";
        d_.extensions = {"rar"};
        d_.signatures = {{0, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00}},
                         {0, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00}}};
        d_.headerWindow = 4096;
        d_.minSize = 20;
        d_.maxSize = 64ull << 30;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView v(data, length);
        if (length < 14) return false;
        if (!v.Matches(0, std::string_view("Rar!\x1A\x07\x00", 7)) && !v.Matches(0, std::string_view("Rar!\x1A\x07\x01\x00", 8))) {
            return false;
        }
        RarBlockWalker walker;
        (void)walker.Run(data, length);
        if (walker.blocks == 0) return false;
        match.score = 95;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<RarParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const RarModule rarModule;
const carve::FormatRegistration rarModuleRegistration(&rarModule);

}  // namespace
}  // namespace velmora::engine::formats
