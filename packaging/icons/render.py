#!/usr/bin/env python3
"""Renders kevo-proxy.svg's three shapes to the PNG sizes of the hicolor theme.

The icon is a rounded square, a chevron and a bar; this draws exactly those
(4x4 samples a pixel), so the PNGs need no SVG renderer to rebuild:
    python3 packaging/icons/render.py packaging/icons
"""
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
BACKGROUND = (0x0B, 0x72, 0x85)
CHEVRON = [(60, 64), (108, 64), (172, 128), (108, 192), (60, 192), (124, 128)]
BAR = (180, 64, 204, 192)


def in_rounded_square(x, y):
    lo, hi, r = 16.0, 240.0, 48.0
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_polygon(x, y, pts):
    inside = False
    j = len(pts) - 1
    for i, (xi, yi) in enumerate(pts):
        xj, yj = pts[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def colour_at(x, y):
    """RGBA of one sample in the 256-unit view box."""
    if not in_rounded_square(x, y):
        return (0, 0, 0, 0)
    x0, y0, x1, y1 = BAR
    if in_polygon(x, y, CHEVRON) or (x0 <= x <= x1 and y0 <= y <= y1):
        return (255, 255, 255, 255)
    return BACKGROUND + (255,)


def render(size):
    n = 4
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) * 256 / size
                    y = (py + (sy + 0.5) / n) * 256 / size
                    r, g, b, a = colour_at(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / (n * n)
            if acc[3]:
                row += bytes(round(c / acc[3]) for c in acc[:3])
            else:
                row += b"\0\0\0"
            row.append(round(alpha))
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    for s in SIZES:
        with open(f"{out}/kevo-proxy-{s}.png", "wb") as f:
            f.write(render(s))
