// The files page's demo states natively: each stages its made-up catalogue, draws what it is for
// (the scan under way, the camera card's results, the carved finds by type) without layout
// faults, previews its picture at once, keeps its own formats across a language change and
// ignores a source chosen later. The demo opener serves zeros for every entry without content.
#include "pages/files/files_demo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "engine/recover/byte_source.h"
#include "pages/partitions/partitions_demo.h"
#include "platform/unicode/utf.h"
#include "shell/source_hub.h"
#include "support/fixtures.h"
#include "support/format_probe.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"
#include "support/ui/widget_board.h"
#include "ui/widgets/preview_image.h"

namespace velmora::pages::files {
namespace files_demo_test {

using engine::index::EntryInfo;
using engine::index::FileIndex;

// Reads the size of the JPEG it is given from its frame header, as a real decoder would, and
// counts the decodes.
class JpegSizeDecoder : public ui::PreviewImageBackend {
public:
    bool Decode(const std::uint8_t* bytes, std::size_t count, ui::DecodedImage& out) override {
        if (ui::SniffImageFormat(bytes, count) != ui::ImageFormat::Jpeg) return false;
        // Starts behind the two-byte start marker and looks for FF C0, the baseline frame header.
        // Stopping nine bytes before the end keeps the reads below inside the buffer.
        std::size_t frame = 2;
        while (frame + 9 < count && !(bytes[frame] == 0xFF && bytes[frame + 1] == 0xC0)) ++frame;
        if (frame + 9 >= count) return false;
        // Counted only once a frame header was found, so rejected input leaves the number alone.
        ++decodes;
        // Behind the marker come two bytes of length and one of sample precision, then height and
        // width, high byte first. A width stored as 02 80 gives 2 * 256 + 128 = 640.
        out.height = out.storedHeight = static_cast<std::uint32_t>(bytes[frame + 5] << 8 | bytes[frame + 6]);
        out.width = out.storedWidth = static_cast<std::uint32_t>(bytes[frame + 7] << 8 | bytes[frame + 8]);
        // Four bytes a pixel: 640 by 427 takes 1,093,120 bytes. Widening the first factor makes
        // the whole product run in std::size_t.
        out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0x80);
        out.formatName = L"JPEG";
        return true;
    }
    // The bitmap draws nothing, so a shown picture leaves no trace in the recorded drawing. The
    // tests judge it by ImageDecoded and by the decode count instead.
    std::unique_ptr<ui::PreviewBitmap> CreateBitmap(const ui::DecodedImage&) override {
        class Bitmap : public ui::PreviewBitmap {
            void Draw(ui::RenderContext&, const ui::RectF&) override {}
        };
        return std::make_unique<Bitmap>();
    }
    int decodes = 0;
};

// Returns the first entry with exactly this name, or kNoEntry, in an order set by the index. Names
// used with it should therefore occur once in a catalogue.
std::uint32_t Find(const FileIndex& index, const std::wstring& name) {
    for (std::uint32_t i = 0; i < index.EntryCount(); ++i) {
        if (index.Entry(i).name == name) return i;
    }
    return engine::index::kNoEntry;
}

// Holds the whole source in memory, which suits the few entries compared in full. The loop over
// all entries further down reads a single byte of each instead.
std::vector<std::uint8_t> ReadAll(engine::recover::ByteSource& source) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(source.Size()));
    (void)source.ReadAt(0, bytes.data(), bytes.size());
    return bytes;
}

