// The deep pass: every sector of the range, read sequentially in 4 MiB blocks by the read-ahead
// thread while this thread runs the detectors over the blocks already read.
#include <algorithm>
#include <memory>

#include "engine/io/read_ahead_reader.h"
#include "engine/part/search/searcher.h"
#include "engine/part/search/zero_run.h"

namespace velmora::engine::part::search {

namespace {

constexpr std::uint64_t kBlockBytes = 4ull << 20;
constexpr unsigned kCancelPollPositions = 256;

}  // namespace

void Searcher::RunDeep() {
    const std::uint64_t probeLength = std::max<std::uint64_t>(maxProbe_, ss_);
    const std::uint64_t readLimit = std::min(SaturatingAdd(end_, probeLength), size_);
    if (start_ >= readLimit) return;
    // The search only borrows the device: the reader's pointer must not keep it alive.
    std::shared_ptr<io::BlockDevice> borrowed(&device_, [](io::BlockDevice*) {});
    ReadAheadReader reader = ReadAheadReader::Start(borrowed, {ByteRange{start_, readLimit - start_}}, kBlockBytes);
    core::CancelToken never;
    const core::CancelToken& token = cancel_ != nullptr ? *cancel_ : never;

    std::vector<std::uint8_t> buffer;
    buffer.reserve(probeLength + kBlockBytes);
    std::uint64_t bufferStart = start_;
    std::uint64_t g = start_;
    ZeroRun zeroRun;
    bool brokenStream = false;
    while (g < end_) {
        ReadAheadBlock block;
        if (!reader.Next(block, token)) break;
        if (block.offset != bufferStart + buffer.size()) {
            reader.Release(block);
            brokenStream = true;
            break;
        }
        buffer.insert(buffer.end(), block.data, block.data + block.length);
        reader.Release(block);
        const std::uint64_t bufferEnd = bufferStart + buffer.size();
        unsigned sincePoll = 0;
        while (g < end_ && (SaturatingAdd(g, probeLength) <= bufferEnd || (bufferEnd >= readLimit && g < readLimit))) {
            const std::uint64_t offset = g - bufferStart;
            const std::uint64_t zeros =
                zeroRun.At(buffer.data(), offset, std::min<std::uint64_t>(offset + maxProbe_, buffer.size()));
            const std::uint8_t* at = buffer.data() + offset;
            ProbePrimaryAt(at, bufferEnd - g, g, zeros);
            ProbeBackupAt(at, bufferEnd - g, g, zeros);
            g = SaturatingAdd(g, ss_);
            if (++sincePoll == kCancelPollPositions) {
                sincePoll = 0;
                if (Cancelled()) break;
            }
        }
        if (Cancelled()) break;
        const std::uint64_t consumed = std::min<std::uint64_t>(g - bufferStart, buffer.size());
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
        bufferStart += consumed;
        zeroRun.Shift(consumed);
        UpdateGroups(nullptr, nullptr, false);
        position_ = g;
        Report(false);
    }
    position_ = std::max(position_, std::min(g, end_));
    // A pass that ended before the range end was cut short: by the device going away, by reads
    // the device refused, by the reader running out of buffers, or by a block out of order.
    if (g < end_ && !Cancelled()) {
        const Result result = reader.result();
        if (result.code == ErrorCode::device_removed) {
            deviceLost_ = true;
            lostStatus_ = result.detail;
        } else if (result.code == ErrorCode::cancelled) {
            cancelSeen_ = true;
        } else if (brokenStream) {
            failure_ = Result::Error(ErrorCode::internal);
        } else if (!result.ok()) {
            failure_ = result;
        } else {
            failure_ = Result::Error(ErrorCode::read_error);
        }
    }
    std::vector<std::uint8_t>().swap(buffer);
    reader.Stop();
}

}  // namespace velmora::engine::part::search
