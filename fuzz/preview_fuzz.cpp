// The first bytes of a found file as the preview pane judges them: the view guessed from name
// and bytes, the text decoded from a full or a short delivery, and the picture format sniffed.
// Bytes come straight from damaged disks; nothing may crash, hang or read past the buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ui/widgets/preview_content.h"
#include "ui/widgets/preview_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::ui;
    // The first byte picks a name, the second how much of the file "arrived".
    static const wchar_t* const kNames[] = {L"file.bin", L"notes.txt", L"photo.jpg", L".hidden", L"dir/x."};
    const wchar_t* name = size > 0 ? kNames[data[0] % 5] : kNames[0];
    const std::size_t delivered = size > 1 ? size - std::min<std::size_t>(size, data[1] % 4) : size;
    (void)GuessPreviewMode(name, data, size);
    (void)DecodePreviewText(data, size, size);
    (void)DecodePreviewText(data, delivered, size + 1);
    (void)SniffImageFormat(data, size);
    (void)DropIncompleteUtf8Tail(data, size);
    return 0;
}
