// The layers of src/ include only downwards: the codec needs nothing, the platform stands on the
// codec, the core on the platform, the engine and the toolkit on the core (the toolkit never on
// the engine), the shell on them all, the pages on everything below them, and at the top the
// program itself (shell/win32: its start and the main window that assembles every page). A
// climbing include would let a lower floor grow a hidden need of an upper one, so the source
// tree's own include lines are read and every one that climbs is named. The system itself is
// reached through the platform layer and the toolkit's Windows backend (which also holds the
// process's entry function) alone: a system header anywhere else is named too. The source tree is
// the same for both builds: read natively.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/build_paths.h"

namespace velmora::test {
namespace include_layers_test {

namespace fs = std::filesystem;

// The floors of src/, a folder inside another before it: a file or an include belongs to the
// first whose folder holds it.
const std::vector<std::string>& Floors() {
    static const std::vector<std::string> floors = {"platform/unicode", "platform", "core", "engine",
                                                    "ui", "shell/win32", "shell", "pages"};
    return floors;
}

// The floors that each floor must not include.
const std::map<std::string, std::set<std::string>>& Forbidden() {
    static const std::map<std::string, std::set<std::string>> forbidden = {
        {"platform/unicode", {"platform", "core", "engine", "ui", "shell", "pages", "shell/win32"}},
        {"platform", {"core", "engine", "ui", "shell", "pages", "shell/win32"}},
        {"core", {"engine", "ui", "shell", "pages", "shell/win32"}},
        {"engine", {"ui", "shell", "pages", "shell/win32"}},
        {"ui", {"engine", "shell", "pages", "shell/win32"}},
        {"shell", {"pages", "shell/win32"}},
        {"pages", {"shell/win32"}},
        {"shell/win32", {}},
    };
    return forbidden;
}

fs::path SourceRoot() { return fs::path(test::SourceDir()) / "src"; }

// The floor of a path relative to src/; empty outside every floor.
std::string FloorOfRelative(const fs::path& relative) {
    const std::string text = relative.generic_string();
    for (const std::string& floor : Floors()) {
        if (text.starts_with(floor + "/")) return floor;
    }
    return {};
}

// The name between the quotes or angle brackets of an include line; empty for any other line.
std::string IncludedName(const std::string& line) {
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] != '#') return {};
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line.compare(at, 7, "include") != 0) return {};
    at = line.find_first_of("\"<", at + 7);
    if (at == std::string::npos) return {};
    const std::size_t end = line.find(line[at] == '"' ? '"' : '>', at + 1);
    return end == std::string::npos ? std::string() : line.substr(at + 1, end - at - 1);
}

// The floor an include of `file` names: a name beside the including file is looked up there
// first, as the compiler does, so "../engine/x.h" climbs as surely as "engine/x.h". Empty for
// the standard library and system headers.
std::string FloorOf(const fs::path& file, const std::string& name) {
    const fs::path root = SourceRoot();
    fs::path target = (file.parent_path() / name).lexically_normal();
    if (!fs::exists(target)) target = (root / name).lexically_normal();
    const fs::path relative = target.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return {};
    return FloorOfRelative(relative);
}

// The standard library's own headers (C++ and C) and the compiler's instruction intrinsics: an
// angle-bracket include of anything else is the operating system's (or a library standing in for
// it).
bool IsSystemHeader(const std::string& name) {
    static const std::set<std::string> standard = {
        "algorithm", "any", "array", "atomic", "barrier", "bit", "bitset", "cassert", "cctype", "cerrno",
        "cfenv", "cfloat", "charconv", "chrono", "cinttypes", "climits", "clocale", "cmath", "codecvt",
        "compare", "complex", "concepts", "condition_variable", "coroutine", "csetjmp", "csignal", "cstdarg",
        "cstddef", "cstdint", "cstdio", "cstdlib", "cstring", "ctime", "cuchar", "cwchar", "cwctype", "deque",
        "exception", "execution", "expected", "filesystem", "format", "forward_list", "fstream", "functional",
        "future", "initializer_list", "iomanip", "ios", "iosfwd", "iostream", "istream", "iterator", "latch",
        "limits", "list", "locale", "map", "memory", "memory_resource", "mutex", "new", "numbers", "numeric",
        "optional", "ostream", "queue", "random", "ranges", "ratio", "regex", "scoped_allocator", "semaphore",
        "set", "shared_mutex", "source_location", "span", "sstream", "stack", "stdexcept", "stop_token",
        "streambuf", "string", "string_view", "syncstream", "system_error", "thread", "tuple", "type_traits",
        "typeindex", "typeinfo", "unordered_map", "unordered_set", "utility", "valarray", "variant", "vector",
        "version", "assert.h", "ctype.h", "errno.h", "float.h", "inttypes.h", "limits.h", "locale.h", "math.h",
        "setjmp.h", "signal.h", "stdarg.h", "stddef.h", "stdint.h", "stdio.h", "stdlib.h", "string.h", "time.h",
        "uchar.h", "wchar.h", "wctype.h"};
    if (standard.count(name) != 0) return false;
    return !name.ends_with("intrin.h");
}

