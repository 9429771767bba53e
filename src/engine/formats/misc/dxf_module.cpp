// DXF drawing-exchange files, ASCII and binary. The header check tells the binary sentinel from
// ASCII group-code pairs that open a known section; both parsers end the file at the closing
// 0/EOF group.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/carve/format_registry.h"

namespace velmora::engine::formats::misc {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr char kSentinel[] = "AutoCAD Binary DXF\r\n\x1A";  // and a NUL: 22 bytes
// The literal's own terminator is the 22nd byte, so comparing this many bytes checks the closing
// NUL as well.
constexpr std::size_t kSentinelLength = 22;
constexpr std::uint64_t kDxfLimit = 0x40000000;
// Shared by the header check and the ASCII parser, so a line length accepted by one is accepted by
// the other.
constexpr std::size_t kLineLimit = 4096;
constexpr int kHeaderPairs = 64;
// The scores also carry the file kind: CreateParser takes 80 and above as binary. Changing either
// score across that line would start the wrong parser.
constexpr std::uint8_t kBinaryScore = 90;
constexpr std::uint8_t kAsciiScore = 45;

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A group-code line: an optional "-" and digits, 1 to 5 characters, from -5 to 1071.
std::optional<int> GroupCode(std::string_view line) {
    const std::string_view t = Trim(line);
    // Five characters at most also keep the sum below small, 99999 at the largest, so the int
    // cannot overflow before the range test.
    if (t.empty() || t.size() > 5) return std::nullopt;
    std::size_t at = t[0] == '-' ? 1 : 0;
    // A lone "-" has no digits and is not a code.
    if (at == t.size()) return std::nullopt;
    int value = 0;
    for (; at < t.size(); ++at) {
        if (t[at] < '0' || t[at] > '9') return std::nullopt;
        value = value * 10 + (t[at] - '0');
    }
    if (t[0] == '-') value = -value;
    if (value < -5 || value > 1071) return std::nullopt;
    return value;
}

bool KnownSection(std::string_view name) {
    static constexpr std::string_view kSections[] = {"HEADER", "CLASSES", "TABLES", "BLOCKS",
                                                     "ENTITIES", "OBJECTS", "THUMBNAILIMAGE", "ACDSDATA"};
    return std::find(std::begin(kSections), std::end(kSections), name) != std::end(kSections);
}

bool IsSentinel(const std::uint8_t* data, std::uint64_t length) {
    return length >= kSentinelLength && std::memcmp(data, kSentinel, kSentinelLength) == 0;
}

// Binary DXF ends with 0/ENDSEC then 0/EOF; group codes are one byte before release 13, two after.
class BinaryDxfParser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        // Once the end is known, a further call reports it again and reads nothing.
        if (end_ != 0) {
            *fileLength = end_;
            return kComplete;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            // Shifts the window by one so that the newest byte is last. The ending can therefore
            // be recognized even when it is split between chunks.
            std::memmove(tail_, tail_ + 1, sizeof tail_ - 1);
            tail_[sizeof tail_ - 1] = data[i];
            if (++fed_ > kDxfLimit) return kReject;
            // By the 28th byte the 16-byte window holds only bytes of the file and none of the
            // zeros it started with.
            if (fed_ > 27 && EndsAfterEndsec()) {
                end_ = fed_;
                *fileLength = end_;
                return kComplete;
            }
        }
        return kMore;
    }
    [[nodiscard]] std::uint64_t DeclaredSize() const override { return end_; }

private:
    // The last bytes read "ENDSEC" NUL, a group code 0 (00 or 00 00), "EOF" NUL. A value "EOF"
    // of another group (01 00 "EOF" NUL in two-byte codes) does not end the file.
    [[nodiscard]] bool EndsAfterEndsec() const {
        static constexpr std::uint8_t kOne[12] = {'E', 'N', 'D', 'S', 'E', 'C', 0, 0, 'E', 'O', 'F', 0};
        static constexpr std::uint8_t kTwo[13] = {'E', 'N', 'D', 'S', 'E', 'C', 0, 0, 0, 'E', 'O', 'F', 0};
        const std::uint8_t* end = tail_ + sizeof tail_;
        // The parser is not told how wide the group codes are, so both forms are tried at each
        // byte. They cannot both match: the seventh byte from the end is 'C' in one and 0 in the
        // other.
        return std::memcmp(end - 12, kOne, 12) == 0 || std::memcmp(end - 13, kTwo, 13) == 0;
    }

    std::uint8_t tail_[16] = {};
    std::uint64_t fed_ = 0;
    std::uint64_t end_ = 0;
};

