#pragma once
// Finds the length of a ZIP archive from a stream of its bytes without buffering it and without
// reading compressed data: each record's fixed part is gathered and judged, the data it announces
// is skipped, and the walk ends after the comment of the end-of-central-directory record. The
// executable parser embeds one to size an archive appended to a program image.
#include <cstdint>
#include <vector>

namespace velmora::engine::formats {

class ZipRecordWalker {
public:
    static constexpr std::uint8_t kRunning = 0;
    static constexpr std::uint8_t kComplete = 1;
    static constexpr std::uint8_t kFailed = 2;

    // The next bytes of the archive; the state after them. Once complete or failed, further
    // calls change nothing.
    std::uint8_t Feed(const std::uint8_t* bytes, std::uint64_t count);
    // Bytes from the archive's first byte through the end record's comment, once complete.
    [[nodiscard]] std::uint64_t Length() const { return length_; }
    [[nodiscard]] std::uint8_t State() const { return state_; }

private:
    enum class Phase : std::uint8_t {
        signature = 0,
        localFixed = 1,
        localNameExtra = 2,
        descriptor = 3,
        centralOrLocator = 4,
        zip64End = 5,
        endOrSignature = 6,
    };

    // Judges the gathered record of the current phase; false fails the walk.
    [[nodiscard]] bool Step();
    [[nodiscard]] bool StepSignature();
    [[nodiscard]] bool StepLocalNameExtra();
    void Done();

    std::uint8_t state_ = kRunning;
    Phase phase_ = Phase::signature;
    std::uint64_t wanted_ = 4;
    std::vector<std::uint8_t> record_;
    std::uint64_t consumed_ = 0;
    std::uint64_t toSkip_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t records_ = 0;
    bool zip64_ = false;
    bool dataDescriptor_ = false;
    bool centralDirectorySeen_ = false;
    bool endRecordSeen_ = false;
};

}  // namespace velmora::engine::formats
