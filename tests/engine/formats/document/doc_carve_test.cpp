// The document, CAD, font and text modules side by side: every tool-made file is claimed by its
// own module only, and seeded random data draws no claim from any of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/carve/format_registry.h"
#include "support/fixtures.h"
#include "support/format_probe.h"

namespace velmora::test {
namespace doc_carve_test {

using Bytes = std::vector<std::uint8_t>;

// Each name must have a module registered under it: OwnModules puts the result of ModuleNamed into
// its list unchecked, and Claimants dereferences every entry of that list.
const char* const kOwnModules[] = {"cfb", "chm", "one", "pdf", "rtf", "txt", "csv",
                                   "json", "xml", "html", "dwg", "dxf", "ttf"};

bool SignatureAt(const engine::carve::FormatDescriptor& d, const std::uint8_t* data, std::uint64_t available) {
    for (const auto& s : d.signatures) {
        // The length test comes first, so memcmp never reads past `available`: a 4-byte signature
        // at offset 4 needs 8 bytes from `data`.
        if (s.offset + s.bytes.size() <= available &&
            std::memcmp(data + s.offset, s.bytes.data(), s.bytes.size()) == 0) {
            return true;
        }
    }
    return false;
}

// The modules that claim a candidate at `data`, asked as the engine asks them: modules whose
// signature lies there, and the signature-less ones only where none of those accepts.
std::vector<std::string> Claimants(const std::uint8_t* data, std::uint64_t available,
                                   const std::vector<const engine::carve::IFormatModule*>& modules,
                                   bool askSignatureless = true) {
    std::vector<std::string> names;
    bool anySignature = false;
    for (const auto* m : modules) {
        const auto& d = m->Descriptor();
        // Modules that scan without a signature wait for the second pass; the others must find a
        // signature here before their CheckHeader runs.
        if (d.scanWithoutSignature || !SignatureAt(d, data, available)) continue;
        engine::carve::HeaderMatch match;
        // CheckHeader sees at most the module's own headerWindow, and less where the data ends
        // sooner.
        if (m->CheckHeader(data, std::min<std::uint64_t>(available, d.headerWindow), match)) {
            names.push_back(d.name);
            anySignature = true;
        }
    }
    // Only an accepted header ends the search here. A signature that lies at `data` but whose
    // CheckHeader fails still leaves the candidate to the signature-less modules.
    if (anySignature || !askSignatureless) return names;
    for (const auto* m : modules) {
        const auto& d = m->Descriptor();
        if (!d.scanWithoutSignature) continue;
        engine::carve::HeaderMatch match;
        if (m->CheckHeader(data, std::min<std::uint64_t>(available, d.headerWindow), match)) names.push_back(d.name);
    }
    return names;
}

std::vector<const engine::carve::IFormatModule*> OwnModules() {
    std::vector<const engine::carve::IFormatModule*> own;
    for (const char* name : kOwnModules) own.push_back(ModuleNamed(name));
    return own;
}

TEST(DocCarveModules, AllThirteenRegistered) {
    for (const char* name : kOwnModules) EXPECT_NE(ModuleNamed(name), nullptr) << name;
}

TEST(DocCarveModules, EachFileClaimedOnlyByItsModule) {
    struct Case {
        const wchar_t* file;
        const char* module;
    };
    const Case cases[] = {
        {L"doc/pdf/gs_title.pdf", "pdf"},   {L"doc/pdf/linear.pdf", "pdf"},     {L"doc/rtf/title.rtf", "rtf"},
        {L"doc/cfb/title.doc", "cfb"},      {L"doc/cfb/setup.msi", "cfb"},      {L"doc/cfb/big.ole", "cfb"},
        {L"doc/chm/en.chm", "chm"},         {L"doc/dxf/r12.dxf", "dxf"},        {L"doc/dxf/r2000_bin.dxf", "dxf"},
        {L"doc/font/sans.ttf", "ttf"},      {L"doc/font/pair.ttc", "ttf"},      {L"doc/font/sans.woff2", "ttf"},
        {L"doc/text/notes.txt", "txt"},     {L"doc/text/table.csv", "csv"},     {L"doc/text/data.json", "json"},
        {L"doc/text/doc.xml", "xml"},       {L"doc/text/page.html", "html"},    {L"doc/text/utf16le.txt", "txt"},
    };
    for (const Case& c : cases) {
        const Bytes file = ReadFixture(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("document fixtures missing (tests/fixtures/make_all.sh)");
        // All registered modules are asked, not just the thirteen above, and the whole list is
        // compared: no claim, a second claim or a claim by another module each fail the case.
        EXPECT_EQ(Claimants(file.data(), file.size(), engine::carve::FormatModules()), std::vector<std::string>{c.module})
            << std::string(c.module);
    }
}

TEST(DocCarveModules, NoClaimOnSeededRandomData) {
    // 64 MiB in 1 MiB pieces: signature modules wherever one of their signatures occurs, the text
    // modules at every sector start.
    const std::vector<const engine::carve::IFormatModule*> own = OwnModules();
    // Table of the first bytes of all signatures. It spares the full Claimants call at most
    // offsets, since a position off a sector start is tried only if its byte is marked here.
    bool first[256] = {};
    for (const auto* m : own) {
        for (const auto& s : m->Descriptor().signatures) first[s.bytes[0]] = true;
    }
    // The fixed seed gives the same sequence on each run, so the round and offset in a failure
    // message are enough to find the bytes again.
    std::mt19937_64 rng(2112);
    // The extra 4096 bytes are never candidate starts; they give the last offsets of the first MiB
    // data to read. The last start, 1048575, still has 4097 bytes available.
    Bytes piece((1u << 20) + 4096);
    for (int round = 0; round < 64; ++round) {
        for (std::size_t k = 0; k < piece.size(); k += 8) {
            const std::uint64_t v = rng();
            std::memcpy(piece.data() + k, &v, std::min<std::size_t>(8, piece.size() - k));
        }
        for (std::size_t at = 0; at < (1u << 20); ++at) {
            const bool sector = at % 512 == 0;
            if (!sector && !first[piece[at]]) continue;
            // `sector` doubles as askSignatureless: between sector starts the text modules are not
            // asked, even when no signature module accepts.
            const std::vector<std::string> claims = Claimants(piece.data() + at, piece.size() - at, own, sector);
            // The message is built only when the assertion fails, so front() is never called on an
            // empty list.
            ASSERT_TRUE(claims.empty()) << claims.front() << " claimed random data at round " << round << " offset "
                                        << at;
        }
    }
}

}  // namespace
}  // namespace velmora::test
