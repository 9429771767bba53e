#pragma once
// Collects one wanted region of a carving candidate ([start, start + size) in candidate offsets)
// from the chunks the engine feeds in order, without buffering the whole file. A parser arms it
// once an earlier structure has told it where a table or record lies; a window whose start the
// stream has already passed can only be filled from the parser's own earlier buffer.
#include <cstdint>
#include <vector>

namespace velmora::engine::formats {

class WindowCapture {
public:
    // Replaces any earlier window; size 0 disarms.
    void Arm(std::uint64_t start, std::uint64_t size);
    // Offers the chunk that begins at candidate offset `chunkOffset`.
    void Append(std::uint64_t chunkOffset, const std::uint8_t* data, std::uint64_t length);

    [[nodiscard]] bool IsComplete() const { return size_ != 0 && bytes_.size() == size_; }
    [[nodiscard]] bool Missed() const { return missed_; }
    [[nodiscard]] bool Armed() const { return size_ != 0; }
    [[nodiscard]] std::uint64_t Start() const { return start_; }
    [[nodiscard]] std::uint64_t Size() const { return size_; }
    [[nodiscard]] const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

private:
    std::uint64_t start_ = 0;
    std::uint64_t size_ = 0;
    std::vector<std::uint8_t> bytes_;
    bool missed_ = false;
};

}  // namespace velmora::engine::formats
