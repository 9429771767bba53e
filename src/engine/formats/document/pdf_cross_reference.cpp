#include "engine/formats/document/pdf_cross_reference.h"

#include <algorithm>

namespace velmora::engine::formats::pdf {
namespace {

constexpr std::size_t kMaxHeaders = 1u << 18;
constexpr std::size_t kMaxEntries = 1u << 18;
constexpr std::size_t kMaxSections = 4096;
constexpr std::uint32_t kMaxDigits = 19;
// A foreign run is whole sectors; a writer's slip is rarely that.
constexpr std::uint64_t kSector = 512;

bool IsBlank(std::uint8_t b) { return b == 0 || b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' '; }

}  // namespace

void CrossReferenceCheck::ObjectHeader(std::uint32_t number, std::uint64_t start) {
    if (headers_.Size() >= kMaxHeaders) {
        overflow_ = true;
        return;
    }
    headers_.Push({number, start});
}

void CrossReferenceCheck::XrefKeyword(std::uint64_t start) {
    XrefStream(start);
    table_ = Table{};
    table_.open = !overflow_;
}

void CrossReferenceCheck::XrefStream(std::uint64_t start) {
    if (sections_.Size() >= kMaxSections) {
        overflow_ = true;
        return;
    }
    sections_.Push(start);
}

void CrossReferenceCheck::TableByte(std::uint8_t b) {
    if (!table_.open) return;
    if (b >= '0' && b <= '9') {
        if (++table_.digits > kMaxDigits) {
            table_.open = false;
            return;
        }
        table_.value = table_.value * 10 + (b - '0');
        table_.inNumber = true;
        return;
    }
    if (table_.inNumber) {
        table_.inNumber = false;
        table_.digits = 0;
        TableNumber(table_.value);
        table_.value = 0;
        if (!table_.open) return;
    }
    if (IsBlank(b)) return;
    if (b == 'n' || b == 'f') {
        TableType(b);
        return;
    }
    table_.open = false;  // "trailer", or whatever ends the table
}

void CrossReferenceCheck::TableNumber(std::uint64_t value) {
    switch (table_.field) {
        case 0:
            table_.first = value;
            table_.field = 1;
            return;
        case 1:
            table_.count = value;
            table_.index = 0;
            table_.field = value == 0 ? 0 : 2;
            return;
        case 2:
            table_.offset = value;
            table_.field = 3;
            return;
        case 3:
            table_.field = 4;
            return;
        default:
            table_.open = false;
            return;
    }
}

void CrossReferenceCheck::TableType(std::uint8_t type) {
    if (table_.field != 4) {
        table_.open = false;
        return;
    }
    const std::uint64_t number = table_.first + table_.index;
    if (type == 'n' && number <= 0xFFFFFFFFu) {
        if (entries_.Size() >= kMaxEntries) {
            overflow_ = true;
            table_.open = false;
            return;
        }
        entries_.Push({static_cast<std::uint32_t>(number), table_.offset});
    }
    table_.field = ++table_.index >= table_.count ? 0 : 2;
}

bool CrossReferenceCheck::IsSection(std::uint64_t start) const {
    const std::uint64_t* s = sections_.Data();
    return std::find(s, s + sections_.Size(), start) != s + sections_.Size();
}

CrossReferenceCheck::Verdict CrossReferenceCheck::Startxref(std::uint64_t value, std::uint64_t keyword,
                                                            std::uint64_t& breakOffset) {
    table_.open = false;
    // A linearized file's first-page trailer names 0.
    if (overflow_ || value == 0) return overflow_ ? Verdict::doubtful : Verdict::consistent;

    std::vector<Header> sorted(headers_.Data(), headers_.Data() + headers_.Size());
    const auto before = [](const Header& a, const Header& b) {
        return a.number != b.number ? a.number < b.number : a.start < b.start;
    };
    std::sort(sorted.begin(), sorted.end(), before);
    const auto has = [&](std::uint32_t number, std::uint64_t start) {
        return std::binary_search(sorted.begin(), sorted.end(), Header{number, start}, before);
    };
    // Every classic section met so far is checked, not only the one named: an update's trailer
    // and a linearized file's last trailer name a section near the start, while the objects
    // listed further back may stand elsewhere.
    const Entry* entries = entries_.Data();
    const std::size_t entryCount = entries_.Size();
    std::vector<Entry> missing;
    for (std::size_t i = 0; i < entryCount; ++i) {
        if (!has(entries[i].number, entries[i].offset)) missing.push_back(entries[i]);
    }
    std::sort(missing.begin(), missing.end(), [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
    const auto shiftedBy = [&](std::uint64_t gap) {
        std::size_t shifted = 0;
        for (std::size_t i = 0; i < entryCount; ++i) {
            const Entry& e = entries[i];
            if (!has(e.number, e.offset) && e.offset <= ~std::uint64_t{0} - gap && has(e.number, e.offset + gap)) {
                ++shifted;
            }
        }
        return shifted;
    };

    std::uint64_t gap = 0;
    if (!IsSection(value)) {
        // The section this trailer closes: the last one before it.
        std::uint64_t section = 0;
        bool found = false;
        for (std::size_t i = 0; i < sections_.Size(); ++i) {
            const std::uint64_t s = sections_.Data()[i];
            if (s < keyword && (!found || s > section)) {
                section = s;
                found = true;
            }
        }
        if (!found || section <= value || (section - value) % kSector != 0) return Verdict::doubtful;
        gap = section - value;
    } else {
        if (missing.empty()) return Verdict::consistent;
        // Objects listed earlier than they stand, most of them by one whole number of sectors (the
        // foreign bytes may have hidden a header or two). The shift is read off the first few
        // missing objects that are found later at all.
        constexpr std::size_t kShiftProbes = 8;
        for (std::size_t m = 0; m < missing.size() && m < kShiftProbes && gap == 0; ++m) {
            const Entry& e = missing[m];
            const auto later = std::upper_bound(sorted.begin(), sorted.end(), Header{e.number, e.offset}, before);
            for (auto it = later; it != sorted.end() && it->number == e.number && gap == 0; ++it) {
                const std::uint64_t candidate = it->start - e.offset;
                if (candidate % kSector == 0 && shiftedBy(candidate) * 2 >= missing.size()) gap = candidate;
            }
        }
        if (gap == 0) return Verdict::doubtful;
    }

    // Entries still in place lie before the foreign run, shifted ones after it: the run began
    // after the last object in place that comes before the first shifted one.
    std::uint64_t firstShifted = ~std::uint64_t{0};
    for (std::size_t i = 0; i < entryCount; ++i) {
        const Entry& e = entries[i];
        if (!has(e.number, e.offset) && e.offset <= ~std::uint64_t{0} - gap && has(e.number, e.offset + gap)) {
            firstShifted = std::min(firstShifted, e.offset);
        }
    }
    std::uint64_t lastInPlace = 0;
    for (std::size_t i = 0; i < entryCount; ++i) {
        const Entry& e = entries[i];
        if (e.offset < firstShifted && has(e.number, e.offset)) lastInPlace = std::max(lastInPlace, e.offset);
    }
    // Without a table to tell, only "somewhere before the section" is known.
    breakOffset = std::max<std::uint64_t>(lastInPlace, 1);
    return Verdict::broken;
}

}  // namespace velmora::engine::formats::pdf
