/*
 * Loads the start of a found file for the preview pane and fetches the rest as it is asked for.
 * LoadPreviewData runs on a worker, or at once in the demo state, and its result goes through
 * FilePreview::Apply into a new AsyncPreview that becomes the pane's source. From there Read
 * serves bytes already held and queues the first missing chunk, Pump sends one chunk to a worker,
 * and Store takes it back on the UI thread and tells the pane to reload. Results that arrive late
 * are dropped by a generation number and by flags cleared when their owner is destroyed.
 */
#include "pages/files/file_preview.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "pages/files/file_texts.h"

namespace velmora::pages::files {
namespace {

// HardFailure lets this status pass, so the bytes of a piece that ended with it are kept.
constexpr std::uint32_t kReadPastEnd = 38;
constexpr std::uint64_t kNoNodeEntry = 0xFFFFFFFFull;

// Stops at UINT32_MAX instead of wrapping, so a huge count of bad sectors cannot turn into a small
// one.
std::uint32_t AddCount(std::uint32_t a, std::uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

// A piece that failed outright: an error and not one sector salvaged as zeros.
bool HardFailure(const engine::recover::ReadResult& r) {
    return r.status != 0 && r.status != kReadPastEnd && r.zeroFilledSectors == 0;
}

std::unique_ptr<engine::recover::ByteSource> OpenEntry(const engine::index::FileIndex& index,
                                                       const engine::index::EntryInfo& entry) {
    // A reader that throws while opening looks the same to the callers as an entry without an
    // opener: no source.
    try {
        engine::index::IEntryOpener* opener = index.Opener(entry.openerId);
        return opener != nullptr ? opener->Open(entry.key) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

PreviewData LoadPreviewData(const engine::index::FileIndex& index, std::uint32_t entryId,
                            const core::CancelToken* cancel) {
    PreviewData data;
    data.entryId = entryId;
    const engine::index::EntryInfo entry = index.Entry(entryId);
    if (!entry.Exists() || entry.folder != 0) return data;
    data.name = entry.name;
    std::unique_ptr<engine::recover::ByteSource> source = OpenEntry(index, entry);
    if (!source) return data;
    // Set before any read: a source that opens but then fails to read still gets a preview, not
    // the "unavailable" note.
    data.readable = true;
    try {
        data.size = source->Size();
        data.madeUp = source->MadeUpBytes() != 0;
        // No bytes have been read yet, so the name alone decides which limit applies: a 3 MiB
        // picture is read whole in three pieces, a 3 MiB text gives its first 1 MiB.
        const bool picture = ui::PreviewPane::GuessMode(data.name, nullptr, 0) == ui::PreviewMode::Image;
        const std::uint64_t limit = std::min(picture ? kPreviewPictureHead : kPreviewHead, data.size);
        try {
            // Without memory for the head the result stays readable with its size, and
            // AsyncPreview fetches the data chunk by chunk from offset 0.
            data.bytes.resize(static_cast<std::size_t>(limit));
        } catch (...) {
            data.bytes.clear();
            return data;
        }
        for (std::uint64_t at = 0; at < limit; at += kPreviewHead) {
            if (cancel != nullptr && cancel->IsCancelled()) {
                data.cancelled = true;
                data.bytes.clear();
                return data;
            }
            const std::uint64_t piece = std::min(kPreviewHead, limit - at);
            const engine::recover::ReadResult r = source->ReadAt(at, data.bytes.data() + at, piece);
            data.badSectors = AddCount(data.badSectors, r.zeroFilledSectors);
            if (HardFailure(r)) {
                // Keeps the pieces before the failing one: a failure at 2 MiB leaves a head of
                // exactly 2 MiB.
                data.bytes.resize(static_cast<std::size_t>(at));
                break;
            }
        }
    } catch (...) {
        // A reader that throws gives what was read before it.
        data.bytes.clear();
    }
    return data;
}

// Members are initialised in the order they are declared, so size_ takes the byte count before
// head_ moves the bytes away.
AsyncPreview::AsyncPreview(std::shared_ptr<engine::index::FileIndex> index, PreviewData data,
                           std::function<void()> onChunk, PreviewScheduler scheduler)
    : shared_(std::make_shared<Shared>()),
      name_(std::move(data.name)),
      size_(std::max<std::uint64_t>(data.size, data.bytes.size())),
      head_(std::move(data.bytes)),
      badSectors_(data.badSectors),
      onChunk_(std::move(onChunk)),
      scheduler_(std::move(scheduler)) {
    shared_->index = std::move(index);
    shared_->entryId = data.entryId;
}

// A chunk read still under way keeps Shared alive by its own pointer; its posted result sees the
// cleared flag and leaves this object alone.
AsyncPreview::~AsyncPreview() { shared_->alive.exchange(false); }

// Copies the unbroken run of bytes held from `offset` on and returns its length. A short count
// means that the next chunk is waiting, being read or has failed.
std::uint64_t AsyncPreview::Read(std::uint64_t offset, void* buffer, std::uint64_t length) {
    if (buffer == nullptr || offset >= size_ || length == 0) return 0;
    length = std::min(length, size_ - offset);
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint64_t copied = 0;
    while (copied < length) {
        const std::uint64_t at = offset + copied;
        if (at < head_.size()) {
            const std::uint64_t n = std::min<std::uint64_t>(length - copied, head_.size() - at);
            std::memcpy(out + copied, head_.data() + at, static_cast<std::size_t>(n));
            copied += n;
            continue;
        }
        // Chunks are numbered from the start of the file, not from the end of the head: offset
        // 0x110010 is byte 0x10 of chunk 17.
        const auto chunk = chunks_.find(at / kPreviewChunk);
        const std::uint64_t within = at % kPreviewChunk;
        if (chunk == chunks_.end() || within >= chunk->second.size()) break;
        const std::uint64_t n = std::min<std::uint64_t>(length - copied, chunk->second.size() - within);
        std::memcpy(out + copied, chunk->second.data() + within, static_cast<std::size_t>(n));
        copied += n;
    }
    if (copied < length) {
        const std::uint64_t number = (offset + copied) / kPreviewChunk;
        // A chunk that failed stays in failed_ and is not queued again, or each repaint of the
        // pane could start the same failing read.
        if (chunks_.count(number) != 0 || failed_.count(number) != 0 || (busy_ && inFlight_ == number) ||
            std::find(pending_.begin(), pending_.end(), number) != pending_.end()) {
            return copied;
        }
        // The newest request goes to the back, where Pump takes it; a ninth one pushes out the
        // oldest, which a later Read can ask for again.
        pending_.push_back(number);
        while (pending_.size() > kPreviewPendingChunks) pending_.pop_front();
        Pump();
    }
    return copied;
}

void AsyncPreview::Pump() {
    if (busy_ || pending_.empty()) return;
    const std::uint64_t number = pending_.back();
    pending_.pop_back();
    busy_ = true;
    inFlight_ = number;
    AsyncPreview* self = this;
    // The worker uses just what it captured by value and Shared; `self` is merely passed on, to be
    // used on the UI thread.
    scheduler_.runTask([shared = shared_, number, size = size_, post = scheduler_.postToUi, self] {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>();
        std::uint32_t zeroFilled = 0;
        if (shared->alive.load()) {
            std::lock_guard lock(shared->mutex);
            try {
                if (!shared->openTried) {
                    // Set before the attempt, so an open that fails or throws is not repeated;
                    // later chunks find no source and come back empty.
                    shared->openTried = true;
                    const engine::index::EntryInfo entry = shared->index->Entry(shared->entryId);
                    if (entry.Exists() && entry.folder == 0) shared->source = OpenEntry(*shared->index, entry);
                }
                const std::uint64_t start = number * kPreviewChunk;
                if (shared->source && start < size) {
                    // The last chunk is cut to the file: with a size of 0x12000, chunk 1 holds
                    // 0x2000 bytes.
                    bytes->resize(static_cast<std::size_t>(std::min(size - start, kPreviewChunk)));
                    const engine::recover::ReadResult r = shared->source->ReadAt(start, bytes->data(), bytes->size());
                    zeroFilled = r.zeroFilledSectors;
                    if (HardFailure(r)) bytes->clear();
                }
            } catch (...) {
                bytes->clear();
            }
        }
        post([shared, number, bytes, zeroFilled, self] {
            if (!shared->alive.load()) return;
            self->Store(number, bytes, zeroFilled);
        });
    });
}

void AsyncPreview::Store(std::uint64_t number, std::shared_ptr<std::vector<std::uint8_t>> bytes,
                         std::uint32_t zeroFilled) {
    // Cleared before onChunk_ runs, so that a Read made from the callback can start the next chunk
    // itself.
    busy_ = false;
    if (bytes->empty()) {
        failed_.insert(number);
    } else {
        badSectors_ = AddCount(badSectors_, zeroFilled);
        chunks_[number] = std::move(*bytes);
        chunkOrder_.push_back(number);
        // Drops the chunk stored longest ago, however recently it was read. A cached chunk is not
        // requested again, so chunkOrder_ names it once.
        while (chunks_.size() > kPreviewCachedChunks && !chunkOrder_.empty()) {
            chunks_.erase(chunkOrder_.front());
            chunkOrder_.pop_front();
        }
    }
    if (chunks_.count(number) != 0 && onChunk_) onChunk_();
    // Does nothing if a Read from the callback has already started a chunk.
    if (!pending_.empty()) Pump();
}

FilePreview::FilePreview(ui::PreviewPane* pane, PreviewScheduler scheduler)
    : pane_(pane), scheduler_(std::move(scheduler)), alive_(std::make_shared<bool>(true)) {}

FilePreview::~FilePreview() {
    *alive_ = false;
    if (cancel_) cancel_->Cancel();
    // The pane holds a plain pointer to source_, so it must let go before the members are
    // destroyed.
    if (pane_ != nullptr) pane_->SetSource(nullptr);
}

void FilePreview::SetIndex(std::shared_ptr<engine::index::FileIndex> index) {
    index_ = std::move(index);
    selectedEntry_ = engine::index::kNoEntry;
    SetNote({});
    Start(engine::index::kNoEntry);
}

// Node 1 is entry 0 and node 0 is none. Node 0xFFFFFFFF gives entry 0xFFFFFFFE, while 0x100000000
// would give 0xFFFFFFFF and counts as none.
void FilePreview::SelectNode(std::uint64_t node) {
    const std::uint32_t entry =
        node >= 1 && node - 1 < kNoNodeEntry ? static_cast<std::uint32_t>(node - 1) : engine::index::kNoEntry;
    if (entry == selectedEntry_) return;
    selectedEntry_ = entry;
    SetNote({});
    Start(entry);
}

void FilePreview::SetNote(std::wstring note) {
    note_ = std::move(note);
    if (onNote) onNote(note_);
}

// Leaves the note as it is: SelectNode and SetIndex clear it first, and this sets one where the
// entry cannot be previewed.
void FilePreview::Start(std::uint32_t entry) {
    selectedEntry_ = entry;
    if (cancel_) cancel_->Cancel();
    // Makes a result already posted for an earlier selection fail the check in Apply, where
    // cancelling would come too late.
    const std::uint64_t generation = ++generation_;
    if (pane_ != nullptr) pane_->SetSource(nullptr);
    source_.reset();
    if (!index_ || entry == engine::index::kNoEntry) return;
    const engine::index::EntryInfo info = index_->Entry(entry);
    if (!info.Exists() || info.folder != 0) return;
    const FileState state = FileStateText(info);
    const std::string_view key = state.key;
    if (key == "files.state.encrypted" || key == "files.state.name_only") {
        if (key == "files.state.encrypted") SetNote(app::Tr("files.preview.encrypted"));
        return;
    }
    if ((info.hintFlags & engine::index::EntryHint::kProtectedByFormat) != 0) {
        SetNote(app::Tr("files.preview.protected"));
        return;
    }
    // A fresh token for this read; the one before stays cancelled for the worker that still polls
    // it.
    cancel_ = std::make_shared<core::CancelToken>();
    if (demo) {
        Apply(generation, LoadPreviewData(*index_, entry, cancel_.get()));
        return;
    }
    std::weak_ptr<bool> weak = alive_;
    FilePreview* self = this;
    scheduler_.runTask([self, weak, post = scheduler_.postToUi, index = index_, entry, cancel = cancel_, generation] {
        auto data = std::make_shared<PreviewData>(LoadPreviewData(*index, entry, cancel.get()));
        if (data->cancelled) return;
        post([self, weak, generation, data] {
            const std::shared_ptr<bool> alive = weak.lock();
            if (!alive || !*alive) return;
            self->Apply(generation, *data);
        });
    });
}

void FilePreview::Apply(std::uint64_t generation, const PreviewData& data) {
    if (generation != generation_ || data.entryId != selectedEntry_ || data.cancelled) return;
    if (!data.readable) {
        SetNote(app::Tr("files.preview.unavailable"));
        return;
    }
    // Zeros made up where the data is missing are counted as unreadable sectors are; they are named
    // for what they are, in a word of the preview's own where the entry's hint beside the note has
    // said already that part of the file is missing.
    if (data.madeUp) {
        const bool hinted = index_ && HintSaysDataIsMissing(index_->Entry(data.entryId));
        SetNote(app::Tr(hinted ? "files.preview.missing_shown" : "files.preview.missing_data"));
    } else if (data.badSectors != 0) {
        SetNote(app::TrFormat("files.preview.bad_sectors", {app::FormatCount(data.badSectors)}));
    }
    ui::PreviewPane* pane = pane_;
    auto fresh = std::make_unique<AsyncPreview>(
        index_, data,
        [pane] {
            if (pane != nullptr) pane->Reload();
        },
        scheduler_);
    if (pane_ != nullptr) {
        // The decoding mode is set before the pane gets the source it applies to.
        pane_->SetAsyncDecode(!demo);
        pane_->SetSource(fresh.get());
    }
    // Assigned after the pane has switched, so a source replaced here is no longer in the pane's
    // hands when it is destroyed.
    source_ = std::move(fresh);
}

void FilePreview::Shutdown() {
    if (cancel_) cancel_->Cancel();
}

}  // namespace velmora::pages::files
