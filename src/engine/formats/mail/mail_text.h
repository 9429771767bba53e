#pragma once
// Reading Internet mail text for the mail carving modules: the header block, charset names,
// RFC 2047 encoded words, the RFC 5322 date, and the title a carved message is named by (its
// subject without reply and forward prefixes, else "MAIL_" and its date). Pure functions that
// never throw on malformed text; decoding failures fall back to byte-for-byte text.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::engine::formats::mail {

struct MailHeaders {
    std::uint64_t bodyOffset = 0;  // just after the empty line that ends the block
    std::int32_t headerCount = 0;  // header lines (not continuation lines)
    std::int32_t coreCount = 0;    // distinct From, Date, Subject, To and Message-ID headers
    bool hasFrom = false;
    bool hasDate = false;
    bool hasMessageId = false;
    bool mozillaStatus = false;
    std::string subject;      // first Subject value, folded lines joined
    std::string dateText;     // first Date value
    std::string contentType;  // first Content-Type value
};

// The header block from `start` on, up to and including its empty line. False when the bytes are
// not a clean header block (control characters, a bare CR, a malformed name, no header, more than
// 2000 lines) or end inside it.
[[nodiscard]] bool ParseMailHeaders(const std::uint8_t* data, std::uint64_t length, std::uint64_t start,
                                    MailHeaders& headers);

// Code page of a MIME charset name (any case); 0 when unknown.
[[nodiscard]] std::uint32_t CharsetToCodePage(std::string_view name);
// Bytes in a code page as UTF-16; byte for byte when the code page cannot decode them.
[[nodiscard]] std::wstring DecodeCharsetBytes(std::string_view bytes, std::uint32_t codePage);
// One "=?charset?B|Q?text?=" word at the start of `text`, appended to `out`; the bytes it took,
// 0 when there is none.
[[nodiscard]] std::uint64_t DecodeEncodedWord(std::string_view text, std::wstring& out);
// A raw header value with its encoded words decoded; white space between two encoded words
// vanishes. At most 4096 UTF-16 units.
[[nodiscard]] std::wstring DecodeHeaderValue(std::string_view raw);
// An RFC 5322 date ("Tue, 3 Jun 2008 11:05:30 +0200") as Unix seconds of its wall-clock time; the
// zone is not applied. `seconds` is set only on success.
[[nodiscard]] bool ParseMailDate(std::string_view text, std::int64_t& seconds);
// The subject without up to four "Re:", "Fw:" or "Fwd:" prefixes; else "MAIL_" and the date; else
// empty.
[[nodiscard]] std::wstring MailTitle(const MailHeaders& headers);

// True when `text` begins with `lowerPrefix` (lower-case ASCII), ignoring ASCII case.
[[nodiscard]] bool StartsWithNoCase(std::string_view text, std::string_view lowerPrefix);

}  // namespace velmora::engine::formats::mail