// Reads alternating lines, a group code and then its value. The unfinished line, the kind of line
// due and the last code are members, so a chunk may end anywhere, even inside a number. An end or
// a refusal, once reached, is repeated on later calls.
class AsciiDxfParser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (rejected_) return kReject;
        if (end_ != 0) {
            *fileLength = end_;
            return kComplete;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint8_t b = data[i];
            if (++fed_ > kDxfLimit) return Reject();
            // Bytes from 0x80 up are accepted because text values may hold characters beyond
            // ASCII. Other control bytes and 0x7F fall through to the end test below.
            if (b == '\t' || b == '\r' || (b >= 0x20 && b <= 0x7E) || b >= 0x80) {
                // Bounds the memory for data that has no line ends.
                if (line_.size() >= kLineLimit) return Reject();
                line_.push_back(static_cast<char>(b));
                continue;
            }
            if (b == '\n') {
                std::string_view line(line_);
                // Only a CR right before the LF belongs to the line end, so files with either line
                // ending read alike.
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (codeLine_) {
                    const std::optional<int> code = GroupCode(line);
                    // A blank or non-numeric line where a code is due refuses the file; this is
                    // how foreign data after a damaged spot is noticed.
                    if (!code) return Reject();
                    code_ = *code;
                    codeLine_ = false;
                } else {
                    codeLine_ = true;
                    // "EOF" counts only as the value of group 0; under another code it is ordinary
                    // text. fed_ already includes the line feed, so the length does too.
                    if (code_ == 0 && Trim(line) == "EOF") return Complete(fed_, fileLength);
                }
                line_.clear();
                continue;
            }
            // An EOF value without a line end, followed by some other byte (a Ctrl-Z, a NUL).
            if (OnEofValue()) return Complete(fed_ - 1, fileLength);
            // The control byte stands neither after a closing EOF nor inside valid text.
            return Reject();
        }
        return kMore;
    }

    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch&) override {
        if (end_ != 0) return end_;
        // Covers a file whose last line is "EOF" with no line feed, where the data simply ran out.
        // The given length must reach all that was read; any other unfinished file returns 0.
        if (!rejected_ && OnEofValue() && fed >= fed_) return fed_;
        return 0;
    }
    [[nodiscard]] bool AcceptsNestedHeader(const carve::detail::ScanHit&) const override { return false; }
    [[nodiscard]] std::uint64_t DeclaredSize() const override { return end_; }

private:
    [[nodiscard]] bool OnEofValue() const {
        std::string_view line(line_);
        // The data may end between CR and LF, so "EOF" followed by a CR is accepted as well.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return !codeLine_ && code_ == 0 && Trim(line) == "EOF";
    }
    std::uint8_t Complete(std::uint64_t length, std::uint64_t* fileLength) {
        // Stored so that later Feed calls, Finish and DeclaredSize give the same end.
        end_ = length;
        *fileLength = length;
        return kComplete;
    }
    std::uint8_t Reject() {
        rejected_ = true;
        return kReject;
    }

    std::uint64_t fed_ = 0;
    std::string line_;
    // The file opens with a code line, so code_ is set before any value is tested.
    bool codeLine_ = true;
    int code_ = -1;
    std::uint64_t end_ = 0;
    bool rejected_ = false;
};

