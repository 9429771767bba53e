/*
 * Runs the health and TRIM probes against scripted disks, so no real device is opened. Drive holds
 * what one driver would answer and hands out a control function that serves those answers and
 * records the questions, while a few builders make the raw bytes. ReadDiskHealth turns them into a
 * source (2 for the NVMe log, 1 for SMART, 0 for none), a level from 0 (no data) over 1 (good) to
 * 3 (failing), and ordered reasons. The last test works one step higher: ProbeDisk and ProbeTrim
 * reach disk and registry through DiskProbeFns and write their findings into a DiskSnapshot.
 */
#include "pages/disk_health_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/io/disk/storage_descriptors.h"

namespace velmora::pages {
namespace disk_health_probe_test {

using engine::io::DeviceControlFn;
using engine::io::DiskHealth;
using Bytes = std::vector<std::uint8_t>;

// The error code of a refused request. It has nothing to do with property number 50, which happens
// to share its value.
constexpr std::uint32_t kNotSupported = 50;
// Bus types as numbers in the form a driver reports them; Control writes them unchanged into the
// device descriptor.
constexpr std::uint32_t kBusSata = 11;
constexpr std::uint32_t kBusNvme = 17;
constexpr std::uint32_t kBusVirtual = 14;

// Writes the low byte first, so 512 becomes 00 02 00 00. Nothing checks the bounds: at + 4 must
// not exceed the size of bytes.
void PutU32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// What one disk's driver answers. Queries nobody scripted fail as "not supported".
struct Drive {
    // With this default, a Drive that a test leaves alone is read through SMART and not through
    // the NVMe log.
    std::uint32_t busType = kBusSata;
    std::optional<Bytes> nvmeDevice;   // the answer to property 50, returned whole
    std::optional<Bytes> nvmeAdapter;  // property 49
    std::optional<Bytes> predict;      // the answer to the predict-failure request
    // An upper limit on the bytes handed back. A test lowers it to cut the answer short while the
    // request still succeeds.
    std::uint32_t predictReturned = kPredictFailureBytes;
    // Empty means that the driver refuses the query, which is different from false, a successful
    // answer of no.
    std::optional<bool> trimEnabled;
    std::optional<bool> seekPenalty;
    // Questions in the order they arrived, including those that were then refused. Requests with
    // an unknown control code are not recorded.
    std::vector<std::string> asked;

