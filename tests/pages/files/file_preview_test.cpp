// The preview of found files: how much of a file is read up front, what bad sectors and read
// errors do to it, how later bytes arrive in chunks (newest request first, at most 8 waiting,
// 256 kept), and how the page's preview follows the selection and explains what it cannot show.
#include "pages/files/file_preview.h"
#include "pages/files/file_texts.h"

#include <gtest/gtest.h>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "recovery_test_support.h"
#include "support/pages/dialog_host.h"
#include "support/pages/pump_ui.h"
#include "ui/widgets/hex_view.h"

namespace velmora::pages::files {
namespace {

using test::files::ManualScheduler;
using test::files::MemoryIndex;
using test::files::PatternBytes;
using test::files::SteeredRange;
namespace Hint = engine::index::EntryHint;

// Tests the preview at three levels: LoadPreviewData called directly, AsyncPreview on top of an
// already loaded head (ChunkRig), and FilePreview driving a pane from the selected row (PaneRig).
// Files live in an in-memory index whose ranges inject bad sectors and errors. A manual scheduler
// holds back both the reads and their completions, so a test can look at the state between
// request, read and delivery; nothing moves until it runs the queues. The last test does the same
// through the real worker pool. Chunks are 64 KiB and numbered from the start of the file, so
// chunk 16 is the first one past a 1 MiB head.
constexpr std::uint64_t kPreviewMiB = 1024 * 1024;

TEST(FilePreviewTest, HeadSizeBadSectorsAndReadErrors) {
    MemoryIndex m;
    // The fields head and badSectors are the expected results; the others describe the file to
    // build.
    struct Case {
        const char* what;
        std::wstring name;
        std::uint64_t size;
        std::vector<SteeredRange> ranges;
        std::uint64_t head;
        std::uint32_t badSectors;
    };
    // The third number of a range is how many sectors the reader reports as zero-filled, the
    // fourth an error code. In the log.txt row 6144 bytes are 12 sectors of 512, and the head
    // keeps its full length. A count of 0 with an error makes the read fail instead: big.jpg is a
    // picture and would be read whole, but the error at 1 MiB + 10 loses the piece it falls in, so
    // just the first 1 MiB remains.
    const Case cases[] = {
        {"3 MiB text: 1 MiB head", L"notes.txt", 3 * kPreviewMiB, {}, kPreviewMiB, 0},
        {"10 MiB picture: read whole", L"photo.jpg", 10 * kPreviewMiB, {}, 10 * kPreviewMiB, 0},
        {"empty file", L"empty.txt", 0, {}, 0, 0},
        {"12 zero-filled sectors in the head", L"log.txt", 200000, {{4096, 6144, 12, 23}}, 200000, 12},
        {"hard error in the second piece cuts the head", L"big.jpg", 3 * kPreviewMiB, {{kPreviewMiB + 10, 1, 0, 23}}, kPreviewMiB, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t entry = m.AddFile(c.name, PatternBytes(c.size, 3), engine::index::kRootEntry, 0, c.ranges);
        const PreviewData data = LoadPreviewData(*m.index, entry, nullptr);
        // Holds for the empty and the damaged files too: a short head or zero-filled sectors do
        // not make a file unreadable.
        EXPECT_TRUE(data.readable);
        EXPECT_FALSE(data.cancelled);
        // The size stays that of the whole file even when the head is shorter, since later reads
        // need to know where the file ends.
        EXPECT_EQ(data.size, c.size);
        EXPECT_EQ(data.bytes.size(), c.head);
        EXPECT_EQ(data.badSectors, c.badSectors);
        EXPECT_EQ(data.name, c.name);
    }
    // Has a size of 4096 but no data behind it, so the load must report it as unreadable rather
    // than as an empty file.
    const std::uint32_t gone = m.AddFile(L"gone.txt", {}, engine::index::kRootEntry, 0, {}, false, 4096);
    EXPECT_FALSE(LoadPreviewData(*m.index, gone, nullptr).readable);
    EXPECT_FALSE(LoadPreviewData(*m.index, engine::index::kRootEntry, nullptr).readable);  // a folder
    core::CancelToken cancel;
    // Cancelled before the load starts, so the result must say so and carry no bytes at all.
    cancel.Cancel();
    const std::uint32_t big = m.AddFile(L"a.txt", PatternBytes(kPreviewMiB, 1));
    const PreviewData stopped = LoadPreviewData(*m.index, big, &cancel);
    EXPECT_TRUE(stopped.cancelled);
    EXPECT_TRUE(stopped.bytes.empty());
}

// Loads the head at once in the constructor, without the scheduler, so the first task a test finds
// queued is a chunk request. The callback captures this, so a rig must stay where it was built.
// The preview is declared last and is therefore destroyed before the index, scheduler and counter
// it uses.
struct ChunkRig {
    ChunkRig(std::uint64_t size, std::vector<SteeredRange> ranges = {}) {
        entry = m.AddFile(L"data.bin", PatternBytes(size, 9), engine::index::kRootEntry, 0, std::move(ranges));
        // The same size and seed as the file's content, kept as the reference that bytes read back
        // are compared with.
        bytes = PatternBytes(size, 9);
        preview = std::make_unique<AsyncPreview>(m.index, LoadPreviewData(*m.index, entry, nullptr),
                                                 [this] { ++chunkCalls; }, scheduler.Make());
    }
    std::uint64_t ReadAt(std::uint64_t offset, std::uint64_t length, std::vector<std::uint8_t>& out) {
        // Overwrites what an earlier call left in the shared buffer, so old bytes cannot pass for
        // bytes read now.
        out.assign(static_cast<std::size_t>(length), 0xEE);
        return preview->Read(offset, out.data(), length);
    }
    MemoryIndex m;
    ManualScheduler scheduler;
    std::uint32_t entry = 0;
    std::vector<std::uint8_t> bytes;
    int chunkCalls = 0;
    std::unique_ptr<AsyncPreview> preview;
};

TEST(FilePreviewTest, LaterBytesArriveInChunksOnDemand) {
    ChunkRig rig(3 * kPreviewMiB);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(rig.ReadAt(0, 4096, out), 4096u);  // from the head, nothing requested
    EXPECT_TRUE(rig.scheduler.work.empty());
    // 2.5 MiB, well past the 1 MiB head, so the bytes must come from a chunk.
    const std::uint64_t at = 5 * kPreviewMiB / 2;
    // A read never waits: it returns the bytes at hand, here none, and queues the chunk that is
    // lacking.
    EXPECT_EQ(rig.ReadAt(at, 64, out), 0u);
    ASSERT_EQ(rig.scheduler.work.size(), 1u);
    EXPECT_TRUE(rig.preview->ReadInFlight());
    EXPECT_EQ(rig.ReadAt(at, 64, out), 0u);  // asked again: no second read
    EXPECT_EQ(rig.scheduler.work.size(), 1u);
    rig.scheduler.RunAll();
    // 2.5 MiB / 64 KiB = 40.
    EXPECT_TRUE(rig.preview->HasChunk(40));
    EXPECT_EQ(rig.chunkCalls, 1);
    ASSERT_EQ(rig.ReadAt(at, 64, out), 64u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), rig.bytes.begin() + static_cast<std::ptrdiff_t>(at)));
    // A read that spans the head's end and a stored chunk comes through whole.
    EXPECT_EQ(rig.ReadAt(kPreviewMiB - 8, 16, out), 8u);
    // The 8 bytes returned were the tail of the head. The other 8 lie at the start of chunk 16,
    // which the short read requested, so the same read is whole once that chunk is in.
    rig.scheduler.RunAll();
    ASSERT_EQ(rig.ReadAt(kPreviewMiB - 8, 16, out), 16u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), rig.bytes.begin() + static_cast<std::ptrdiff_t>(kPreviewMiB - 8)));
    EXPECT_EQ(rig.ReadAt(3 * kPreviewMiB, 4, out), 0u);  // past the end: nothing asked
    EXPECT_TRUE(rig.scheduler.work.empty());
}

