#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Draws render and launch time against document size from bench/e2e.py's results.

Writes an SVG with nothing but the standard library and converts it to PNG with ImageMagick's
`convert` (Debian package imagemagick), so no plotting library is needed.
  plot_scaling.py RESULTS_JSON OUTPUT_PNG
"""
import json
import subprocess
import sys
import tempfile

SERIES = [  # (label, colour, value from the results of one document)
    ("renderer alone", "#1f77b4", lambda r, d: r["render"][d]["render_ms"]),
    ("launch to first frame", "#d62728", lambda r, d: r["launch"][d]["first_frame_ms"]),
    ("launch until the CPU is quiet", "#7f7f7f", lambda r, d: r["launch"][d]["quiet_ms"]),
]
DOCS = ["100KB", "1MB", "5MB"]
W, H = 800, 500
LEFT, RIGHT, TOP, BOTTOM = 80, 260, 40, 60


def nice_ceiling(value):
    step = 10 ** (len(str(int(value))) - 1)
    return (int(value / step) + 1) * step


def svg(results):
    sizes = [results["documents"][d] / (1024 * 1024) for d in DOCS]
    values = [[f(results, d) / 1000.0 for d in DOCS] for _, _, f in SERIES]
    x_max = nice_ceiling(max(sizes))
    y_max = nice_ceiling(max(max(v) for v in values) * 1000) / 1000.0
    plot_w, plot_h = W - LEFT - RIGHT, H - TOP - BOTTOM

    def px(x):
        return LEFT + x / x_max * plot_w

    def py(y):
        return TOP + plot_h - y / y_max * plot_h

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" '
           'font-family="sans-serif" font-size="13">',
           f'<rect width="{W}" height="{H}" fill="white"/>',
           f'<text x="{LEFT}" y="24" font-size="15">Orvane: time against document size '
           '(medians, Xvfb)</text>']
    for i in range(6):
        y = y_max * i / 5
        out.append(f'<line x1="{LEFT}" y1="{py(y):.1f}" x2="{LEFT + plot_w}" y2="{py(y):.1f}" '
                   'stroke="#ddd"/>')
        out.append(f'<text x="{LEFT - 8}" y="{py(y) + 4:.1f}" text-anchor="end">{y:.1f}</text>')
    for i in range(6):
        x = x_max * i / 5
        out.append(f'<text x="{px(x):.1f}" y="{TOP + plot_h + 20}" '
                   f'text-anchor="middle">{x:g}</text>')
    out.append(f'<rect x="{LEFT}" y="{TOP}" width="{plot_w}" height="{plot_h}" fill="none" '
               'stroke="black"/>')
    out.append(f'<text x="{LEFT + plot_w / 2}" y="{H - 15}" text-anchor="middle">'
               'document size (MB)</text>')
    out.append(f'<text x="20" y="{TOP + plot_h / 2}" text-anchor="middle" '
               f'transform="rotate(-90 20 {TOP + plot_h / 2})">seconds</text>')
    for n, ((label, colour, _), ys) in enumerate(zip(SERIES, values)):
        points = " ".join(f"{px(x):.1f},{py(y):.1f}" for x, y in zip(sizes, ys))
        out.append(f'<polyline points="{points}" fill="none" stroke="{colour}" '
                   'stroke-width="2"/>')
        for x, y in zip(sizes, ys):
            out.append(f'<circle cx="{px(x):.1f}" cy="{py(y):.1f}" r="4" fill="{colour}"/>')
        ly = TOP + 20 + n * 22
        out.append(f'<line x1="{W - RIGHT + 15}" y1="{ly}" x2="{W - RIGHT + 40}" y2="{ly}" '
                   f'stroke="{colour}" stroke-width="2"/>')
        out.append(f'<text x="{W - RIGHT + 46}" y="{ly + 4}">{label}</text>')
    out.append("</svg>")
    return "\n".join(out)


def main():
    with open(sys.argv[1]) as f:
        results = json.load(f)
    with tempfile.NamedTemporaryFile("w", suffix=".svg") as f:
        f.write(svg(results))
        f.flush()
        subprocess.run(["convert", f.name, sys.argv[2]], check=True)


if __name__ == "__main__":
    main()
