// Every key the partition tables show to users has its English text in the language packs.
#include <gtest/gtest.h>

#include <string>

#include "core/language_pack.h"
#include "core/languages.h"
#include "engine/part/partition_table.h"
#include "engine/part/table_writer.h"
#include "platform/language.h"

namespace velmora::engine::part {
namespace part_texts_test {

// Loads the English language pack and holds the partition engine's user-visible texts against a
// fixed list. EnglishPack picks the `en` entry, loads its resource and parses it, giving null if
// the entry or the resource is absent. The test then looks up two groups of keys: those IssueKey
// returns for numeric issue codes, and those of refusals and write purposes. A wording change in
// the pack therefore has to be repeated here.
std::shared_ptr<const app::LanguagePack> EnglishPack() {
    for (const app::LanguageInfo& language : app::AvailableLanguages()) {
        if (language.code != L"en") continue;
        const auto bytes = platform::LoadLanguagePack(language.resourceId);
        if (!bytes) return nullptr;
        app::PackProblems problems;
        return app::ParsePackText(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                  problems);
    }
    return nullptr;
}

TEST(PartTexts, IssuesRefusalsAndPurposesHaveTheirEnglishTexts) {
    const auto pack = EnglishPack();
    // Ends the test before the null pointer would be dereferenced in the loops.
    ASSERT_NE(pack, nullptr);
    // Codes are plain integers so that the list can include 200, which lies outside the run from 0
    // to 10. It must still give a usable key, and the text expected for it is the one of code 10.
    const std::pair<int, const wchar_t*> issues[] = {
        {0, L"Partitions overlap"},
        {1, L"Partition extends beyond the end of the disk"},
        {2, L"Partition table signature is missing"},
        {3, L"Partition table checksum is wrong"},
        {4, L"Primary and backup GPT differ"},
        {5, L"More than one partition is marked bootable"},
        {6, L"The chain of logical partitions is broken"},
        {7, L"Partition is not aligned"},
        {8, L"File system size differs from the partition size"},
        {9, L"More than four primary partitions"},
        {10, L"No room for the logical partition's table entry"},
        {200, L"No room for the logical partition's table entry"},
    };
    for (const auto& [code, text] : issues) {
        const char* key = IssueKey(static_cast<IssueCode>(code));
        // Presence is asserted before the lookup, so a missing text is reported by its key and
        // at() is not reached without an entry.
        ASSERT_TRUE(pack->contains(key)) << key;
        EXPECT_EQ(pack->at(key), text) << key;
    }
    // The refusal keys are spelled out as literals, so renaming one in the pack fails here. The
    // two purposes go through their constants and follow a change of the key's spelling.
    const std::pair<const char*, const wchar_t*> keys[] = {
        {"engine.part.err.unsupported_kind", L"Only MBR and GPT partition tables can be written."},
        {"engine.part.err.read_failed", L"The partition table area of the disk could not be read."},
        {"engine.part.err.unaligned", L"A partition does not start or end on a sector boundary."},
        {"engine.part.err.empty_partition", L"A partition has a size of zero."},
        {"engine.part.err.mbr_too_large",
         L"A partition lies beyond what an MBR partition table can address. Use GPT instead."},
        {"engine.part.err.disk_too_small", L"The disk is too small for a GPT partition table."},
        {"engine.part.err.too_many_primaries",
         L"An MBR disk holds at most four primary partitions, or three primary partitions and one extended partition."},
        {"engine.part.err.too_many_entries", L"A GPT partition table holds at most 128 partitions."},
        {"engine.part.err.no_room_for_ebr", L"A logical partition needs a free sector right before it for its table entry."},
        {"engine.part.err.beyond_disk", L"A partition extends beyond the usable area of the disk."},
        {"engine.part.err.overlap", L"Partitions overlap."},
        {"engine.part.err.bad_extended", L"The extended partition layout is invalid."},
        {"engine.part.err.multiple_bootable", L"Only one primary partition can be marked bootable."},
        {"engine.part.err.internal", L"The partition table could not be prepared."},
        {"engine.part.err.not_whole_disk", L"A partition table can only be written to a whole disk or a disk image."},
        {kPurposeWriteMbr, L"Write the MBR partition table"},
        {kPurposeWriteGpt, L"Write the GPT partition table"},
    };
    for (const auto& [key, text] : keys) {
        ASSERT_TRUE(pack->contains(key)) << key;
        EXPECT_EQ(pack->at(key), text) << key;
    }
}

}  // namespace
}  // namespace velmora::engine::part
