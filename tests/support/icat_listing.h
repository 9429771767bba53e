#pragma once
// The live regular files that a fixture generator had icat read from a volume, one a line:
// "address<TAB>sha256<TAB>size<TAB>path", the path with '/' between its folders.
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.h"

namespace velmora::test {

struct IcatLine {
    std::string address;
    std::string digest;
    std::uint64_t size = 0;
    std::string path;
};

// The lines of the fixture `name`; lines with fewer fields are passed over.
inline std::vector<IcatLine> ReadIcatListing(const std::wstring& name) {
    const std::vector<std::uint8_t> bytes = ReadFixture(name);
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    std::vector<IcatLine> files;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        IcatLine file;
        std::string size;
        if (!std::getline(fields, file.address, '\t') || !std::getline(fields, file.digest, '\t') ||
            !std::getline(fields, size, '\t') || !std::getline(fields, file.path)) {
            continue;
        }
        file.size = std::stoull(size);
        files.push_back(std::move(file));
    }
    return files;
}

}  // namespace velmora::test
