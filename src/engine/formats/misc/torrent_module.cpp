// BitTorrent metainfo files: one bencoded dictionary, scanned byte by byte until the outermost
// dictionary closes. A usable file holds an info dictionary with a name, a piece length and
// either the piece hashes (v1) or a file tree (v2); the file is named after that name.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/carve/format_registry.h"
#include "engine/formats/metadata_text.h"
#include "platform/unicode/utf.h"

namespace velmora::engine::formats::misc {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kMaxBytes = 0x4000000;  // 64 MiB
constexpr std::size_t kMaxDepth = 64;
// Longer keys are cut to this many bytes; the keys looked up here are far shorter.
constexpr std::uint64_t kKeyKeep = 64;
constexpr std::uint64_t kNameKeep = 1024;

enum class Scan : std::uint8_t { more, complete, reject };

// A push-down scanner: frames_ holds the open containers and token_ says what the next byte
// belongs to. All progress lives in members, so input may be split at any byte, even inside a
// length prefix. Each finished value reports to OnValue, which makes the enclosing dictionary
// expect a key again.
class BencodeState {
public:
    // Scans from `data`; `used` tells how many bytes were looked at when the scan ended.
    Scan Run(const std::uint8_t* data, std::uint64_t count, std::uint64_t& used) {
        for (used = 0; used < count;) {
            // The increment comes before the verdict, so used includes the byte that ended the
            // scan, such as the final 'e'.
            const Scan s = Step(data[used++]);
            if (s != Scan::more) return s;
        }
        return Scan::more;
    }

    [[nodiscard]] bool Usable() const { return infoSeen_ && nameSeen_ && pieceLengthSeen_ && (piecesSeen_ || fileTreeSeen_); }
    [[nodiscard]] bool KeysAscending() const { return keysAscending_; }
    [[nodiscard]] std::uint64_t BytesScanned() const { return bytesScanned_; }
    [[nodiscard]] const std::string& InfoName() const { return infoName_; }

private:
    // One open container. In a dictionary expectsKey alternates between key and value, and key
    // holds the latest key while its value is read; a list ignores both.
    struct Frame {
        bool isDictionary = false;
        bool expectsKey = true;
        bool isInfo = false;
        bool hasKey = false;
        std::string key;
    };

    [[nodiscard]] static bool Digit(std::uint8_t b) { return b >= '0' && b <= '9'; }

    [[nodiscard]] bool ExpectsKey() const { return !frames_.empty() && frames_.back().isDictionary && frames_.back().expectsKey; }

    [[nodiscard]] std::string_view CurrentKey() const {
        if (frames_.empty() || !frames_.back().isDictionary) return {};
        return frames_.back().key;
    }

    [[nodiscard]] bool InInfoUnder(std::string_view key) const {
        return !frames_.empty() && frames_.back().isInfo && !frames_.back().expectsKey && frames_.back().key == key;
    }

    Scan Step(std::uint8_t b) {
        if (++bytesScanned_ > kMaxBytes) return Scan::reject;
        switch (token_) {
        case Token::between: return Between(b);
        case Token::integer: return Integer(b);
        case Token::length: return Length(b);
        case Token::bytes: return StringByte(b);
        }
        return Scan::reject;
    }

    Scan Between(std::uint8_t b) {
        if (frames_.empty()) return b == 'd' ? Open(true) : Scan::reject;
        if (b == 'e') {
            // A dictionary may not close between a key and its value, so "d4:infoe" is rejected.
            if (frames_.back().isDictionary && !frames_.back().expectsKey) return Scan::reject;
            frames_.pop_back();
            if (frames_.empty()) return Scan::complete;
            // The container just closed is itself a value of the one now on top.
            OnValue();
            return Scan::more;
        }
        if (Digit(b)) {
            token_ = Token::length;
            stringLength_ = b - '0';
            digits_ = 1;
            // Decided before the string arrives: keys and the info name are kept up to their
            // limits, everything else, including the long "pieces" string, is counted but not
            // stored.
            keepLimit_ = ExpectsKey() ? kKeyKeep : InInfoUnder("name") ? kNameKeep : 0;
            return Scan::more;
        }
        // Only strings can be keys, so an integer, list or dictionary is refused here.
        if (ExpectsKey()) return Scan::reject;
        if (b == 'i') {
            token_ = Token::integer;
            digits_ = 0;
            negative_ = false;
            leadingZero_ = false;
            return Scan::more;
        }
        if (b == 'd' || b == 'l') return Open(b == 'd');
        return Scan::reject;
    }

