/*
 * Cuts a stream that arrives in pieces of any length into records and skipped stretches. Feed
 * gathers `need` bytes for OnRecord or passes `skip` bytes through OnSkip, and their results
 * decide whether it goes on, completes or rejects. `consumed` counts the bytes taken across calls.
 * Alongside, it tracks which stretch of samples is being skipped, so that Unchecked and
 * SamplesAtFeedStart can report it.
 */
#include "engine/formats/media/stream_parser.h"

#include <algorithm>
#include <cstring>

namespace velmora::engine::formats::media {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

std::uint8_t StreamParser::Done(std::uint64_t* fileLength) const {
    if (fileLength != nullptr) *fileLength = length;
    return length > 0 ? kComplete : kReject;
}

carve::UncheckedStretch StreamParser::Unchecked() const {
    if (skip == 0 || skip == ~std::uint64_t{0} || !SkipsUnchecked()) return {};
    carve::UncheckedStretch stretch;
    stretch.from = skipFrom_;
    // The end is held at the highest value where the sum would wrap.
    stretch.until = skip > ~std::uint64_t{0} - consumed ? ~std::uint64_t{0} : consumed + skip;
    stretch.samples = skipsSamples;
    if (skipsSamples && samplesRunOn > stretch.until) {
        stretch.until = samplesRunOn;
        stretch.exact = false;
    }
    return stretch;
}

carve::UncheckedStretch StreamParser::SamplesAtFeedStart() const {
    if (feedSamplesUntil_ == 0) return {};
    carve::UncheckedStretch stretch;
    stretch.from = feedSamplesFrom_;
    stretch.until = feedSamplesUntil_;
    stretch.samples = true;
    return stretch;
}

bool StreamParser::InSamples() const {
    return skip != 0 && skip != ~std::uint64_t{0} && skipsSamples && SkipsUnchecked();
}

void StreamParser::NoteSamples(std::uint64_t from, std::uint64_t until) {
    // New samples extend the earlier stretch, gap included, unless VouchedUntil() has reached its
    // end or they start before it; then a new stretch begins.
    if (samplesUntil_ != 0 && samplesUntil_ <= from && VouchedUntil() < samplesUntil_) {
        samplesUntil_ = std::max(samplesUntil_, until);
    } else {
        samplesFrom_ = from;
        samplesUntil_ = until;
    }
    // The samples the Feed began in go on, or begin with a record the Feed began inside.
    const bool began = feedSamplesUntil_ == 0 && from <= feedStart_ && feedStart_ < until;
    if (began || (feedSamplesUntil_ != 0 && feedSamplesFrom_ == samplesFrom_)) {
        feedSamplesFrom_ = samplesFrom_;
        feedSamplesUntil_ = samplesUntil_;
    }
}

std::uint8_t StreamParser::Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) {
    if (data == nullptr) count = 0;
    feedStart_ = consumed;
    feedSamplesFrom_ = feedSamplesUntil_ = 0;
    // Taken before the loop, which moves `consumed` and may replace the stretch.
    if (InSamples() && samplesFrom_ <= consumed && consumed < samplesUntil_) {
        feedSamplesFrom_ = samplesFrom_;
        feedSamplesUntil_ = samplesUntil_;
    }
    std::uint64_t pos = 0;
    while (pos < count) {
        if (skip > 0) {
            const std::uint64_t n = std::min(count - pos, skip);
            consumed += n;
            skip -= n;
            if (skip == 0) {
                skipsSamples = false;
                samplesRunOn = 0;
            }
            const std::uint8_t r = OnSkip(data + pos, n);
            pos += n;
            if (r == 1) return Done(fileLength);
            if (r == 2) return kReject;
            continue;
        }
        // A need of 0 would never move `pos`, and the upper limit bounds the buffer.
        if (need == 0 || need > kMaxStreamRecord) return kReject;

        const std::uint8_t* record = nullptr;
        std::uint64_t take = 0;
        // A record that lies whole in `data` is used in place. Otherwise it gathers in `buffer`
        // across calls: with `need` 12 and 5 bytes left, the next Feed adds 7.
        if (have == 0 && count - pos >= need) {
            record = data + pos;
            take = need;
            consumed += need;
        } else {
            take = std::min(count - pos, need - have);
            if (buffer.size() < have + take) buffer.resize(have + take);
            std::memcpy(buffer.data() + have, data + pos, take);
            have += take;
            consumed += take;
            if (have < need) {
                pos += take;
                continue;
            }
            record = buffer.data();
        }

        const std::uint64_t size = need;
        // Cleared before OnRecord, so that what it sets for this record stands; `size` is saved
        // because it may change `need`.
        have = 0;
        grow = false;
        skipsSamples = false;
        samplesRunOn = 0;
        passesRecord = false;
        passesFrom = ~std::uint64_t{0};
        pos += take;
        const std::uint8_t r = OnRecord(record, size);
        if (r == 0 && grow) {
            // Growing must ask for more bytes than the record has, or the same record would come
            // round again.
            if (need <= size || skip != 0 || need > kMaxStreamRecord) return kReject;
            // The record stays as the start of a longer one at the same position.
            if (buffer.size() < size) buffer.resize(size);
            if (record != buffer.data()) std::memmove(buffer.data(), record, size);
            have = size;
        } else if (r == 1) {
            return Done(fileLength);
        } else if (r == 2) {
            return kReject;
        }
        if (skip > 0) {
            // The stretch normally starts after the record, but at the record's own start with
            // `passesRecord`, or at `passesFrom` if that is earlier.
            skipFrom_ = std::min(passesRecord ? consumed - size : consumed, passesFrom);
            if (InSamples()) NoteSamples(skipFrom_, skip > ~std::uint64_t{0} - consumed ? ~std::uint64_t{0} : consumed + skip);
        }
    }
    return kMore;
}

}  // namespace velmora::engine::formats::media
