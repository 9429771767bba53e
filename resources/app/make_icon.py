#!/usr/bin/env python3
"""Draws the program icon (a disk platter on a blue tile) and writes it as a .ico file of PNG
images at 16, 24, 32, 48, 64 and 256 pixels. Run by the Windows build; needs only Python."""
import math
import struct
import sys
import zlib

BIG = 256
SAMPLES = 3  # per axis, for smooth edges


def shade(x, y):
    """Colour (r, g, b, a) of a point of the 256-pixel picture; 0..1 floats."""
    # The rounded tile.
    r = 52
    qx = max(abs(x - 128) - (128 - 8 - r), 0)
    qy = max(abs(y - 128) - (128 - 8 - r), 0)
    if qx * qx + qy * qy > r * r:
        return (0, 0, 0, 0)
    t = y / BIG
    tile = (0.13 + 0.05 * (1 - t), 0.39 + 0.10 * (1 - t), 0.86 + 0.06 * (1 - t))
    d = math.hypot(x - 128, y - 134)
    # The platter with its hub and a track ring.
    if d <= 84:
        if d <= 14:
            return (*tile, 1)
        if d <= 26:
            return (0.82, 0.88, 0.97, 1)
        if 52 <= d <= 56:
            return (0.80, 0.86, 0.96, 1)
        return (0.97, 0.98, 1.0, 1)
    return (*tile, 1)


def arm(x, y):
    """The read head's arm over the platter: a rounded bar from the upper right corner."""
    ax, ay, bx, by = 196, 58, 150, 118
    vx, vy = bx - ax, by - ay
    u = max(0.0, min(1.0, ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)))
    return math.hypot(x - (ax + u * vx), y - (ay + u * vy)) <= 9


def picture():
    pixels = []
    step = 1 / SAMPLES
    for py in range(BIG):
        row = []
        for px in range(BIG):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) * step
                    y = py + (sy + 0.5) * step
                    c = shade(x, y)
                    if c[3] and arm(x, y):
                        c = (0.98, 0.62, 0.16, 1)
                    acc[0] += c[0] * c[3]
                    acc[1] += c[1] * c[3]
                    acc[2] += c[2] * c[3]
                    acc[3] += c[3]
            n = SAMPLES * SAMPLES
            row.append([acc[0] / n, acc[1] / n, acc[2] / n, acc[3] / n])  # premultiplied
        pixels.append(row)
    return pixels


def scaled(pixels, size):
    f = BIG / size
    out = []
    for y in range(size):
        row = []
        y0, y1 = int(y * f), max(int((y + 1) * f), int(y * f) + 1)
        for x in range(size):
            x0, x1 = int(x * f), max(int((x + 1) * f), int(x * f) + 1)
            acc = [0.0] * 4
            for yy in range(y0, y1):
                for xx in range(x0, x1):
                    for i in range(4):
                        acc[i] += pixels[yy][xx][i]
            n = (y1 - y0) * (x1 - x0)
            row.append([v / n for v in acc])
        out.append(row)
    return out


def png(pixels):
    size = len(pixels)
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for r, g, b, a in row:
            if a > 0:
                r, g, b = r / a, g / a, b / a
            raw += bytes(min(255, round(v * 255)) for v in (r, g, b, a))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")


def main(path):
    big = picture()
    images = [png(big if s == BIG else scaled(big, s)) for s in (16, 24, 32, 48, 64, BIG)]
    sizes = (16, 24, 32, 48, 64, BIG)
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1])
