#pragma once
// Drives one registered format module as the carving engine would, with the input as a
// candidate's bytes: the header check over its window, then the parser fed in pieces whose sizes
// come from the input, a clone taken halfway and fed the same rest, and the operations asked at
// the end. The answers must keep the interface's promises (lengths within what was fed, the
// clone agreeing with the original, the headers it took as its own inside what it was fed).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/carve/format_registry.h"

namespace velmora::fuzz {

inline const engine::carve::IFormatModule& FuzzModule(const char* name) {
    for (const engine::carve::IFormatModule* m : engine::carve::FormatModules()) {
        if (m->Descriptor().name == name) return *m;
    }
    std::abort();
}

struct Fed {
    std::uint8_t result = 0;
    std::uint64_t length = 0;
    std::uint64_t fed = 0;
};

// Feeds [from, size) in pieces of 1 + (seed bytes) sizes until an answer.
inline Fed FeedPieces(engine::carve::IFormatParser& p, const std::uint8_t* data, std::size_t from, std::size_t size,
                      std::uint32_t seed) {
    Fed out;
    out.fed = from;
    std::size_t at = from;
    std::uint64_t vouched = p.VouchedUntil();
    while (at < size) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(size - at, 1 + (seed >> 16) % 4096);
        std::uint64_t length = 0;
        out.result = p.Feed(data + at, n, &length);
        at += n;
        out.fed = at;
        // An unchecked stretch the parser reports began within what it was fed and ends past it.
        const engine::carve::UncheckedStretch u = p.Unchecked();
        if (out.result == engine::carve::FeedResult::kMore && u.until != 0 && (u.from > at || u.until <= u.from)) {
            std::abort();
        }
        // What the parser vouches for only grows.
        const std::uint64_t now = p.VouchedUntil();
        if (now < vouched) std::abort();
        vouched = now;
        if (out.result == engine::carve::FeedResult::kComplete) {
            out.length = length;
            return out;
        }
        if (out.result == engine::carve::FeedResult::kReject) return out;
    }
    return out;
}

inline void FuzzFormat(const char* name, const std::uint8_t* data, std::size_t size) {
    const engine::carve::IFormatModule& module = FuzzModule(name);
    const engine::carve::FormatDescriptor& d = module.Descriptor();
    engine::carve::HeaderMatch match;
    const std::size_t window = std::min<std::size_t>(size, d.headerWindow);
    // The header check must read only its window: hand it an exact copy on the heap.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[window == 0 ? 1 : window]);
    std::copy(data, data + window, copy.get());
    const bool header = module.CheckHeader(copy.get(), window, match);
    if (header && d.maxSize != 0 && match.size > d.maxSize) return;
    std::unique_ptr<engine::carve::IFormatParser> parser = module.CreateParser(match);
    if (!parser) return;
    const std::uint32_t seed = size > 0 ? data[size - 1] : 0;
    // Half the inputs parse as repair does, braced for foreign data.
    if ((seed & 0x80) != 0) parser->ExpectForeignData();
    const std::size_t half = size / 2;
    Fed first = FeedPieces(*parser, data, 0, half, seed);
    std::unique_ptr<engine::carve::IFormatParser> clone;
    if (first.result == 0) clone = parser->Clone();
    Fed rest = first.result == 0 ? FeedPieces(*parser, data, half, size, seed ^ 0x5555) : first;
    if (rest.result == engine::carve::FeedResult::kComplete) {
        parser->Describe(match);
    } else if (rest.result == 0) {
        const std::uint64_t kept = parser->Finish(rest.fed, match);
        (void)kept;
    }
    (void)parser->BreakOffset();
    (void)parser->EndConfidence();
    (void)parser->SalvageLength();
    (void)parser->DeclaredSize();
    if (rest.result != engine::carve::FeedResult::kComplete) {
        // The headers it took as its own lie past its first byte, within what it was fed, each in
        // one of the two lists.
        const engine::carve::InnerHeaders inner = parser->OwnHeaders();
        for (const engine::carve::PackedOffsets* list : {&inner.owned, &inner.keptOnly}) {
            list->ForEach([&](std::uint64_t at) {
                if (at == 0 || at >= rest.fed || (list == &inner.owned && inner.keptOnly.Contains(at))) std::abort();
                return true;
            });
        }
    }
    // Asked of a kept file about a file found inside it, at any offset it may name.
    (void)parser->Holds(half, size - half, engine::carve::FormatCategory::image);
    (void)parser->Holds(size / 3, 1 + seed % 4096, engine::carve::FormatCategory::document);
    if (clone) {
        const Fed again = FeedPieces(*clone, data, half, size, seed ^ 0x5555);
        if (again.result != rest.result || again.length != rest.length) std::abort();
    }
}

// For a harness over several modules: the input's first byte picks one of `names` (a fixed list,
// so that seeds keep pointing at their module), the rest is its candidate. Names not registered
// in this build are passed over.
template <std::size_t N>
inline void FuzzSelected(const char* const (&names)[N], const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const char* name = names[data[0] % N];
    for (const engine::carve::IFormatModule* m : engine::carve::FormatModules()) {
        if (m->Descriptor().name == name) {
            FuzzFormat(name, data + 1, size - 1);
            return;
        }
    }
}

}  // namespace velmora::fuzz
