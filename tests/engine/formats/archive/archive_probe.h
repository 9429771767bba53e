#pragma once
// Helpers shared by the archive module tests: checking that every way of splitting the input
// gives one answer (the stepped feeding itself is support/format_probe's).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/format_probe.h"

namespace velmora::test {

using Bytes = std::vector<std::uint8_t>;

// The answer of a parse in words, for comparing splits and for failure messages.
std::string Summary(const ParseOutcome& outcome);

// Whole, 1-byte, 1 MiB and three random splits all give the summary of the whole feed.
void ExpectSplitsAgree(const engine::carve::IFormatModule& module, const Bytes& bytes, const std::string& label);

// A parser fed the first `cut` bytes, then cloned: the clone fed the rest completes the whole
// input, and so does the original, for every cut.
void ExpectClonesComplete(const engine::carve::IFormatModule& module, const Bytes& bytes,
                          std::initializer_list<std::uint64_t> cuts);

// The bytes with `count` taken off the end, or with one byte's bits flipped.
Bytes Truncated(Bytes bytes, std::uint64_t count);
Bytes Flipped(Bytes bytes, std::uint64_t at);

void Append(Bytes& out, std::string_view text);
void AppendU16(Bytes& out, std::uint16_t value);
void AppendU32(Bytes& out, std::uint32_t value);
void AppendU64(Bytes& out, std::uint64_t value);

}  // namespace velmora::test
