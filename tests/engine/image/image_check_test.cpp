// The job check before a run (and the run's own refusal) on targets in a scratch folder, and
// the verdicts on continuing an image.
#include "engine/image/image_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/checksums.h"
#include "core/language_pack.h"
#include "core/languages.h"
#include "engine/base/byte_view.h"
#include "engine/image/output_paths.h"
#include "image_test_support.h"
#include "platform/file.h"
#include "platform/unicode/utf.h"

namespace velmora::engine::image {
namespace image_check_test {

constexpr std::uint64_t kMiB = 1 << 20;

// Every test gets a new fixture, so files left in the scratch folder by one test never reach
// another. The tests pair CheckImageJob, which only answers, with CreateImage, which must refuse
// the same jobs by itself.
class JobChecks : public ::testing::Test {
protected:
    // work_ is built from the path of workDir_, which works because members are initialised in the
    // order they are declared, not in the order of this list.
    JobChecks() : work_(test::ToWide(workDir_.path())), policy_(kMiB) {}

    std::wstring Target(const std::string& name) const { return scratch_.Wide(platform::Utf8ToWide(name)); }
    // Start and length keep their defaults, which make the job cover the source from its first
    // byte to its end.
    ImageOptions New(const std::string& name) const {
        ImageOptions options;
        options.target = Target(name);
        return options;
    }
    ImageOptions Resume(const std::string& name) const {
        ImageOptions options = New(name);
        options.resume = true;
        return options;
    }
    // An image of `source` (6 MiB) stopped part-way, so that it can be continued: its first two
    // MiB are written, its last MiB never read.
    void MakeStoppedImage(const std::shared_ptr<test::FaultDevice>& source, const std::string& name) const {
        // The stop at 5 of 6 MiB leaves both written data and unread data, so the map is valid but
        // incomplete. The job is a new one, so nothing may exist at the target yet.
        const test::ImagingOutcome run = test::RunImageStoppedAt(source, New(name), 5 * kMiB);
        // A failed ASSERT leaves only this helper, not the calling test. ResumeVerdicts therefore
        // checks again that the image can be continued before it changes anything.
        ASSERT_EQ(run.result, Result::Cancelled());
    }

