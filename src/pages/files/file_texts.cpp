/*
 * Turns the state, kind and hint flags of an index entry into one badge and a list of hint lines,
 * and looks up the names of formats and categories. FileStateText handles encrypted, live and
 * deleted entries itself and passes the rest to CarvedState; in both, the first matching test
 * wins, so the order of the tests ranks the states. FileHintText instead lists each hint that
 * matches. A badge carries a language key, while hints come back already translated.
 */
#include "pages/files/file_texts.h"

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/text.h"
#include "engine/carve/format_registry.h"

namespace velmora::pages::files {
namespace {

namespace Hint = engine::index::EntryHint;
namespace State = engine::index::EntryState;

std::wstring FromUtf8(const std::string& text) {
    return core::Utf8BytesToWide(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), false);
}

// The hints with a fixed text, in the order they are listed.
struct FixedHint {
    std::uint16_t bit;
    const char* key;
};
constexpr FixedHint kFixedHints[] = {
    {Hint::kFirstCharReplaced, "files.hint.first_char"}, {Hint::kUncertainParent, "files.hint.uncertain_parent"},
    {Hint::kRawCompressed, "files.hint.raw_compressed"}, {Hint::kEncrypted, "files.hint.encrypted"},
    {Hint::kStream, "files.hint.alt_stream"},            {Hint::kPartialStructure, "files.hint.corrupt"},
    {Hint::kProtectedByFormat, "files.hint.protected"},  {Hint::kApproximateEnd, "files.hint.approx_end"},
    {Hint::kUnverifiedEnd, "files.hint.unfinalised"},    {Hint::kNameOnly, "files.hint.name_only"},
    {Hint::kMayBeShort, "files.hint.may_be_short"},        {Hint::kMayBeCut, "files.hint.may_be_cut"},
};

FileState Shown(std::uint8_t risk, const char* key, bool checkable = true) { return {true, risk, key, checkable}; }

// Flags can combine, and an earlier test hides the later ones: kPartialStructure together with
// kMayBeCut gives risk 3, not 2.
FileState CarvedState(const engine::index::EntryInfo& e) {
    if ((e.hintFlags & Hint::kPartialStructure) != 0) return Shown(3, "files.state.corrupt");
    if ((e.hintFlags & Hint::kMayBeCut) != 0) return Shown(2, "files.state.may_be_cut");
    if ((e.hintFlags & Hint::kUnverifiedEnd) != 0) return Shown(2, "files.state.unfinalised");
    if ((e.hintFlags & Hint::kApproximateEnd) != 0) return Shown(2, "files.state.approx_end");
    // Tested before the bad-sector line, so a rejoined file of kind 2 reads as reassembled at risk
    // 2, and one of kind 0 at risk 1.
    if ((e.hintFlags & Hint::kReassembled) != 0) return Shown(e.kind < 2 ? 1 : 2, "files.state.reassembled");
    if (e.kind == 2 || e.kind == 3) return Shown(2, "files.state.bad_sectors");
    if ((e.hintFlags & Hint::kProtectedByFormat) != 0) return Shown(4, "files.state.protected");
    return Shown(0, "files.state.carved");
}

}  // namespace

FileState FileStateText(const engine::index::EntryInfo& e) {
    // Comes before the state tests, so an encrypted file is locked and cannot be chosen even when
    // live; an encrypted folder gets the same empty state as other folders.
    if ((e.hintFlags & Hint::kEncrypted) != 0) return e.folder != 0 ? FileState{} : Shown(4, "files.state.encrypted", false);
    if (e.folder != 0) return {};
    const bool mayBeShort = (e.hintFlags & Hint::kMayBeShort) != 0;
    // A live file is whole unless its reader said otherwise.
    if (e.state == State::kLive) {
        if (e.kind >= 2) return Shown(2, "files.state.incomplete");
        return mayBeShort ? Shown(2, "files.state.may_be_short") : FileState{};
    }
    const bool deleted = e.state == State::kDeleted || e.state == State::kOrphan;
    // Has to precede the switch: a name-only entry of kind 3 would otherwise show as overwritten
    // and stay checkable.
    if (deleted && (e.hintFlags & Hint::kNameOnly) != 0) return Shown(3, "files.state.name_only", false);
    if (deleted) {
        switch (e.kind) {
            case 1: return mayBeShort ? Shown(2, "files.state.may_be_short") : Shown(1, "files.state.recoverable");
            case 2: return Shown(2, "files.state.partial");
            case 3: return Shown(3, "files.state.overwritten");
            default: return Shown(0, "files.state.unknown");
        }
    }
    return CarvedState(e);
}

std::vector<std::wstring> FileHintText(const engine::index::FileIndex& index, const engine::index::EntryInfo& e) {
    std::vector<std::wstring> hints;
    for (const FixedHint& hint : kFixedHints) {
        if ((e.hintFlags & hint.bit) != 0) hints.push_back(app::Tr(hint.key));
    }
    if (HintSaysDataIsMissing(e)) hints.push_back(app::Tr("files.hint.incomplete"));
    // kReassembled is not in the fixed table because its text depends on the number of pieces,
    // counted below.
    if ((e.hintFlags & Hint::kReassembled) == 0) return hints;
    std::size_t pieces = 0;
    if (e.state == State::kCarved) {
        if (engine::index::IEntryOpener* opener = index.Opener(e.openerId)) pieces = opener->Extents(e.key).size();
    }
    // An entry that is not carved, a null opener or fewer than two extents all take the unknown
    // wording. Three extents with kind 0 give the plain text with 3; kind 2 gives the unverified
    // one.
    if (pieces >= 2) {
        hints.push_back(app::TrFormat(e.kind < 2 ? "files.hint.reassembled" : "files.hint.reassembled_unverified",
                                      {app::FormatCount(pieces)}));
    } else {
        hints.push_back(app::Tr("files.hint.reassembled_unknown"));
    }
    return hints;
}

bool HintSaysDataIsMissing(const engine::index::EntryInfo& e) {
    return e.state == State::kLive && e.folder == 0 && e.kind >= 2;
}

FormatInfo FileTypeText(std::uint16_t formatId) {
    const engine::carve::IFormatModule* module = engine::carve::FormatModuleById(formatId);
    if (module == nullptr) return {0, 8, app::Tr("files.type.unknown_format"), {}};
    const engine::carve::FormatDescriptor& d = module->Descriptor();
    FormatInfo info;
    info.known = 1;
    info.category = static_cast<std::uint8_t>(d.category);
    // A format without a language key shows its own name, untranslated.
    info.name = d.key.empty() ? FromUtf8(d.name) : app::Tr(d.key);
    if (!d.extensions.empty()) info.extension = FromUtf8(d.extensions.front());
    return info;
}

std::wstring CategoryText(std::uint8_t category) {
    static constexpr const char* kKeys[] = {
        "formats.category.image",   "formats.category.camera_raw", "formats.category.document",
        "formats.category.audio",   "formats.category.video",      "formats.category.archive",
        "formats.category.database", "formats.category.executable", "formats.category.other",
        "formats.category.mail",    "formats.category.disk_image",
    };
    // The array position is the category number, so the order must stay: 9 gives mail, while 11 is
    // out of range and falls back to other.
    return app::Tr(category < std::size(kKeys) ? kKeys[category] : "formats.category.other");
}

}  // namespace velmora::pages::files