TEST(FilePreviewTest, OnlyTheEightNewestRequestsWaitAndTheNewestIsReadFirst) {
    ChunkRig rig(4 * kPreviewMiB);
    std::vector<std::uint8_t> out;
    rig.ReadAt(16 * kPreviewChunk, 1, out);  // chunk 16 goes to the worker at once
    // Ten requests while chunk 16 is being read: the waiting list takes 8, so 20 and 21, the
    // oldest, drop out. Chunk 16 is with the worker and no longer counts as waiting.
    for (std::uint64_t n = 20; n < 30; ++n) rig.ReadAt(n * kPreviewChunk, 1, out);
    const std::deque<std::uint64_t> expected = {22, 23, 24, 25, 26, 27, 28, 29};
    EXPECT_EQ(rig.preview->Pending(), expected);
    // RunWork does the read and RunUi delivers its completion; it is the completion that stores
    // the chunk and starts the next request.
    rig.scheduler.RunWork();
    rig.scheduler.RunUi();  // 16 stored, then the newest (29) is started
    EXPECT_TRUE(rig.preview->HasChunk(16));
    rig.scheduler.RunWork();
    rig.scheduler.RunUi();
    EXPECT_TRUE(rig.preview->HasChunk(29));
    // The list is served from its newest end, so 22, the oldest still waiting, has not been read
    // yet.
    EXPECT_FALSE(rig.preview->HasChunk(22));
}

