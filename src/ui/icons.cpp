/*
 * Supplies the built-in icons as path texts and turns path texts into drawing commands. IconGlyph
 * builds a table of shapes on its first call, from fixed texts and from the helpers that write
 * rounded rectangles, circles and the gear, and then answers by index. The table holds text only;
 * parsing is a separate step, in which ParseIconPath moves a PathReader over the text and tracks
 * the current point, so that its output has absolute coordinates. The helpers write the same
 * syntax the parser reads, so a change to one side has to suit the other.
 */
#include "ui/icons.h"

#include <numbers>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <initializer_list>

namespace velmora::ui {

namespace {


// Hands all 24 slots to snprintf whatever the pattern uses; surplus arguments are ignored. A
// pattern may therefore hold only conversions for doubles, and no more of them than there are
// values, or zeros from the unused slots would appear in the path.
std::string Format(const char* pattern, std::initializer_list<double> values) {
    // At most 24 values; the patterns below are fixed and each fits 256 bytes.
    double v[24] = {};
    std::size_t i = 0;
    for (double value : values) v[i++] = value;
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, pattern, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10],
                  v[11], v[12], v[13], v[14], v[15], v[16], v[17], v[18], v[19], v[20], v[21], v[22], v[23]);
    return buffer;
}

// Runs from the top edge round the left, bottom and right sides to (18.5, 8.5), where Z draws the
// slanted corner back to the start. kPageFold joins the same two points through (13.5, 8.5), so
// the two must be changed together.
const std::string kPageOutline = "M13.5 3.5 H7 A1.5 1.5 0 0 0 5.5 5 V19 A1.5 1.5 0 0 0 7 20.5 H17 A1.5 1.5 0 0 0 18.5 19 V8.5 Z";
const std::string kPageFold = "M13.5 3.5 V8.5 H18.5";

// Puts stroked parts ahead of filled ones, so filled details are drawn on top. An icon with filled
// parts alone still has to pass a width to reach the third argument.
IconShape Make(std::vector<std::string> stroked, float width = 1.6f, std::vector<std::string> filled = {}) {
    IconShape shape;
    shape.strokeWidth = width;
    for (auto& p : stroked) shape.parts.push_back(IconPath{std::move(p), false});
    for (auto& p : filled) shape.parts.push_back(IconPath{std::move(p), true});
    return shape;
}