// Pairs of lines from the window's start: a quiet stop keeps what was counted.
bool CheckAscii(const std::uint8_t* data, std::uint64_t length) {
    std::uint64_t at = 0;
    // Yields the next line without its line end and moves `at` past it. It fails on a control
    // byte, on 0x7F, or when no line feed comes within 4096 characters, and then leaves `at` where
    // it was.
    const auto nextLine = [&](std::string_view& line) {
        const std::uint64_t limit = std::min<std::uint64_t>(length, at + kLineLimit + 1);
        for (std::uint64_t k = at; k < limit; ++k) {
            if (data[k] == '\n') {
                line = std::string_view(reinterpret_cast<const char*>(data + at), k - at);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                at = k + 1;
                return line.size() <= kLineLimit;
            }
            if (data[k] < 0x20 && data[k] != '\t' && data[k] != '\r') return false;
            if (data[k] == 0x7F) return false;
        }
        return false;
    };
    int pairs = 0;
    int stage = 0;  // 0 before SECTION, 1 after SECTION, 2 section named
    for (int p = 0; p < kHeaderPairs; ++p) {
        std::string_view codeText;
        std::string_view value;
        // A line cut off by the window's end is no proof against the file, so this only stops the
        // count. A complete line that is no group code does refuse it.
        if (!nextLine(codeText)) break;
        const std::optional<int> code = GroupCode(codeText);
        if (!code) return false;
        if (!nextLine(value)) break;
        value = Trim(value);
        if (stage == 0) {
            if (*code == 0 && value == "SECTION") {
                stage = 1;
            } else if (*code != 999) {
                return false;
            }
        } else if (stage == 1) {
            // The pair right after 0/SECTION has to be group 2 with a listed name, compared with
            // exact case.
            if (*code != 2 || !KnownSection(value)) return false;
            stage = 2;
        }
        ++pairs;
    }
    // A short window may pass with just the two pairs "0, SECTION" and "2, HEADER". From 512 bytes
    // on there is room for more, so four are required.
    return stage == 2 && pairs >= 2 && (length < 512 || pairs >= 4);
}

class DxfModule final : public carve::IFormatModule {
public:
    DxfModule() {
        d_.name = "dxf";
        d_.category = carve::FormatCategory::other;
        d_.key = "formats.dxf";
        d_.extensions = {"dxf"};
        const auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
        // The zero is listed both bare and padded to three columns, each with both line ends. The
        // binary sentinel is given with its length, since a view made from the pointer alone would
        // stop before the NUL.
        d_.signatures = {{0, bytes("  0\r\nSECTION")}, {0, bytes("  0\nSECTION")}, {0, bytes("0\r\nSECTION")},
                         {0, bytes("0\nSECTION")},     {0, bytes("999\r\n")},       {0, bytes("999\n")},
                         {0, bytes(std::string_view(kSentinel, kSentinelLength))}};
        d_.headerWindow = 2048;
        d_.minSize = 64;
        d_.maxSize = 1ull << 30;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        if (IsSentinel(data, length)) {
            // The tests below read up to data[30], so 32 bytes cover them.
            if (length < 32) return false;
            // Two-byte codes put "SECTION" at 24, after 00 00; one-byte codes put it at 23, after
            // a single 00, with its NUL at 30.
            const bool twoByte = data[22] == 0 && data[23] == 0 && std::memcmp(data + 24, "SECTION", 7) == 0;
            const bool oneByte = data[22] == 0 && std::memcmp(data + 23, "SECTION", 7) == 0 && data[30] == 0;
            if (!twoByte && !oneByte) return false;
            match.score = kBinaryScore;
            return true;
        }
        if (!CheckAscii(data, length)) return false;
        match.score = kAsciiScore;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch& match) const override {
        // The match carries no other sign of the kind found, so the score decides: 90 leads to the
        // binary parser and 45 to the ASCII one.
        if (match.score >= 80) return std::make_unique<BinaryDxfParser>();
        return std::make_unique<AsciiDxfParser>();
    }

private:
    carve::FormatDescriptor d_;
};

// Defined before the registration that takes its address, so it is fully built by then.
const DxfModule dxfModule;
const carve::FormatRegistration dxfModuleRegistration(&dxfModule);

}  // namespace
}  // namespace velmora::engine::formats::misc
