#pragma once
// Reads the manifest that tests/fixtures/gen/carve_layout.py writes beside each carving image:
// the image's geometry, the ranges to carve and every placed file with its pieces. Header-only,
// so that the carving benchmark reads the same manifests.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::test {

struct CarvePiece {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct CarveManifestFile {
    std::string id;
    std::string format;
    std::string sha256;  // lower-case hex
    std::uint64_t size = 0;
    std::string name;  // "{off}" for the first offset in 12 hex digits; "-" no expectation
    std::vector<CarvePiece> pieces;
    bool live = false;  // a file the file system still lists (FAT fixture)

    [[nodiscard]] std::uint64_t FirstOffset() const { return pieces.empty() ? 0 : pieces.front().offset; }
    // The expected name with its offset filled in.
    [[nodiscard]] std::string ExpectedName() const {
        std::string out = name;
        const std::size_t at = out.find("{off}");
        if (at != std::string::npos) {
            char hex[32];
            std::snprintf(hex, sizeof hex, "%012llX", static_cast<unsigned long long>(FirstOffset()));
            out.replace(at, 5, hex);
        }
        return out;
    }
};

struct CarveManifest {
    std::string image;
    std::uint64_t size = 0;
    std::uint32_t sector = 512;
    std::uint32_t cluster = 0;
    std::vector<CarvePiece> ranges;
    std::vector<CarveManifestFile> files;
};

// False when a line is malformed.
[[nodiscard]] inline bool ParseCarveManifest(const std::string& text, CarveManifest& out) {
    std::istringstream in(text);
    out = CarveManifest{};
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '\t')) f.push_back(field);
        if (f[0] == "image" && f.size() == 5) {
            out.image = f[1];
            out.size = std::stoull(f[2]);
            out.sector = static_cast<std::uint32_t>(std::stoul(f[3]));
            out.cluster = static_cast<std::uint32_t>(std::stoul(f[4]));
        } else if (f[0] == "range" && f.size() == 3) {
            out.ranges.push_back({std::stoull(f[1]), std::stoull(f[2])});
        } else if ((f[0] == "file" || f[0] == "live") && f.size() == 7) {
            CarveManifestFile file;
            file.live = f[0] == "live";
            file.id = f[1];
            file.format = f[2];
            file.sha256 = f[3];
            file.size = std::stoull(f[4]);
            file.name = f[5];
            std::stringstream pieces(f[6]);
            std::string piece;
            while (std::getline(pieces, piece, ',')) {
                const std::size_t plus = piece.find('+');
                if (plus == std::string::npos) return false;
                file.pieces.push_back({std::stoull(piece.substr(0, plus)), std::stoull(piece.substr(plus + 1))});
            }
            out.files.push_back(std::move(file));
        } else {
            return false;
        }
    }
    return !out.image.empty();
}

// False when the file cannot be read or a line is malformed.
[[nodiscard]] inline bool ReadCarveManifest(const std::string& path, CarveManifest& out) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    return ParseCarveManifest(text.str(), out);
}

}  // namespace velmora::test
