/*
 * Follows a picture from its first bytes to its place on screen: format detection, the size
 * limits, the loader that decodes it and the area that draws it. The loader tests replace the
 * worker pool and the UI thread with two queues run by hand, so each step between a request and
 * its delivery can be inspected. A request goes through the pool queue, then the UI queue, and
 * moving to a new generation makes earlier requests stale. Decoding and drawing use fakes, so no
 * real picture is needed.
 */
#include "ui/widgets/preview_image.h"

#include <gtest/gtest.h>

#include <deque>

#include "support/ui/recording_render_context.h"
#include "ui/widgets/preview_image_area.h"

namespace velmora::ui {
namespace {

TEST(PreviewImage, FormatsFromTheFirstBytesOnly) {
    struct Case {
        std::string bytes;
        ImageFormat format;
    };
    // A signature must be complete: 7 of the 8 PNG bytes are not enough, though the preview mode
    // guess already accepts the first 4. RIFF and ftyp are containers shared with other kinds of
    // file, so the tag at offset 8 decides.
    const Case cases[] = {
        {"\xFF\xD8\xFF", ImageFormat::Jpeg},
        {"\xFF\xD8", ImageFormat::None},
        {"\x89PNG\r\n\x1a\n", ImageFormat::Png},
        {"\x89PNG\r\n\x1a", ImageFormat::None},
        {"GIF87a", ImageFormat::Gif},
        {"GIF88a", ImageFormat::None},
        {"BM", ImageFormat::Bmp},
        {std::string("II\x2A\0", 4), ImageFormat::Tiff},
        {std::string("MM\0\x2A", 4), ImageFormat::Tiff},
        {std::string("\0\0\1\0", 4), ImageFormat::Ico},
        {"RIFF\1\2\3\4WEBP", ImageFormat::Webp},
        {"RIFF\1\2\3\4WAVE", ImageFormat::None},
        {std::string("\0\0\0\x18" "ftypmif1", 12), ImageFormat::Heif},
        {std::string("\0\0\0\x18" "ftypisom", 12), ImageFormat::None},
        {"", ImageFormat::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SniffImageFormat(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()), c.format)
            << c.bytes.size();
    }
    EXPECT_EQ(ImageFormatName(ImageFormat::Webp), L"WebP");
    EXPECT_EQ(ImageFormatName(ImageFormat::None), L"");
}

TEST(PreviewImage, SizesAreCappedIn64BitsAndLargePicturesScaled) {
    struct Case {
        std::uint32_t w, h, bits;
        bool accepted;
    };
    // The limit applies to the decoded bytes: 8192 x 8192 x 4 = 268,435,456 passes, 9000 x 9000 x
    // 4 = 324,000,000 does not. In 32 bits 65536 x 65537 would wrap to 65,536 pixels and look
    // small, hence the 64-bit product.
    for (const Case& c : {Case{10000, 5000, 32, true}, Case{9000, 9000, 32, false}, Case{65536, 65537, 32, false},
                          Case{8192, 8192, 32, true}, Case{8192, 8192, 64, false}, Case{0, 10, 32, false},
                          Case{100, 100, 0xFFFFFFFF, false}}) {
        EXPECT_EQ(ImageSizeAcceptable(c.w, c.h, c.bits), c.accepted) << c.w << "x" << c.h << "@" << c.bits;
    }
    // The longer side is brought down to 4096 and the other follows in proportion, but not below
    // 1: 4096 / 1000000 would otherwise round to 0 rows.
    EXPECT_EQ(ImageTargetSize(10000, 5000), (SizeU32{4096, 2048}));
    EXPECT_EQ(ImageTargetSize(5000, 10000), (SizeU32{2048, 4096}));
    EXPECT_EQ(ImageTargetSize(4096, 4096), (SizeU32{4096, 4096}));
    EXPECT_EQ(ImageTargetSize(1000000, 1), (SizeU32{4096, 1}));
}

// Decodes any recognised bytes as a 2 x 1 picture and counts its calls.
class FakeBackend : public PreviewImageBackend {
public:
    bool Decode(const std::uint8_t*, std::size_t count, DecodedImage& out) override {
        ++decodes;
        out.pixels.assign(8, 0xFF);
        out.width = out.storedWidth = 2;
        out.height = out.storedHeight = 1;
        out.formatName = L"PNG";
        lastCount = count;
        return true;
    }
    std::unique_ptr<PreviewBitmap> CreateBitmap(const DecodedImage&) override { return nullptr; }
    int decodes = 0;
    std::size_t lastCount = 0;
};

class PreviewLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetPreviewImageBackend(&backend);
        loader = std::make_unique<PreviewImageLoader>([this](DecodedImage image, bool ok) {
            delivered.push_back(ok ? image.formatName : L"failed");
        });
        // Nothing posted here runs until a test calls RunOne on the queue.
        loader->SetPosting([this](std::function<void()> t) { pool.push_back(std::move(t)); },
                           [this](std::function<void()> t) { ui.push_back(std::move(t)); });
    }
    // The fixture owns the backend, so the global pointer is cleared before the members are
    // destroyed.
    void TearDown() override { SetPreviewImageBackend(nullptr); }
    // Runs a single task, so that a test can check the state between two steps. A failed ASSERT
    // leaves only this helper, not the calling test.
    static void RunOne(std::deque<std::function<void()>>& queue) {
        ASSERT_FALSE(queue.empty());
        auto task = std::move(queue.front());
        queue.pop_front();
        task();
    }
    // Counts a read when the loader calls the function, not when the request is made. The bytes
    // are captured by copy because a waiting request may call it much later.
    PreviewImageLoader::ReadBytes Reader(std::string bytes) {
        return [this, bytes] {
            ++reads;
            return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
        };
    }

