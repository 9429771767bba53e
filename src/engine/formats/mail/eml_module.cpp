// Single Internet mail messages. Found by the names of the headers a message usually begins
// with; the header block must be clean and hold at least two of From, Date, Subject, To and
// Message-ID. Named after the subject, else "MAIL_" and the date.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/carve/format_registry.h"
#include "engine/formats/mail/mail_parser.h"
#include "engine/formats/mail/mail_text.h"

namespace velmora::engine::formats::mail {
namespace {

constexpr std::string_view kHeaderNames[] = {
    "Return-Path:", "Received:", "Delivered-To:", "DKIM-Signature:", "ARC-Seal:", "ARC-Message-Signature:",
    "ARC-Authentication-Results:", "Authentication-Results:", "MIME-Version:", "Mime-Version:", "From:", "Date:",
    "Message-ID:", "Message-Id:", "Subject:", "To:", "X-Received:", "X-Original-To:", "Reply-To:", "Sender:",
    "Envelope-to:", "X-Apparently-To:", "X-Mailer:", "User-Agent:", "Thread-Topic:", "Received-SPF:", "X-Sender:",
    "X-Gmail-Labels:", "X-GM-THRID:", "Content-Type:", "X-Account-Key:", "X-UIDL:", "X-Envelope-From:",
};

class EmlModule final : public carve::IFormatModule {
public:
    EmlModule() {
        d_.name = "eml";
        d_.category = carve::FormatCategory::mail;
        d_.key = "formats.eml";
        d_.extensions = {"eml"};
        for (const std::string_view name : kHeaderNames) {
            d_.signatures.push_back({0, std::vector<std::uint8_t>(name.begin(), name.end())});
        }
        d_.headerWindow = 32768;
        d_.minSize = 100;
        d_.maxSize = 256ull << 20;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        MailHeaders h;
        if (!ParseMailHeaders(data, length, 0, h) || h.headerCount < 3 || h.coreCount < 2) return false;
        match.score = h.hasFrom && (h.hasDate || h.hasMessageId) && h.coreCount >= 3 ? 45 : 35;
        match.name = MailTitle(h);
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<MailParser>(false);
    }

private:
    carve::FormatDescriptor d_;
};

const EmlModule emlModule;
const carve::FormatRegistration emlModuleRegistration(&emlModule);

}  // namespace
}  // namespace velmora::engine::formats::mail
