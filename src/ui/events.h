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

// Virtual-key codes that widgets react to (the values of the Windows VK_ constants).
namespace keys {
inline constexpr int Backspace = 0x08;
inline constexpr int Tab = 0x09;
inline constexpr int Enter = 0x0D;
inline constexpr int Shift = 0x10;
inline constexpr int Control = 0x11;
inline constexpr int Alt = 0x12;
inline constexpr int Escape = 0x1B;
inline constexpr int Space = 0x20;
inline constexpr int PageUp = 0x21;
inline constexpr int PageDown = 0x22;
inline constexpr int End = 0x23;
inline constexpr int Home = 0x24;
inline constexpr int Left = 0x25;
inline constexpr int Up = 0x26;
inline constexpr int Right = 0x27;
inline constexpr int Down = 0x28;
inline constexpr int Insert = 0x2D;
inline constexpr int Delete = 0x2E;
inline constexpr int Apps = 0x5D;  // the context-menu key
inline constexpr int F1 = 0x70;
inline constexpr int F2 = 0x71;
inline constexpr int F3 = 0x72;
inline constexpr int F4 = 0x73;
inline constexpr int F5 = 0x74;
inline constexpr int F6 = 0x75;
inline constexpr int F10 = 0x79;
inline constexpr int F12 = 0x7B;
// Letters and digits are their upper-case ASCII codes ('A' is 0x41, '0' is 0x30).
[[nodiscard]] constexpr int Letter(char upper) { return static_cast<unsigned char>(upper); }
[[nodiscard]] constexpr int Digit(int digit) { return 0x30 + digit; }
}  // namespace keys

// A widget's pointer preference. Portable widgets name a shape; the window's backend maps it
// to a system cursor, so no widget needs an OS handle.
enum class CursorKind : std::uint8_t { None = 0, Arrow, IBeam, Hand, SizeWE, SizeNS, Wait };

}  // namespace velmora::ui
