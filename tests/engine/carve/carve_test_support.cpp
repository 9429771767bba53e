/*
 * Builds test images in memory, runs carving passes over them and turns the resulting index
 * entries into plain records. Bytes made by NoiseBytes, Put or LaidImage go into a MemoryDevice,
 * and a CarveSession ties that device to an index through its context. Run fills the index; Files,
 * FileAt and Read only look at it, so they have something to report only after a run.
 */
#include "carve_test_support.h"

#include <algorithm>
#include <cstring>

#include "platform/sha256.h"
#include "platform/unicode/utf.h"

namespace velmora::test::carve {

std::shared_ptr<FaultDevice> MemoryDevice(std::vector<std::uint8_t> bytes, std::uint32_t sector) {
    // The device shares ownership of a constant vector, so a caller that passes a copy can go on
    // changing its own image without affecting the device.
    return std::make_shared<FaultDevice>(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), sector);
}

void Put(std::vector<std::uint8_t>& image, std::uint64_t offset, const std::vector<std::uint8_t>& file) {
    // The image only ever grows, and bytes between its old end and the offset become zero. A
    // 4-byte file put at 12 into a 10-byte image gives 16 bytes, with 10 and 11 zero.
    if (image.size() < offset + file.size()) image.resize(offset + file.size());
    std::copy(file.begin(), file.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::vector<std::uint8_t> NoiseBytes(std::uint64_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> out(size);
    // A xorshift state of zero would stay zero for good. The seed changes only the low 32 bits,
    // and the constant's high half is not zero, so no seed leads there.
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (std::uint64_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<std::uint8_t>(x);
    }
    return out;
}

// The bytes are filled in the body because Background reads layout_, which is declared after bytes
// and so is not yet set when bytes is initialised.
LaidImage::LaidImage(const ImageLayout& layout) : layout_(layout) { bytes = Background(64 * 1024, layout.seed); }

std::vector<std::uint8_t> LaidImage::Background(std::uint64_t size, std::uint32_t seed) const {
    return layout_.randomBackground ? NoiseBytes(size, seed) : std::vector<std::uint8_t>(size, 0);
}

std::uint64_t LaidImage::Lay(const std::vector<std::uint8_t>& file, std::uint64_t lead) {
    const std::uint64_t offset = bytes.size() + lead;
    const std::uint32_t seed = static_cast<std::uint32_t>(offset);
    if (lead != 0) {
        const std::vector<std::uint8_t> before = Background(lead, seed);
        bytes.insert(bytes.end(), before.begin(), before.end());
    }
    Put(bytes, offset, file);
    // With align 4096 and margin 8192, an image ending at 70536 rounds up to 73728 and continues
    // to 81920. That is sector 160, an even one, so oddSectors moves the end to 82432, sector 161.
    // An end already on the boundary gets the margin alone.
    std::uint64_t next = (bytes.size() + layout_.align - 1) / layout_.align * layout_.align + layout_.margin;
    if (layout_.oddSectors && (next / 512) % 2 == 0) next += 512;
    std::vector<std::uint8_t> gap = Background(next - bytes.size(), seed + layout_.gapSeedDelta);
    if (layout_.zeroSectorTails) {
        // An image ending at 70536 is 392 bytes into its sector, which leaves 120 to clear. The
        // outer remainder turns a full 512 into 0 when the file ends on a sector, and the minimum
        // below keeps the fill inside a short gap.
        const std::uint64_t tail = (512 - bytes.size() % 512) % 512;
        std::fill(gap.begin(), gap.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(tail, gap.size())), 0);
    }
    bytes.insert(bytes.end(), gap.begin(), gap.end());
    return offset;
}

void LaidImage::EndWithZeros() { bytes.resize(bytes.size() + 65536, 0); }

CarveSession::CarveSession(std::shared_ptr<engine::io::BlockDevice> dev) : device(std::move(dev)) {
    context = engine::carve::MakeCarveContext(device, index);
}

engine::Result CarveSession::Run(const engine::carve::CarveRequest& request,
                                 const engine::carve::detail::CarveTuning& tuning,
                                 const engine::carve::CarveProgressCallback& progress, const core::CancelToken* cancel) {
    // Ends the life of any pointer FileAt gave out earlier, as the run may change the entries.
    cache_.clear();
    core::CancelToken none;
    return engine::carve::detail::RunCarveTuned(context, request, cancel != nullptr ? *cancel : none, progress, tuning);
}

std::vector<CarvedFile> CarveSession::Files() const {
    std::vector<CarvedFile> out;
    for (std::uint64_t i = 0; i < index.EntryCount(); ++i) {
        const engine::index::EntryInfo e = index.Entry(static_cast<std::uint32_t>(i));
        // Keeps only existing carved entries directly in folder 0.
        if (!e.Exists() || e.state != engine::index::EntryState::kCarved || e.folder != 0) continue;
        out.push_back({e.index, e.name, e.key, e.size, e.kind, e.hintFlags, e.formatId, e.categoryHint});
    }
    std::sort(out.begin(), out.end(), [](const CarvedFile& a, const CarvedFile& b) { return a.key < b.key; });
    return out;
}

const CarvedFile* CarveSession::FileAt(std::uint64_t key) const {
    // The list is rebuilt on each call, so the returned pointer is valid only until the next
    // FileAt or Run. Copy the record to keep it longer.
    cache_ = Files();
    for (const CarvedFile& f : cache_) {
        if (f.key == key) return &f;
    }
    return nullptr;
}

std::vector<std::uint8_t> CarveSession::Read(const CarvedFile& file) const {
    // The entry is looked up again by index, since the record does not carry the opener's id.
    const engine::index::EntryInfo e = index.Entry(file.index);
    engine::index::IEntryOpener* opener = index.Opener(e.openerId);
    if (opener == nullptr) return {};
    std::unique_ptr<engine::recover::ByteSource> source = opener->Open(e.key);
    if (!source) return {};
    std::vector<std::uint8_t> bytes(source->Size());
    (void)source->ReadAt(0, bytes.data(), bytes.size());
    return bytes;
}

engine::carve::CarveRequest RequestFor(std::vector<std::string> formats, std::uint32_t clusterSize) {
    engine::carve::CarveRequest request;
    request.formats = std::move(formats);
    request.clusterSize = clusterSize;
    return request;
}

std::string Sha256Hex(const std::vector<std::uint8_t>& bytes) {
    std::uint8_t digest[platform::kSha256Bytes] = {};
    if (!platform::Sha256Digest(bytes.data(), bytes.size(), digest)) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : digest) {
        // High half first, so 0xAF becomes "af". A failed digest has already returned an empty
        // string.
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string Narrow(const std::wstring& text) { return platform::WideToUtf8(text); }

}  // namespace velmora::test::carve
