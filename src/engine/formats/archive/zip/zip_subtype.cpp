/*
 * Tells which ZIP-based format an archive is, from its entry names and a few small entries'
 * contents. NoteEntryName gathers name bits, the common top folder and the flag bits;
 * ChooseCapture picks the entries whose contents matter, and KeepCapture stores their text or
 * title. Extension and Describe only read this state, so their answer covers just what was noted
 * before the call. ChooseCapture also depends on what KeepCapture has stored so far, so captures
 * should be kept before the next entry is offered.
 */
#include "engine/formats/archive/zip/zip_subtype.h"

#include <array>
#include <utility>

#include "core/text.h"
#include "engine/formats/metadata_text.h"

namespace velmora::engine::formats {
namespace {

constexpr std::size_t kMaxName = 1024;
// The longest text in kMimetypes has 56 characters, so this cut leaves room for trailing line
// breaks and blanks, which ZipMimetypeExtension removes.
constexpr std::size_t kMimetypeKept = 100;

// One bit for each telling name. The bits of all entries are combined in nameFlags_, so the order
// of entries in the archive does not affect them.
enum NameBit : std::uint32_t {
    kContentTypes = 1u << 0,
    kWord = 1u << 1,
    kSpreadsheet = 1u << 2,
    kBinaryWorkbook = 1u << 3,
    kPresentation = 1u << 4,
    kVisio = 1u << 5,
    kXps = 1u << 6,
    kAndroidManifest = 1u << 7,
    kBundleManifest = 1u << 8,
    kJarManifest = 1u << 10,
    kWebInf = 1u << 11,
    kEarApplication = 1u << 12,
    kAppxManifest = 1u << 13,
    kKml = 1u << 14,
    kModel3mf = 1u << 15,
    kInstallRdf = 1u << 16,
    kManifestJson = 1u << 17,
    kMozillaRsa = 1u << 18,
};

// Compared as whole strings, so the text type cannot be taken for text-template and the order is
// free. The array size must equal the number of rows: a larger one would add empty pairs.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kMimetypes = {{
    {"application/vnd.oasis.opendocument.text", "odt"},
    {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
    {"application/vnd.oasis.opendocument.presentation", "odp"},
    {"application/vnd.oasis.opendocument.graphics", "odg"},
    {"application/vnd.oasis.opendocument.formula", "odf"},
    {"application/vnd.oasis.opendocument.chart", "odc"},
    {"application/vnd.oasis.opendocument.text-template", "ott"},
    {"application/vnd.oasis.opendocument.spreadsheet-template", "ots"},
    {"application/vnd.oasis.opendocument.presentation-template", "otp"},
    {"application/vnd.oasis.opendocument.graphics-template", "otg"},
    {"application/vnd.oasis.opendocument.text-master", "odm"},
    {"application/epub+zip", "epub"},
    {"application/vnd.sun.xml.writer", "sxw"},
    {"application/vnd.sun.xml.calc", "sxc"},
    {"application/vnd.sun.xml.impress", "sxi"},
    {"application/vnd.sun.xml.draw", "sxd"},
    {"application/vnd.adobe.indesign-idml-package", "idml"},
}};

// substr stops at the end of text, so a text shorter than the prefix compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Folds only ASCII letters, and only those of text, so the prefix must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
    if (text.size() < lowerPrefix.size()) return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerPrefix[i]) return false;
    }
    return true;
}

// The tests are independent because one name may set several bits: xl/workbook.bin sets both
// kSpreadsheet and kBinaryWorkbook.
std::uint32_t NameBits(std::string_view name) {
    std::uint32_t bits = 0;
    if (name == "[Content_Types].xml") bits |= kContentTypes;
    if (StartsWith(name, "word/")) bits |= kWord;
    if (StartsWith(name, "xl/")) bits |= kSpreadsheet;
    if (name == "xl/workbook.bin") bits |= kBinaryWorkbook;
    if (StartsWith(name, "ppt/")) bits |= kPresentation;
    if (StartsWith(name, "visio/")) bits |= kVisio;
    if (name == "FixedDocSeq.fdseq" || StartsWith(name, "Documents/")) bits |= kXps;
    if (name == "AndroidManifest.xml") bits |= kAndroidManifest;
    if (name == "base/manifest/AndroidManifest.xml") bits |= kBundleManifest;
    // Matches in any letter case, and as a prefix, so a longer name that begins this way counts
    // too.
    if (StartsWithNoCase(name, "meta-inf/manifest.mf")) bits |= kJarManifest;
    if (StartsWith(name, "WEB-INF/")) bits |= kWebInf;
    if (name == "META-INF/application.xml") bits |= kEarApplication;
    if (name == "AppxManifest.xml") bits |= kAppxManifest;
    if (name == "doc.kml") bits |= kKml;
    if (name == "3D/3dmodel.model") bits |= kModel3mf;
    if (name == "install.rdf") bits |= kInstallRdf;
    if (name == "manifest.json") bits |= kManifestJson;
    if (name == "META-INF/mozilla.rsa") bits |= kMozillaRsa;
    return bits;
}

