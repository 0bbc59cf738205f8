#!/usr/bin/env python3
"""Draws the application icon, res/app-icon.png: 256x256 RGBA, in the dashboard's dark theme.

A bridge (blue arch and deck) spans between two green end posts, the point-of-sale side and the register
side, over a rounded square with transparent corners. Every pixel is the average of 4x4 samples, so the
edges are smooth without any image library. Run by hand after changing the artwork; the PNG is committed.

    python3 res/make-icon.py [output.png]
"""
import math
import os
import struct
import sys
import zlib

SIZE = 256
SAMPLES = 4  # per axis

BG_TOP = (0x1A, 0x1D, 0x27)
BG_BOTTOM = (0x0F, 0x11, 0x17)
BORDER = (0x2D, 0x33, 0x48)
BLUE = (0x4C, 0x9A, 0xFF)
GREEN = (0x4A, 0xDE, 0x80)
PANEL = (0x23, 0x27, 0x33)


def rounded_rect(x, y, x0, y0, x1, y1, r):
    """True when (x, y) lies inside the rectangle [x0, x1] x [y0, y1] with corners rounded by r."""
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


# The arch: the upper half of a ring centred on the deck.
ARCH_CX, ARCH_CY = 128.0, 150.0
ARCH_OUTER, ARCH_INNER = 86.0, 70.0
DECK_Y0, DECK_Y1 = 146.0, 162.0
HANGERS = (84.0, 106.0, 128.0, 150.0, 172.0)


def colour_at(x, y):
    """The colour (r, g, b, a) of one sample; a is 0 or 1."""
    if not rounded_rect(x, y, 4, 4, 252, 252, 52):
        return None
    if not rounded_rect(x, y, 12, 12, 244, 244, 44):
        return BORDER
    t = (y - 12) / 232.0
    colour = tuple(a + (b - a) * t for a, b in zip(BG_TOP, BG_BOTTOM))

    # The register's paper receipt under the deck, a quiet panel with two lines of print.
    if rounded_rect(x, y, 92, 178, 164, 224, 8):
        colour = PANEL
        if (104 <= x <= 152 and 190 <= y <= 196) or (104 <= x <= 136 and 205 <= y <= 211):
            colour = BORDER

    d = math.hypot(x - ARCH_CX, y - ARCH_CY)
    if y <= ARCH_CY and ARCH_INNER <= d <= ARCH_OUTER:
        colour = BLUE
    # Hangers from the arch down to the deck.
    if y <= ARCH_CY and d < ARCH_INNER:
        for hx in HANGERS:
            if abs(x - hx) <= 3.0:
                colour = BLUE
    if 32 <= x <= 224 and DECK_Y0 <= y <= DECK_Y1:
        colour = BLUE
    # The two end posts, green: both sides connected.
    for px in (40.0, 216.0):
        if rounded_rect(x, y, px - 10, 126, px + 10, 190, 6):
            colour = GREEN
    return colour


def render():
    rows = []
    step = 1.0 / SAMPLES
    offsets = [(i + 0.5) * step for i in range(SAMPLES)]
    count = SAMPLES * SAMPLES
    for py in range(SIZE):
        row = bytearray([0])  # filter type None
        for px in range(SIZE):
            r = g = b = a = 0.0
            for oy in offsets:
                for ox in offsets:
                    c = colour_at(px + ox, py + oy)
                    if c is not None:
                        # Colour averaged over the covered samples only, coverage into alpha: the
                        # transparent samples do not darken the edge.
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1.0
            if a == 0:
                row += b"\0\0\0\0"
            else:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / count)))
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(pixels):
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8 bits, RGBA, deflate, no interlace
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(pixels, 9)) +
            chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "app-icon.png")
    with open(out, "wb") as f:
        f.write(png(render()))
    print(out)


if __name__ == "__main__":
    main()
