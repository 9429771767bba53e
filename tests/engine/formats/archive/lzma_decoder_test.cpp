// LZMA decoding of short streams held in memory: xz's raw LZMA streams of a text decode to the text,
// with 7z's literal coding and with literals coded by position; short input, a size the stream
// does not make and properties outside the format decode to nothing (damage inside the stream is
// for the CRC its holder keeps to find).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/archive/seven_zip/lzma_decoder.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test {
namespace lzma_decoder_test {

using Bytes = std::vector<std::uint8_t>;
using engine::ByteView;
using engine::formats::DecodeLzma;

// The raw stream's own header: five property bytes and the size (all ones when not stated).
constexpr std::size_t kHeader = 13;
constexpr std::uint64_t kLimit = 1u << 20;

struct Stream {
    Bytes properties;
    Bytes packed;
};

Stream Split(const Bytes& file) {
    if (file.size() < kHeader) return {};
    return {Bytes(file.begin(), file.begin() + 5), Bytes(file.begin() + kHeader, file.end())};
}

bool Decode(const Stream& s, std::uint64_t size, Bytes& out, std::uint64_t limit = kLimit) {
    return DecodeLzma(ByteView(s.properties.data(), s.properties.size()), ByteView(s.packed.data(), s.packed.size()),
                      size, limit, out);
}

TEST(LzmaDecoder, XzRawStreamsDecodeToTheirText) {
    const Bytes text = ReadFixture(L"data_overwritten/ledger.txt");
    if (text.empty()) VELMORA_SKIP_OR_FAIL("data_overwritten/ledger.txt missing (tests/fixtures/make_all.sh)");
    for (const char* name : {"ledger.lzma", "ledger_lp2.lzma"}) {
        SCOPED_TRACE(name);
        const Stream s = Split(ReadFixture(L"data_overwritten/" + platform::Utf8ToWide(name)));
        ASSERT_FALSE(s.packed.empty());
        Bytes out;
        ASSERT_TRUE(Decode(s, text.size(), out));
        EXPECT_TRUE(out == text);
        // A shorter size ends the decoding there, as a 7z folder's stated size does.
        ASSERT_TRUE(Decode(s, 1000, out));
        EXPECT_TRUE(out == Bytes(text.begin(), text.begin() + 1000));
    }
}

TEST(LzmaDecoder, WhatIsNoStreamOfThatSizeDecodesToNothing) {
    const Bytes text = ReadFixture(L"data_overwritten/ledger.txt");
    const Stream s = Split(ReadFixture(L"data_overwritten/ledger.lzma"));
    if (text.empty() || s.packed.empty()) {
        VELMORA_SKIP_OR_FAIL("data_overwritten/ledger.* missing (tests/fixtures/make_all.sh)");
    }
    Stream cut = s;
    cut.packed.resize(cut.packed.size() / 2);
    Stream badFirst = s;
    badFirst.packed[0] = 1;  // the range coder's first byte is always 0
    Stream badProperties = s;
    badProperties.properties[0] = 225;  // beyond 9 * 5 * 5
    Stream wideLiterals = s;
    wideLiterals.properties[0] = 4 * 9 + 8;  // lc 8, lp 4
    struct Case {
        const char* what;
        const Stream* stream;
        std::uint64_t size;
        std::uint64_t limit;
    };
    const std::vector<Case> cases = {
        {"input cut in half", &cut, text.size(), kLimit},
        {"more than the stream makes (its end marker comes first)", &s, text.size() + 1, kLimit},
        {"a size beyond the limit", &s, text.size(), text.size() - 1},
        {"a first byte other than 0", &badFirst, text.size(), kLimit},
        {"properties beyond the format", &badProperties, text.size(), kLimit},
        {"lc + lp above 8", &wideLiterals, text.size(), kLimit},
        {"no input", nullptr, 10, kLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out = {1, 2, 3};
        const Stream empty{s.properties, {}};
        EXPECT_FALSE(Decode(c.stream != nullptr ? *c.stream : empty, c.size, out, c.limit));
        EXPECT_TRUE(out.empty());
    }
}

}  // namespace lzma_decoder_test
}  // namespace velmora::test
