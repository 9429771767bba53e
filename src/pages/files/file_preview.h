#pragma once
// Previewing a found file: the start of its data is read on a worker into a PreviewData (the
// whole file, up to 64 MiB, for a picture so that the decoder sees all of it; 1 MiB otherwise),
// and an AsyncPreview serves those bytes to the preview pane and its hex view at once, fetching
// later parts of the file in 64 KiB chunks on demand: one read at a time, newest request first,
// at most 8 waiting and 256 chunks (16 MiB) kept. FilePreview is the page's part of it: it
// starts and drops reads as the selection moves and says in a note why a file shows nothing.
// UI thread, apart from LoadPreviewData and the chunk reads.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "engine/index/file_index.h"
#include "engine/recover/byte_source.h"
#include "pages/files/page_scheduler.h"
#include "ui/widgets/preview_pane.h"

namespace velmora::pages::files {

inline constexpr std::uint64_t kPreviewPictureHead = 0x4000000;  // 64 MiB
inline constexpr std::uint64_t kPreviewHead = 0x100000;           // 1 MiB, also the piece size
inline constexpr std::uint64_t kPreviewChunk = 0x10000;            // 64 KiB
inline constexpr std::size_t kPreviewPendingChunks = 8;
inline constexpr std::size_t kPreviewCachedChunks = 256;

using PreviewScheduler = PageScheduler;

struct PreviewData {
    std::uint32_t entryId = engine::index::kNoEntry;
    std::wstring name;
    std::vector<std::uint8_t> bytes;  // the head of the data
    std::uint64_t size = 0;           // the data size as its byte source reports it
    std::uint32_t badSectors = 0;     // sectors read as zeros while the head was read
    bool madeUp = false;              // its source serves zeros where its data could not be found
    bool readable = false;            // a byte source could be opened
    bool cancelled = false;           // never shown
};

// Reads the head of an entry; polls `cancel` (may be null) before every 1 MiB piece. A hard read
// error cuts the head before the failing piece. Any thread.
[[nodiscard]] PreviewData LoadPreviewData(const engine::index::FileIndex& index, std::uint32_t entry,
                                          const core::CancelToken* cancel);

class AsyncPreview final : public ui::PreviewSource {
public:
    AsyncPreview(std::shared_ptr<engine::index::FileIndex> index, PreviewData data, std::function<void()> onChunk,
                 PreviewScheduler scheduler);
    ~AsyncPreview() override;
    AsyncPreview(const AsyncPreview&) = delete;
    AsyncPreview& operator=(const AsyncPreview&) = delete;

    std::uint64_t Size() override { return size_; }
    std::uint64_t Read(std::uint64_t offset, void* buffer, std::uint64_t length) override;
    std::wstring Name() override { return name_; }

    [[nodiscard]] std::uint32_t BadSectors() const { return badSectors_; }
    [[nodiscard]] const std::deque<std::uint64_t>& Pending() const { return pending_; }
    [[nodiscard]] bool HasChunk(std::uint64_t number) const { return chunks_.count(number) != 0; }
    [[nodiscard]] std::size_t ChunkCount() const { return chunks_.size(); }
    [[nodiscard]] bool Failed(std::uint64_t number) const { return failed_.count(number) != 0; }
    [[nodiscard]] bool ReadInFlight() const { return busy_; }

    // What worker tasks may touch; they keep it (and the open byte source) alive.
    struct Shared {
        std::shared_ptr<engine::index::FileIndex> index;
        std::uint32_t entryId = engine::index::kNoEntry;
        std::unique_ptr<engine::recover::ByteSource> source;
        bool openTried = false;
        std::atomic<bool> alive{true};
        std::mutex mutex;
    };

private:
    void Pump();
    void Store(std::uint64_t number, std::shared_ptr<std::vector<std::uint8_t>> bytes, std::uint32_t zeroFilled);

    std::shared_ptr<Shared> shared_;
    std::wstring name_;
    std::uint64_t size_ = 0;
    std::vector<std::uint8_t> head_;
    std::map<std::uint64_t, std::vector<std::uint8_t>> chunks_;
    std::deque<std::uint64_t> chunkOrder_;
    std::deque<std::uint64_t> pending_;
    std::set<std::uint64_t> failed_;
    bool busy_ = false;
    std::uint64_t inFlight_ = 0;  // the chunk being read while busy_: asking for it again waits for it
    std::uint32_t badSectors_ = 0;
    std::function<void()> onChunk_;
    PreviewScheduler scheduler_;
};

// The page's preview of the selected entry in its preview pane.
class FilePreview {
public:
    FilePreview(ui::PreviewPane* pane, PreviewScheduler scheduler = PreviewScheduler::Default());
    ~FilePreview();
    FilePreview(const FilePreview&) = delete;
    FilePreview& operator=(const FilePreview&) = delete;

    // A new scan or session: the old index's preview goes.
    void SetIndex(std::shared_ptr<engine::index::FileIndex> index);
    // The result list's selection (its node id: entry + 1; anything past 2^32 is no entry).
    void SelectNode(std::uint64_t node);
    // Starts the preview of an entry (kNoEntry: none); a running read is cancelled.
    void Start(std::uint32_t entry);
    void Apply(std::uint64_t generation, const PreviewData& data);
    // Cancels a running read without waiting (the page's shutdown).
    void Shutdown();

    // In the demo state reads happen at once and pictures decode on the UI thread.
    bool demo = false;
    // The note under the list changed (empty: none).
    std::function<void(const std::wstring&)> onNote;

    [[nodiscard]] const std::shared_ptr<engine::index::FileIndex>& Index() const { return index_; }
    [[nodiscard]] std::uint32_t SelectedEntry() const { return selectedEntry_; }
    [[nodiscard]] const std::wstring& Note() const { return note_; }
    [[nodiscard]] AsyncPreview* Source() const { return source_.get(); }
    [[nodiscard]] std::uint64_t Generation() const { return generation_; }

private:
    void SetNote(std::wstring note);

    ui::PreviewPane* pane_;
    PreviewScheduler scheduler_;
    std::shared_ptr<engine::index::FileIndex> index_;
    std::shared_ptr<bool> alive_;
    std::shared_ptr<core::CancelToken> cancel_;
    std::unique_ptr<AsyncPreview> source_;
    std::uint64_t generation_ = 0;
    std::uint32_t selectedEntry_ = engine::index::kNoEntry;
    std::wstring note_;
};

}  // namespace velmora::pages::files