    Scan Open(bool dictionary) {
        if (frames_.size() >= kMaxDepth) return Scan::reject;
        Frame f;
        f.isDictionary = dictionary;
        // Tested before the push, so a size of 1 means the parent is the outermost dictionary. An
        // "info" key nested deeper does not count.
        f.isInfo = dictionary && frames_.size() == 1 && CurrentKey() == "info";
        if (f.isInfo) infoSeen_ = true;
        frames_.push_back(std::move(f));
        return Scan::more;
    }

    // Checks the form only and computes no value, so 20 digits cannot overflow anything. "i0e" and
    // "i-5e" pass; "ie", "i-e", "i03e" and "i-0e" are rejected.
    Scan Integer(std::uint8_t b) {
        if (b == 'e') {
            if (digits_ == 0 || (leadingZero_ && digits_ >= 2)) return Scan::reject;
            OnValue();
            return Scan::more;
        }
        if (b == '-') {
            if (digits_ != 0 || negative_) return Scan::reject;
            negative_ = true;
            return Scan::more;
        }
        if (!Digit(b) || ++digits_ > 20) return Scan::reject;
        if (digits_ == 1 && b == '0') leadingZero_ = true;
        return negative_ && leadingZero_ ? Scan::reject : Scan::more;
    }

    // Between has already taken the first digit. For "12:" stringLength_ goes from 1 to 12 with
    // digits_ at 2. Ten digits at most keep the value well inside 64 bits, and a leading zero is
    // refused, so "0:" passes but "05:" does not.
    Scan Length(std::uint8_t b) {
        if (b == ':') {
            if (stringLength_ > kMaxBytes) return Scan::reject;
            token_ = Token::bytes;
            remaining_ = stringLength_;
            buffer_.clear();
            // An empty string has to finish here: StringByte would swallow the byte after it and
            // wrap remaining_ below zero.
            if (remaining_ == 0) return OnString();
            return Scan::more;
        }
        if (!Digit(b) || ++digits_ > 10) return Scan::reject;
        if (digits_ == 2 && stringLength_ == 0) return Scan::reject;
        stringLength_ = stringLength_ * 10 + (b - '0');
        return Scan::more;
    }

    Scan StringByte(std::uint8_t b) {
        if (buffer_.size() < keepLimit_) buffer_.push_back(static_cast<char>(b));
        return --remaining_ == 0 ? OnString() : Scan::more;
    }

    // Handles a finished string as a key or a value, depending on what the top frame awaits. A key
    // returns without calling OnValue, since its value is still to come.
    Scan OnString() {
        token_ = Token::between;
        Frame& top = frames_.back();
        if (top.isDictionary && top.expectsKey) {
            // A repeated key also counts as out of order. Keys longer than the kept 64 bytes are
            // not compared, because buffer_ then holds only their beginning.
            if (top.hasKey && stringLength_ <= kKeyKeep && !(top.key < buffer_)) keysAscending_ = false;
            top.key = buffer_;
            top.hasKey = true;
            top.expectsKey = false;
            return Scan::more;
        }
        if (top.isInfo && top.key == "name") {
            nameSeen_ = true;
            infoName_ = buffer_;
        } else if (top.isInfo && top.key == "pieces") {
            // The v1 hashes are 20-byte SHA-1 digests laid end to end: 40 bytes make two pieces,
            // while 50 cannot be a whole number of them.
            if (stringLength_ % 20 != 0) return Scan::reject;
            piecesSeen_ = true;
        }
        OnValue();
        return Scan::more;
    }

