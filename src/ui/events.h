#pragma once
// Input records that the window hands to widgets, and the pointer shapes a widget may ask for.
#include <cstdint>

#include "ui/geometry.h"

namespace velmora::ui {

enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

struct MouseEvent {
    PointF pos;                               // window DIPs
    MouseButton button = MouseButton::Left;   // Left for moves
    bool ctrl = false;
    bool shift = false;
};

struct KeyEvent {
    int key = 0;  // a Windows virtual-key code
    bool ctrl = false;
    bool shift = false;
    bool alt = false;  // the window handles plain key-downs only, so always false
};

// Virtual-key codes the toolkit itself reacts to (the values of the Windows VK_ constants).
namespace keys {
inline constexpr int Tab = 0x09;
inline constexpr int Enter = 0x0D;
inline constexpr int Escape = 0x1B;
inline constexpr int PageUp = 0x21;
inline constexpr int Down = 0x28;
}  // namespace keys

// A widget's pointer preference. Portable widgets name a shape; the window's backend maps it
// to a system cursor, so no widget needs an OS handle.
enum class CursorKind : std::uint8_t { None = 0, Arrow, IBeam, Hand, SizeWE, SizeNS, Wait };

}  // namespace velmora::ui