// The id is the index, so the array has 56 slots and slot 0 (None) stays without parts. A new icon
// needs its enumerator, a higher kLastIconId and a `set` call here.
std::array<IconShape, kLastIconId + 1> BuildIconTable() {
    std::array<IconShape, kLastIconId + 1> t;
    // Spans 3.5 to 20.5 in the 24-unit box and is the shared outline of the round icons.
    const std::string ring = CirclePath(12, 12, 8.5f);
    // Writes without a range check: an id above kLastIconId would land past the end of the array.
    // The order of the calls below has no effect, since each fills its own slot.
    auto set = [&](IconId id, IconShape shape) { t[static_cast<std::size_t>(id)] = std::move(shape); };
    set(IconId::Home, Make({"M3.5 11 L12 3.8 L20.5 11",
                            "M5.5 9.4 V19 A1 1 0 0 0 6.5 20 H10 V14.5 H14 V20 H17.5 A1 1 0 0 0 18.5 19 V9.4"}));
    set(IconId::Broom, Make({"M19.5 4.5 L13.2 10.8", "M11 9.8 L14.2 13 Q12.5 17.5 8.5 20 L4 15.5 Q6.5 11.5 11 9.8 Z",
                             "M7.2 14.2 L9.8 16.8", "M9.6 12.4 L11.8 14.6"}));
    set(IconId::SpeechBubble,
        Make({"M6 4.5 H18 A2.5 2.5 0 0 1 20.5 7 V14 A2.5 2.5 0 0 1 18 16.5 H11 L7 20 V16.5 H6 A2.5 2.5 0 0 1 3.5 14 "
              "V7 A2.5 2.5 0 0 1 6 4.5 Z",
              "M7.5 9 H16.5", "M7.5 12.5 H13.5"}));
    set(IconId::FileArrow, Make({kPageOutline, kPageFold, "M9 16 L15 10", "M11 10 H15 V14"}));
    set(IconId::Rocket, Make({"M12 2.8 C15.5 5 16.5 9 15.5 14 H8.5 C7.5 9 8.5 5 12 2.8 Z", CirclePath(12, 9, 1.8f),
                              "M8.5 11.5 L5.5 14.5 V17.5 L8.8 15.5", "M15.5 11.5 L18.5 14.5 V17.5 L15.2 15.5",
                              "M10.5 17 L12 21 L13.5 17"}));
    set(IconId::Settings, Make({GearPath(), CirclePath(12, 12, 3)}));
    set(IconId::Minimize, Make({"M4.5 12 L19.5 12"}, 1.5f));
    set(IconId::Maximize, Make({RoundedRectPath(4.5f, 4.5f, 15, 15, 2)}, 1.5f));
    set(IconId::Restore, Make({RoundedRectPath(4.5f, 7.5f, 12, 12, 1.8f),
                               "M7.5 7.5 V6.3 A1.8 1.8 0 0 1 9.3 4.5 H17.7 A1.8 1.8 0 0 1 19.5 6.3 V14.7 "
                               "A1.8 1.8 0 0 1 17.7 16.5 H16.5"},
                              1.5f));
    set(IconId::Close, Make({"M5 5 L19 19", "M19 5 L5 19"}, 1.5f));
    set(IconId::Check, Make({"M5 12.5 L9.8 17.3 L19 7.2"}, 2));
    set(IconId::Dash, Make({"M6.5 12 H17.5"}, 2));
    set(IconId::ChevronRight, Make({"M9.5 5.5 L16 12 L9.5 18.5"}));
    set(IconId::ChevronDown, Make({"M5.5 9.5 L12 16 L18.5 9.5"}));
    set(IconId::ChevronUp, Make({"M5.5 14.5 L12 8 L18.5 14.5"}));
    set(IconId::ChevronLeft, Make({"M14.5 5.5 L8 12 L14.5 18.5"}));
    set(IconId::Folder, Make({"M3.5 7 A1.5 1.5 0 0 1 5 5.5 H9.5 L11.5 7.5 H19 A1.5 1.5 0 0 1 20.5 9 V17.5 "
                              "A1.5 1.5 0 0 1 19 19 H5 A1.5 1.5 0 0 1 3.5 17.5 Z"}));
    set(IconId::FolderOpen,
        Make({"M3.5 17.5 V7 A1.5 1.5 0 0 1 5 5.5 H9.5 L11.5 7.5 H17 A1.5 1.5 0 0 1 18.5 9 V10.5",
              "M3.5 17.5 L6.2 11.5 A1.5 1.5 0 0 1 7.6 10.5 H20 A1 1 0 0 1 20.9 11.9 L18.4 18 A1.5 1.5 0 0 1 17 19 H5 "
              "A1.5 1.5 0 0 1 3.5 17.5 Z"}));
    set(IconId::Search, Make({CirclePath(10.5f, 10.5f, 6.2f), "M15 15 L20 20"}));
    set(IconId::Refresh, Make({"M19 12 A7 7 0 1 1 16.9 7", "M17.2 3.6 L17 7.2 L13.4 7"}));
    set(IconId::Play, Make({}, 1.6f, {"M8 4.8 L19.2 12 L8 19.2 Z"}));
    set(IconId::Stop, Make({}, 1.6f, {RoundedRectPath(6, 6, 12, 12, 1.5f)}));
    set(IconId::Delete, Make({"M4.5 6.5 H19.5", "M9.5 6.5 V4.5 H14.5 V6.5",
                              "M6.5 6.5 L7.5 19.5 A1 1 0 0 0 8.5 20.5 H15.5 A1 1 0 0 0 16.5 19.5 L17.5 6.5",
                              "M10.2 10 V17", "M13.8 10 V17"}));
    set(IconId::Sync, Make({"M4.5 11 A7.5 7.5 0 0 1 18 7", "M18.5 3.5 V7.5 H14.5", "M19.5 13 A7.5 7.5 0 0 1 6 17",
                            "M5.5 20.5 V16.5 H9.5"}));
    set(IconId::Drive, Make({"M3.5 13 L6.3 5.2 A1.2 1.2 0 0 1 7.4 4.5 H16.6 A1.2 1.2 0 0 1 17.7 5.2 L20.5 13",
                             RoundedRectPath(3.5f, 13, 17, 6.5f, 1.5f)},
                            1.6f, {CirclePath(16.8f, 16.25f, 1.1f)}));
    set(IconId::Clock, Make({ring, "M12 7 V12 L15.5 14"}));
    set(IconId::InfoCircle, Make({ring, "M12 11 V16.5"}, 1.6f, {CirclePath(12, 7.9f, 1.1f)}));
    set(IconId::WarningTriangle,
        Make({"M10.3 4.6 A2 2 0 0 1 13.7 4.6 L20.8 17.3 A2 2 0 0 1 19.1 20.3 H4.9 A2 2 0 0 1 3.2 17.3 Z",
              "M12 9 V14"},
             1.6f, {CirclePath(12, 17, 1.1f)}));
    set(IconId::ErrorCircle, Make({ring, "M9 9 L15 15", "M15 9 L9 15"}));
    set(IconId::CheckCircle, Make({ring, "M8 12.3 L10.8 15 L16 9.5"}));
    set(IconId::ShieldCheck, Make({"M12 3 L19.5 6 V11.5 C19.5 16 16.3 19.5 12 21 C7.7 19.5 4.5 16 4.5 11.5 V6 Z",
                                   "M8.8 12 L11.2 14.4 L15.5 9.8"}));
    set(IconId::Lock, Make({RoundedRectPath(5, 10.5f, 14, 10, 1.8f), "M8 10.5 V7.5 A4 4 0 0 1 16 7.5 V10.5",
                            "M12 14.5 V16.5"}));
    set(IconId::OpenExternal,
        Make({"M10.5 4.5 H6 A1.5 1.5 0 0 0 4.5 6 V18 A1.5 1.5 0 0 0 6 19.5 H18 A1.5 1.5 0 0 0 19.5 18 V13.5",
              "M14 4.5 H19.5 V10", "M19.5 4.5 L11 13"}));
    set(IconId::More, Make({}, 1.6f, {CirclePath(5.5f, 12, 1.5f), CirclePath(12, 12, 1.5f), CirclePath(18.5f, 12, 1.5f)}));
    set(IconId::Sort, Make({"M8 4.5 V19.5", "M4.5 8 L8 4.5 L11.5 8", "M16 4.5 V19.5", "M12.5 16 L16 19.5 L19.5 16"}));
    set(IconId::Filter, Make({"M4 5 H20 L14 12.5 V18.5 L10 20 V12.5 Z"}));
    set(IconId::Globe, Make({ring, "M12 3.5 C8.5 7.5 8.5 16.5 12 20.5 C15.5 16.5 15.5 7.5 12 3.5 Z", "M3.5 12 H20.5"}));
    set(IconId::Palette,
        Make({"M12 3.5 A8.5 8.5 0 0 0 12 20.5 C13.5 20.5 14 19.3 13.3 18.2 C12.5 16.9 13.3 15.5 14.8 15.5 H17 "
              "A3.5 3.5 0 0 0 20.5 12 C20.5 7.3 16.7 3.5 12 3.5 Z"},
             1.6f,
             {CirclePath(7.8f, 11.5f, 1.2f), CirclePath(9.8f, 7.6f, 1.2f), CirclePath(14.4f, 7.6f, 1.2f),
              CirclePath(16.9f, 10.9f, 1.2f)}));
    set(IconId::Document, Make({RoundedRectPath(5.5f, 3.5f, 13, 17, 1.5f), "M8.5 8.5 H15.5", "M8.5 12 H15.5",
                                "M8.5 15.5 H13"}));
    set(IconId::Image, Make({RoundedRectPath(3.5f, 4.5f, 17, 15, 1.5f), "M3.5 16.5 L8.5 11.5 L13 16 L15.5 13.5 L20.5 18.5",
                             CirclePath(15.5f, 8.8f, 1.5f)}));
    set(IconId::Video, Make({RoundedRectPath(3.5f, 5.5f, 17, 13, 1.5f)}, 1.6f, {"M10 9 L15 12 L10 15 Z"}));
    set(IconId::Archive, Make({RoundedRectPath(3.5f, 4.5f, 17, 4, 1),
                               "M5 8.5 V18 A1.5 1.5 0 0 0 6.5 19.5 H17.5 A1.5 1.5 0 0 0 19 18 V8.5", "M10 12 H14"}));
    set(IconId::Package, Make({"M12 3 L20 7.5 V16.5 L12 21 L4 16.5 V7.5 Z", "M4 7.5 L12 12 L20 7.5", "M12 12 V21",
                               "M8 5.25 L16 9.75"}));
    set(IconId::File, Make({kPageOutline, kPageFold, "M8.5 13 H15.5", "M8.5 16.5 H15.5"}));
    set(IconId::Database, Make({"M5 6.5 A7 2.8 0 0 1 19 6.5 A7 2.8 0 0 1 5 6.5 Z", "M5 6.5 V17.5 A7 2.8 0 0 0 19 17.5 V6.5",
                                "M5 12 A7 2.8 0 0 0 19 12"}));
    set(IconId::Layers, Make({"M12 3.5 L20.5 8 L12 12.5 L3.5 8 Z", "M3.5 12 L12 16.5 L20.5 12", "M3.5 16 L12 20.5 L20.5 16"}));
    set(IconId::PieChart, Make({ring, "M12 12 V3.5", "M12 12 L19.4 16.2", "M12 12 L4.6 16.2"}));
    set(IconId::Wrench, Make({"M19.8 6.6 L16.6 9.8 L14.2 9.8 L14.2 7.4 L17.4 4.2 A5 5 0 0 0 10.6 10.6 L4.6 16.6 "
                              "A2 2 0 0 0 7.4 19.4 L13.4 13.4 A5 5 0 0 0 19.8 6.6 Z"}));
    set(IconId::Disc, Make({ring, CirclePath(12, 12, 2.4f), "M7.5 12 A4.5 4.5 0 0 1 12 7.5"}));
    set(IconId::Hex, Make({RoundedRectPath(3.5f, 5, 17, 14, 2),
                           "M7.5 9.5 A1.8 2.5 0 0 1 11.1 9.5 V14.5 A1.8 2.5 0 0 1 7.5 14.5 Z", "M13.5 17 V7 H17",
                           "M13.5 12 H16.5"}));
    set(IconId::Undo, Make({"M9 14.5 L4.5 10 L9 5.5", "M4.5 10 H14 A5 5 0 0 1 14 20 H10"}));
    set(IconId::Pause, Make({}, 1.6f, {RoundedRectPath(6.5f, 5, 3.6f, 14, 1.2f), RoundedRectPath(13.9f, 5, 3.6f, 14, 1.2f)}));
    set(IconId::Eye, Make({"M2.5 12 C5 7 8.5 5.5 12 5.5 C15.5 5.5 19 7 21.5 12 C19 17 15.5 18.5 12 18.5 C8.5 18.5 5 17 "
                           "2.5 12 Z",
                           CirclePath(12, 12, 3)}));
    set(IconId::Usb, Make({"M12 17 V3.5", "M9.8 6 L12 3.5 L14.2 6", "M12 14.5 L7.5 12 V10.5", "M12 12.5 L16.5 10 V8.5"},
                          1.6f,
                          {CirclePath(12, 18.8f, 1.8f), CirclePath(7.5f, 9.2f, 1.3f),
                           RoundedRectPath(15.3f, 6.1f, 2.4f, 2.4f, 0.4f)}));
    set(IconId::SdCard, Make({"M9 3.5 H17 A1.5 1.5 0 0 1 18.5 5 V19 A1.5 1.5 0 0 1 17 20.5 H7 A1.5 1.5 0 0 1 5.5 19 V7 Z",
                              "M9.5 7 V9.5", "M12 7 V9.5", "M14.5 7 V9.5"}));
    return t;
}

