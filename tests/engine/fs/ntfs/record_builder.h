/*
 * Assembles one NTFS FILE record in a fixed-size, zero-filled buffer, so that tests can choose
 * each header and attribute field. The constructor lays down the record header, the appending
 * calls each write one attribute at a running offset and move it on, and Build closes the record
 * and returns a copy of the bytes. Attributes lie in the order of the calls, unsorted and
 * unchecked. The buffer never grows, so the attributes and the 8 bytes of the end marker must fit
 * in the size given at construction.
 */
#pragma once
// Builds FILE records byte by byte for the parser tests: a header, attributes appended in order,
// the end marker, and the update sequence written last as a driver writes it.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"

namespace velmora::engine::fs::ntfs::test {

class RecordBuilder {
public:
    // The size should be a multiple of 512, since the update sequence has one entry for each
    // 512-byte sector plus the check value.
    explicit RecordBuilder(std::uint32_t size = 1024, std::uint16_t flags = 1, std::uint16_t sequence = 1)
        : bytes_(size, 0) {
        bytes_[0] = 'F', bytes_[1] = 'I', bytes_[2] = 'L', bytes_[3] = 'E';
        engine::StoreU16Le(&bytes_[4], 48);
        engine::StoreU16Le(&bytes_[6], static_cast<std::uint16_t>(size / 512 + 1));
        engine::StoreU16Le(&bytes_[16], sequence);
        engine::StoreU16Le(&bytes_[18], 1);
        // For 1024 bytes the update sequence takes 3 words at 48 to 53, so the first attribute
        // starts at 54 rounded up to 56.
        first_ = Align8(48 + 2 * (size / 512 + 1));
        engine::StoreU16Le(&bytes_[20], static_cast<std::uint16_t>(first_));
        engine::StoreU16Le(&bytes_[22], flags);
        engine::StoreU32Le(&bytes_[28], size);
        at_ = first_;
    }

    // Left at zero the record is a base record; a reference set here makes it an extension of
    // another.
    RecordBuilder& BaseReference(std::uint64_t reference) {
        engine::StoreU64Le(&bytes_[32], reference);
        return *this;
    }

    RecordBuilder& Resident(std::uint32_t type, const std::u16string& name, const std::vector<std::uint8_t>& value,
                            std::uint16_t flags = 0) {
        const std::uint32_t nameOffset = 24;
        const std::uint32_t valueOffset = Align8(nameOffset + 2 * static_cast<std::uint32_t>(name.size()));
        // The attribute length is rounded up but the value size is not: an unnamed 5-byte value
        // starts at 24 and gives length 32 with value size 5.
        const std::uint32_t length = Align8(valueOffset + static_cast<std::uint32_t>(value.size()));
        std::uint8_t* a = Header(type, length, false, name, nameOffset, flags);
        engine::StoreU32Le(a + 16, static_cast<std::uint32_t>(value.size()));
        engine::StoreU16Le(a + 20, static_cast<std::uint16_t>(valueOffset));
        std::copy(value.begin(), value.end(), a + valueOffset);
        at_ += length;
        return *this;
    }

    // Written as given and not checked against the run list, so a test can make them disagree. The
    // last VCN is inclusive.
    struct NonResidentFields {
        std::uint64_t startVcn = 0;
        std::uint64_t lastVcn = 0;
        std::uint64_t allocated = 0;
        std::uint64_t dataSize = 0;
        std::uint64_t initialized = 0;
        std::uint8_t exponent = 0;
        std::uint16_t flags = 0;
    };
    RecordBuilder& NonResident(std::uint32_t type, const std::u16string& name, const NonResidentFields& f,
                               const std::vector<std::uint8_t>& runList) {
        const std::uint32_t nameOffset = 64;
        const std::uint32_t runOffset = Align8(nameOffset + 2 * static_cast<std::uint32_t>(name.size()));
        // The extra byte keeps room for the run list's zero terminator, which the zeroed buffer
        // supplies. An unnamed attribute with 8 bytes of runs needs 64 + 8 + 1 = 73, so 80; 72
        // would leave no terminator.
        const std::uint32_t length = Align8(runOffset + static_cast<std::uint32_t>(runList.size()) + 1);
        std::uint8_t* a = Header(type, length, true, name, nameOffset, f.flags);
        engine::StoreU64Le(a + 16, f.startVcn);
        engine::StoreU64Le(a + 24, f.lastVcn);
        engine::StoreU16Le(a + 32, static_cast<std::uint16_t>(runOffset));
        a[34] = f.exponent;
        engine::StoreU64Le(a + 40, f.allocated);
        engine::StoreU64Le(a + 48, f.dataSize);
        engine::StoreU64Le(a + 56, f.initialized);
        std::copy(runList.begin(), runList.end(), a + runOffset);
        at_ += length;
        return *this;
    }

