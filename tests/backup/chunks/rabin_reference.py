#!/usr/bin/env python3
"""Reference model of the content-defined block boundaries, written from the
description of the chunker, independent of the C++ code.

Usage: rabin_reference.py tables
       rabin_reference.py blocks MIN,DIVISOR,MAX,FILE ...
'tables' prints the T and U tables (one line each, 256 hex numbers). 'blocks' prints, for
each file in turn, the lengths of the blocks that its bytes are cut into (one number a
line; the stream fed in one piece and drained at its end), then a line
"cuts HITS_BELOW_MIN MAX_SIZE_CUTS".
"""
import sys

P = 0xBFE6B8A5BF378D83
MASK = (1 << 64) - 1
WINDOW = 128
SECOND_DIVISOR = 512


def degree(p):
    return p.bit_length() - 1


def polymod(x, p):
    k = degree(p)
    while x.bit_length() - 1 >= k:
        x ^= p << (x.bit_length() - 1 - k)
    return x


def clmul(a, b):
    r = 0
    i = 0
    while b >> i:
        if (b >> i) & 1:
            r ^= a << i
        i += 1
    return r


def mulmod(a, b, p):
    return polymod(clmul(a, b), p)


def tables(p=P):
    k = degree(p)
    shift = k - 8
    t1 = polymod(1 << k, p)
    t = [(mulmod(b, t1, p) | (b << k)) & MASK for b in range(256)]

    def append8(f, m):
        return (((f << 8) & MASK) | m) ^ t[f >> shift]

    sizeshift = 1
    for _ in range(WINDOW - 1):
        sizeshift = append8(sizeshift, 0)
    u = [mulmod(i, sizeshift, p) for i in range(256)]
    return t, u, shift


class Rabin:
    def __init__(self, minimum, divisor, maximum):
        self.t, self.u, self.shift = tables()
        self.min, self.div, self.max = minimum, divisor, min(maximum, 1500000)
        self.hits_below = 0
        self.max_cuts = 0
        self.pos = -1
        self.reset_window()
        self.buf = bytearray()
        self.fallback = 0
        self.carry = False

    def reset_window(self):
        self.fp = 0
        self.window = [0] * WINDOW

    def move_carry(self):
        del self.buf[: self.fallback]
        self.fallback = 0
        self.carry = False

    def add_data(self, data, at):
        """Consumes data[at:]; returns (boundary reached, new position)."""
        if self.carry:
            self.move_carry()
        buf = self.buf
        fill = self.min - WINDOW
        if len(buf) < fill and at < len(data):
            take = min(fill - len(buf), len(data) - at)
            buf += data[at : at + take]
            at += take
        t, u, shift, window = self.t, self.u, self.shift, self.window
        fp, pos = self.fp, self.pos
        minimum, maximum, div = self.min, self.max, self.div
        length = len(buf)
        end = len(data)
        start = at
        result = False
        while at < end:
            if length == maximum:
                self.max_cuts += 1
                result = True
                break
            m = data[at]
            at += 1
            pos += 1
            if pos == WINDOW:
                pos = 0
            fp ^= u[window[pos]]
            window[pos] = m
            fp = (((fp << 8) & MASK) | m) ^ t[fp >> shift]
            length += 1
            if fp % div == 4:
                if length >= minimum:
                    result = True
                    break
                self.hits_below += 1
            if fp % SECOND_DIVISOR == 4 and length >= minimum:
                self.fallback = length
        buf += data[start:at]
        self.fp, self.pos = fp, pos
        return result, at

    def get_block(self):
        if self.carry:
            self.move_carry()
        if len(self.buf) == self.max and self.fallback != 0:
            block = bytes(self.buf[: self.fallback])
            self.carry = True
        else:
            block = bytes(self.buf)
            self.buf = bytearray()
            self.fallback = 0
        self.reset_window()
        return block


def cut(data, minimum, divisor, maximum):
    r = Rabin(minimum, divisor, maximum)
    lengths = []
    at = 0
    while at < len(data):
        boundary, at = r.add_data(data, at)
        if boundary:
            lengths.append(len(r.get_block()))
    while True:  # the end of the file drains a carried rest as well
        block = r.get_block()
        if block:
            lengths.append(len(block))
        if not r.carry:
            break
    return lengths, r.hits_below, r.max_cuts


def main():
    if sys.argv[1] == "tables":
        t, u, _ = tables()
        print(" ".join("%016x" % v for v in t))
        print(" ".join("%016x" % v for v in u))
    else:
        for job in sys.argv[2:]:
            minimum, divisor, maximum, path = job.split(",", 3)
            with open(path, "rb") as f:
                data = f.read()
            lengths, below, cuts = cut(data, int(minimum), int(divisor), int(maximum))
            for n in lengths:
                print(n)
            print("cuts", below, cuts)


if __name__ == "__main__":
    main()
