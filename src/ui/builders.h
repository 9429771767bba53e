#pragma once
// Building widget trees in code: Add<T> makes a widget, hands it to its parent and answers a plain
// pointer to it, which stays valid as long as the parent keeps the child. With a ChildLayout as
// the last argument (the parent is then a stack) the layout is stored for the new child too.
// UI thread only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ui/widget.h"

namespace velmora::ui {

// An available width at or above this means "no limit" to Measure.
inline constexpr float kUnbounded = 1e30f;

enum class Sizing : std::uint8_t { Natural = 0, Fixed = 1, Flex = 2 };
// Cross-axis placement of a stack's children.
enum class CrossAlign : std::uint8_t { Start = 0, Centre = 1, End = 2, Stretch = 3 };

// How a stack sizes one child along its main axis, and where the child sits across it.
struct ChildLayout {
    Sizing sizing = Sizing::Natural;
    float value = 0;  // the fixed size in DIPs, or the flex weight (negative weights count as 0)
    bool hasAlign = false;
    CrossAlign align = CrossAlign::Stretch;  // used only with hasAlign

    [[nodiscard]] static ChildLayout Fixed(float size) { return ChildLayout{Sizing::Fixed, size, false, CrossAlign::Stretch}; }
    [[nodiscard]] static ChildLayout Flex(float weight = 1) { return ChildLayout{Sizing::Flex, weight, false, CrossAlign::Stretch}; }
    [[nodiscard]] static ChildLayout Aligned(CrossAlign where) { return ChildLayout{Sizing::Natural, 0, true, where}; }
    [[nodiscard]] ChildLayout With(CrossAlign where) const { return ChildLayout{sizing, value, true, where}; }
    friend bool operator==(const ChildLayout&, const ChildLayout&) = default;
};

namespace detail {

template <class T, class Tuple, std::size_t... I>
std::unique_ptr<T> MakeFromTuple(Tuple&& args, std::index_sequence<I...>) {
    return std::make_unique<T>(std::get<I>(std::forward<Tuple>(args))...);
}

template <class... Args>
struct EndsWithLayout : std::false_type {};
template <class Last>
struct EndsWithLayout<Last> : std::is_same<std::remove_cvref_t<Last>, ChildLayout> {};
template <class First, class Second, class... Rest>
struct EndsWithLayout<First, Second, Rest...> : EndsWithLayout<Second, Rest...> {};

}  // namespace detail

// Constructs a T from the arguments and appends it to `parent` (a layout pass is requested).
// A trailing ChildLayout is not passed to T: it is stored in the parent stack for the child.
// A null parent owns nothing: the widget is not made and the answer is null.
template <class T, class Parent, class... Args>
T* Add(Parent* parent, Args&&... args) {
    static_assert(std::is_base_of_v<Widget, Parent>, "the parent is a widget");
    if (parent == nullptr) return nullptr;
    if constexpr (detail::EndsWithLayout<Args...>::value) {
        auto all = std::forward_as_tuple(std::forward<Args>(args)...);
        const ChildLayout layout = std::get<sizeof...(Args) - 1>(all);
        std::unique_ptr<T> made =
            detail::MakeFromTuple<T>(std::move(all), std::make_index_sequence<sizeof...(Args) - 1>{});
        T* child = made.get();
        parent->AddChild(std::move(made));
        parent->SetChildLayout(child, layout);
        return child;
    } else {
        std::unique_ptr<T> made = std::make_unique<T>(std::forward<Args>(args)...);
        T* child = made.get();
        parent->AddChild(std::move(made));
        return child;
    }
}

}  // namespace velmora::ui
