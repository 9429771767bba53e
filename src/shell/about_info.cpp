/*
 * Produces the version line of the about text. The version number comes from the raw bytes of a
 * version resource, and the build date from the link time in an executable's header, converted to
 * local time. Parsers give an empty result on data they cannot use, and VersionLine shows the
 * translated word for unknown in place of an empty part.
 */
#include "shell/about_info.h"

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "platform/locale.h"

namespace velmora::shell {
namespace {

constexpr std::uint32_t kFixedVersionSignature = 0xFEEF04BD;
constexpr std::size_t kFixedVersionBytes = 52;
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

// Reads little-endian, so bytes BD 04 EF FE give 0xFEEF04BD. There is no bounds check: callers
// make sure that four bytes exist at `at`.
std::uint32_t U32At(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

std::wstring VersionFromResource(std::span<const std::uint8_t> resource) {
    // The fixed block is aligned to 32 bits within the resource, so steps of four cannot miss it.
    // The condition keeps all 52 bytes in range for the reads below.
    for (std::size_t at = 0; at + kFixedVersionBytes <= resource.size(); at += 4) {
        if (U32At(resource, at) != kFixedVersionSignature) continue;
        const std::uint32_t high = U32At(resource, at + 8);
        const std::uint32_t low = U32At(resource, at + 12);
        // Each word packs two numbers: high 0x00020005 and low 0x00030007 give "2.5.3", and the
        // fourth number, 7, is dropped.
        return std::to_wstring(high >> 16) + L"." + std::to_wstring(high & 0xFFFF) + L"." + std::to_wstring(low >> 16);
    }
    return {};
}

std::optional<std::uint32_t> LinkTimeOfImage(std::span<const std::uint8_t> image) {
    if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return std::nullopt;
    // Held in 64 bits so that adding 12 to a huge offset from a damaged file cannot wrap round and
    // pass the size check.
    const std::uint64_t peAt = U32At(image, 0x3C);
    // "PE\0\0", then the file header: machine (2), section count (2), time stamp (4).
    if (peAt + 12 > image.size()) return std::nullopt;
    if (U32At(image, static_cast<std::size_t>(peAt)) != 0x00004550) return std::nullopt;
    const std::uint32_t stamp = U32At(image, static_cast<std::size_t>(peAt) + 8);
    // Zero is treated as no time stamp, not as 1970.
    if (stamp == 0) return std::nullopt;
    return stamp;
}

std::wstring BuildDateText(std::uint32_t secondsSince1970) {
    // File times count 100 ns steps, 10000000 to a second. Widening before the multiplication
    // prevents overflow: one day, 86400, becomes 864000000000 plus the epoch.
    const std::uint64_t fileTime = std::uint64_t{secondsSince1970} * 10000000ull + kUnixEpochAsFileTime;
    const std::optional<platform::LocalTime> local = platform::FileTimeToLocalTime(fileTime);
    if (!local) return {};
    wchar_t buffer[128];
    if (app::FormatWide(buffer, L"%04u.%02u.%02u", static_cast<unsigned>(local->year),
                        static_cast<unsigned>(local->month), static_cast<unsigned>(local->day)) < 0) {
        return {};
    }
    return buffer;
}

std::wstring VersionLine(const std::wstring& version, const std::wstring& date) {
    const std::wstring unknown = app::Tr("common.unknown");
    return app::TrFormat("shell.about.version", {version.empty() ? unknown : version, date.empty() ? unknown : date});
}

}  // namespace velmora::shell
