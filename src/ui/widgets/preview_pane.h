#pragma once
// Shows one found file as a picture, as text or as a hex dump. It reads the file only through a
// PreviewSource, guesses the best view from the name and first bytes, lets the user switch views,
// and sums the file up in one line under the content. Text is decoded from at most 64 KiB,
// pictures through the fenced decode of preview_image.h, and the hex view reads on demand.
// Everything is loaded lazily per source: switching views back and forth reads nothing again.
// UI thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ui/icons.h"
#include "ui/text.h"
#include "ui/widgets/hex_data_source.h"
#include "ui/widgets/preview_content.h"
#include "ui/widgets/preview_image.h"
#include "ui/widgets/stack.h"

namespace velmora::ui {

class HexView;
class Label;
class PreviewImageArea;
class ScrollView;
class Segmented;

// A found file as the pane reads it: its bytes, with a short count where data is missing or
// still being fetched, and its display name.
class PreviewSource : public HexDataSource {
public:
    [[nodiscard]] virtual std::wstring Name() = 0;
};

class PreviewPane : public VStack {
public:
    // The header turns its wrap mode on when its name and mode switch do not fit one line.
    class Header : public HStack {
    public:
        Header();
        SizeF Measure(float availableWidth) override;
        void Arrange() override;

    private:
        void Wrap(float width);
    };

    // The centred icon and message shown instead of content.
    class MessageArea : public Widget {
    public:
        void SetMessage(IconId icon, UiText message);
        void Paint(RenderContext& ctx) override;
        [[nodiscard]] IconId Icon() const { return icon_; }
        [[nodiscard]] const UiText& Message() const { return message_; }

    private:
        IconId icon_ = IconId::Eye;
        UiText message_;
    };

    PreviewPane();

    void SetSource(PreviewSource* source);
    // Pictures are decoded on the worker pool when on (the files page), at once when off.
    void SetAsyncDecode(bool async) { async_ = async; }
    // After the source delivered more bytes: text cut short by missing data is decoded again and
    // the hex view reads anew.
    void Reload();
    void Refresh();
    void SetMode(PreviewMode mode);

    [[nodiscard]] static PreviewMode GuessMode(std::wstring_view name, const std::uint8_t* bytes, std::size_t count) {
        return GuessPreviewMode(name, bytes, count);
    }
    // Takes a finished decode (UI thread); the pane refreshes itself afterwards.
    void ApplyDecodedImage(DecodedImage image, bool ok);

    [[nodiscard]] PreviewMode Mode() const { return mode_; }
    [[nodiscard]] const PreviewText& DecodedText() const { return text_; }
    [[nodiscard]] bool TextLoaded() const { return textLoaded_; }
    [[nodiscard]] bool ImageDecoded() const { return imageDecoded_; }
    [[nodiscard]] bool ImagePending() const { return loader_.Pending(); }
    [[nodiscard]] std::wstring InfoText() const;
    [[nodiscard]] PreviewImageLoader& Loader() { return loader_; }

    [[nodiscard]] Header* HeaderRow() const { return header_; }
    [[nodiscard]] Label* NameLabel() const { return name_; }
    [[nodiscard]] Segmented* ModeSwitch() const { return modes_; }
    [[nodiscard]] MessageArea* Message() const { return message_; }
    [[nodiscard]] PreviewImageArea* ImageView() const { return image_; }
    [[nodiscard]] ScrollView* TextView() const { return textView_; }
    [[nodiscard]] Label* TextLabel() const { return textLabel_; }
    [[nodiscard]] HexView* Hex() const { return hex_; }
    [[nodiscard]] Label* Info() const { return info_; }

    void OnLanguageChanged() override;

private:
    void DecodeText();
    void StartImage();
    void UpdateInfo();

    PreviewSource* source_ = nullptr;
    PreviewMode mode_ = PreviewMode::Hex;
    bool textLoaded_ = false;
    // The text came from fewer bytes than were asked for: more may arrive.
    bool textShort_ = false;
    std::uint64_t textShown_ = 0;
    PreviewText text_;
    bool imageRequested_ = false;
    bool imageDecoded_ = false;
    std::wstring imageFormat_;
    std::uint32_t storedWidth_ = 0;
    std::uint32_t storedHeight_ = 0;
    bool async_ = false;
    bool refreshing_ = false;
    PreviewImageLoader loader_;

    Header* header_ = nullptr;
    Label* name_ = nullptr;
    Segmented* modes_ = nullptr;
    MessageArea* message_ = nullptr;
    PreviewImageArea* image_ = nullptr;
    ScrollView* textView_ = nullptr;
    Label* textLabel_ = nullptr;
    HexView* hex_ = nullptr;
    Label* info_ = nullptr;
};

}  // namespace velmora::ui
