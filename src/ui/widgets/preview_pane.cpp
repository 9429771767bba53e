/*
 * Keeps one source, one view mode and the results loaded for them, and rebuilds the visible state
 * from these in Refresh. SetSource clears the results and picks a mode from the first bytes;
 * Refresh then decodes text or requests the picture if the current mode lacks it, and shows the
 * matching child. Finished pictures come back through the loader's callback, which applies them
 * and refreshes again. The source is borrowed, so it must stay valid until SetSource replaces it.
 */
#include "ui/widgets/preview_pane.h"

#include <algorithm>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "ui/builders.h"
#include "ui/formatters.h"
#include "ui/render_context.h"
#include "ui/theme.h"
#include "ui/widgets/hex_view.h"
#include "ui/widgets/label.h"
#include "ui/widgets/preview_image_area.h"
#include "ui/widgets/scroll_view.h"
#include "ui/widgets/segmented.h"

namespace velmora::ui {

namespace {

const char* EncodingKey(TextEncodingKind kind) {
    switch (kind) {
        case TextEncodingKind::Utf8Bom: return "ui.preview.encoding.utf8_bom";
        case TextEncodingKind::Utf16Le: return "ui.preview.encoding.utf16le";
        case TextEncodingKind::Utf16Be: return "ui.preview.encoding.utf16be";
        default: return "ui.preview.encoding.utf8";
    }
}

// A part of the information line never breaks inside.
std::wstring Unbreakable(std::wstring part) {
    std::replace(part.begin(), part.end(), L' ', L'\u00A0');
    return part;
}

}  // namespace

PreviewPane::Header::Header() {
    spacing = 8;
    lineGap = 4;
}

// Compares the one-line width of the visible children with the space given; half a unit of slack
// absorbs float rounding. It runs inside measuring and arranging, so a new layout is requested
// just when the mode flips, or each pass would ask for another.
void PreviewPane::Header::Wrap(float width) {
    float natural = padLeft + padRight;
    int count = 0;
    for (auto& child : children) {
        if (!child->visible) continue;
        natural += child->Measure(kUnbounded).width;
        ++count;
    }
    natural += spacing * static_cast<float>(std::max(count - 1, 0));
    const bool needed = natural > width + 0.5f;
    if (needed != wrap) {
        wrap = needed;
        RequestLayout();
    }
}

SizeF PreviewPane::Header::Measure(float availableWidth) {
    if (availableWidth < 1e29f) Wrap(availableWidth);
    return HStack::Measure(availableWidth);
}

void PreviewPane::Header::Arrange() {
    Wrap(bounds.width);
    HStack::Arrange();
}

void PreviewPane::MessageArea::SetMessage(IconId icon, UiText message) {
    icon_ = icon;
    message_ = std::move(message);
    Invalidate();
}

void PreviewPane::MessageArea::Paint(RenderContext& ctx) {
    const Theme& theme = Theme::Get();
    const float maxWidth = std::max(bounds.width - 32, 0.0f);
    const TextSpec spec{TextStyle::Body, 1, 0, true, true};
    const std::wstring text = message_.Resolve();
    const float textHeight = MeasureText(text, spec, maxWidth).height;
    // The block is the 36 high icon, a gap of 10 and the text: in a height of 200, a text 20 high
    // puts the top 67 down. Content too tall to centre starts 8 below the edge.
    const float top = bounds.y + std::max((bounds.height - (textHeight + 46)) / 2, 8.0f);
    ctx.Icon(icon_, RectF{bounds.x + (bounds.width - 36) / 2, top, 36, 36}, theme.Color(ColorId::TextTertiary));
    ctx.Text(text, RectF{bounds.x + 16, top + 46, maxWidth, textHeight + 2}, spec, theme.Color(ColorId::TextSecondary));
}

PreviewPane::PreviewPane()
    : loader_([this](DecodedImage image, bool ok) {
          ApplyDecodedImage(std::move(image), ok);
          Refresh();
      }) {
    spacing = 8;
    header_ = Add<Header>(this);
    name_ = Add<Label>(header_, UiText(), TextStyle::BodyStrong, ColorId::TextPrimary, ChildLayout::Flex(1));
    // The segment order must match the PreviewMode values, as the chosen index is cast straight to
    // the enum.
    modes_ = Add<Segmented>(header_,
                            std::vector<UiText>{"ui.preview.mode.image", "ui.preview.mode.text", "ui.preview.mode.hex"}, 2);
    message_ = Add<MessageArea>(this, ChildLayout::Flex(1));
    image_ = Add<PreviewImageArea>(this, ChildLayout::Flex(1));
    textView_ = Add<ScrollView>(this, ChildLayout::Flex(1));
    auto* content = textView_->SetContent<VStack>();
    content->SetPadding(8, 4, 16, 8);
    textLabel_ = Add<Label>(content, UiText(), TextStyle::Body, ColorId::TextPrimary);
    textLabel_->SetWrap();
    hex_ = Add<HexView>(this, ChildLayout::Flex(1));
    info_ = Add<Label>(this, UiText(), TextStyle::Caption, ColorId::TextSecondary);
    info_->SetWrap();
    modes_->onChange = [this](int index) { SetMode(static_cast<PreviewMode>(std::clamp(index, 0, 2))); };
    Refresh();
}

void PreviewPane::SetMode(PreviewMode mode) {
    if (mode == mode_) return;
    mode_ = mode;
    Refresh();
}

// Earlier results are cleared before the new source is read, and Refresh comes last because it
// loads whatever the guessed mode needs. With null the mode is left as it was.
void PreviewPane::SetSource(PreviewSource* source) {
    source_ = source;
    loader_.NextGeneration();  // a running decode's result is dropped
    imageRequested_ = false;
    imageDecoded_ = false;
    imageFormat_.clear();
    storedWidth_ = storedHeight_ = 0;
    textLoaded_ = false;
    textShort_ = false;
    textShown_ = 0;
    text_ = PreviewText{};
    image_->SetImage(nullptr, 0, 0);
    hex_->SetSource(source);
    if (source != nullptr) {
        const std::uint64_t want = std::min<std::uint64_t>(source->Size(), kPreviewGuessBytes);
        std::vector<std::uint8_t> first(static_cast<std::size_t>(want));
        // Clamping the count to the buffer's size keeps a source that reports too much from
        // causing reads past its end.
        const std::uint64_t got = want > 0 ? std::min(source->Read(0, first.data(), want), want) : 0;
        mode_ = GuessMode(source->Name(), first.data(), static_cast<std::size_t>(got));
        name_->SetText(UiText(source->Name()));
    } else {
        name_->SetText(UiText());
    }
    Refresh();
}

// Text is decoded again only if its last read came up short: at once in text mode, otherwise when
// Refresh next finds that mode selected with textLoaded_ false.
void PreviewPane::Reload() {
    if (source_ == nullptr) return;
    if (textLoaded_ && textShort_) {
        textLoaded_ = false;
        if (mode_ == PreviewMode::Text) DecodeText();
    }
    hex_->Reload();
    Refresh();
}

void PreviewPane::DecodeText() {
    const std::uint64_t size = source_->Size();
    const std::uint64_t want = std::min(size, kPreviewTextBytes);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(want));
    const std::uint64_t got = want > 0 ? std::min(source_->Read(0, bytes.data(), want), want) : 0;
    text_ = DecodePreviewText(bytes.data(), static_cast<std::size_t>(got), size);
    // Short means less than was asked for, not less than the file: of 100,000 bytes, 65,536 are
    // wanted, so a full read is truncated but not short, while 40,960 delivered are both.
    textShort_ = got < want;
    textShown_ = got;
    textLoaded_ = true;
    textLabel_->SetText(UiText(text_.text));
    textView_->ScrollTo(0, false);
}