// The cast matters because std::isspace is undefined for negative values, which a plain char above
// 127 may have.
bool IsSeparator(char c) { return c == ',' || std::isspace(static_cast<unsigned char>(c)) != 0; }
// Looks at the first character only. A lone "-" or "." passes here and is turned down later by the
// conversion in ReadNumber.
bool StartsNumber(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

bool ReadFlag(PathReader& reader, float& out) {
    reader.SkipSeparators();
    if (reader.pos >= reader.text.size()) return false;
    const char c = reader.text[reader.pos];
    if (c != '0' && c != '1') return false;
    out = c == '1' ? 1.0f : 0.0f;
    ++reader.pos;
    return true;
}

}  // namespace

const IconShape& IconGlyph(IconId id) {
    // Built once, on the first call, and kept until the program ends, so callers may hold on to
    // the returned reference.
    static const std::array<IconShape, kLastIconId + 1> table = BuildIconTable();
    static const IconShape empty;
    const auto index = static_cast<std::size_t>(id);
    // The bound is checked before the table is touched; an id cast from a larger number gets the
    // shape without parts.
    return index <= kLastIconId ? table[index] : empty;
}

// Goes clockwise from the left end of the top edge, each corner a quarter arc with sweep 1. For
// (6, 6, 12, 12, 1.5) the text begins "M7.5 6 H16.5 A1.5 1.5 0 0 1 18 7.5 V16.5". The radius is
// not limited here: above half the width or height the straight edges would run backwards.
std::string RoundedRectPath(float x, float y, float w, float h, float r) {
    return Format("M%g %g H%g A%g %g 0 0 1 %g %g V%g A%g %g 0 0 1 %g %g H%g A%g %g 0 0 1 %g %g V%g A%g %g 0 0 1 %g %gZ",
                  {x + r, y, x + w - r, r, r, x + w, y + r, y + h - r, r, r, x + w - r, y + h, x + r, r, r, x,
                   y + h - r, y + r, r, r, x + r, y});
}

