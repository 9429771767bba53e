// The five signature-less text modules. Each header check runs the text classifier on the start
// of a candidate and accepts only its own kind, so at most one of them claims a given start; the
// shared parser then finds where the text ends.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/carve/format_registry.h"
#include "engine/formats/document/text_classifier.h"
#include "engine/formats/document/text_parser.h"

namespace velmora::engine::formats {
namespace {

// This minimum also covers the byte-order mark reads in QuickTest, which does not check the length
// for them itself.
constexpr std::uint64_t kMinimumText = 32;
constexpr std::uint64_t kLeadingBlankLimit = 256;
constexpr std::uint64_t kCsvFirstLineBytes = 1024;
constexpr std::uint64_t kRaggedMinimum = 256;

// Holds everything the five kinds share; the derived classes only supply constants. Its methods
// are const and keep their working state in locals, so checking one candidate leaves nothing
// behind for the next.
class TextModule : public carve::IFormatModule {
public:
    TextModule(std::string name, std::uint8_t kind, std::vector<std::string> extensions, std::uint8_t score,
               std::uint64_t maxSize)
        : d_(std::move(name), std::move(extensions), static_cast<std::uint32_t>(kTextWindow), kMinimumText, maxSize),
          kind_(kind),
          score_(score) {
        d_.scanWithoutSignature = true;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        // The order matters: the null and length tests make the reads in QuickTest valid, and
        // QuickTest spares most positions the full classification.
        if (data == nullptr || length < kMinimumText || !QuickTest(data, length)) return false;
        TextClassification text;
        if (ClassifyText(data, length, text) != kind_) return false;
        if (text.raggedEnd && !RaggedEndAcceptable(data, text)) return false;
        match.score = score_;
        match.extension = text.extension;
        match.name = text.title;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<TextParser>(kind_);
    }

private:
    // The cheap tests that turn most non-text positions away before the classifier runs.
    bool QuickTest(const std::uint8_t* data, std::uint64_t length) const {
        // Finds the first non-blank character in the encoding the mark announces and tests whether
        // the module's kind can start with it. FF FE 00 00 is not excluded here, but its first
        // unit is 0 and is refused as a control character.
        std::uint64_t at = 0;
        std::uint8_t encoding = TextEncoding::kSingleByte;
        if (data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
            at = 3;
        } else if (data[0] == 0xFF && data[1] == 0xFE) {
            at = 2;
            encoding = TextEncoding::kUtf16Le;
        } else if (data[0] == 0xFE && data[1] == 0xFF) {
            at = 2;
            encoding = TextEncoding::kUtf16Be;
        }
        const std::uint64_t unitSize = encoding == TextEncoding::kSingleByte ? 1 : 2;
        const auto unitAt = [&](std::uint64_t p) -> std::uint32_t {
            if (encoding == TextEncoding::kSingleByte) return data[p];
            return encoding == TextEncoding::kUtf16Be ? (data[p] << 8 | data[p + 1]) : (data[p + 1] << 8 | data[p]);
        };
        std::uint64_t blanks = 0;
        std::uint32_t c = 0;
        for (;; at += unitSize) {
            // Leaving as soon as less than one unit remains keeps `at` from passing `length`, so
            // the unsigned subtraction cannot wrap.
            if (length - at < unitSize) return false;
            c = unitAt(at);
            if (c != '\t' && c != '\n' && c != '\r' && c != ' ') break;
            if (++blanks >= kLeadingBlankLimit) return false;
        }
        // Folds all non-ASCII units into one value that passes the control character test below.
        if (c > 0x7F) c = 0x80;
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x1A && c != 0x1B) || c == 0x7F) return false;
        switch (kind_) {
            case TextKind::kCsv:
                // The delimiter scan works on bytes and stops at a zero, which UTF-16 has in each
                // ASCII character, so that encoding goes straight to the classifier.
                return encoding != TextEncoding::kSingleByte || FirstLineHasDelimiter(data, length);
            case TextKind::kJson:
                return c == '[' || c == '{';
            case TextKind::kXml:
            case TextKind::kHtml:
                return c == '<';
            default:
                return true;
        }
    }

    static bool FirstLineHasDelimiter(const std::uint8_t* data, std::uint64_t length) {
        for (std::uint64_t k = 0; k < length && k < kCsvFirstLineBytes; ++k) {
            const std::uint8_t b = data[k];
            if (b == '\n' || b == 0) return false;
            if (b == '\t' || b == ',' || b == ';' || b == '|') return true;
        }
        return false;
    }

    // Text that stops inside a block of other data: believable when its own structure closed
    // there, or when it is long enough to be a text of its own.
    bool RaggedEndAcceptable(const std::uint8_t* data, const TextClassification& text) const {
        if (kind_ == TextKind::kJson || kind_ == TextKind::kXml || kind_ == TextKind::kHtml) {
            TextParser parser(kind_);
            std::uint64_t length = 0;
            // Reading one byte past the text stays inside the data: `raggedEnd` is set only when
            // the text ends before the window does. A length above `text.end` would count that
            // foreign byte as text, so it is refused.
            if (parser.Feed(data, text.end + 1, &length) == carve::FeedResult::kComplete && length >= kMinimumText &&
                length <= text.end) {
                return true;
            }
        }
        // Plain and delimited text has no structure that could close, so size decides, as it does
        // for markup and JSON that did not complete. CR and LF are counted one by one, so a single
        // CRLF already makes two breaks.
        return text.length >= kRaggedMinimum && text.lineBreaks >= 2;
    }

    carve::FormatDescriptor d_;
    std::uint8_t kind_;
    std::uint8_t score_;
};

// The extensions after "txt" are the ones the classifier can return for a "#!" line; a new script
// type has to be added in both places.
class TxtModule final : public TextModule {
public:
    TxtModule() : TextModule("txt", TextKind::kTxt, {"txt", "sh", "py", "pl", "rb", "php"}, 20, 64ull << 20) {}
};
class CsvModule final : public TextModule {
public:
    CsvModule() : TextModule("csv", TextKind::kCsv, {"csv", "tsv"}, 25, 64ull << 20) {}
};
class JsonModule final : public TextModule {
public:
    JsonModule() : TextModule("json", TextKind::kJson, {"json"}, 30, 64ull << 20) {}
};
// Besides "xml", the list repeats the subtypes the classifier sets from the root element, with
// "xhtml" for an html root.
class XmlModule final : public TextModule {
public:
    XmlModule()
        : TextModule("xml", TextKind::kXml, {"xml", "svg", "xhtml", "plist", "kml", "gpx", "rss"}, 35, 16ull << 20) {}
};
class HtmlModule final : public TextModule {
public:
    HtmlModule() : TextModule("html", TextKind::kHtml, {"html", "htm"}, 35, 16ull << 20) {}
};

// Each module is defined before its registration because objects in one source file are
// constructed in order of definition. The registration takes the module's address, and static
// lifetime keeps it valid while the program runs.
const TxtModule txtModule;
const carve::FormatRegistration txtRegistration(&txtModule);
const CsvModule csvModule;
const carve::FormatRegistration csvRegistration(&csvModule);
const JsonModule jsonModule;
const carve::FormatRegistration jsonRegistration(&jsonModule);
const XmlModule xmlModule;
const carve::FormatRegistration xmlRegistration(&xmlModule);
const HtmlModule htmlModule;
const carve::FormatRegistration htmlRegistration(&htmlModule);

}  // namespace
}  // namespace velmora::engine::formats
