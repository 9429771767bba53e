/*
 * Appends one DrawCall per drawing or state call to a list that tests read back in order. Each
 * method gets its record from Add, which fills in the nesting depth and the combined opacity, and
 * then sets the fields its operation uses. One stack holds open clips and opacity layers together,
 * so a pop counts only when it matches the latest open push.
 */
#include "support/ui/recording_render_context.h"

namespace velmora::test {

// The opacity is the product of the open layers: 0.5 inside 0.5 records 0.25. The returned
// reference holds only until the next Add, which may move the vector's contents.
DrawCall& RecordingRenderContext::Add(DrawCall::Op op) {
    DrawCall call;
    call.op = op;
    call.depth = static_cast<int>(stack_.size());
    call.opacity = 1;
    for (float o : opacities_) call.opacity *= o;
    calls_.push_back(call);
    return calls_.back();
}

void RecordingRenderContext::FillRect(const ui::RectF& rect, const ui::ColorF& color, float radius) {
    DrawCall& c = Add(DrawCall::Op::FillRect);
    c.rect = rect;
    c.color = color;
    c.radius = radius;
}

// Works by index because the list may have been moved while the batch was recorded. A batch that
// added no calls still uses up a number.
void RecordingRenderContext::TagBatch(std::size_t from) {
    ++batches_;
    for (std::size_t i = from; i < calls_.size(); ++i) calls_[i].batch = batches_;
}

void RecordingRenderContext::FillRects(std::span<const ui::RectF> rects, const ui::ColorF& color, float radius) {
    const std::size_t from = calls_.size();
    RenderContext::FillRects(rects, color, radius);
    TagBatch(from);
}

void RecordingRenderContext::StrokeRects(std::span<const ui::RectF> rects, const ui::ColorF& color, float width,
                                         float radius) {
    const std::size_t from = calls_.size();
    RenderContext::StrokeRects(rects, color, width, radius);
    TagBatch(from);
}

void RecordingRenderContext::Icons(ui::IconId id, std::span<const ui::RectF> rects, const ui::ColorF& color) {
    const std::size_t from = calls_.size();
    RenderContext::Icons(id, rects, color);
    TagBatch(from);
}

void RecordingRenderContext::StrokeRect(const ui::RectF& rect, const ui::ColorF& color, float width, float radius) {
    DrawCall& c = Add(DrawCall::Op::StrokeRect);
    c.rect = rect;
    c.color = color;
    c.width = width;
    c.radius = radius;
}

void RecordingRenderContext::FillEllipse(ui::PointF centre, float rx, float ry, const ui::ColorF& color) {
    DrawCall& c = Add(DrawCall::Op::FillEllipse);
    c.from = centre;
    c.radius = rx;
    c.width = ry;
    c.color = color;
}

// The stroke takes the width field here, so the y radius goes into the rectangle's width;
// FillEllipse keeps it in width.
void RecordingRenderContext::StrokeEllipse(ui::PointF centre, float rx, float ry, const ui::ColorF& color, float width) {
    DrawCall& c = Add(DrawCall::Op::StrokeEllipse);
    c.from = centre;
    c.radius = rx;
    c.rect = ui::RectF{0, 0, ry, 0};
    c.color = color;
    c.width = width;
}

void RecordingRenderContext::Line(ui::PointF from, ui::PointF to, const ui::ColorF& color, float width) {
    DrawCall& c = Add(DrawCall::Op::Line);
    c.from = from;
    c.to = to;
    c.color = color;
    c.width = width;
}

void RecordingRenderContext::Arc(ui::PointF centre, float radius, float start, float sweep, const ui::ColorF& color,
                                 float width) {
    DrawCall& c = Add(DrawCall::Op::Arc);
    c.from = centre;
    c.radius = radius;
    c.to = ui::PointF{start, sweep};
    c.color = color;
    c.width = width;
}

void RecordingRenderContext::Text(std::wstring_view text, const ui::RectF& rect, const ui::TextSpec& spec,
                                  const ui::ColorF& color) {
    DrawCall& c = Add(DrawCall::Op::Text);
    // A copy, since the view may not outlive the call.
    c.text = std::wstring(text);
    c.rect = rect;
    c.spec = spec;
    c.color = color;
}

void RecordingRenderContext::Icon(ui::IconId id, const ui::RectF& rect, const ui::ColorF& color) {
    DrawCall& c = Add(DrawCall::Op::Icon);
    c.icon = id;
    c.rect = rect;
    c.color = color;
}

void RecordingRenderContext::PushClip(const ui::RectF& rect) {
    // Recorded before the stack grows, and PopClip after it shrinks, so both ends carry the same
    // depth: an outermost clip has 0, its content 1.
    Add(DrawCall::Op::PushClip).rect = rect;
    stack_.push_back('c');
}

void RecordingRenderContext::PopClip() {
    // A pop out of order is neither recorded nor applied: after PushClip, PushOpacity, PopClip,
    // OpenStates still answers 2.
    if (stack_.empty() || stack_.back() != 'c') return;
    stack_.pop_back();
    Add(DrawCall::Op::PopClip);
}

void RecordingRenderContext::PushOpacity(float opacity) {
    // Replaces the product from Add with this layer's own opacity.
    Add(DrawCall::Op::PushOpacity).opacity = opacity;
    stack_.push_back('o');
    opacities_.push_back(opacity);
}

void RecordingRenderContext::PopOpacity() {
    if (stack_.empty() || stack_.back() != 'o') return;
    stack_.pop_back();
    // Each 'o' was pushed together with an opacity, so there is one to remove.
    opacities_.pop_back();
    Add(DrawCall::Op::PopOpacity);
}

std::vector<DrawCall> RecordingRenderContext::Find(DrawCall::Op op) const {
    return Find([op](const DrawCall& c) { return c.op == op; });
}

// The matches are copies in call order, so they stay usable after Clear.
std::vector<DrawCall> RecordingRenderContext::Find(const std::function<bool(const DrawCall&)>& match) const {
    std::vector<DrawCall> out;
    for (const DrawCall& c : calls_) {
        if (match(c)) out.push_back(c);
    }
    return out;
}

}  // namespace velmora::test
