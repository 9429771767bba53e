// Deleted ext3/ext4 files whose mapping the kernel wiped come back through the journal's older
// copies of their inode-table blocks.
#include <gtest/gtest.h>

#include <sstream>

#include "ext_test_support.h"

namespace velmora::test::ext {
namespace ext_journal_test {

// One line of a .journal fixture, read in this field order: digest, byte size, name. Entries are
// matched on size and digest; the name only appears in the failure message, so a file restored
// under another name still counts.
struct Victim {
    std::string sha;
    std::uint64_t size = 0;
    std::string name;
};

TEST(ExtJournal, KernelDeletedFileComesBackFromTheJournal) {
    if (!FixtureExists(L"ext/manifest.txt")) VELMORA_SKIP_OR_FAIL("ext fixtures missing (tests/fixtures/gen/ext_volumes.sh)");
    int checked = 0;
    for (const ManifestRow& row : Manifest()) {
        // Variants that share another image's reference are skipped, as are images with no
        // .journal file naming a victim.
        if (row.image != row.reference + ".img" || !FixtureExists(ExtFixture(row.reference + ".journal"))) continue;
        SCOPED_TRACE(row.image);
        Victim victim;
        std::istringstream(FixtureText(row.reference + ".journal")) >> victim.sha >> victim.size >> victim.name;
        auto volume = OpenVolume(OpenImage(row.image));
        ASSERT_NE(volume, nullptr);
        const auto entries = EnumerateAll(*volume);
        bool found = false;
        for (const fs::FsEntry& e : entries) {
            // Comparing the size first means only candidates of the right length are opened and
            // hashed in full.
            if (!e.deleted || e.isDirectory || e.size != victim.size) continue;
            auto source = volume->Open(e.id);
            if (!source || SourceDigest(*source) != victim.sha) continue;
            found = true;
            EXPECT_EQ(volume->Assess(e.id), fs::Recoverability::Recoverable);
            EXPECT_EQ(e.hints & fs::FsEntryHint::kNameOnly, 0);
        }
        EXPECT_TRUE(found) << victim.name << " was not restored";
        // Without the journal the same inode has no mapping left.
        fs::ext::ExtOptions noJournal;
        noJournal.useJournal = 0;
        auto plain = OpenVolume(OpenImage(row.image), noJournal);
        ASSERT_NE(plain, nullptr);
        for (const fs::FsEntry& e : EnumerateAll(*plain)) {
            // Live entries and directories give a null source, which satisfies the check below
            // without a read.
            auto source = e.deleted && !e.isDirectory ? plain->Open(e.id) : nullptr;
            EXPECT_FALSE(source && e.size == victim.size && SourceDigest(*source) == victim.sha);
        }
        ++checked;
    }
    // The loop skips images quietly, so this count keeps the test from passing when too few were
    // checked.
    EXPECT_GE(checked, 3);
}

}  // namespace
}  // namespace velmora::test::ext
