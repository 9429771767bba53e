#pragma once
// Builds ID3v2, ID3v1 and Vorbis comment bytes for the audio tests, including the variants that
// no tool in Debian writes (ID3v2.2, extended headers, grouped frames, unsynchronisation).
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::test::audio {

using Bytes = std::vector<std::uint8_t>;

inline void Append(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }
inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline void AppendBe(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline void AppendLe(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline void AppendSyncsafe(Bytes& out, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((value >> (7 * i)) & 0x7F));
}

// A text frame's data: the encoding byte and the already encoded text.
inline Bytes TextData(std::uint8_t encoding, const std::string& encoded) {
    Bytes data{encoding};
    Append(data, encoded);
    return data;
}

// One ID3v2 frame of the given major version; `format` is the second flag byte (v2.3, v2.4).
inline Bytes Id3Frame(int version, const std::string& id, const Bytes& data, std::uint8_t format = 0) {
    Bytes frame;
    Append(frame, id);
    if (version == 2) {
        AppendBe(frame, data.size(), 3);
    } else {
        if (version == 3) {
            AppendBe(frame, data.size(), 4);
        } else {
            AppendSyncsafe(frame, static_cast<std::uint32_t>(data.size()));
        }
        frame.push_back(0);
        frame.push_back(format);
    }
    Append(frame, data);
    return frame;
}

// A whole ID3v2 tag around the given body (frames, extended header, padding) of `size` field
// body.size() unless `sizeField` is given.
inline Bytes Id3Tag(int version, std::uint8_t flags, const Bytes& body, long long sizeField = -1) {
    Bytes tag;
    Append(tag, "ID3");
    tag.push_back(static_cast<std::uint8_t>(version));
    tag.push_back(0);
    tag.push_back(flags);
    AppendSyncsafe(tag, static_cast<std::uint32_t>(sizeField < 0 ? body.size() : sizeField));
    Append(tag, body);
    return tag;
}

// ID3v2.3 tag with TPE1 and TIT2 in Latin-1, and `padding` zero bytes.
inline Bytes SimpleId3v23(const std::string& artist, const std::string& title, std::size_t padding = 0) {
    Bytes body;
    if (!artist.empty()) Append(body, Id3Frame(3, "TPE1", TextData(0, artist)));
    if (!title.empty()) Append(body, Id3Frame(3, "TIT2", TextData(0, title)));
    body.resize(body.size() + padding, 0);
    return Id3Tag(3, 0, body);
}

inline Bytes Id3v1Tag(const std::string& artist, const std::string& title, bool plus = false) {
    Bytes tag;
    if (plus) {
        // The 227-byte extended block "TAG+" that precedes an ID3v1 tag.
        Append(tag, "TAG+");
        tag.resize(227, ' ');
    }
    Bytes v1(128, 0);
    v1[0] = 'T';
    v1[1] = 'A';
    v1[2] = 'G';
    for (std::size_t i = 0; i < title.size() && i < 30; ++i) v1[3 + i] = static_cast<std::uint8_t>(title[i]);
    for (std::size_t i = 0; i < artist.size() && i < 30; ++i) v1[33 + i] = static_cast<std::uint8_t>(artist[i]);
    v1[127] = 0xFF;
    Append(tag, v1);
    return tag;
}

// A Vorbis comment block from its vendor-length field.
inline Bytes VorbisComment(const std::vector<std::string>& comments, long long countField = -1) {
    Bytes block;
    const std::string vendor = "velmora test";
    AppendLe(block, vendor.size(), 4);
    Append(block, vendor);
    AppendLe(block, countField < 0 ? comments.size() : static_cast<std::uint64_t>(countField), 4);
    for (const std::string& c : comments) {
        AppendLe(block, c.size(), 4);
        Append(block, c);
    }
    return block;
}

}  // namespace velmora::test::audio
