#!/usr/bin/env python3
"""Draws the updater's icon, src/app/updateNorv.ico: a green disc with a white arrow
pointing down, at 16x16 and 32x32 (32-bit BMP images with an alpha channel). With --png,
the same drawing as PNG files in the layout of an icon theme, for Linux desktops:
ROOT/<n>x<n>/apps/updatenorv.png for each size given.

    scripts/make-icon.py [OUTPUT]
    scripts/make-icon.py --png ROOT SIZE...
"""

import math
import os
import struct
import sys
import zlib

GREEN = (0x1E, 0x8C, 0x2E)  # RGB
DARK = (0x10, 0x5A, 0x1C)
WHITE = (0xFF, 0xFF, 0xFF)


def coverage(inside, x, y, samples=4):
    """Share of pixel (x, y) that `inside` covers, from a grid of sample points."""
    hits = 0
    for i in range(samples):
        for j in range(samples):
            if inside(x + (i + 0.5) / samples, y + (j + 0.5) / samples):
                hits += 1
    return hits / (samples * samples)


def blend(under, over, alpha):
    return tuple(round(u + (o - u) * alpha) for u, o in zip(under, over))


def draw(size):
    """Rows of (r, g, b, a), top row first."""
    c = size / 2.0
    radius = size / 2.0 - 0.5
    ring = max(1.0, size / 16.0)

    def disc(x, y):
        return math.hypot(x - c, y - c) <= radius

    def inner(x, y):
        return math.hypot(x - c, y - c) <= radius - ring

    shaft_half = size * 0.09
    head_half = size * 0.27
    top, neck, tip = size * 0.20, size * 0.50, size * 0.80

    def arrow(x, y):
        if top <= y <= neck and abs(x - c) <= shaft_half:
            return True
        if neck <= y <= tip:
            return abs(x - c) <= head_half * (tip - y) / (tip - neck)
        return False

    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            a = coverage(disc, x, y)
            colour = blend(DARK, GREEN, coverage(inner, x, y))
            colour = blend(colour, WHITE, coverage(arrow, x, y))
            row.append(colour + (round(255 * a),))
        rows.append(row)
    return rows


def bmp_image(size):
    """The ICO form of a BMP: header with doubled height, BGRA rows bottom-up, AND mask."""
    rows = draw(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(
        bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_stride = ((size + 31) // 32) * 4
    mask = b""
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + pixels + mask


def png_image(size):
    """RGBA, 8 bits per channel, no filtering."""
    rows = draw(size)
    raw = b"".join(b"\0" + bytes(v for pixel in row for v in pixel) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def write_pngs(root, sizes):
    for size in sizes:
        folder = os.path.join(root, "%dx%d" % (size, size), "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "updatenorv.png"), "wb") as f:
            f.write(png_image(size))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--png":
        write_pngs(sys.argv[2], [int(s) for s in sys.argv[3:]])
        return
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src", "app", "updateNorv.ico")
    sizes = [16, 32]
    images = [bmp_image(s) for s in sizes]
    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        data += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    data += b"".join(images)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