    // Keep this order: destruction runs backwards, so work_ is undone while the folder it points
    // to still exists.
    test::ScratchDir scratch_;
    test::ScratchDir workDir_;
    test::ScopedWorkFolder work_;
    test::ScopedReadPolicy policy_;
};

struct NewJobCase {
    std::string name;
    std::wstring target;  // empty: the scratch file "disk.img"
    // Both are in bytes. A length of 0 takes everything from start to the end of the source.
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    BlockReason block;
    Result run;  // what CreateImage answers
};

// Each row goes through the check and then through a real run, so the rows expected to pass do
// write an image.
TEST_F(JobChecks, NewJobs) {
    const auto source = test::PatternSource(2 * kMiB);
    // The contents of these two files are compared again after all rows, to show that a refused
    // run leaves the file in its way untouched.
    test::WriteFileBytes(Target("exists.img"), {1, 2, 3});
    test::WriteFileBytes(Target("text.img.vxmap"), std::vector<std::uint8_t>(100, 'a'));
    // A readable map of some other image at the map path is replaced, not in the way.
    {
        ImageMapHeader other;
        other.sourceId = "disk:other|x|4096";
        other.sourceSize = 4096;
        other.sectorSize = 512;
        other.rangeLength = 4096;
        SpanMap spans;
        // A single span from 0 to 4096 covers the whole range named in the header, so the map is
        // consistent in itself and differs only in the source it belongs to.
        spans.Assign({{0, 4096, 0}}, 4096);
        ASSERT_TRUE(SaveImageMap(Target("other.img.vxmap"), test::ToWide(scratch_.path()), other, spans).ok());
    }
    // Only the parent folder is missing here; the file name itself is valid. That separates
    // TargetRefused from the BadTarget rows.
    const std::wstring missingFolder = scratch_.Wide(L"no-such-folder") + test::ScopedWorkFolder::NativeSlash() + L"x.img";
    // The source has 2 MiB. A start of 2 MiB leaves no byte to read, and a start of 1 MiB with a
    // length of 1 MiB + 512 ends 512 bytes past the end; both are BadRange.
    const std::vector<NewJobCase> cases = {
        {"ready", L"", 0, 0, BlockReason::None, Result::Ok()},
        {"existing file", Target("exists.img"), 0, 0, BlockReason::TargetExists, Result::Error(ErrorCode::write_error, 80)},
        {"text file at the map path", Target("text.img"), 0, 0, BlockReason::MapInTheWay,
         Result::Error(ErrorCode::access_denied, 80)},
        {"another image's map at the map path", Target("other.img"), 0, 0, BlockReason::None, Result::Ok()},
        {"start past the end", L"", 2 * kMiB, 0, BlockReason::BadRange, Result::Error(ErrorCode::unsupported, 0)},
        {"range past the end", L"", kMiB, kMiB + 512, BlockReason::BadRange, Result::Error(ErrorCode::unsupported, 0)},
        {"empty path", L" \t", 0, 0, BlockReason::BadTarget, Result::Error(ErrorCode::not_found, 3)},
        {"device path", L"\\\\.\\PhysicalDrive0", 0, 0, BlockReason::BadTarget, Result::Error(ErrorCode::not_found, 3)},
        {"object path", L"\\??\\C:\\x.img", 0, 0, BlockReason::BadTarget, Result::Error(ErrorCode::not_found, 3)},
        {"name ending with a dot", Target("disk."), 0, 0, BlockReason::BadTarget, Result::Error(ErrorCode::not_found, 3)},
        {"blanks around the path", L" " + Target("trimmed.img") + L" \t", 0, 0, BlockReason::None, Result::Ok()},
        {"name with a colon", Target("a:b.img"), 0, 0, BlockReason::BadTarget, Result::Error(ErrorCode::not_found, 3)},
        {"path ending with a separator", scratch_.Wide() + test::ScopedWorkFolder::NativeSlash(), 0, 0,
         BlockReason::BadTarget, Result::Error(ErrorCode::not_found, 3)},
        {"missing folder", missingFolder, 0, 0, BlockReason::TargetRefused, Result::Error(ErrorCode::not_found, 3)},
    };
    for (const NewJobCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's index gives each default target its own name, disk-0.img for the first, so an
        // image written by one row does not block a later one. c has to stay a reference into the
        // vector: with a copy, the pointer difference would be meaningless.
        ImageOptions options = New("disk-" + std::to_string(&c - cases.data()) + ".img");
        // An empty string means the default name, which is why the "empty path" row passes blanks
        // instead.
        if (!c.target.empty()) options.target = c.target;
        options.start = c.start;
        options.length = c.length;
        // The check has to come before the run: once a run has succeeded, its image exists and the
        // same job would be blocked.
        const ImageCheck check = CheckImageJob(source, options);
        EXPECT_EQ(check.block, c.block);
        if (c.block == BlockReason::TargetRefused) {
            EXPECT_EQ(check.target.code, safety::TargetCode::kNotFound);
        }
        std::string message;
        const Result run = CreateImage(source, options, {}, {}, message);
        // For a refused target only the error code is compared; the number in the row's Result is
        // not tested.
        if (c.block == BlockReason::TargetRefused) {
            EXPECT_EQ(run.code, ErrorCode::not_found);
        } else {
            EXPECT_EQ(run, c.run);
        }
    }
    EXPECT_EQ(test::ReadFileBytes(Target("exists.img")), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(test::ReadFileBytes(Target("text.img.vxmap")), std::vector<std::uint8_t>(100, 'a'));
}

// A run refused by the target check says what the check found: a target that cannot be placed
// is not one on the source.
TEST(BlockedRuns, ARefusedTargetGivesTheChecksAnswer) {
    namespace tc = safety::TargetCode;
    // The number found by the target check is carried into the result, as with 3 and 53, while the
    // code picks the kind of error. The last row gives its code as a bare number and expects
    // unsupported.
    const std::pair<safety::TargetCheckResult, Result> cases[] = {
        {{tc::kSameDisk, 0}, Result::Error(ErrorCode::target_on_source, 0)},
        {{tc::kSameVolumeAsImage, 0}, Result::Error(ErrorCode::target_on_source, 0)},
        {{tc::kInsideSource, 0}, Result::Error(ErrorCode::target_on_source, 0)},
        {{tc::kNotFound, 3}, Result::Error(ErrorCode::not_found, 3)},
        {{tc::kUnresolvable, 0}, Result::Error(ErrorCode::unsupported, 0)},
        {{tc::kUnresolvable, 53}, Result::Error(ErrorCode::unsupported, 53)},
        {{9, 0}, Result::Error(ErrorCode::unsupported, 0)},
    };
    for (const auto& [target, expected] : cases) {
        SCOPED_TRACE(static_cast<int>(target.code));
        ImageCheck check;
        // The check is filled in by hand, so the mapping is tested without a source or a folder.
        check.block = BlockReason::TargetRefused;
        check.target = target;
        EXPECT_EQ(BlockedRunResult(check), expected);
    }
}

TEST_F(JobChecks, RangeAndSpaceOfANewJob) {
    const auto source = test::PatternSource(2 * kMiB);
    ImageOptions options = New("disk.img");
    options.start = 512;
    const ImageCheck check = CheckImageJob(source, options);
    EXPECT_EQ(check.block, BlockReason::None);
    EXPECT_EQ(check.start, 512u);
    // With start at 512 and no length given, the range is the rest: 2097152 - 512 = 2096640 bytes.
    // A new image needs that much space in full.
    EXPECT_EQ(check.length, 2 * kMiB - 512);
    EXPECT_EQ(check.neededBytes, 2 * kMiB - 512);
    EXPECT_EQ(check.target.code, safety::TargetCode::kOk);
    EXPECT_EQ(check.resume, ResumeVerdict::NoMap);
}

TEST_F(JobChecks, ContinuingUsesTheMapsRange) {
    const auto source = test::PatternSource(6 * kMiB);
    MakeStoppedImage(source, "disk.img");
    // The options name no range, so the start and length reported below can only come from the
    // map.
    const ImageCheck check = CheckImageJob(source, Resume("disk.img"));
    EXPECT_EQ(check.block, BlockReason::None);
    EXPECT_EQ(check.resume, ResumeVerdict::Ok);
    EXPECT_EQ(check.start, 0u);
    EXPECT_EQ(check.length, 6 * kMiB);
    EXPECT_EQ(check.mapLength, 6 * kMiB);
    // This is a lower bound, below the two MiB already written, so the test does not depend on
    // exactly where the run stopped.
    EXPECT_GE(check.doneBytes, kMiB);
    EXPECT_FALSE(check.mapComplete);
    EXPECT_FALSE(check.spans.empty());
    EXPECT_LT(check.neededBytes, 6 * kMiB);
    // A new job at the same path is refused: never written over, offered to continue instead.
    const ImageCheck asNew = CheckImageJob(source, New("disk.img"));
    EXPECT_EQ(asNew.block, BlockReason::TargetExists);
    EXPECT_EQ(asNew.resume, ResumeVerdict::Ok);
    // LoadImageMapSpans takes the path of the image, not that of the map, and has to give the same
    // spans as the check.
    EXPECT_EQ(LoadImageMapSpans(Target("disk.img")), check.spans);
}

struct ResumeCase {
    std::string name;
    // Options and source are passed by reference so that a row can alter the job or swap the
    // device, as well as touch the files on disk.
    std::function<void(JobChecks&, ImageOptions&, std::shared_ptr<io::BlockDevice>&)> change;
    ResumeVerdict verdict;
    Result run;
};

// Each row starts from a freshly stopped image that is known to be resumable and makes one change.
// The check must name the verdict, and the run must refuse too.
TEST_F(JobChecks, ResumeVerdicts) {
    const std::uint64_t size = 6 * kMiB;
    const std::vector<ResumeCase> cases = {
        {"other source", [](JobChecks&, ImageOptions&, auto& source) { source = test::PatternSource(6 * kMiB, 512, "test:other"); },
         ResumeVerdict::OtherSource, Result::Error(ErrorCode::corrupt, 0)},
        {"other size", [](JobChecks&, ImageOptions&, auto& source) { source = test::PatternSource(6 * kMiB + 512); },
         ResumeVerdict::OtherSource, Result::Error(ErrorCode::corrupt, 0)},
        {"other range", [](JobChecks&, ImageOptions& options, auto&) { options.start = 512; options.length = kMiB; },
         ResumeVerdict::OtherSource, Result::Error(ErrorCode::corrupt, 0)},
        {"another installation's key",
         [](JobChecks&, ImageOptions&, auto&) {
             // A fresh work folder holds a fresh key: the map's tag no longer matches.
             static test::ScratchDir other;
             // The scratch folder above is static because the configuration still points to it
             // after this lambda returns. Only the backups folder is changed; the other settings
             // are kept.
             engine::safety::SafetyConfig config = engine::safety::GetSafetyConfig();
             config.backupsFolder = other.Wide(L"backups");
             engine::safety::SetSafetyConfig(config);
             ForgetStateKeyForTesting();
         },
         ResumeVerdict::Corrupt, Result::Error(ErrorCode::corrupt, 0)},
        {"image copied away and back",
         [&](JobChecks&, ImageOptions& options, auto&) {
             // The copy is made while the original still holds its file number.
             const std::vector<std::uint8_t> bytes = test::ReadFileBytes(options.target);
             // The bytes are identical after the rename, so the verdict has to rest on which file
             // it is, not on its content.
             test::WriteFileBytes(options.target + L".copy", bytes);
             std::filesystem::rename(scratch_.path() / "r.img.copy", scratch_.path() / "r.img");
         },
         ResumeVerdict::ImageChanged, Result::Error(ErrorCode::corrupt, 0)},
        {"image longer than the range",
         [&](JobChecks&, ImageOptions& options, auto&) {
             platform::File file;
             platform::FileOpenOptions open;
             open.access = platform::FileAccess::ReadWrite;
             ASSERT_EQ(platform::File::Open(options.target, open, file), 0u);
             // One byte past the 6 MiB range is enough for the image to count as changed.
             ASSERT_EQ(file.SetSize(6 * kMiB + 1), 0u);
         },
         ResumeVerdict::ImageChanged, Result::Error(ErrorCode::corrupt, 0)},
        {"version-1 map",
         [&](JobChecks&, ImageOptions& options, auto&) {
             ImageMapHeader header;
             SpanMap spans;
             ASSERT_EQ(ReadImageMap(options.target + kMapSuffix, header, spans), MapReadResult::Loaded);
             std::vector<std::uint8_t> bytes = SerializeImageMap(header, spans);
             // The tag is 32 bytes long and follows the source id, which starts at offset 108: an
             // id of 12 characters would put it at 120 to 151.
             const std::size_t tagAt = 108 + header.sourceId.size();
             bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(tagAt),
                         bytes.begin() + static_cast<std::ptrdiff_t>(tagAt + 32));
             engine::StoreU32Le(bytes.data() + 8, 1);
             // The checksum in the last four bytes is computed last, over the shortened and
             // altered map. Otherwise the map would be refused as damaged, and the row would say
             // nothing about its version.
             engine::StoreU32Le(bytes.data() + bytes.size() - 4, core::Crc32(bytes.data(), bytes.size() - 4));
             ASSERT_TRUE(test::WriteFileBytes(options.target + kMapSuffix, bytes));
         },
         ResumeVerdict::Corrupt, Result::Error(ErrorCode::corrupt, 0)},
        {"serial-less twin",
         [](JobChecks&, ImageOptions&, auto& source) {
             // Same id and size, other bytes: only the data tells.
             auto content = std::make_shared<std::vector<std::uint8_t>>(6 * kMiB, std::uint8_t{0x5A});
             source = std::make_shared<test::FaultDevice>(content, 512, test::TestSourceInfo("test:pattern"));
         },
         ResumeVerdict::OtherSource, Result::Error(ErrorCode::corrupt, 0)},
        {"image missing",
         [&](JobChecks&, ImageOptions&, auto&) { std::filesystem::remove(scratch_.path() / "r.img"); },
         ResumeVerdict::ImageMissing, Result::Error(ErrorCode::not_found, 2)},
        {"no map",
         [&](JobChecks&, ImageOptions&, auto&) { std::filesystem::remove(scratch_.path() / "r.img.vxmap"); },
         ResumeVerdict::NoMap, Result::Error(ErrorCode::not_found, 2)},
        {"damaged map",
         [&](JobChecks&, ImageOptions& options, auto&) {
             std::vector<std::uint8_t> bytes = test::ReadFileBytes(options.target + kMapSuffix);
             // One flipped bit, with the checksum left as it was, is what makes this map damaged.
             bytes[bytes.size() / 2] ^= 1;
             ASSERT_TRUE(test::WriteFileBytes(options.target + kMapSuffix, bytes));
         },
         ResumeVerdict::Corrupt, Result::Error(ErrorCode::corrupt, 0)},
    };
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each row, because one row moves the backups folder elsewhere.
        const test::ScopedWorkFolder work(test::ToWide(workDir_.path()));
        // MakeStoppedImage starts a new job, which an image left by the previous row would block.
        // Removing a file that is not there is no error, so the first row passes here as well.
        std::filesystem::remove(scratch_.path() / "r.img");
        std::filesystem::remove(scratch_.path() / "r.img.vxmap");
        const std::shared_ptr<test::FaultDevice> pattern = test::PatternSource(size);
        MakeStoppedImage(pattern, "r.img");
        // The base type lets a row replace the device, while pattern keeps the type that
        // MakeStoppedImage needs.
        std::shared_ptr<io::BlockDevice> source = pattern;
        ImageOptions options = Resume("r.img");
        // Shows that the job was fine before the change, so the verdict below comes from the
        // change alone.
        ASSERT_EQ(CheckImageJob(source, options).resume, ResumeVerdict::Ok);
        c.change(*this, options, source);
        const ImageCheck check = CheckImageJob(source, options);
        EXPECT_EQ(check.resume, c.verdict);
        EXPECT_EQ(check.block, BlockReason::ResumeRefused);
        std::string message;
        EXPECT_EQ(CreateImage(source, options, {}, {}, message), c.run);
    }
}

TEST(JobCheckTexts, EveryReasonAndVerdictHasATextInEveryPack) {
    for (const app::LanguageInfo& language : app::AvailableLanguages()) {
        SCOPED_TRACE(platform::WideToUtf8(language.code));
        const std::shared_ptr<const app::LanguagePack> pack = app::LoadLanguageResource(language);
        ASSERT_NE(pack, nullptr);
        // The loop takes the named value as the highest one. A reason added after it is tested
        // only once this bound is moved; the same holds for the verdicts below.
        for (std::uint8_t value = 0; value <= static_cast<std::uint8_t>(BlockReason::FileTooLarge); ++value) {
            // Printed as int, since a std::uint8_t would be streamed as a character.
            EXPECT_TRUE(pack->contains(BlockReasonKey(static_cast<BlockReason>(value)))) << int(value);
        }
        for (std::uint8_t value = 0; value <= static_cast<std::uint8_t>(ResumeVerdict::ImageChanged); ++value) {
            EXPECT_TRUE(pack->contains(ResumeVerdictKey(static_cast<ResumeVerdict>(value)))) << int(value);
        }
    }
}

}  // namespace
}  // namespace velmora::engine::image