// Two half circles, from the leftmost point to the rightmost and back, because an arc that ends
// where it starts draws nothing. CirclePath(12, 12, 3) starts at (9, 12) and passes through (15,
// 12).
std::string CirclePath(float cx, float cy, float r) {
    return Format("M%g %g A%g %g 0 1 1 %g %g A%g %g 0 1 1 %g %gZ", {cx - r, cy, r, r, cx + r, cy, r, r, cx - r, cy});
}

// Draws eight teeth 45 degrees apart as one closed outline of 32 points. The line from the last
// point of one tooth to the first of the next forms the gap between them.
std::string GearPath() {
    std::string out;
    char buffer[32];
    bool first = true;
    for (int i = 0; i < 8; ++i) {
        const float a = static_cast<float>(i) * std::numbers::pi_v<float> * 0.25f;
        // Each tooth goes from the inner radius 7 out to 9.3 and back, and is narrower at the tip:
        // 0.17 radians either side of its middle instead of 0.33.
        const float points[4][2] = {{a - 0.33f, 7}, {a - 0.17f, 9.3f}, {a + 0.17f, 9.3f}, {a + 0.33f, 7}};
        for (const auto& p : points) {
            // The angle counts clockwise from the top, and y is subtracted because it grows
            // downwards. The first point, at -0.33 radians and radius 7, comes out as "M9.73
            // 5.38".
            const double x = 12 + p[1] * std::sin(p[0]);
            const double y = 12 - p[1] * std::cos(p[0]);
            std::snprintf(buffer, sizeof buffer, "%s%.2f %.2f ", first ? "M" : "L", x, y);
            out += buffer;
            first = false;
        }
    }
    out += "Z";
    return out;
}

