#pragma once
// Reading the ranges of a plan from its target: ranges that follow each other on the disk are
// read together, in transfers of up to 1 MiB, so that a plan of many small adjacent items (a
// partition table's entry array, a run of boot sectors) costs few platform calls.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/engine_result.h"
#include "engine/safety/gate_io.h"

namespace velmora::engine::safety {

struct RootSpan {
    std::uint64_t offset = 0;  // on the root
    std::uint64_t length = 0;
};

// The end (exclusive) of the group that starts at span `first`, and its bytes: the spans after
// it that start where the one before ends, as long as the group stays within one transfer (a
// longer span is a group of its own).
[[nodiscard]] std::size_t SpanGroupEnd(const std::vector<RootSpan>& spans, std::size_t first, std::uint64_t& bytes);
// The staging bytes ReadSpans needs for these spans: the largest group.
[[nodiscard]] std::uint64_t StagingBytes(const std::vector<RootSpan>& spans);

// Reads every span in list order, a group at a time, into `staging` (StagingBytes long).
// `take(index, bytes, result)` receives each span's bytes, or null and the failure of its
// group's read, and returns false to stop. Returns the first failed read's result, else ok.
// Allocates nothing, so it may run while a disk is half written.
template <typename Take>
[[nodiscard]] Result ReadSpans(GateIo& gateIo, WriteTargetHandle& handle, const std::vector<RootSpan>& spans,
                               std::vector<std::uint8_t>& staging, Take&& take) {
    Result first = Result::Ok();
    for (std::size_t start = 0; start < spans.size();) {
        std::uint64_t bytes = 0;
        const std::size_t end = SpanGroupEnd(spans, start, bytes);
        std::fill_n(staging.begin(), bytes, std::uint8_t{0});
        const Result read = gateIo.Read(handle, spans[start].offset, staging.data(), bytes);
        if (!read.ok() && first.ok()) first = read;
        std::uint64_t at = 0;
        for (std::size_t i = start; i < end; ++i) {
            if (!take(i, read.ok() ? staging.data() + at : nullptr, read)) return first;
            at += spans[i].length;
        }
        start = end;
    }
    return first;
}

}  // namespace velmora::engine::safety
