// mbox mailboxes: messages that each begin with a "From sender date" separator line. The header
// check wants a separator line whose date reads as one and a clean header block after it; the
// mailbox then runs to the first byte that cannot occur in mail text.
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/carve/format_registry.h"
#include "engine/formats/dated_names.h"
#include "engine/formats/mail/mail_parser.h"
#include "engine/formats/mail/mail_text.h"

namespace velmora::engine::formats::mail {
namespace {

constexpr std::uint64_t kSeparatorWindow = 1024;
constexpr std::size_t kMaxSender = 512;

class MboxModule final : public carve::IFormatModule {
public:
    MboxModule() {
        d_.name = "mbox";
        d_.category = carve::FormatCategory::mail;
        d_.key = "formats.mbox";
        d_.extensions = {"mbox"};
        d_.signatures.push_back({0, {'F', 'r', 'o', 'm', ' '}});
        d_.headerWindow = 32768;
        d_.minSize = 100;
        d_.maxSize = 16ull << 30;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        if (data == nullptr || length < 30) return false;
        const std::string_view text(reinterpret_cast<const char*>(data), length);
        if (!text.starts_with("From ")) return false;
        std::uint64_t lf = 5;
        for (;; ++lf) {
            if (lf >= length || lf >= kSeparatorWindow) return false;
            const auto c = static_cast<std::uint8_t>(data[lf]);
            if (c == '\n') break;
            if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F) return false;
        }
        // A mailbox written with CRLF line ends: the CR belongs to no field of the line.
        std::string_view line = text.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() <= 5) return false;
        const std::size_t space = line.find(' ', 5);
        if (space == std::string_view::npos || space == 5 || space - 5 > kMaxSender) return false;
        std::int64_t seconds = 0;
        if (!ParseTextDate(line.substr(space + 1), seconds)) return false;
        MailHeaders h;
        if (!ParseMailHeaders(data, length, lf + 1, h) || h.headerCount < 2) return false;
        if (h.coreCount < 1 && !h.mozillaStatus) return false;
        match.score = h.coreCount < 2 ? 35 : 45;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<MailParser>(true);
    }

private:
    carve::FormatDescriptor d_;
};

const MboxModule mboxModule;
const carve::FormatRegistration mboxModuleRegistration(&mboxModule);

}  // namespace
}  // namespace velmora::engine::formats::mail
