// Backup files are read back from a folder that other programs may reach: any bytes must be
// refused or read without a crash, and a file that verifies must serialise to the same bytes.
// The input is tried as it is and again with its trailer made to match, so that the item walk
// behind the checksum gets exercised too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/safety/backup_file.h"
#include "engine/safety/sha256.h"

namespace {

using velmora::engine::safety::BackupRecord;

void Check(const std::uint8_t* data, std::size_t size) {
    BackupRecord header;
    std::uint64_t headerLength = 0;
    (void)velmora::engine::safety::ParseBackupBody(data, size, size, header, headerLength);
    BackupRecord record;
    if (!velmora::engine::safety::VerifyBackupBytes(data, size, record)) return;
    (void)record.PurposeMatches();
    const std::vector<std::uint8_t> again = velmora::engine::safety::SerialiseBackup(record);
    // The reserved bytes at 17..19 are not checked on reading and are written as zero; an empty
    // base purpose is written as the purpose; a root path that is not valid UTF-8 comes back
    // repaired. Everything else must come back byte for byte.
    BackupRecord back;
    if (!velmora::engine::safety::VerifyBackupBytes(again.data(), again.size(), back)) std::abort();
    if (back.items != record.items || back.sourceId != record.sourceId || back.purpose != record.purpose ||
        back.created != record.created || back.deviceSize != record.deviceSize) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Check(data, size);
    if (size >= 32) {
        std::vector<std::uint8_t> fixed(data, data + size);
        std::uint8_t digest[32];
        if (velmora::engine::safety::Sha256(fixed.data(), size - 32, digest)) {
            std::memcpy(fixed.data() + size - 32, digest, 32);
            Check(fixed.data(), size);
        }
    }
    return 0;
}
