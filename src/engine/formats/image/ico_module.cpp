// Icon and cursor files: the directory states every image's place, and the parser checks that
// every image starts with a sound PNG or DIB header. Nothing states the file's own length: it is
// taken to end with its furthest image, and what follows tells how sure that end is. Only the
// first 4 KiB and 16 bytes per image are kept.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/carve/format_registry.h"
#include "engine/formats/image/icon_directory.h"
#include "engine/formats/misc/window_capture.h"

namespace velmora::engine::formats::image {
namespace {

using carve::FeedResult::kComplete;
using carve::FeedResult::kMore;
using carve::FeedResult::kReject;

constexpr std::uint64_t kHeadSize = 4096;
constexpr std::uint64_t kImageHeadSize = 16;
constexpr std::uint64_t kSector = 512;

class IcoParser final : public carve::IFormatParser {
public:
    std::uint8_t Feed(const std::uint8_t* data, std::uint64_t count, std::uint64_t* fileLength) override {
        if (done_) return Done(fileLength);
        if (data == nullptr) count = 0;
        std::uint64_t at = 0;
        if (!parsed_) {
            const std::uint64_t take = std::min(count, kHeadSize - std::min<std::uint64_t>(head_.size(), kHeadSize));
            head_.insert(head_.end(), data, data + take);
            fed_ += take;
            at = take;
            if (head_.size() <= 5) return kMore;
            const std::uint64_t entries = std::uint64_t{head_[4]} | (std::uint64_t{head_[5]} << 8);
            if (head_.size() < 6 + 16 * entries) return kMore;
            if (!ParseIconDirectory(head_.data(), head_.size(), directory_)) return kReject;
            parsed_ = true;
            windows_.resize(directory_.entries.size());
            for (std::size_t i = 0; i < windows_.size(); ++i) {
                const IconEntry& e = directory_.entries[i];
                windows_[i].Arm(e.imageOffset, std::min<std::uint64_t>(e.imageSize, kImageHeadSize));
                windows_[i].Append(0, head_.data(), std::min<std::uint64_t>(head_.size(), directory_.fileSize));
            }
        }
        const std::uint64_t end = directory_.fileSize;
        // The images' bytes.
        if (fed_ < end && at < count) {
            const std::uint64_t n = std::min(count - at, end - fed_);
            for (WindowCapture& w : windows_) w.Append(fed_, data + at, n);
            fed_ += n;
            at += n;
        }
        if (fed_ < end) return kMore;
        if (!checked_) {
            if (!ImagesSound()) return kReject;
            checked_ = true;
            // Each image's head stood where the directory said: the images before the last head
            // were the icon's own.
            for (const IconEntry& e : directory_.entries) {
                vouched_ = std::max(vouched_, e.imageOffset + std::min<std::uint64_t>(e.imageSize, kImageHeadSize));
            }
            // A small icon's head holds bytes past its images already.
            if (head_.size() > end && OtherBytesFollow(end, head_.data() + end, head_.size() - end)) return Done(fileLength);
        }
        const std::uint64_t rest = std::min(count - at, LookEnd() - std::min(fed_, LookEnd()));
        if (OtherBytesFollow(fed_, data + at, rest)) return Done(fileLength);
        fed_ += rest;
        if (fed_ < LookEnd()) return kMore;
        zerosFollow_ = true;
        return Done(fileLength);
    }

    // The data ended (or another file's header came) before a whole zero sector: the end stands.
    std::uint64_t Finish(std::uint64_t fed, carve::HeaderMatch& match) override {
        Describe(match);
        return checked_ && fed >= directory_.fileSize ? directory_.fileSize : 0;
    }

    [[nodiscard]] std::uint64_t DeclaredSize() const override { return checked_ ? directory_.fileSize : 0; }

