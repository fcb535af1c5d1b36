"""The ESP32 family through its ROM: a 1 MiB compressed write (-cf, the ROM inflating it, checked by
its MD5) at 921600 bit/s into the simulated ROM of each chip (quarvel-romsim --chip C --line-rate
--flash-timings), beside the line time of what crossed. The firmware is the flasher benchmark's
realistic one (flasher_bench.firmware). Writes its table into bench/results.md as the section
"The ESP32 family through its ROM" (replacing an earlier one) and prints it.

Usage: python3 bench/family_bench.py --quarvel Q --romsim R [--repeats N] [--out DIR]
"""
import argparse
import os
import re
import statistics
import subprocess
import tempfile
import time
import zlib

import flasher_bench

HERE = os.path.dirname(os.path.abspath(__file__))
CHIPS = ("esp32", "esp32s2", "esp32s3", "esp32c3", "esp32c2", "esp32c6", "esp32h2")
RATE = 921600
BLOCK = 1024
HEADING = "## The ESP32 family through its ROM"
SUMMARY = re.compile(r"^Wrote (\d+) bytes at 0x[0-9A-F]+: (\d+) bytes sent, in ([0-9.]+) (m?s)\b.*verified$", re.M)


def escaped(data):
    return len(data) + data.count(0xC0) + data.count(0xDB)


def line_bytes(sent, escape_share):
    """Bytes on the line for a write of sent compressed bytes: each FLASH_DEFL_DATA request
    (markers, 8-byte header, 16-byte block header, the block, its escapes) and its 14-byte answer,
    then FLASH_DEFL_BEGIN and SPI_FLASH_MD5 with their answers (the MD5's 32 hex digits). quarvel's
    stream is not at hand here: its escapes are counted at the share of 0xC0 and 0xDB bytes in
    zlib's stream of the same data."""
    blocks = (sent + BLOCK - 1) // BLOCK
    return (round(sent * (1 + escape_share)) + blocks * (2 + 8 + 16 + 14) + (2 + 8 + 20 + 14) +
            (2 + 8 + 16 + 14 + 32))


def run_once(tools, chip, path, work):
    pty_file = os.path.join(work, "pty.txt")
    if os.path.exists(pty_file):
        os.unlink(pty_file)
    sim = subprocess.Popen([tools.romsim, "--chip", chip, "--line-rate", "--flash-timings", "--path-file", pty_file,
                            "--flash-file", os.path.join(work, "chip.flash")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if os.path.exists(pty_file) and os.path.getsize(pty_file) > 0:
                break
            time.sleep(0.05)
        with open(pty_file) as f:
            port = f.read().strip()
        start = time.monotonic()
        out = subprocess.run([tools.quarvel, "-cp", port, "-ct", chip, "-cs", str(RATE), "-ca", "0", "-cf", path],
                             capture_output=True, text=True, check=False)
        wall = time.monotonic() - start
    finally:
        sim.terminate()
        sim.wait()
    found = SUMMARY.search(out.stdout)
    if out.returncode != 0 or found is None:
        raise RuntimeError(f"{chip}: the write failed:\n{out.stdout[-2000:]}")
    return wall, float(found.group(3)) / (1000 if found.group(4) == "ms" else 1), int(found.group(2))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quarvel", required=True)
    parser.add_argument("--romsim", required=True)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--out", default=HERE)
    tools = parser.parse_args()

    code = flasher_bench.library_code()
    if code is None:
        print("family bench: the cross toolchain's libraries are missing; nothing measured")
        return
    application = b""
    fw_dir = os.path.join(HERE, "..", "tests", "fixtures", "firmware")
    for part in ("blink.irom0.text.bin", "blink.text.bin", "blink.data.bin", "blink.rodata.bin"):
        with open(os.path.join(fw_dir, part), "rb") as f:
            application += f.read()
    data = flasher_bench.firmware(1 << 20, code, application)
    compressor = zlib.compressobj(9, zlib.DEFLATED, 15, 9)
    packed = compressor.compress(data) + compressor.flush()
    escape_share = (escaped(packed) - len(packed)) / len(packed)
    # The ROM answers a block once it is in the flash and the erase before the first: one block
    # at a time, so the flash's own time adds to the line's.
    flash = flasher_bench.flash_seconds(len(data))
    raw_line = flasher_bench.line_seconds(len(data), RATE)

    rows = []
    with tempfile.TemporaryDirectory(prefix="quarvel-family-") as work:
        path = os.path.join(work, "firmware-1m.bin")
        with open(path, "wb") as f:
            f.write(data)
        for chip in CHIPS:
            runs = [run_once(tools, chip, path, work) for _ in range(tools.repeats)]
            wall = statistics.median(r[0] for r in runs)
            write = statistics.median(r[1] for r in runs)
            sent = runs[0][2]
            line = flasher_bench.line_seconds(line_bytes(sent, escape_share), RATE)
            rows.append((chip, wall, write, sent, line, flash, write / (line + flash), raw_line / write))

    table = [HEADING, "",
             f"A 1 MiB compressed write (`-ct CHIP -cs {RATE} -ca 0 -cf`, the flasher benchmark's realistic firmware) "
             "through each chip's simulated ROM (`quarvel-romsim --chip CHIP --line-rate --flash-timings`): the ROM "
             "moves the line, erases the region at FLASH_DEFL_BEGIN, inflates each 1 KiB block into the flash and "
             "hashes the region for the MD5 check. Write: FLASH_DEFL_BEGIN to verified, from quarvel's summary. "
             f"Line: the requests and answers of the write at {RATE} bit/s, frames counted and escapes at the share "
             "zlib's stream of the same data has. Flash: the "
             "simulated flash's erase of the region and its page programs, which the ROM does between answers (it "
             "answers a block once the block is in the flash), so that the floor of a stop-and-wait write is their "
             "sum. The last column: the write against 1 MiB sent uncompressed at the same rate, its line time "
             f"alone. (The ESP8266's ROM path, uncompressed under the same model, is in the flasher table above.) "
             f"Median of {tools.repeats}.", "",
             "| chip | bit/s | wall (s) | write (s) | compressed | line (s) | flash (s) | floor (s) | write / floor | "
             "uncompressed line / write |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for chip, wall, write, sent, line_s, flash_s, ratio, speedup in rows:
        table.append(f"| {chip} | {RATE} | {wall:.2f} | {write:.2f} | {sent} | {line_s:.2f} | {flash_s:.2f} | "
                     f"{line_s + flash_s:.2f} | {ratio:.3f} | {speedup:.2f}x |")
    text = "\n".join(table) + "\n"
    print(text)

    flasher_bench.write_section(os.path.join(tools.out, "results.md"), HEADING, text)


if __name__ == "__main__":
    main()
