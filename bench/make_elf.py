#!/usr/bin/env python3
"""Writes a little-endian ELF32 executable for the Xtensa LX106 with one large .text section of
pseudo-random bytes (fixed seed), a small .data section and the section-name table.

usage: make_elf.py OUTPUT [--text-size BYTES] [--seed N] [--raw FILE]

--raw also writes the .text bytes alone to FILE (what an image build copies out of the ELF).
"""
import argparse
import random
import struct

EM_XTENSA = 94
ET_EXEC = 2
SHT_PROGBITS = 1
SHT_STRTAB = 3
SHF_WRITE = 0x1
SHF_ALLOC = 0x2
SHF_EXECINSTR = 0x4

TEXT_ADDRESS = 0x40100000
DATA_ADDRESS = 0x3FFE8000
ENTRY = TEXT_ADDRESS + 0x20


def pseudo_random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def build(text, data):
    """Returns the bytes of the object: header, .text, .data, .shstrtab, section headers."""
    names = b"\0.text\0.data\0.shstrtab\0"
    name_text, name_data, name_strtab = 1, 7, 13

    offset = 52
    text_offset = offset
    offset += len(text)
    data_offset = offset
    offset += len(data)
    strtab_offset = offset
    offset += len(names)
    offset = (offset + 3) & ~3
    section_headers = offset

    def section(name, kind, flags, address, at, size, align):
        return struct.pack("<10I", name, kind, flags, address, at, size, 0, 0, align, 0)

    headers = b"".join([
        bytes(40),
        section(name_text, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, TEXT_ADDRESS, text_offset,
                len(text), 4),
        section(name_data, SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, DATA_ADDRESS, data_offset,
                len(data), 4),
        section(name_strtab, SHT_STRTAB, 0, 0, strtab_offset, len(names), 1),
    ])
    ident = b"\x7fELF" + bytes([1, 1, 1, 0]) + bytes(8)
    header = ident + struct.pack("<HHIIIIIHHHHHH", ET_EXEC, EM_XTENSA, 1, ENTRY, 0,
                                 section_headers, 0, 52, 0, 0, 40, 4, 3)
    body = header + text + data + names
    body += bytes(section_headers - len(body))
    return body + headers


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--text-size", type=int, default=1 << 20)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--raw")
    args = parser.parse_args()
    text = pseudo_random_bytes(args.text_size, args.seed)
    data = bytes(range(16))
    with open(args.output, "wb") as out:
        out.write(build(text, data))
    if args.raw:
        with open(args.raw, "wb") as out:
            out.write(text)


if __name__ == "__main__":
    main()
