#!/usr/bin/env python3
"""Draws the wizard's banner, bitmap 116: a dark blue strip of 150 x 366
pixels, 24 bits per pixel, with a small logo near its foot (a ring with a key
inside and a short rule under it). Pure green (0, 255, 0), the image list's
mask colour, never appears. Writes 116.bmp into the folder given (default:
this script's folder)."""
import math
import os
import struct
import sys

W, H = 150, 366
FIELD = (0, 51, 102)
LIGHT = (102, 153, 204)
PALE = (204, 221, 238)
WHITE = (255, 255, 255)
GOLD = (230, 190, 60)


def blend(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    px = [[FIELD] * W for _ in range(H)]

    def put(x, y, c, t=1.0):
        if 0 <= x < W and 0 <= y < H:
            px[y][x] = blend(px[y][x], c, t)

    # A ring, anti-aliased, centred near the foot.
    cx, cy, r_out, r_in = 75, 312, 26, 22
    for y in range(cy - r_out - 2, cy + r_out + 3):
        for x in range(cx - r_out - 2, cx + r_out + 3):
            d = math.hypot(x - cx, y - cy)
            cover = max(0.0, min(1.0, r_out + 0.5 - d)) * max(0.0, min(1.0, d - (r_in - 0.5)))
            if cover > 0:
                put(x, y, LIGHT, cover)

    # A key inside the ring: a round bow, a shaft and two bits.
    bx, by, br = 63, 312, 7
    for y in range(by - br - 1, by + br + 2):
        for x in range(bx - br - 1, bx + br + 2):
            d = math.hypot(x - bx, y - by)
            cover = max(0.0, min(1.0, br + 0.5 - d)) * max(0.0, min(1.0, d - 2.5))
            if cover > 0:
                put(x, y, GOLD, cover)
    for x in range(bx + br, 92):
        for y in (by - 1, by, by + 1):
            put(x, y, GOLD)
    for x0 in (82, 88):
        for x in range(x0, x0 + 3):
            for y in range(by + 2, by + 8):
                put(x, y, GOLD)

    # A short rule under the ring.
    for x in range(45, 106):
        put(x, 346, PALE, 0.8)
        put(x, 347, PALE, 0.4)

    rows = []
    pad = (4 - (W * 3) % 4) % 4
    for y in range(H - 1, -1, -1):
        row = bytearray()
        for (r, g, b) in px[y]:
            assert (r, g, b) != (0, 255, 0)
            row += bytes((b, g, r))
        row += b"\0" * pad
        rows.append(bytes(row))
    data = b"".join(rows)
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, W, H, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(os.path.join(out, "116.bmp"), "wb") as f:
        f.write(header + info + data)


if __name__ == "__main__":
    main()
