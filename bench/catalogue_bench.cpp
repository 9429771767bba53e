// The file index, its filter and session files at a million entries, each beside a plain
// reference of the same work with standard containers and plain file writes:
//   AddEntries            1,000,000 entries in batches of 10,000     | vector of records with own name strings
//   ListFolder            100,000 children in name order (first read sorts) | std::sort of the names, ordinal
//   Filter                1,000,000 entries by the wildcard *7.jpg    | ends_with over the name strings
//   SessionSave / Load    1,000,000 entries                           | the same byte count written / read plainly
// Release build: `ninja -C build/release catalogue_bench && build/release/bench/catalogue_bench`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/index/file_index.h"
#include "engine/index/index_filter.h"
#include "engine/session/session_store.h"
#include "platform/file.h"
#include "platform/unicode/utf.h"

namespace {

using namespace velmora::engine;

// Counts files only. The 1,000 folders from MakeBatches come on top, so a fill handles 1,001,000
// entries while the item rates are reported against 1,000,000.
constexpr std::size_t kMillion = 1000000;
constexpr std::size_t kBatch = 10000;
constexpr std::size_t kFolderChildren = 100000;

// A camera-like tree: 1,000 folders of 1,000 files named IMG_<n>.jpg, in shuffled order.
std::vector<std::vector<index::NewEntry>> MakeBatches(std::size_t files) {
    std::vector<index::NewEntry> all;
    all.reserve(files + files / 1000);
    // Folders go in first so that they already have their numbers when the files name them as
    // parents. The folder count is also the divisor that spreads the files, so a non-empty tree
    // needs at least 1,000 files.
    for (std::size_t f = 0; f < files / 1000; ++f) {
        index::NewEntry folder;
        folder.parent = index::kRootEntry;
        folder.name = L"DCIM_" + std::to_wstring(f);
        folder.folder = 1;
        all.push_back(folder);
    }
    // The fixed seed gives the same shuffled order on each run with the same standard library,
    // which keeps timings comparable.
    std::mt19937 random(7);
    std::vector<std::size_t> order(files);
    for (std::size_t i = 0; i < files; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    for (const std::size_t i : order) {
        index::NewEntry file;
        // Relies on the index numbering entries in the order added, with the first folder getting
        // 2. File 123456 gets 2 + 456 = 458, which is folder DCIM_456. Adding anything ahead of
        // the folders would shift these parents.
        file.parent = static_cast<std::uint32_t>(2 + i % (files / 1000));
        file.name = L"IMG_" + std::to_wstring(i) + L".jpg";
        file.size = 100000 + i;
        file.modified = 0x01D9000000000000ull + i;
        file.kind = 1;
        file.openerId = 0;
        file.key = i;
        all.push_back(file);
    }
    std::vector<std::vector<index::NewEntry>> batches;
    // The end is clamped for the last batch: 1,001,000 entries make 100 full batches and one of
    // 1,000.
    for (std::size_t at = 0; at < all.size(); at += kBatch) {
        batches.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                             all.begin() + static_cast<std::ptrdiff_t>(std::min(at + kBatch, all.size())));
    }
    return batches;
}

// Built on the first call and then shared for the life of the process. Callers fetch it before
// their timed loop, so the cost of building it stays out of the results.
const std::vector<std::vector<index::NewEntry>>& MillionBatches() {
    static const auto batches = MakeBatches(kMillion);
    return batches;
}

std::unique_ptr<index::FileIndex> FilledIndex() {
    auto made = std::make_unique<index::FileIndex>();
    for (const auto& batch : MillionBatches()) made->AddEntries(batch);
    return made;
}

void AddEntries(benchmark::State& state) {
    const auto& batches = MillionBatches();
    for (auto _ : state) {
        // A fresh index per iteration keeps each pass starting from empty; its destruction falls
        // inside the timed loop too.
        index::FileIndex target;
        for (const auto& batch : batches) benchmark::DoNotOptimize(target.AddEntries(batch));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMillion));
}
BENCHMARK(AddEntries)->Unit(benchmark::kMillisecond);