// The first of `choices` (content-type text, extension) whose text the content types hold.
std::string FirstContained(const std::string& contentTypes,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> choices,
                           std::string_view otherwise) {
    // The order of choices decides when several texts occur. Empty content types match none of
    // them and give the fallback.
    for (const auto& [text, extension] : choices) {
        if (contentTypes.find(text) != std::string::npos) return std::string(extension);
    }
    return std::string(otherwise);
}

}  // namespace

// Size bound in bytes for each kind of capture; none gives 0. The mimetype bound of 128 is above
// the 100 bytes that KeepCapture retains.
std::uint64_t ZipCaptureLimit(ZipCapture kind) {
    switch (kind) {
        case ZipCapture::mimetype: return 128;
        case ZipCapture::contentTypes: return 65536;
        case ZipCapture::coreProperties:
        case ZipCapture::odfMeta: return 32768;
        case ZipCapture::packageDocument: return 65536;
        case ZipCapture::none: break;
    }
    return 0;
}

// Only trailing blanks and line breaks are dropped; leading ones prevent a match. The result views
// a string literal, so it outlives content, and it is empty for an unknown type.
std::string_view ZipMimetypeExtension(std::string_view content) {
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r' || content.back() == ' ')) {
        content.remove_suffix(1);
    }
    for (const auto& [text, extension] : kMimetypes) {
        if (content == text) return extension;
    }
    return {};
}

// Adds one entry to the state. The flags count only for local headers, while the name counts in
// either case.
void ZipSubtype::NoteEntryName(std::string_view name, bool first, bool local, std::uint16_t flags) {
    name = name.substr(0, kMaxName);
    if (first) firstName_.assign(name);
    nameFlags_ |= NameBits(name);
    const std::size_t slash = name.find('/');
    // A name with no folder, or with a leading slash, rules out a single top folder for good, as
    // nothing here sets the flag again. For example, app/a.txt and app/b.txt keep "app", and a
    // later readme.txt ends it.
    if (name.empty() || slash == std::string_view::npos || slash == 0) {
        singleTopFolder_ = false;
    } else if (topFolder_.empty()) {
        // topFolder_ keeps its text even after a later entry clears the flag, so readers must test
        // singleTopFolder_ as well.
        if (singleTopFolder_) topFolder_.assign(name.substr(0, slash));
    } else if (name.substr(0, slash) != topFolder_) {
        singleTopFolder_ = false;
    }
    if (local) {
        // Bit 0 marks an encrypted entry and bit 11 a UTF-8 name. A single entry is enough to set
        // either for the whole archive.
        anyEncrypted_ = anyEncrypted_ || (flags & 0x0001) != 0;
        utf8Names_ = utf8Names_ || (flags & 0x0800) != 0;
    }
}

// Content types are tested before the title, so a title found early does not stop them from being
// captured. Once a title is known, the remaining metadata entries are passed over.
ZipCapture ZipSubtype::ChooseCapture(std::string_view name, bool first, bool encrypted) const {
    if (encrypted) return ZipCapture::none;
    if (first && name == "mimetype") return ZipCapture::mimetype;
    if (name == "[Content_Types].xml" && contentTypes_.empty()) return ZipCapture::contentTypes;
    if (!title_.empty()) return ZipCapture::none;
    if (name == "docProps/core.xml") return ZipCapture::coreProperties;
    if (name == "meta.xml") return ZipCapture::odfMeta;
    // The size test demands something before the suffix, so an entry named just ".opf" is not
    // chosen.
    if (name.size() > 4 && name.substr(name.size() - 4) == ".opf") return ZipCapture::packageDocument;
    return ZipCapture::none;
}

void ZipSubtype::KeepCapture(ZipCapture kind, const std::string& bytes) {
    switch (kind) {
        case ZipCapture::mimetype: mimetypeText_ = bytes.substr(0, kMimetypeKept); break;
        case ZipCapture::contentTypes: contentTypes_ = bytes; break;
        case ZipCapture::coreProperties:
        case ZipCapture::odfMeta:
        // If no title text comes out, title_ stays empty and ChooseCapture goes on offering later
        // metadata entries.
        case ZipCapture::packageDocument: title_ = FindXmlElementText(bytes, "dc:title"); break;
        case ZipCapture::none: break;
    }
}

