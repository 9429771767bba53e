// A saved scan brought back from a session header that may hold anything: the input is a header
// block (version 3) of the source "fuzz-scan", whose device holds the input itself. The loaded
// scan is asked what the files page asks and then run to its end; nothing may crash, hang or
// allocate without bound, whatever openers, ranges, geometry or carve position the header names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/text.h"
#include "engine/session/session_header.h"
#include "engine/session/session_store.h"
#include "memory_device.h"
#include "pages/files/scan_session.h"
#include "platform/unicode/utf.h"
#include "run_folder.h"

namespace {

class NamedDevice final : public velmora::engine::io::BlockDevice {
public:
    explicit NamedDevice(std::vector<std::uint8_t> bytes) : inner_(std::move(bytes)) { info_.id = "fuzz-scan"; }
    std::uint64_t Size() const override { return inner_.Size(); }
    std::uint32_t SectorSize() const override { return 512; }
    std::uint32_t PhysicalSectorSize() const override { return 512; }
    const velmora::engine::io::SourceInfo& Info() const override { return info_; }
    velmora::engine::io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        return inner_.Read(offset, buffer, length);
    }
    std::vector<velmora::engine::ByteRange> BadRanges() const override { return {}; }

private:
    velmora::fuzz::MemoryDevice inner_;
    velmora::engine::io::SourceInfo info_;
};

const std::filesystem::path& Folder() { return velmora::fuzz::RunFolder("velmora-scan-session-fuzz-"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    engine::session::SessionHeader header;
    if (!engine::session::DecodeSessionHeader(data, size, 3, header)) return 0;
    header.sourceId = "fuzz-scan";
    // At least a few sectors, so that partition tables and boot sectors can be looked for.
    std::vector<std::uint8_t> bytes(data, data + size);
    bytes.resize(std::max<std::size_t>(bytes.size(), 64 * 1024), 0);
    auto device = std::make_shared<NamedDevice>(std::move(bytes));
    const engine::session::SessionStore store(platform::Utf8ToWide(Folder().string()));
    engine::index::FileIndex empty;
    if (!store.Save(header, empty).ok()) return 0;
    const pages::files::LoadedScan loaded = pages::files::LoadScanSession(device, &store, L"", L"");
    if (!loaded.scan) return 0;
    (void)loaded.scan->CanContinue();
    (void)loaded.scan->BuildSessionHeader();
    const core::CancelToken cancel;
    (void)loaded.scan->Run(cancel, {});
    (void)loaded.scan->Volumes();
    (void)loaded.scan->BuildSessionHeader();
    return 0;
}
