#include "pages/files/files_demo.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "engine/index/entry_opener.h"
#include "engine/index/file_index.h"
#include "engine/recover/byte_source.h"
#include "pages/demo/zero_device.h"
#include "ui/gallery/gallery_samples.h"

namespace velmora::pages::files {
namespace files_demo {

using engine::index::EntryExtent;
using engine::index::NewEntry;

constexpr std::uint64_t kExtentGap = 65536;
// Carved entries' keys stand for device offsets: the first lies past a small volume's metadata.
constexpr std::uint64_t kFirstCarvedOffset = 0x1A2000;

// An entry's data as long as the list says: the bytes stored for it, then zeros. Only the stored
// bytes are held, however large the entry.
class DemoSource final : public engine::recover::ByteSource {
public:
    DemoSource(std::shared_ptr<const std::vector<std::uint8_t>> head, std::uint64_t size, std::uint64_t madeUp)
        : head_(std::move(head)), size_(size), madeUp_(madeUp) {}

    [[nodiscard]] std::uint64_t Size() const override { return size_; }
    [[nodiscard]] std::uint64_t MadeUpBytes() const override { return madeUp_; }
    [[nodiscard]] engine::recover::ReadResult ReadAt(std::uint64_t offset, void* buffer,
                                                     std::uint64_t length) override {
        engine::recover::ReadResult result;
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::memset(out, 0, static_cast<std::size_t>(length));
        const std::uint64_t stored = head_ ? std::min<std::uint64_t>(head_->size(), size_) : 0;
        if (offset < stored) {
            std::memcpy(out, head_->data() + offset, static_cast<std::size_t>(std::min(length, stored - offset)));
        }
        if (offset > size_ || length > size_ - offset) result.status = engine::io::kStatusEndOfData;
        return result;
    }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> head_;
    std::uint64_t size_;
    std::uint64_t madeUp_;
};

// Serves the entries' data from memory: the bytes stored for a key followed by zeros, as long as
// the entry. The maps are filled before the catalogue is handed to the page and only read
// afterwards, from any thread.
class DemoOpener final : public engine::index::IEntryOpener {
public:
    [[nodiscard]] std::unique_ptr<engine::recover::ByteSource> Open(std::uint64_t key) override {
        const auto size = sizes_.find(key);
        const auto found = contents_.find(key);
        const auto missing = madeUp_.find(key);
        return std::make_unique<DemoSource>(found != contents_.end() ? found->second : nullptr,
                                            size != sizes_.end() ? size->second : 0,
                                            missing != madeUp_.end() ? missing->second : 0);
    }
    [[nodiscard]] std::vector<EntryExtent> Extents(std::uint64_t key) override {
        const auto found = extents_.find(key);
        return found != extents_.end() ? found->second : std::vector<EntryExtent>{};
    }