// Goes from the strongest evidence to the weakest: a known mimetype entry in first place, then
// name bits in a fixed order, then plain zip. An unknown mimetype text falls through to the names.
std::string ZipSubtype::Extension() const {
    if (firstName_ == "mimetype" && !mimetypeText_.empty()) {
        const std::string_view extension = ZipMimetypeExtension(mimetypeText_);
        if (!extension.empty()) return std::string(extension);
    }
    const std::uint32_t bits = nameFlags_;
    // Folder names such as word/ count only together with [Content_Types].xml, so an ordinary
    // archive with a folder called word stays a zip.
    if ((bits & kContentTypes) != 0) {
        const std::string& types = contentTypes_;
        // The folder picks the family and the content types pick the variant. If the types were
        // never captured, the plain form, here docx, is returned.
        if ((bits & kWord) != 0) {
            return FirstContained(types,
                                  {{"ms-word.template.macroEnabled", "dotm"},
                                   {"ms-word.document.macroEnabled", "docm"},
                                   {"wordprocessingml.template.main", "dotx"}},
                                  "docx");
        }
        if ((bits & kSpreadsheet) != 0) {
            // The binary workbook's name settles the matter even when the content types were not
            // captured.
            if ((bits & kBinaryWorkbook) != 0) return "xlsb";
            return FirstContained(types,
                                  {{"sheet.binary.macroEnabled", "xlsb"},
                                   {"ms-excel.template.macroEnabled", "xltm"},
                                   {"ms-excel.sheet.macroEnabled", "xlsm"},
                                   {"spreadsheetml.template.main", "xltx"}},
                                  "xlsx");
        }
        if ((bits & kPresentation) != 0) {
            return FirstContained(types,
                                  {{"ms-powerpoint.slideshow.macroEnabled", "ppsm"},
                                   {"ms-powerpoint.template.macroEnabled", "potm"},
                                   {"ms-powerpoint.presentation.macroEnabled", "pptm"},
                                   {"presentationml.slideshow.main", "ppsx"},
                                   {"presentationml.template.main", "potx"}},
                                  "pptx");
        }
        if ((bits & kVisio) != 0) {
            return FirstContained(types,
                                  {{"ms-visio.drawing.macroEnabled.main", "vsdm"},
                                   {"ms-visio.stencil.macroEnabled.main", "vssm"},
                                   {"ms-visio.template.macroEnabled.main", "vstm"},
                                   {"ms-visio.stencil.main", "vssx"},
                                   {"ms-visio.template.main", "vstx"}},
                                  "vsdx");
        }
        if ((bits & kXps) != 0) return "xps";
    }
    // Packages that have [Content_Types].xml but none of the folders above arrive here too; one
    // with 3D/3dmodel.model ends as 3mf. The Android tests must stay ahead of the jar test, since
    // a signed apk also carries META-INF/MANIFEST.MF.
    if ((bits & kBundleManifest) != 0) return "aab";
    if ((bits & kAndroidManifest) != 0) return "apk";
    if ((bits & kAppxManifest) != 0) return "appx";
    if ((bits & kJarManifest) != 0) {
        // Both markers refine a jar and count only beside its manifest: WEB-INF/ alone does not
        // make a war.
        if ((bits & kEarApplication) != 0) return "ear";
        if ((bits & kWebInf) != 0) return "war";
        return "jar";
    }
    if ((bits & kKml) != 0) return "kmz";
    if ((bits & kModel3mf) != 0) return "3mf";
    // manifest.json alone is not enough and leaves the archive a zip.
    if ((bits & kInstallRdf) != 0 || ((bits & kManifestJson) != 0 && (bits & kMozillaRsa) != 0)) return "xpi";
    return "zip";
}

// Fills in the extension, category, flags and name. For document formats such as docx the category
// already in match is left as it is.
void ZipSubtype::Describe(carve::HeaderMatch& match) const {
    const std::string extension = Extension();
    match.extension = extension;
    if (extension == "zip") {
        match.category = carve::FormatCategory::archive;
    } else if (extension == "jar" || extension == "war" || extension == "ear" || extension == "apk" ||
               extension == "aab" || extension == "appx" || extension == "xpi") {
        match.category = carve::FormatCategory::executable;
    }
    if (anyEncrypted_) match.flags |= carve::kMatchProtected;
    // A title from the metadata wins over the folder name, whatever the format.
    if (!title_.empty()) {
        match.name = NormalizeTitle(title_);
        return;
    }
    // The folder names only a plain zip, since in other formats the top folder belongs to the
    // format's own layout.
    if (extension == "zip" && singleTopFolder_ && !topFolder_.empty()) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(topFolder_.data());
        // Names without the UTF-8 flag are read as code page 437, the ZIP format's traditional
        // encoding.
        const std::wstring folder = utf8Names_ ? core::Utf8BytesToWide(bytes, topFolder_.size(), false)
                                               : core::CodePageToWide(bytes, topFolder_.size(), 437);
        std::wstring name = NormalizeTitle(folder);
        // If nothing is left after normalizing, the name already in match stays.
        if (!name.empty()) match.name = std::move(name);
    }
}

}  // namespace velmora::engine::formats
