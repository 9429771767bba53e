#pragma once
// What a ZIP walk notes to tell which ZIP-based format an archive is: the entry names, the
// contents of a few small entries ("mimetype", "[Content_Types].xml", document metadata) and the
// folder that holds every entry. From those it gives the carved file's extension, category,
// protected mark and title.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/carve/format_module.h"

namespace velmora::engine::formats {

// What the current entry's data is captured for.
enum class ZipCapture : std::uint8_t {
    none = 0,
    mimetype = 1,      // "mimetype" as the first entry
    contentTypes = 2,  // "[Content_Types].xml"
    coreProperties = 3,  // "docProps/core.xml"
    odfMeta = 4,       // "meta.xml"
    packageDocument = 5,  // "*.opf"
};

// Most bytes kept of an entry captured as `kind`.
[[nodiscard]] std::uint64_t ZipCaptureLimit(ZipCapture kind);

// The extension that an OpenDocument-style "mimetype" content names (trailing line breaks and
// spaces ignored); empty for any other content.
[[nodiscard]] std::string_view ZipMimetypeExtension(std::string_view content);

class ZipSubtype {
public:
    // Every local entry (`local`, with its flags; `first` for the first one) and every central
    // entry. Only the first 1024 bytes of a name count.
    void NoteEntryName(std::string_view name, bool first, bool local, std::uint16_t flags);
    void NoteUtf8Names() { utf8Names_ = true; }
    // What a local entry's data should be captured for; encrypted entries capture nothing.
    [[nodiscard]] ZipCapture ChooseCapture(std::string_view name, bool first, bool encrypted) const;
    // The bytes captured for an entry of that kind, once its data has ended.
    void KeepCapture(ZipCapture kind, const std::string& bytes);

    [[nodiscard]] std::string Extension() const;
    // Extension, category, protected mark and name of the finished archive.
    void Describe(carve::HeaderMatch& match) const;

private:
    std::uint32_t nameFlags_ = 0;
    bool anyEncrypted_ = false;
    bool utf8Names_ = false;
    std::string firstName_;
    std::string mimetypeText_;
    std::string contentTypes_;
    std::wstring title_;
    std::string topFolder_;
    bool singleTopFolder_ = true;
};

}  // namespace velmora::engine::formats
