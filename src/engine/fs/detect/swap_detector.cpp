// Linux swap: the signature in the last ten bytes of the first page, for the page sizes in use;
// the version-1 header (either byte order) at 1 KiB gives the size and the label.
#include "engine/base/byte_view.h"
#include "engine/fs/detect/detectors.h"
#include "engine/fs/detect/probe_text.h"

namespace velmora::engine::fs::detect {
namespace {

class Swap final : public Detector {
public:
    FsKind Kind() const override { return kFsLinuxSwap; }
    // The largest page size tried below; its signature sits at the very end of the page.
    std::uint32_t BytesNeeded() const override { return 0x10000; }

    bool ProbeWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position, std::uint32_t,
                          FsProbe& out, ProbeOptions& options) const override {
        const ByteView b(data, length);
        for (const std::uint32_t page : {4096u, 8192u, 16384u, 65536u}) {
            // The sizes ascend, so when one page does not fit, no later one can.
            if (b.length < page) break;
            if (b.Matches(page - 10, "SWAP-SPACE")) {
                // This signature is accepted without reading a header, so size and score stay 0
                // and sizeKnown is 0.
                FillProbe(out, kFsLinuxSwap, position, 0, page, 0, false, 0, 0);
                Findings(options, position + page - 10, 0);
                return true;
            }
            if (!b.Matches(page - 10, "SWAPSPACE2")) continue;
            bool bigEndian = false;
            // The version must read as 1 in one byte order, and that order then applies to the
            // page counts. Bytes 00 00 00 01 fail the first test and pass the second.
            if (b.LoadU32Le(1024) != 1) {
                if (b.LoadU32Be(1024) != 1) continue;
                bigEndian = true;
            }
            const auto u32 = [&](std::uint64_t at) { return bigEndian ? b.LoadU32Be(at) : b.LoadU32Le(at); };
            const std::uint32_t lastPage = u32(1028);
            const std::uint32_t badPages = u32(1032);
            // The bad-page list starts at 1536 and must end before the signature: a 4096-byte page
            // has room for 2550 / 4 = 637 entries.
            if (lastPage == 0 || badPages > (page - 10 - 1536) / 4) continue;
            // A list whose first entry is page 0 loses a point, which lowers the score from 40 to
            // 80 / 3 = 26.
            const std::uint32_t points = badPages == 0 || u32(1536) != 0 ? 3 : 2;
            // lastPage is an index, hence the + 1: 262143 with 4096-byte pages gives 1 GiB.
            // Widening first keeps 0xFFFFFFFF from wrapping to 0.
            FillProbe(out, kFsLinuxSwap, position, std::uint64_t{page} * (std::uint64_t{lastPage} + 1), page,
                      b.LoadU64Le(1036), false, ScoreOf(points, 40, 3), 0);
            out.label = Utf8Label(b, 1052, 16);
            Findings(options, position + page - 10, 1);
            return true;
        }
        return false;
    }

private:
    static void Findings(ProbeOptions& options, std::uint64_t evidence, std::uint8_t sizeKnown) {
        options.evidenceOffset = evidence;
        options.sizeKnown = sizeKnown;
        options.confidence = 40;
    }
};

}  // namespace

IFsDetector& SwapDetector() {
    static Swap detector;
    return detector;
}

}  // namespace velmora::engine::fs::detect
