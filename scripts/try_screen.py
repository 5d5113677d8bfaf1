#!/usr/bin/env python3
"""The picture of an X display as a person sees it, for scripts/try.sh.

Prints an MD5 of the display's grabs; with --png <file> saves the picture as a PNG (and
prints its MD5); with --top <window id> <rows> prints an MD5 of that window's top rows. Without a window
manager some toolkit windows (message boxes, tooltips) come out black in a grab of the
root window, while a grab of the window itself holds what it shows; so the picture is the
root's grab with every viewable top-level window's own grab laid over it, bottom first.
Without a window manager no window has a frame either, and a message box drawn in the
same colour as the window below it looks like text on that window; so each top-level
window gets the outline and shadow a window manager would give it.
Needs xwd and xwininfo (x11-apps, x11-utils).
Usage: try_screen.py [--png <file> | --top <window id> <rows>]   (DISPLAY names the display)
"""

import hashlib
import re
import struct
import subprocess
import sys
import zlib


def raw_grab(window):
    """(header fields, pixel bytes) of a window ("root" or an id) as xwd gives them, or None."""
    args = ["xwd", "-silent"] + (["-root"] if window == "root" else ["-id", window])
    done = subprocess.run(args, capture_output=True)
    data = done.stdout
    if done.returncode != 0 or len(data) < 100:
        return None
    h = struct.unpack(">25I", data[:100])
    pixels = data[h[0] + 12 * h[19]:]
    if len(pixels) < h[12] * h[5]:
        return None
    return h, pixels


def grab(window):
    """(width, height, RGB bytes) of a window ("root" or an id), or None."""
    got = raw_grab(window)
    if not got:
        return None
    h, pixels = got
    width, height, order, bpp, line = h[4], h[5], h[7], h[11], h[12]
    if bpp not in (24, 32):
        sys.exit("xwd: %d bits per pixel" % bpp)
    step = bpp // 8
    # Least significant byte first: B, G, R (, pad); else (pad,) R, G, B.
    r, g, b = (2, 1, 0) if order == 0 else ((1, 2, 3) if step == 4 else (0, 1, 2))
    rgb = bytearray(3 * width * height)
    for y in range(height):
        row = pixels[y * line:y * line + step * width]
        at = 3 * width * y
        rgb[at:at + 3 * width:3], rgb[at + 1:at + 3 * width:3], rgb[at + 2:at + 3 * width:3] = (
            row[r::step], row[g::step], row[b::step])
    return width, height, rgb


def top_level_windows():
    """(id, x, y, width, height) of the root's children, bottom first."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        m = re.match(r"\s+(0x[0-9a-f]+) .*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$", line)
        if m and int(m.group(2)) > 1 and int(m.group(3)) > 1:
            found.append((m.group(1), int(m.group(4)), int(m.group(5)), int(m.group(2)), int(m.group(3))))
    found.reverse()  # xwininfo lists the top window first
    return found


def picture():
    root = grab("root")
    if not root:
        sys.exit("cannot grab the display")
    width, height, canvas = root
    for window, x, y, width_, height_ in top_level_windows():
        # None for a window that is not viewable; xwd answers a window off the screen with
        # the whole screen.
        got = grab(window) if x + width_ > 0 and y + height_ > 0 and x < width and y < height else None
        if not got or got[:2] != (width_, height_):
            continue
        w, h, rgb = got
        left, right = max(x, 0), min(x + w, width)
        if left >= right:
            continue
        for row in range(max(y, 0), min(y + h, height)):
            source = 3 * ((row - y) * w + (left - x))
            canvas[3 * (row * width + left):3 * (row * width + right)] = rgb[source:source + 3 * (right - left)]
        frame(canvas, width, height, x, y, w, h)
    return width, height, canvas


def frame(canvas, width, height, x, y, w, h):
    """Draws a window's outline (one grey pixel around it) and a shadow of three pixels
    to its right and below it into the canvas, within the screen."""
    def shade(px, py, factor):
        if 0 <= px < width and 0 <= py < height:
            at = 3 * (py * width + px)
            canvas[at:at + 3] = bytes(int(c * factor) for c in canvas[at:at + 3])

    def paint(px, py):
        if 0 <= px < width and 0 <= py < height:
            at = 3 * (py * width + px)
            canvas[at:at + 3] = b"\x80\x80\x80"

    for depth in range(1, 4):
        for px in range(x + depth, x + w + depth + 1):
            shade(px, y + h + depth, 0.55 + 0.15 * depth)
        for py in range(y + depth, y + h + depth):
            shade(x + w + depth, py, 0.55 + 0.15 * depth)
    for px in range(x - 1, x + w + 1):
        paint(px, y - 1)
        paint(px, y + h)
    for py in range(y, y + h):
        paint(x - 1, py)
        paint(x + w, py)


def write_png(path, width, height, rgb):
    rows = b"".join(b"\0" + bytes(rgb[3 * width * y:3 * width * (y + 1)]) for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff)

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                  chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def main():
    usage = "usage: try_screen.py [--png <file> | --top <window id> <rows>]"
    args = sys.argv[1:]
    if not args:
        # Cheap: the grabs as they come, unconverted.
        digest = hashlib.md5()
        for window in ["root"] + [w[0] for w in top_level_windows()]:
            got = raw_grab(window)
            if got:
                digest.update(window.encode() + got[1])
        print(digest.hexdigest())
    elif len(args) == 2 and args[0] == "--png":
        width, height, rgb = picture()
        write_png(args[1], width, height, rgb)
        print(hashlib.md5(rgb).hexdigest())
    elif len(args) == 3 and args[0] == "--top" and args[2].isdigit():
        got = raw_grab(args[1])
        print(hashlib.md5(got[1][:got[0][12] * int(args[2])] if got else b"").hexdigest())
    else:
        sys.exit(usage)


if __name__ == "__main__":
    main()