    // Needs an open frame. That holds because Between leaves its first state only through Open,
    // and returns complete before calling this when the last frame closes.
    void OnValue() {
        token_ = Token::between;
        Frame& top = frames_.back();
        if (!top.isDictionary) return;
        if (top.isInfo && top.key == "piece length") pieceLengthSeen_ = true;
        if (top.isInfo && top.key == "file tree") fileTreeSeen_ = true;
        top.expectsKey = true;
    }

    enum class Token : std::uint8_t { between, integer, length, bytes };

    std::vector<Frame> frames_;
    Token token_ = Token::between;
    std::uint64_t bytesScanned_ = 0;
    std::uint64_t stringLength_ = 0;
    std::uint64_t remaining_ = 0;
    std::uint32_t digits_ = 0;
    bool negative_ = false;
    bool leadingZero_ = false;
    std::uint64_t keepLimit_ = 0;
    std::string buffer_;
    bool infoSeen_ = false;
    bool nameSeen_ = false;
    bool pieceLengthSeen_ = false;
    bool piecesSeen_ = false;
    bool fileTreeSeen_ = false;
    bool keysAscending_ = true;
    std::string infoName_;
};

class TorrentParser final : public carve::IFormatParser {
public:
    ~TorrentParser() override = default;

    // Adds whole chunks to total_ while the scan goes on and only the used part of the last one.
    // With 4096 bytes, then a chunk whose 100th byte closes the outermost dictionary, the file
    // length is 4196.
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (failed_) return kReject;
        if (count == 0) return kMore;
        std::uint64_t used = 0;
        const Scan s = state_.Run(data, count, used);
        if (s == Scan::more) {
            total_ += count;
            return kMore;
        }
        if (s == Scan::complete && state_.Usable()) {
            total_ += used;
            *fileLength = total_;
            return kComplete;
        }
        // Reached by malformed input and also by a well-formed dictionary that lacks a required
        // info entry.
        failed_ = true;
        return kReject;
    }

    void Describe(carve::HeaderMatch& match) override {
        if (!match.name.empty()) return;
        const std::string& raw = state_.InfoName();
        // Cuts the name at its first NUL; when there is none, find gives npos and min falls back
        // to the full size.
        const std::size_t nul = std::min(raw.find('\0'), raw.size());
        match.name = NormalizeTitle(platform::Utf8ToWide(std::string_view(raw.data(), nul)));
    }

private:
    BencodeState state_;
    std::uint64_t total_ = 0;
    bool failed_ = false;
};

class TorrentModule final : public carve::IFormatModule {
public:
    TorrentModule() {
        d_.name = "torrent";
        d_.category = carve::FormatCategory::other;
        d_.key = "formats.torrent";
        d_.extensions = {"torrent"};
        // Each signature is the opening 'd' plus a complete first key with its length prefix, so a
        // file starting with another key is not matched.
        for (const std::string_view s : {"d8:announce", "d13:announce-list", "d7:comment", "d10:created by",
                                         "d13:creation date", "d8:encoding", "d4:info", "d9:url-list", "d5:nodes"}) {
            d_.signatures.push_back({0, std::vector<std::uint8_t>(s.begin(), s.end())});
        }
        d_.headerWindow = 4096;
        d_.minSize = 50;
        d_.maxSize = 64ull << 20;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    // Runs a throwaway scanner over the header bytes. A dictionary that closes within them must be
    // usable; one still open needs at least 64 well-formed bytes. Keys out of order lower the
    // score from 90 to 75 instead of rejecting.
    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        BencodeState state;
        std::uint64_t used = 0;
        const Scan s = state.Run(data, length, used);
        if (s == Scan::reject) return false;
        if (s == Scan::complete ? !state.Usable() : state.BytesScanned() < 64) return false;
        match.score = state.KeysAscending() ? 90 : 75;
        return true;
    }

    // The parser shares nothing with the header scan and starts with no open frame, so it must be
    // fed from the file's first byte.
    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<TorrentParser>();
    }

private:
    carve::FormatDescriptor d_;
};

// Defined before the registration that takes its address: objects in one source file are
// initialized in order, so the descriptor is filled in by then.
const TorrentModule torrentModule;
const carve::FormatRegistration torrentModuleRegistration(&torrentModule);

}  // namespace
}  // namespace velmora::engine::formats::misc
