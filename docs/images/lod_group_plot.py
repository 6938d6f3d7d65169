#!/usr/bin/env python3
"""Draws docs/images/lod-group-cross-fade.svg: the cross-fade value of the renderers of a
three-level LOD group against the camera distance (the group of the manual's LOD example:
levels end at 10, 20 and 40, fade bands 2, 4 and 8 wide). Plain SVG, no libraries:
    python3 docs/images/lod_group_plot.py > docs/images/lod-group-cross-fade.svg
The values follow the job's rule for a renderer of one level (lodMask with one bit), computed here
in double precision; the points the manual's example checks (5, 9, 10, 10.5) are marked."""
import math

ENDS = [10.0, 20.0, 40.0]
WIDTHS = [2.0, 4.0, 8.0]
HIDDEN, NONE = 127, 255



def pack_signed(v, negative):
    """PackFadeFraction: a negative v (fading in) packs to 0..126, v >= 0 or -0 to 128..254."""
    p = int((v + 1.0) * 127.0 + 0.5)
    if negative and v != 0.0:
        return min(p, 126)
    return max(128, min(p, 254))


def cross_fade(level_of_renderer, dist):
    """Value for a renderer that belongs to exactly one level."""
    s = dist * dist
    lowest = level_of_renderer
    level = max(lowest - 1, 0)
    bits = (1 << lowest) >> level
    while True:
        lower = 0.0 if level == 0 else ENDS[level - 1] ** 2
        if lower > s:
            return HIDDEN
        if s > ENDS[level] ** 2:
            level += 1
            bits >>= 1
            if bits == 0:
                return HIDDEN
            continue
        break
    pair = bits & 3
    if pair == 0:
        return HIDDEN
    end = ENDS[level]
    remaining = end - dist
    if not WIDTHS[level] > remaining:
        return NONE if pair == 1 else HIDDEN
    v = remaining / WIDTHS[level]
    return pack_signed(v, False) if pair == 1 else pack_signed(-v, True)


W, H = 760, 380
LEFT, RIGHT, TOP, BOTTOM = 60, 20, 46, 90
MAX_DIST = 45.0
COLOURS = ["#1f77b4", "#d62728", "#2ca02c"]


def x_of(d):
    return LEFT + (W - LEFT - RIGHT) * d / MAX_DIST


def y_of(v):
    return TOP + (H - TOP - BOTTOM) * (1.0 - v / 255.0)


out = []
out.append(f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" '
           f'font-family="DejaVu Sans, sans-serif" font-size="12">')
out.append(f'<rect width="{W}" height="{H}" fill="white"/>')
# Fade bands before each level's end.
for end, width in zip(ENDS, WIDTHS):
    out.append(f'<rect x="{x_of(end - width):.1f}" y="{TOP}" width="{x_of(end) - x_of(end - width):.1f}" '
               f'height="{H - TOP - BOTTOM}" fill="#f2e6c9"/>')
    out.append(f'<line x1="{x_of(end):.1f}" y1="{TOP}" x2="{x_of(end):.1f}" y2="{H - BOTTOM}" '
               f'stroke="#888" stroke-dasharray="4 3"/>')
    out.append(f'<text x="{x_of(end):.1f}" y="{TOP - 24}" text-anchor="middle">end {end:g}</text>')
    out.append(f'<text x="{x_of(end):.1f}" y="{TOP - 8}" text-anchor="middle" fill="#555">'
               f'levelEndsSq {end * end:g}</text>')
    out.append(f'<text x="{x_of(end - width / 2):.1f}" y="{H - BOTTOM + 30}" text-anchor="middle" '
               f'fill="#8a6d1f">width {width:g}</text>')
# Axes.
out.append(f'<line x1="{LEFT}" y1="{H - BOTTOM}" x2="{W - RIGHT}" y2="{H - BOTTOM}" stroke="black"/>')
out.append(f'<line x1="{LEFT}" y1="{TOP}" x2="{LEFT}" y2="{H - BOTTOM}" stroke="black"/>')
for d in range(0, 46, 5):
    out.append(f'<text x="{x_of(d):.1f}" y="{H - BOTTOM + 15}" text-anchor="middle">{d}</text>')
out.append(f'<text x="{(W + LEFT) / 2:.0f}" y="{H - BOTTOM + 48}" text-anchor="middle">camera distance to the '
           f'reference point (sqrt of the scaled distance squared)</text>')
for v in (0, 64, 128, 191, 255):
    out.append(f'<text x="{LEFT - 6}" y="{y_of(v) + 4:.1f}" text-anchor="end">{v}</text>')
    out.append(f'<line x1="{LEFT}" y1="{y_of(v):.1f}" x2="{W - RIGHT}" y2="{y_of(v):.1f}" stroke="#eee"/>')
# One curve per renderer; hidden stretches (127) are left out.
steps = 1800
for level, colour in enumerate(COLOURS):
    path, drawing = [], False
    for k in range(steps + 1):
        d = MAX_DIST * k / steps
        v = cross_fade(level, d)
        if v == HIDDEN:
            drawing = False
            continue
        path.append(("L" if drawing else "M") + f"{x_of(d):.1f},{y_of(v):.1f}")
        drawing = True
    out.append(f'<path d="{" ".join(path)}" fill="none" stroke="{colour}" stroke-width="2"/>')
    out.append(f'<text x="{LEFT + 230 * level}" y="{H - 12}" fill="{colour}">'
               f'renderer in level {level} (lodMask 0x{1 << level:02X})</text>')
# The distances the example checks.
for d in (5.0, 9.0, 10.0, 10.5):
    for level, colour in enumerate(COLOURS):
        v = cross_fade(level, d)
        if v != HIDDEN:
            out.append(f'<circle cx="{x_of(d):.1f}" cy="{y_of(v):.1f}" r="3.5" fill="white" stroke="{colour}" '
                       f'stroke-width="2"/>')
out.append(f'<text x="{LEFT + 6}" y="{H - BOTTOM - 8}" fill="#555">missing line: 127, hidden</text>')
out.append("</svg>")
print("\n".join(out))
