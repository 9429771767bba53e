// The seven camera-raw families on TIFF. Canon's CR2 and Olympus's ORF start with bytes of their
// own, so their modules look only for those.
#include "engine/carve/format_registry.h"
#include "engine/formats/raw/tiff_raw_module.h"

namespace velmora::engine::formats::raw {
namespace {

using image::TiffRawKind;

// 64 bits wide so that the products hold: 4096 * kMiB is 2^32, which would wrap to 0 in 32 bits.
constexpr std::uint64_t kMiB = 1024 * 1024;

class ArwModule final : public TiffRawModule {
public:
    ArwModule() : TiffRawModule("arw", {"arw", "sr2", "srf"}, {TiffRawKind::arw}, 90, 1024 * kMiB) {}
};

class Cr2Module final : public TiffRawModule {
public:
    Cr2Module() : TiffRawModule("cr2", {"cr2"}, {TiffRawKind::cr2}, 95, 1024 * kMiB) {
        // Little-endian TIFF mark, first directory at offset 16, then "CR" and 2. The base
        // constructor has already set the two plain TIFF signatures; this drops both, the
        // big-endian one included.
        ReplaceSignatures({{0, {0x49, 0x49, 0x2A, 0x00, 0x10, 0x00, 0x00, 0x00, 0x43, 0x52, 0x02}}});
    }
};

class DngModule final : public TiffRawModule {
public:
    DngModule() : TiffRawModule("dng", {"dng"}, {TiffRawKind::dng}, 92, 4096 * kMiB) {}
};

class NefModule final : public TiffRawModule {
public:
    // One module takes two kinds. As nef is listed first, a kind with any other name has that name
    // set as its extension by CheckHeader.
    NefModule() : TiffRawModule("nef", {"nef", "nrw"}, {TiffRawKind::nef, TiffRawKind::nrw}, 90, 1024 * kMiB) {}
};

class OrfModule final : public TiffRawModule {
public:
    OrfModule() : TiffRawModule("orf", {"orf"}, {TiffRawKind::orf}, 92, 512 * kMiB) {
        // In ASCII "IIRO", "IIRS" and "MMOR": the byte-order mark stays, but TIFF's usual 42 does
        // not follow it.
        ReplaceSignatures({{0, {0x49, 0x49, 0x52, 0x4F}}, {0, {0x49, 0x49, 0x52, 0x53}}, {0, {0x4D, 0x4D, 0x4F, 0x52}}});
    }
};

class PefModule final : public TiffRawModule {
public:
    PefModule() : TiffRawModule("pef", {"pef"}, {TiffRawKind::pef}, 90, 512 * kMiB) {}
};

class SrwModule final : public TiffRawModule {
public:
    SrwModule() : TiffRawModule("srw", {"srw"}, {TiffRawKind::srw}, 90, 512 * kMiB) {}
};

// Objects in one source file are constructed in the order written, so each module is complete
// before its registration takes the address.
const ArwModule arw;
const Cr2Module cr2;
const DngModule dng;
const NefModule nef;
const OrfModule orf;
const PefModule pef;
const SrwModule srw;
const carve::FormatRegistration arwRegistration(&arw);
const carve::FormatRegistration cr2Registration(&cr2);
const carve::FormatRegistration dngRegistration(&dng);
const carve::FormatRegistration nefRegistration(&nef);
const carve::FormatRegistration orfRegistration(&orf);
const carve::FormatRegistration pefRegistration(&pef);
const carve::FormatRegistration srwRegistration(&srw);

}  // namespace
}  // namespace velmora::engine::formats::raw
