// Links where a map or its temporary sibling goes: a symbolic link is never followed and a file
// with a second hard link is never taken for a map, so a link planted beside an image can neither
// feed the reader another file nor make a save write through it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../image_test_support.h"
#include "platform/unicode/utf.h"

namespace velmora::engine::image {
namespace map_links_posix_test {

namespace fs = std::filesystem;

ImageMapHeader Header() {
    ImageMapHeader header;
    header.sourceId = "test:links";
    header.sourceSize = 8192;
    header.sectorSize = 512;
    header.rangeLength = 8192;
    return header;
}

SpanMap Spans() {
    SpanMap spans;
    spans.Assign({{0, 8192, static_cast<std::uint8_t>(SpanState::Pending)}}, 8192);
    return spans;
}

TEST(ImageMapLinks, AreNeitherReadNorWrittenThrough) {
    const test::ScratchDir scratch;
    const std::wstring folder = test::ToWide(scratch.path());
    const auto wide = [&](const char* name) { return scratch.Wide(platform::Utf8ToWide(name)); };
    const std::vector<std::uint8_t> map = SerializeImageMap(Header(), Spans());
    scratch.WriteFile("real.vxmap", map);
    const std::vector<std::uint8_t> precious(300, 0x42);
    scratch.WriteFile("precious.bin", precious);
    fs::create_symlink(scratch.path() / "real.vxmap", scratch.path() / "symlink.vxmap");
    fs::create_symlink(scratch.path() / "nowhere", scratch.path() / "dangling.vxmap");
    fs::create_hard_link(scratch.path() / "real.vxmap", scratch.path() / "hardlink.vxmap");

    // The hard link gives the real file two names: neither is taken for a map now.
    for (const char* name : {"symlink.vxmap", "dangling.vxmap", "hardlink.vxmap", "real.vxmap"}) {
        SCOPED_TRACE(name);
        ImageMapHeader header;
        SpanMap spans;
        EXPECT_EQ(ReadImageMap(wide(name), header, spans), MapReadResult::Foreign);
        EXPECT_FALSE(MapPathUsable(wide(name)));
    }

    // A link at the map path or at its ".tmp" sibling, pointing at a file the user keeps: the save
    // is refused and the file keeps its bytes.
    fs::create_symlink(scratch.path() / "precious.bin", scratch.path() / "a.vxmap");
    fs::create_symlink(scratch.path() / "precious.bin", scratch.path() / "b.vxmap.tmp");
    for (const char* mapName : {"a.vxmap", "b.vxmap"}) {
        SCOPED_TRACE(mapName);
        EXPECT_EQ(SaveImageMap(wide(mapName), folder, Header(), Spans()), Result::Error(ErrorCode::access_denied, 80));
        EXPECT_EQ(test::ReadFileBytes(wide("precious.bin")), precious);
    }
    EXPECT_TRUE(fs::is_symlink(scratch.path() / "a.vxmap"));
    EXPECT_TRUE(fs::is_symlink(scratch.path() / "b.vxmap.tmp"));
}

}  // namespace
}  // namespace velmora::engine::image
