#pragma once
// Base of parsers for formats made of records whose size the previous record tells (chunk
// headers, block headers, box headers). The derived parser says how many bytes it wants next and
// how many to pass over first; the base gathers exactly that many across the engine's arbitrary
// chunks and hands over whole records only. Records that lie inside one chunk are passed in place;
// only records that straddle chunks, or grow, are copied.
#include <cstdint>
#include <vector>

#include "engine/carve/format_module.h"

namespace velmora::engine::formats::media {

// Largest record a derived parser may ask for.
inline constexpr std::uint64_t kMaxStreamRecord = 64ull * 1024 * 1024;

class StreamParser : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) final;
    // A skip of a stated length is unchecked while it runs, unless the derived parser looks at the
    // skipped bytes (SkipsUnchecked). A skip of everything that follows states no length.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const final;
    [[nodiscard]] carve::UncheckedStretch SamplesAtFeedStart() const final;
    [[nodiscard]] std::uint64_t VouchedUntil() const override { return vouched_; }

protected:
    explicit StreamParser(std::uint64_t firstRecord) : need(firstRecord) {}
    StreamParser(const StreamParser&) = default;
    StreamParser& operator=(const StreamParser&) = default;

    // One whole record of the `need` bytes asked for; during the call `consumed` is the offset
    // just after it. Before returning 0 set `need` (and `skip`) for what follows, or set `grow`
    // with a larger `need` to have this record extended; set `length` before returning 1.
    // 0 continue, 1 done, 2 reject.
    virtual std::uint8_t OnRecord(const std::uint8_t* record, std::uint64_t size) = 0;
    // Bytes passed over while `skip` runs out; `consumed` is just after them. 0 continue, 1 done,
    // 2 reject.
    virtual std::uint8_t OnSkip(const std::uint8_t* bytes, std::uint64_t count) {
        (void)bytes;
        (void)count;
        return 0;
    }

    // False for a parser whose OnSkip may end or refuse the file before the skip has run out, or
    // checks the skipped bytes.
    [[nodiscard]] virtual bool SkipsUnchecked() const { return true; }

    // Called from OnRecord when the record just handed over stands where the file says and was
    // checked as well as the format allows: it and what lies before it, the records passed over
    // included, are the file's own (IFormatParser::VouchedUntil). Only a check that another file's
    // bytes would fail may vouch: a chunk header whose size fits what holds it, a header checksum.
    void VouchRecord() {
        if (consumed > vouched_) vouched_ = consumed;
    }
    // The same for what lies before the record only, where the record itself was not checked.
    void VouchBeforeRecord(std::uint64_t recordSize) {
        if (consumed >= recordSize && consumed - recordSize > vouched_) vouched_ = consumed - recordSize;
    }
    // An end the format vouches for exactly, closing a record that frames what it holds (a tag, a
    // member): not the end of bare samples, which would end the same where the file was cut.
    void VouchUntil(std::uint64_t end) {
        if (end > vouched_) vouched_ = end;
    }

    std::vector<std::uint8_t> buffer;  // the record being gathered when it straddles chunks
    std::uint64_t need = 0;            // size of the next record, 1 to 64 MiB
    std::uint64_t have = 0;            // bytes of it gathered in buffer
    std::uint64_t skip = 0;            // bytes to pass over before the next record; all ones: the rest
    std::uint64_t consumed = 0;        // bytes of the candidate taken so far
    std::uint64_t length = 0;          // the file length reported on done
    bool grow = false;                 // set by OnRecord: extend this record to the new need
    // Set with a skip that passes over the file's samples (UncheckedStretch::samples); cleared
    // before each record and as each skip runs out.
    bool skipsSamples = false;
    // Set with such a skip where the samples behind it are walked inside a part of a stated size
    // (a cluster, a data object) that the file passes over whole should a header in it not fit:
    // no byte from the skip's start to there can refuse the file, and the stretch ends there at
    // the latest (UncheckedStretch::exact false), sooner where a header vouches. 0: the skip's
    // end. Cleared with skipsSamples.
    std::uint64_t samplesRunOn = 0;
    // Set with skipsSamples when the record just handed over is not the structure that stands
    // there by the file (a chunk header that does not fit, a sample that does not start as its
    // coding does): it is passed over with the samples behind it, which begin at its start.
    // Cleared before each record.
    bool passesRecord = false;
    // Set with skipsSamples where the samples behind the skip begin before it, at this offset (not
    // past `consumed`): where the structure the record just handed over belongs to began, when that
    // structure did not fit (a block's header, read in a record before the block's start that did
    // not fit), or past the bytes of it that were checked (a block's timecode and flags, which
    // nothing checks). All ones: the skip's start (the record's with passesRecord). Cleared before
    // each record.
    std::uint64_t passesFrom = ~std::uint64_t{0};

private:
    std::uint8_t Done(std::uint64_t* fileLength) const;
    // Whether the skip under way passes over samples unchecked, to a stated end.
    [[nodiscard]] bool InSamples() const;
    // A skip of samples [from, until) begins: it goes on the samples before it where nothing was
    // vouched for since they ended, else it begins samples of its own.
    void NoteSamples(std::uint64_t from, std::uint64_t until);

    std::uint64_t skipFrom_ = 0;  // where the current skip began
    std::uint64_t vouched_ = 0;
    // The last samples met, joined as above ([from, until) of the file, until 0: none), and those
    // in which the Feed under way (or the last one) began.
    std::uint64_t samplesFrom_ = 0;
    std::uint64_t samplesUntil_ = 0;
    std::uint64_t feedSamplesFrom_ = 0;
    std::uint64_t feedSamplesUntil_ = 0;
    std::uint64_t feedStart_ = 0;  // `consumed` as the Feed under way began
};

// What the data a recording's parser passes over can hold whole (IFormatParser::Holds): its samples
// hold no file of another format, its frames may be pictures of their own (Motion JPEG).
[[nodiscard]] inline carve::Holding SamplesHold(carve::FormatCategory) { return carve::Holding::no; }
[[nodiscard]] inline carve::Holding FramesHold(carve::FormatCategory category) {
    return category == carve::FormatCategory::image ? carve::Holding::maybe : carve::Holding::no;
}

}  // namespace velmora::engine::formats::media
