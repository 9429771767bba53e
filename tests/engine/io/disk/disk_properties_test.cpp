#include "engine/io/disk/disk_properties.h"

#include <gtest/gtest.h>

namespace velmora::engine::io {
namespace disk_properties_test {

TEST(DiskSectorSizes, PropertyThenGeometryThen512) {
    const struct {
        std::uint32_t propertyLogical;
        std::uint32_t propertyPhysical;
        std::uint32_t geometry;
        SectorSizes chosen;
    } rows[] = {
        {512, 4096, 512, {512, 4096}},
        {4096, 4096, 512, {4096, 4096}},
        {0, 0, 4096, {4096, 4096}},       // alignment query refused: the geometry's size
        {0, 0, 0, {512, 512}},            // nothing known
        {4096, 512, 0, {4096, 4096}},     // physical never below logical
        {3, 0, 2048, {2048, 2048}},       // not a power of two: ignored
        {0x80000000u, 0, 0, {512, 512}},  // absurdly large: ignored, the read engine aligns to it
        {131072, 131072, 512, {512, 512}},
        {256, 0, 0, {512, 512}},
        {512, 0x40000000u, 0, {512, 512}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ChooseSectorSizes(row.propertyLogical, row.propertyPhysical, row.geometry), row.chosen)
            << row.propertyLogical << " " << row.propertyPhysical << " " << row.geometry;
    }
}

}  // namespace
}  // namespace velmora::engine::io
