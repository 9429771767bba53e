// exFAT: the boot sector and boot-region checks, entry sets and the up-case table parsed
// directly, then the input opened as a whole volume (as it stands, and once more with its boot
// checksum made right so that mutated boot fields reach the reader), enumerated, and every entry
// asked for its extents, its verdict and the start of its data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "engine/fs/exfat/exfat_boot.h"
#include "engine/fs/exfat/exfat_entry_set.h"
#include "engine/fs/exfat/exfat_file_system.h"
#include "engine/fs/exfat/exfat_mount.h"
#include "engine/recover/byte_source.h"
#include "memory_device.h"

namespace {

using namespace velmora::engine;

// The input as a device of 512-byte sectors; reads past its end are zeros with status 38.
using velmora::fuzz::MemoryDevice;

class AskingSink final : public fs::IFsEntrySink {
public:
    explicit AskingSink(fs::IFileSystem& fs) : fs_(fs) {}
    void OnEntries(const std::vector<fs::FsEntry>& batch) override {
        for (const auto& entry : batch) {
            (void)fs_.Extents(entry.id);
            (void)fs_.Assess(entry.id);
            if (auto source = fs_.Open(entry.id)) {
                std::uint8_t buffer[4096];
                (void)source->ReadAt(0, buffer, std::min<std::uint64_t>(sizeof buffer, source->Size()));
            }
        }
    }

private:
    fs::IFileSystem& fs_;
};

void OpenAndWalk(std::vector<std::uint8_t> bytes) {
    Result result;
    auto fs = fs::exfat::ExFatFileSystem::Open(std::make_shared<MemoryDevice>(std::move(bytes)), result);
    if (!fs) return;
    (void)fs->Info();
    AskingSink sink(*fs);
    velmora::core::CancelToken cancel;
    (void)fs->Enumerate(sink, cancel, {});
    Bitmap bits;
    (void)fs->AllocationBitmap(bits);
    int runs = 0;
    (void)fs->ForEachFreeRun([&runs](std::uint64_t, std::uint64_t) { return ++runs < 1000; }, cancel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::engine::fs::exfat;
    ExfatBootParams params;
    (void)ParseExfatBoot(data, size, params);
    (void)ExfatBootChecksumOk(data, size, 512);
    (void)ExfatBootChecksumOk(data, size, 4096);
    static const std::vector<std::uint16_t> upcase = ExpandUpcaseTable(nullptr, 0);
    ExfatEntrySet set;
    (void)ParseExfatEntrySet(data, size / kDirectoryEntryBytes, nullptr, set);
    (void)ParseExfatEntrySet(data, size / kDirectoryEntryBytes, &upcase, set);
    (void)ExpandUpcaseTable(data, size);

    std::vector<std::uint8_t> bytes(data, data + size);
    OpenAndWalk(bytes);
    if (size >= 12 * 512) {
        const std::uint32_t sum = velmora::core::ExfatBootChecksum(bytes.data(), 512);
        for (std::size_t i = 11 * 512; i < 12 * 512; i += 4) velmora::engine::StoreU32Le(&bytes[i], sum);
        OpenAndWalk(std::move(bytes));
    }
    return 0;
}
