#pragma once
// The NTFS reader. It opens a volume from its boot sector (or a backup copy), finds $MFT (or its
// mirror) and answers everything from the MFT alone: the enumeration reads every file record in
// order, names files from their $FILE_NAME attributes and links them to their parents through
// parent references and sequence numbers, so live, deleted and orphaned files come out alike.
// Deleted records keep their run lists, so their data can be served and judged against $Bitmap.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine_result.h"
#include "engine/fs/file_system.h"
#include "engine/fs/ntfs/mft_record.h"
#include "engine/fs/ntfs/ntfs_boot.h"
#include "engine/fs/paged_cluster_map.h"
#include "engine/io/block_device.h"

namespace velmora::engine::fs::ntfs {

class NtfsVolume final : public IFileSystem {
public:
    // Null with the reason in `result`: 14 no device, 13 the device went away, 7 an NTFS boot
    // sector but no usable $MFT, 6 not NTFS (also when probe reads failed).
    [[nodiscard]] static std::unique_ptr<NtfsVolume> Open(std::shared_ptr<io::BlockDevice> device, Result& result);

    [[nodiscard]] FsKind Kind() const override { return kFsNtfs; }
    [[nodiscard]] FsInfo Info() const override;
    [[nodiscard]] FileId RootId() const override;
    [[nodiscard]] Result Enumerate(IFsEntrySink& sink, const core::CancelToken& cancel,
                                   const FsProgressCallback& progress) override;
    void SetDeepPass(bool) override {}
    // Records, verdicts and the cluster map are cached under their own locks.
    [[nodiscard]] bool ServesReadsConcurrently() const override { return true; }
    [[nodiscard]] std::unique_ptr<recover::ByteSource> Open(FileId id) override;
    [[nodiscard]] std::vector<FileExtent> Extents(FileId id) override;
    [[nodiscard]] Recoverability Assess(FileId id) override;
    [[nodiscard]] bool AllocationBitmap(Bitmap& out) override;
    [[nodiscard]] bool ForEachFreeRun(const FreeRunCallback& fn, const core::CancelToken& cancel) override;

    // Which copies the volume needed: a backup boot sector, and $MFT's runs from $MFTMirr.
    [[nodiscard]] bool OpenedFromBackup() const { return openedFromBackup_; }
    [[nodiscard]] bool MftFromMirror() const { return mftFromMirror_; }
    [[nodiscard]] const NtfsBootParams& Boot() const { return boot_; }
    [[nodiscard]] std::uint32_t RecordCount() const { return recordCount_; }

    // One fixed-up record: its bytes and the fixup status (usable: applied or torn).
    struct RecordBytes {
        std::vector<std::uint8_t> bytes;
        std::uint8_t fixup = FixupStatus::kMalformed;
        std::uint32_t readStatus = 0;  // the device status of the read
    };
    [[nodiscard]] RecordBytes ReadRecordBytes(std::uint64_t recordNumber) const;
    // The base record with its attribute list resolved; false when it cannot be read or parsed or
    // is an extension record.
    [[nodiscard]] bool LoadRecord(std::uint32_t recordNumber, MftRecord& record) const;
    // The same, kept for the calls that follow (the catalogue asks a verdict, then extents, then
    // opens the data: a record with a long attribute list is read and joined once). Null when it
    // cannot be loaded.
    [[nodiscard]] std::shared_ptr<const MftRecord> LoadedRecord(std::uint32_t recordNumber) const;

    // How the enumeration reads the MFT: in chunks of `chunkRecords` records (0: 1 MiB of them),
    // parsed ahead by `threads` threads (0: as the machine allows, at most two; 1: none beside
    // the caller's). Records are handed on in MFT order whatever the setting, so the listing is
    // the same.
    struct ParseSplit {
        unsigned threads = 0;
        std::uint32_t chunkRecords = 0;
    };
    void SetParseSplit(ParseSplit split) { split_ = split; }

private:
    struct EnumerationState;
    struct ParsedRecord;
    struct MftChunk;
    class ChunkPipeline;
    struct LocatedMft;

    explicit NtfsVolume(std::shared_ptr<io::BlockDevice> device) : device_(std::move(device)) {}

    // Opening.
    bool TryBootSector(std::uint64_t offset, bool& parsed, NtfsBootParams& parsedParams, bool& deviceLost,
                       Result& result);
    bool LocateMft(const NtfsBootParams& boot, bool& deviceLost, Result& result);
    bool TryMftCopy(std::uint64_t cluster, bool& deviceLost, Result& result, LocatedMft& found);
    void ReadRootAndLabel();

