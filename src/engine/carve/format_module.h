#pragma once
// The two interfaces through which the carving engine knows file formats. A format module is one
// static object per carvable format: it carries the format's descriptor, recognises a header at a
// position of the scanned data, and makes a parser for one candidate file. The parser is fed the
// candidate's bytes in order and decides where the file ends, or that it is not one of its kind.
//
// Threads: Descriptor and CheckHeader run on several scanner threads at once and must keep all
// working state local to the call; CreateParser and every parser operation run on the one thread
// that assembles carved files. Any of them may throw: the engine catches at every call and
// substitutes a fixed answer, so a module never takes a pass down.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/carve/packed_offsets.h"

namespace velmora::engine::carve {

// What kind of files a module finds; the language key is "formats.category." + the key word.
enum class FormatCategory : std::uint8_t {
    image = 0,
    camera_raw = 1,
    document = 2,
    audio = 3,
    video = 4,
    archive = 5,
    database = 6,
    executable = 7,
    other = 8,
    mail = 9,
    disk_image = 10,
};
inline constexpr std::uint8_t kLastFormatCategory = 10;

// Bytes that must stand at `offset` from a file's first byte. The scan uses only signatures of at
// least two bytes that end within the first 128 KiB of a file.
struct FormatSignature {
    std::uint32_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

struct FormatDescriptor {
    FormatDescriptor() = default;
    // The form the document modules use: category document, signatures added afterwards.
    FormatDescriptor(std::string formatName, std::vector<std::string> extensionList, std::uint32_t window,
                     std::uint64_t minimum, std::uint64_t maximum);

    std::string name;  // unique among the modules; selection and format ids go by it
    FormatCategory category = FormatCategory::other;
    std::string key;  // "formats." + name
    std::vector<std::string> extensions;  // lower case, no dot; the first is the default
    std::vector<FormatSignature> signatures;
    std::uint32_t headerWindow = 512;  // bytes CheckHeader wants to see
    std::uint64_t minSize = 0;
    std::uint64_t maxSize = 0;  // 0: no limit
    bool enabledByDefault = true;  // used when a scan names no formats
    bool scanWithoutSignature = false;  // also asked where no signature matches
};

// Header-match flag bits.
inline constexpr std::uint16_t kMatchProtected = 0x0001;  // the format encrypts or guards its content

// What a header check learnt about one candidate; travels with it and is completed by the parser.
struct HeaderMatch {
    std::uint64_t size = 0;  // total size when the header states it; 0 unknown
    std::string extension;   // when it differs from the descriptor's first ("dll", "psb", ...)
    std::wstring name;       // suggested file name without extension
    std::uint8_t score = 50; // how sure the module is; higher is surer
    std::uint16_t flags = 0;
    std::optional<FormatCategory> category;  // when this file's category differs from the module's
};

namespace detail {
// What a scanner recorded about a header found inside a running candidate.
struct ScanHit;
}  // namespace detail

namespace FeedResult {
inline constexpr std::uint8_t kMore = 0;
inline constexpr std::uint8_t kComplete = 1;
inline constexpr std::uint8_t kReject = 2;
}  // namespace FeedResult

namespace EndConfidence {
inline constexpr std::uint8_t kExact = 0;
inline constexpr std::uint8_t kApproximate = 1;
inline constexpr std::uint8_t kUnverified = 2;
}  // namespace EndConfidence

inline constexpr std::uint64_t kNoBreakOffset = ~std::uint64_t{0};

// A stretch of a candidate that its parser takes without checking its bytes, unable to refuse any of
// them before the stretch ends: offsets from the file's start, [from, until). `until` 0: none.
// Exact: the stretch ends at `until` and not before (a length the file states: an entry's stored
// data, a chunk passed over); otherwise `until` is only where it ends at the latest (a search for an
// end marker, which may come sooner).
// Checked at its end: the parser checks the stretch's bytes as a whole once it ends (an archive
// entry's checksum), so a file that completes proved them its own; the stretch still cannot be
// refused before then.
// Samples: the file's structure gives the stretch to its coded content (sound, the frames of a
// video, compressed data). What follows such a stretch, checked where the file says, vouches only
// that the file was not cut there, not that nothing was written over it: a whole file found
// inside is asked of Holds even where the file vouched for the stretch, and one it cannot hold
// there was written over it.
struct UncheckedStretch {
    std::uint64_t from = 0;
    std::uint64_t until = 0;
    bool exact = true;
    bool checkedAtEnd = false;
    bool samples = false;
};

// Whether a file can hold another one inside a stretch it passed over unchecked (see Holds).
enum class Holding : std::uint8_t {
    no = 0,     // its format cannot hold such a file there: it was cut short, the rest is the other's
    maybe = 1,  // its format may hold such a file (a program's resources, an archive's member)
    yes = 2,    // its own structure places exactly that file there
};

// Threads a parser may hand work to that needs nothing but bytes it was given: checks of a file's
// parts that its format lets it make apart from each other (a ZIP archive's entries). Run returns
// once job(0) ... job(count - 1) have all run, some of them on the calling thread. Several parsers
// may call it at once, from any thread.
class IParseHelpers {
public:
    virtual ~IParseHelpers() = default;
    virtual void Run(std::size_t count, const std::function<void(std::size_t)>& job) = 0;

protected:
    IParseHelpers() = default;
    IParseHelpers(const IParseHelpers&) = default;
    IParseHelpers& operator=(const IParseHelpers&) = default;
};

// Asked by a parser while it is fed whether the one feeding it still wants the Feed under way (a
// pass cancelled, a run ahead that the pass dropped). Any thread may ask, several at once.
class IFeedStop {
public:
    virtual ~IFeedStop() = default;
    [[nodiscard]] virtual bool Requested() const = 0;

protected:
    IFeedStop() = default;
    IFeedStop(const IFeedStop&) = default;
    IFeedStop& operator=(const IFeedStop&) = default;
};

// Headers of its own format that a candidate's parser took as structures of its own, as offsets
// from the candidate's start (IFormatParser::OwnHeaders).
struct InnerHeaders {
    PackedOffsets owned;  // a candidate from one of them would end as this one: they start nothing
    // A candidate from one of them might end otherwise (it could be a whole file that the parser
    // read on into): it runs, but only a file the pass keeps from it counts, nothing partial or
    // repaired.
    PackedOffsets keptOnly;
};

class IFormatParser {
public:
    virtual ~IFormatParser() = default;