void AddEntriesReference(benchmark::State& state) {
    struct Record {
        index::IndexEntry entry;
        std::wstring name;
    };
    const auto& batches = MillionBatches();
    for (auto _ : state) {
        // Nothing is reserved, so the time includes the vector's regrowth as well as a copy of
        // each name.
        std::vector<Record> records;
        for (const auto& batch : batches) {
            for (const auto& e : batch) records.push_back({index::IndexEntry{e.size, e.modified, e.created, e.key, e.parent}, e.name});
        }
        benchmark::DoNotOptimize(records.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMillion));
}
BENCHMARK(AddEntriesReference)->Unit(benchmark::kMillisecond);

void ListFolder(benchmark::State& state) {
    std::vector<index::NewEntry> children;
    for (std::size_t i = 0; i < kFolderChildren; ++i) {
        index::NewEntry e;
        // 7919 shares no factor with 100,000, so the product visits each number below 100,000
        // exactly once, out of order: i = 1 gives 7919, i = 13 gives 102947 and so 2947. The
        // parent keeps its default, which must mean the root for the reads below to find these
        // entries.
        e.name = L"IMG_" + std::to_wstring((i * 7919) % kFolderChildren) + L".jpg";
        children.push_back(e);
    }
    for (auto _ : state) {
        // Since the first read does the sorting, each iteration needs an index that has not been
        // read yet. Filling it is kept off the clock; the reads, and with them the sort, are
        // timed.
        state.PauseTiming();
        index::FileIndex target;
        target.AddEntries(children);
        state.ResumeTiming();
        const std::uint64_t count = target.ChildCount(index::kRootEntry);
        for (std::uint64_t i = 0; i < count; ++i) benchmark::DoNotOptimize(target.ChildAt(index::kRootEntry, i));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFolderChildren));
}
BENCHMARK(ListFolder)->Unit(benchmark::kMillisecond);

void ListFolderReference(benchmark::State& state) {
    std::vector<std::wstring> names;
    for (std::size_t i = 0; i < kFolderChildren; ++i) names.push_back(L"IMG_" + std::to_wstring((i * 7919) % kFolderChildren) + L".jpg");
    for (auto _ : state) {
        // Sorting works in place, so each iteration starts from a new unsorted copy. Without it,
        // later passes would sort names already in order. The copy is part of the measured time.
        std::vector<std::wstring> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        benchmark::DoNotOptimize(sorted.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFolderChildren));
}
BENCHMARK(ListFolderReference)->Unit(benchmark::kMillisecond);

void Filter(benchmark::State& state) {
    const auto filled = FilledIndex();
    index::FileFilter filter;
    filter.pattern = L"*7.jpg";
    std::size_t matches = 0;
    // Builds the whole filter anew each time, so no result carries over between iterations. One
    // file number in ten ends in 7 and folder names lack .jpg, so 100,000 entries fit the pattern.
    for (auto _ : state) matches = index::IndexFilter::Create(*filled, filter)->Matches().size();
    state.counters["matches"] = static_cast<double>(matches);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMillion));
}
BENCHMARK(Filter)->Unit(benchmark::kMillisecond);

void FilterReference(benchmark::State& state) {
    // Names are gathered before the loop, so only the scan and the collecting of positions are
    // timed.
    std::vector<std::wstring> names;
    for (const auto& batch : MillionBatches()) {
        for (const auto& e : batch) names.push_back(e.name);
    }
    for (auto _ : state) {
        std::vector<std::uint32_t> found;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i].ends_with(L"7.jpg")) found.push_back(static_cast<std::uint32_t>(i));
        }
        benchmark::DoNotOptimize(found.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMillion));
}
BENCHMARK(FilterReference)->Unit(benchmark::kMillisecond);

