#!/usr/bin/env python3
"""Writes the seed inputs of response_fuzz: what a ROM bootloader could put on the line, good
and bad. Each response is a SLIP frame: C0, the escaped 8-byte header (direction 01, command,
body length u16, value u32) and body, C0. Run from anywhere; it rewrites fuzz/corpus/response_fuzz/."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "response_fuzz")


def escape(data):
    return data.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc")


def frame(command, value, body=b"", direction=1, length=None):
    n = len(body) if length is None else length
    return b"\xc0" + escape(struct.pack("<BBHI", direction, command, n, value) + body) + b"\xc0"


SYNC_VALUE = 0x20120707
OK = b"\x00\x00"
seeds = {
    # The eight answers to one SYNC.
    "sync-eight-answers": frame(0x08, SYNC_VALUE, OK) * 8,
    # Answers for a whole download: begin, data blocks, finish.
    "flash-accepted": frame(0x02, 1, OK) + frame(0x03, 1, OK) * 3 + frame(0x04, 1, OK),
    # A data block refused in the status byte although the value field is not 0.
    "data-refused-status": frame(0x03, 1, b"\x01\x05"),
    # Value and body bytes that need escaping.
    "escaped-value-and-body": frame(0x03, 0xC0DBC0DB, b"\x00\x00\xc0\xdb\xc0"),
    # A bad escape sequence inside the header.
    "bad-escape": b"\xc0\x01\x03\x02\x00\xdb\x01\x00\x00\x00\x00\xc0",
    # Text that the chip prints before its answer.
    "text-before-answer": b"ets Jan  8 2013,rst cause:2\r\n" + frame(0x08, SYNC_VALUE, OK),
    # A response for another command, and one with the request's direction.
    "wrong-command-and-direction": frame(0x04, 1, OK) + frame(0x03, 1, OK, direction=0),
    # A header cut short, a body longer than what follows, and no closing marker.
    "cut-header": b"\xc0\x01\x08\x02",
    "body-longer-than-line": frame(0x03, 1, OK, length=0xFFFF)[:-1],
    "no-final-marker": frame(0x02, 1, OK)[:-1] + b"\x00" + frame(0x02, 1, OK),
    # A value of 0, and an empty body.
    "value-zero-no-body": frame(0x02, 0) + frame(0x03, 1),
}

os.makedirs(HERE, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