    // Records.
    io::ReadResult ReadMft(std::uint64_t offset, std::uint8_t* out, std::uint64_t length) const;
    // A record through the kept windows of the MFT (see CopyFromWindow); alone where that fails.
    [[nodiscard]] RecordBytes ReadRecordNear(std::uint64_t recordNumber) const;
    // Copies MFT bytes lying in one window from the windows kept, reading the window when missing;
    // false where a window cannot serve them (past the MFT, across windows, a read not clean).
    bool CopyFromWindow(std::uint64_t offset, std::uint8_t* out, std::uint64_t length) const;
    // The clusters data can lie in: those of the boot sector's count that the device holds whole
    // (a volume larger than the disk or image holding it ends where the device does).
    [[nodiscard]] std::uint64_t StoredClusters() const;
    [[nodiscard]] RecordParseOptions ParseOptions(bool decodeRuns, bool keepResident) const;
    // Joins the extension records an attribute list names. With a budget (the enumeration), the
    // list and its records are paid from it; an empty budget leaves the base attributes only.
    void ResolveAttributeList(MftRecord& record, ByteView baseBytes, const RecordParseOptions& options,
                              std::uint64_t* budget) const;
    [[nodiscard]] bool ReadAttributeListBytes(const MftRecord& record, std::vector<std::uint8_t>& bytes) const;

    // Enumeration.
    Result ReadMftChunks(EnumerationState& state);
    [[nodiscard]] std::uint64_t RecordsPerStep() const;
    [[nodiscard]] std::uint64_t RecordsPerChunk() const;
    [[nodiscard]] unsigned ParseThreads() const;
    void ReadAndParseChunk(std::uint64_t first, MftChunk& chunk) const;
    void ParseRecord(std::uint8_t* bytes, ParsedRecord& out) const;
    Result ProcessChunk(EnumerationState& state, MftChunk& chunk);
    void ProcessRecord(EnumerationState& state, std::uint32_t w, std::uint8_t* bytes, ParsedRecord& parsed);
    struct DeferredEntry;
    class DeferredResolver;
    Result ResolveDeferred(EnumerationState& state);
    void ClaimStream(EnumerationState& state, FileId id, const DataStream& stream, std::uint64_t age) const;
    void ReleaseDeleted(EnumerationState& state);
    void ReportUnreadableRecords(EnumerationState& state, std::uint32_t first, std::uint32_t count);

    // Data.
    const DataStream* CheckedStream(FileId id, std::shared_ptr<const MftRecord>& record) const;
    [[nodiscard]] std::unique_ptr<recover::ByteSource> StreamSource(const MftRecord& record,
                                                                   const DataStream& stream) const;
    [[nodiscard]] std::vector<FileExtent> StreamExtents(const DataStream& stream) const;
    // A live stream's verdict: not whole where its size was held or its runs leave out clusters
    // it serves. The runs of a record whose attribute list the enumeration could not afford to
    // resolve are not judged (Open resolves it and its source says what it misses).
    [[nodiscard]] Recoverability LiveVerdict(const MftRecord& record, const DataStream& stream) const;
    std::shared_ptr<PagedClusterMap> ClusterMap();
    [[nodiscard]] Recoverability VerdictOf(const DataStream& stream, PagedClusterMap* map) const;
    void UpdateFreeClusters(const PagedClusterMap& map);
    void StoreVerdict(FileId id, Recoverability verdict);

    std::shared_ptr<io::BlockDevice> device_;
    NtfsBootParams boot_;
    bool openedFromBackup_ = false;
    bool mftFromMirror_ = false;
    std::vector<DataRun> mftRuns_;
    std::uint32_t recordCount_ = 0;  // 0 while opening: not known yet
    ParseSplit split_;
    std::uint16_t rootSequence_ = 5;
    std::wstring label_;

    std::mutex mapMutex_;
    bool mapTried_ = false;
    std::shared_ptr<PagedClusterMap> map_;
    std::atomic<std::int64_t> freeClusters_{-1};

    struct IdHash {
        std::size_t operator()(FileId id) const;
    };
    mutable std::mutex recordCacheMutex_;
    mutable std::vector<std::shared_ptr<const MftRecord>> recentRecords_;  // newest last
    mutable std::mutex recordWindowMutex_;
    // Window number (MFT offset / window size) and its bytes, most recently used last.
    mutable std::vector<std::pair<std::uint64_t, std::shared_ptr<const std::vector<std::uint8_t>>>> recordWindows_;

    std::mutex verdictMutex_;
    std::unordered_map<FileId, Recoverability, IdHash> verdicts_;
};

// The opener of the reader registry (kind 1).
[[nodiscard]] std::unique_ptr<IFileSystem> OpenNtfsFileSystem(std::shared_ptr<io::BlockDevice> device, Result& result);

// Pieces of `runs` covering file bytes [0, limit): sparse runs become holes, neighbours that
// continue each other are merged. Clusters no run names (a run dropped for lying off the volume,
// an extension record that is gone, a run list cut short) are missing: NTFS names every cluster
// of a stream, sparse ones included, so nothing but damage leaves one out.
[[nodiscard]] std::vector<FileExtent> RunsToExtents(const std::vector<DataRun>& runs, std::uint32_t clusterSize,
                                                    std::uint64_t limit);

}  // namespace velmora::engine::fs::ntfs
