#include "ui/widgets/preview_pane.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"
#include "ui/widgets/hex_view.h"
#include "ui/widgets/label.h"
#include "ui/widgets/preview_image_area.h"
#include "ui/widgets/scroll_view.h"

namespace velmora::ui {
namespace {

// A found file in memory that delivers at most `available` bytes and logs every read.
class FileSource : public PreviewSource {
public:
    FileSource(std::wstring name, std::string bytes, std::uint64_t size = 0)
        : name(std::move(name)), bytes(std::move(bytes)), size(size != 0 ? size : this->bytes.size()),
          available(this->bytes.size()) {}
    std::wstring Name() override { return name; }
    std::uint64_t Size() override { return size; }
    std::uint64_t Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        reads.push_back(length);
        if (buffer == nullptr || offset >= bytes.size()) return 0;
        const std::uint64_t n = std::min({length, bytes.size() - offset, available > offset ? available - offset : 0});
        std::memcpy(buffer, bytes.data() + offset, static_cast<std::size_t>(n));
        return n;
    }
    std::wstring name;
    std::string bytes;
    std::uint64_t size;
    std::uint64_t available;
    std::vector<std::uint64_t> reads;
};

class FakeBitmap : public PreviewBitmap {
public:
    void Draw(RenderContext&, const RectF&) override {}
};

// Decodes any recognised bytes as a 10000 x 5000 picture scaled to 4096 x 2048.
class FakeDecoder : public PreviewImageBackend {
public:
    bool Decode(const std::uint8_t*, std::size_t, DecodedImage& out) override {
        ++decodes;
        out.width = 4096;
        out.height = 2048;
        out.storedWidth = 10000;
        out.storedHeight = 5000;
        out.pixels.assign(8, 0);
        out.formatName = L"PNG";
        return true;
    }
    std::unique_ptr<PreviewBitmap> CreateBitmap(const DecodedImage&) override { return std::make_unique<FakeBitmap>(); }
    int decodes = 0;
};

const std::string kPng = "\x89PNG\r\n\x1a\n-rest-of-a-picture";

class PreviewPaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetPreviewImageBackend(&decoder);
        pane = window.SetRoot(std::make_unique<PreviewPane>());
        pane->Loader().SetPosting([this](std::function<void()> t) { pool.push_back(std::move(t)); },
                                  [this](std::function<void()> t) { ui.push_back(std::move(t)); });
    }
    void TearDown() override { SetPreviewImageBackend(nullptr); }
    static void Run(std::deque<std::function<void()>>& queue) {
        while (!queue.empty()) {
            auto task = std::move(queue.front());
            queue.pop_front();
            task();
        }
    }

    test::FixedTextEngine engine;
    test::TestWindow window{SizeF{640, 480}};
    FakeDecoder decoder;
    PreviewPane* pane = nullptr;
    std::deque<std::function<void()>> pool;
    std::deque<std::function<void()>> ui;
};

TEST_F(PreviewPaneTest, WithoutASourceOnlyTheEmptyMessageShows) {
    EXPECT_TRUE(pane->Message()->visible);
    EXPECT_EQ(pane->Message()->Message().key, "ui.preview.empty");
    EXPECT_FALSE(pane->HeaderRow()->visible);
    EXPECT_FALSE(pane->Info()->visible);
    EXPECT_FALSE(pane->Hex()->visible);
}

TEST_F(PreviewPaneTest, TextFilesShowTheirEncodingAndTruncation) {
    struct Case {
        const wchar_t* name;
        std::string bytes;
        const wchar_t* info;
    };
    const Case cases[] = {
        {L"notes.txt", "plain words", L"UTF-8 \u00B7 11\u00A0bytes"},
        {L"x", std::string("\xFF\xFEh\0i\0", 6), L"UTF-16\u00A0LE \u00B7 6\u00A0bytes"},
        {L"x.log", "caf\xE9", L"Code\u00A0page\u00A01252 \u00B7 4\u00A0bytes"},
    };
    for (const Case& c : cases) {
        FileSource file(c.name, c.bytes);
        pane->SetSource(&file);
        EXPECT_EQ(pane->Mode(), PreviewMode::Text);
        EXPECT_TRUE(pane->TextView()->visible);
        EXPECT_EQ(pane->InfoText(), c.info);
        pane->SetSource(nullptr);
    }

    // A megabyte of text: the first 64 KiB, and a character cut at the boundary is not shown half.
    std::string big(65535, 'a');
    big += "\xC3\xA9";
    big.append(1000000 - big.size(), 'b');
    FileSource large(L"big.txt", big);
    pane->SetSource(&large);
    EXPECT_EQ(pane->DecodedText().text, std::wstring(65535, L'a'));
    const std::wstring info = pane->InfoText();
    EXPECT_NE(info.find(L"first\u00A064.0\u00A0KB\u00A0shown"), std::wstring::npos) << std::string(info.begin(), info.end());
    pane->SetSource(nullptr);
}