// Checks the catalogues alone, without page or window. Data is reached the way the entry describes
// it: openerId picks the opener, and key tells that opener which content to open.
TEST(FilesDemoData, EntriesCarryTheirDataHintsAndPlaces) {
    ASSERT_TRUE(app::SetLanguage(L"en"));
    const std::optional<FilesDemoState> results = MakeFilesDemo("files-results");
    ASSERT_TRUE(results);
    const FileIndex& index = *results->index;
    EXPECT_EQ(index.RootName(), L"Lost files");

    // The selected picture holds the sample landscape as the JPEG its name says, and as much as
    // the list says it holds: behind the picture, a camera's larger second picture, listed in the
    // first one's picture index, so that the carving module reads the file whole to its end. Any
    // other entry reads as zeros, as long as the list says, and has no extents.
    const EntryInfo picture = index.Entry(results->selectedEntry);
    EXPECT_EQ(picture.name, L"IMG_2041.JPG");
    // The opened source is a temporary that lives until the end of this statement, long enough for
    // ReadAll to copy its bytes out.
    const std::vector<std::uint8_t> jpeg = ReadAll(*index.Opener(picture.openerId)->Open(picture.key));
    EXPECT_EQ(jpeg.size(), picture.size);
    EXPECT_EQ(ui::SniffImageFormat(jpeg.data(), jpeg.size()), ui::ImageFormat::Jpeg);
    const engine::carve::IFormatModule* jpegModule = test::ModuleNamed("jpg");
    ASSERT_NE(jpegModule, nullptr);
    const test::ParseOutcome parsed = test::ParseWhole(*jpegModule, jpeg);
    EXPECT_TRUE(parsed.header);
    EXPECT_EQ(parsed.result, engine::carve::FeedResult::kComplete);
    EXPECT_EQ(parsed.length, jpeg.size());
    const EntryInfo other = index.Entry(Find(index, L"Budget 2026.xlsx"));
    // Pins the length together with the content: one byte more or less fails as well as a byte
    // that is not zero.
    EXPECT_EQ(ReadAll(*index.Opener(other.openerId)->Open(other.key)), std::vector<std::uint8_t>(48230, 0));
    EXPECT_TRUE(index.Opener(other.openerId)->Extents(other.key).empty());

    const EntryInfo nameOnly = index.Entry(Find(index, L"IMG_2045A.JPG"));
    EXPECT_EQ(nameOnly.size, 0u);
    // Tests the whole flag field for equality, so the entry may carry no second hint beside this
    // one.
    EXPECT_EQ(nameOnly.hintFlags, engine::index::EntryHint::kNameOnly);
    EXPECT_EQ(index.Entry(Find(index, L"_eport Q3.docx")).hintFlags, engine::index::EntryHint::kFirstCharReplaced);
    const std::uint32_t camera = Find(index, L"100CANON");
    // A parent is the index of another entry, which is why it can be compared with what Find
    // returned for the folder.
    EXPECT_EQ(index.Entry(Find(index, L"IMG_2043.JPG")).parent, camera);
    for (const wchar_t* lost : {L"DSC_0187.JPG", L"Presentation.pptx"}) {
        const EntryInfo entry = index.Entry(Find(index, lost));
        EXPECT_EQ(entry.parent, engine::index::kRootEntry);
        EXPECT_EQ(entry.modified, DemoFileTime(2026, 7, 2, 18, 20));
    }
    EXPECT_EQ(index.Entry(Find(index, L"Presentation.pptx")).key, 901u);

    // A carved picture rejoined from three runs: even pieces, 64 KiB apart.
    const std::optional<FilesDemoState> types = MakeFilesDemo("files-types");
    ASSERT_TRUE(types);
    const EntryInfo png = types->index->Entry(Find(*types->index, L"png_000060200000.png"));
    const std::vector<engine::index::EntryExtent> runs = types->index->Opener(png.openerId)->Extents(png.key);
    // Fatal, because the lines below index into the runs.
    ASSERT_EQ(runs.size(), 3u);
    for (const auto& run : runs) EXPECT_EQ(run.length, 213404u);
    EXPECT_EQ(runs[0].deviceOffset, png.key);
    // The second run starts 213,404 + 65,536 = 278,940 bytes behind the first: its length, then
    // the gap.
    EXPECT_EQ(runs[1].deviceOffset, runs[0].deviceOffset + runs[0].length + 65536);
    const EntryInfo first = types->index->Entry(types->selectedEntry);
    // 5,340,211 bytes fill 81 blocks of 65,536 and part of another, so 82 are taken: 5,373,952, or
    // 0x520000. The selected picture starts that far behind 0x1A2000.
    EXPECT_EQ(first.key, 0x1A2000u + 0x520000u);  // 5,340,211 bytes rounded up to 64 KiB
    EXPECT_EQ(first.state, engine::index::EntryState::kCarved);
    const std::vector<std::uint8_t> carved = ReadAll(*types->index->Opener(first.openerId)->Open(first.key));
    EXPECT_EQ(ui::SniffImageFormat(carved.data(), carved.size()), ui::ImageFormat::Jpeg);
    const test::ParseOutcome carvedParse = test::ParseWhole(*jpegModule, carved);
    EXPECT_EQ(carvedParse.result, engine::carve::FeedResult::kComplete);
    EXPECT_EQ(carvedParse.length, first.size);

    // Whatever a user selects reads as long as the list says, without the demo holding it.
    for (const std::string scenario :
         {"files-scan", "files-results", "files-types", "files-notices", "files-refused", "files-already-run"}) {
        const std::optional<FilesDemoState> demo = MakeFilesDemo(scenario);
        ASSERT_TRUE(demo);
        // Starts at 2, so entries 0 and 1 are never opened. Folders are skipped too, as they have
        // no content to read.
        for (std::uint32_t i = 2; i < demo->index->EntryCount(); ++i) {
            const EntryInfo entry = demo->index->Entry(i);
            if (entry.folder != 0) continue;
            engine::index::IEntryOpener* opener = demo->index->Opener(entry.openerId);
            ASSERT_NE(opener, nullptr) << scenario << " " << platform::WideToUtf8(entry.name);
            const std::unique_ptr<engine::recover::ByteSource> source = opener->Open(entry.key);
            ASSERT_NE(source, nullptr);
            EXPECT_EQ(source->Size(), entry.size) << scenario << " " << platform::WideToUtf8(entry.name);
            // Any value but zero will do: a read that reports success without writing the byte is
            // then caught below.
            std::uint8_t last = 0xAA;
            // An empty entry has no last byte, and size - 1 would not be a position in it.
            if (entry.size > 0) {
                // Reading at the very end shows that the source really reaches its stated size, at
                // the cost of one byte however large the entry is.
                EXPECT_EQ(source->ReadAt(entry.size - 1, &last, 1).status, 0u);
                EXPECT_EQ(last, 0u);
            }
        }
    }

    // Counts steps of 100 nanoseconds from the start of 1601: 13,435,623,000 seconds times ten
    // million, with no shift for a time zone.
    EXPECT_EQ(DemoFileTime(2026, 10, 4, 21, 30), 134356230000000000ULL);
    // A day that does not exist gives 0 and does not roll over into March.
    EXPECT_EQ(DemoFileTime(2026, 2, 30, 12, 0), 0u);
    EXPECT_EQ(DemoFormatInfo(9).name, L"QuickTime (MOV)");
    // The demo has nine formats, so 9 is the last id with a name and 10 gives an empty record.
    EXPECT_EQ(DemoFormatInfo(10), FormatInfo{});
    EXPECT_FALSE(MakeFilesDemo("files"));
}