    // The next `count` bytes of the candidate, in order, at most 1 MiB at a time and never aligned
    // to the format's structures. 0 more wanted; 1 complete, with the file's total length written
    // to `*fileLength` (a length of 0 counts as a rejection); 2 not a file of this format.
    virtual std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) = 0;
    // The input ended before Feed decided (end of data, size limit, another file's header): the
    // length this parser can vouch for, 0 for none. May fill `match` as Describe would.
    virtual std::uint64_t Finish(std::uint64_t fed, HeaderMatch& match) {
        (void)fed;
        (void)match;
        return 0;
    }
    // A header of another file met inside this candidate: true when it may be embedded content.
    [[nodiscard]] virtual bool AcceptsNestedHeader(const detail::ScanHit& nested) const {
        (void)nested;
        return true;
    }
    // The total size the file's own structures announce; 0 while unknown.
    [[nodiscard]] virtual std::uint64_t DeclaredSize() const { return 0; }
    // Offset from the file's start where its structure broke; kNoBreakOffset for none.
    [[nodiscard]] virtual std::uint64_t BreakOffset() const { return kNoBreakOffset; }
    // Before the first Feed: the unit in which the disk gave the file its bytes, counted from its
    // first byte (the pass's cluster, at least a sector). A piece of a file that goes on elsewhere
    // ends where such a unit ends; the unit that holds a structure the file's own header placed
    // is the file's. 0: not known.
    virtual void UseAllocationUnit(std::uint64_t bytes) { (void)bytes; }
    // Helpers for the parser's own work while it is fed (null: none). A parser that uses them
    // decides exactly as one without; its copies (Clone, Snapshot) have none.
    virtual void UseHelpers(IParseHelpers* helpers) { (void)helpers; }
    // What to ask while fed (null: nothing). A parser whose Feed can take long (inflating an
    // archive's entries, on its helpers too) ends it soon after a stop is requested, answering 2,
    // and the one feeding it drops it. Its copies (Clone, Snapshot) ask nothing.
    virtual void WatchStop(const IFeedStop* stop) { (void)stop; }
    // Asked after each Feed that wants more: the unchecked stretch the parser is in, if any. Nothing
    // in it can support the file: when an exact one runs past all the candidate can be fed (the end
    // of the data, its size limit), the candidate ends at once, where its evidence ends, instead of
    // being fed what is left of the disk for a stretch that cannot end; and the headers inside a
    // stretch are not taken for the file's own while it runs (speculation.h).
    [[nodiscard]] virtual UncheckedStretch Unchecked() const { return {}; }
    // Asked after each Feed (one that completed the file too): the samples (UncheckedStretch) in
    // which that Feed's first byte lay, from where they began to as far as they went by the Feed's
    // end, joined with the stretches of samples that followed them with nothing vouched for between
    // (VouchedUntil): a walk through chunk headers that broke at one inside a file written over the
    // samples passes over the rest as samples, and that file may run on into them. A record the
    // parser could not take for the structure that stands there, and passed over with the samples
    // behind it, is part of them: the Feed may have begun inside it. `until` 0: the Feed began
    // outside samples. Told after every Feed, the one feeding the parser learns the samples each
    // header it passed lies in however the candidate was cut into Feeds; a parser that cannot tell
    // answers none, and such a header's samples end with its own stretch.
    [[nodiscard]] virtual UncheckedStretch SamplesAtFeedStart() const { return {}; }
    // Asked with Unchecked: the offset from the file's start up to which every byte is the file's
    // own by its structure. Each stretch passed over unchecked before it was followed by more of
    // the file checked where the file says it stands (the next chunk, box, page or member header,
    // an index, a trailer), or closed by an end that the format vouches for exactly and that a
    // stretch of bare samples or pixels cannot give. A header inside such a stretch is the file's
    // own content (a cover in a tag, a Motion-JPEG frame, a member of an archive), never a file
    // written over it: the file was not cut there. Inside a stretch of samples (UncheckedStretch)
    // Holds still decides. It only grows; 0, the default: nothing vouched.
    [[nodiscard]] virtual std::uint64_t VouchedUntil() const { return 0; }
    // Asked once the candidate is kept, when a header inside a stretch it passed over unchecked
    // (not vouched for, and not checked at its end, or a stretch of samples) began a whole file of
    // its own: `offset` and `length` from this file's start, of `category`. yes: that file is this
    // one's own (its structure frames it exactly): it gets no entry. no: this file was cut short
    // where that one begins, or, where it vouched for the stretch, that one was written over it:
    // both are kept, this one whole but damaged. maybe: both are kept, this one marked as possibly
    // cut; inside what it vouched for, the file is its own. By default a format may hold any file:
    // a file is not cut short on a guess.
    [[nodiscard]] virtual Holding Holds(std::uint64_t offset, std::uint64_t length, FormatCategory category) const {
        (void)offset;
        (void)length;
        (void)category;
        return Holding::maybe;
    }
    // An independent copy of the whole state, for repair to try several continuations; null when
    // the parser cannot be copied.
    [[nodiscard]] virtual std::unique_ptr<IFormatParser> Clone() const { return nullptr; }
    // A copy kept only to be copied again further on, never itself fed across a join. Clone by
    // default; a parser whose Clone marks the place as a possible join leaves the mark out.
    [[nodiscard]] virtual std::unique_ptr<IFormatParser> Snapshot() const { return Clone(); }
    // Once, when the candidate completed: fills name, extension, protected flag and category.
    virtual void Describe(HeaderMatch& match) { (void)match; }
    // Called by repair before the first Feed: the parser may then break at signs of foreign data
    // that a valid file shows only from some writers, since repair needs the place where a file's
    // data went wrong, and a break placed too early costs no more than that file's rejoining.
    virtual void ExpectForeignData() {}
    // Whether some data taken so far went unchecked by the format (repair's parsers only): a join
    // inside it is not verified by the parse going on.
    [[nodiscard]] virtual bool UncheckedData() const { return false; }
    // Once the candidate completed: whether the parser found signs, which its format cannot prove,
    // that some of the data it took is not the file's own (raw pixels carry no checksum), with
    // BreakOffset naming where. The file is kept whole but marked damaged; a pass that repairs
    // first searches its pieces from there.
    [[nodiscard]] virtual bool SuspectsForeignData() const { return false; }
    // Once a candidate ended without being kept (broken, or its data ended), unless it ended at its
    // size limit: the headers of this format inside it that the parser took as structures of its
    // own (the later local headers of a ZIP archive cut short), from which a candidate of their own
    // would mostly only take the same structures to the same end again. A parser that cannot tell
    // leaves none.
    [[nodiscard]] virtual InnerHeaders OwnHeaders() const { return {}; }
    // 0 the end follows from the format, 1 the length is an estimate, 2 the data simply stopped.
    [[nodiscard]] virtual std::uint8_t EndConfidence() const { return EndConfidence::kExact; }
    // For an abandoned candidate kept as a partial file: the usable leading length, 0 no estimate.
    [[nodiscard]] virtual std::uint64_t SalvageLength() const { return 0; }

protected:
    IFormatParser() = default;
    IFormatParser(const IFormatParser&) = default;
    IFormatParser& operator=(const IFormatParser&) = default;
};

class IFormatModule {
public:
    virtual ~IFormatModule() = default;

    [[nodiscard]] virtual const FormatDescriptor& Descriptor() const = 0;
    // `data` is the candidate's first byte and `length` the bytes available from there (at most
    // the module's window). Reads nothing beyond `length`; false when what it needs is not there.
    [[nodiscard]] virtual bool CheckHeader(const std::uint8_t* data, std::uint64_t length,
                                           HeaderMatch& match) const = 0;
    // A parser for the candidate that this module's CheckHeader matched; null: no candidate.
    [[nodiscard]] virtual std::unique_ptr<IFormatParser> CreateParser(const HeaderMatch& match) const = 0;

protected:
    IFormatModule() = default;
    IFormatModule(const IFormatModule&) = delete;
    IFormatModule& operator=(const IFormatModule&) = delete;
};

}  // namespace velmora::engine::carve
