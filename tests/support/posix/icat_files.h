#pragma once
// The Sleuth Kit's reading of a volume's known files, for tests that write a volume and then ask
// an independent reader whether every file is still there with its bytes.
#include <map>
#include <sstream>
#include <string>

#include "support/fixtures.h"
#include "support/fs_listing.h"
#include "support/run_program.h"

namespace velmora::test {

// icat's reading of every file of `filesText` (lines "<sha256>  <path>" as sha256sum writes
// them) compared with its digest; "" when all match, else each missing or changed path.
inline std::string IcatFiles(const std::string& image, std::uint64_t sectorOffset, const std::string& filesText) {
    const Argv offset = sectorOffset != 0 ? Argv{"-o", std::to_string(sectorOffset)} : Argv{};
    Argv fls = {"fls", "-r", "-p"};
    fls.insert(fls.end(), offset.begin(), offset.end());
    fls.push_back(image);
    std::string listing;
    if (!RunCapturing(fls, listing)) return "fls failed";
    const ScratchDir scratch;
    const std::string served = (scratch.path() / "icat.out").string();
    std::map<std::string, std::string> addresses;
    for (const FlsLine& line : ParseFlsListing(listing))
        if (!line.deleted && line.type == "r/r") addresses[line.path] = line.address;
    std::string problems;
    std::istringstream lines(filesText);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() < 67) continue;
        const std::string path = line.substr(66);
        const auto found = addresses.find(path);
        if (found == addresses.end()) {
            problems += "missing " + path + "; ";
            continue;
        }
        Argv icat = {"icat"};
        icat.insert(icat.end(), offset.begin(), offset.end());
        icat.insert(icat.end(), {image, found->second});
        std::string digest;
        (void)RunQuietly(icat, {.output = served});
        (void)RunCapturing({"sha256sum", served}, digest);
        if (digest.substr(0, 64) != line.substr(0, 64)) problems += "changed " + path + "; ";
    }
    return problems;
}

}  // namespace velmora::test
