"""The flasher (-cs) against the ROM path on the same realistic firmware, in one run, against the
same simulator line model (--line-rate --flash-timings). Used by bench.py.

The firmware is machine code for the chip's CPU: the code sections (.text*, .literal*) of every
object in the cross toolchain's own libraries, in a fixed order, after the example firmware's
application image, repeated to the size wanted (a repetition lies hundreds of KiB back, far
beyond the 32 KiB that deflate can reach, so it compresses no better than the first pass).
"""
import os
import re
import shutil
import subprocess
import tempfile

LIBRARIES = ("/usr/lib/xtensa-lx106-elf/lib/libc.a", "/usr/lib/xtensa-lx106-elf/lib/release/libc.a",
             "/usr/lib/gcc/xtensa-lx106-elf/12.2.0/libgcc.a", "/usr/lib/gcc/xtensa-lx106-elf/12.2.0/libgcov.a")
OBJCOPY = "xtensa-lx106-elf-objcopy"
OBJDUMP = "xtensa-lx106-elf-objdump"
BITS_PER_BYTE = 10
ANSWER_BYTES = 16  # a flasher answer frame without data: markers, header, status, error, CRC-32
SECTOR, BLOCK = 4096, 65536
# The emulated flash chip's typical times: erases, and a program of 32 bytes (the flasher's piece)
# at 30 us for its first byte and 2.5 us for each further one, after the command's 288 bits on
# SPI0's bus at 13 MHz (a quarter of 52 MHz); a read costs its bus time, 288 bits per 32 bytes.
SPI_BIT = 4 / 52e6
SECTOR_ERASE, BLOCK_ERASE = 0.045, 0.150
PAGE_PROGRAM = 8 * (30e-6 + 31 * 2.5e-6 + 288 * SPI_BIT)
READ_PER_BYTE = 288 * SPI_BIT / 32


def library_code():
    """The code bytes of the cross toolchain's libraries, or None without the toolchain."""
    if shutil.which(OBJCOPY) is None or not all(os.path.exists(p) for p in LIBRARIES):
        return None
    work = tempfile.mkdtemp(prefix="quarvel-fw-")
    code = bytearray()
    try:
        for n, library in enumerate(LIBRARIES):
            directory = os.path.join(work, str(n))
            os.mkdir(directory)
            subprocess.run(["ar", "x", library], cwd=directory, check=True)
            for name in sorted(os.listdir(directory)):
                obj = os.path.join(directory, name)
                heads = subprocess.run([OBJDUMP, "-h", obj], capture_output=True, text=True).stdout
                for section in re.findall(r"^\s*\d+\s+(\.(?:text|literal)\S*)", heads, re.M):
                    out = os.path.join(work, "section.bin")
                    if subprocess.run([OBJCOPY, "-O", "binary", "-j", section, obj, out],
                                      capture_output=True).returncode == 0:
                        with open(out, "rb") as f:
                            code += f.read()
    finally:
        shutil.rmtree(work)
    return bytes(code)


def firmware(size, code, application):
    data = bytearray(application)
    while len(data) < size:
        data += code[:size - len(data)]
    return bytes(data[:size])


def erase_seconds(address, size):
    """The emulated flash's time to erase the sectors of a write, planned as the flasher plans it."""
    at = address // SECTOR * SECTOR
    end = (address + size + SECTOR - 1) // SECTOR * SECTOR
    seconds = 0.0
    while at < end:
        if at % BLOCK == 0 and end - at >= BLOCK:
            seconds += BLOCK_ERASE
            at += BLOCK
        else:
            seconds += SECTOR_ERASE
            at += SECTOR
    return seconds


SUMMARY = re.compile(r"^Wrote (\d+) bytes at 0x[0-9A-F]+: (\d+) of (\d+) sectors? changed, (\d+) bytes sent, "
                     r"in ([0-9.]+) (m?s) .*verified$", re.M)
PACKED = re.compile(r"^compressed (\d+) bytes at 0x[0-9A-F]+ to (\d+), (\d+) packets$", re.M)


def parse_flasher_output(text):
    """The write's figures from quarvel -v's output: file size, packed size, packets, bytes sent,
    seconds of the write (begin to verified)."""
    summary = SUMMARY.search(text)
    if summary is None:
        raise RuntimeError("no summary line in the flasher run's output:\n" + text[-2000:])
    runs = PACKED.findall(text)
    seconds = float(summary.group(5)) / (1000 if summary.group(6) == "ms" else 1)
    return {"size": int(summary.group(1)), "changed": int(summary.group(2)), "sectors": int(summary.group(3)),
            "sent": int(summary.group(4)), "write": seconds,
            "packed": sum(int(r[1]) for r in runs), "packets": sum(int(r[2]) for r in runs)}


def read_seconds(size):
    """The time SPI0's bus takes to read size bytes of the flash, 32 at a time."""
    return size * READ_PER_BYTE


def flash_seconds(size):
    """The emulated flash's own time for a write of size bytes at 0: its erases, the read-back of
    the erased sectors, and its page programs."""
    erased = (size + SECTOR - 1) // SECTOR * SECTOR
    return erase_seconds(0, size) + read_seconds(erased) + (size + 255) // 256 * PAGE_PROGRAM


def line_seconds(count, rate):
    return count * BITS_PER_BYTE / rate


READ = re.compile(r"^Read (\d+) bytes at 0x[0-9A-F]+ in ([0-9.]+) s .*verified$", re.M)
READ_PACKET = 4096
READ_FRAME_EXTRA = 16  # markers, header, status, error, CRC-32 of each data response


def parse_read_output(text):
    found = READ.search(text)
    if found is None:
        raise RuntimeError("no summary line in the read-back run's output:\n" + text[-2000:])
    return {"size": int(found.group(1)), "read": float(found.group(2))}


def read_line_bytes(size, data):
    """Bytes of the read's data responses on the line (escapes counted from the data read)."""
    packets = (size + READ_PACKET - 1) // READ_PACKET
    return size + data.count(0xC0) + data.count(0xDB) + packets * READ_FRAME_EXTRA + 16 + READ_FRAME_EXTRA


def write_section(results, heading, text):
    """Puts text (which starts with heading) into the markdown file results in place of the section
    under the same heading, or at its end."""
    old = ""
    if os.path.exists(results):
        with open(results) as f:
            old = f.read()
    if heading in old:
        head, rest = old.split(heading, 1)
        following = rest.find("\n## ")
        old = head + (rest[following + 1:] if following >= 0 else "")
    with open(results, "w") as f:
        f.write(old.rstrip("\n") + "\n\n" + text)