    // An image's bytes are passed over as the directory states them; only their heads are looked
    // at, and only once all have come.
    [[nodiscard]] carve::UncheckedStretch Unchecked() const override {
        if (!parsed_ || checked_ || fed_ >= directory_.fileSize) return {};
        for (const IconEntry& e : directory_.entries) {
            if (fed_ >= e.imageOffset && fed_ - e.imageOffset < e.imageSize) {
                return {e.imageOffset, e.imageOffset + e.imageSize};
            }
        }
        return {};
    }
    [[nodiscard]] std::uint64_t VouchedUntil() const override { return vouched_; }
    // An image is exactly a PNG or a bitmap without its file header: nothing else starts inside.
    [[nodiscard]] carve::Holding Holds(std::uint64_t offset, std::uint64_t, carve::FormatCategory) const override {
        for (const IconEntry& e : directory_.entries) {
            if (offset == e.imageOffset) return carve::Holding::yes;
        }
        return carve::Holding::no;
    }

    void Describe(carve::HeaderMatch& match) override {
        if (parsed_ && directory_.cursor) match.extension = "cur";
    }

    [[nodiscard]] std::uint8_t EndConfidence() const override {
        return zerosFollow_ ? carve::EndConfidence::kApproximate : carve::EndConfidence::kExact;
    }

private:
    // What follows the images: zeros to the end of their last sector are the slack any file
    // leaves; the sector after that decides.
    [[nodiscard]] std::uint64_t SlackEnd() const { return (directory_.fileSize + kSector - 1) / kSector * kSector; }
    [[nodiscard]] std::uint64_t LookEnd() const { return SlackEnd() + kSector; }

    // Whether the `count` bytes at file offset `offset` hold anything but zeros in that sector.
    [[nodiscard]] bool OtherBytesFollow(std::uint64_t offset, const std::uint8_t* bytes, std::uint64_t count) const {
        const std::uint64_t from = std::max(offset, SlackEnd());
        const std::uint64_t to = std::min(offset + count, LookEnd());
        for (std::uint64_t i = from; i < to; ++i) {
            if (bytes[i - offset] != 0) return true;
        }
        return false;
    }

    std::uint8_t Done(std::uint64_t* fileLength) {
        done_ = true;
        if (fileLength != nullptr) *fileLength = directory_.fileSize;
        return kComplete;
    }

    [[nodiscard]] bool ImagesSound() const {
        for (const WindowCapture& w : windows_) {
            if (!w.IsComplete() || w.Bytes().size() != kImageHeadSize) return false;
            if (!CheckIconImage(w.Bytes().data(), w.Bytes().size())) return false;
        }
        return true;
    }

    std::vector<std::uint8_t> head_;
    IconDirectory directory_;
    std::vector<WindowCapture> windows_;
    std::uint64_t fed_ = 0;
    bool parsed_ = false;
    bool checked_ = false;      // every image's first bytes came and passed
    bool zerosFollow_ = false;  // a whole zero sector follows the images' last one
    bool done_ = false;
    std::uint64_t vouched_ = 0;
};

class IcoModule final : public carve::IFormatModule {
public:
    IcoModule() {
        d_.name = "ico";
        d_.category = carve::FormatCategory::image;
        d_.key = "formats.ico";
        d_.extensions = {"ico", "cur"};
        d_.signatures = {{0, {0, 0, 1, 0}}, {0, {0, 0, 2, 0}}};
        d_.headerWindow = 8192;
        d_.minSize = 62;
        d_.maxSize = kMaxIconFileSize;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        IconDirectory directory;
        if (!ParseIconDirectory(data, length, directory)) return false;
        const IconEntry* first = &directory.entries.front();
        for (const IconEntry& e : directory.entries) {
            if (e.imageOffset < first->imageOffset) first = &e;
        }
        if (first->imageOffset <= length && kImageHeadSize <= length - first->imageOffset) {
            if (!CheckIconImage(data + first->imageOffset, kImageHeadSize)) return false;
            match.score = 90;
        } else {
            match.score = 40;
        }
        // No known size: the file's end is the parser's to judge from what follows its images.
        if (directory.cursor) match.extension = "cur";
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch&) const override {
        return std::make_unique<IcoParser>();
    }

private:
    carve::FormatDescriptor d_;
};

const IcoModule icoModule;
const carve::FormatRegistration icoModuleRegistration(&icoModule);

}  // namespace
}  // namespace velmora::engine::formats::image
