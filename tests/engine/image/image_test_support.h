#pragma once
// Helpers of the imaging tests: scoped test bounds for compaction, a work folder for the state
// key, sources made up in memory, and the bytes and digests of files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel_token.h"
#include "engine/image/copied_samples.h"
#include "engine/image/create_image.h"
#include "engine/image/image_map.h"
#include "engine/image/span_map.h"
#include "engine/image/state_key.h"
#include "engine/io/read_policy.h"
#include "engine/safety/safety_config.h"
#include "engine/safety/sha256.h"
#include "platform/file.h"
#include "support/fault_device.h"
#include "support/fixtures.h"

namespace velmora::test {

class ScopedCompactionBounds {
public:
    explicit ScopedCompactionBounds(const engine::image::CompactionBounds& bounds)
        : saved_(engine::image::ActiveCompactionBounds()) {
        engine::image::SetCompactionBoundsForTesting(bounds);
    }
    ~ScopedCompactionBounds() { engine::image::SetCompactionBoundsForTesting(saved_); }
    ScopedCompactionBounds(const ScopedCompactionBounds&) = delete;
    ScopedCompactionBounds& operator=(const ScopedCompactionBounds&) = delete;

private:
    engine::image::CompactionBounds saved_;
};

// A process-wide read policy for one test: small chunks reach chunk boundaries with a few MiB.
class ScopedReadPolicy {
public:
    explicit ScopedReadPolicy(std::uint32_t chunkBytes, std::uint32_t retries = 1) : saved_(engine::io::GetReadPolicy()) {
        engine::io::SetReadPolicy({retries, chunkBytes});
    }
    ~ScopedReadPolicy() { engine::io::SetReadPolicy(saved_); }
    ScopedReadPolicy(const ScopedReadPolicy&) = delete;
    ScopedReadPolicy& operator=(const ScopedReadPolicy&) = delete;

private:
    engine::io::ReadPolicy saved_;
};

// Makes `folder` the work folder (its "backups" child the configured backups folder) for the
// state key, and forgets the cached key on both ends.
class ScopedWorkFolder {
public:
    explicit ScopedWorkFolder(const std::wstring& folder) : saved_(engine::safety::GetSafetyConfig()) {
        engine::safety::SafetyConfig config = saved_;
        config.backupsFolder = folder.empty() ? std::wstring() : folder + NativeSlash() + L"backups";
        engine::safety::SetSafetyConfig(config);
        engine::image::ForgetStateKeyForTesting();
    }
    ~ScopedWorkFolder() {
        engine::safety::SetSafetyConfig(saved_);
        engine::image::ForgetStateKeyForTesting();
    }
    ScopedWorkFolder(const ScopedWorkFolder&) = delete;
    ScopedWorkFolder& operator=(const ScopedWorkFolder&) = delete;

    static std::wstring NativeSlash() {
#ifdef _WIN32
        return L"\\";
#else
        return L"/";
#endif
    }

private:
    engine::safety::SafetyConfig saved_;
};

inline engine::io::SourceInfo TestSourceInfo(const std::string& id) {
    engine::io::SourceInfo info;
    info.kind = engine::io::SourceKind::None;
    info.id = id;
    return info;
}

// A made-up disk of `size` bytes holding the pattern.
inline std::shared_ptr<FaultDevice> PatternSource(std::uint64_t size, std::uint32_t sectorSize = 512,
                                                  const std::string& id = "test:pattern") {
    FaultDeviceGeometry geometry;
    geometry.size = size;
    geometry.sectorSize = sectorSize;
    geometry.physicalSectorSize = sectorSize;
    return std::make_shared<FaultDevice>(geometry, TestSourceInfo(id));
}

inline bool WriteFileBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
    platform::File file;
    platform::FileOpenOptions options;
    options.access = platform::FileAccess::ReadWrite;
    options.disposition = platform::FileDisposition::CreateAlways;
    if (platform::File::Open(path, options, file) != 0) return false;
    return bytes.empty() || file.WriteAt(0, bytes.data(), bytes.size()) == 0;
}

