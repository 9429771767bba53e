#pragma once
// The built-in vector icons: each is a few path texts in a 24 x 24 box, in a subset of the SVG
// path syntax, stroked or filled. The backend turns them into geometry once per icon and draws
// them at any size and colour.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::ui {

enum class IconId : std::uint16_t {
    None = 0, Home, Broom, SpeechBubble, FileArrow, Rocket, Settings, Minimize, Maximize, Restore, Close, Check,
    Dash, ChevronRight, ChevronDown, ChevronUp, ChevronLeft, Folder, FolderOpen, Search, Refresh, Play, Stop,
    Delete, Sync, Drive, Clock, InfoCircle, WarningTriangle, ErrorCircle, CheckCircle, ShieldCheck, Lock,
    OpenExternal, More, Sort, Filter, Globe, Palette, Document, Image, Video, Archive, Package, File, Database,
    Layers, PieChart, Wrench, Disc, Hex, Undo, Pause, Eye, Usb, SdCard,
};
inline constexpr std::uint16_t kLastIconId = 55;

struct IconPath {
    std::string path;
    bool filled = false;
};

struct IconShape {
    std::vector<IconPath> parts;  // drawn in order, stroked parts first
    float strokeWidth = 1.6f;     // in units of the 24-unit box
};

// The shape of an id; ids 0 and above 55 answer a shape without parts.
[[nodiscard]] const IconShape& IconGlyph(IconId id);

[[nodiscard]] std::string RoundedRectPath(float x, float y, float w, float h, float r);
[[nodiscard]] std::string CirclePath(float cx, float cy, float r);
[[nodiscard]] std::string GearPath();

// One command of a parsed path, every coordinate absolute; unused values are 0.
struct PathCommand {
    enum Kind : int { Move = 0, Line = 1, Cubic = 2, Quadratic = 3, Arc = 4, Close = 5 };
    int kind = Move;
    std::array<float, 7> v{};  // arc: rx, ry, rotation, large-arc, sweep, x, y
};

// A cursor over a path text.
struct PathReader {
    std::string_view text;
    std::size_t pos = 0;
    // Skips blanks (C-locale white space) and commas.
    void SkipSeparators();
    // False at the end, before a character that cannot start a number, or when nothing converts.
    bool ReadNumber(float& out);
};

// All or nothing: none for a path that breaks the syntax (unknown letter, a drawing command or a
// number before the first move, a number after a close, a missing argument).
[[nodiscard]] std::optional<std::vector<PathCommand>> ParseIconPath(std::string_view path);

}  // namespace velmora::ui