// Puts a real page into a test window, with the process-wide services set to a known state and put
// back afterwards. The dispatcher gets a wake function that does nothing, so the tests call OnWake
// themselves where delivery matters.
class FilesDemoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(app::SetLanguage(L"en"));
        ui::SetPreviewImageBackend(&decoder);
        app::UiDispatcher::Instance().StartWith([] { return true; }, [](bool) {});
        // The hub is shared by the whole process; a source left by another test would reach the
        // page on OnShow.
        app::SourceHub::Get().SetSource(nullptr);
        FilesPageServices services;
        services.runner = &pool;
        services.sessionsFolder = scratch.Wide(L"sessions");
        // The window takes ownership and page is only borrowed. It must not be used once TearDown
        // has replaced the root.
        page = window.SetRoot(std::make_unique<FilesPage>(std::move(services)));
        page->OnShow();
        window.core.Layout();
    }
    void TearDown() override {
        // The order matters: the page stops while its runner still exists, then leaves the window,
        // and only then does the pool end. The last OnWake comes after the pool, when no task can
        // post any more, and before the dispatcher closes.
        page->Shutdown();
        window.SetRoot(std::unique_ptr<ui::Widget>());
        pool.Shutdown();
        app::UiDispatcher::Instance().OnWake();
        app::UiDispatcher::Instance().Shutdown();
        app::SourceHub::Get().SetSource(nullptr);
        // The backend is a pointer to a member of this fixture, so it must be withdrawn before the
        // fixture is destroyed.
        ui::SetPreviewImageBackend(nullptr);
        (void)app::SetLanguage(L"en");
    }

    // Paints the window anew at each call and keeps the text calls in drawing order.
    std::vector<std::wstring> DrawnTexts() {
        std::vector<std::wstring> texts;
        for (const test::DrawCall& call : window.Paint().Find(test::DrawCall::Op::Text)) texts.push_back(call.text);
        return texts;
    }

    // Members are destroyed in reverse order, so decoder, pool and text engine, declared before
    // the window, outlive it.
    JpegSizeDecoder decoder;
    app::TaskRunner pool{1};
    test::FixedTextEngine text;
    test::TestWindow window{{880, 720}};
    test::ScratchDir scratch;
    FilesPage* page = nullptr;
};