// Owns the directory for the length of one benchmark: created on construction, removed with all
// its contents on destruction. The path is fixed, so two runs of this program at once would share
// it and delete each other's files.
struct SessionFolder {
    std::filesystem::path path = std::filesystem::temp_directory_path() / "velmora-bench-sessions";
    SessionFolder() { std::filesystem::create_directories(path); }
    ~SessionFolder() {
        // The error_code overload reports a failed removal here instead of throwing out of a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    [[nodiscard]] std::wstring Wide() const { return velmora::platform::Utf8ToWide(path.string()); }
};

session::SessionHeader Header() {
    session::SessionHeader header;
    // The same id is passed to PathFor and Load below, so it must be changed in all of them
    // together.
    header.sourceId = "bench";
    header.openers = {{session::OpenerKind::kFileSystem, 1, 0, 1ull << 40}};
    return header;
}

void SessionSave(benchmark::State& state) {
    const auto filled = FilledIndex();
    const SessionFolder folder;
    const session::SessionStore store(folder.Wide());
    for (auto _ : state) {
        if (!store.Save(Header(), *filled).ok()) state.SkipWithError("save failed");
    }
    // Read while the folder still exists and after at least one save, outside the timed loop.
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(velmora::platform::WideToUtf8(store.PathFor("bench"))));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMillion));
}
BENCHMARK(SessionSave)->Unit(benchmark::kMillisecond);

void SessionLoad(benchmark::State& state) {
    const auto filled = FilledIndex();
    const SessionFolder folder;
    const session::SessionStore store(folder.Wide());
    // One save ahead of the loop supplies the file, so only loading is timed, each pass into an
    // empty index.
    if (!store.Save(Header(), *filled).ok()) state.SkipWithError("save failed");
    for (auto _ : state) {
        index::FileIndex loaded;
        session::SessionHeader header;
        if (!store.Load("bench", header, loaded).ok()) state.SkipWithError("load failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMillion));
}
BENCHMARK(SessionLoad)->Unit(benchmark::kMillisecond);

// The same number of bytes as the session file, written in 1 MiB pieces and read back.
void SessionBytesReference(benchmark::State& state) {
    const auto filled = FilledIndex();
    const SessionFolder folder;
    const session::SessionStore store(folder.Wide());
    if (!store.Save(Header(), *filled).ok()) state.SkipWithError("save failed");
    // Taken from a real saved session, so the reference follows the file format when its size
    // changes.
    const std::uint64_t bytes = std::filesystem::file_size(velmora::platform::WideToUtf8(store.PathFor("bench")));
    std::vector<std::uint8_t> buffer(1 << 20, 0x5A);
    const std::wstring path = folder.Wide() + L"/plain.bin";
    // Each iteration writes, flushes and reads back, so its time compares with SessionSave and
    // SessionLoad added together, not with either alone.
    for (auto _ : state) {
        velmora::platform::File file;
        velmora::platform::FileOpenOptions options;
        options.access = velmora::platform::FileAccess::ReadWrite;
        options.disposition = velmora::platform::FileDisposition::CreateAlways;
        if (velmora::platform::File::Open(path, options, file) != 0) state.SkipWithError("open failed");
        for (std::uint64_t at = 0; at < bytes; at += buffer.size()) {
            // The last piece is cut to what remains: 2,500,000 bytes would go out as two pieces of
            // 1,048,576 and one of 402,848.
            static_cast<void>(file.WriteAt(at, buffer.data(), std::min<std::uint64_t>(buffer.size(), bytes - at)));
        }
        static_cast<void>(file.Flush());
        std::uint64_t got = 0;
        for (std::uint64_t at = 0; at < bytes; at += buffer.size()) {
            // Asks for a full buffer even at the last piece, where fewer bytes may remain. The
            // data replaces the fill pattern and is written out on the next pass; only the amount
            // matters here.
            static_cast<void>(file.ReadAt(at, buffer.data(), buffer.size(), got));
        }
    }
    // Counted in entries rather than bytes, so the rate lines up with the other session
    // benchmarks.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMillion));
}
BENCHMARK(SessionBytesReference)->Unit(benchmark::kMillisecond);

}  // namespace

// Runs the benchmarks registered above; --benchmark_filter=Session picks just the three session
// ones.
BENCHMARK_MAIN();
