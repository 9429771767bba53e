#pragma once
// Streaming DEFLATE (RFC 1951) decoder for carved, untrusted data. Input may arrive in pieces of
// any size; nothing of the caller's buffer is kept after Feed returns. Output goes to a sink in
// pieces of at most 65,536 bytes. Decoding stops at an output limit, and past a store limit it
// goes on counting bytes without keeping them, so a stream can be measured without being held.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmora::core {

// Status values of a stream and of Feed.
inline constexpr std::uint8_t kInflateDone = 0;         // final block finished
inline constexpr std::uint8_t kInflateNeedInput = 1;    // wants more input
inline constexpr std::uint8_t kInflateOutputLimit = 2;  // output limit reached before the end
inline constexpr std::uint8_t kInflateDataError = 3;    // malformed data

inline constexpr std::uint64_t kInflateNoLimit = ~std::uint64_t{0};

// While repair tests joins, a match cut one byte short marks foreign data. A writer that makes
// such matches shows it within the first bytes of its stream (a gzip member, a ZIP entry), which
// lie in the file's first piece: a mark there ends the watch for that stream.
inline constexpr std::uint64_t kLooseMatchLearnBytes = 256;

class InflateStream {
public:
    using Sink = std::function<void(const std::uint8_t*, std::size_t)>;

    // An empty handle owns no decoder and takes no input (status 3).
    InflateStream() = default;
    ~InflateStream();
    InflateStream(InflateStream&& other) noexcept;
    InflateStream& operator=(InflateStream&& other) noexcept;
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    // A fresh decoder wanting input; `outputLimit` all ones means no limit.
    [[nodiscard]] static InflateStream Create(std::uint64_t outputLimit, Sink sink);

    // Decodes as far as the bytes allow and returns the status. A null pointer counts as length
    // 0. Once the status is no longer 1 nothing happens and the status is returned. What the sink
    // throws passes through, and the stream then has ended with status 3: it cannot resume at an
    // exact input position, so every later Feed returns 3.
    std::uint8_t Feed(const void* data, std::uint64_t length);

    void SetSink(Sink sink);

    // An independent decoder in the same state (window, tables, carried input, counters) that
    // passes its output to `sink`; an empty handle copies as an empty handle.
    [[nodiscard]] InflateStream Copy(Sink sink) const;

    // Frees the decoder (window, carry-over, sink). A stream that still wanted input ends with 3.
    void Destroy();

    // Fields the callers read: status; bytes decoded (`produced`, stored or not); bytes kept and
    // handed to the sink (`stored`); whether the store limit cut the output (`truncated`, never
    // cleared); bytes handed to Feed (`fed`); stream bytes taken up to the end, a partly used
    // last byte counted whole (`consumedAtEnd`, set when the status leaves 1).
    std::uint8_t status = kInflateDataError;
    std::uint64_t produced = 0;
    std::uint64_t stored = 0;
    bool truncated = false;
    std::uint64_t fed = 0;
    std::uint64_t consumedAtEnd = 0;
    // Set when the status becomes 3: the stream byte at which the last block whose header decoded
    // began. Damage is often decoded as data for a long way before it fails (a complete Huffman
    // code accepts any bits), so this, not the failing position, bounds where it may have begun.
    std::uint64_t damagedBlockStart = 0;
    // Callers set this before a Feed: output positions at or beyond it are decoded, not kept.
    std::uint64_t storeLimit = kInflateNoLimit;
    // With WatchLooseMatches: the stream byte where the first item began that showed the match
    // before it one byte short (that item is a literal or a copy starting with the very byte that
    // would have lengthened it); all ones while none was seen.
    std::uint64_t looseMatchAt = kInflateNoLimit;

    // From now on, watch for a match followed by the byte that would have lengthened it. Encoders
    // that search for the longest match never write that (they stop a match only at a differing
    // byte, 258 bytes or a block's end), while foreign data decoded with a file's Huffman codes
    // shows it within some dozens of bytes. Optimising encoders do write it, and show it early:
    // one before stream byte `from` ends the watch; one at or past it ends the stream with status
    // 3 there (`looseMatchAt`), so that a caller testing where foreign data begins stops at once.
    // Watched only while output is stored.
    void WatchLooseMatches(std::uint64_t from);

    struct State;

private:
    // Decodes from `bitOffset` (0-7) of input[0]; returns the status and the bits consumed. A
    // header or symbol cut by the end of the input is not consumed, so it is read again.
    std::uint8_t Decode(const std::uint8_t* input, std::uint64_t length, std::uint32_t bitOffset,
                        std::uint64_t& bitsConsumed);
    std::uint8_t Finish(std::uint8_t result, std::uint64_t streamBits);
    std::uint8_t FeedInput(const void* data, std::uint64_t length);

    std::unique_ptr<State> state_;
};

// Bytes decoded by every stream of the process so far, kept or not: what inflating cost, for a
// benchmark's figures and for tests that bound the work an input can cause.
[[nodiscard]] std::uint64_t InflatedBytes();

// Output allowance kept by an archive parser: each Feed may store at most the smaller of the
// allowance and the remaining budget, and what was stored is taken from both.
struct InflateBudget {
    std::uint64_t allowance = 0;
    std::uint64_t allowanceCap = 0;  // owned by the parser, which raises the allowance as input arrives
    std::uint32_t growthRatio = 0;
    std::uint64_t remaining = 0;

    std::uint8_t Feed(InflateStream& stream, const void* data, std::uint64_t length);
};

}  // namespace velmora::core
