#pragma once
// glibc iconv behind a small owner: one conversion descriptor from a named 8-bit or multi-byte
// encoding into UTF-16 code units. A descriptor carries shift state, so one object serves one
// thread at a time.
#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::platform::posix {

class IconvDecoder {
public:
    // Empty when iconv does not know `encoding`.
    [[nodiscard]] static std::optional<IconvDecoder> Open(const std::string& encoding);

    IconvDecoder(IconvDecoder&& other) noexcept;
    IconvDecoder& operator=(IconvDecoder&& other) noexcept;
    IconvDecoder(const IconvDecoder&) = delete;
    IconvDecoder& operator=(const IconvDecoder&) = delete;
    ~IconvDecoder();

    // What a short byte sequence decodes to when it stands alone.
    enum class Outcome : std::uint8_t {
        Unit,       // exactly one code unit outside the surrogate range
        Undefined,  // the encoding has no character for these bytes
        Other,      // incomplete, a shift sequence, or more than one unit
    };
    struct Decoded {
        Outcome outcome = Outcome::Other;
        char16_t unit = 0;
    };
    [[nodiscard]] Decoded DecodeSequence(const std::uint8_t* bytes, std::size_t length);

    // Decodes a whole text from the initial state. A byte that starts no valid sequence becomes
    // U+FFFD and decoding resumes at the next byte; a sequence cut off by the end becomes one
    // U+FFFD. False only when iconv fails for another reason (`out` is then cleared).
    [[nodiscard]] bool DecodeText(const std::uint8_t* bytes, std::size_t length, std::u16string& out);

private:
    explicit IconvDecoder(iconv_t descriptor) : descriptor_(descriptor) {}
    void Reset();
    void Close();

    iconv_t descriptor_;
};

}  // namespace velmora::platform::posix
