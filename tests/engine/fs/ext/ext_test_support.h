#pragma once
// Shared by the ext reader's tests: the tool-made volumes (tests/fixtures/gen/ext_volumes.sh),
// opened as image files or as in-memory copies a test may change.
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fs/ext/ext_volume.h"
#include "engine/recover/byte_source.h"
#include "platform/sha256.h"
#include "platform/unicode/utf.h"
#include "support/fault_device.h"
#include "support/fixtures.h"
#include "support/fs_listing.h"
#include "support/raw_image.h"

namespace velmora::test::ext {

namespace fs = engine::fs;

inline std::wstring ExtFixture(const std::string& name) { return L"ext/" + platform::Utf8ToWide(name); }

inline std::string FixtureText(const std::string& name) {
    const auto bytes = ReadFixture(ExtFixture(name));
    return std::string(bytes.begin(), bytes.end());
}

// manifest.txt rows: image and the name of the volume whose listings are its reference.
struct ManifestRow {
    std::string image;
    std::string reference;
};
inline std::vector<ManifestRow> Manifest() {
    std::vector<ManifestRow> rows;
    std::istringstream in(FixtureText("manifest.txt"));
    for (ManifestRow row; in >> row.image >> row.reference;) rows.push_back(row);
    return rows;
}

inline std::shared_ptr<engine::io::BlockDevice> OpenImage(const std::string& image) {
    std::uint32_t error = 0;
    return OpenRawImage(FixturePath(ExtFixture(image)), false, 512, error);
}

// An in-memory copy of an image, for tests that damage it or make its reads fail.
inline std::shared_ptr<std::vector<std::uint8_t>> ImageBytes(const std::string& image) {
    return std::make_shared<std::vector<std::uint8_t>>(ReadFixture(ExtFixture(image)));
}

inline std::unique_ptr<fs::ext::ExtVolume> OpenVolume(std::shared_ptr<engine::io::BlockDevice> device,
                                                      const fs::ext::ExtOptions& options = {}) {
    engine::Result result;
    return fs::ext::ExtVolume::Open(std::move(device), options, result);
}

inline std::vector<fs::FsEntry> EnumerateAll(fs::IFileSystem& volume, bool deep = true) {
    volume.SetDeepPass(deep);
    CollectingSink sink;
    core::CancelToken cancel;
    (void)volume.Enumerate(sink, cancel, {});
    return std::move(sink.entries);
}

inline std::string HexDigest(const std::uint8_t digest[platform::kSha256Bytes]) {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < platform::kSha256Bytes; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

// SHA-256 of everything a byte source serves, or "" when a read failed.
inline std::string SourceDigest(engine::recover::ByteSource& source) {
    platform::Sha256Context context;
    std::vector<std::uint8_t> buffer(1 << 16);
    for (std::uint64_t at = 0; at < source.Size();) {
        const std::uint64_t n = std::min<std::uint64_t>(buffer.size(), source.Size() - at);
        const auto r = source.ReadAt(at, buffer.data(), n);
        if (r.status != 0 || r.zeroFilledSectors != 0) return "";
        context.Update(buffer.data(), n);
        at += n;
    }
    std::uint8_t digest[platform::kSha256Bytes];
    return context.Finish(digest) ? HexDigest(digest) : "";
}

// "sha256  path" lines as the generator saved them.
inline std::map<std::string, std::string> ShaListing(const std::string& name) {
    std::map<std::string, std::string> out;
    std::istringstream in(FixtureText(name + ".sha"));
    for (std::string line; std::getline(in, line);) {
        const auto gap = line.find("  ");
        if (gap != std::string::npos) out[line.substr(gap + 2)] = line.substr(0, gap);
    }
    return out;
}

}  // namespace velmora::test::ext
