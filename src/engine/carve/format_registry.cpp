/*
 * Keeps the registered format modules in one process-wide list and turns names into numeric ids
 * and back. Registration appends under a mutex and marks the list unsorted; the next FormatModules
 * call sorts it by name, and both lookups go through that call. An id is a position in the sorted
 * list plus one, so a module registered later can shift the ids after it.
 */
#include "engine/carve/format_registry.h"

#include <algorithm>
#include <mutex>

namespace velmora::engine::carve {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<const IFormatModule*> modules;
    bool sorted = false;
};

// Made on first use, so that registrations from any translation unit's static initialisers find
// it constructed whatever the order of initialisation.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

}  // namespace

void RegisterFormatModule(const IFormatModule* module) {
    if (module == nullptr) return;
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.modules.push_back(module);
    registry.sorted = false;
}

const std::vector<const IFormatModule*>& FormatModules() {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    if (!registry.sorted) {
        // Stable, so modules of equal name stay in registration order and FormatIdOf finds the
        // earliest.
        std::stable_sort(registry.modules.begin(), registry.modules.end(), FormatNameLess);
        registry.sorted = true;
    }
    return registry.modules;
}

bool FormatNameLess(const IFormatModule* a, const IFormatModule* b) {
    const std::string& x = a->Descriptor().name;
    const std::string& y = b->Descriptor().name;
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char l, char r) {
        return static_cast<unsigned char>(l) < static_cast<unsigned char>(r);
    });
}

// Ranks differ from the enum's values: mail is 9 there but ranks 3, between document and audio.
std::uint8_t CategoryOrder(FormatCategory category) {
    switch (category) {
        case FormatCategory::image: return 0;
        case FormatCategory::camera_raw: return 1;
        case FormatCategory::document: return 2;
        case FormatCategory::mail: return 3;
        case FormatCategory::audio: return 4;
        case FormatCategory::video: return 5;
        case FormatCategory::archive: return 6;
        case FormatCategory::disk_image: return 7;
        case FormatCategory::database: return 8;
        case FormatCategory::executable: return 9;
        default: return 10;
    }
}

FormatCategory CategoryOfFormat(std::uint16_t formatId, std::uint8_t categoryHint) {
    // The hint is a category plus one: 10 gives 9, mail. 0 wraps to 255, past kLastFormatCategory,
    // so the module's own category decides.
    const auto override = static_cast<std::uint8_t>(categoryHint - 1);
    if (override <= kLastFormatCategory) return static_cast<FormatCategory>(override);
    if (const IFormatModule* module = FormatModuleById(formatId)) return module->Descriptor().category;
    return FormatCategory::other;
}

std::uint16_t FormatIdOf(std::string_view name) {
    const auto& modules = FormatModules();
    // The bound keeps i + 1 within 16 bits: the last i, 65534, gives 65535, and 0 stays free for
    // an unknown name.
    for (std::size_t i = 0; i < modules.size() && i < 0xFFFF; ++i) {
        if (modules[i]->Descriptor().name == name) return static_cast<std::uint16_t>(i + 1);
    }
    return 0;
}

const IFormatModule* FormatModuleById(std::uint16_t formatId) {
    const auto& modules = FormatModules();
    if (formatId == 0 || formatId > modules.size()) return nullptr;
    return modules[formatId - 1];
}

}  // namespace velmora::engine::carve
