#!/usr/bin/env python3
"""Draws the five pictures of the choice page as 16-colour bitmaps (4 bits per
pixel, the standard 16-colour palette) on a pure red background, which the
page leaves out when it draws them.  Writes 119, 120, 122, 124 and 111.bmp
into the folder given (default: this script's folder)."""
import os
import struct
import sys

PALETTE = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
           (0, 128, 128), (128, 128, 128), (192, 192, 192), (255, 0, 0), (0, 255, 0),
           (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
BLACK, MAROON, GREEN, OLIVE, NAVY, PURPLE, TEAL, GRAY, SILVER, RED, LIME, YELLOW, BLUE, \
    FUCHSIA, AQUA, WHITE = range(16)


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [[RED] * w for _ in range(h)]

    def set(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y][x] = c

    def rect(self, x0, y0, x1, y1, c):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.set(x, y, c)

    def frame(self, x0, y0, x1, y1, c):
        for x in range(x0, x1 + 1):
            self.set(x, y0, c)
            self.set(x, y1, c)
        for y in range(y0, y1 + 1):
            self.set(x0, y, c)
            self.set(x1, y, c)

    def hline(self, x0, x1, y, c):
        for x in range(x0, x1 + 1):
            self.set(x, y, c)

    def disc(self, cx, cy, r, c):
        for y in range(cy - r, cy + r + 1):
            for x in range(cx - r, cx + r + 1):
                if (x - cx) ** 2 + (y - cy) ** 2 <= r * r + r // 2:
                    self.set(x, y, c)

    def line(self, x0, y0, x1, y1, c):
        n = max(abs(x1 - x0), abs(y1 - y0), 1)
        for i in range(n + 1):
            self.set(round(x0 + (x1 - x0) * i / n), round(y0 + (y1 - y0) * i / n), c)

    def save(self, path):
        row = (self.w + 1) // 2
        stride = (row + 3) & ~3
        data = bytearray()
        for y in range(self.h - 1, -1, -1):     # bottom-up
            line = self.px[y] + [0]
            b = bytearray((line[x] << 4) | line[x + 1] for x in range(0, self.w, 2))
            data += b + bytes(stride - len(b))
        header_size = 14 + 40 + 16 * 4
        with open(path, 'wb') as f:
            f.write(b'BM' + struct.pack('<IHHI', header_size + len(data), 0, 0, header_size))
            f.write(struct.pack('<IiiHHIIiiII', 40, self.w, self.h, 1, 4, 0, len(data), 2835, 2835, 16, 16))
            for r, g, b in PALETTE:
                f.write(struct.pack('<BBBB', b, g, r, 0))
            f.write(data)


def certificate(c, x, y, w=40, h=28):
    """White sheet, dark green double border, grey text lines, gold seal."""
    c.rect(x, y, x + w - 1, y + h - 1, WHITE)
    c.frame(x, y, x + w - 1, y + h - 1, GREEN)
    c.frame(x + 2, y + 2, x + w - 3, y + h - 3, GREEN)
    c.hline(x + 8, x + w - 9, y + 5, BLACK)          # the title
    for k, ly in enumerate(range(y + 9, y + h - 5, 3)):
        c.hline(x + 5, x + w - (16 if k >= 2 else 6), ly, GRAY)
    sx, sy = x + w - 9, y + h - 8                    # the seal with its ribbons
    c.line(sx - 2, sy + 2, sx - 4, sy + 6, MAROON)
    c.line(sx + 2, sy + 2, sx + 4, sy + 6, MAROON)
    c.disc(sx, sy, 4, OLIVE)
    c.disc(sx, sy, 2, YELLOW)


def key(c, x, y):
    """A yellow key lying flat: bow on the left, shaft and bit to the right."""
    c.disc(x + 5, y + 5, 5, OLIVE)
    c.disc(x + 5, y + 5, 4, YELLOW)
    c.disc(x + 5, y + 5, 1, WHITE)
    c.rect(x + 10, y + 4, x + 27, y + 6, YELLOW)
    c.hline(x + 10, x + 27, y + 7, OLIVE)
    c.rect(x + 20, y + 7, x + 21, y + 10, YELLOW)
    c.rect(x + 24, y + 7, x + 26, y + 9, YELLOW)


def arrow_down(c, x0, y0, x1, y1):
    """A curved black arrow from (x0, y0) bending down to the head at (x1, y1)."""
    pts = []
    n = 24
    for i in range(n + 1):
        t = i / n
        # quadratic curve through a control point to the right and above
        cx, cy = x1 + 2, y0
        px = (1 - t) ** 2 * x0 + 2 * (1 - t) * t * cx + t * t * x1
        py = (1 - t) ** 2 * y0 + 2 * (1 - t) * t * cy + t * t * y1
        pts.append((round(px), round(py)))
    for (ax, ay), (bx, by) in zip(pts, pts[1:]):
        c.line(ax, ay, bx, by, BLACK)
        c.line(ax + 1, ay, bx + 1, by, BLACK)
    for k in range(4):                                # the head
        c.hline(x1 - 3 + k, x1 + 4 - k, y1 - 3 + k, BLACK)


def envelope(c, x, y, w=24, h=15):
    c.rect(x, y, x + w - 1, y + h - 1, WHITE)
    c.frame(x, y, x + w - 1, y + h - 1, BLACK)
    c.line(x, y, x + w // 2, y + h // 2 + 1, BLACK)
    c.line(x + w - 1, y, x + w // 2, y + h // 2 + 1, BLACK)


def text_sheet(c, x, y, w=22, h=26):
    c.rect(x, y, x + w - 1, y + h - 1, WHITE)
    c.frame(x, y, x + w - 1, y + h - 1, BLACK)
    for k, ly in enumerate(range(y + 4, y + h - 3, 3)):
        c.hline(x + 3, x + w - (8 if k % 3 == 2 else 4), ly, GRAY)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))

    p = Canvas(48, 32)                  # 119: a certificate
    certificate(p, 3, 2, 42, 28)
    p.save(os.path.join(out, '119.bmp'))

    p = Canvas(40, 23)                  # 122: a key on a small panel with text lines
    p.rect(8, 7, 37, 21, WHITE)
    p.frame(8, 7, 37, 21, GREEN)
    for ly in (14, 17):
        p.hline(12, 33, ly, GRAY)
    key(p, 2, 1)
    p.save(os.path.join(out, '122.bmp'))

    p = Canvas(58, 33)                  # 120: the same certificate on a wider canvas
    certificate(p, 8, 2, 42, 28)
    p.save(os.path.join(out, '120.bmp'))

    p = Canvas(61, 36)                  # 124: certificate, arrow down to an envelope
    certificate(p, 1, 1, 32, 22)
    arrow_down(p, 34, 8, 46, 18)
    envelope(p, 35, 20, 24, 15)
    p.save(os.path.join(out, '124.bmp'))

    p = Canvas(61, 41)                  # 111: text sheet, arrow down to the certificate
    text_sheet(p, 1, 1, 20, 24)
    arrow_down(p, 22, 8, 34, 16)
    certificate(p, 24, 18, 35, 22)
    p.save(os.path.join(out, '111.bmp'))


if __name__ == '__main__':
    main()
