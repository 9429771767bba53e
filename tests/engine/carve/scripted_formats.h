#pragma once
// Format modules whose behaviour the test data itself scripts, registered only in this test
// binary (off by default, so that a request without format names still carves the real ones).
//
// "zz_script" (signature "SCRP") and "zz_script_min" ("SCRM": minimum 100 bytes, maximum 1 MiB)
// read a 32-byte header that says what the parser does; ScriptedFile builds one.
// "zz_seq" (signature "SQ") stands for a format whose every 512-byte block can be checked:
// block k begins "SQ", a 16-bit tag and k, block 0 also holds the total length. Its parser
// clones and names the first block that does not follow as its break, so repair can be tested
// on exact fragment boundaries. A file whose tag has kSeqLoose set ends instead, its end
// unverified, at the first block that holds no "SQ" at all (as formats do whose data simply
// stops), and breaks only at a block of the wrong file.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora::test::carve {

inline constexpr char kScriptName[] = "zz_script";
inline constexpr char kStatedName[] = "zz_stated";
inline constexpr char kScriptMinName[] = "zz_script_min";
inline constexpr char kSeqName[] = "zz_seq";
inline constexpr std::uint16_t kSeqLoose = 0x8000;

// Operations a scripted file can make throw.
enum class ThrowIn : std::uint8_t {
    nothing = 0,
    checkHeader,
    createParser,
    feed,
    finish,
    acceptsNested,
    declaredSize,
    describe,
    endConfidence,
    salvageLength,
};

struct Script {
    std::uint8_t score = 60;
    bool refuseNested = false;
    bool clonable = false;
    bool sizeInHeader = false;  // the header states `length` as the file's size
    bool reportBreak = false;   // a rejection names rejectAt as the break
    bool named = false;         // Describe names the file "named"
    ThrowIn throwIn = ThrowIn::nothing;
    std::uint8_t endConfidence = 0;
    std::uint32_t length = 0;     // complete once this many bytes are fed (0: never)
    std::uint32_t reported = 0;   // the length reported on completion (0: length)
    std::uint32_t declared = 0;   // DeclaredSize
    std::uint32_t salvage = 0;    // SalvageLength
    std::uint32_t rejectAt = 0;   // reject once this many bytes are fed (0: never)
    std::uint32_t finish = 0;     // what Finish returns
    bool minimumFormat = false;   // "SCRM" instead of "SCRP"
};

// "zz_stated" (signature "STAT") stands for a format that trusts a length its header states: the
// 16-byte header gives the file's length L (u64 at 4) and a hold offset H (u32 at 12, 0 none).
// The parser passes over the bytes up to L - 4 unable to refuse any of them (an unchecked stretch,
// as a ZIP entry's stored data), then completes at L when the last 4 bytes read "SEND" and rejects
// otherwise; Finish keeps nothing. Once fed past H it calls the stated hold (below) first.
[[nodiscard]] std::vector<std::uint8_t> StatedHeader(std::uint64_t length, std::uint32_t holdAt = 0);
// A whole "zz_stated" file of `length` bytes (header, `fill`, end marker).
[[nodiscard]] std::vector<std::uint8_t> StatedFile(std::uint64_t length, std::uint8_t fill = 0x33);

// Process-wide hooks of the scripted formats, for tests that hold a parser until something has
// happened elsewhere in the pass; a test that sets them clears them again (ScriptHooks{}).
struct ScriptHooks {
    std::function<void()> statedHold;       // a "zz_stated" parser passed its hold offset
    std::function<void()> scriptCompleted;  // a "zz_script" parser completed
    std::function<void()> scriptCreated;    // a "zz_script" parser is made for a run
    // a "zz_stated" parser is destroyed: the length its header stated, the bytes it was fed
    std::function<void(std::uint64_t, std::uint64_t)> statedFed;
};
void SetScriptHooks(ScriptHooks hooks);

// A scripted file of `size` bytes (at least the 32-byte header); the body is `fill`.
[[nodiscard]] std::vector<std::uint8_t> ScriptedFile(const Script& script, std::uint64_t size, std::uint8_t fill = 0x5A);

// A sequence file of `size` bytes carrying `tag`; `seed` varies the bytes after each block's 16.
[[nodiscard]] std::vector<std::uint8_t> SeqFile(std::uint16_t tag, std::uint64_t size, std::uint32_t seed = 1);

}  // namespace velmora::test::carve
