/*
 * Hands pictures read from fixture files to the WIC backend as bytes in memory and checks either
 * the decoded result or the refusal. Each table row is one file: with a format name the decode has
 * to succeed and match the listed sizes, with a null one it has to fail and leave no pixels. After
 * the table, plain text and an empty buffer have to be refused as well.
 */
#include "ui/win32/preview_decoder.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace velmora::ui::win32 {
namespace preview_decoder_test {

TEST(WicPreviewDecoder, ToolMadePicturesDecodeAndHugeClaimsAreRefused) {
    if (!test::FixtureExists(L"preview/scene.png")) VELMORA_SKIP_OR_FAIL("preview fixtures (tests/fixtures/gen/preview_pictures.sh)");
    WicPreviewBackend backend;
    struct Case {
        const wchar_t* file;
        const wchar_t* format;  // null: refused
        // Rows with a null format leave these out, so they are zero; the loop moves on before
        // reading them.
        std::uint32_t width, height, storedWidth, storedHeight;
    };
    const Case cases[] = {
        {L"preview/scene.jpg", L"JPEG", 320, 200, 320, 200},
        {L"preview/scene.png", L"PNG", 320, 200, 320, 200},
        {L"preview/scene.bmp", L"BMP", 320, 200, 320, 200},
        {L"preview/scene.tif", L"TIFF", 320, 200, 320, 200},
        {L"preview/scene.gif", L"GIF", 320, 200, 320, 200},
        {L"preview/scene.ico", L"ICO", 64, 64, 64, 64},
        {L"preview/wide.gif", L"GIF", 4096, 2048, 10000, 5000},
        {L"preview/claim_9000.bmp", nullptr},
        {L"preview/claim_65536.bmp", nullptr},
        {L"preview/claim_9000.png", nullptr},
        {L"preview/claim_65536.png", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file, c.file + wcslen(c.file)));
        const std::vector<std::uint8_t> bytes = test::ReadFixture(c.file);
        // An empty read would let the refusal rows pass for the wrong reason.
        ASSERT_FALSE(bytes.empty());
        DecodedImage image;
        const bool ok = backend.Decode(bytes.data(), bytes.size(), image);
        if (c.format == nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(image.pixels.empty());
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(image.formatName, c.format);
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        EXPECT_EQ(image.storedWidth, c.storedWidth);
        EXPECT_EQ(image.storedHeight, c.storedHeight);
        // Four bytes a pixel without row padding: 320 x 200 gives 256000 bytes. Stopping here on a
        // mismatch also guards the index below.
        ASSERT_EQ(image.pixels.size(), std::size_t{c.width} * c.height * 4);
        EXPECT_NE(image.pixels[3], 0);  // opaque, premultiplied
    }
    // A picture's bytes are judged by their content, never by a name; text is no picture.
    const std::string text = "plain text";
    DecodedImage none;
    EXPECT_FALSE(backend.Decode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), none));
    EXPECT_FALSE(backend.Decode(nullptr, 0, none));
}

}  // namespace preview_decoder_test
}  // namespace velmora::ui::win32