struct DemoCase {
    const char* name;
    std::vector<std::wstring> texts;  // each drawn, as a whole text or within one
    PageState state;
    // True where the state opens with a preview; the test then expects exactly one decode, and
    // otherwise none.
    bool picture;
};

class FilesDemoStateTest : public FilesDemoTest, public ::testing::WithParamInterface<DemoCase> {};

// Loads one state, checks its first painting, then offers the page a new source and checks that
// nothing moved.
TEST_P(FilesDemoStateTest, DrawsWhatItIsForAndKeepsItsCatalogue) {
    const DemoCase& c = GetParam();
    ASSERT_TRUE(page->LoadDemo(c.name, window.core));
    window.core.Layout();
    EXPECT_TRUE(page->demo);
    EXPECT_EQ(page->state, c.state);
    const std::vector<std::wstring> drawn = DrawnTexts();
    for (const std::wstring& t : c.texts) {
        // A part of a drawn text is enough, so an expected text can stop before a detail it does
        // not pin, as "(5,340,211" does.
        const bool found = std::any_of(drawn.begin(), drawn.end(),
                                       [&](const std::wstring& d) { return d.find(t) != std::wstring::npos; });
        std::string all;
        for (const std::wstring& d : drawn) all += platform::WideToUtf8(d) + " | ";
        EXPECT_TRUE(found) << platform::WideToUtf8(t) << " not among: " << all;
    }
    const std::vector<std::string> faults = test::LayoutFaults(*page);
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    // The picture was decoded before the first paint, on this thread.
    EXPECT_EQ(page->previewPane->ImageDecoded(), c.picture);
    // Taken after layout and painting, so a second decode during either would show up here.
    EXPECT_EQ(decoder.decodes, c.picture ? 1 : 0);
    EXPECT_FALSE(page->startButton->enabled);
    EXPECT_FALSE(page->recoverButton->enabled);
    // It runs nothing, even where it shows a scan running: closing the window asks nothing.
    EXPECT_FALSE(page->IsBusy());

    // A source chosen later changes nothing: neither the catalogue nor the name.
    const auto shown = page->index;
    const std::wstring name = page->sourceButton->Label().Resolve();
    // Tries both ways a source could reach the page, the hub's notice delivered by OnWake and the
    // look at the hub in OnShow.
    app::SourceHub::Get().SetSource(partitions::MakePartitionsDemo().device);
    app::UiDispatcher::Instance().OnWake();
    page->OnShow();
    EXPECT_EQ(page->index, shown);
    EXPECT_EQ(page->source, nullptr);
    EXPECT_EQ(page->sourceButton->Label().Resolve(), name);
}