TEST(FilePreviewTest, TheOldestChunkLeavesAfter256AndAFailedChunkIsNotAskedAgain) {
    // The file has exactly 257 chunks after its head, one more than are kept.
    ChunkRig rig(kPreviewMiB + 257 * kPreviewChunk, {{kPreviewMiB + 300 * kPreviewChunk, 1, 0, 0}});
    std::vector<std::uint8_t> out;
    // 1 MiB / 64 KiB = 16, the first chunk that the head does not cover.
    const std::uint64_t first = kPreviewMiB / kPreviewChunk;
    for (std::uint64_t n = first; n < first + 257; ++n) {
        rig.ReadAt(n * kPreviewChunk, 1, out);
        // Each chunk is finished before the next is asked for; otherwise the limit of 8 waiting
        // requests would drop some and the count would never reach 256.
        rig.scheduler.RunAll();
    }
    EXPECT_EQ(rig.preview->ChunkCount(), 256u);
    // Chunks 16 to 272 were stored in turn, so storing 272 pushed out 16.
    EXPECT_FALSE(rig.preview->HasChunk(first));
    EXPECT_TRUE(rig.preview->HasChunk(first + 256));

    // The error sits on the first byte of chunk 17, so that chunk fails while the head loads
    // normally.
    ChunkRig bad(2 * kPreviewMiB, {{kPreviewMiB + kPreviewChunk, 1, 0, 23}});
    bad.ReadAt(kPreviewMiB + kPreviewChunk, 1, out);
    bad.scheduler.RunAll();
    EXPECT_TRUE(bad.preview->Failed(first + 1));
    // A failed chunk gives no bytes and queues no new read; without that memory each repaint over
    // a bad spot would read it again.
    EXPECT_EQ(bad.ReadAt(kPreviewMiB + kPreviewChunk, 1, out), 0u);
    EXPECT_TRUE(bad.scheduler.work.empty());
}

TEST(FilePreviewTest, AChunkReadOutlivingItsPreviewChangesNothing) {
    ChunkRig rig(2 * kPreviewMiB);
    std::vector<std::uint8_t> out;
    rig.ReadAt(kPreviewMiB + 5, 1, out);
    // The chunk's task is queued but has not run when its preview goes away.
    rig.preview.reset();
    rig.scheduler.RunAll();  // the task reads nothing and its completion does nothing
    EXPECT_EQ(rig.chunkCalls, 0);
    EXPECT_EQ(rig.m.opener->opens, 1);  // the head only
}

// The pane belongs to the page in host and is not deleted here. The index is handed over before
// any test file exists: tests add files to it afterwards and select them by entry.
struct PaneRig {
    PaneRig() {
        pane = ui::Add<ui::PreviewPane>(host.page, ui::ChildLayout::Flex(1));
        preview = std::make_unique<FilePreview>(pane, scheduler.Make());
        preview->onNote = [this](const std::wstring& note) { notes.push_back(note); };
        preview->SetIndex(m.index);
        notes.clear();
    }
    test::DialogHost host;
    MemoryIndex m;
    ManualScheduler scheduler;
    ui::PreviewPane* pane = nullptr;
    std::unique_ptr<FilePreview> preview;
    std::vector<std::wstring> notes;
};

TEST(FilePreviewTest, TheSelectionStartsOneReadAndOnlyTheLastOneIsShown) {
    PaneRig rig;
    const std::uint32_t a = rig.m.AddFile(L"a.txt", PatternBytes(5000, 1));
    const std::uint32_t b = rig.m.AddFile(L"b.txt", PatternBytes(6000, 2));
    // Rows are numbered one above their entry, so entry a is selected as node a + 1.
    rig.preview->SelectNode(a + 1);
    rig.preview->SelectNode(a + 1);  // the same row again starts nothing
    EXPECT_EQ(rig.scheduler.work.size(), 1u);
    // The read of a.txt has not run yet. When the queues run, its result must not replace or
    // outlast that of b.txt, whatever order they finish in.
    rig.preview->SelectNode(b + 1);
    rig.scheduler.RunAll();
    ASSERT_NE(rig.preview->Source(), nullptr);
    EXPECT_EQ(rig.preview->Source()->Name(), L"b.txt");
    EXPECT_EQ(rig.preview->Source()->Size(), 6000u);

    // A folder or a type-group row clears the preview and reads nothing.
    rig.preview->SelectNode(engine::index::kRootEntry + 1);
    EXPECT_EQ(rig.preview->Source(), nullptr);
    // 2^40 does not fit a 32-bit entry number, and cutting it down would turn it into 0. Such a
    // row must therefore count as no entry.
    rig.preview->SelectNode(1ull << 40);
    EXPECT_EQ(rig.preview->SelectedEntry(), engine::index::kNoEntry);
    EXPECT_TRUE(rig.scheduler.work.empty());
}

