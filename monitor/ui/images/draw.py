#!/usr/bin/env python3
# Run: python3 draw.py <folder>; the PNG files are checked in, this only remakes them.
# Draws the monitor's small pictures (original artwork) as RGBA PNG files.
import math, struct, sys, zlib

def png(path, w, h, pixel):
    raw = b""
    for y in range(h):
        raw += b"\0"
        for x in range(w):
            # 4x4 supersampling
            acc = [0, 0, 0, 0]
            for sy in range(4):
                for sx in range(4):
                    r, g, b, a = pixel((x + (sx + .5) / 4) / w, (y + (sy + .5) / 4) / h)
                    acc[0] += r * a; acc[1] += g * a; acc[2] += b * a; acc[3] += a
            a = acc[3] / 16
            if acc[3] > 0:
                raw += bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(a)])
            else:
                raw += b"\0\0\0\0"
    def chunk(t, d):
        c = t + d
        return struct.pack(">I", len(d)) + c + struct.pack(">I", zlib.crc32(c) & 0xffffffff)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    open(path, "wb").write(data)

def inside_poly(px, py, pts):
    c = False
    n = len(pts)
    for i in range(n):
        x1, y1 = pts[i]; x2, y2 = pts[(i + 1) % n]
        if (y1 > py) != (y2 > py) and px < (x2 - x1) * (py - y1) / (y2 - y1) + x1:
            c = not c
    return c

def logo(x, y):
    # A blue disc with a white wing shape and a darker rim.
    d = math.hypot(x - .5, y - .5)
    if d > .48: return (0, 0, 0, 0)
    if d > .44: return (20, 60, 130, 255)
    wing = [(.22, .62), (.50, .26), (.80, .22), (.60, .42), (.78, .46), (.46, .60), (.36, .76)]
    if inside_poly(x, y, wing): return (255, 255, 255, 255)
    shade = int(60 + 80 * (1 - y))
    return (40, shade + 60, 200, 255)

def drive(x, y):
    # A grey storage drive in the lower right, leaving the top-left corner free.
    if .30 <= x <= .96 and .52 <= y <= .92:
        if abs(x - .30) < .03 or abs(x - .96) < .03 or abs(y - .52) < .03 or abs(y - .92) < .03:
            return (90, 90, 100, 255)
        if math.hypot(x - .84, y - .80) < .045: return (60, 190, 80, 255)
        if .38 <= x <= .72 and .66 <= y <= .72: return (140, 140, 150, 255)
        return (205, 208, 215, 255)
    if .38 <= x <= .88 and .40 <= y <= .52:
        return (170, 175, 185, 255)
    return (0, 0, 0, 0)

def box(checked):
    def f(x, y):
        if .08 <= x <= .92 and .08 <= y <= .92:
            if x < .16 or x > .84 or y < .16 or y > .84: return (70, 70, 80, 255)
            if checked:
                tick = [(.24, .52), (.34, .42), (.44, .56), (.70, .26), (.80, .36), (.44, .74)]
                if inside_poly(x, y, tick): return (30, 120, 40, 255)
            return (255, 255, 255, 255)
        return (0, 0, 0, 0)
    return f

if __name__ == "__main__":
    out = sys.argv[1]
    png(out + "/logo.png", 96, 96, logo)
    png(out + "/errorbase.png", 48, 48, drive)
    png(out + "/checked.png", 16, 16, box(True))
    png(out + "/unchecked.png", 16, 16, box(False))