    // The value is 66 fixed bytes plus two per UTF-16 unit; fields not set here, such as the
    // sizes, stay zero.
    RecordBuilder& FileName(std::uint64_t parent, const std::u16string& name, std::uint8_t nameSpace,
                            std::uint64_t modified = 0) {
        std::vector<std::uint8_t> v(66 + 2 * name.size(), 0);
        engine::StoreU64Le(&v[0], parent);
        engine::StoreU64Le(&v[16], modified);
        v[64] = static_cast<std::uint8_t>(name.size());
        v[65] = nameSpace;
        for (std::size_t i = 0; i < name.size(); ++i) engine::StoreU16Le(&v[66 + 2 * i], name[i]);
        return Resident(0x30, u"", v);
    }

    RecordBuilder& StandardInformation(std::uint64_t created, std::uint64_t modified, std::uint32_t attributes) {
        std::vector<std::uint8_t> v(48, 0);
        engine::StoreU64Le(&v[0], created);
        engine::StoreU64Le(&v[8], modified);
        engine::StoreU32Le(&v[32], attributes);
        return Resident(0x10, u"", v);
    }

    // Ends the attributes, sets the used size and writes the update sequence.
    std::vector<std::uint8_t> Build(bool withFixups = true) {
        engine::StoreU32Le(&bytes_[at_], 0xFFFFFFFF);
        // The used size counts the 4-byte marker and 4 bytes after it.
        engine::StoreU32Le(&bytes_[24], at_ + 8);
        if (withFixups) {
            const std::uint16_t check = 0x0A0B;
            engine::StoreU16Le(&bytes_[48], check);
            // Each sector's last two bytes (at 510 and 1022 in a 1024-byte record) are saved in
            // the array before the check value replaces them. This changes the buffer itself, so a
            // second call would save the check value over the original bytes.
            for (std::size_t i = 0; i < bytes_.size() / 512; ++i) {
                std::uint8_t* tail = &bytes_[(i + 1) * 512 - 2];
                bytes_[50 + 2 * i] = tail[0];
                bytes_[51 + 2 * i] = tail[1];
                engine::StoreU16Le(tail, check);
            }
        }
        return bytes_;
    }

    // Read before an append, this is the offset where that attribute will start.
    [[nodiscard]] std::uint32_t Position() const { return at_; }

private:
    static std::uint32_t Align8(std::uint32_t v) { return (v + 7) & ~7u; }

    // Writes the part common to both attribute forms but leaves the running offset alone; the
    // caller advances it once the body is filled in.
    std::uint8_t* Header(std::uint32_t type, std::uint32_t length, bool nonResident, const std::u16string& name,
                         std::uint32_t nameOffset, std::uint16_t flags) {
        std::uint8_t* a = &bytes_[at_];
        engine::StoreU32Le(a, type);
        engine::StoreU32Le(a + 4, length);
        a[8] = nonResident ? 1 : 0;
        a[9] = static_cast<std::uint8_t>(name.size());
        engine::StoreU16Le(a + 10, static_cast<std::uint16_t>(nameOffset));
        engine::StoreU16Le(a + 12, flags);
        for (std::size_t i = 0; i < name.size(); ++i) engine::StoreU16Le(a + nameOffset + 2 * i, name[i]);
        return a;
    }

    std::vector<std::uint8_t> bytes_;
    std::uint32_t first_ = 0;
    std::uint32_t at_ = 0;
};

}  // namespace velmora::engine::fs::ntfs::test
