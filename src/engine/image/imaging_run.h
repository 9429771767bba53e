#pragma once
// One imaging run: copies the open spans of the range into the image, keeps the map beside it
// up to date (the image flushed before every map save), reports progress, hashes the image when
// asked, and finishes it. Single-pass mode copies through the read-ahead reader; bad-disk mode
// reads in two passes (copy what reads easily, then narrow and retry what was skipped).
//
// The run lives on the imaging job's thread; the read-ahead reader's worker and the digest
// pipeline's thread only read the source and hash copies of written bytes.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel_token.h"
#include "core/engine_result.h"
#include "engine/image/digest_pipeline.h"
#include "engine/image/image_map.h"
#include "engine/image/output_paths.h"
#include "engine/image/span_map.h"
#include "engine/io/block_device.h"
#include "platform/system.h"

namespace velmora::engine::image {

struct ImageStatus {
    std::uint64_t doneBytes = 0;  // Copied + Unreadable
    std::uint64_t totalBytes = 0;
    std::uint64_t badBytes = 0;  // bytes no read could get, whatever compaction joined to them
    double bytesPerSecond = 0;  // over the last three seconds; 0 while not copying
    std::uint32_t pass = 1;
    std::uint8_t phase = 0;  // 0 copying, 1 reading back the part copied earlier, 2 finishing
    std::uint64_t hashedBytes = 0;
    // A fresh snapshot of the spans, or empty when unchanged or the last one is under 200 ms old.
    std::shared_ptr<const std::vector<MapSpan>> spans;
};

using ImageStatusCallback = std::function<void(const ImageStatus&)>;

namespace Phase {
inline constexpr std::uint8_t kCopying = 0;
inline constexpr std::uint8_t kReadingBack = 1;
inline constexpr std::uint8_t kFinishing = 2;
}  // namespace Phase

class ImagingRun {
public:
    ImagingRun(std::shared_ptr<io::BlockDevice> source, OutputFile& output, SpanMap& spans, ImageMapHeader& header,
               const ImagePaths& paths, const core::CancelToken& cancel, ImageStatusCallback status, bool sha256);

    [[nodiscard]] Result RunSinglePass();
    [[nodiscard]] Result RunBadDiskPasses();
    [[nodiscard]] Result Finish(std::string* message);
    [[nodiscard]] Result SaveMapIfDue(bool force);
    void ReportStatus(bool force);

    // Bad-disk passes.
    [[nodiscard]] Result RunPass1();
    [[nodiscard]] Result TrimSkipped();
    [[nodiscard]] Result RetrySkipped();
    [[nodiscard]] Result SalvageSkipped();
    // The three steps of pass 2, again while bytes are Skipped (compaction may reopen spans).
    [[nodiscard]] Result RunPass2();
    // Bytes not read yet: Pending and Skipped.
    [[nodiscard]] std::uint64_t OpenBytes() const;
    [[nodiscard]] std::vector<std::uint64_t> PieceSizes() const;

private:
    [[nodiscard]] Result CopyRanges(const std::vector<ByteRange>& ranges);
    // `failed`: the source ranges the read of this piece zero-filled.
    [[nodiscard]] Result WritePiece(std::uint64_t offset, const std::uint8_t* bytes, std::uint64_t length,
                                    std::uint32_t zeroFilled, std::uint32_t status,
                                    const std::vector<ByteRange>& failed);
    [[nodiscard]] Result WriteImage(std::uint64_t offset, const std::uint8_t* bytes, std::uint64_t length);
    [[nodiscard]] Result GrowImageTo(std::uint64_t end);
    // The parts of [offset, offset + length) among the read's failed source ranges (range offsets).
    [[nodiscard]] std::vector<ByteRange> FailedPartsOf(std::uint64_t offset, std::uint64_t length,
                                                       const std::vector<ByteRange>& failed) const;

    // Hashing.
    [[nodiscard]] Result HashWritten(std::uint64_t offset, const std::uint8_t* bytes, std::uint64_t length,
                                     bool bytesAsWritten);
    [[nodiscard]] Result ReadBackHash(std::uint64_t upTo);
    [[nodiscard]] Result FinishDigest(bool& digestValid, Digest& digest);

