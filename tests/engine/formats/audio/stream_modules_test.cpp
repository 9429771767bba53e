// The four stream modules together: their descriptors, and no file found in random or zero data
// or at the start of another format's files.
#include <gtest/gtest.h>

#include <filesystem>

#include "stream_samples.h"

namespace velmora::test::audio {
namespace stream_modules_test {

// Pins what the mp3, aac, flac and ape modules declare, then runs them over bytes in which they
// must find nothing. A position first has to match a signature in SignatureAt; FindsFile then
// takes the module through CheckHeader, CreateParser, Feed and, if the parser still wants data,
// Finish. SignatureAt compares at the candidate position itself and ignores a signature's offset,
// so it relies on the zero offsets checked here. The noise comes from fixed seeds, so a false hit
// shows up again on the next run.
TEST(Mp3Modules, DescriptorsOfTheFourModules) {
    struct Case {
        const char* name;
        std::vector<std::string> extensions;
        std::size_t signatures;
        std::uint32_t window;
        std::uint64_t minSize;
        std::uint64_t maxSize;
    };
    const Case cases[] = {
        {"mp3", {"mp3", "mp2", "mp1"}, 11, 65536, 1024, 0x40000000ull},
        {"aac", {"aac"}, 5, 65536, 1024, 0x80000000ull},
        {"flac", {"flac"}, 2, 65536, 64, 0x100000000ull},
        {"ape", {"ape"}, 1, 1024, 64, 0x100000000ull},
    };
    for (const Case& c : cases) {
        const engine::carve::FormatDescriptor& d = Module(c.name).Descriptor();
        EXPECT_EQ(d.category, engine::carve::FormatCategory::audio) << c.name;
        EXPECT_EQ(d.key, std::string("formats.") + c.name);
        EXPECT_EQ(d.extensions, c.extensions) << c.name;
        EXPECT_EQ(d.signatures.size(), c.signatures) << c.name;
        for (const auto& s : d.signatures) EXPECT_EQ(s.offset, 0u) << c.name;
        EXPECT_EQ(d.headerWindow, c.window) << c.name;
        EXPECT_EQ(d.minSize, c.minSize) << c.name;
        EXPECT_EQ(d.maxSize, c.maxSize) << c.name;
        EXPECT_TRUE(d.enabledByDefault) << c.name;
        EXPECT_FALSE(d.scanWithoutSignature) << c.name;
    }
}

// A candidate at `at` that the module would keep: header accepted and a length of at least the
// format's minimum, from completion or from Finish.
bool FindsFile(const engine::carve::IFormatModule& module, const Bytes& data, std::size_t at) {
    const engine::carve::FormatDescriptor& d = module.Descriptor();
    // Unsigned, so `at` must not lie past the end of the data or the difference wraps to a huge
    // length.
    const std::uint64_t available = data.size() - at;
    engine::carve::HeaderMatch match;
    // The check sees at most headerWindow bytes, 1024 for ape, while Feed below gets the whole
    // rest.
    if (!module.CheckHeader(data.data() + at, std::min<std::uint64_t>(available, d.headerWindow), match)) return false;
    auto parser = module.CreateParser(match);
    std::uint64_t length = 0;
    const std::uint8_t r = parser->Feed(data.data() + at, available, &length);
    if (r == engine::carve::FeedResult::kReject) return false;
    // kMore means the input ran out before the parser found an end, so Finish decides the length;
    // on completion the length written by Feed stands.
    if (r == engine::carve::FeedResult::kMore) length = parser->Finish(available, match);
    return length >= d.minSize;
}

// The bound is tested before std::equal, which takes no end for its second range and would read
// past the data for a candidate in the last bytes.
bool SignatureAt(const engine::carve::FormatDescriptor& d, const Bytes& data, std::size_t at) {
    for (const auto& s : d.signatures) {
        if (at + s.bytes.size() <= data.size() && std::equal(s.bytes.begin(), s.bytes.end(), data.begin() + at)) {
            return true;
        }
    }
    return false;
}

TEST(Mp3Modules, NothingInRandomOrZeroData) {
    Bytes noise = Noise(512 << 10, 77);
    // Sprinkle the two-byte signatures so that every module's check runs many times.
    std::mt19937 rng(3);
    for (int i = 0; i < 3000; ++i) {
        // Gives 0 to size - 5, the same positions the scan below visits, with room for the second
        // byte.
        const std::size_t at = rng() % (noise.size() - 4);
        noise[at] = 0xFF;
        // The top three bits complete the 11-bit MPEG sync and the low five vary: 0x1B gives FF
        // FB, 0x11 gives the FF F1 of ADTS.
        noise[at + 1] = static_cast<std::uint8_t>(0xE0 | (rng() & 0x1F));
    }
    const Bytes zeros(256 << 10, 0);
    for (const char* name : {"mp3", "aac", "flac", "ape"}) {
        const auto& module = Module(name);
        for (const Bytes* data : {static_cast<const Bytes*>(&noise), &zeros}) {
            std::size_t hits = 0;
            for (std::size_t at = 0; at + 4 < data->size(); ++at) {
                if (SignatureAt(module.Descriptor(), *data, at) && FindsFile(module, *data, at)) ++hits;
            }
            EXPECT_EQ(hits, 0u) << name;
        }
    }
}

TEST(Mp3Modules, NothingAtTheStartOfOtherFormatsFiles) {
    std::vector<std::pair<std::string, Bytes>> files;
    for (const char* dir : {"video", "carve/samples", "audio_streams", "audio_ape"}) {
        const std::filesystem::path folder(FixturePath(platform::Utf8ToWide(dir)));
        if (folder.empty() || !std::filesystem::is_directory(folder)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            const std::string file = entry.path().filename().string();
            files.emplace_back(std::string(dir) + "/" + file,
                               ReadFixture(platform::Utf8ToWide(std::string(dir) + "/" + file)));
        }
    }
    if (files.size() < 20) VELMORA_SKIP_OR_FAIL("fixtures missing (tests/fixtures/make_all.sh)");
    // The module a fixture belongs to, which must not be tested on it; "" leaves the file to all
    // four. An mp2 file counts as mp3 because that module lists the extension.
    auto kindOf = [](const std::string& path) -> std::string {
        const std::string ext = path.substr(path.rfind('.') + 1);
        if (path.starts_with("audio_streams/")) return ext == "mp2" ? "mp3" : ext;
        if (path.starts_with("audio_ape/")) return "ape";
        return "";
    };
    for (const char* name : {"mp3", "aac", "flac", "ape"}) {
        for (const auto& [path, bytes] : files) {
            if (bytes.empty() || kindOf(path) == name) continue;
            EXPECT_FALSE(SignatureAt(Module(name).Descriptor(), bytes, 0) && FindsFile(Module(name), bytes, 0))
                << name << " in " << path;
        }
    }
}

}  // namespace
}  // namespace velmora::test::audio