// An include of the system's headers: <...> naming no standard or intrinsics header.
bool IncludesSystemHeader(const std::string& line) {
    const std::size_t open = line.find_first_of("\"<");
    if (open == std::string::npos || line[open] != '<') return false;
    const std::string name = IncludedName(line);
    return !name.empty() && IsSystemHeader(name);
}

// The folders whose files may include the system's headers.
bool MayIncludeSystemHeaders(const fs::path& relative) {
    const std::string text = relative.generic_string();
    return text.starts_with("platform/") || text.starts_with("ui/win32/");
}

struct Climb {
    std::string file;
    std::string included;
};

std::vector<Climb> ClimbingIncludes(std::size_t& filesRead) {
    const fs::path root = SourceRoot();
    std::vector<Climb> climbs;
    filesRead = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
        const fs::path relative = entry.path().lexically_relative(root);
        const auto rule = Forbidden().find(FloorOfRelative(relative));
        if (rule == Forbidden().end()) continue;
        ++filesRead;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            const std::string name = IncludedName(line);
            if (!name.empty() && rule->second.count(FloorOf(entry.path(), name)) != 0) {
                climbs.push_back({relative.generic_string(), name});
            }
        }
    }
    return climbs;
}

TEST(IncludeLayers, NoFloorIncludesOneAboveIt) {
    ASSERT_TRUE(fs::exists(SourceRoot() / "platform" / "file.h")) << SourceRoot();
    std::size_t filesRead = 0;
    const std::vector<Climb> climbs = ClimbingIncludes(filesRead);
    EXPECT_GT(filesRead, 100u);
    for (const Climb& c : climbs) ADD_FAILURE() << "src/" << c.file << " includes \"" << c.included << "\"";
}

TEST(IncludeLayers, OnlyThePlatformAndTheToolkitBackendIncludeSystemHeaders) {
    const fs::path root = SourceRoot();
    std::size_t filesRead = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
        const fs::path relative = entry.path().lexically_relative(root);
        if (MayIncludeSystemHeaders(relative)) continue;
        ++filesRead;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            if (IncludesSystemHeader(line)) ADD_FAILURE() << "src/" << relative.generic_string() << ": " << line;
        }
    }
    EXPECT_GT(filesRead, 100u);
}

TEST(IncludeLayers, ReadsEveryFormOfAnIncludeAndItsFloor) {
    EXPECT_EQ(IncludedName("#include \"engine/io/block_device.h\""), "engine/io/block_device.h");
    EXPECT_EQ(IncludedName("  #  include <vector>"), "vector");
    EXPECT_EQ(IncludedName("// #include \"engine/x.h\""), "");
    const fs::path inCore = SourceRoot() / "core" / "text.cpp";
    struct Case {
        const char* name;
        const char* floor;
    } const cases[] = {
        {"engine/io/block_device.h", "engine"},
        {"../engine/io/block_device.h", "engine"},
        {"platform/file.h", "platform"},
        {"platform/unicode/utf.h", "platform/unicode"},
        {"pages/not_yet_written.h", "pages"},
        {"vector", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(FloorOf(inCore, c.name), c.floor) << c.name;

    struct HeaderCase {
        const char* line;
        bool system;
    } const headers[] = {
        {"#include <windows.h>", true},
        {"#  include <sys/stat.h>", true},
        {"#include <unistd.h>", true},
        {"#include <wrl/client.h>", true},
        {"#include <vector>", false},
        {"#include <cstdint>", false},
        {"#include <nmmintrin.h>", false},
        {"#include \"platform/file.h\"", false},
        {"// #include <windows.h>", false},
    };
    for (const HeaderCase& c : headers) EXPECT_EQ(IncludesSystemHeader(c.line), c.system) << c.line;
    EXPECT_TRUE(MayIncludeSystemHeaders("ui/win32/window.cpp"));
    EXPECT_TRUE(MayIncludeSystemHeaders("platform/posix/file_posix.cpp"));
    EXPECT_FALSE(MayIncludeSystemHeaders("shell/win32/main_window_win32.h"));
    EXPECT_FALSE(MayIncludeSystemHeaders("ui/widget.h"));
}

}  // namespace include_layers_test
}  // namespace velmora::test
