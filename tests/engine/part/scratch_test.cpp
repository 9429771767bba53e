/*
 * Prints what the table reader and the partition search make of the disk image named by
 * SCRATCH_IMG, and skips when that is unset. The table comes first, then a quick and a deep
 * search. Only opening the image is asserted; the rest is for reading by eye.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include "core/unicode/utf.h"
#include "engine/part/partition_search.h"
#include "engine/part/table_reader.h"
#include "support/raw_image.h"

namespace velmora::engine::part {
TEST(Scratch, Run) {
    const char* path = std::getenv("SCRATCH_IMG");
    if (!path) GTEST_SKIP();
    std::uint32_t err = 0;
    auto dev = test::OpenRawImage(core::Utf8ToWide(path), false, 512, err);
    ASSERT_NE(dev, nullptr);
    PartitionTable t = ReadPartitionTable(*dev);
    printf("scheme %d entries %zu issues %zu\n", (int)t.scheme, t.entries.size(), t.issues.size());
    // Byte offsets are printed as 512-byte sectors, so a start of 1048576 shows as 2048.
    for (auto& e : t.entries) printf("  %llu %llu st%d type%02x kind%d\n", (unsigned long long)(e.start/512), (unsigned long long)(e.length/512), (int)e.status, e.mbrType, e.fsKind);
    for (auto& i : t.issues) printf("  issue %d at %d\n", (int)i.code, i.index);
    for (int deep = 0; deep < 2; ++deep) {
        // The table's entries are not handed over, so both passes search without them.
        SearchOptions o; o.deep = deep;
        SearchOutcome out;
        auto found = SearchPartitions(*dev, o, nullptr, {}, {}, &out);
        printf("deep=%d outcome %d\n", deep, (int)out.end);
        for (auto& f : found) printf("  %llu len %llu kind %d conf %d bo %d inf %d ov %d nest %d meta %d\n", (unsigned long long)(f.start/512), (unsigned long long)(f.length/512), f.fsKind, f.confidence, f.backupOnly, f.lengthInferred, f.overlapsBetter, f.nested, f.metadataChecked);
    }
}
}
