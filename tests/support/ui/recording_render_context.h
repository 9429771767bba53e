#pragma once
// A RenderContext that records every call, so tests can check what a widget or window painted:
// which rectangle in which colour slot, which text where, and how clips and layers nest.
#include <functional>
#include <string>
#include <vector>

#include "ui/render_context.h"

namespace velmora::test {

struct DrawCall {
    enum class Op { FillRect, StrokeRect, FillEllipse, StrokeEllipse, Line, Arc, Text, Icon, PushClip, PopClip,
                    PushOpacity, PopOpacity };
    Op op = Op::FillRect;
    ui::RectF rect;          // rectangles, text and icon boxes, clips
    ui::ColorF color;
    float width = 0;         // stroke width
    float radius = 0;        // corner radius, or the ellipse's x radius
    ui::PointF from;         // line start, ellipse or arc centre
    ui::PointF to;           // line end; arc (start, sweep)
    std::wstring text;
    ui::TextSpec spec;
    ui::IconId icon = ui::IconId::None;
    float opacity = 1;
    int depth = 0;           // clips and layers open when the call was made
    int batch = 0;           // the calls of one FillRects/StrokeRects/Icons share a number (> 0)
};

class RecordingRenderContext final : public ui::RenderContext {
public:
    explicit RecordingRenderContext(float dpi = 96) : dpi_(dpi) {}

    void* NativeTarget() override { return nullptr; }
    [[nodiscard]] float Dpi() const override { return dpi_; }
    void FillRect(const ui::RectF& rect, const ui::ColorF& color, float radius) override;
    void StrokeRect(const ui::RectF& rect, const ui::ColorF& color, float width, float radius) override;
    void FillEllipse(ui::PointF centre, float rx, float ry, const ui::ColorF& color) override;
    void StrokeEllipse(ui::PointF centre, float rx, float ry, const ui::ColorF& color, float width) override;
    void Line(ui::PointF from, ui::PointF to, const ui::ColorF& color, float width) override;
    void Arc(ui::PointF centre, float radius, float start, float sweep, const ui::ColorF& color, float width) override;
    void Text(std::wstring_view text, const ui::RectF& rect, const ui::TextSpec& spec, const ui::ColorF& color) override;
    void Icon(ui::IconId id, const ui::RectF& rect, const ui::ColorF& color) override;
    // A batch is recorded as its single calls, each carrying the batch's number.
    void FillRects(std::span<const ui::RectF> rects, const ui::ColorF& color, float radius) override;
    void StrokeRects(std::span<const ui::RectF> rects, const ui::ColorF& color, float width, float radius) override;
    void Icons(ui::IconId id, std::span<const ui::RectF> rects, const ui::ColorF& color) override;
    void PushClip(const ui::RectF& rect) override;
    void PopClip() override;
    void PushOpacity(float opacity) override;
    void PopOpacity() override;

    [[nodiscard]] const std::vector<DrawCall>& Calls() const { return calls_; }
    [[nodiscard]] std::vector<DrawCall> Find(DrawCall::Op op) const;
    [[nodiscard]] std::vector<DrawCall> Find(const std::function<bool(const DrawCall&)>& match) const;
    // The calls between a PushOpacity and its PopOpacity carry that layer's opacity.
    [[nodiscard]] int OpenStates() const { return static_cast<int>(stack_.size()); }
    void Clear() { calls_.clear(); }

private:
    DrawCall& Add(DrawCall::Op op);

    // Tags the calls added since `from` with a new batch number.
    void TagBatch(std::size_t from);

    float dpi_;
    int batches_ = 0;
    std::vector<DrawCall> calls_;
    std::vector<char> stack_;  // 'c' clip, 'o' opacity
    std::vector<float> opacities_;
};

}  // namespace velmora::test
