"""First writes through the flasher beside their floors: 960 KiB of realistic machine code (as
flasher_bench.firmware makes it) written with -cs over blank flash and over flash full of other
data, at 115200, 921600 and 2000000 bit/s, against the simulator with its line model and the
emulated flash's typical times. Also what zlib at level 9 and libdeflate at its levels send for the
same file, whole and cut into runs, beside what they make of the first 960 KiB of the cross
toolchain's C library archive as a file (bench/deflate_sizes.cpp). Each command, from the start of
quarvel to its exit, is set beside its floor (the line time of the flasher's upload through the
ROM plus the write's floor) and cut into its phases by the times of the frames in the simulator's
log (--log-frames).

  python3 bench/first_write.py --quarvel Q --romsim R [--before-quarvel Q --before-romsim R]
                               [--deflate-sizes PROGRAM] [--icount PROGRAM] [--repeats N] [--quick]
                               [--out DIR]

--quick: the writes at 921600 bit/s only, once each.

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
ARCHIVE = flasher_bench.LIBRARIES[0]  # the C library archive, compressed as a file beside the firmware

# ROM commands and flasher requests that start the phases of a command (frames to the chip).
SYNC, READ_REG, RAM_DOWNLOAD_BEGIN, RAM_DOWNLOAD_FINISH, RAM_DOWNLOAD_DATA = 0x08, 0x0A, 0x05, 0x06, 0x07
FLASHER_SET_BAUD, FLASHER_WRITE_BEGIN, FLASHER_WRITE_END, FLASHER_MD5, FLASHER_HASH = 0x41, 0x43, 0x45, 0x46, 0x4C
PHASES = ("start to the first SYNC", "synchronisation", "chip's words", "flasher's upload through the ROM",
          "flasher's start and announce", "rate switch", "comparison before the write", "write",
          "verification after it", "end of the run")


def program_seconds(size):
    commands = (size + PIECE - 1) // PIECE
    return commands * (PROGRAM_FIRST_US + (PIECE - 1) * PROGRAM_NEXT_US) / 1e6


def read_log(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def command_phases(entries, started, ended, rate):
    """The phases of one command from the simulator's log: seconds of each phase (PHASES, None for
    one the command does not have), each
    from its first frame to the next phase's, the first from quarvel's start and the last to its
    exit (started, ended: time.monotonic(), the clock the log's "clock" event gives), and the line
    time of the flasher's upload through the ROM: its requests and the ROM's answers, one after the
    other, as they crossed."""
    origin = next(e["monotonic_us"] for e in entries if e.get("event") == "clock") / 1e6
    frames = [(e["time"] + origin, e["to"], e["command"], e["bytes"]) for e in entries if e.get("event") == "frame"]

    def first(to, command, after=0.0):
        return next((t for t, d, c, _ in frames if d == to and c in (command if isinstance(command, tuple) else
                                                                         (command,)) and t >= after), None)

    def last(to, commands, after=0.0):
        return max((t for t, d, c, _ in frames if d == to and c in commands and t >= after), default=None)

    upload_begin = first("chip", RAM_DOWNLOAD_BEGIN)
    upload_end = first("host", RAM_DOWNLOAD_FINISH, upload_begin or 0.0)
    write_begin = first("chip", FLASHER_WRITE_BEGIN)
    # The check after the write: the region's digest, or its first sector hashed again.
    write_end = last("host", (FLASHER_WRITE_END,), write_begin or 0.0)
    verify = first("chip", (FLASHER_MD5, FLASHER_HASH), write_end or float("inf"))
    marks = [started, first("chip", SYNC), first("chip", READ_REG), upload_begin, upload_end,
             first("chip", FLASHER_SET_BAUD), first("chip", FLASHER_HASH), write_begin, verify,
             last("host", (FLASHER_MD5, FLASHER_HASH), verify or float("inf")), ended]
    if None in (marks[1], upload_begin, upload_end):
        raise RuntimeError("the simulator's log lacks the ROM's frames of the command")
    phases = []
    for i in range(len(PHASES)):
        if marks[i] is None:
            phases.append(None)  # no such phase in this command
            continue
        following = next(m for m in marks[i + 1:] if m is not None)
        phases.append(following - marks[i])
    upload_bytes = sum(n for t, _, c, n in frames if upload_begin <= t <= upload_end and c in
                       (RAM_DOWNLOAD_BEGIN, RAM_DOWNLOAD_DATA, RAM_DOWNLOAD_FINISH))
    return phases, upload_bytes, flasher_bench.line_seconds(upload_bytes, rate)


def run_write(quarvel, romsim, work, name, image, rate, initial, frames):
    flash = os.path.join(work, name + ".flash")
    with open(flash, "wb") as f:
        f.write(initial)
    log = os.path.join(work, name + ".log")
    pty_file = os.path.join(work, name + ".pty")
    sim = subprocess.Popen([romsim, "--log", log, "--path-file", pty_file, "--flash-size", "2M", "--flash-file", flash,
                            "--line-rate", "--flash-timings"] + (["--log-frames"] if frames else []),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
    ended = time.monotonic()
    sim.terminate()
    sim.wait(timeout=30)
    if out.returncode != 0:
        raise RuntimeError(f"{name} failed:\n{out.stdout[-1500:]}")
    run = flasher_bench.parse_flasher_output(out.stdout)
    run["wall"] = ended - started
    entries = read_log(log)
    run["sector_erases"] = run["block_erases"] = None
    for entry in entries:
        if entry.get("event") == "flasher_stop":
            run["sector_erases"], run["block_erases"] = entry.get("sector_erases"), entry.get("block_erases")
    if frames:
        run["phases"], run["upload_bytes"], run["upload_line"] = command_phases(entries, started, ended, rate)
    return run


def logs_frames(romsim):
    """Whether this build of the simulator logs the frames (builds before it did not)."""
    return "--log-frames" in subprocess.run([romsim, "--help"], capture_output=True, text=True).stdout


def deflate_rows(program, path):
    """deflate_sizes' lines for a file: {(compressor, run): (packed bytes, seconds)}, in order."""
    out = subprocess.run([program, path], capture_output=True, text=True, check=True).stdout
    return {(name, int(run)): (int(packed), seconds) for name, run, packed, seconds in map(str.split, out.splitlines())}


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def write_floor(line, blank, cpu):
    """The write's floor: the largest of its line time, the flash's own time (the programs, and over
    flash that holds data the erases as the flasher plans them) and the CPU's counted decoding."""
    flash = program_seconds(SIZE) + (0.0 if blank else flasher_bench.erase_seconds(0, SIZE))
    return max(line, flash, cpu or 0.0)


def phase_table(say, measured):
    """The commands of this build beside their floors and cut into their phases, one column a case;
    measured: [(label, rate, run, write floor)], the run the one of median command time."""
    say("| | " + " | ".join(f"{label}, {rate}" for label, rate, _, _ in measured) + " |")
    say("|---|" + "---:|" * len(measured))

    def row(name, values):
        say(f"| {name} | " + " | ".join(values) + " |")

    floors = [run["upload_line"] + floor for _, _, run, floor in measured]
    row("command (s)", [f"{run['wall']:.2f}" for _, _, run, _ in measured])
    row("floor (s)", [f"{f:.2f}" for f in floors])
    row("of it the flasher's upload through the ROM (s)", [f"{run['upload_line']:.3f}" for _, _, run, _ in measured])
    row("of it the write (s)", [f"{floor:.2f}" for _, _, _, floor in measured])
    row("command / floor", [f"{run['wall'] / f:.3f}" for (_, _, run, _), f in zip(measured, floors)])
    row("beyond the floor (s)", [f"{run['wall'] - f:.2f}" for (_, _, run, _), f in zip(measured, floors)])
    for i, name in enumerate(PHASES):
        row(name + " (s)", ["-" if run["phases"][i] is None else f"{run['phases'][i]:.3f}"
                            for _, _, run, _ in measured])
    say("")


def beyond_floor(run, floor):
    """What each phase spends beyond its part of the floor, largest first: the upload beyond its line
    time, the write beyond its floor, every other phase whole."""
    spent = []
    for name, seconds in zip(PHASES, run["phases"]):
        if seconds is None:
            continue
        if name == "flasher's upload through the ROM":
            seconds -= run["upload_line"]
            name += " beyond its line time"
        elif name == "write":
            seconds -= floor
            name += " beyond its floor"
        spent.append((seconds, name))
    return sorted(spent, reverse=True)


def deflate_table(say, program, inputs):
    """What each compressor makes of each input (name, path), whole and in runs, side by side."""
    tables = [deflate_rows(program, path) for _, path in inputs]
    say("| compressor | run | " + " | ".join(f"{name}: packed bytes | / zlib 9 whole | seconds"
                                             for name, _ in inputs) + " |")
    say("|---|---:|" + "---:|---:|---:|" * len(inputs))
    for name, run in tables[0]:
        cells = []
        for table in tables:
            packed, seconds = table[(name, run)]
            cells += [str(packed), f"{packed / table[('zlib-9', SIZE)][0]:.3f}", seconds]
        say(f"| {name} | {'whole' if run == SIZE else f'{run // KIB} KiB'} | " + " | ".join(cells) + " |")
    say("")
    return tables


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quarvel", required=True)
    parser.add_argument("--romsim", required=True)
    parser.add_argument("--before-quarvel")
    parser.add_argument("--before-romsim")
    parser.add_argument("--deflate-sizes")
    parser.add_argument("--icount", help="tests/flasher/flasher_icount of the build")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="the writes at 921600 bit/s only, once each")
    parser.add_argument("--out", default=HERE)
    args = parser.parse_args()
    if args.quick:
        args.repeats = 1

    code = flasher_bench.library_code()
    if code is None or not os.path.exists(ARCHIVE):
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
        f"{'one run' if args.repeats == 1 else f'median of {args.repeats} runs'} against `quarvel-romsim --line-rate --flash-timings`. "
        "Line: the bytes quarvel sent, 10 bits each. Program: 3840 pages as the flasher programs them, "
        f"{SIZE // PIECE} commands of {PIECE} bytes at the emulated flash's "
        f"{PROGRAM_FIRST_US:g} us + {PROGRAM_NEXT_US:g} us a further byte. Erases: the commands the "
        "flash took, from the machine's log. Write: quarvel's summary time, from the comparison of the sectors before the write to the verified "
        "digest after it; command: from the start of quarvel to its exit. Floor: the largest "
        "of the line, the flash's own time (the program time, and over flash full of data the erases as the "
        "flasher plans them, 15 block erases at 150 ms) and the CPU's counted decoding (the emulator's CPU runs at "
        "the host's speed, so its writes are not held back by decoding). Build before: the tree before blank "
        "sectors were left unerased and libdeflate replaced zlib's level 9, on the same machine.")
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
    if args.quick:
        cases = [case for case in cases if case[2] == 921600]
    builds = [("this", args.quarvel, args.romsim)]
    if args.before_quarvel and args.before_romsim:
        builds.append(("before", args.before_quarvel, args.before_romsim))
    frames = {romsim: logs_frames(romsim) for _, _, romsim in builds}
    measured = []  # this build's commands with their phases
    measured_packed = None  # the deflate bytes this build's first write over blank flash sent
    for label, initial, rate in cases:
        for build, quarvel, romsim in builds:
            if build == "before" and label == "blank" and rate == 115200:
                continue
            repeats = 1 if rate == 115200 else args.repeats
            runs = [run_write(quarvel, romsim, work, f"{build}-{label[:5]}-{rate}-{i}", image, rate, initial,
                              frames[romsim]) for i in range(repeats)]
            sent = runs[0]["sent"]
            line = sent * 10 / rate
            floor = write_floor(line, label == "blank", cpu)
            write = median(runs, "write")
            erases = f"{runs[0]['sector_erases']}, {runs[0]['block_erases']}" \
                if runs[0]["sector_erases"] is not None else "(not logged)"
            say(f"| {label} | {build} | {rate} | {sent} | {line:.2f} | {program_seconds(SIZE):.2f} | {floor:.2f} | "
                f"{write:.2f} | {write / floor:.3f} | {median(runs, 'wall'):.2f} | {erases} |")
            print(md[-1], flush=True)
            if build == "this" and label == "blank" and measured_packed is None:
                measured_packed = runs[0]["packed"]
            if build == "this" and frames[romsim]:
                measured.append((label, rate, sorted(runs, key=lambda r: r["wall"])[len(runs) // 2], floor))
    say("")
    say("Where a first write's time goes beyond its line time: over blank flash the first sector reads all "
        "0xFF, so the region is written whole without the comparison, and only the compression of the file "
        "(libdeflate at level 12) and the tail (the programs and read-back of the last window's bytes) are not "
        "overlapped with the line. Over flash full of data the comparison reads the whole region first (on the "
        "emulated bus, SPI0 at a quarter of 52 MHz, about 0.6 s for 960 KiB) and the flash's erases, programs "
        "and reads are the limit. The check of each sector for 0xFF and the read-back of what was programmed "
        "read the region too, but while the line brings the packets.")
    say("")
    if measured:
        say("The whole command of this build, from the start of quarvel to its exit, beside its floor: the line "
            "time of the flasher's upload through the ROM at the rate it is uploaded at (here the -cb rate, at "
            "which the ROM was synchronised; its requests as quarvel sent them, escapes included, and the ROM's "
            "answers, one after the other, counted from the frames in the simulator's log) plus the write's "
            "floor above. The phases, from the times of the frames in the simulator's log (`--log-frames`), "
            "each from its first frame to the next phase's: start to the first SYNC (the program's start, the "
            "port opened, the reset and the quiet line before the first SYNC), the synchronisation (until the "
            "first READ_REG), the chip's words (READ_REG), the upload (RAM_DOWNLOAD_BEGIN to the answer to "
            "RAM_DOWNLOAD_FINISH), the flasher's start and announce (and its flash ID), the rate switch "
            "(FLASHER_SET_BAUD; - where the flasher keeps the ROM's rate, as -cs 0 asks), the comparison "
            "(from the first FLASHER_HASH: the first sector, then the region unless the first sector reads "
            "erased, and the compression), the write (FLASHER_WRITE_BEGIN to the check's request: the run's "
            "read-back digest is in WRITE_END's answer), the check after it (the first sector hashed again, or "
            "FLASHER_MD5 of the region, to its answer) and the end of the run (the reboot into the "
            "application, to quarvel's exit). Each case is its run of median command time.")
        say("")
        phase_table(say, measured)
        cases = []
        for label, rate, run, floor in measured:
            parts = [f"{name} {seconds:.2f} s" for seconds, name in beyond_floor(run, floor) if seconds >= 0.005]
            flash = "blank flash" if label == "blank" else f"flash {label}"
            cases.append(f"at {rate} bit/s over {flash}, {run['wall'] - run['upload_line'] - floor:.2f} s: "
                         + ", ".join(parts))
        say("Where the rest goes beyond the floor, the largest first: " + "; ".join(cases) + ".")
        say("")
    if args.deflate_sizes:
        archive = os.path.join(work, "libc-960k.a")
        with open(ARCHIVE, "rb") as f, open(archive, "wb") as out:
            out.write(f.read(SIZE))
        say("What the compressors make of 960 KiB (`bench/deflate_sizes.cpp`), whole and in runs compressed on "
            "their own, beside zlib's level 9 of the whole input (what quarvel sent before), for two inputs: the "
            "firmware the writes above send (the example application, then the code sections of the cross "
            "toolchain's libraries), and the first 960 KiB of the C library archive as a file "
            f"(`{ARCHIVE}`: its headers, symbol tables and all), a different kind of input that compresses better "
            "than machine code alone and that no write here sends.")
        say("")
        tables = deflate_table(say, args.deflate_sizes, [("firmware written", image), ("libc.a as a file", archive)])
        packed = measured_packed or 0
        sent = next((key for key, (n, _) in tables[0].items() if n == packed), None)
        zlib = tables[0][("zlib-9", SIZE)][0]
        if sent is not None:
            say(f"What the writes send is the firmware's row {sent[0]}, "
                f"{'whole' if sent[1] == SIZE else f'in runs of {sent[1] // KIB} KiB'}: {packed} bytes, "
                f"{packed / zlib:.3f} of zlib's level 9 of the same file; the archive's rows are of the other input.")
        else:
            say(f"The writes sent {packed} bytes of deflate data for the firmware ({packed / zlib:.3f} of zlib's "
                "level 9 of it), none of the rows above; the archive's rows are of the other input.")
        say("")
    shutil.rmtree(work)
    text = "\n".join(md) + "\n"
    print(text)
    flasher_bench.write_section(os.path.join(args.out, "results.md"), HEADING, text)


if __name__ == "__main__":
    main()
