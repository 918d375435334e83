#!/usr/bin/env python3
"""Draws the application icon and writes every size the program and its package use.

Run by hand after changing the design; its output is committed, so the build
never needs python. The mark is a white open ring with a dot in its gap on a
teal rounded square, drawn from signed distances so that every size is
anti-aliased without a graphics library.
"""
import math
import os
import struct
import zlib

TEAL = (0x11, 0x9D, 0x8F)
WHITE = (0xFF, 0xFF, 0xFF)

# Geometry on a unit square, y pointing down.
CORNER = 0.22        # corner radius of the square
RING_RADIUS = 0.25   # centre line of the ring
RING_WIDTH = 0.11
GAP = math.radians(50)  # half the opening of the ring, facing right
DOT_RADIUS = 0.075


def rounded_square(x, y):
    qx = abs(x - 0.5) - (0.5 - CORNER)
    qy = abs(y - 0.5) - (0.5 - CORNER)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - CORNER


def ring(x, y):
    dx, dy = x - 0.5, y - 0.5
    angle = math.atan2(dy, dx)
    if abs(angle) >= GAP:
        return abs(math.hypot(dx, dy) - RING_RADIUS) - RING_WIDTH / 2
    # Inside the opening the distance is to the nearer round cap.
    caps = []
    for a in (GAP, -GAP):
        cx, cy = RING_RADIUS * math.cos(a), RING_RADIUS * math.sin(a)
        caps.append(math.hypot(dx - cx, dy - cy) - RING_WIDTH / 2)
    return min(caps)


def dot(x, y):
    return math.hypot(x - 0.5 - RING_RADIUS * 0.95, y - 0.5) - DOT_RADIUS


def coverage(distance, pixel):
    # Distance in units of the square; one pixel of soft edge.
    return min(max(0.5 - distance / pixel, 0.0), 1.0)


def render(size):
    """RGBA bytes, non-premultiplied, row by row."""
    pixel = 1.0 / size
    out = bytearray()
    for row in range(size):
        y = (row + 0.5) * pixel
        for col in range(size):
            x = (col + 0.5) * pixel
            back = coverage(rounded_square(x, y), pixel)
            mark = coverage(min(ring(x, y), dot(x, y)), pixel)
            if back == 0.0:
                out += bytes((0, 0, 0, 0))
                continue
            # The mark sits on the square; where the square fades, so does it.
            rgb = [round(t + (w - t) * mark) for t, w in zip(TEAL, WHITE)]
            out += bytes((*rgb, round(255 * back)))
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    stride = size * 4
    raw = b"".join(b"\x00" + rgba[r * stride:(r + 1) * stride] for r in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """An icon file of PNG images, in the order given: [(size, png bytes)]."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        side = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def icns(images):
    """An Apple icon file of PNG images: [(type, png bytes)]."""
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def svg():
    start = (0.5 + RING_RADIUS * math.cos(GAP), 0.5 - RING_RADIUS * math.sin(GAP))
    end = (start[0], 0.5 + RING_RADIUS * math.sin(GAP))
    s = lambda v: f"{v * 64:.2f}".rstrip("0").rstrip(".")
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">\n'
        f'  <rect width="64" height="64" rx="{s(CORNER)}" fill="#119D8F"/>\n'
        f'  <path d="M{s(start[0])} {s(start[1])}A{s(RING_RADIUS)} {s(RING_RADIUS)} 0 1 0 {s(end[0])} {s(end[1])}" '
        f'fill="none" stroke="#fff" stroke-width="{s(RING_WIDTH)}" stroke-linecap="round"/>\n'
        f'  <circle cx="{s(0.5 + RING_RADIUS * 0.95)}" cy="32" r="{s(DOT_RADIUS)}" fill="#fff"/>\n'
        "</svg>\n")


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    cache = {}

    def image(size):
        if size not in cache:
            cache[size] = png(size, render(size))
        return cache[size]

    def write(path, data):
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)

    write("web/favicon.ico", ico([(32, image(32))]))
    write("web/favicon.svg", svg().encode())
    write("web/apple-touch-icon.png", image(180))
    write("web/icon-192.png", image(192))
    write("web/icon-512.png", image(512))
    write("icons/32x32.png", image(32))
    write("icons/128x128.png", image(128))
    write("icons/128x128@2x.png", image(256))
    write("icons/icon.ico", ico([(s, image(s)) for s in (32, 16, 24, 48, 64, 256)]))
    write("icons/icon.icns", icns([(b"ic07", image(128)), (b"ic08", image(256)), (b"ic09", image(512))]))
    # The window icon: the 32 x 32 image as raw RGBA, compiled in.
    write("icons/32x32.rgba", render(32))


if __name__ == "__main__":
    main()
