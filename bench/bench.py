#!/usr/bin/env python3
"""Measures quarvel against the simulated ROM bootloader and against the floor of a plain copy.

usage: bench.py --quarvel PATH --romsim PATH --measure PATH [--out DIR] [--repeats N] [--jobs N] [--quick]
                [--windows-exe PATH --wine PATH --wine-prefix DIR]

Prints the tables and writes DIR/results.csv and DIR/results.md. Run through bench/run.sh.

What is measured (the median of --repeats runs unless said otherwise):

* Uploads of 256 KiB and 1 MiB of pseudo-random bytes (fixed seed, so SLIP escaping is what a
  real image gets) against the simulator with --line-rate at 115200, 460800 and 921600 bit/s.
  The wall time of the whole quarvel run (connection included) and of the data phase (from the
  first FLASH_DOWNLOAD_DATA request to the FLASH_DOWNLOAD_FINISH request that follows the last
  answer, in the simulator's request log) are set against the ideal line time: every byte of
  every request and answer frame, SLIP escapes included, at 10 bits per byte. The request frames
  are rebuilt from the log (the data blocks from the image, checked against the log's hash).
* The same uploads with the line model off: the tool's own time per data block beyond the fixed
  5 ms pause of every exchange, CPU time (user + system) and peak memory (max RSS) of quarvel.
* An image built from an ELF object with a 1 MiB .text section, and the same section dumped raw,
  against cp of the same 1 MiB.
* With --windows-exe: the line-rate uploads of 256 KiB and 1 MiB at the slowest rate measured
  through the Windows executable under wine, next to the Linux build's runs of the same files.
* The connection phase against a peer that answers at once: a run of '-cz 0' (connect, then one
  FLASH_DOWNLOAD_BEGIN with nothing to erase).
"""
import argparse
import json
import os
import re
import random
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_elf  # noqa: E402
import flasher_bench  # noqa: E402

SEED = 20240601
BITS_PER_BYTE = 10
EXCHANGE_PAUSE = 0.005  # every request is followed by this sleep before its answer is read
BLOCK = 1024
SYNC, FLASH_BEGIN, FLASH_DATA, FLASH_FINISH = 0x08, 0x02, 0x03, 0x04
SYNC_VALUE = 0x20120707
SYNC_ANSWERS = 8
KIB = 1024
MIB = 1024 * 1024
SECTOR_BYTES = 4096


# ---------------------------------------------------------------------------------------------
# Wire bytes

def slip_length(data):
    return len(data) + data.count(0xC0) + data.count(0xDB)


def frame_length(header, payload):
    return 2 + slip_length(header) + slip_length(payload)


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def request_payload(entry, image):
    """The payload bytes of a logged request; data blocks come from the image."""
    words = entry["words"]
    if "data_len" in entry:
        head = struct.pack("<4I", *words[:4])
        sequence = words[1]
        data = image[sequence * BLOCK:(sequence + 1) * BLOCK]
        data += b"\xff" * (entry["data_len"] - len(data))
        if fnv1a(data) != entry["data_fnv1a"]:
            raise RuntimeError(f"block {sequence} in the log is not the image's")
        return head + data
    payload = struct.pack(f"<{len(words)}I", *words) + bytes(entry.get("tail", []))
    if len(payload) != entry["length"]:
        raise RuntimeError(f"cannot rebuild the payload of {entry['name']}")
    return payload


def answer_frame_length(command, value):
    return frame_length(struct.pack("<BBHI", 1, command, 2, value), b"\0\0")


def exchanges(log, image):
    """(command, time, request frame bytes, answer frame bytes) of every request in the log."""
    out = []
    for entry in log:
        if "command" not in entry:
            continue
        if entry["outcome"] != "ok":
            raise RuntimeError(f"the simulator refused {entry['name']}: {entry['outcome']}")
        command = entry["command"]
        header = struct.pack("<BBHI", 0, command, entry["length"], entry["checksum"])
        sent = frame_length(header, request_payload(entry, image))
        if command == SYNC:
            answered = SYNC_ANSWERS * answer_frame_length(command, SYNC_VALUE)
        else:
            answered = answer_frame_length(command, 1)
        out.append((command, entry["time"], sent, answered))
    return out


def line_seconds(byte_count, rate):
    return byte_count * BITS_PER_BYTE / rate


def blocking_drain_extra(ex, rate):
    """Seconds a real UART adds over the pseudo-terminal: there the host's drain returns at once,
    so the 5 ms pause runs while the request is still crossing; on a UART it starts after."""
    extra = 0.0
    for command, _, sent, answered in ex:
        first_answer = answered / SYNC_ANSWERS if command == SYNC else answered
        request, answer = line_seconds(sent, rate), line_seconds(first_answer, rate)
        extra += request + max(EXCHANGE_PAUSE, answer) - max(request + answer, EXCHANGE_PAUSE)
    return extra


# ---------------------------------------------------------------------------------------------
# Processes

MEASURE = None  # the measure program (bench/measure.cpp), set from the command line


def run_measured(argv, stdout_path):
    """Runs argv with stdout and stderr into stdout_path under the measure program: wall time
    from the fork to the exit, and the child's own CPU time and peak memory."""
    line = subprocess.run([MEASURE, stdout_path] + argv, check=True, capture_output=True,
                          text=True).stdout.split()
    return {
        "wall": float(line[0]),
        "cpu": float(line[1]) + float(line[2]),
        "maxrss_kib": int(line[3]),
        "status": int(line[4]),
    }


class Simulator:
    def __init__(self, romsim, workdir, name, extra):
        self.log_path = os.path.join(workdir, name + ".log.json")
        path_file = os.path.join(workdir, name + ".pty")
        if os.path.exists(path_file):
            os.unlink(path_file)
        self.process = subprocess.Popen(
            [romsim, "--log", self.log_path, "--path-file", path_file, "--flash-size", "2M"] + extra,
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(workdir, name + ".err"), "w"))
        deadline = time.monotonic() + 10
        while not os.path.exists(path_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the simulator did not start (see {name}.err)")
            time.sleep(0.005)
        with open(path_file) as f:
            self.pty = f.read().strip()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=30)
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]


# ---------------------------------------------------------------------------------------------
# Measurements

