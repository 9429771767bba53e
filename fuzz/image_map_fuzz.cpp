// Image maps are read back from any folder a user picks: any bytes must be refused or read
// without a crash, and a map that loads must serialise to a map that loads the same. Each input
// is tried as it is and again with its checksum made to match, so that mutations reach the field
// checks behind the CRC.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "engine/image/image_map.h"

namespace {

using namespace velmora::engine::image;

void Check(const std::vector<std::uint8_t>& bytes) {
    ImageMapHeader header;
    SpanMap spans;
    if (DecodeImageMap(bytes, header, spans) != MapReadResult::Loaded) return;
    if (spans.extent() != header.rangeLength || (header.complete && !spans.AllFinished())) std::abort();
    ImageMapHeader back;
    SpanMap backSpans;
    if (DecodeImageMap(SerializeImageMap(header, spans), back, backSpans) != MapReadResult::Loaded) std::abort();
    if (back.sourceId != header.sourceId || back.rangeStart != header.rangeStart ||
        back.rangeLength != header.rangeLength || back.tagPresent != header.tagPresent ||
        back.complete != header.complete || backSpans.Spans() != spans.Spans()) {
        std::abort();
    }
    // The counts of copied and unreadable bytes add up to the finished ones and come back whole.
    if (spans.CopiedBytes() + spans.UnreadableBytes() != spans.FinishedBytes() ||
        spans.UnreadableBytes() > spans.BytesIn(SpanState::Unreadable) ||
        backSpans.CopiedBytes() != spans.CopiedBytes() || backSpans.UnreadableBytes() != spans.UnreadableBytes()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    Check(bytes);
    if (size >= 4) {
        velmora::engine::StoreU32Le(bytes.data() + size - 4, velmora::core::Crc32(data, size - 4));
        Check(bytes);
    }
    return 0;
}
