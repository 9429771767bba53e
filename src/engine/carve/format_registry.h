#pragma once
// The process-wide list of format modules. Every module is a static object that registers itself
// during static initialisation, before the entry function runs:
//
//     namespace {
//     class PngModule final : public carve::IFormatModule { ... };
//     const PngModule module;
//     const carve::FormatRegistration registration(&module);
//     }
//
// The list is sorted by name at the first listing; a module's position there plus one is its
// format id (0 = not carved), which index entries store. Modules live in the formats library,
// which every program and test links whole, so that no registration is dropped by the linker.
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/carve/format_module.h"

namespace velmora::engine::carve {

// Appends the module (null is ignored). Called by static initialisation only.
void RegisterFormatModule(const IFormatModule* module);

// All registered modules, sorted by descriptor name. Read without a lock: registration ends
// before any thread of the program exists.
[[nodiscard]] const std::vector<const IFormatModule*>& FormatModules();

// Unsigned byte order over the shorter length, then the shorter name first.
[[nodiscard]] bool FormatNameLess(const IFormatModule* a, const IFormatModule* b);

// Position of a category in displayed lists: image 0, camera_raw 1, document 2, mail 3, audio 4,
// video 5, archive 6, disk_image 7, database 8, executable 9, other and unknown values 10.
[[nodiscard]] std::uint8_t CategoryOrder(FormatCategory category);

// The category of an index entry: its hint (an override category + 1) when 1..11, else the
// category of the module with that format id, else other.
[[nodiscard]] FormatCategory CategoryOfFormat(std::uint16_t formatId, std::uint8_t categoryHint);

// 1 + the position of the first module named `name` in FormatModules(); 0 when none is.
[[nodiscard]] std::uint16_t FormatIdOf(std::string_view name);
// The module with that format id; null for 0 or an id past the list.
[[nodiscard]] const IFormatModule* FormatModuleById(std::uint16_t formatId);

// Registers a module from a static initialiser; declared right after the module object so that
// the object is constructed first.
struct FormatRegistration {
    explicit FormatRegistration(const IFormatModule* module) { RegisterFormatModule(module); }
};

}  // namespace velmora::engine::carve