TEST(FilePreviewTest, WhatCannotBeShownIsExplained) {
    PaneRig rig;
    // The field reads tells whether selecting the file queues a read, shown whether a source is
    // there to display afterwards.
    struct Case {
        const char* what;
        std::uint16_t hints;
        bool withData;
        std::vector<SteeredRange> ranges;
        std::wstring note;
        bool reads;
        bool shown;
        bool liveIncomplete = false;  // a live file its file system lost part of, whose hint says so
    };
    // Encrypted and protected files have data here, yet their hints alone rule the preview out and
    // no read starts. The file without data has no hint, so just the read can find that out. The
    // 12 in the bad sectors note is the count given by the range, not worked out from its length
    // of 512.
    const Case cases[] = {
        {"encrypted", Hint::kEncrypted, true, {}, app::Tr("files.preview.encrypted"), false, false},
        {"password protected", Hint::kProtectedByFormat, true, {}, app::Tr("files.preview.protected"), false, false},
        {"name only", Hint::kNameOnly, false, {}, L"", false, false},
        {"no data", 0, false, {}, app::Tr("files.preview.unavailable"), true, false},
        {"bad sectors", 0, true, {{0, 512, 12, 23}},
         app::TrFormat("files.preview.bad_sectors", {app::FormatCount(12)}), true, true},
        // Zeros its reader made up where the data could not be found: counted as zero-filled
        // sectors, and named for what they are.
        {"data not found", 0, true, {{512, 1024, 2, 0, true}}, app::Tr("files.preview.missing_data"), true, true},
        // Its hint, beside the note below the list, says already that part of it is missing: the
        // note only says how the preview shows it.
        {"data its file system lost", 0, true, {{512, 1024, 2, 0, true}}, app::Tr("files.preview.missing_shown"),
         true, true, true},
    };
    // One rig serves all cases, so each selection must also replace the previous note: the empty
    // note of the name-only file shows that the one about password protection is gone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t entry =
            c.liveIncomplete
                ? rig.m.AddIncompleteLiveFile(L"x.txt", PatternBytes(4096, 5), c.ranges)
                : rig.m.AddFile(L"x.txt", PatternBytes(4096, 5), engine::index::kRootEntry, c.hints, c.ranges, c.withData);
        if (c.liveIncomplete) {
            const std::vector<std::wstring> hints = FileHintText(*rig.m.index, rig.m.index->Entry(entry));
            ASSERT_EQ(hints, std::vector<std::wstring>{app::Tr("files.hint.incomplete")});
        }
        rig.preview->SelectNode(entry + 1);
        // Checked before the queues run, because RunAll empties them.
        EXPECT_EQ(!rig.scheduler.work.empty(), c.reads);
        rig.scheduler.RunAll();
        EXPECT_EQ(rig.preview->Note(), c.note);
        EXPECT_EQ(rig.preview->Source() != nullptr, c.shown);
    }
}

// The page's own scheduler: the worker pool and the UI dispatcher.
TEST(FilePreviewTest, ThroughTheWorkerPoolAndTheDispatcher) {
    test::DialogHost host;
    MemoryIndex m;
    const std::uint32_t entry = m.AddFile(L"readme.txt", PatternBytes(3 * kPreviewMiB, 4));
    auto* pane = ui::Add<ui::PreviewPane>(host.page, ui::ChildLayout::Flex(1));
    // Without a scheduler argument the preview uses the page's own.
    FilePreview preview(pane);
    preview.SetIndex(m.index);
    preview.SelectNode(entry + 1);
    // The head arrives through the dispatcher, so the test keeps draining it until the source
    // appears. An ASSERT, because the lines below dereference the source.
    ASSERT_TRUE(test::DrainUntil([&] { host.Drain(); }, [&] { return preview.Source() != nullptr; }));
    std::vector<std::uint8_t> out(16);
    // 2 MiB lies past the head: this read returns nothing and requests chunk 32 (2 MiB / 64 KiB),
    // which the next line waits for.
    EXPECT_EQ(preview.Source()->Read(2 * kPreviewMiB, out.data(), out.size()), 0u);
    ASSERT_TRUE(test::DrainUntil([&] { host.Drain(); }, [&] { return preview.Source()->HasChunk(32); }));
    EXPECT_EQ(preview.Source()->Read(2 * kPreviewMiB, out.data(), out.size()), 16u);
}

}  // namespace
}  // namespace velmora::pages::files
