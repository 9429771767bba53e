#pragma once
// The quick pass on a disk image made at test time, and TestDisk's quick search of the same image
// as its reference: `testdisk /log /cmd DEVICE partition_gpt|partition_i386,analyze` runs its
// Analyse step, which is its quick search, and writes the list it found to testdisk.log in the
// folder it runs in. (`analyze,search` would add its deeper search behind that list.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/part/partition_search.h"
#include "platform/unicode/utf.h"
#include "support/partition_references.h"
#include "support/posix_loop.h"
#include "support/raw_image.h"

namespace velmora::test::part {

// The starts in the first list of TestDisk's log, in the sectors it read the device with. Rows
// read "NAME START END SIZE" in sectors, or, for an MBR read from an image file with a made-up
// geometry, "NAME C H S C H S SIZE"; the disk's line then gives the heads and sectors per track.
inline std::vector<TestdiskStart> ParseTestdiskQuickList(std::istream& log) {
    std::vector<TestdiskStart> list;
    bool inside = false;
    std::uint64_t heads = 0;
    std::uint64_t sectors = 0;
    const auto number = [](const std::string& w) {
        return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    for (std::string line; std::getline(log, line);) {
        if (line.rfind("search_part()", 0) == 0) {
            inside = true;
            continue;
        }
        if (!inside) continue;
        if (line.rfind("interface_write()", 0) == 0) break;
        std::istringstream fields(line.substr(0, line.find('[')));
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        if (line.rfind("Disk ", 0) == 0) {
            const auto chs = std::find(words.begin(), words.end(), "CHS");
            if (chs != words.end() && words.end() - chs >= 4 && number(chs[2]) && number(chs[3])) {
                heads = std::stoull(chs[2]);
                sectors = std::stoull(chs[3]);
            }
            continue;
        }
        // The line after a partition tells how TestDisk found it.
        if (!list.empty() && (line.find("found using backup sector") != std::string::npos ||
                              line.find("Backup_SB") != std::string::npos ||
                              line.find("Backup superblock") != std::string::npos)) {
            list.back().fromBackup = true;
        }
        if (line.rfind("     ", 0) != 0) continue;
        std::size_t trailing = 0;
        while (trailing < words.size() && number(words[words.size() - 1 - trailing])) ++trailing;
        const auto at = [&words](std::size_t fromEnd) { return std::stoull(words[words.size() - fromEnd]); };
        if (trailing >= 7 && heads != 0 && sectors != 0) {
            list.push_back({(at(7) * heads + at(6)) * sectors + at(5) - 1, false});
        } else if (trailing >= 3 && trailing < 7) {
            list.push_back({at(3), false});
        }
    }
    return list;
}

// TestDisk's quick search of `device` (an image file is read with 512-byte sectors, a loop device
// with its own), run in `folder`; nothing when it left no log.
inline std::optional<std::vector<TestdiskStart>> TestdiskQuickList(const std::string& device, bool gpt,
                                                                   const std::string& folder) {
    const std::string table = gpt ? "partition_gpt" : "partition_i386";
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(folder) / "testdisk.log", ignored);
    (void)RunQuietly({"testdisk", "/log", "/cmd", device, table + ",analyze"}, {.workingDir = folder});
    std::ifstream log(std::filesystem::path(folder) / "testdisk.log");
    if (!log) return std::nullopt;
    return ParseTestdiskQuickList(log);
}

// The same of the image file `image` of `ss`-byte sectors: TestDisk reads a file with 512-byte
// sectors, so other sectors it reads through a read-only loop device that shows them.
inline std::optional<std::vector<TestdiskStart>> TestdiskQuickListOfImage(const std::string& image, std::uint32_t ss,
                                                                          bool gpt, const std::string& folder) {
    if (ss == 512) return TestdiskQuickList(image, gpt, folder);
    const loop::Loop device(image, {"-r", "--sector-size", std::to_string(ss)});
    if (device.device().empty()) return std::nullopt;
    return TestdiskQuickList(device.device(), gpt, folder);
}

// The quick pass over the image file `image` of `ss`-byte sectors, as over a wiped disk: no table,
// the style decided from the disk. It must run to the end.
inline std::vector<engine::part::FoundPartition> QuickSearchImage(const std::string& image, std::uint32_t ss) {
    std::uint32_t error = 0;
    const auto device = OpenRawImage(platform::Utf8ToWide(image), false, ss, error);
    EXPECT_NE(device, nullptr) << error;
    if (device == nullptr) return {};
    engine::part::SearchOutcome outcome;
    auto found = engine::part::SearchPartitions(*device, engine::part::SearchOptions{}, nullptr, {}, {}, &outcome);
    EXPECT_EQ(outcome.end, engine::part::SearchEnd::Complete);
    return found;
}

}  // namespace velmora::test::part