    std::map<std::uint64_t, std::uint64_t> sizes_;
    std::map<std::uint64_t, std::shared_ptr<const std::vector<std::uint8_t>>> contents_;
    std::map<std::uint64_t, std::vector<EntryExtent>> extents_;
    std::map<std::uint64_t, std::uint64_t> madeUp_;  // zeros served where the file system lost the data
};

// What a camera writes for one shot: the picture, whose picture index (an APP2 "MPF" segment)
// lists a second, larger picture behind it, which takes the rest of the file's `size` bytes. The
// second picture is the first one again, followed by zeros where its data would go; only the two
// copies are returned, the zeros are the source's. Without room for the second picture, the
// picture alone.
std::vector<std::uint8_t> CameraPicture(const std::vector<std::uint8_t>& jpeg, std::uint64_t size) {
    constexpr std::size_t kIndexSegment = 2 + 2 + 4 + 82;  // marker, length, "MPF\0", the index
    // The index goes behind the JFIF segment that follows the start marker.
    const std::size_t at = jpeg.size() >= 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0 ? 4 + (jpeg[4] << 8 | jpeg[5]) : 2;
    const std::uint64_t first = jpeg.size() + kIndexSegment;
    if (jpeg.size() < 4 || at > jpeg.size() || size < first + jpeg.size() || size > 0xFFFFFFFFu) return jpeg;
    const std::uint64_t index = at + 8;  // where the index's offsets count from
    std::vector<std::uint8_t> segment;
    const auto u16 = [&](std::uint32_t v) {
        segment.push_back(static_cast<std::uint8_t>(v));
        segment.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    const auto u32 = [&](std::uint64_t v) {
        u16(static_cast<std::uint32_t>(v & 0xFFFF));
        u16(static_cast<std::uint32_t>(v >> 16));
    };
    segment.insert(segment.end(), {0xFF, 0xE2, 0, kIndexSegment - 2, 'M', 'P', 'F', 0, 'I', 'I', 0x2A, 0});
    u32(8);  // the first directory
    u16(3);
    u16(0xB000);  // version "0100"
    u16(7);
    u32(4);
    segment.insert(segment.end(), {'0', '1', '0', '0'});
    u16(0xB001);  // two pictures
    u16(4);
    u32(1);
    u32(2);
    u16(0xB002);  // their entries, behind the directory
    u16(7);
    u32(32);
    u32(8 + 2 + 3 * 12 + 4);
    u32(0);  // no next directory
    u32(0x20030000);  // the first picture: primary, baseline
    u32(first);
    u32(0);
    u32(0);
    u32(0x00010002);  // the second: a large preview
    u32(size - first);
    u32(first - index);
    u32(0);
    std::vector<std::uint8_t> bytes(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
    bytes.insert(bytes.end(), segment.begin(), segment.end());
    bytes.insert(bytes.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
    bytes.insert(bytes.end(), jpeg.begin(), jpeg.end());
    return bytes;
}

// The catalogue under construction: entries get keys of the demo opener as a scan's would.
class DemoIndex {
public:
    DemoIndex() : index_(MakeFileIndex()), opener_(std::make_shared<DemoOpener>()) {
        index_->SetRootName(app::Tr("files.lost"));
        openerId_ = index_->AddOpener(opener_);
    }

    std::uint32_t AddFolder(std::uint32_t parent, std::wstring name, std::uint8_t state) {
        NewEntry entry = Base(parent, std::move(name), state);
        entry.folder = 1;
        entry.key = ++nextKey_;
        return Add(entry);
    }
    std::uint32_t AddFile(std::uint32_t parent, std::wstring name, std::uint64_t size, std::uint8_t state,
                          std::uint8_t assessment, std::uint64_t time, std::uint16_t hints) {
        NewEntry entry = Base(parent, std::move(name), state);
        entry.kind = assessment;
        entry.size = size;
        entry.modified = time;
        entry.created = time;
        entry.key = ++nextKey_;
        entry.hintFlags = hints;
        return Add(entry);
    }
    std::uint32_t AddCarved(std::uint16_t formatId, std::wstring name, std::uint64_t size, std::uint8_t assessment,
                            std::uint16_t hints) {
        NewEntry entry = Base(engine::index::kTopEntry, std::move(name), engine::index::EntryState::kCarved);
        entry.kind = assessment;
        entry.size = size;
        entry.formatId = formatId;
        carvedOffset_ += (size + kExtentGap - 1) / kExtentGap * kExtentGap;
        entry.key = carvedOffset_;
        entry.hintFlags = hints;
        return Add(entry);
    }
    // An entry placed by hand, with its own key (the counters stay).
    std::uint32_t AddRaw(NewEntry entry) {
        entry.openerId = openerId_;
        return Add(entry);
    }
    // The entry's first bytes are a camera's picture (CameraPicture); the rest reads as zeros.
    void SetPicture(std::uint32_t entry, const std::vector<std::uint8_t>& jpeg) {
        const engine::index::EntryInfo info = index_->Entry(entry);
        opener_->contents_[info.key] =
            std::make_shared<const std::vector<std::uint8_t>>(CameraPicture(jpeg, info.size));
    }
    // Of the entry's data, `bytes` are zeros made up where its file system lost track of them.
    void SetMissing(std::uint32_t entry, std::uint64_t bytes) { opener_->madeUp_[index_->Entry(entry).key] = bytes; }
    // The entry's data in `pieces` runs, one gap of 64 KiB between each two, from its key as
    // a device offset; the last run takes what the even split leaves over.
    void SplitExtents(std::uint32_t entry, std::uint32_t pieces) {
        if (pieces == 0) return;
        const engine::index::EntryInfo info = index_->Entry(entry);
        const std::uint64_t piece = info.size / pieces;
        std::vector<EntryExtent> extents;
        std::uint64_t at = info.key;
        for (std::uint32_t i = 0; i < pieces; ++i) {
            const std::uint64_t length = i + 1 == pieces ? info.size - piece * (pieces - 1) : piece;
            extents.push_back(EntryExtent{at, length, 0});
            at += length + kExtentGap;
        }
        opener_->extents_[info.key] = std::move(extents);
    }

    [[nodiscard]] std::shared_ptr<engine::index::FileIndex> Index() const { return index_; }
    [[nodiscard]] std::uint8_t OpenerId() const { return openerId_; }

private:
    NewEntry Base(std::uint32_t parent, std::wstring name, std::uint8_t state) const {
        NewEntry entry;
        entry.parent = parent;
        entry.name = std::move(name);
        entry.state = state;
        entry.openerId = openerId_;
        return entry;
    }
    std::uint32_t Add(const NewEntry& entry) {
        if (entry.folder == 0) opener_->sizes_[entry.key] = entry.size;
        return index_->AddEntries({entry}).first;
    }

    std::shared_ptr<engine::index::FileIndex> index_;
    std::shared_ptr<DemoOpener> opener_;
    std::uint8_t openerId_ = engine::index::kNoOpener;
    std::uint64_t nextKey_ = 0;
    std::uint64_t carvedOffset_ = kFirstCarvedOffset;
};

struct DemoFormat {
    const wchar_t* name;
    const wchar_t* extension;
    std::uint8_t category;
};

// Ids 1..9; categories 0 image, 1 camera raw, 2 document, 3 audio, 4 video, 5 archive.
constexpr DemoFormat kDemoFormats[] = {
    {L"JPEG", L"jpg", 0}, {L"PNG", L"png", 0},  {L"Canon CR2", L"cr2", 1},       {L"MP4", L"mp4", 4},
    {L"PDF", L"pdf", 2},  {L"Word (DOCX)", L"docx", 2}, {L"MP3", L"mp3", 3}, {L"ZIP", L"zip", 5},
    {L"QuickTime (MOV)", L"mov", 4}};

std::wstring SourceLabel(const wchar_t* name, std::uint64_t size, const char* kind = "files.source.kind.disk") {
    return app::TrFormat("files.source.label", {name, app::Tr(kind), app::FormatSize(size)});
}

std::wstring VolumeFolder(int number, const wchar_t* text) {
    return app::TrFormat("files.volume.folder", {std::to_wstring(number), text});
}

void StageScan(FilesDemoState& state, DemoIndex& demo) {
    state.sourceName = SourceLabel(L"WD Elements 25A3", 1000170586112ULL);
    state.mode = 2;
    state.view = 0;
    state.scanning = true;
    state.elapsedSeconds = 3134;
    state.progress.phase = ScanPhase::Carving;
    state.progress.fraction = 0.62;
    state.progress.bytesDone = 620105763382ULL;
    state.progress.bytesTotal = 1000170586112ULL;
    state.progress.bytesPerSecond = 195035136.0;
    state.progress.filesFound = 12408;
    state.progress.badSectors = 0;
    const std::uint32_t first = demo.AddFolder(engine::index::kTopEntry, VolumeFolder(1, L"NTFS, Backup"), 0);
    const std::uint32_t second = demo.AddFolder(engine::index::kTopEntry, VolumeFolder(2, L"exFAT, Media"), 0);
    const std::uint32_t photos = demo.AddFolder(first, L"Photos 2025", 0);
    const std::uint32_t projects = demo.AddFolder(first, L"Projects", 0);
    demo.AddFolder(first, L"System Volume Information", 0);
    demo.AddFile(first, L"backup-2026-09.vhdx", 51539607552ULL, 0, 1, DemoFileTime(2026, 9, 30, 23, 10), 0);
    demo.AddFile(first, L"old-laptop.zip", 3274702848ULL, 1, 1, DemoFileTime(2026, 6, 4, 10, 0), 0);
    demo.AddFile(photos, L"Hike 01.jpg", 6291456, 1, 1, DemoFileTime(2025, 5, 3, 9, 0), 0);
    demo.AddFile(projects, L"thesis_final_v7.docx", 2097152, 1, 2, DemoFileTime(2026, 2, 1, 22, 3), 0);
    demo.AddFile(second, L"Movies.txt", 2048, 0, 1, DemoFileTime(2026, 1, 1, 12, 0), 0);
    state.expandedEntries = {first};
}

void StageResults(FilesDemoState& state, DemoIndex& demo) {
    state.sourceName = SourceLabel(L"SanDisk Ultra USB 3.0", 61505273856ULL);
    state.mode = 0;
    state.view = 0;
    const std::uint32_t top = engine::index::kTopEntry;
    const std::uint32_t dcim = demo.AddFolder(top, L"DCIM", 0);
    const std::uint32_t camera = demo.AddFolder(dcim, L"100CANON", 0);
    const std::uint32_t picture =
        demo.AddFile(camera, L"IMG_2041.JPG", 4404019, 1, 1, DemoFileTime(2026, 9, 12, 6, 30), 0);
    const std::uint32_t second =
        demo.AddFile(camera, L"IMG_2042.JPG", 4089446, 1, 1, DemoFileTime(2026, 9, 12, 6, 31), 0);
    demo.AddFile(camera, L"IMG_2043.JPG", 4613734, 0, 1, DemoFileTime(2026, 9, 12, 6, 34), 0);
    demo.AddFile(camera, L"IMG_2044.JPG", 4299161, 1, 2, DemoFileTime(2026, 9, 12, 6, 40), 0);
    demo.AddFile(camera, L"IMG_2045.JPG", 3879731, 1, 3, DemoFileTime(2026, 9, 12, 7, 2), 0);
    demo.AddFile(camera, L"IMG_2045A.JPG", 0, 1, 3, DemoFileTime(2026, 9, 12, 7, 4),
                 engine::index::EntryHint::kNameOnly);
    const std::uint32_t movie =
        demo.AddFile(camera, L"MVI_2046.MP4", 191156224, 1, 1, DemoFileTime(2026, 9, 12, 7, 15), 0);
    const std::uint32_t documents = demo.AddFolder(top, L"Documents", 0);
    demo.AddFile(documents, L"Budget 2026.xlsx", 48230, 0, 1, DemoFileTime(2026, 8, 30, 14, 2), 0);
    const std::uint32_t report = demo.AddFile(documents, L"_eport Q3.docx", 1250304, 1, 1,
                                              DemoFileTime(2026, 9, 28, 17, 45), engine::index::EntryHint::kFirstCharReplaced);
    demo.AddFile(documents, L"Trip notes.txt", 6144, 1, 0, DemoFileTime(2026, 9, 14, 21, 9), 0);
    const std::uint32_t music = demo.AddFolder(top, L"Music", 1);
    demo.AddFile(music, L"Rain on the roof.mp3", 7752032, 1, 1, DemoFileTime(2025, 11, 3, 9, 12), 0);

    // Two files whose folders were not found: in the lost-files folder, as a scan places them.
    NewEntry lost;
    lost.parent = engine::index::kRootEntry;
    lost.name = L"DSC_0187.JPG";
    lost.state = engine::index::EntryState::kOrphan;
    lost.kind = 1;
    lost.size = 5362880;
    lost.modified = DemoFileTime(2026, 7, 2, 18, 20);
    lost.key = 900;
    demo.AddRaw(lost);
    lost.name = L"Presentation.pptx";
    lost.kind = 2;
    lost.size = 2161152;
    lost.key = 901;
    lost.hintFlags = engine::index::EntryHint::kUncertainParent;
    demo.AddRaw(lost);

    demo.SetPicture(picture, ui::gallery::MakeSampleJpeg(640, 427));
    state.expandedEntries = {dcim, camera, documents};
    state.checkedEntries = {picture, second, movie, report};
    state.selectedEntry = picture;
}

struct CarvedSpec {
    std::uint16_t format;
    const wchar_t* name;
    std::uint64_t size;
    std::uint8_t assessment;
    std::uint16_t hints;
    std::uint32_t pieces;  // 0: one run, no extents stored
};

constexpr CarvedSpec kCarved[] = {
    {1, L"IMG_20260912_143005.jpg", 5340211, 0, 0, 0},
    {1, L"IMG_20260912_143011.jpg", 5126733, 0, 0, 0},
    {1, L"IMG_20260912_143042.jpg", 4987001, 0, 0, 0},
    {1, L"IMG_20260912_144417.jpg", 2210430, 2, engine::index::EntryHint::kReassembled, 2},
    {1, L"IMG_20260912_150318.jpg", 5502934, 2, 0, 0},
    {1, L"jpg_00004A1C2000.jpg", 182337, 0, 0, 0},
    {1, L"jpg_00004A1F0000.jpg", 96255, 0, 0, 0},
    {1, L"IMG_20260913_091502.jpg", 1830012, 2, engine::index::EntryHint::kPartialStructure, 0},
    {1, L"jpg_00005B000000.jpg", 64512, 0, 0, 0},
    {2, L"png_000060200000.png", 640212, 0, engine::index::EntryHint::kReassembled, 3},
    {2, L"png_000061A00000.png", 812004, 0, 0, 0},
    {2, L"Screenshot 2026-09-20.png", 1203411, 0, 0, 0},
    {3, L"IMG_7731.cr2", 28431882, 0, 0, 0},
    {3, L"IMG_7732.cr2", 28261098, 0, 0, 0},
    {4, L"mp4_0000A0000000.mp4", 432034412, 0, 0, 0},
    {5, L"Boarding pass.pdf", 220415, 0, 0, 0},
    {5, L"pdf_0000B1200000.pdf", 1048576, 0, 0, 0},
    {6, L"Packing list.docx", 31220, 0, 0, 0},
    {7, L"mp3_0000C0400000.mp3", 4424415, 0, 0, 0},
};

void StageTypes(FilesDemoState& state, DemoIndex& demo) {
    state.sourceName = SourceLabel(L"Kingston Canvas Go! SD", 31914983424ULL);
    state.mode = 1;
    state.view = 1;
    std::uint32_t first = engine::index::kNoEntry;
    for (const CarvedSpec& spec : kCarved) {
        const std::uint32_t entry = demo.AddCarved(spec.format, spec.name, spec.size, spec.assessment, spec.hints);
        if (first == engine::index::kNoEntry) first = entry;
        if (spec.pieces != 0) demo.SplitExtents(entry, spec.pieces);
    }
    demo.SetPicture(first, ui::gallery::MakeSampleJpeg(640, 427));
    state.expandedCategories = {0, 4};
    state.expandedFormats = {1};
    state.checkedEntries = {first};
    state.selectedEntry = first;
}

constexpr std::uint64_t kNoticesDiskSize = 1000170586112ULL;
constexpr std::uint64_t kNoticesPartitionStart = 1048576;

// The rows of the states with a note on a scan asked for: two of the rarer states a file may be
// in, a picture part of whose data its file system lost (selected: its preview names the zeros that
// stand for it) and a carved document that may be cut where a whole file was found inside it. A
// disk of one partition lists that volume's files at the top, as a scan does.
void StageRareStates(FilesDemoState& state, DemoIndex& demo) {
    state.mode = 2;
    state.view = 0;
    const std::uint32_t picture = demo.AddFile(engine::index::kTopEntry, L"Hike 02.jpg", 6291456,
                                               engine::index::EntryState::kLive, 2, DemoFileTime(2025, 5, 3, 9, 4), 0);
    demo.AddCarved(5, L"Lease 2026.pdf", 1048576, 0, engine::index::EntryHint::kMayBeCut);
    demo.SetPicture(picture, ui::gallery::MakeSampleJpeg(640, 427));
    demo.SetMissing(picture, 2097152);
    state.expandCarvedGroup = true;
    state.expandedCategories = {2};
    state.expandedFormats = {5};
    state.selectedEntry = picture;
}

// A full scan of a disk under way when "Recover files" was pressed on its one partition: the quick
// scan asked for waits in sight for the one under way.
void StageNotices(FilesDemoState& state, DemoIndex& demo) {
    StageRareStates(state, demo);
    state.sourceName = SourceLabel(L"WD Elements 25A3", kNoticesDiskSize);
    state.scanning = true;
    state.elapsedSeconds = 4242;
    state.progress.phase = ScanPhase::Carving;
    state.progress.fraction = 0.81;
    state.progress.bytesDone = 810138174750ULL;
    state.progress.bytesTotal = kNoticesDiskSize;
    state.progress.bytesPerSecond = 190971904.0;
    state.progress.filesFound = 15233;

    engine::io::SourceInfo partition;
    partition.kind = engine::io::SourceKind::Slice;
    partition.path = L"demo:disk1";
    partition.displayName = L"NTFS Backup";
    partition.id = "demo:disk1@1048576+1000169537536";
    state.waitingScan = FilesScanRequest{
        MakeZeroDevice(std::move(partition), kNoticesDiskSize - kNoticesPartitionStart, 512), 0};
}

// The full scan of that partition has ended and is kept; "Recover files" pressed on it once more
// asked for a quick scan, which was refused: it would have replaced the full scan.
void StageRefused(FilesDemoState& state, DemoIndex& demo) {
    StageRareStates(state, demo);
    state.sourceName =
        SourceLabel(L"NTFS Backup", kNoticesDiskSize - kNoticesPartitionStart, "files.source.kind.partition");
    state.refusedScan = AskedScanRefusal{0, 2, L"NTFS Backup"};
}

// The quick scan of the camera card's partition has run to its end; "Recover files" pressed on that
// partition while it ran asked for the very same scan, which is not run again over its results.
void StageAlreadyRun(FilesDemoState& state, DemoIndex& demo) {
    StageResults(state, demo);
    constexpr std::uint64_t kCardPartitionSize = 61505273856ULL - 4194304ULL;
    state.sourceName = SourceLabel(L"FAT32 EOS_DIGITAL", kCardPartitionSize, "files.source.kind.partition");
    AskedScanRefusal done;
    done.askedMode = 0;
    done.sourceName = L"FAT32 EOS_DIGITAL";
    done.alreadyRun = true;
    state.refusedScan = std::move(done);
}

}  // namespace files_demo

using namespace files_demo;

FormatInfo DemoFormatInfo(std::uint16_t formatId) {
    if (formatId == 0 || formatId > std::size(kDemoFormats)) return {};
    const DemoFormat& format = kDemoFormats[formatId - 1];
    return FormatInfo{1, format.category, format.name, format.extension};
}

std::vector<FormatOption> DemoFormatChoices() {
    std::vector<FormatOption> choices;
    for (const DemoFormat& format : kDemoFormats) {
        FormatOption option;
        for (const wchar_t* c = format.extension; *c != 0; ++c) option.id += static_cast<char>(*c);
        option.category = format.category;
        option.label = format.name;
        option.extensions = std::wstring(L".") + format.extension;
        option.defaultOn = true;
        choices.push_back(std::move(option));
    }
    return choices;
}

std::uint64_t DemoFileTime(int year, unsigned month, unsigned day, unsigned hour, unsigned minute) {
    using namespace std::chrono;
    const year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
    if (!date.ok() || year < 1601 || hour > 23 || minute > 59) return 0;
    const auto since1970 = sys_days{date}.time_since_epoch() + hours{hour} + minutes{minute};
    // FILETIME counts 100 ns from 1601-01-01, 11,644,473,600 s before the Unix epoch.
    const std::int64_t seconds = duration_cast<std::chrono::seconds>(since1970).count() + 11644473600LL;
    return static_cast<std::uint64_t>(seconds) * 10000000ULL;
}

std::optional<FilesDemoState> MakeFilesDemo(std::string_view scenario) {
    void (*stage)(FilesDemoState&, DemoIndex&) = nullptr;
    if (scenario == "files-scan") {
        stage = StageScan;
    } else if (scenario == "files-results") {
        stage = StageResults;
    } else if (scenario == "files-types") {
        stage = StageTypes;
    } else if (scenario == "files-notices") {
        stage = StageNotices;
    } else if (scenario == "files-refused") {
        stage = StageRefused;
    } else if (scenario == "files-already-run") {
        stage = StageAlreadyRun;
    } else {
        return std::nullopt;
    }
    FilesDemoState state;
    DemoIndex demo;
    stage(state, demo);
    state.index = demo.Index();
    state.formatLookup = DemoFormatInfo;
    state.formatChoices = DemoFormatChoices();
    return state;
}

bool FilesPage::LoadDemo(std::string_view scenario, ui::WindowCore& /*window*/) {
    std::optional<FilesDemoState> state = MakeFilesDemo(scenario);
    if (!state) return false;
    ApplyDemoState(*state);
    return true;
}

}  // namespace velmora::pages::files
