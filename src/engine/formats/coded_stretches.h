#pragma once
// Where a file's structure gives its bytes to coded data (compressed or encrypted), in which no
// file stands as it was written, noted as a parser passes them: a whole file found inside one was
// written over the file (IFormatParser::Holds). A stretch that follows the last with no more than
// a given gap between them (the format's own small headers) joins it. Copies of a parser share
// what was noted until one of them notes more, so that repair's copies stay cheap. At most
// kMaxCodedStretches are kept: what comes after them is not known to be coded.
#include <cstdint>
#include <memory>
#include <vector>

namespace velmora::engine::formats {

inline constexpr std::size_t kMaxCodedStretches = 65536;

class CodedStretches {
public:
    // [from, until) in file offsets, noted in file order; `joinGap`: the bytes that may stand
    // between it and the last stretch for the two to be kept as one. A stretch before the end of
    // the last, or empty, is not noted.
    void Note(std::uint64_t from, std::uint64_t until, std::uint64_t joinGap = 0);
    [[nodiscard]] bool Contains(std::uint64_t offset) const;
    [[nodiscard]] std::size_t Count() const { return stretches_ ? stretches_->size() : 0; }

private:
    struct Stretch {
        std::uint64_t from;
        std::uint64_t until;
    };

    std::shared_ptr<std::vector<Stretch>> stretches_;
};

}  // namespace velmora::engine::formats