    // The returned function keeps a pointer to this Drive, so the Drive must outlive it and must
    // not be moved meanwhile. In return, asked can be read from the Drive after the probe has run.
    DeviceControlFn Control() {
        return [this](std::uint32_t code, const void* in, std::uint32_t inBytes, void* out, std::uint32_t outBytes,
                      std::uint32_t* returned) -> std::uint32_t {
            *returned = 0;
            if (code == kIoctlStoragePredictFailure) {
                asked.push_back("predict");
                if (!predict) return kNotSupported;
                // The smallest of three sizes wins: the scripted limit, the caller's buffer and
                // the scripted answer. The copy therefore stays inside both buffers, and bytes
                // beyond n are left as the caller had them.
                const std::uint32_t n = std::min<std::uint32_t>({predictReturned, outBytes,
                                                                  static_cast<std::uint32_t>(predict->size())});
                std::memcpy(out, predict->data(), n);
                *returned = n;
                return 0;
            }
            // The property number is read from the first four input bytes, so a shorter input has
            // to be refused before the copy.
            if (code != engine::io::kIoctlStorageQueryProperty || inBytes < 4) return kNotSupported;
            std::uint32_t property = 0;
            std::memcpy(&property, in, 4);
            asked.push_back("property " + std::to_string(property));
            // A buffer smaller than the answer gets the part that fits and the call still reports
            // success, so the reader has to look at the returned count.
            auto answer = [&](const Bytes& bytes) {
                const std::uint32_t n = std::min<std::uint32_t>(outBytes, static_cast<std::uint32_t>(bytes.size()));
                std::memcpy(out, bytes.data(), n);
                *returned = n;
                return 0u;
            };
            if (property == engine::io::kStorageDeviceProperty) {
                // A minimal device descriptor: version and size first, both 40, and the bus type
                // at byte 28. The remaining bytes stay zero.
                Bytes descriptor(40, 0);
                PutU32(descriptor, 0, 40);
                PutU32(descriptor, 4, 40);
                PutU32(descriptor, 28, busType);
                return answer(descriptor);
            }
            // When the matching answer is not scripted, control falls through to the flag below,
            // which is empty for these properties, and ends in a refusal.
            if (property == kStorageDeviceProtocolSpecificProperty && nvmeDevice) return answer(*nvmeDevice);
            if (property == kStorageAdapterProtocolSpecificProperty && nvmeAdapter) return answer(*nvmeAdapter);
            // The conditional yields a temporary copy, which the const reference keeps alive to
            // the end of the block.
            const std::optional<bool>& flag = property == engine::io::kStorageTrimProperty          ? trimEnabled
                                              : property == engine::io::kStorageSeekPenaltyProperty ? seekPenalty
                                                                                                    : std::nullopt;
            // This tests whether an answer is scripted, not whether it is true. A scripted false
            // is a successful reply with 0 in byte 8.
            if (flag && outBytes >= 12) {
                Bytes descriptor(12, 0);
                PutU32(descriptor, 0, 12);
                PutU32(descriptor, 4, 12);
                descriptor[8] = *flag ? 1 : 0;
                return answer(descriptor);
            }
            return kNotSupported;
        };
    }
};

// A protocol data descriptor holding a health log (bytes 0..511 of the log given by `log`).
Bytes NvmeAnswer(const Bytes& log, std::uint32_t version = 48, std::uint32_t dataOffset = 40,
                 std::uint32_t dataLength = 512) {
    // The data offset counts from byte 8, after version and size, so the default 40 points at byte
    // 48, where the log is copied. The log then ends at 48 + 512 = 560. Changing dataOffset or
    // dataLength alters what the header claims, while the log itself stays in place.
    Bytes bytes(kNvmeQueryBytes, 0);
    PutU32(bytes, 0, version);
    PutU32(bytes, 4, 48);
    PutU32(bytes, 8, 3);
    PutU32(bytes, 12, 2);
    PutU32(bytes, 16, 2);
    PutU32(bytes, 24, dataOffset);
    PutU32(bytes, 28, dataLength);
    // The second condition stops the copy at the end of the answer, should the log be longer than
    // the room behind the header.
    for (std::size_t i = 0; i < log.size() && 48 + i < bytes.size(); ++i) bytes[48 + i] = log[i];
    return bytes;
}

// Media errors are a 16-byte number stored low byte first at 160 to 175. mediaLow is its lowest
// byte and mediaHigh its highest, so a nonzero mediaHigh gives a count that 64 bits cannot hold.
Bytes HealthLog(std::uint8_t critical, std::uint8_t spare, std::uint8_t threshold, std::uint8_t used,
                std::uint8_t mediaLow = 0, std::uint8_t mediaHigh = 0) {
    Bytes log(512, 0);
    log[0] = critical;
    log[3] = spare;
    log[4] = threshold;
    log[5] = used;
    log[160] = mediaLow;
    log[175] = mediaHigh;
    return log;
}

struct Attribute {
    std::uint8_t id;
    // The table has room for six bytes of this, so the upper 16 bits are dropped.
    std::uint64_t raw;
};
// The predict-failure answer: the flag, then 512 SMART bytes with a sound or broken checksum.
Bytes SmartAnswer(bool predict, const std::vector<Attribute>& attributes, bool goodChecksum = true) {
    Bytes bytes(kPredictFailureBytes, 0);
    PutU32(bytes, 0, predict ? 1 : 0);
    // The SMART bytes start behind the 4-byte flag. The checksum covers them alone, which is why
    // the flag stays usable when the table is broken.
    std::uint8_t* data = bytes.data() + 4;
    data[0] = 0x10;  // the table's revision
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        // Entries are 12 bytes each and start at byte 2, so the fifth begins at 50. The raw value
        // fills entry bytes 5 to 10, low byte first: 12345 is 0x3039 and is stored as 39 30 00 00
        // 00 00.
        std::uint8_t* entry = data + 2 + 12 * i;
        entry[0] = attributes[i].id;
        entry[3] = 100;
        entry[4] = 100;
        for (int b = 0; b < 6; ++b) entry[5 + b] = static_cast<std::uint8_t>(attributes[i].raw >> (8 * b));
    }
    std::uint8_t sum = 0;
    for (int i = 0; i < 511; ++i) sum = static_cast<std::uint8_t>(sum + data[i]);
    // The last byte brings the sum of all 512 to 0 modulo 256. An empty table sums to 0x10, so
    // this byte becomes 0xF0; a sum of 0 gives 0x100, which the cast turns into 0.
    data[511] = static_cast<std::uint8_t>(0x100 - sum);
    // Flipping the lowest bit shifts the total by one, so it can no longer be 0 modulo 256.
    if (!goodChecksum) data[511] ^= 0x01;
    return bytes;
}

TEST(DiskHealthProbe, NvmeHealthLogBitsAndOrder) {
    struct Case {
        const char* what;
        Bytes log;
        std::uint8_t level;
        std::vector<std::string> reasons;
    };
    // Reasons follow a fixed order of severity, not the order of the bits: 0x04 and 0x02 give
    // reliability before temperature. In the case with 0x1F the spare is reported both by its bit
    // and by 5 being below 10, yet it is listed once. Wear counts from 100 upwards, so 99 stays
    // good and 255 is still worn.
    const std::vector<Case> cases = {
        {"healthy", HealthLog(0, 100, 10, 3), 1, {}},
        {"reliability and temperature: the severe one first", HealthLog(0x04 | 0x02, 100, 10, 3), 3,
         {"engine.smart.reason.reliability", "engine.smart.reason.temperature"}},
        {"every warning in the table's order", HealthLog(0x1F, 5, 10, 100, 1), 3,
         {"engine.smart.reason.reliability", "engine.smart.reason.read_only", "engine.smart.reason.backup_failed",
          "engine.smart.reason.spare", "engine.smart.reason.media_errors", "engine.smart.reason.worn",
          "engine.smart.reason.temperature"}},
        {"a threshold of 0 never raises the spare reason", HealthLog(0, 0, 0, 3), 1, {}},
        {"spare below its threshold", HealthLog(0, 4, 5, 3), 3, {"engine.smart.reason.spare"}},
        {"media errors counted in the upper 64 bits", HealthLog(0, 100, 10, 3, 0, 0x80), 2,
         {"engine.smart.reason.media_errors"}},
        {"worn out at 100 percent, not at 99", HealthLog(0, 100, 10, 99), 1, {}},
        {"worn, then temperature", HealthLog(0x02, 100, 10, 255), 2,
         {"engine.smart.reason.worn", "engine.smart.reason.temperature"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Drive drive;
        drive.busType = kBusNvme;
        drive.nvmeDevice = NvmeAnswer(c.log);
        const DiskHealth health = ReadDiskHealth(drive.Control());
        EXPECT_EQ(health.source, 2);
        EXPECT_EQ(health.level, c.level);
        EXPECT_EQ(health.reasons, c.reasons);
    }
    // Low byte 7 and high byte 1 make 2^120 + 7, which does not fit in 64 bits. The count must
    // stick at the largest value and not wrap down to 7.
    Drive saturated;
    saturated.busType = kBusNvme;
    saturated.nvmeDevice = NvmeAnswer(HealthLog(0, 100, 10, 3, 7, 1));
    EXPECT_EQ(ReadDiskHealth(saturated.Control()).mediaErrors, ~std::uint64_t{0});
}

// SMART answers in each case, so source 1 shows that the NVMe reply was turned down and the probe
// went on, rather than giving up.
TEST(DiskHealthProbe, UnsoundNvmeAnswersFallBackToSmart) {
    struct Case {
        const char* what;
        std::optional<Bytes> device;
        std::optional<Bytes> adapter;
        std::uint8_t source;
    };
    const Bytes log = HealthLog(0, 100, 10, 3);
    Bytes shortAnswer = NvmeAnswer(log);
    // One byte less than the 48 bytes of header before the log.
    shortAnswer.resize(47);
    Bytes truncatedLog = NvmeAnswer(log);
    // One byte less than the 560 that header and log need together.
    truncatedLog.resize(559);
    // Offset 41 would end the log at 8 + 41 + 512 = 561, one byte too far. With 0xFFFFFFF0 the
    // same sum wraps in 32 bits to 504 and would seem to fit, so the range check has to survive
    // large offsets.
    const std::vector<Case> cases = {
        {"device answers", NvmeAnswer(log), std::nullopt, 2},
        {"only the adapter answers", std::nullopt, NvmeAnswer(log), 2},
        {"both refuse: SMART", std::nullopt, std::nullopt, 1},
        {"wrong descriptor version", NvmeAnswer(log, 40), std::nullopt, 1},
        {"data shorter than a log", NvmeAnswer(log, 48, 40, 256), std::nullopt, 1},
        {"data offset past the answer", NvmeAnswer(log, 48, 0xFFFFFFF0), std::nullopt, 1},
        {"data offset one byte too far", NvmeAnswer(log, 48, 41), std::nullopt, 1},
        {"answer shorter than a descriptor", shortAnswer, std::nullopt, 1},
        {"log cut short", truncatedLog, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Drive drive;
        drive.busType = kBusNvme;
        drive.nvmeDevice = c.device;
        drive.nvmeAdapter = c.adapter;
        drive.predict = SmartAnswer(false, {});
        EXPECT_EQ(ReadDiskHealth(drive.Control()).source, c.source);
    }
    // The NVMe answer is sound and would win if it were requested, so both the source and the
    // recorded questions show that the bus type decides.
    Drive sata;  // a SATA disk is never asked for the NVMe log
    sata.nvmeDevice = NvmeAnswer(log);
    sata.predict = SmartAnswer(false, {});
    EXPECT_EQ(ReadDiskHealth(sata.Control()).source, 1);
    for (const std::string& question : sata.asked) EXPECT_NE(question, "property 50");
}

TEST(DiskHealthProbe, SmartChecksumPredictFlagAndAttributes) {
    struct Case {
        const char* what;
        Bytes answer;
        std::uint32_t returned;
        std::uint8_t source;
        std::uint8_t level;
        std::vector<std::string> reasons;
    };
    // Attribute 5 comes first here, yet uncorrectable is expected ahead of reallocated, and just
    // once although 187 and 198 are both nonzero. A raw value of 0 for 197 and the 12345 of
    // attribute 9 give no reason.
    const std::vector<Attribute> worn = {{5, 3}, {197, 0}, {187, 2}, {198, 7}, {9, 12345}};
    // The flag and the table are judged apart. A broken checksum discards the attributes but keeps
    // the flag; 4 returned bytes hold the flag alone and still mean failing; 3 bytes do not even
    // hold the flag, so source and level are both 0.
    const std::vector<Case> cases = {
        {"sound table", SmartAnswer(false, worn), kPredictFailureBytes, 1, 2,
         {"engine.smart.reason.uncorrectable", "engine.smart.reason.reallocated"}},
        {"pending sectors", SmartAnswer(false, {{197, 1}}), kPredictFailureBytes, 1, 2, {"engine.smart.reason.pending"}},
        {"a 48-bit raw value", SmartAnswer(false, {{5, 0xFFFFFFFFFFFFull}}), kPredictFailureBytes, 1, 2,
         {"engine.smart.reason.reallocated"}},
        {"bad checksum, no prediction: good, no reasons", SmartAnswer(false, worn, false), kPredictFailureBytes, 1, 1, {}},
        {"bad checksum with prediction: failing, one reason", SmartAnswer(true, worn, false), kPredictFailureBytes, 1, 3,
         {"engine.smart.reason.predict_failure"}},
        {"prediction first", SmartAnswer(true, {{197, 1}}), kPredictFailureBytes, 1, 3,
         {"engine.smart.reason.predict_failure", "engine.smart.reason.pending"}},
        {"only the flag came back", SmartAnswer(true, worn), 4, 1, 3, {"engine.smart.reason.predict_failure"}},
        {"less than the flag: nothing", SmartAnswer(true, worn), 3, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Drive drive;
        drive.predict = c.answer;
        drive.predictReturned = c.returned;
        const DiskHealth health = ReadDiskHealth(drive.Control());
        EXPECT_EQ(health.source, c.source);
        EXPECT_EQ(health.level, c.level);
        EXPECT_EQ(health.reasons, c.reasons);
    }
    Drive refusing;  // no SMART either: no data
    EXPECT_EQ(ReadDiskHealth(refusing.Control()).level, 0);
    // A failing SMART answer lies ready. Level 0 shows that it was not used, and the count shows
    // that the request was not even made.
    Drive virtualDisk;
    virtualDisk.busType = kBusVirtual;
    virtualDisk.predict = SmartAnswer(true, {});
    EXPECT_EQ(ReadDiskHealth(virtualDisk.Control()).level, 0);
    EXPECT_EQ(std::count(virtualDisk.asked.begin(), virtualDisk.asked.end(), "predict"), 0);
}

TEST(DiskHealthProbe, ProbeFillsTheSnapshotAndTrimMarks) {
    Drive drive;
    drive.predict = SmartAnswer(true, {{5, 8}});
    drive.trimEnabled = true;
    drive.seekPenalty = false;
    std::vector<bool> opens;
    std::uint8_t registry = 0;
    DiskProbeFns fns;
    // Refusing read access forces the second attempt, and the control function is set on success
    // alone.
    fns.openDisk = [&](const engine::io::DiskInfo& disk, bool readAccess, DeviceControlFn& control) -> std::uint32_t {
        EXPECT_EQ(disk.number, 3u);
        opens.push_back(readAccess);
        if (readAccess) return 5;  // access denied: the probe tries again without rights
        control = drive.Control();
        return 0;
    };
    fns.readFileSystemDword = [&](const wchar_t* name) {
        EXPECT_STREQ(name, L"DisableDeleteNotification");
        return registry;
    };
    DiskSnapshot snapshot;
    snapshot.info.number = 3;
    ProbeDisk(snapshot, fns);
    EXPECT_EQ(snapshot.info.healthLevel, 3);
    EXPECT_EQ(snapshot.info.healthReasons,
              (std::vector<std::string>{"engine.smart.reason.predict_failure", "engine.smart.reason.reallocated"}));
    // The driver's answers are stored in opposite senses: trimEnabled true gives trim 1, while
    // seekPenalty false gives noSeekPenalty 1.
    EXPECT_EQ(snapshot.info.trim, 1);
    EXPECT_EQ(snapshot.info.noSeekPenalty, 1);
    EXPECT_EQ(snapshot.info.deleteNotifications, 1);  // a missing value means TRIM is on
    // The first two opens are the refused attempt with read access and its repeat without. The
    // third is a further open that does not ask for read access at all.
    EXPECT_EQ(opens, (std::vector<bool>{true, false, false}));

    struct TrimCase {
        const char* what;
        std::uint8_t registry;
        std::uint8_t knownTrim;
        std::optional<bool> trim;
        std::optional<bool> seekPenalty;
        bool openable;
        // In these fields 1 is yes, 0 is no and 255 is unknown. wantSystem is the reverse of the
        // registry value, as that value disables the feature; 255 passes through unchanged.
        std::uint8_t wantSystem, wantTrim, wantSolid;
    };
    // A trim value already known, 0 in the third case, outlasts a driver that says true, while the
    // seek penalty is still read. A disk that cannot be opened leaves both disk fields at 255, but
    // the system setting is filled in, since it comes from the registry.
    const std::vector<TrimCase> trims = {
        {"TRIM turned off in the system", 1, 255, true, true, true, 0, 1, 0},
        {"registry unreadable", 255, 255, false, false, true, 255, 0, 1},
        {"known TRIM support is kept", 0, 0, true, false, true, 1, 0, 1},
        {"queries refused", 0, 255, std::nullopt, std::nullopt, true, 1, 255, 255},
        {"disk cannot be opened", 0, 255, true, false, false, 1, 255, 255},
    };
    for (const TrimCase& c : trims) {
        SCOPED_TRACE(c.what);
        Drive d;
        d.trimEnabled = c.trim;
        d.seekPenalty = c.seekPenalty;
        DiskProbeFns f;
        f.openDisk = [&](const engine::io::DiskInfo&, bool, DeviceControlFn& control) -> std::uint32_t {
            if (!c.openable) return 2;
            control = d.Control();
            return 0;
        };
        f.readFileSystemDword = [&](const wchar_t*) { return c.registry; };
        DiskSnapshot s;
        // Set before the probe, because ProbeTrim looks at the value it finds here.
        s.info.trim = c.knownTrim;
        ProbeTrim(s, f);
        EXPECT_EQ(s.info.deleteNotifications, c.wantSystem);
        EXPECT_EQ(s.info.trim, c.wantTrim);
        EXPECT_EQ(s.info.noSeekPenalty, c.wantSolid);
    }

    // Images, unnumbered and virtual disks are never probed.
    int calls = 0;
    DiskProbeFns counting;
    counting.openDisk = [&](const engine::io::DiskInfo&, bool, DeviceControlFn&) -> std::uint32_t {
        ++calls;
        return 2;
    };
    // Each of the three snapshots changes a single field from the defaults, so each reason for
    // skipping a disk is tested by itself.
    DiskSnapshot image;
    image.isImage = true;
    DiskSnapshot unnumbered;
    unnumbered.info.number = engine::io::kNoDiskNumber;
    DiskSnapshot virtualDisk;
    virtualDisk.info.isVirtual = 1;
    for (DiskSnapshot* s : {&image, &unnumbered, &virtualDisk}) ProbeDisk(*s, counting);
    EXPECT_EQ(calls, 0);
    // The field still holds its unknown value, so skipping the disk leaves the snapshot without an
    // invented answer.
    EXPECT_EQ(image.info.noSeekPenalty, 255);
}

}  // namespace disk_health_probe_test
}  // namespace velmora::pages
