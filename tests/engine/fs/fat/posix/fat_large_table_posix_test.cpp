// A FAT32 volume whose FAT is larger than the reader's FAT page cache (mkfs.fat on a sparse image
// of 8.5 GiB, filled by mtools), with deleted JPEG files whose entries lost the upper half of their
// first cluster and many deleted entries crafted to send that search all over the FAT. However
// many there are, the search costs one walk of the FAT for the volume, and every entry searches
// once for its verdict, extents and data together.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/unicode/utf.h"
#include "engine/fs/fat/fat_file_system.h"
#include "engine/recover/byte_source.h"
#include "support/fixtures.h"
#include "support/fs_listing.h"
#include "support/raw_image.h"
#include "support/scratch_mounts.h"

namespace velmora::engine::fs::fat {
namespace {

namespace fsys = std::filesystem;

constexpr int kGenuine = 8;    // found again by their JPEG heads
constexpr int kCrafted = 120;  // their low halves spread over the FAT, their files nowhere

// Counts the bytes read through it.
class CountingDevice final : public io::BlockDevice {
public:
    explicit CountingDevice(std::shared_ptr<io::BlockDevice> inner) : inner_(std::move(inner)) {}
    std::uint64_t Size() const override { return inner_->Size(); }
    std::uint32_t SectorSize() const override { return inner_->SectorSize(); }
    std::uint32_t PhysicalSectorSize() const override { return inner_->PhysicalSectorSize(); }
    const io::SourceInfo& Info() const override { return inner_->Info(); }
    io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        bytes += length;
        return inner_->Read(offset, buffer, length);
    }
    std::vector<ByteRange> BadRanges() const override { return inner_->BadRanges(); }
    std::atomic<std::uint64_t> bytes{0};

private:
    std::shared_ptr<io::BlockDevice> inner_;
};

std::vector<std::uint8_t> JpegBytes(int n) {
    std::vector<std::uint8_t> bytes(900 + 37 * n, static_cast<std::uint8_t>(n));
    bytes[0] = 0xFF, bytes[1] = 0xD8, bytes[2] = 0xFF, bytes[3] = 0xE0;
    bytes[bytes.size() - 2] = 0xFF, bytes[bytes.size() - 1] = 0xD9;
    return bytes;
}

// Made once for the executable: the image and the first clusters the genuine files had.
struct LargeFat {
    test::ScratchDir scratch;
    fsys::path image;
    bool made = false;
    std::string why;
};

LargeFat& Volume() {
    static LargeFat v;
    static bool tried = false;
    if (tried) return v;
    tried = true;
    for (const char* tool : {"mkfs.fat", "mcopy", "mdel", "mmd"}) {
        if (!test::HaveProgram(tool)) {
            v.why = std::string(tool) + " missing (dosfstools, mtools)";
            return v;
        }
    }
    v.image = v.scratch.path() / "large_fat.img";
    const std::string img = v.image.string();
    const fsys::path files = v.scratch.path() / "files";
    fsys::create_directory(files);
    {
        std::ofstream filler(files / "filler.bin", std::ios::binary);
        const std::vector<char> zeros(65540 * 512, 0);  // what follows lies past cluster 65,536
        filler.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    test::Argv photos;
    test::Argv names;
    for (int n = 0; n < kGenuine + kCrafted; ++n) {
        const std::string name = "photo" + std::to_string(n) + ".jpg";
        const auto bytes = JpegBytes(n);
        std::ofstream(files / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                            static_cast<std::streamsize>(bytes.size()));
        photos.push_back(name);
        names.push_back("::/lost/" + name);
    }
    const test::RunOptions mtools{.workingDir = files, .environment = {"MTOOLS_SKIP_CHECK=1"}};
    std::sort(photos.begin(), photos.end());  // in the order a shell's photo*.jpg gave them
    test::Argv copyPhotos = {"mcopy", "-i", img};
    copyPhotos.insert(copyPhotos.end(), photos.begin(), photos.end());
    copyPhotos.push_back("::/lost/");
    test::Argv deletePhotos = {"mdel", "-i", img};
    deletePhotos.insert(deletePhotos.end(), names.begin(), names.end());
    if (!test::RunQuietly({"truncate", "-s", "8700M", img}) ||
        !test::RunQuietly({"mkfs.fat", "-F", "32", "-S", "512", "-s", "1", "-n", "LARGEFAT", img}) ||
        !test::RunQuietly({"mcopy", "-i", img, "filler.bin", "::/filler.bin"}, mtools) ||
        !test::RunQuietly({"mmd", "-i", img, "::/lost"}, mtools) || !test::RunQuietly(copyPhotos, mtools) ||
        !test::RunQuietly(deletePhotos, mtools)) {
        v.why = "mkfs.fat or mtools failed on a sparse image";
        return v;
    }
    v.made = true;
    return v;
}

// The n of a deleted "_hoto<n>.jpg"; -1 for other entries.
int NumberOf(const FsEntry& e) {
    const std::string name = platform::WideToUtf8(e.name);
    const std::size_t digits = name.find_first_of("0123456789");
    return digits == std::string::npos || name.rfind(".jpg") == std::string::npos ? -1 : std::stoi(name.substr(digits));
}

std::shared_ptr<CountingDevice> Device(const fsys::path& image) {
    std::uint32_t error = 0;
    auto raw = test::OpenRawImage(platform::Utf8ToWide(image.string()), false, 512, error);
    return raw ? std::make_shared<CountingDevice>(raw) : nullptr;
}

// Asks what the catalogue asks of every deleted file while the walk goes on.
class AskingSink final : public IFsEntrySink {
public:
    explicit AskingSink(FatFileSystem& reader) : reader_(reader) {}
    void OnEntries(const std::vector<FsEntry>& batch) override {
        for (const FsEntry& e : batch) {
            entries.push_back(e);
            if (!e.deleted || e.isDirectory) continue;
            verdicts[e.id] = reader_.Assess(e.id);
            (void)reader_.Extents(e.id);
            (void)reader_.Open(e.id);
        }
    }
    std::vector<FsEntry> entries;
    std::map<FileId, Recoverability> verdicts;

private:
    FatFileSystem& reader_;
};

TEST(FatLargeTable, LostUpperHalvesCostOneWalkOfTheFatForTheVolume) {
    LargeFat& v = Volume();
    if (!v.made) VELMORA_SKIP_OR_FAIL(v.why);
    // The deleted slots: the first few lose their upper halves as Windows clears them, the rest
    // are crafted to name low halves spread over the whole FAT.
    std::vector<FsEntry> deleted;
    {
        auto device = Device(v.image);
        ASSERT_TRUE(device);
        Result result;
        auto reader = FatFileSystem::Open(device, FatOptions{0, 0}, result);
        ASSERT_NE(reader, nullptr);
        ASSERT_GT(reader->Table().FatBytes(), FatTable::kMaxCachedBytes);
        test::CollectingSink sink;
        ASSERT_TRUE(reader->Enumerate(sink, core::CancelToken{}, {}).ok());
        for (const FsEntry& e : sink.entries)
            if (e.deleted && !e.isDirectory) deleted.push_back(e);
    }
    ASSERT_EQ(deleted.size(), static_cast<std::size_t>(kGenuine + kCrafted));
    {
        std::fstream file(v.image, std::ios::in | std::ios::out | std::ios::binary);
        for (std::size_t i = 0; i < deleted.size(); ++i) {
            const std::uint8_t zero[2] = {0, 0};
            file.seekp(static_cast<std::streamoff>(deleted[i].id + 20));
            file.write(reinterpret_cast<const char*>(zero), 2);
            if (NumberOf(deleted[i]) >= kGenuine) {
                const std::uint16_t low = static_cast<std::uint16_t>(1000 + i * 16411);
                const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(low), static_cast<std::uint8_t>(low >> 8)};
                file.seekp(static_cast<std::streamoff>(deleted[i].id + 26));
                file.write(reinterpret_cast<const char*>(bytes), 2);
            }
        }
    }

    auto device = Device(v.image);
    ASSERT_TRUE(device);
    Result result;
    auto reader = FatFileSystem::Open(device, FatOptions{0, 0}, result);
    ASSERT_NE(reader, nullptr);
    AskingSink sink(*reader);
    ASSERT_TRUE(reader->Enumerate(sink, core::CancelToken{}, {}).ok());
    const std::uint64_t fatBytes = reader->Table().FatBytes();
    // One walk of the FAT for the volume, the walk's own pages, and the 16-byte probes.
    EXPECT_LT(device->bytes.load(), 3 * fatBytes) << device->bytes.load() / (1 << 20) << " MiB read";

    int found = 0;
    for (const FsEntry& e : sink.entries) {
        const std::string name = platform::WideToUtf8(e.name);
        const int n = NumberOf(e);
        if (!e.deleted || e.isDirectory || n < 0 || n >= kGenuine) continue;
        ++found;
        EXPECT_EQ(sink.verdicts[e.id], Recoverability::Recoverable) << name;
        auto source = reader->Open(e.id);
        ASSERT_NE(source, nullptr) << name;
        std::vector<std::uint8_t> bytes(source->Size());
        (void)source->ReadAt(0, bytes.data(), bytes.size());
        EXPECT_EQ(bytes, JpegBytes(n)) << name;
    }
    EXPECT_EQ(found, kGenuine);

    // Once searched, asked again: no search, no reading beyond the file itself.
    device->bytes = 0;
    for (const FsEntry& e : sink.entries)
        if (e.deleted && !e.isDirectory) (void)reader->Assess(e.id), (void)reader->Extents(e.id);
    EXPECT_LT(device->bytes.load(), std::uint64_t{4} << 20);
}

}  // namespace
}  // namespace velmora::engine::fs::fat
