/*
 * Holds the table of ZIP fixtures with the results expected for each, and loads a fixture's bytes.
 * A test takes a row from ZipSamples and passes it to ZipSampleBytes, which reads the named file
 * and drops the bytes in front of the archive. The rows hold expectations only; nothing here opens
 * an archive or checks that a row agrees with its file.
 */
#include "zip_samples.h"

#include "fixtures.h"
#include "platform/unicode/utf.h"

namespace velmora::test {

namespace {
// Short names for the three categories used below. The table files jar, war, ear, apk, aab, appx
// and xpi under executable, and kmz and 3mf under document.
constexpr auto kArchive = engine::carve::FormatCategory::archive;
constexpr auto kDocument = engine::carve::FormatCategory::document;
constexpr auto kExecutable = engine::carve::FormatCategory::executable;
}  // namespace

// The expected extension is what the content should be recognised as, not the fixture's own
// suffix: zip/pkg_docx.zip must give "docx". The reverse also occurs, as
// zip/pkg_apk_without_manifest.zip and zip/odf_late_mimetype.zip must stay plain "zip" archives.
// Only encrypted.zip and aes.zip carry the protected mark. A row without a last number gets skip 0
// from the struct's default; the two stub files set 5000. A new row must keep the field order,
// since the fields are filled by position.
const std::vector<ZipSample>& ZipSamples() {
    // Built on the first call and kept until the program ends, so callers may hold the reference
    // or pointers to rows. Being local, it is also ready for code that runs during static
    // initialisation, whatever the order of the source files. The rows point to string literals,
    // which live as long.
    static const std::vector<ZipSample> samples = {
        {"zip/deflate.zip", "zip", kArchive, false, L"project"},
        {"zip/stored.zip", "zip", kArchive, false, L"project"},
        {"zip/encrypted.zip", "zip", kArchive, true, L"project"},
        {"zip/zip64.zip", "zip", kArchive, false, L"project"},
        {"zip/comment.zip", "zip", kArchive, false, L"project"},
        {"zip/streamed.zip", "zip", kArchive, false, L"project"},
        {"zip/toplevel.zip", "zip", kArchive, false, L""},
        {"zip/bsdtar.zip", "zip", kArchive, false, L"project"},
        {"zip/deflate64.zip", "zip", kArchive, false, L"project"},
        {"zip/bzip2.zip", "zip", kArchive, false, L"project"},
        {"zip/lzma.zip", "zip", kArchive, false, L"project"},
        {"zip/aes.zip", "zip", kArchive, true, L"project"},
        {"zip/pipe_stored.zip", "zip", kArchive, false, L"project"},
        {"zip/pipe_deflate.zip", "zip", kArchive, false, L"project"},
        {"zip/stub_plain.bin", "zip", kArchive, false, L"project", 5000},
        {"zip/stub_adjusted.bin", "zip", kArchive, false, L"project", 5000},
        {"zip/app.jar", "jar", kExecutable, false, L""},
        {"zip/fast.jar", "jar", kExecutable, false, L""},
        {"zip/site.war", "war", kExecutable, false, L""},
        {"zip/suite.ear", "ear", kExecutable, false, L""},
        {"zip/pkg_docx.zip", "docx", kDocument, false, L"Quarterly Report"},
        {"zip/pkg_docm.zip", "docm", kDocument, false, L""},
        {"zip/pkg_dotx.zip", "dotx", kDocument, false, L""},
        {"zip/pkg_xlsx.zip", "xlsx", kDocument, false, L""},
        {"zip/pkg_xlsb.zip", "xlsb", kDocument, false, L""},
        {"zip/pkg_xlsm.zip", "xlsm", kDocument, false, L""},
        {"zip/pkg_pptx.zip", "pptx", kDocument, false, L""},
        {"zip/pkg_potx.zip", "potx", kDocument, false, L""},
        {"zip/pkg_vsdx.zip", "vsdx", kDocument, false, L""},
        {"zip/pkg_xps.zip", "xps", kDocument, false, L""},
        {"zip/pkg_apk.zip", "apk", kExecutable, false, L""},
        {"zip/pkg_aab.zip", "aab", kExecutable, false, L""},
        {"zip/pkg_appx.zip", "appx", kExecutable, false, L""},
        {"zip/pkg_kmz.zip", "kmz", kDocument, false, L""},
        {"zip/pkg_3mf.zip", "3mf", kDocument, false, L""},
        {"zip/pkg_xpi.zip", "xpi", kExecutable, false, L""},
        {"zip/pkg_xpi2.zip", "xpi", kExecutable, false, L""},
        {"zip/pkg_apk_without_manifest.zip", "zip", kArchive, false, L""},
        {"zip/odf_odt.zip", "odt", kDocument, false, L"Minutes of the meeting"},
        {"zip/odf_ods.zip", "ods", kDocument, false, L""},
        {"zip/odf_ott.zip", "ott", kDocument, false, L""},
        {"zip/odf_odp_newline.zip", "odp", kDocument, false, L""},
        {"zip/odf_epub.zip", "epub", kDocument, false, L"A Tale of Two Disks"},
        {"zip/odf_late_mimetype.zip", "zip", kArchive, false, L""},
        // Written by LibreOffice, pandoc and the Android tools (tests/fixtures/gen/zip_office.sh).
        {"zip_office/lo_text.odt", "odt", kDocument, false, L"Minutes of the Board"},
        {"zip_office/lo_text.ott", "ott", kDocument, false, L"Minutes of the Board"},
        {"zip_office/lo_text.docx", "docx", kDocument, false, L"Minutes of the Board"},
        {"zip_office/lo_text.docm", "docm", kDocument, false, L"Minutes of the Board"},
        {"zip_office/lo_text.dotx", "dotx", kDocument, false, L"Minutes of the Board"},
        {"zip_office/lo_text.epub", "epub", kDocument, false, L"Minutes of the Board"},
        {"zip_office/lo_sheet.ods", "ods", kDocument, false, L"Sector Counts"},
        {"zip_office/lo_sheet.ots", "ots", kDocument, false, L"Sector Counts"},
        {"zip_office/lo_sheet.xlsx", "xlsx", kDocument, false, L"Sector Counts"},
        {"zip_office/lo_sheet.xlsm", "xlsm", kDocument, false, L"Sector Counts"},
        {"zip_office/lo_slides.odp", "odp", kDocument, false, L"Recovery Plan"},
        {"zip_office/lo_slides.pptx", "pptx", kDocument, false, L"Recovery Plan"},
        {"zip_office/lo_slides.pptm", "pptm", kDocument, false, L"Recovery Plan"},
        {"zip_office/lo_slides.potx", "potx", kDocument, false, L"Recovery Plan"},
        {"zip_office/pandoc.docx", "docx", kDocument, false, L"Field Notes on Recovery"},
        {"zip_office/pandoc.odt", "odt", kDocument, false, L"Field Notes on Recovery"},
        {"zip_office/pandoc.epub", "epub", kDocument, false, L"Field Notes on Recovery"},
        {"zip_office/pandoc.pptx", "pptx", kDocument, false, L"Field Notes on Recovery"},
        {"zip_office/signed_v2.apk", "apk", kExecutable, false, L""},
        {"zip_office/signed_v1.apk", "apk", kExecutable, false, L""},

    };
    return samples;
}

// Returns a fresh copy on each call, so a test may alter the bytes freely. An empty result has to
// be handled by the caller, as it is the only sign of failure.
std::vector<std::uint8_t> ZipSampleBytes(const ZipSample& sample) {
    std::vector<std::uint8_t> bytes = ReadFixture(platform::Utf8ToWide(sample.file));
    // Without this check a file shorter than the stub would move the iterator below past the end,
    // which is undefined. A file of 4,999 bytes with skip 5000 gives an empty result here; one of
    // exactly 5000 passes and ends up empty after the erase. With skip 0 an empty read also
    // passes, and erasing an empty range is harmless.
    if (bytes.size() < sample.skip) return {};
    // Erasing moves the rest to the front, so the byte at 5000 in a stub file becomes byte 0. The
    // cast is there because iterator offsets are signed while `skip` is not.
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(sample.skip));
    return bytes;
}

}  // namespace velmora::test