void PreviewPane::StartImage() {
    // Stays set until SetSource even when nothing can be decoded, so that later refreshes do not
    // read the file again.
    imageRequested_ = true;
    PreviewSource* source = source_;
    const bool started = loader_.Request(
        [source]() -> std::vector<std::uint8_t> {
            const std::uint64_t size = source->Size();
            if (size == 0 || size > kMaxImageFileBytes) return {};  // never read whole
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
            bytes.resize(static_cast<std::size_t>(std::min(source->Read(0, bytes.data(), size), size)));
            return bytes;
        },
        async_);
    (void)started;  // nothing to decode: the message says so
}

void PreviewPane::ApplyDecodedImage(DecodedImage image, bool ok) {
    imageDecoded_ = false;
    if (!ok || image.width == 0 || image.height == 0) return;
    PreviewImageBackend* backend = CurrentPreviewImageBackend();
    // The bitmap is made before the picture state is set, so a failure leaves the pane to show its
    // message.
    std::unique_ptr<PreviewBitmap> bitmap = backend != nullptr ? backend->CreateBitmap(image) : nullptr;
    if (!bitmap) return;
    imageDecoded_ = true;
    imageFormat_ = image.formatName;
    // The stored size goes to the information line and the decoded one to the drawing: a picture
    // of 8192 x 4096 is reported as such even when its pixels were scaled to 4096 x 2048.
    storedWidth_ = image.storedWidth;
    storedHeight_ = image.storedHeight;
    image_->SetImage(std::move(bitmap), image.width, image.height);
}

