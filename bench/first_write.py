"""First writes through the flasher beside their floors: 960 KiB of realistic machine code (as
flasher_bench.firmware makes it) written with -cs over blank flash and over flash full of other
data, at 115200, 921600 and 2000000 bit/s, against the simulator with its line model and the
emulated flash's typical times. Also what zlib at level 9 and libdeflate at its levels send for the
same file, whole and cut into runs (bench/deflate_sizes.cpp).

  python3 bench/first_write.py --quarvel Q --romsim R [--before-quarvel Q --before-romsim R]
                               [--deflate-sizes PROGRAM] [--icount PROGRAM] [--repeats N] [--out DIR]

--before-*: a build of the tree before blank sectors were left unerased, measured beside this one
over flash full of data ("no slower than before"). Prints its section of DIR/results.md
(bench/ by default) and writes it there in place of the one before.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import flasher_bench  # noqa: E402

KIB = 1024
SIZE = 960 * KIB
FLASH = 2 * 1024 * KIB
PAGE = 256
PIECE = 32  # bytes a program command of the flasher carries
# The emulated flash's typical program cost: the first byte of a command 30 us, each further one 2.5 us.
PROGRAM_FIRST_US, PROGRAM_NEXT_US = 30.0, 2.5
CYCLES_PER_INSTRUCTION, CLOCK_HZ = 1.5, 52e6
HEADING = "## First writes through the flasher beside their floors"


def program_seconds(size):
    commands = (size + PIECE - 1) // PIECE
    return commands * (PROGRAM_FIRST_US + (PIECE - 1) * PROGRAM_NEXT_US) / 1e6


def run_write(quarvel, romsim, work, name, image, rate, initial):
    flash = os.path.join(work, name + ".flash")
    with open(flash, "wb") as f:
        f.write(initial)
    log = os.path.join(work, name + ".log")
    pty_file = os.path.join(work, name + ".pty")
    sim = subprocess.Popen([romsim, "--log", log, "--path-file", pty_file, "--flash-size", "2M", "--flash-file", flash,
                            "--line-rate", "--flash-timings"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(pty_file):
        if time.monotonic() > deadline:
            raise RuntimeError("the simulator did not start")
        time.sleep(0.005)
    with open(pty_file) as f:
        pty = f.read().strip()
    started = time.monotonic()
    out = subprocess.run([quarvel, "-v", "-cp", pty, "-cb", str(rate), "-cs", "0", "-cf", image],
                         capture_output=True, text=True)
    wall = time.monotonic() - started
    sim.terminate()
    sim.wait(timeout=30)
    if out.returncode != 0:
        raise RuntimeError(f"{name} failed:\n{out.stdout[-1500:]}")
    run = flasher_bench.parse_flasher_output(out.stdout)
    run["wall"] = wall
    erases = {"sector_erases": None, "block_erases": None}
    with open(log) as f:
        for line in f:
            entry = json.loads(line) if line.strip() else {}
            if entry.get("event") == "flasher_stop":
                for k in erases:
                    erases[k] = entry.get(k)
    run.update(erases)
    return run


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quarvel", required=True)
    parser.add_argument("--romsim", required=True)
    parser.add_argument("--before-quarvel")
    parser.add_argument("--before-romsim")
    parser.add_argument("--deflate-sizes")
    parser.add_argument("--icount", help="tests/flasher/flasher_icount of the build")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--out", default=HERE)
    args = parser.parse_args()

    code = flasher_bench.library_code()
    if code is None:
        sys.exit("first_write: the cross toolchain's libraries are missing")
    application = b""
    for part in ("blink.irom0.text.bin", "blink.text.bin", "blink.data.bin", "blink.rodata.bin"):
        with open(os.path.join(HERE, "..", "tests", "fixtures", "firmware", part), "rb") as f:
            application += f.read()
    data = flasher_bench.firmware(SIZE, code, application)
    work = tempfile.mkdtemp(prefix="quarvel-first-write-")
    image = os.path.join(work, "firmware-960k.bin")
    with open(image, "wb") as f:
        f.write(data)
    blank = b"\xff" * FLASH
    full = flasher_bench.firmware(FLASH, code[::-1], b"")  # other code: none of it the file's

    md = [HEADING, ""]
    say = md.append
    say("First writes of 960 KiB of realistic code through the flasher (`bench/first_write.py`): "
        f"median of {args.repeats} runs against `quarvel-romsim --line-rate --flash-timings`. "
        "Line: the bytes quarvel sent, 10 bits each. Program: 3840 pages as the flasher programs them, "
        f"{SIZE // PIECE} commands of {PIECE} bytes at the emulated flash's "
        f"{PROGRAM_FIRST_US:g} us + {PROGRAM_NEXT_US:g} us a further byte. Erases: the commands the "
        "flash took, from the machine's log. Write: quarvel's summary time, from the comparison of the sectors before the write to the verified "
        "digest after it; command: from the start of quarvel to its exit. Floor: the largest "
        "of the line, the program time and the CPU's counted decoding (the emulator's CPU runs at the host's "
        "speed, so its writes are not held back by decoding). Build before: the tree before blank sectors "
        "were left unerased and libdeflate replaced zlib's level 9, on the same machine.")
    say("")
    cpu = None
    if args.icount and os.path.exists(args.icount):
        out = subprocess.run([args.icount, image], capture_output=True, text=True)
        found = re.search(r"([0-9.]+) per byte;", out.stdout)
        if out.returncode == 0 and found:
            per_byte = float(found.group(1))
            cpu = SIZE * per_byte * CYCLES_PER_INSTRUCTION / CLOCK_HZ
            say(f"The CPU's decoding, counted by `flasher_icount` for this file: {per_byte:.1f} instructions a "
                f"byte, {cpu:.2f} s at {CYCLES_PER_INSTRUCTION:g} cycles an instruction and 52 MHz.")
            say("")
    say("| flash before | build | bit/s | bytes sent | line (s) | program (s) | floor (s) | write (s) | "
        "write / floor | command (s) | sector, block erases |")
    say("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    cases = [("blank", blank, 921600), ("blank", blank, 2000000), ("full of data", full, 921600),
             ("full of data", full, 2000000), ("blank", blank, 115200)]
    builds = [("this", args.quarvel, args.romsim)]
    if args.before_quarvel and args.before_romsim:
        builds.append(("before", args.before_quarvel, args.before_romsim))
    for label, initial, rate in cases:
        for build, quarvel, romsim in builds:
            if build == "before" and label == "blank" and rate == 115200:
                continue
            repeats = 1 if rate == 115200 else args.repeats
            runs = [run_write(quarvel, romsim, work, f"{build}-{label[:5]}-{rate}-{i}", image, rate, initial)
                    for i in range(repeats)]
            sent = runs[0]["sent"]
            line = sent * 10 / rate
            program = program_seconds(SIZE)
            floor = max(line, program, cpu or 0.0) if label == "blank" else None
            write = median(runs, "write")
            erases = f"{runs[0]['sector_erases']}, {runs[0]['block_erases']}" \
                if runs[0]["sector_erases"] is not None else "(not logged)"
            say(f"| {label} | {build} | {rate} | {sent} | {line:.2f} | {program:.2f} | "
                f"{'%.2f' % floor if floor else ''} | {write:.2f} | {'%.3f' % (write / floor) if floor else ''} | "
                f"{median(runs, 'wall'):.2f} | {erases} |")
            print(md[-1], flush=True)
    say("")
    say("Where a first write's time goes beyond its line time: the comparison before it and the digest after "
        "it each read the whole region from the flash (on the emulated bus, SPI0 at a quarter of 52 MHz, about "
        "0.6 s for 960 KiB), before the first data packet and after the last; the check of each sector for 0xFF "
        "reads it too, but ahead of the data, while the line brings the packets. The command adds the "
        "connection, the chip's words and the flasher's upload through the ROM at the -cb rate.")
    say("")
    if args.deflate_sizes:
        out = subprocess.run([args.deflate_sizes, image], capture_output=True, text=True, check=True).stdout
        rows = [line.split() for line in out.splitlines()]
        zlib_whole = next(int(r[2]) for r in rows if r[0] == "zlib-9" and int(r[1]) == SIZE)
        say("What the compressors make of the same 960 KiB (`bench/deflate_sizes.cpp`), whole and in runs "
            "compressed on their own, beside zlib's level 9 of the whole file (what quarvel sent before):")
        say("")
        say("| compressor | run | packed bytes | / zlib 9 whole | seconds |")
        say("|---|---:|---:|---:|---:|")
        for name, run, packed, seconds in rows:
            run_label = "whole" if int(run) == SIZE else f"{int(run) // KIB} KiB"
            say(f"| {name} | {run_label} | {packed} | {int(packed) / zlib_whole:.3f} | {seconds} |")
        say("")
    shutil.rmtree(work)
    text = "\n".join(md) + "\n"
    print(text)
    flasher_bench.write_section(os.path.join(args.out, "results.md"), HEADING, text)


if __name__ == "__main__":
    main()
