#!/usr/bin/env python3
"""Writes SIZE bytes of real machine code for the ESP8266's lx106: every executable section of
the cross toolchain's own libraries (picolibc's libc.a, then libgcc.a), object by object in
archive order, repeated if they run out. Realistic firmware for measuring compressed uploads: it
compresses as compiled code does, unlike random bytes. Needs picolibc-xtensa-lx106-elf and
gcc-xtensa-lx106 (for the libraries only; nothing is run).

    bench/make_lx106_text.py OUT SIZE
"""
import struct
import sys

LIBRARIES = ["/usr/lib/xtensa-lx106-elf/lib/libc.a", "/usr/lib/gcc/xtensa-lx106-elf/12.2.0/libgcc.a"]
SHT_PROGBITS, SHF_EXECINSTR = 1, 4


def members(path):
    data = open(path, "rb").read()
    if data[:8] != b"!<arch>\n":
        sys.exit("make_lx106_text: %s is not an archive" % path)
    at = 8
    while at + 60 <= len(data):
        name = data[at:at + 16].decode().strip()
        size = int(data[at + 48:at + 58].decode().strip())
        body = data[at + 60:at + 60 + size]
        if name not in ("/", "//") and body[:4] == b"\x7fELF":
            yield body
        at += 60 + size + (size & 1)


def code_of(obj):
    shoff, = struct.unpack_from("<I", obj, 32)
    shentsize, shnum = struct.unpack_from("<HH", obj, 46)
    out = b""
    for i in range(shnum):
        _name, sh_type, flags, _addr, offset, size = struct.unpack_from("<6I", obj, shoff + i * shentsize)
        if sh_type == SHT_PROGBITS and flags & SHF_EXECINSTR:
            out += obj[offset:offset + size]
    return out


def main():
    out, size = sys.argv[1], int(sys.argv[2])
    code = b"".join(code_of(m) for lib in LIBRARIES for m in members(lib))
    if not code:
        sys.exit("make_lx106_text: no code found in the toolchain's libraries")
    data = (code * (size // len(code) + 1))[:size]
    open(out, "wb").write(data)


if __name__ == "__main__":
    main()
