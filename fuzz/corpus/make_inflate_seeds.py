#!/usr/bin/env python3
"""Writes the seed inputs of inflate_fuzz into corpus/inflate_fuzz/: raw deflate streams of each
block kind, with the first byte choosing how the fuzz target feeds them (piece size, room)."""
import os
import zlib

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "inflate_fuzz")
text = b"".join(b"page %03d programmed at 0x%05X; " % (i, i * 256) for i in range(200))
code = bytes((i * 37 + (i >> 5)) & 0xFF for i in range(3000))


def raw(data, level, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    return c.compress(data) + c.flush()


seeds = {
    "dynamic-text": (0x00, raw(text, 9)),
    "dynamic-pieces-of-1": (0x08, raw(code, 9)),
    "fixed": (0x12, raw(text[:500], 9, zlib.Z_FIXED)),
    "stored": (0x1B, raw(code[:700], 0)),
    "rle-zeros": (0x05, raw(bytes(40000), 9, zlib.Z_RLE)),
    "truncated": (0x03, raw(text, 6)[:300]),
    "empty-stream": (0x07, raw(b"", 9)),
    "trailing-bytes": (0x06, raw(b"abc", 9) + b"\x01\x02\x03"),
}
for name, (mode, stream) in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(bytes([mode]) + stream)