    // Bad-disk helpers.
    [[nodiscard]] Result CopyPiece(std::uint64_t offset, std::uint64_t length, bool& ok);
    [[nodiscard]] Result ScanForward(std::uint64_t from, std::uint64_t to, std::uint64_t& stop);
    [[nodiscard]] Result ScanBackward(std::uint64_t from, std::uint64_t to, std::uint64_t& stop);
    // The next boundary of `size` on the source after range offset `x`.
    [[nodiscard]] std::uint64_t NextBoundary(std::uint64_t x, std::uint64_t size) const;
    [[nodiscard]] std::uint64_t SectorBytes() const;
    // The bad-disk passes' read buffer, at least `bytes` long; null when no memory could be had.
    [[nodiscard]] std::uint8_t* CopyBuffer(std::uint64_t bytes);
    void SkipPending(std::uint64_t from, std::uint64_t to);
    // The sectors of [from, to) read that far and not yet recorded: from `from` on, with the
    // unreadable ones among them (source offsets) and their count.
    struct Batch {
        std::uint64_t from = 0;
        std::vector<ByteRange> failed;
        std::uint32_t unreadable = 0;
    };
    // Reads the sectors of a piece that failed whole: each sector that fails is read alone up to
    // 1 + retries times (`firstAttemptMade`: the piece is one sector whose own read just failed,
    // which was its first), runs of readable ones in wider reads; records them in batches, the
    // readable ones written, the others unreadable.
    [[nodiscard]] Result ScrapePiece(std::uint64_t from, std::uint64_t to, bool firstAttemptMade);
    // One quick read of [from, to) into `buffer`; `read` tells whether all of it read. A stop, or
    // a read the source stopped, is returned.
    [[nodiscard]] Result QuickRead(std::uint64_t from, std::uint64_t to, std::uint8_t* buffer, bool& read);
    void NoteUnreadable(Batch& batch, std::uint64_t from, std::uint64_t to);
    // Writes and records the batch's sectors up to `upTo` (`bytes`: the batch's first byte) and
    // starts the next batch there.
    [[nodiscard]] Result RecordScraped(Batch& batch, const std::uint8_t* bytes, std::uint64_t upTo);
    // One log line for the sectors pass 2 left unreadable in this round.
    void LogUnreadable();
    [[nodiscard]] std::uint64_t CopyBufferAlignment() const;
    void SetPass(std::uint32_t pass);
    [[nodiscard]] bool Cancelled() const { return cancel_.IsCancelled(); }

    std::shared_ptr<io::BlockDevice> source_;
    OutputFile& output_;
    SpanMap& spans_;
    ImageMapHeader& header_;
    const ImagePaths& paths_;
    const core::CancelToken& cancel_;
    ImageStatusCallback status_;
    std::uint64_t chunk_ = 0;
    std::uint32_t pass_ = 1;

    std::uint8_t phase_ = Phase::kCopying;
    bool hashing_ = false;
    std::unique_ptr<DigestPipeline> digest_;
    std::uint64_t hashedBytes_ = 0;
    std::vector<std::uint8_t> readBackBuffer_;

    platform::AlignedBuffer copyBuffer_;
    struct UnreadableTally {
        std::uint64_t count = 0;
        std::uint64_t first = UINT64_MAX;  // range offsets
        std::uint64_t last = 0;
    };
    UnreadableTally unreadable_;  // this round of pass 2, for its log line
    std::uint64_t imageSize_ = 0;  // the image file is known to be at least this long
    std::uint64_t writtenBytes_ = 0;
    std::uint64_t lastReport_ = 0;
    std::uint64_t lastSnapshot_ = 0;
    std::uint64_t lastSave_ = 0;
    std::uint64_t saveInterval_ = 5000;  // ms: 5 s, or twenty times what the last save took
    std::uint64_t lastGeneration_ = ~0ull;
    double speed_ = 0;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> speedSamples_;  // {tick, writtenBytes}
};

}  // namespace velmora::engine::image