// Cannot fail: it stops at the end of the text, and several commas in a row count as one
// separator.
void PathReader::SkipSeparators() {
    while (pos < text.size() && IsSeparator(text[pos])) ++pos;
}

// On failure `out` is left alone and `pos` has moved past separators only. On success `pos` stands
// right after the number.
bool PathReader::ReadNumber(float& out) {
    SkipSeparators();
    if (pos >= text.size() || !StartsNumber(text[pos])) return false;
    std::size_t start = pos;
    if (text[start] == '+') ++start;  // from_chars takes no plus sign
    double value = 0;
    const char* first = text.data() + start;
    // Conversion stops at the first character that cannot continue the number, so "3-2" reads as 3
    // and then -2, and "1.5.5" as 1.5 and then 0.5. It ignores the locale, so the decimal sign is
    // a point everywhere. A value out of range counts as a failure.
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
    if (error != std::errc() || end == first) return false;
    pos = static_cast<std::size_t>(end - text.data());
    out = static_cast<float>(value);
    return true;
}

// Each pass of the loop handles one command with one set of arguments. An empty or blank path
// succeeds with an empty list; an error drops the commands gathered so far.
std::optional<std::vector<PathCommand>> ParseIconPath(std::string_view path) {
    PathReader reader{path, 0};
    std::vector<PathCommand> out;
    // The letter in force, in its original case, which decides between relative and absolute; 0
    // until the first move.
    char command = 0;
    // The current point and the start of the current subpath; a close returns to the latter.
    float cx = 0, cy = 0, startX = 0, startY = 0;
    while (true) {
        reader.SkipSeparators();
        if (reader.pos >= path.size()) break;
        const char c = path[reader.pos];
        if (std::isalpha(static_cast<unsigned char>(c)) != 0) {
            const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (std::string_view("MLHVCQAZ").find(upper) == std::string_view::npos) return std::nullopt;
            // Without a move there is no current point to draw from.
            if (command == 0 && upper != 'M') return std::nullopt;
            command = c;
            ++reader.pos;
            // A close takes no arguments, so it is stored at once. The current point goes back to
            // the start of the subpath, where a following relative command begins.
            if (upper == 'Z') {
                out.push_back(PathCommand{PathCommand::Close, {}});
                cx = startX;
                cy = startY;
                continue;
            }
        } else if (!StartsNumber(c) || command == 0 || command == 'Z' || command == 'z') {
            // Reached by a character that starts neither a command nor a number, or by a number
            // with no command to repeat. Otherwise a bare number repeats the last command: "L1 2 3
            // 4" is two lines.
            return std::nullopt;
        }
        const bool relative = std::islower(static_cast<unsigned char>(command)) != 0;
        // Fixed before the current point moves, so every point of a relative curve is measured
        // from the start of the curve, not from the control point before it.
        const float ox = relative ? cx : 0;
        const float oy = relative ? cy : 0;
        PathCommand cmd;
        float* v = cmd.v.data();
        switch (std::toupper(static_cast<unsigned char>(command))) {
            case 'M':
            case 'L':
                if (!reader.ReadNumber(v[0]) || !reader.ReadNumber(v[1])) return std::nullopt;
                v[0] += ox;
                v[1] += oy;
                // The kind has to be settled before `command` is changed below. "m1 1 2 2" thus
                // gives a move to (1, 1) and a line to (3, 3).
                cmd.kind = std::toupper(static_cast<unsigned char>(command)) == 'M' ? PathCommand::Move : PathCommand::Line;
                if (cmd.kind == PathCommand::Move) {
                    startX = v[0];
                    startY = v[1];
                    command = relative ? 'l' : 'L';  // bare numbers after a move continue as lines
                }
                cx = v[0];
                cy = v[1];
                break;
            case 'H':
                if (!reader.ReadNumber(v[0])) return std::nullopt;
                v[0] += ox;
                // A horizontal line is stored as an ordinary Line with the current y filled in,
                // and V does the same with x, so users of the result meet neither as a kind of its
                // own.
                v[1] = cy;
                cmd.kind = PathCommand::Line;
                cx = v[0];
                break;
            case 'V':
                if (!reader.ReadNumber(v[1])) return std::nullopt;
                v[0] = cx;
                v[1] += oy;
                cmd.kind = PathCommand::Line;
                cy = v[1];
                break;
            case 'C':
                for (int i = 0; i < 6; ++i) {
                    if (!reader.ReadNumber(v[i])) return std::nullopt;
                    // Even positions are x and odd ones y, so each gets its own offset.
                    v[i] += (i % 2 == 0) ? ox : oy;
                }
                cmd.kind = PathCommand::Cubic;
                // The last pair is the end point and becomes the current point; the control points
                // are not kept for later commands.
                cx = v[4];
                cy = v[5];
                break;
            case 'Q':
                for (int i = 0; i < 4; ++i) {
                    if (!reader.ReadNumber(v[i])) return std::nullopt;
                    v[i] += (i % 2 == 0) ? ox : oy;
                }
                cmd.kind = PathCommand::Quadratic;
                cx = v[2];
                cy = v[3];
                break;
            case 'A':
                // The reads run left to right and stop at the first failure, so their order here
                // is the order of the arguments in the text.
                if (!reader.ReadNumber(v[0]) || !reader.ReadNumber(v[1]) || !reader.ReadNumber(v[2]) ||
                    !ReadFlag(reader, v[3]) || !ReadFlag(reader, v[4]) || !reader.ReadNumber(v[5]) ||
                    !reader.ReadNumber(v[6])) {
                    return std::nullopt;
                }
                // The sign of a radius carries no meaning in SVG, so it is dropped. Only the end
                // point takes the relative offset; radii, rotation and flags stay as read.
                v[0] = std::fabs(v[0]);
                v[1] = std::fabs(v[1]);
                v[5] += ox;
                v[6] += oy;
                cmd.kind = PathCommand::Arc;
                cx = v[5];
                cy = v[6];
                break;
            default: return std::nullopt;
        }
        // Reached only when all arguments were read, so the list holds no half-filled command.
        out.push_back(cmd);
    }
    return out;
}

}  // namespace velmora::ui
