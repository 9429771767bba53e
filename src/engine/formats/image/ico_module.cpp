// Icon and cursor files: the directory states every image's place, so the header check knows the
// file's length; the parser counts up to it and checks that every image starts with a sound PNG
// or DIB header. Only the first 4 KiB and 16 bytes per image are kept.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/carve/format_registry.h"
#include "engine/formats/image/icon_directory.h"
#include "engine/formats/misc/sized_parser.h"
#include "engine/formats/misc/window_capture.h"

namespace velmora::engine::formats::image {
namespace {

constexpr std::uint64_t kHeadSize = 4096;
constexpr std::uint64_t kImageHeadSize = 16;

class IcoParser final : public misc::SizedParser {
public:
    explicit IcoParser(std::uint64_t knownSize) : SizedParser(knownSize) {}

protected:
    bool OnBytes(std::uint64_t fileOffset, const std::uint8_t* data, std::uint64_t count) override {
        if (parsed_) {
            Offer(fileOffset, data, count);
            return true;
        }
        const std::uint64_t take = std::min(count, kHeadSize - std::min<std::uint64_t>(head_.size(), kHeadSize));
        head_.insert(head_.end(), data, data + take);
        if (head_.size() <= 5) return true;
        const std::uint64_t count16 = std::uint64_t{head_[4]} | (std::uint64_t{head_[5]} << 8);
        if (head_.size() < 6 + 16 * count16) return true;
        if (!ParseIconDirectory(head_.data(), head_.size(), directory_)) return false;
        parsed_ = true;
        windows_.resize(directory_.entries.size());
        for (std::size_t i = 0; i < windows_.size(); ++i) {
            const IconEntry& e = directory_.entries[i];
            windows_[i].Arm(e.imageOffset, std::min<std::uint64_t>(e.imageSize, kImageHeadSize));
            windows_[i].Append(0, head_.data(), head_.size());
        }
        Offer(fileOffset + take, data + take, count - take);
        return true;
    }

    bool Validate() override {
        if (!parsed_) return false;
        for (const WindowCapture& w : windows_) {
            if (!w.IsComplete() || w.Bytes().size() != kImageHeadSize) return false;
            if (!CheckIconImage(w.Bytes().data(), w.Bytes().size())) return false;
        }
        return true;
    }

private:
    void Offer(std::uint64_t fileOffset, const std::uint8_t* data, std::uint64_t count) {
        if (count == 0) return;
        for (WindowCapture& w : windows_) w.Append(fileOffset, data, count);
    }

    std::vector<std::uint8_t> head_;
    IconDirectory directory_;
    bool parsed_ = false;
    std::vector<WindowCapture> windows_;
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
        match.size = directory.fileSize;
        if (directory.cursor) match.extension = "cur";
        return true;
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch& match) const override {
        if (match.size == 0) return nullptr;
        return std::make_unique<IcoParser>(match.size);
    }

private:
    carve::FormatDescriptor d_;
};

const IcoModule icoModule;
const carve::FormatRegistration icoModuleRegistration(&icoModule);

}  // namespace
}  // namespace velmora::engine::formats::image