void PreviewPane::Refresh() {
    if (refreshing_) return;  // a synchronous decode hands back inside the refresh
    refreshing_ = true;
    const bool has = source_ != nullptr;
    header_->SetVisible(has);
    modes_->SetSelected(static_cast<int>(mode_));
    if (has && mode_ == PreviewMode::Text && !textLoaded_) DecodeText();
    if (has && mode_ == PreviewMode::Image && !imageRequested_) StartImage();
    // Worked out after StartImage, since a decode done at once has already set imageDecoded_ here.
    // A pending one counts as shown, which gives the empty field instead of the failure message.
    const bool imageShown = has && mode_ == PreviewMode::Image && (imageDecoded_ || loader_.Pending());
    if (!has) {
        message_->SetMessage(IconId::Eye, UiText("ui.preview.empty"));
    } else if (mode_ == PreviewMode::Image && !imageShown) {
        message_->SetMessage(IconId::Image, UiText("ui.preview.cannot_decode"));
    }
    message_->SetVisible(!has || (mode_ == PreviewMode::Image && !imageShown));
    image_->SetVisible(imageShown);
    textView_->SetVisible(has && mode_ == PreviewMode::Text);
    hex_->SetVisible(has && mode_ == PreviewMode::Hex);
    info_->SetVisible(has);
    UpdateInfo();
    RequestLayout();
    Invalidate();
    refreshing_ = false;
}

std::wstring PreviewPane::InfoText() const {
    if (source_ == nullptr) return {};
    std::vector<std::wstring> parts;
    if (mode_ == PreviewMode::Image && imageDecoded_) {
        if (!imageFormat_.empty()) parts.push_back(Unbreakable(imageFormat_));
        parts.push_back(Unbreakable(
            app::TrFormat("ui.preview.dimensions", {std::to_wstring(storedWidth_), std::to_wstring(storedHeight_)})));
    }
    if (mode_ == PreviewMode::Text) {
        parts.push_back(Unbreakable(text_.kind == TextEncodingKind::CodePage
                                        ? app::TrFormat("ui.preview.codepage", {std::to_wstring(text_.codePage)})
                                        : app::Tr(EncodingKey(text_.kind))));
    }
    // The size and its count of bytes may go to lines of their own: together they are wider than
    // a narrow pane.
    const std::uint64_t size = source_->Size();
    parts.push_back(size < 1024 ? Unbreakable(FormatBytes(size))
                                : app::TrFormat("ui.format.size_and_bytes",
                                                {Unbreakable(app::FormatSize(size)), Unbreakable(FormatBytes(size))}));
    if (mode_ == PreviewMode::Text && text_.truncated) {
        // Names the bytes actually read, which can be fewer than 64 KiB where data is missing.
        parts.push_back(Unbreakable(app::TrFormat("ui.preview.truncated", {app::FormatSize(textShown_)})));
    }
    std::wstring line;
    for (const std::wstring& part : parts) {
        // The ordinary spaces around the dot are where the line may wrap.
        if (!line.empty()) line += L" \u00B7 ";
        line += part;
    }
    return line;
}

void PreviewPane::UpdateInfo() { info_->SetText(UiText(InfoText())); }

void PreviewPane::OnLanguageChanged() {
    VStack::OnLanguageChanged();
    // The information line holds text already translated, so it has to be built again in the new
    // language.
    UpdateInfo();
}

}  // namespace velmora::ui
