/*
 * Serves a byte vector it takes over as a ByteSource, answering reads past its end with zeros and
 * an end-of-data status.
 */
#include <cstring>

#include "engine/recover/byte_source.h"

namespace velmora::engine::recover {
namespace {

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::vector<std::uint8_t>&& bytes) : bytes_(std::move(bytes)) {}

    std::uint64_t Size() const override { return bytes_.size(); }

    ReadResult ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        ReadResult result;
        if (length == 0) return result;
        auto* out = static_cast<std::uint8_t*>(buffer);
        const std::uint64_t size = bytes_.size();
        std::uint64_t copied = 0;
        if (offset < size) {
            // Comparing the bytes left, not offset + length, keeps a huge length from wrapping:
            // with 10 bytes held, offset 8 and length 5 copy 2, and the 3 after them are zeroed
            // below.
            copied = size - offset < length ? size - offset : length;
            std::memcpy(out, bytes_.data() + offset, static_cast<std::size_t>(copied));
        }
        if (copied < length) {
            std::memset(out + copied, 0, static_cast<std::size_t>(length - copied));
            result.status = io::kStatusEndOfData;
        }
        return result;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace

std::unique_ptr<ByteSource> MakeMemorySource(std::vector<std::uint8_t>&& bytes) {
    auto source = std::make_unique<MemorySource>(std::move(bytes));
    // The buffer now belongs to the source; the caller's vector is left empty.
    bytes.clear();
    return source;
}

}  // namespace velmora::engine::recover
