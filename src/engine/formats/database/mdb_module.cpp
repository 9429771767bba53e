// Access databases: Jet ("mdb") and ACE ("accdb") files. Their header states no file size, so the
// parser walks the file page by page and ends it after the last page that looks like a database
// page (page type 1 to 5, byte 1 = 0x01), after 17 foreign pages in a row, or where the header of
// another database begins on a page boundary.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/carve/format_registry.h"

namespace velmora::engine::formats::database {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::string_view kJet("\x00\x01\x00\x00Standard Jet DB\x00", 20);
constexpr std::string_view kAce("\x00\x01\x00\x00Standard ACE DB\x00", 20);
constexpr std::uint64_t kHeadBytes = 32;
constexpr std::uint64_t kMaxBadRun = 16;

enum class Engine : std::uint8_t { none, jet, ace };

// The first 21 bytes of a database's first page; the version byte at 20 must suit the kind.
Engine DatabaseHeader(ByteView h) {
    if (!h.Fits(0, 21)) return Engine::none;
    const std::uint8_t version = h.LoadU8(20);
    if (h.Matches(0, kJet) && version <= 1) return Engine::jet;
    if (h.Matches(0, kAce) && version >= 2 && version <= 16) return Engine::ace;
    return Engine::none;
}

class MdbParser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        std::uint64_t at = 0;
        while (at < count) {
            if (pageSize_ == 0) {
                const std::uint64_t take = std::min(count - at, kHeadBytes - headCount_);
                std::memcpy(head_ + headCount_, data + at, take);
                headCount_ += take;
                at += take;
                position_ += take;
                if (headCount_ < kHeadBytes) continue;
                if (DatabaseHeader(ByteView(head_, kHeadBytes)) == Engine::none) return kReject;
                pageSize_ = head_[20] == 0 ? 2048 : 4096;
                end_ = pageSize_;
                continue;
            }
            const std::uint64_t pageStart = position_ / pageSize_ * pageSize_;
            const std::uint64_t inPage = position_ - pageStart;
            if (pageStart == 0 || inPage >= kHeadBytes) {
                // The rest of the first page, or of a page already examined, is passed over.
                const std::uint64_t step = std::min(count - at, pageSize_ - inPage);
                at += step;
                position_ += step;
                continue;
            }
            pageHead_[inPage] = data[at];
            ++at;
            ++position_;
            if (inPage == 1) {
                if (pageHead_[0] >= 1 && pageHead_[0] <= 5 && pageHead_[1] == 0x01) {
                    badRun_ = 0;
                    end_ = pageStart + pageSize_;
                    vouched_ = pageStart;
                } else if (++badRun_ > kMaxBadRun) {
                    *fileLength = end_;
                    return kComplete;
                }
            } else if (inPage == kHeadBytes - 1 && DatabaseHeader(ByteView(pageHead_, kHeadBytes)) != Engine::none) {
                *fileLength = std::min(pageStart, end_);
                return kComplete;
            }
        }
        return kMore;
    }

    // Only whole pages, never past the last valid one; nothing before the first page is read.
    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch&) override {
        if (pageSize_ == 0) return 0;
        return std::min(fed / pageSize_ * pageSize_, end_);
    }

    [[nodiscard]] bool AcceptsNestedHeader(const carve::detail::ScanHit&) const override { return badRun_ == 0; }
    [[nodiscard]] std::uint8_t EndConfidence() const override { return carve::EndConfidence::kApproximate; }

    // A page is taken whole on the word of its first two bytes: the rest of it is passed over.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        if (pageSize_ == 0) return {};
        const std::uint64_t pageStart = position_ / pageSize_ * pageSize_;
        if (position_ - pageStart < kHeadBytes) return {};
        return {pageStart + kHeadBytes, pageStart + pageSize_};
    }
    // The pages before one whose first bytes make it a database page are the database's.
    [[nodiscard]] std::uint64_t VouchedUntil() const override { return vouched_; }
    // Every page begins with its own header, and a long value (a picture stored in the database)
    // goes on from page to page in pieces behind their headers: a whole file that begins on a page
    // boundary or runs into the next page is none of the database's, which was cut where it
    // begins. A row inside a page may hold a file.
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t length, carve::FormatCategory) const override {
        if (pageSize_ == 0 || length == 0) return carve::Holding::maybe;
        if (offset % pageSize_ == 0 || offset / pageSize_ != (offset + length - 1) / pageSize_) return carve::Holding::no;
        return carve::Holding::maybe;
    }

private:
    std::uint8_t head_[kHeadBytes] = {};
    std::uint64_t headCount_ = 0;
    std::uint32_t pageSize_ = 0;
    std::uint64_t position_ = 0;
    std::uint8_t pageHead_[kHeadBytes] = {};
    std::uint64_t badRun_ = 0;
    std::uint64_t end_ = 0;
    std::uint64_t vouched_ = 0;
};

class MdbModule final : public carve::IFormatModule {
public:
    MdbModule() {
        d_.name = "mdb";
        d_.category = carve::FormatCategory::database;
        d_.key = "formats.mdb";
        d_.extensions = {"mdb", "accdb"};
        d_.signatures.push_back({0, std::vector<std::uint8_t>(kJet.begin(), kJet.end())});
        d_.signatures.push_back({0, std::vector<std::uint8_t>(kAce.begin(), kAce.end())});
        d_.headerWindow = 4096;
        d_.minSize = 4096;
        d_.maxSize = 2ull << 30;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView h(data, length);
        if (h.length < kHeadBytes) return false;
        const Engine kind = DatabaseHeader(h);
        if (kind == Engine::none) return false;
        match.extension = kind == Engine::ace ? "accdb" : "mdb";
        match.score = 90;
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<MdbParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const MdbModule mdbModule;
const carve::FormatRegistration mdbModuleRegistration(&mdbModule);

}  // namespace
}  // namespace velmora::engine::formats::database
