/*
 * Counts the bytes fed to a parser of known size, hands the hooks only those inside that size, and
 * latches the verdict so that later calls repeat it.
 */
#include "engine/formats/misc/sized_parser.h"

namespace velmora::engine::formats::misc {

std::uint8_t SizedParser::Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) {
    if (rejected_) return carve::FeedResult::kReject;
    if (completed_) {
        // A caller feeding on after the answer: the file is still exactly the known size.
        *fileLength = knownSize_;
        return carve::FeedResult::kComplete;
    }
    const std::uint64_t before = fed_;
    // Saturates, because a wrapped total would drop below knownSize_ again.
    fed_ = count > ~std::uint64_t{0} - before ? ~std::uint64_t{0} : before + count;
    // With a known size of 100, 90 bytes already fed and 30 arriving, inside and n are 10 and fed_
    // becomes 120, so Validate runs.
    const std::uint64_t inside = before < knownSize_ ? knownSize_ - before : 0;
    const std::uint64_t n = count < inside ? count : inside;
    if (n != 0 && !OnBytes(before, data, n)) {
        rejected_ = true;
        return carve::FeedResult::kReject;
    }
    if (fed_ < knownSize_) return carve::FeedResult::kMore;
    if (!Validate()) {
        rejected_ = true;
        return carve::FeedResult::kReject;
    }
    completed_ = true;
    *fileLength = knownSize_;
    return carve::FeedResult::kComplete;
}

}  // namespace velmora::engine::formats::misc