    FakeBackend backend;
    std::unique_ptr<PreviewImageLoader> loader;
    std::deque<std::function<void()>> pool;
    std::deque<std::function<void()>> ui;
    std::vector<std::wstring> delivered;
    int reads = 0;
};

TEST_F(PreviewLoaderTest, BrowsingKeepsOneDecodeInFlightAndDropsStaleWork) {
    const std::string png = "\x89PNG\r\n\x1a\n....";
    ASSERT_TRUE(loader->Request(Reader(png), true));
    EXPECT_TRUE(loader->Pending());
    // The user moves on twice while the first decode still waits on the pool.
    loader->NextGeneration();
    ASSERT_TRUE(loader->Request(Reader(png), true));
    loader->NextGeneration();
    // Takes the place of the second request, which is never read: the count of reads goes from 1
    // to 2, not 3. The longer content lets lastCount show below which request was decoded.
    ASSERT_TRUE(loader->Request(Reader(png + "last"), true));
    EXPECT_EQ(reads, 1);       // the waiting requests have not read their files
    EXPECT_EQ(pool.size(), 1u);

    RunOne(pool);  // stale when it starts: nothing decoded
    EXPECT_EQ(backend.decodes, 0);
    RunOne(ui);    // its hand-back starts the one request still current
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(reads, 2);
    RunOne(pool);
    EXPECT_EQ(backend.decodes, 1);
    EXPECT_EQ(backend.lastCount, png.size() + 4);
    RunOne(ui);
    EXPECT_EQ(delivered, (std::vector<std::wstring>{L"PNG"}));
    EXPECT_FALSE(loader->Pending());
    EXPECT_FALSE(loader->InFlight());

    // Bytes that are no picture are refused before anything is posted.
    EXPECT_FALSE(loader->Request(Reader("plain text"), true));
    EXPECT_FALSE(loader->Request(Reader(""), false));
    EXPECT_TRUE(pool.empty());
    // Without the pool the decode runs at once.
    EXPECT_TRUE(loader->Request(Reader(png), false));
    // The second result arrived inside Request itself, with neither queue run.
    EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(PreviewLoaderTest, AResultForAClosedPaneIsDropped) {
    ASSERT_TRUE(loader->Request(Reader("GIF89a...."), true));
    // Both queued steps outlive the loader, so they must notice that it is gone: the pool task
    // skips the decode and the UI task calls nobody.
    loader.reset();
    RunOne(pool);
    EXPECT_EQ(backend.decodes, 0);
    RunOne(ui);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(PreviewLoaderTest, AWaitingRequestThatIsNoPictureReportsFailure) {
    ASSERT_TRUE(loader->Request(Reader("BM......"), true));
    loader->NextGeneration();
    // Returns true because the loader is busy and the bytes are still unread. They are found to be
    // no picture only when the first decode hands back, so the failure has to come through the
    // callback instead of the return value.
    ASSERT_TRUE(loader->Request(Reader("not a picture"), true));
    RunOne(pool);
    RunOne(ui);
    EXPECT_EQ(delivered, (std::vector<std::wstring>{L"failed"}));
    EXPECT_FALSE(loader->Pending());
    EXPECT_TRUE(pool.empty());
}

}  // namespace
}  // namespace velmora::ui

namespace velmora::ui {
namespace {

class RecordedBitmap : public PreviewBitmap {
public:
    // Keeps a reference to the list, which must outlive the bitmap.
    explicit RecordedBitmap(std::vector<RectF>& draws) : draws_(draws) {}
    void Draw(RenderContext&, const RectF& destination) override { draws_.push_back(destination); }

private:
    std::vector<RectF>& draws_;
};

TEST(PreviewImageArea, PicturesAreCentredAndNeverEnlarged) {
    struct Case {
        RectF area;
        std::uint32_t w, h;
        RectF drawn;
    };
    // The area is inset by 8 on each side. In the first row that leaves 400 x 300, so x = 8 + (400
    // - 100) / 2 = 158 and y = 8 + (300 - 50) / 2 = 133. In the second, 1000 x 500 shrinks by 5 to
    // fill 200 x 100.
    const Case cases[] = {
        {{0, 0, 416, 316}, 100, 50, {158, 133, 100, 50}},    // small: actual size, centred
        {{10, 20, 216, 116}, 1000, 500, {18, 28, 200, 100}},  // large: fitted into the inset area
        {{0, 0, 116, 416}, 4096, 2048, {8, 183, 100, 50}},
        {{0, 0, 10, 10}, 100, 100, {8, 8, 0, 0}},             // no room: nothing drawn
    };
    for (const Case& c : cases) {
        // Declared before the area, which owns the bitmap and so is destroyed first.
        std::vector<RectF> draws;
        PreviewImageArea area;
        area.bounds = c.area;
        area.SetImage(std::make_unique<RecordedBitmap>(draws), c.w, c.h);
        EXPECT_EQ(area.ImageRect(), c.drawn) << c.w << "x" << c.h;
        test::RecordingRenderContext ctx;
        area.Paint(ctx);
        EXPECT_EQ(draws.size(), c.drawn.width > 0 ? 1u : 0u);
    }
}

}  // namespace
}  // namespace velmora::ui
