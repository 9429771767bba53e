// A render context that passes every drawing call on to another one, keeping no retained surfaces
// of its own: the base of the references that draw a frame the way it was drawn before (every
// row directly, or one shape per call), so each overrides only what it changes.
#pragma once

#include "ui/render_context.h"

namespace velmora::test {

class ForwardingRenderContext : public ui::RenderContext {
public:
    explicit ForwardingRenderContext(ui::RenderContext& inner) : inner_(inner) {}
    void* NativeTarget() override { return inner_.NativeTarget(); }
    [[nodiscard]] float Dpi() const override { return inner_.Dpi(); }
    void FillRect(const ui::RectF& r, const ui::ColorF& c, float radius) override { inner_.FillRect(r, c, radius); }
    void StrokeRect(const ui::RectF& r, const ui::ColorF& c, float w, float radius) override {
        inner_.StrokeRect(r, c, w, radius);
    }
    void FillEllipse(ui::PointF p, float rx, float ry, const ui::ColorF& c) override { inner_.FillEllipse(p, rx, ry, c); }
    void StrokeEllipse(ui::PointF p, float rx, float ry, const ui::ColorF& c, float w) override {
        inner_.StrokeEllipse(p, rx, ry, c, w);
    }
    void Line(ui::PointF a, ui::PointF b, const ui::ColorF& c, float w) override { inner_.Line(a, b, c, w); }
    void Arc(ui::PointF p, float r, float start, float sweep, const ui::ColorF& c, float w) override {
        inner_.Arc(p, r, start, sweep, c, w);
    }
    void Text(std::wstring_view t, const ui::RectF& r, const ui::TextSpec& s, const ui::ColorF& c) override {
        inner_.Text(t, r, s, c);
    }
    void Icon(ui::IconId id, const ui::RectF& r, const ui::ColorF& c) override { inner_.Icon(id, r, c); }
    void FillRects(std::span<const ui::RectF> r, const ui::ColorF& c, float radius) override {
        inner_.FillRects(r, c, radius);
    }
    void StrokeRects(std::span<const ui::RectF> r, const ui::ColorF& c, float w, float radius) override {
        inner_.StrokeRects(r, c, w, radius);
    }
    void Icons(ui::IconId id, std::span<const ui::RectF> r, const ui::ColorF& c) override { inner_.Icons(id, r, c); }
    void PushClip(const ui::RectF& r) override { inner_.PushClip(r); }
    void PopClip() override { inner_.PopClip(); }
    void PushOpacity(float o) override { inner_.PushOpacity(o); }
    void PopOpacity() override { inner_.PopOpacity(); }

private:
    ui::RenderContext& inner_;
};

}  // namespace velmora::test
