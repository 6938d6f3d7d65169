// The chart of visible instances per frame: one bar per view and frame, on a round scale.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "palette.h"
#include "pictures.h"

namespace cullkit_demo {

using namespace palette;

namespace {

// A round number at or above `value`: 1, 2 or 5 times a power of ten.
int64_t RoundUp(int64_t value) {
    int64_t step = 1;
    while (true) {
        for (int64_t m : {1, 2, 5})
            if (m * step >= value) return m * step;
        step *= 10;
    }
}

std::string Short(int64_t value) {
    char text[32];
    if (value >= 1000000 && value % 100000 == 0)
        std::snprintf(text, sizeof text, "%.1fM", static_cast<double>(value) / 1e6);
    else if (value >= 1000 && value % 1000 == 0)
        std::snprintf(text, sizeof text, "%lldk", static_cast<long long>(value / 1000));
    else
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    std::string s = text;
    if (s.size() > 3 && s.compare(s.size() - 3, 3, ".0M") == 0) s.erase(s.size() - 3, 2);
    return s;
}

}  // namespace

Canvas DrawChart(const std::vector<FrameReport>& frames) {
    constexpr int kWidth = 720, kHeight = 360;
    constexpr int s = 2;
    constexpr int kLeft = 84, kRight = 20, kTop = 80, kBottom = 56;
    Canvas canvas(kWidth, kHeight, kStreets);

    std::vector<std::string> views;
    int64_t most = 1;
    for (const FrameReport& frame : frames)
        for (const ViewFrame& v : frame.views) {
            if (std::find(views.begin(), views.end(), v.view) == views.end()) views.push_back(v.view);
            most = std::max(most, v.outputs.visible);
        }
    const Color colors[] = {kVisible, kCascades[3], kCrossFade, kCascades[0]};

    canvas.Text(12, 12, "visible instances per frame", kText, s);
    int x = 12;
    for (size_t v = 0; v < views.size(); ++v) {
        canvas.FillRect(static_cast<float>(x), 34.0f, static_cast<float>(x + 14), 48.0f, colors[v % 4]);
        x = canvas.Text(x + 20, 36, views[v] == "light" ? "sun (all cascades)" : views[v], kDimText, s) + 20;
    }

    const int64_t top = RoundUp(most);
    const float plotW = static_cast<float>(kWidth - kLeft - kRight), plotH = static_cast<float>(kHeight - kTop - kBottom);
    const auto yOf = [&](int64_t value) {
        return static_cast<float>(kTop) + plotH * (1.0f - static_cast<float>(value) / static_cast<float>(top));
    };
    constexpr int kTicks = 4;
    for (int k = 0; k <= kTicks; ++k) {
        const int64_t value = top * k / kTicks;
        const float y = yOf(value);
        canvas.Line(static_cast<float>(kLeft), y, static_cast<float>(kWidth - kRight), y, kGrid, 1.0f);
        const std::string label = Short(value);
        canvas.Text(kLeft - 8 - Canvas::TextWidth(label, s), static_cast<int>(y) - 7, label, kDimText, s);
    }

    const size_t n = frames.size();
    const float slot = n > 0 ? plotW / static_cast<float>(n) : plotW;
    const float groupWidth = slot * 0.75f;
    const float barWidth = views.empty() ? groupWidth : groupWidth / static_cast<float>(views.size());
    const int labelEvery = std::max<int>(1, static_cast<int>(std::ceil(static_cast<float>(n) * 30.0f / plotW)));
    for (size_t f = 0; f < n; ++f) {
        const float x0 = static_cast<float>(kLeft) + slot * static_cast<float>(f) + 0.5f * (slot - groupWidth);
        for (const ViewFrame& v : frames[f].views) {
            const size_t index = static_cast<size_t>(std::find(views.begin(), views.end(), v.view) - views.begin());
            const float bx = x0 + barWidth * static_cast<float>(index);
            canvas.FillRect(bx, yOf(v.outputs.visible), bx + std::max(1.0f, barWidth - 2.0f),
                            static_cast<float>(kHeight - kBottom), colors[index % 4]);
        }
        if (static_cast<int>(f) % labelEvery == 0) {
            const std::string label = std::to_string(frames[f].frame + 1);
            canvas.Text(static_cast<int>(x0 + 0.5f * groupWidth) - Canvas::TextWidth(label, s) / 2, kHeight - kBottom + 10,
                        label, kDimText, s);
        }
    }
    canvas.Line(static_cast<float>(kLeft), static_cast<float>(kHeight - kBottom), static_cast<float>(kWidth - kRight),
                static_cast<float>(kHeight - kBottom), kDimText, 1.0f);
    canvas.Text(kLeft + static_cast<int>(plotW) / 2 - Canvas::TextWidth("frame", s) / 2, kHeight - 20, "frame",
                kDimText, s);
    return canvas;
}

}  // namespace cullkit_demo
