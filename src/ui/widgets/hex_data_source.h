#pragma once
// The bytes a hex view shows. Sources are owned by their callers; the view holds plain pointers.
// A source that cannot deliver some bytes (an unreadable sector, a chunk still being fetched)
// returns a count that stops before them; the view shows everything from there on as
// unreadable. A source whose bytes change later tells its owner, who reloads the view.
#include <cstdint>
#include <vector>

namespace velmora::ui {

class HexDataSource {
public:
    virtual ~HexDataSource() = default;
    [[nodiscard]] virtual std::uint64_t Size() = 0;
    // Copies up to `length` bytes from `offset`; how many leading bytes are valid. 0 for a null
    // buffer and at or past the end; never more than `length`.
    virtual std::uint64_t Read(std::uint64_t offset, void* buffer, std::uint64_t length) = 0;
};

class MemoryHexSource final : public HexDataSource {
public:
    explicit MemoryHexSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    [[nodiscard]] std::uint64_t Size() override { return bytes_.size(); }
    std::uint64_t Read(std::uint64_t offset, void* buffer, std::uint64_t length) override;

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace velmora::ui