// Has a row for each scenario opened in the data test above; a new one belongs in both lists. A
// running scan does not rule out a preview: "files-notices" shows both.
INSTANTIATE_TEST_SUITE_P(
    States, FilesDemoStateTest,
    ::testing::Values(DemoCase{"files-scan",
                               {L"WD Elements 25A3 (disk, ", L"Partition 1 (NTFS, Backup)", L"backup-2026-09.vhdx",
                                L"Searching by signatures", L"12,408 files found", L"All formats (9)"},
                               PageState::Scanning,
                               false},
                      DemoCase{"files-results",
                               {L"SanDisk Ultra USB 3.0 (disk, ", L"IMG_2041.JPG", L"Partially overwritten", L"Budget 2026.xlsx",
                                L"JPEG \u00B7 640\u00A0\u00D7\u00A0427", L"(4,404,019", L"4 files selected"},
                               PageState::Idle,
                               true},
                      DemoCase{"files-types",
                               {L"Kingston Canvas Go! SD (disk, ", L"Pictures (12)", L"JPEG (.jpg) (9)", L"IMG_20260912_143005.jpg",
                                L"Reassembled", L"JPEG \u00B7 640\u00A0\u00D7\u00A0427", L"(5,340,211",
                                L"All formats (9)", L"1 file selected"},
                               PageState::Idle,
                               true},
                      DemoCase{"files-notices",
                               {L"A scan is waiting",
                                L"Quick scan of NTFS Backup starts once the work under way on this page has ended.",
                                L"Incomplete", L"May be cut", L"Lease 2026.pdf",
                                L"Part of its data is missing from the file system; what is there is recovered, at the "
                                L"size shown.  \u00B7  In the preview, the missing part is shown as zeros.",
                                L"Searching by signatures"},
                               PageState::Scanning,
                               true},
                      DemoCase{"files-refused",
                               {L"The scan asked for was not started",
                                L"Quick scan of NTFS Backup would replace the results kept for this source "
                                L"(Full scan).",
                                L"NTFS Backup (partition, 931", L"Incomplete", L"May be cut", L"Lease 2026.pdf",
                                L"Part of its data is missing from the file system; what is there is recovered, at the "
                                L"size shown.  \u00B7  In the preview, the missing part is shown as zeros."},
                               PageState::Idle,
                               true},
                      DemoCase{"files-already-run",
                               {L"The scan asked for has already run",
                                L"Quick scan of FAT32 EOS_DIGITAL has run to its end, and its results are shown below. "
                                L"To scan it anew, press \u201CScan again\u201D.",
                                L"FAT32 EOS_DIGITAL (partition, ", L"IMG_2041.JPG", L"4 files selected"},
                               PageState::Idle,
                               true}),
    [](const ::testing::TestParamInfo<DemoCase>& info) {
        // GoogleTest accepts only letters, digits and underscores here, so "files-already-run"
        // becomes "files_already_run".
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// A name must match exactly: a capital letter, a trailing blank or the bare page name is refused.
// The page must still be without a catalogue after all six attempts.
TEST_F(FilesDemoTest, UnknownNamesChangeNothing) {
    for (const char* name : {"", "files", "Files-scan", "files-scan ", "home", "source-picker"}) {
        EXPECT_FALSE(page->LoadDemo(name, window.core)) << name;
    }
    EXPECT_FALSE(page->demo);
    EXPECT_FALSE(page->index);
}

// The chooser of a demo lists the demo's nine formats; a language change must not put the
// registry's list back under the demo's catalogue.
TEST_F(FilesDemoTest, TheDemoFormatsOutliveALanguageChange) {
    ASSERT_TRUE(page->LoadDemo("files-types", window.core));
    ASSERT_TRUE(app::SetLanguage(L"de"));
    // SetLanguage changes the texts; this call tells the widgets, and it is the moment at which
    // the page could refill its format list.
    window.core.OnLanguageChanged();
    // The expected label is built after the switch, so it is German and counts nine. The
    // registry's own list would give a different count.
    EXPECT_EQ(page->formatsButton->Label().Resolve(), app::TrFormat("files.formats.all", {app::FormatCount(9)}));
    // The root's name has to follow the language too, although the catalogue was made while
    // English was set.
    EXPECT_EQ(page->index->RootName(), app::Tr("files.lost"));
}

}  // namespace files_demo_test
}  // namespace velmora::pages::files
