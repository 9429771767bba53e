// FAT boot sector, FAT and directory entries: the parsers on the raw input, then the input as a
// whole volume opened, walked with the deep pass and its entries resolved and read. Chains and
// directories that loop must end; nothing may read or allocate without bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/fs/fat/fat_directory.h"
#include "engine/fs/fat/fat_file_system.h"
#include "engine/fs/fat/fat_signatures.h"
#include "engine/io/raw_device.h"
#include "engine/recover/byte_source.h"

namespace {

using namespace velmora::engine;

class MemoryDevice final : public io::detail::RawDevice {
public:
    explicit MemoryDevice(std::vector<std::uint8_t> bytes)
        : RawDevice({}, bytes.size(), 512, 512, 1, 1), bytes_(std::move(bytes)) {}
    std::uint32_t ReadDirect(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        if (offset > bytes_.size() || length > bytes_.size() - offset) return 38;
        if (length != 0) std::memcpy(buffer, bytes_.data() + offset, length);
        return 0;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

class ResolvingSink final : public fs::IFsEntrySink {
public:
    explicit ResolvingSink(fs::IFileSystem& reader) : reader_(reader) {}
    void OnEntries(const std::vector<fs::FsEntry>& batch) override {
        for (const fs::FsEntry& e : batch) {
            // The catalogue asks these from inside the batch; a few per input keep runs short.
            if (resolved_++ >= 64) return;
            (void)reader_.Assess(e.id);
            (void)reader_.Extents(e.id);
            if (auto source = reader_.Open(e.id)) {
                std::uint8_t buffer[4096];
                const std::uint64_t size = source->Size();
                (void)source->ReadAt(0, buffer, sizeof(buffer));
                if (size > sizeof(buffer)) (void)source->ReadAt(size - sizeof(buffer), buffer, sizeof(buffer));
            }
        }
    }

private:
    fs::IFileSystem& reader_;
    int resolved_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fs::fat::FatBootParams params;
    (void)fs::fat::ParseFatBoot(data, size, params);
    for (const fs::fat::DirEntry& e : fs::fat::ParseDirectory(data, size)) {
        (void)fs::fat::LowerExtension(e.name);
    }
    (void)fs::fat::HeadSignatureCheck(L"jpg", data, size);
    (void)fs::fat::TailSignatureCheck(L"pdf", data, size);
    (void)fs::fat::TailSignatureCheck(L"zip", data, size);
    if (size < 512) return 0;

    // The input is the volume; short inputs stand for volumes whose data area reads as zeros.
    std::vector<std::uint8_t> image(data, data + size);
    fs::fat::FatBootParams boot;
    if (fs::fat::ParseFatBoot(image.data(), image.size(), boot)) {
        const std::uint64_t wanted = std::min<std::uint64_t>(boot.DataStartByte() + 64ull * boot.clusterSize, 8u << 20);
        if (image.size() < wanted) image.resize(wanted, 0);
    }
    Result result;
    auto reader = fs::fat::FatFileSystem::Open(std::make_shared<MemoryDevice>(std::move(image)),
                                               fs::fat::FatOptions{1, 4096}, result);
    if (!reader) return 0;
    reader->SetDeepPass(true);
    ResolvingSink sink(*reader);
    (void)reader->Enumerate(sink, velmora::core::CancelToken{}, {});
    (void)reader->Info();
    return 0;
}