TEST_F(PreviewPaneTest, TextCutShortByMissingDataIsDecodedAgainWhenMoreArrives) {
    FileSource file(L"readme.txt", "d\xC3\xA9j\xC3\xA0 vu");
    file.available = 2;  // the fetch has delivered "d" and half of "é"
    pane->SetSource(&file);
    EXPECT_EQ(pane->DecodedText().text, L"d");
    EXPECT_EQ(pane->DecodedText().kind, TextEncodingKind::Utf8);  // not a code page for a cut character
    file.available = file.bytes.size();
    pane->Reload();
    EXPECT_EQ(pane->DecodedText().text, L"d\u00E9j\u00E0 vu");
    EXPECT_FALSE(pane->DecodedText().truncated);
    pane->SetSource(nullptr);
}

TEST_F(PreviewPaneTest, PicturesDecodeLazilyAndStaleResultsAreDropped) {
    FileSource text(L"data.bin", "just some words");
    pane->SetSource(&text);
    pane->SetMode(PreviewMode::Image);  // not a picture: the message at once, other views still work
    EXPECT_TRUE(pane->Message()->visible);
    EXPECT_EQ(pane->Message()->Message().key, "ui.preview.cannot_decode");
    pane->SetMode(PreviewMode::Hex);
    EXPECT_TRUE(pane->Hex()->visible);

    FileSource picture(L"holiday.jpg", kPng);
    pane->SetSource(&picture);  // the name says JPEG, the bytes say PNG
    EXPECT_EQ(pane->Mode(), PreviewMode::Image);
    ASSERT_TRUE(pane->ImageDecoded());
    EXPECT_EQ(pane->InfoText().rfind(L"PNG \u00B7 10000\u00A0\u00D7\u00A05000\u00A0px", 0), 0u);
    const std::size_t reads = picture.reads.size();
    pane->SetMode(PreviewMode::Hex);
    pane->SetMode(PreviewMode::Image);
    EXPECT_EQ(picture.reads.size(), reads);  // nothing read again

    // On the pool: the user moves on before the first decode starts.
    pane->SetAsyncDecode(true);
    FileSource first(L"a.png", kPng);
    FileSource second(L"b.png", kPng);
    pane->SetSource(&first);
    EXPECT_TRUE(pane->ImagePending());
    EXPECT_TRUE(pane->ImageView()->visible);
    pane->SetSource(&second);
    const int before = decoder.decodes;
    Run(pool);
    Run(ui);
    Run(pool);
    Run(ui);
    EXPECT_EQ(decoder.decodes, before + 1);  // only the file on screen was decoded
    EXPECT_TRUE(pane->ImageDecoded());
    EXPECT_FALSE(pane->ImagePending());
    pane->SetSource(nullptr);
}

TEST_F(PreviewPaneTest, EmptyAndHugeFilesAreNeverReadWhole) {
    FileSource empty(L"empty.png", "");
    pane->SetSource(&empty);
    EXPECT_EQ(pane->Mode(), PreviewMode::Image);
    EXPECT_TRUE(empty.reads.empty());
    FileSource huge(L"huge.png", kPng, kMaxImageFileBytes + 1);
    pane->SetSource(&huge);
    for (std::uint64_t length : huge.reads) EXPECT_LE(length, kPreviewGuessBytes);
    EXPECT_TRUE(pane->Message()->visible);
    pane->SetSource(nullptr);
}

// In a pane as narrow as the files page leaves it beside a long list, the information line of a
// picture wraps between its parts and between the size and its count of bytes, never inside a
// part: every part is shown whole.
TEST_F(PreviewPaneTest, TheInformationLineOfANarrowPaneShowsEveryPartWhole) {
    test::TestWindow narrow{SizeF{140, 480}};
    PreviewPane* slim = narrow.SetRoot(std::make_unique<PreviewPane>());
    slim->Loader().SetPosting([this](std::function<void()> t) { pool.push_back(std::move(t)); },
                              [this](std::function<void()> t) { ui.push_back(std::move(t)); });
    FileSource picture(L"holiday.png", kPng, 60000000);
    slim->SetSource(&picture);
    ASSERT_TRUE(slim->ImageDecoded());
    narrow.core.Layout();
    Label& info = *slim->Info();
    ASSERT_TRUE(info.visible);
    const std::wstring text = info.Text().Resolve();
    EXPECT_NE(text.find(L"57.2\u00A0MB"), std::wstring::npos);
    EXPECT_NE(text.find(L"60,000,000\u00A0bytes"), std::wstring::npos);
    // The line breaks only at plain blanks; each run between them must fit the pane on its own.
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t blank = std::min(text.find(L' ', start), text.size());
        const std::wstring run = text.substr(start, blank - start);
        EXPECT_LE(MeasureText(run, TextSpec{info.Spec().style}, kUnbounded).width, info.bounds.width + 0.5f)
            << "wider than the pane: " << std::string(run.begin(), run.end());
        start = blank + 1;
    }
    slim->SetSource(nullptr);
}

}  // namespace
}  // namespace velmora::ui