def upload_once(tools, workdir, name, image_path, image, rate, line_rate, flash_timings=False,
                com_port=None):
    """com_port: the Windows executable under wine, through this COM port of the wine prefix,
    which the simulator links to its terminal."""
    extra = (["--line-rate"] if line_rate else []) + (["--flash-timings"] if flash_timings else [])
    if com_port:
        extra += ["--symlink", os.path.join(tools.wine_prefix, "dosdevices", com_port.lower())]
    sim = Simulator(tools.romsim, workdir, name, extra)
    program = [tools.wine, tools.windows_exe] if com_port else [tools.quarvel]
    try:
        run = run_measured(program + ["-cp", com_port or sim.pty, "-cb", str(rate), "-cf", image_path],
                           os.path.join(workdir, name + ".out"))
    finally:
        log = sim.stop()
    if run["status"] != 0:
        raise RuntimeError(f"upload {name} failed, see {name}.out")
    ex = exchanges(log, image)
    data_times = [t for c, t, _, _ in ex if c == FLASH_DATA]
    finish = [t for c, t, _, _ in ex if c == FLASH_FINISH]
    sync = [t for c, t, _, _ in ex if c == SYNC]
    begin = [t for c, t, _, _ in ex if c == FLASH_BEGIN]
    blocks = (len(image) + BLOCK - 1) // BLOCK
    if len(data_times) != blocks or len(finish) != 1:
        raise RuntimeError(f"upload {name}: {len(data_times)} blocks logged, {blocks} expected")
    data_bytes = sum(s + a for c, _, s, a in ex if c == FLASH_DATA)
    all_bytes = sum(s + a for _, _, s, a in ex)
    run.update({
        "blocks": blocks,
        "data_phase": finish[0] - data_times[0],
        "handshake": begin[0] - sync[0],
        "ideal": line_seconds(all_bytes, rate),
        "ideal_data": line_seconds(data_bytes, rate),
        "drain_extra": blocking_drain_extra(ex, rate),
        "drain_extra_data": blocking_drain_extra([e for e in ex if e[0] == FLASH_DATA], rate),
        "wire_bytes": all_bytes,
    })
    return run


def say_error(text):
    print(text, file=sys.stderr)


def flasher_once(tools, workdir, name, image_path, rate, flash_path=None):
    """A -cs write of the image at rate against the simulator with the line model and the flash
    timings; the write's figures from quarvel's own summary. flash_path: what the flash holds
    before (a copy is used), erased without it."""
    extra = ["--line-rate", "--flash-timings"]
    if flash_path:
        copy = os.path.join(workdir, name + ".flash")
        shutil.copyfile(flash_path, copy)
        extra += ["--flash-file", copy]
    sim = Simulator(tools.romsim, workdir, name, extra)
    out_path = os.path.join(workdir, name + ".out")
    try:
        run = run_measured([tools.quarvel, "-v", "-cp", sim.pty, "-cb", str(rate), "-cs", "0", "-cf", image_path],
                           out_path)
    finally:
        sim.stop()
    with open(out_path) as f:
        text = f.read()
    if run["status"] != 0:
        # Counted and shown in the table; the emulated CPU can lose bytes when the machine is busy.
        say_error(f"bench: flasher upload {name} failed:\n{text[-600:]}")
        run["failed"] = True
        return run
    run["failed"] = False
    run.update(flasher_bench.parse_flasher_output(text))
    run["retried"] = "writing again from the start" in text
    return run


def read_once(tools, workdir, name, size, rate, flash_path):
    """A -cg of size bytes from 0 at rate (the flasher loaded at that rate) against the simulator
    with the line model, its flash from flash_path; the read's figures from quarvel's summary."""
    sim = Simulator(tools.romsim, workdir, name, ["--line-rate", "--flash-file", flash_path])
    out_path = os.path.join(workdir, name + ".out")
    target = os.path.join(workdir, name + ".bin")
    try:
        run = run_measured([tools.quarvel, "-cp", sim.pty, "-cb", str(rate), "-cs", "0", "-cg", f"0x{size:X}", target],
                           out_path)
    finally:
        sim.stop()
    with open(out_path) as f:
        text = f.read()
    if run["status"] != 0:
        raise RuntimeError(f"read-back {name} failed:\n{text[-2000:]}")
    with open(target, "rb") as f:
        got = f.read()
    with open(flash_path, "rb") as f:
        if got != f.read()[:size]:
            raise RuntimeError(f"read-back {name}: the file differs from the flash")
    run.update(flasher_bench.parse_read_output(text))
    run["data"] = got
    return run


