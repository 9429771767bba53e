#!/usr/bin/env python3
"""Draws the program icon (the logo of the about page) and writes it as a .ico file of PNG
images at 16, 24, 32, 48, 64 and 256 pixels. Run by the Windows build; needs only Python."""
import math
import struct
import sys
import zlib

BIG = 256
SAMPLES = 3  # per axis, for smooth edges


def rounded_box(x, y, left, top, width, height, radius):
    """Whether the point lies in the rounded rectangle."""
    qx = max(abs(x - (left + width / 2)) - (width / 2 - radius), 0)
    qy = max(abs(y - (top + height / 2)) - (height / 2 - radius), 0)
    return qx * qx + qy * qy <= radius * radius


def shade(x, y):
    """Colour (r, g, b, a) of a point of the 256-pixel picture, 0..1 floats: the logo the about
    page draws, in units of 1/1024 of the edge."""
    u = 1024 / BIG
    x, y = x * u, y * u
    if not rounded_box(x, y, 32, 32, 960, 960, 200):
        return (0, 0, 0, 0)
    white = (1, 1, 1, 1)
    if math.hypot(x - 600, y - 522) <= 26:
        return (0x00 / 255, 0x56 / 255, 0xB3 / 255, 1)
    if rounded_box(x, y, 362, 447, 300, 150, 36):
        return white
    d = math.hypot(x - 512, y - 522)
    angle = math.degrees(math.atan2(x - 512, -(y - 522))) % 360  # clockwise from twelve o'clock
    if abs(d - 270) <= 45 and (angle - 125) % 360 <= 250:
        return white
    return (0x0E / 255, 0x6E / 255, 0xD0 / 255, 1)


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