inline std::string DigestHexOf(const std::vector<std::uint8_t>& bytes) {
    engine::image::Digest digest{};
    if (!engine::safety::Sha256(bytes.data(), bytes.size(), digest.data())) return {};
    return engine::image::HexDigest(digest);
}

// sha256sum's answer for one of the images the generator lists (image_digests.txt), saved at
// fixture time so that the runs under wine compare with it too; empty when it is missing.
inline std::string SavedSha256sum(const std::string& name) {
    const std::vector<std::uint8_t> bytes = ReadFixture(L"image_digests.txt");
    const std::string text(bytes.begin(), bytes.end());
    const std::string key = name + " ";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (text.compare(at, key.size(), key) == 0 && end - at == key.size() + 64) return text.substr(at + key.size(), 64);
        at = end + 1;
    }
    return {};
}

// The digest must equal sha256sum's saved answer for the image `name`.
#define VELMORA_EXPECT_SHA256SUM(name, digest)                                                        \
    do {                                                                                            \
        const std::string saved_ = ::velmora::test::SavedSha256sum(name);                           \
        if (saved_.empty()) VELMORA_SKIP_OR_FAIL("fixture image_digests.txt missing (tests/fixtures/make_all.sh)"); \
        EXPECT_EQ(digest, saved_) << "differs from sha256sum of " << (name);                        \
    } while (0)

// One imaging call with its reports kept.
struct ImagingOutcome {
    engine::Result result;
    std::string message;
    std::vector<engine::image::ImageStatus> reports;
};

inline ImagingOutcome RunImage(std::shared_ptr<engine::io::BlockDevice> source,
                               const engine::image::ImageOptions& options, const core::CancelToken& cancel = {},
                               const engine::image::ImageStatusCallback& extra = {}) {
    ImagingOutcome outcome;
    outcome.result = engine::image::CreateImage(
        std::move(source), options, cancel,
        [&](const engine::image::ImageStatus& status) {
            outcome.reports.push_back(status);
            if (extra) extra(status);
        },
        outcome.message);
    return outcome;
}

// One imaging call stopped as the source begins to read byte `stopAt`: where the run stops depends
// on its order of reads, never on how fast the machine lets it go. The read-ahead ring has four
// chunks, so when the read of chunk k begins every chunk below k - 3 is written.
inline ImagingOutcome RunImageStoppedAt(const std::shared_ptr<FaultDevice>& source,
                                        const engine::image::ImageOptions& options, std::uint64_t stopAt) {
    const HoldGuard holdEnd(source->Hold());
    core::CancelToken cancel;
    std::atomic<bool> ended{false};
    source->HoldFrom(stopAt);
    std::thread stopper([&] {
        while (!ended.load() && !source->Held()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cancel.Cancel();
        source->ReleaseHeld();
    });
    ImagingOutcome outcome = RunImage(source, options, cancel);
    ended = true;
    stopper.join();
    return outcome;
}

// Whether the raw reads of a continued run (range start 0) covered exactly what the map left
// open, apart from the few sample pieces compared with the image before copying. Retries of bad
// sectors read some bytes more than once: coverage counts, not repetitions.
inline void ExpectOnlyOpenSpansRead(const std::vector<FaultDevice::Call>& calls, const engine::image::SpanMap& before) {
    using engine::image::SpanState;
    engine::image::SpanMap covered;
    covered.Assign({{0, before.extent(), 0}}, before.extent());
    for (const FaultDevice::Call& call : calls) covered.Set({call.offset, call.length}, SpanState::Copied);
    std::uint64_t sampled = 0;
    std::uint64_t openRead = 0;
    for (const engine::ByteRange& range : covered.RangesInState(SpanState::Copied)) {
        for (std::uint64_t at = range.offset; at < range.offset + range.length;) {
            const std::uint64_t end = std::min(before.SpanEndAt(at), range.offset + range.length);
            (engine::image::IsFinished(before.StateAt(at)) ? sampled : openRead) += end - at;
            at = end;
        }
    }
    EXPECT_LE(sampled, engine::image::kMaxSamples * engine::image::kSampleBytes);
    EXPECT_EQ(openRead, before.BytesIn(SpanState::Pending) + before.BytesIn(SpanState::Skipped));
}

}  // namespace velmora::test
