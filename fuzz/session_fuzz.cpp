// Session files: the input is the whole file of the source "fuzz", loaded through the session
// store (preamble, header block, index section, trailer); the header decoder and the index
// section reader also get the input directly, as a block of either version and as a section.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/index/file_index.h"
#include "engine/session/session_header.h"
#include "engine/session/session_store.h"
#include "platform/unicode/utf.h"
#include "run_folder.h"

namespace {

const std::filesystem::path& Folder() { return velmora::fuzz::RunFolder("velmora-session-fuzz-"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::engine;
    session::SessionHeader header;
    (void)session::DecodeSessionHeader(data, size, 2, header);
    (void)session::DecodeSessionHeader(data, size, 3, header);

    index::FileIndex direct;
    std::size_t at = 0;
    (void)direct.ReadSection([&](void* buffer, std::uint64_t length) {
        if (length > size - at) return false;
        if (length != 0) std::memcpy(buffer, data + at, static_cast<std::size_t>(length));
        at += static_cast<std::size_t>(length);
        return true;
    });

    const session::SessionStore store(velmora::platform::Utf8ToWide(Folder().string()));
    {
        std::ofstream out(velmora::platform::WideToUtf8(store.PathFor("fuzz")), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    index::FileIndex loaded;
    session::SessionHeader out;
    if (store.Load("fuzz", out, loaded).ok()) {
        // Whatever loads must be a sound tree: every path can be built and every child listed.
        for (std::uint32_t i = 0; i < loaded.EntryCount(); ++i) {
            (void)loaded.PathOf(i);
            if (loaded.ChildCount(i) != 0) (void)loaded.ChildAt(i, loaded.ChildCount(i) - 1);
        }
    }
    return 0;
}