def run_parallel(jobs, tasks):
    """Runs the callables, at most jobs at a time; returns their results in order."""
    results = [None] * len(tasks)
    errors = []
    semaphore = threading.Semaphore(jobs)

    def work(i, task):
        with semaphore:
            try:
                results[i] = task()
            except Exception as e:  # reported below, after the others have finished
                errors.append(e)

    threads = [threading.Thread(target=work, args=(i, t)) for i, t in enumerate(tasks)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def median_of(runs, key):
    values = [r[key] for r in runs]
    return statistics.median(values), min(values), max(values)


class Results:
    def __init__(self):
        self.rows = []

    def add(self, group, case, metric, values, unit):
        if isinstance(values, (int, float)):
            values = (values, values, values)
        self.rows.append((group, case, metric) + tuple(values) + (unit,))

    def write_csv(self, path):
        with open(path, "w") as f:
            f.write("group,case,metric,median,min,max,unit\n")
            for g, c, m, med, lo, hi, u in self.rows:
                f.write(f"{g},{c},{m},{med:.6g},{lo:.6g},{hi:.6g},{u}\n")


def size_name(size):
    return f"{size // MIB} MiB" if size >= MIB else f"{size // KIB} KiB"


def rewrite_line_seconds(sent, rate):
    """The line time of a write of 1 MiB through the flasher that finds the flash (mostly) right:
    the requests as quarvel counts them sent, and the answers: the 256 sector digests with their
    escapes, the region's digest, and the frames of the other answers."""
    digests = MIB // SECTOR_BYTES * 16
    received = digests + digests // 128 + 16 + 6 * flasher_bench.ANSWER_BYTES
    return flasher_bench.line_seconds(sent + received, rate)


def chip_rewrite_seconds(compare_row, icount_row, changed, line):
    """That write on a chip at 52 MHz: the counted instructions of the comparison, and of the final
    digest when a sector was written (a write that changes nothing has the comparison for its
    check), at 1.5 cycles each and the flash reads they make (1 MiB each, at the bus's time), and
    each changed sector's decoding or its erase, read-back and programming, whichever is longer;
    or its line time if that is longer."""
    cycle = 1.5 / 52e6
    hashings = 2 if changed else 1
    hashing = ((compare_row[0] + (compare_row[1] if changed else 0)) * MIB * cycle +
               hashings * flasher_bench.read_seconds(MIB))
    decode = SECTOR_BYTES * (icount_row[1] if icount_row else 0) * cycle
    sector = max(decode, flasher_bench.flash_seconds(SECTOR_BYTES))
    return max(line, hashing + changed * sector)


def verdict(ok):
    return "met" if ok else "MISSED"


BUILD_CASES = (("image", "image (-eo -bo -bs .text -bc)"), ("dump", "raw dump (-eo -es .text)"),
               ("cp", "cp of the 1 MiB (floor)"), ("start", "quarvel -q (program start alone)"))


def file_system_type(path):
    for argv in (["findmnt", "-n", "-o", "FSTYPE", "-T", path], ["stat", "-f", "-c", "%T", path]):
        try:
            lines = subprocess.run(argv, capture_output=True, text=True, check=True).stdout.split()
            kind = lines[0] if lines else ""
        except (OSError, subprocess.CalledProcessError):
            continue
        if kind:
            return kind
    return "unknown"


def measure_image_build(tools, directory, text, repeats):
    """Wall times of building an image from an ELF object with a 1 MiB .text, of dumping that
    section raw, of cp of the same 1 MiB, and of the program's start alone, taken in turns."""
    elf = os.path.join(directory, "large.elf")
    raw = os.path.join(directory, "text.raw")
    with open(elf, "wb") as f:
        f.write(make_elf.build(text, bytes(range(16))))
    with open(raw, "wb") as f:
        f.write(text)
    os.sync()  # no write-back of these files while the runs are timed
    commands = {
        "image": [tools.quarvel, "-eo", elf, "-bo", os.path.join(directory, "large.bin"), "-bs",
                  ".text", "-bc"],
        "dump": [tools.quarvel, "-eo", elf, "-es", ".text", os.path.join(directory, "dump.raw")],
        "cp": [shutil.which("cp"), raw, os.path.join(directory, "copy.raw")],
        "start": [tools.quarvel, "-q"],
    }
    times = {k: [] for k in commands}
    for _ in range(repeats):
        for key, argv in commands.items():
            run = run_measured(argv, os.path.join(directory, key + ".out"))
            if run["status"] != 0:
                raise RuntimeError(f"{key} failed")
            times[key].append(run["wall"])
    with open(os.path.join(directory, "large.bin"), "rb") as f:
        built = f.read()
    with open(os.path.join(directory, "dump.raw"), "rb") as f:
        dumped = f.read()
    if built[16:16 + MIB] != text or dumped != text:
        raise RuntimeError("the image or the dump does not hold the section's bytes")
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quarvel", required=True)
    parser.add_argument("--romsim", required=True)
    parser.add_argument("--measure", required=True, help="the built bench/measure.cpp")
    parser.add_argument("--out", default=HERE)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=3,
                        help="line-rate uploads run at the same time (they mostly wait)")
    parser.add_argument("--quick", action="store_true", help="only 921600 bit/s, one repeat")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    parser.add_argument("--windows-exe", help="quarvel.exe, to upload through wine as well")
    parser.add_argument("--wine", help="wine's loader for --windows-exe")
    parser.add_argument("--wine-prefix", help="the wine prefix for --windows-exe (a made one)")
    tools = parser.parse_args()
    if tools.windows_exe:
        os.environ["WINEPREFIX"] = tools.wine_prefix
        os.environ["WINEDEBUG"] = "-all"
    global MEASURE
    MEASURE = tools.measure
    repeats = 1 if tools.quick else tools.repeats
    started = time.monotonic()

    workdir = tempfile.mkdtemp(prefix="quarvel-bench-")
    rng = random.Random(SEED)
    images = {}
    for size in (256 * KIB, MIB):
        path = os.path.join(workdir, f"image-{size // KIB}k.bin")
        data = rng.randbytes(size)
        with open(path, "wb") as f:
            f.write(data)
        images[size] = (path, data)

    results = Results()
    md = []
    say = print

    # --- Image building ----------------------------------------------------------------------
    # On the disk of the work directory and, where there is one, on a memory file system, which
    # leaves out the disk's own costs (for both the tool and cp).
    text = make_elf.pseudo_random_bytes(MIB, SEED)
    places = [workdir]
    memory_dir = None
    if os.access("/dev/shm", os.W_OK):
        memory_dir = tempfile.mkdtemp(prefix="quarvel-bench-", dir="/dev/shm")
        places.append(memory_dir)
    build_repeats = 5 if tools.quick else 31
    build_rows = []
    image_ratios = []
    try:
        for place in places:
            times = measure_image_build(tools, place, text, build_repeats)
            kind = file_system_type(place)
            floor = statistics.median(times["cp"])
            for key, label in BUILD_CASES:
                med = statistics.median(times[key])
                results.add("image_build", f"{key}@{kind}", "wall",
                            (med, min(times[key]), max(times[key])), "s")
                results.add("image_build", f"{key}@{kind}", "ratio_to_cp", med / floor, "x")
            image_ratios.append((kind, statistics.median(times["image"]) / floor))
            build_rows.append((kind, {k: statistics.median(v) for k, v in times.items()}, floor))
    finally:
        if memory_dir is not None:
            shutil.rmtree(memory_dir)

    # --- Connection phase --------------------------------------------------------------------
    sim = Simulator(tools.romsim, workdir, "connect", [])
    connect_runs = []
    try:
        for i in range(repeats if tools.quick else 5):
            run = run_measured([tools.quarvel, "-cp", sim.pty, "-cz", "0"],
                               os.path.join(workdir, "connect.out"))
            if run["status"] != 0:
                raise RuntimeError("the -cz 0 run failed")
            connect_runs.append(run)
    finally:
        log = sim.stop()
    requests = [e for e in log if "command" in e]
    handshakes = []
    for i, e in enumerate(requests):
        if e["command"] == FLASH_BEGIN:
            handshakes.append(e["time"] - max(r["time"] for r in requests[:i] if r["command"] == SYNC))
    connect = median_of(connect_runs, "wall")
    handshake = statistics.median(handshakes)
    results.add("connection", "cz0", "wall", connect, "s")
    results.add("connection", "cz0", "sync_to_begin", handshake, "s")
    # 100 ms before the SYNC, 0.1 s of quiet line in discarding input, then eight exchanges of
    # the handshake and the FLASH_DOWNLOAD_BEGIN, each with its 5 ms pause.
    connect_floor = 0.100 + 0.100 + 9 * EXCHANGE_PAUSE
    results.add("connection", "cz0", "fixed_waits", connect_floor, "s")

    # --- Host overhead, line model off -------------------------------------------------------
    off = {}
    for size in (256 * KIB, MIB):
        path, data = images[size]
        runs = [upload_once(tools, workdir, f"off-{size // KIB}k-{i}", path, data, 921600, False)
                for i in range(repeats)]
        off[size] = runs
    overhead_rows = []
    for size, runs in off.items():
        blocks = runs[0]["blocks"]
        per_block = [(r["data_phase"] - blocks * EXCHANGE_PAUSE) / blocks for r in runs]
        mib = size / MIB
        case = size_name(size).replace(" ", "")
        results.add("host_overhead", case, "block_loop", median_of(runs, "data_phase"), "s")
        results.add("host_overhead", case, "overhead_per_block",
                    (statistics.median(per_block), min(per_block), max(per_block)), "s")
        results.add("host_overhead", case, "upload_wall", median_of(runs, "wall"), "s")
        cpu = [r["cpu"] / mib for r in runs]
        results.add("host_overhead", case, "cpu_per_mib", (statistics.median(cpu), min(cpu), max(cpu)),
                    "s")
        results.add("host_overhead", case, "max_rss", median_of(runs, "maxrss_kib"), "KiB")
        overhead_rows.append((size, blocks, statistics.median(r["data_phase"] for r in runs),
                              blocks * EXCHANGE_PAUSE, statistics.median(per_block),
                              statistics.median(cpu), statistics.median(r["maxrss_kib"] for r in runs)))
    rss_small = statistics.median(r["maxrss_kib"] for r in off[256 * KIB])
    rss_large = statistics.median(r["maxrss_kib"] for r in off[MIB])
    rss_slope = (rss_large - rss_small) / 0.75
    results.add("host_overhead", "256KiB-1MiB", "max_rss_growth_per_mib", rss_slope, "KiB")

    # --- Uploads at line rate ----------------------------------------------------------------
    rates = [921600] if tools.quick else [115200, 460800, 921600]
    configs = [(size, rate, False) for rate in rates for size in (256 * KIB, MIB)]
    configs.append((MIB, 921600, True))  # with the chip's erase and programming times
    configs.sort(key=lambda c: -(c[0] * 10 / c[1]))  # longest first
    tasks = []
    for size, rate, timings in configs:
        path, data = images[size]
        for i in range(repeats):
            name = f"line-{size // KIB}k-{rate}{'-ft' if timings else ''}-{i}"
            tasks.append(lambda n=name, p=path, d=data, r=rate, t=timings:
                         upload_once(tools, workdir, n, p, d, r, True, t))
    # The same files through the Windows executable under wine, against the same simulator.
    wine_configs = []
    if tools.windows_exe:
        wine_configs = [(size, rates[0]) for size in (256 * KIB, MIB)]
        for size, rate in wine_configs:
            path, data = images[size]
            for i in range(repeats):
                name = f"wine-{size // KIB}k-{rate}-{i}"
                port = f"COM{10 + len(tasks)}"
                tasks.append(lambda n=name, p=path, d=data, r=rate, c=port:
                             upload_once(tools, workdir, n, p, d, r, True, False, c))
    flat = run_parallel(max(1, tools.jobs), tasks)
    wine_flat = flat[len(configs) * repeats:]
    upload_rows = []
    for k, (size, rate, timings) in enumerate(configs):
        runs = flat[k * repeats:(k + 1) * repeats]
        case = f"{size_name(size).replace(' ', '')}@{rate}" + ("+flash-timings" if timings else "")
        wall = median_of(runs, "wall")
        data_phase = median_of(runs, "data_phase")
        ideal, ideal_data = runs[0]["ideal"], runs[0]["ideal_data"]
        uart = [(r["wall"] + r["drain_extra"]) / r["ideal"] for r in runs]
        results.add("upload", case, "wall", wall, "s")
        results.add("upload", case, "ideal_line", ideal, "s")
        results.add("upload", case, "ratio", tuple(w / ideal for w in wall), "x")
        results.add("upload", case, "data_phase", data_phase, "s")
        results.add("upload", case, "ideal_data", ideal_data, "s")
        results.add("upload", case, "data_ratio", tuple(d / ideal_data for d in data_phase), "x")
        if not timings:
            results.add("upload", case, "ratio_blocking_drain",
                        (statistics.median(uart), min(uart), max(uart)), "x")
        results.add("upload", case, "wire_bytes", runs[0]["wire_bytes"], "B")
        upload_rows.append((size, rate, timings, wall[0], ideal, wall[0] / ideal, data_phase[0],
                            ideal_data, data_phase[0] / ideal_data,
                            None if timings else statistics.median(uart)))

    wine_rows = []
    for k, (size, rate) in enumerate(wine_configs):
        runs = wine_flat[k * repeats:(k + 1) * repeats]
        linux = flat[configs.index((size, rate, False)) * repeats:][:repeats]
        case = f"{size_name(size).replace(' ', '')}@{rate}"
        wall, linux_wall = median_of(runs, "wall"), median_of(linux, "wall")
        data_phase, linux_data = median_of(runs, "data_phase"), median_of(linux, "data_phase")
        results.add("wine_upload", case, "wall", wall, "s")
        results.add("wine_upload", case, "wall_vs_linux", wall[0] / linux_wall[0], "x")
        results.add("wine_upload", case, "data_phase", data_phase, "s")
        results.add("wine_upload", case, "cpu", median_of(runs, "cpu"), "s")
        wine_rows.append((size, rate, linux_wall[0], wall[0], linux_data[0], data_phase[0],
                          median_of(linux, "cpu")[0], median_of(runs, "cpu")[0]))

    # --- The flasher against the ROM path, realistic firmware ---------------------------------
    code = flasher_bench.library_code()
    flasher_rows = []
    again_rows = []
    icount_row = None
    compare_row = None  # counted instructions per byte of the comparison before a write and the digest after
    if code is None:
        say("bench: the cross toolchain's libraries are missing; the flasher is not measured")
    else:
        fw_dir = os.path.join(HERE, "..", "tests", "fixtures", "firmware")
        application = b""
        for part in ("blink.irom0.text.bin", "blink.text.bin", "blink.data.bin", "blink.rodata.bin"):
            with open(os.path.join(fw_dir, part), "rb") as f:
                application += f.read()
        firmware = {}
        for size in (256 * KIB, MIB):
            path = os.path.join(workdir, f"firmware-{size // KIB}k.bin")
            data = flasher_bench.firmware(size, code, application)
            with open(path, "wb") as f:
                f.write(data)
            firmware[size] = (path, data)
        fl_rates = [921600] if tools.quick else [115200, 921600, 2000000]
        fl_configs = [(size, rate) for rate in fl_rates for size in (256 * KIB, MIB)]
        fl_configs.sort(key=lambda c: -(c[0] * 10 / c[1]))
        fl_tasks = []
        for size, rate in fl_configs:
            path, data = firmware[size]
            for i in range(repeats):
                fl_tasks.append(lambda p=path, d=data, r=rate, n=f"rom-fw-{size // KIB}k-{rate}-{i}":
                                upload_once(tools, workdir, n, p, d, r, True, True))
                fl_tasks.append(lambda p=path, r=rate, n=f"cs-fw-{size // KIB}k-{rate}-{i}":
                                flasher_once(tools, workdir, n, p, r))
        # The emulated CPU shares the machine's cores and its UART keeps time in real time: two
        # emulators at once, beside other work, can starve one of them into losing bytes. The
        # flasher's runs go one at a time, beside the ROM path's runs (which mostly wait).
        rom_tasks, cs_tasks = fl_tasks[0::2], fl_tasks[1::2]
        rom_done, cs_done = [], []
        rom_thread = threading.Thread(target=lambda: rom_done.extend(run_parallel(max(1, tools.jobs), rom_tasks)))
        rom_thread.start()
        cs_done.extend(run_parallel(1, cs_tasks))
        rom_thread.join()
        if len(rom_done) != len(rom_tasks):
            raise RuntimeError("a ROM path run of the flasher comparison failed")
        fl_flat = [run for pair in zip(rom_done, cs_done) for run in pair]
        for k, (size, rate) in enumerate(fl_configs):
            runs = fl_flat[k * 2 * repeats:(k + 1) * 2 * repeats]
            rom_runs, all_cs_runs = runs[0::2], runs[1::2]
            case = f"{size_name(size).replace(' ', '')}@{rate}"
            cs_runs = [r for r in all_cs_runs if not r["failed"]]
            results.add("flasher", case, "runs_failed", len(all_cs_runs) - len(cs_runs), "runs")
            if not cs_runs:
                raise RuntimeError(f"every flasher run of {case} failed")
            rom_wall = median_of(rom_runs, "wall")
            cs_wall = median_of(cs_runs, "wall")
            write = median_of(cs_runs, "write")
            # A run whose write the line spoiled sent it again; the ideal is that of one write.
            first = min(cs_runs, key=lambda r: r["sent"])
            retried = sum(1 for r in cs_runs if r["retried"])
            results.add("flasher", case, "runs_written_again", retried, "runs")
            # The requests are the bottleneck direction; the answers cross the other way at the
            # same time, except the last ones (the last packet's, WRITE_END's and the digest),
            # which each wait for what came before.
            crossed = first["sent"] + 3 * flasher_bench.ANSWER_BYTES + 16
            ideal = flasher_bench.line_seconds(crossed, rate)
            packed_line = flasher_bench.line_seconds(first["packed"], rate)
            erase = flasher_bench.erase_seconds(0, size)
            # the programs, the erased sectors' read-back and the digest's read after the write
            program = ((size + 255) // 256 * flasher_bench.PAGE_PROGRAM +
                       2 * flasher_bench.read_seconds((size + SECTOR_BYTES - 1) // SECTOR_BYTES * SECTOR_BYTES))
            results.add("flasher", case, "rom_wall", rom_wall, "s")
            results.add("flasher", case, "cs_wall", cs_wall, "s")
            results.add("flasher", case, "speedup", rom_wall[0] / cs_wall[0], "x")
            results.add("flasher", case, "write", write, "s")
            results.add("flasher", case, "packed_bytes", first["packed"], "B")
            results.add("flasher", case, "ideal_line_write", ideal, "s")
            results.add("flasher", case, "erase_model", erase, "s")
            results.add("flasher", case, "ratio_to_line_plus_erase", write[0] / (ideal + erase), "x")
            results.add("flasher", case, "ratio_to_packed_line", write[0] / packed_line, "x")
            results.add("flasher", case, "effective", size * 8 / write[0] / 1000, "kbit/s")
            floor = max(ideal, erase + program)
            results.add("flasher", case, "flash_model", erase + program, "s")
            results.add("flasher", case, "ratio_to_floor", write[0] / floor, "x")
            flasher_rows.append((size, rate, rom_wall[0], rom_runs[0]["ideal"], cs_wall[0], write[0], first["packed"],
                                 ideal, erase, program, write[0] / (ideal + erase), write[0] / packed_line,
                                 size * 8 / write[0] / 1000, retried, floor))

        # The CPU's work per written byte, counted (-icount) on the emulated lx106 for the 256 KiB
        # firmware: instructions, and cycles at about 1.5 an instruction.
        icount = os.path.join(os.path.dirname(os.path.dirname(tools.quarvel)), "tests", "flasher", "flasher_icount")
        if os.path.exists(icount):
            out = subprocess.run([icount, firmware[256 * KIB][0]], capture_output=True, text=True)
            found = re.search(r"([0-9.]+) per packed byte, ([0-9.]+) per byte;", out.stdout)
            if out.returncode == 0 and found:
                per_byte = float(found.group(2))
                results.add("flasher_cpu", "256KiB", "instructions_per_byte", per_byte, "instructions")
                results.add("flasher_cpu", "256KiB", "cycles_per_byte", per_byte * 1.5, "cycles")
                icount_row = (float(found.group(1)), per_byte)
            compared = re.search(r"comparing: ([0-9.]+) instructions per byte hashed sector by sector before a "
                                 r"write, ([0-9.]+) for the region's digest after it", out.stdout)
            if out.returncode == 0 and compared:
                compare_row = (float(compared.group(1)), float(compared.group(2)))
                results.add("flasher_cpu", "256KiB", "compare_instructions_per_byte", compare_row[0], "instructions")
                results.add("flasher_cpu", "256KiB", "digest_instructions_per_byte", compare_row[1], "instructions")
            else:
                say_error("bench: flasher_icount failed:\n" + out.stderr[-600:])

        # The same 1 MiB written again: unchanged, and with one sector changed (the middle one).
        # The emulator's CPU runs at the host's speed, so the hashing that a rewrite mostly is
        # takes less time there than on the chip: the chip's time is estimated from the counted
        # instructions (1.5 cycles each at 52 MHz), beside the line time of what crosses.
        # Wall: from the command to "verified", loading the flasher included.
        again_rates = [921600] if tools.quick else [921600, 2000000]
        path, data = firmware[MIB]
        held = os.path.join(workdir, "held-flash.bin")
        with open(held, "wb") as f:
            f.write(data + b"\xff" * MIB)
        changed = bytearray(data)
        for i in range(MIB // 2, MIB // 2 + SECTOR_BYTES):
            changed[i] ^= 0x5A
        changed_path = os.path.join(workdir, "firmware-1024k-one-sector.bin")
        with open(changed_path, "wb") as f:
            f.write(bytes(changed))
        for rate in again_rates:
            for label, image in (("unchanged", path), ("one sector changed", changed_path)):
                runs = [flasher_once(tools, workdir, f"again-{rate}-{label.split()[0]}-{i}", image, rate, held)
                        for i in range(repeats)]
                runs = [r for r in runs if not r["failed"]]
                if not runs:
                    raise RuntimeError(f"every run of the 1 MiB written again ({label}) at {rate} failed")
                case = f"1MiB-again-{label.split()[0]}@{rate}"
                wall, write = median_of(runs, "wall"), median_of(runs, "write")
                results.add("flasher_again", case, "wall", wall, "s")
                results.add("flasher_again", case, "write", write, "s")
                results.add("flasher_again", case, "sectors_written", runs[0]["changed"], "sectors")
                results.add("flasher_again", case, "bytes_sent", runs[0]["sent"], "B")
                line = rewrite_line_seconds(runs[0]["sent"], rate)
                # the changed sectors' erase, read-back and programming, and the reads of the
                # comparison and, when a sector was written, of the region's digest
                flash = (runs[0]["changed"] * flasher_bench.flash_seconds(SECTOR_BYTES) +
                         (2 if runs[0]["changed"] else 1) * flasher_bench.read_seconds(MIB))
                results.add("flasher_again", case, "line", line, "s")
                results.add("flasher_again", case, "flash", flash, "s")
                chip = None
                if compare_row:
                    chip = chip_rewrite_seconds(compare_row, icount_row, runs[0]["changed"], line)
                    results.add("flasher_again", case, "chip_write_estimate", chip, "s")
                again_rows.append((rate, label, wall[0], write[0], runs[0]["changed"], runs[0]["sectors"],
                                   runs[0]["sent"], line, flash, chip))

    # --- Read-back through the flasher --------------------------------------------------------
    read_rows = []
    if code is not None:
        flash_image = os.path.join(workdir, "readback-flash.bin")
        with open(flash_image, "wb") as f:
            f.write(flasher_bench.firmware(2 * MIB, code, b""))
        rb_tasks = []
        for rate in rates:
            for i in range(repeats):
                copy = os.path.join(workdir, f"readback-{rate}-{i}.flash")
                shutil.copyfile(flash_image, copy)
                rb_tasks.append(lambda r=rate, c=copy, n=f"read-{rate}-{i}": read_once(tools, workdir, n, MIB, r, c))
        rb_flat = run_parallel(1, rb_tasks)  # one emulator at a time, as above
        for k, rate in enumerate(rates):
            runs = rb_flat[k * repeats:(k + 1) * repeats]
            read = median_of(runs, "read")
            ideal = flasher_bench.line_seconds(flasher_bench.read_line_bytes(MIB, runs[0]["data"]), rate)
            results.add("readback", f"1MiB@{rate}", "read", read, "s")
            results.add("readback", f"1MiB@{rate}", "ideal_line", ideal, "s")
            results.add("readback", f"1MiB@{rate}", "ratio", read[0] / ideal, "x")
            read_rows.append((rate, read[0], ideal, read[0] / ideal, MIB * 8 / read[0] / 1000))

    elapsed = time.monotonic() - started

    # --- Tables ------------------------------------------------------------------------------
    md.append(f"`bash bench/run.sh` on {os.cpu_count()} cores, Linux {os.uname().release}: median of "
              f"{repeats} runs each, images of pseudo-random bytes (seed {SEED}), the whole benchmark "
              f"took {elapsed:.0f} s.")
    md.append("")
    md.append("Uploads against `quarvel-romsim --line-rate` (10 bits per byte both ways at the speed "
              "that quarvel sets). Wall: the whole quarvel run, connection included. Data phase: first "
              "FLASH_DOWNLOAD_DATA to FLASH_DOWNLOAD_FINISH in the simulator's log. Ideal: every byte "
              "of every request and answer frame, SLIP escapes included, at the line rate. "
              "Blocking drain: the wall time with what a UART adds over the pseudo-terminal, whose "
              "drain returns at once, so that the 5 ms pause after each request overlaps the "
              "request's line time here; on a UART the pause starts when the request has left.")
    md.append("")
    md.append("| upload | bit/s | wall (s) | ideal line (s) | ratio | data phase (s) | ideal (s) "
              "| ratio | ratio, blocking drain |")
    md.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for size, rate, timings, wall, ideal, ratio, dp, idp, dratio, uart in sorted(
            upload_rows, key=lambda r: (r[2], r[1], r[0])):
        label = size_name(size) + (", flash timings" if timings else "")
        md.append(f"| {label} | {rate} | {wall:.2f} | {ideal:.2f} | {ratio:.3f} | {dp:.2f} | "
                  f"{idp:.2f} | {dratio:.3f} | {'' if uart is None else f'{uart:.3f}'} |")
    md.append("")
    if wine_rows:
        md.append("The same files through the Windows executable (`quarvel.exe` of the windows preset) "
                  "run by wine, against the same simulator through a COM port of a wine prefix linked to "
                  "its terminal, next to the Linux build's runs above. CPU: user + system time of the "
                  "program (under wine: of wine's process, not of its server).")
        md.append("")
        md.append("| upload | bit/s | Linux wall (s) | wine wall (s) | wine / Linux | Linux data phase (s) "
                  "| wine data phase (s) | wine / Linux | Linux CPU (s) | wine CPU (s) |")
        md.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for size, rate, lw, ww, ld, wd, lc, wc in wine_rows:
            md.append(f"| {size_name(size)} | {rate} | {lw:.2f} | {ww:.2f} | {ww / lw:.4f} | {ld:.2f} | "
                      f"{wd:.2f} | {wd / ld:.4f} | {lc:.2f} | {wc:.2f} |")
        md.append("")
    md.append("The tool's own time with the line model off: the block loop (first data block to "
              "FINISH) less the fixed 5 ms pause of each exchange, per block; CPU time (user + "
              "system) and peak memory of the whole quarvel run.")
    md.append("")
    md.append("| line model off | blocks | block loop (s) | 5 ms pauses (s) | beyond the pause, "
              "per block (ms) | CPU per MiB (ms) | max RSS (KiB) |")
    md.append("|---|---:|---:|---:|---:|---:|---:|")
    for size, blocks, loop, pauses, per_block, cpu, rss in overhead_rows:
        md.append(f"| {size_name(size)} | {blocks} | {loop:.3f} | {pauses:.3f} | {per_block * 1e3:.3f} | "
                  f"{cpu * 1e3:.1f} | {rss:.0f} |")
    md.append(f"| peak memory growth | | | | | | {rss_slope:.0f} per MiB |")
    md.append("")
    md.append("Building an image from an ELF object with a 1 MiB .text section against cp of the "
              "same bytes, on the disk and on a memory file system.")
    md.append("")
    heads = " | ".join(f"{kind} (ms) | against cp" for kind, _, _ in build_rows)
    md.append(f"| 1 MiB section | {heads} |")
    md.append("|---|" + "---:|---:|" * len(build_rows))
    for key, label in BUILD_CASES:
        cells = " | ".join(f"{t[key] * 1e3:.2f} | {t[key] / floor:.2f}x" for _, t, floor in build_rows)
        md.append(f"| {label} | {cells} |")
    md.append("")
    md.append("| connection (peer answers at once) | ms |")
    md.append("|---|---:|")
    md.append(f"| `-cz 0` run, start to exit | {connect[0] * 1e3:.1f} |")
    md.append(f"| of which the fixed waits (100 ms sleep, 0.1 s quiet line, 9 x 5 ms pause) | "
              f"{connect_floor * 1e3:.1f} |")
    md.append(f"| first SYNC to FLASH_DOWNLOAD_BEGIN (simulator's log) | {handshake * 1e3:.1f} |")

    if flasher_rows:
        md.append("")
        md.append("The flasher (`-cb RATE -cs 0`) against the ROM path (`-cb RATE`) on the same realistic "
                  "firmware (the example application, then the code sections of the cross toolchain's "
                  "libraries), both against `quarvel-romsim --line-rate --flash-timings`. Wall: the whole run. "
                  "Write: begin to verified, from quarvel's summary. Ideal: the write's request bytes as sent "
                  "(the answers cross the other way meanwhile) and the last three answers at the line rate. Erase: the emulated flash's erase time for the sectors. "
                  "The last ratio is the write against the line time of the compressed bytes alone.")
        md.append("")
        md.append("Flash: the emulated flash's own time: its erases, its page programs (32 bytes a command: "
                  "30 us, 2.5 us a further byte, and the command's 22 us on SPI0's bus at 13 MHz) and the "
                  "flash reads of the write (the erased sectors read back, the region read for its digest, "
                  "22 us each 32 bytes); floor: the larger of ideal and flash. The ROM columns include the "
                  "ROM's erases (flash timings on).")
        md.append("")
        md.append("| firmware | bit/s | ROM wall (s) | ROM ideal (s) | ROM / ideal | -cs wall (s) | speedup | write (s) "
                  "| compressed | ideal (s) | erase (s) | flash (s) | floor (s) | write / floor "
                  "| write / (ideal + erase) | effective kbit/s | runs written again |")
        md.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for (size, rate, rw, ri, cw, w, packed, ideal, erase, program, r1, r2, eff, retried, floor) in sorted(
                flasher_rows, key=lambda r: (r[1], r[0])):
            md.append(f"| {size_name(size)} | {rate} | {rw:.2f} | {ri:.2f} | {rw / ri:.3f} | {cw:.2f} | {rw / cw:.2f}x "
                      f"| {w:.2f} | {packed} | {ideal:.2f} | {erase:.2f} | {erase + program:.2f} | {floor:.2f} "
                      f"| {w / floor:.3f} | {r1:.3f} | {eff:.0f} | {retried} |")

    if icount_row:
        per_packed, per_byte = icount_row
        md.append("")
        md.append(f"The flasher's CPU work for the 256 KiB firmware, counted on the emulated lx106 (`-icount`, "
                  f"build/default/tests/flasher/flasher_icount): {per_byte:.1f} instructions per written byte "
                  f"({per_packed:.1f} per compressed byte), about {per_byte * 1.5:.0f} cycles per written byte at "
                  f"1.5 cycles an instruction, {per_byte * 1.5 / 52:.2f} us a byte at 52 MHz.")

    if again_rows:
        md.append("")
        md.append("The same 1 MiB written again through the flasher (`-cb RATE -cs 0 -cf`), the flash "
                  "already holding it: unchanged, and with one sector changed. Wall: the whole run, from the "
                  "command to \"verified\", the connection and loading the flasher included; write: from the "
                  "sectors' comparison to the last check, from quarvel's summary. Line: the requests as "
                  "sent and the digests and answers coming back at the line rate; flash: the written sectors' "
                  "erase, read-back and programming, and the 1 MiB the comparison reads, and when a sector was "
                  "written the 1 MiB the region's digest after it reads (a write that changes nothing has the "
                  "comparison's digests for its check), at 22 us each 32 bytes on SPI0's bus; floor: the larger. "
                  "What the floor leaves out is the CPU's hashing.")
        if compare_row:
            md.append("")
            md.append(f"The emulator's CPU runs at the host's speed, and a write that finds the flash right is "
                      f"mostly hashing, so the chip's time is estimated beside it: the comparison counts "
                      f"{compare_row[0]:.1f} instructions per byte for the sector digests before the write and "
                      f"{compare_row[1]:.1f} for the region's digest after it (`flasher_icount`, the 256 KiB "
                      f"firmware), at 1.5 cycles an instruction and 52 MHz, plus each written sector's decoding, "
                      f"erase and programming, or the line time of what crosses if longer, plus the flash reads "
                      f"of the hashings (1 MiB each at 22 us each 32 bytes; the region's digest only when a "
                      f"sector was written). Chip wall: the wall with the write's "
                      f"time replaced by that estimate.")
        md.append("")
        md.append("| 1 MiB again | bit/s | wall (s) | write (s) | sectors written | bytes sent | line (s) "
                  "| flash (s) | floor (s) | write on a chip, estimated (s) | chip wall, estimated (s) |")
        md.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for rate, label, wall, write, changed, sectors, sent, line, flash, chip in again_rows:
            estimate = f"{chip:.2f} | {wall - write + chip:.2f}" if chip is not None else "- | -"
            md.append(f"| {label} | {rate} | {wall:.2f} | {write:.2f} | {changed} of {sectors} | {sent} "
                      f"| {line:.3f} | {flash:.3f} | {max(line, flash):.3f} | {estimate} |")

    if read_rows:
        md.append("")
        md.append("Read-back of 1 MiB through the flasher (`-cb RATE -cs 0 -cg 0x100000`) against "
                  "`quarvel-romsim --line-rate`. Read: from the request to the file written, from quarvel's "
                  "summary. Ideal: the data responses as they cross (escapes, framing, the final digest) at "
                  "the line rate.")
        md.append("")
        md.append("| read-back | bit/s | read (s) | ideal (s) | ratio | effective kbit/s |")
        md.append("|---|---:|---:|---:|---:|---:|")
        for rate, read, ideal, ratio, eff in read_rows:
            md.append(f"| 1 MiB | {rate} | {read:.2f} | {ideal:.2f} | {ratio:.3f} | {eff:.0f} |")

    slow = [r for r in upload_rows if r[1] == 115200 and not r[2]]
    targets = []
    if slow:
        worst = max(r[5] for r in slow)
        targets.append(f"upload at 115200 bit/s within 10% of the ideal line time: worst ratio "
                       f"{worst:.3f} ({verdict(worst <= 1.10)}); with a blocking drain "
                       f"{max(r[9] for r in slow):.3f} ({verdict(max(r[9] for r in slow) <= 1.10)})")
    # The ROM path's own figure: the upload table's 1 MiB at 115200 (no flash timings; the flasher
    # table's ROM column has them, erases included).
    for r in upload_rows:
        if r[0] == MIB and r[1] == 115200 and not r[2]:
            targets.append(f"ROM path of 1 MiB at 115200 within 1.02x of its line time: {r[5]:.3f} "
                           f"({verdict(r[5] <= 1.02)})")
    if wine_rows:
        worst = max(r[3] / r[2] for r in wine_rows)
        targets.append(f"upload at {wine_rows[0][1]} bit/s through wine within 2% of the Linux build's "
                       f"time on the same file: worst {(worst - 1) * 100:+.2f}% ({verdict(worst <= 1.02)})")
    worst_block = max(r[4] for r in overhead_rows)
    targets.append(f"host overhead beyond the 5 ms pause under 0.5 ms per block: "
                   f"{worst_block * 1e3:.3f} ms ({verdict(worst_block < 0.0005)})")
    for kind, ratio in image_ratios:
        targets.append(f"image building within 2x of cp ({kind}): {ratio:.2f}x ({verdict(ratio <= 2.0)})")
    for (size, rate, rw, ri, cw, w, packed, ideal, erase, program, r1, r2, eff, retried, floor) in flasher_rows:
        label = f"{size_name(size)} at {rate}"
        if rate == 115200:
            targets.append(f"-cs write of {label} within 1.10x of its line time plus erase: {r1:.3f} ({verdict(r1 <= 1.10)})")
            targets.append(f"-cs at least 1.7x faster than the ROM path, {label}: {rw / cw:.2f}x ({verdict(rw / cw >= 1.7)})")
            targets.append(f"-cs write of {label} against the line time of its compressed bytes below the published "
                           f"1.39x: {r2:.3f} ({verdict(r2 < 1.39)})")
        if rate == 921600:
            bound = 1.10 * (max(ideal, program) + erase)
            targets.append(f"-cs write of {label} limited only by the line and the modelled flash (at most 1.10x of "
                           f"the larger of line and programming time, plus erase, {bound:.2f} s): {w:.2f} s "
                           f"({verdict(w <= bound)})")
        if size == MIB and rate in (921600, 2000000):
            targets.append(f"-cs first write of {label} within 1.15x the larger of its line time and the flash's own "
                           f"time ({floor:.2f} s): {w / floor:.3f} ({verdict(w / floor <= 1.15)})")
    for rate, label, wall, write, changed, sectors, sent, line, flash, chip in again_rows:
        if rate != 921600:
            continue
        on_chip = ""
        if chip is not None:
            on_chip = f"; on a chip, estimated: {wall - write + chip:.2f} s"
        if changed == 0:
            targets.append(f"1 MiB written again unchanged at {rate}, command to verified within 1.5 s: {wall:.2f} s "
                           f"({verdict(wall <= 1.5)}){on_chip}")
        else:
            sector = flasher_bench.line_seconds(SECTOR_BYTES, rate) + flasher_bench.flash_seconds(SECTOR_BYTES)
            targets.append(f"1 MiB written again with one sector changed at {rate}, within 1.5 s plus that sector's "
                           f"time ({1.5 + sector:.2f} s): {wall:.2f} s ({verdict(wall <= 1.5 + sector)}){on_chip}")
    for rate, read, ideal, ratio, eff in read_rows:
        targets.append(f"read-back of 1 MiB at {rate} within 1.10x of its line time: {ratio:.3f} ({verdict(ratio <= 1.10)})")
    md.append("")
    md.append("Targets:")
    md.extend(f"- {t}" for t in targets)

    os.makedirs(tools.out, exist_ok=True)
    results.write_csv(os.path.join(tools.out, "results.csv"))
    with open(os.path.join(tools.out, "results.md"), "w") as f:
        f.write("\n".join(md) + "\n")
    say("\n".join(md))
    if tools.keep:
        say(f"work directory kept: {workdir}")
    else:
        shutil.rmtree(workdir)


if __name__ == "__main__":
    main()
