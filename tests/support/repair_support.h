#pragma once
// Helpers for the boot-sector repair tests: the tool-made volumes of repair_volumes.sh held in
// memory (loaded once per test process), devices over damaged copies of them, plans applied to
// images, and the check that every known file of a volume still reads as it was written.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/io/block_device.h"
#include "engine/repair/repair.h"
#include "engine/safety/write_plan.h"

namespace velmora::test::repair {

using Image = std::vector<std::uint8_t>;

// repair/NAME.img of the fixture folder; null when missing (the test then skips or fails).
[[nodiscard]] std::shared_ptr<const Image> LoadVolume(const std::string& name);
// A fixture text beside the image (NAME.files, NAME.check, ...); empty when missing.
[[nodiscard]] std::string ReadSideFile(const std::string& name, const std::string& suffix);
[[nodiscard]] std::vector<std::uint8_t> ReadSideBytes(const std::string& name, const std::string& suffix);

// A read engine over the image with the given sector size; `id` becomes its source identity.
[[nodiscard]] std::shared_ptr<engine::io::BlockDevice> MemoryDevice(const Image& image, std::uint32_t sectorSize = 512,
                                                                   const std::string& id = "memory:volume");

// Writes the plan's items into the image (in place).
void ApplyPlan(Image& image, const engine::safety::WritePlan& plan);
// True when every item lies inside [0, size), is whole sectors and no two overlap.
[[nodiscard]] bool PlanInside(const engine::safety::WritePlan& plan, std::uint64_t size, std::uint32_t sectorSize);
// The byte ranges a plan writes, as "offset+length" texts for messages.
[[nodiscard]] std::string PlanText(const engine::safety::WritePlan& plan);

// Opens the image with the file-system reader of `kind` and compares each file of NAME.files
// (sha256 and path) with what the reader serves; an empty text when all match, else what did not.
[[nodiscard]] std::string CheckKnownFiles(const Image& image, std::uint32_t sectorSize, std::uint8_t kind,
                                          const std::string& filesText);

// Names of the offered actions ("restore_from_backup,copy_primary_to_backup").
[[nodiscard]] std::string ActionNames(const engine::repair::RepairAnalysis& analysis);
// Keys of the rows whose `differs` is set, comma-separated.
[[nodiscard]] std::string DifferingRows(const engine::repair::RepairAnalysis& analysis);
// The candidate's plan of an action (by Prepare on `device`); fails the test when refused.
[[nodiscard]] engine::safety::WritePlan PlanOf(engine::io::BlockDevice& device,
                                               const engine::repair::RepairAnalysis& analysis,
                                               engine::repair::RepairAction action, bool setHiddenSectors = false);

// Little-endian stores into an image, for damage tables.
void PutU8(Image& image, std::uint64_t offset, std::uint8_t value);
void PutU16(Image& image, std::uint64_t offset, std::uint16_t value);
void PutU32(Image& image, std::uint64_t offset, std::uint32_t value);
void PutU64(Image& image, std::uint64_t offset, std::uint64_t value);
[[nodiscard]] std::uint32_t GetU32(const Image& image, std::uint64_t offset);
[[nodiscard]] std::uint64_t GetU64(const Image& image, std::uint64_t offset);
void Zero(Image& image, std::uint64_t offset, std::uint64_t length);

}  // namespace velmora::test::repair
