// The bridge between a host-side byte stream and the emulated chip (see flashemu.h).
//
// The emulator runs as a child process on three descriptors: its standard input is a pipe that
// stands for the UART's receive FIFO (a byte is written into it once it has crossed the line,
// while fewer than 128 bytes wait there, which FIONREAD tells), its standard output carries the
// test ROM's records (bytes sent, divider changes, flash waits; flasher/testrom/config.h), and
// its standard error goes to a log file. A thread of this module paces both directions on the
// monotonic clock at 10 bits a byte, in steps of at most STEP_SECONDS.
//
// When a byte is due and the FIFO is full, the question is whether the chip's FIFO would be full
// too. The chip stops reading the line for its flash waits (known exactly: the test ROM reports
// each) and for its own work between two reads, which the instruction counts bound (at most
// WORK_SECONDS at 52 MHz and 1.5 cycles an instruction; tests/flasher checks the bound). When those since the FIFO was last
// read add up to the time the FIFO lasts at the current rate, the byte is lost, as on the chip.
// Otherwise the emulator was slow where the chip would not be (its host busy, code translated
// on first use), and the byte waits for room: the line pauses instead.
#include "flashemu.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "testrom/config.h"
#include "testrom_image.h"

namespace {

constexpr double BITS_PER_BYTE = 10;
// The pacing thread wakes at most this often while bytes are due; the bytes due meanwhile move
// together (at 921600 bit/s about 18 of them, well inside the FIFO).
constexpr double STEP_SECONDS = 200e-6;
// A byte found due longer ago than this was delayed by this process (the thread woke late), not
// by the chip: it waits for room instead of being lost, and the line is timed anew from now.
constexpr double LATE_SECONDS = 2 * STEP_SECONDS;
// The most the flasher's own work keeps it from reading the line on the chip: the bound the
// instruction-count test holds it to, 20,000 instructions, 0.58 ms at 52 MHz and 1.5 cycles each.
constexpr double WORK_SECONDS = 0.58e-3;

struct out_byte {
  double time;      // when it has crossed the line
  int32_t value;    // the byte, or -1 for a rate change to `rate`
  uint32_t rate;
};

struct flashemu_state {
  std::mutex lock;
  std::thread pump;
  bool running = false;
  pid_t pid = -1;
  int to_chip = -1;    // write end of the emulator's standard input
  int from_chip = -1;  // read end of its standard output
  int event = -1;      // eventfd: readable while output waits or the emulator has ended
  int wake = -1;       // eventfd: new input, or stop
  bool event_set = false;
  bool stop = false;
  std::string dir;
  std::string log_path;
  uint32_t clock_divided = 0;  // the UART clock: rate * divider
  uint32_t rate = 0;           // the rate input arrives at now
  uint32_t tail_rate = 0;      // the rate after every change still queued in output
  double input_clock = 0;      // when the next input byte has crossed the line
  double output_clock = 0;     // when the last output byte queued has crossed the line
  double drained_at = 0;       // when the FIFO was last seen read from
  int fifo_after_write = 0;    // bytes in the FIFO right after the last delivery
  std::deque<std::pair<double, double>> flash_waits;  // [start, end) of the chip's flash waits
  std::deque<uint8_t> input;
  std::deque<out_byte> output;
  std::deque<uint8_t> ready;
  std::vector<uint8_t> records;  // bytes of the emulator's output not yet parsed
  uint64_t lost = 0;
  uint64_t cycles = 0;
  uint64_t longest_work = 0;       // since flashemu_take_longest last took them
  uint32_t longest_wait_us = 0;
  uint32_t longest_stretch_ns = 0;
  double clock_offset = 1e300;     // host time - emulated time
  bool ended = false;   // the process has ended
  bool exited = false;  // ... and every byte it sent has been delivered
  int exit_code = -1;
};

flashemu_state state;

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double byte_seconds(uint32_t rate) { return rate == 0 ? 0 : BITS_PER_BYTE / rate; }

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put_u32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

bool write_file(const std::string& path, const uint8_t* bytes, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(bytes, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

void signal_event_locked() {
  if (state.event_set) return;
  const uint64_t one = 1;
  if (write(state.event, &one, sizeof one) == sizeof one) state.event_set = true;
}

void clear_event_locked() {
  if (!state.event_set) return;
  uint64_t count = 0;
  if (read(state.event, &count, sizeof count) == sizeof count) state.event_set = false;
}

// The part of [from, to) the chip spent waiting for its flash.
double flash_wait_seconds_locked(double from, double to) {
  double total = 0;
  for (const auto& w : state.flash_waits) {
    const double a = w.first > from ? w.first : from, b = w.second < to ? w.second : to;
    if (b > a) total += b - a;
  }
  return total;
}

// Moves the input bytes that have crossed the line by now into the FIFO, or loses them.
void deliver_input_locked(double now) {
  int waiting = 0;
  if (ioctl(state.to_chip, FIONREAD, &waiting) != 0) waiting = 0;
  if (waiting < state.fifo_after_write || waiting == 0) state.drained_at = now;
  state.fifo_after_write = waiting;
  while (!state.flash_waits.empty() && state.flash_waits.front().second < state.drained_at)
    state.flash_waits.pop_front();
  if (state.input.empty()) return;
  uint8_t batch[512];
  size_t n = 0;
  const double step = byte_seconds(state.rate);
  while (!state.input.empty() && state.input_clock <= now && n < sizeof batch) {
    const uint8_t b = state.input.front();
    if (static_cast<uint32_t>(waiting) + n < TESTROM_FIFO_DEPTH) {
      batch[n++] = b;
    } else if (now - state.input_clock > LATE_SECONDS ||
               flash_wait_seconds_locked(state.drained_at, now) + WORK_SECONDS <
                   TESTROM_FIFO_DEPTH * step) {
      // Late here, or slow in the emulator: the chip would have had room. The line waits.
      state.input_clock = now + step;
      break;
    } else {
      state.lost++;
    }
    state.input.pop_front();
    state.input_clock += step;
  }
  size_t done = 0;
  while (done < n) {
    const ssize_t w = write(state.to_chip, batch + done, n - done);
    if (w <= 0) break;  // the emulator has gone; what is left is lost with it
    done += static_cast<size_t>(w);
  }
  state.fifo_after_write = waiting + static_cast<int>(done);
}

// Releases the output bytes that have crossed the line by now.
void release_output_locked(double now) {
  while (!state.output.empty() && state.output.front().time <= now) {
    const out_byte o = state.output.front();
    state.output.pop_front();
    if (o.value < 0) {
      state.rate = o.rate;
    } else {
      state.ready.push_back(static_cast<uint8_t>(o.value));
    }
  }
  if (!state.ready.empty()) signal_event_locked();
  if (state.ended && state.output.empty() && !state.exited) {
    state.exited = true;
    signal_event_locked();
  }
}

// Parses the records the test ROM wrote; the bytes leave at the rate in force behind them.
void parse_records_locked(double now) {
  std::vector<uint8_t>& r = state.records;
  size_t at = 0;
  for (;;) {
    if (at >= r.size()) break;
    const uint8_t tag = r[at];
    if (tag == TESTROM_RECORD_DATA) {
      if (r.size() - at < 2 || r.size() - at < 2u + r[at + 1]) break;
      const size_t n = r[at + 1];
      for (size_t i = 0; i < n; i++) {
        const double start = state.output_clock > now ? state.output_clock : now;
        state.output_clock = start + byte_seconds(state.tail_rate);
        state.output.push_back({state.output_clock, r[at + 2 + i], 0});
      }
      at += 2 + n;
    } else if (tag == TESTROM_RECORD_CYCLES) {
      if (r.size() - at < 17) break;
      state.cycles = get_u32(&r[at + 1]);
      state.longest_work = std::max<uint64_t>(state.longest_work, get_u32(&r[at + 5]));
      state.longest_wait_us = std::max(state.longest_wait_us, get_u32(&r[at + 9]));
      state.longest_stretch_ns = std::max(state.longest_stretch_ns, get_u32(&r[at + 13]));
      at += 17;
    } else if (tag == TESTROM_RECORD_FLASH_WAIT) {
      if (r.size() - at < 13) break;
      // The emulated clock runs with the host's monotonic one, at an offset: the least of
      // (arrival - stamp) over the records is the closest estimate of it.
      const double stamp = static_cast<double>((static_cast<uint64_t>(get_u32(&r[at + 9])) << 32) |
                                               get_u32(&r[at + 5])) /
                           (TESTROM_CCOUNT_PER_US * 1e6);
      if (now - stamp < state.clock_offset) state.clock_offset = now - stamp;
      const double start = stamp + state.clock_offset;
      state.flash_waits.emplace_back(start, start + get_u32(&r[at + 1]) * 1e-6);
      at += 13;
    } else if (tag == TESTROM_RECORD_RATE) {
      if (r.size() - at < 5) break;
      const uint32_t v = get_u32(&r[at + 1]);
      if (v != 0) {
        state.tail_rate = static_cast<uint32_t>(std::lround(static_cast<double>(state.clock_divided) / v));
        const double when = state.output_clock > now ? state.output_clock : now;
        state.output.push_back({when, -1, state.tail_rate});
      }
      at += 5;
    } else {
      at = r.size();  // not a record: the stream is lost, and with it the chip
    }
  }
  r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(at));
}

// Waits for the emulator; with kill set, ends it first (SIGTERM, then SIGKILL after 2 s).
void reap(bool kill_it) {
  if (state.pid <= 0) return;
  if (kill_it) kill(state.pid, SIGTERM);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; kill_it && i < 200 && (done = waitpid(state.pid, &status, WNOHANG)) == 0; i++) usleep(10000);
  if (done == 0) {
    if (kill_it) kill(state.pid, SIGKILL);
    done = waitpid(state.pid, &status, 0);
  }
  std::lock_guard<std::mutex> guard(state.lock);
  if (done == state.pid) {
    // 127: the child could not run the emulator at all.
    state.exit_code = WIFEXITED(status) && WEXITSTATUS(status) != 127 ? WEXITSTATUS(status) : -1;
  }
  state.pid = -1;
}

void pump() {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  bool open = true;
  for (;;) {
    double next = -1;
    {
      std::lock_guard<std::mutex> guard(state.lock);
      if (state.stop) return;
      const double now = now_seconds();
      deliver_input_locked(now);
      release_output_locked(now);
      if (state.exited) return;
      if (!state.input.empty()) next = state.input_clock;
      if (!state.output.empty() && (next < 0 || state.output.front().time < next))
        next = state.output.front().time;
    }
    pollfd fds[2] = {{state.wake, POLLIN, 0}, {open ? state.from_chip : -1, POLLIN, 0}};
    timespec timeout{};
    timespec* wait = nullptr;
    if (next >= 0) {
      double delay = next - now_seconds();
      if (delay < STEP_SECONDS) delay = STEP_SECONDS;
      timeout.tv_sec = static_cast<time_t>(delay);
      timeout.tv_nsec = static_cast<long>((delay - static_cast<double>(timeout.tv_sec)) * 1e9);
      wait = &timeout;
    }
    if (ppoll(fds, 2, wait, nullptr) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      if (read(state.wake, &count, sizeof count) < 0) {
        // nothing: the eventfd was already read
      }
    }
    if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      uint8_t buffer[4096];
      const ssize_t n = read(state.from_chip, buffer, sizeof buffer);
      if (n > 0) {
        std::lock_guard<std::mutex> guard(state.lock);
        state.records.insert(state.records.end(), buffer, buffer + n);
        parse_records_locked(now_seconds());
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        open = false;
        reap(false);
        std::lock_guard<std::mutex> guard(state.lock);
        state.ended = true;
      }
    }
  }
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void remove_dir() {
  if (state.dir.empty()) return;
  // Every file the module made: segments, configuration and the log.
  for (int i = 0; i < 64; i++) unlink((state.dir + "/seg" + std::to_string(i) + ".bin").c_str());
  unlink((state.dir + "/config.bin").c_str());
  unlink(state.log_path.c_str());
  rmdir(state.dir.c_str());
  state.dir.clear();
}

std::string find_emulator(const std::string& emulator) {
  const std::string name = emulator.empty() ? "qemu-system-xtensa" : emulator;
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

bool in_chip_ram(uint32_t address, size_t size) {
  const uint64_t end = static_cast<uint64_t>(address) + size;
  return (address >= 0x40100000u && end <= 0x40108000u) ||
         (address >= 0x3FFE8000u && end <= 0x40000000u);
}

}  // namespace

int flashemu_available(const std::string& emulator) { return find_emulator(emulator).empty() ? 0 : 1; }

int flashemu_start(const flashemu_config& config, const flashemu_segment* segments, size_t count,
                   uint32_t entry, std::string& error) {
  flashemu_stop();
  const std::string program = find_emulator(config.emulator);
  if (program.empty()) {
    error = "the emulator " + (config.emulator.empty() ? std::string("qemu-system-xtensa") : config.emulator) +
            " is not installed";
    return 0;
  }
  struct stat st{};
  if (stat(config.flash_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "the flash file " + config.flash_path + " cannot be read: " + strerror(errno);
    return 0;
  }
  if (static_cast<uint64_t>(st.st_size) < config.flash_size) {
    error = "the flash file " + config.flash_path + " holds fewer than " +
            std::to_string(config.flash_size) + " bytes";
    return 0;
  }
  char* real = realpath(config.flash_path.c_str(), nullptr);
  const std::string flash_path = real != nullptr ? real : config.flash_path;
  free(real);
  if (flash_path.size() + 1 > TESTROM_PATH_MAX) {
    error = "the flash file's path is too long for the test ROM";
    return 0;
  }
  if (config.rate == 0) {
    error = "the line rate must not be 0";
    return 0;
  }
  if (count + testrom_image_segment_count > 64) {
    error = "too many segments";
    return 0;
  }
  for (size_t i = 0; i < count; i++) {
    if (!in_chip_ram(segments[i].address, segments[i].size)) {
      char text[96];
      snprintf(text, sizeof text, "the segment at 0x%08X (%zu bytes) lies outside the chip's RAM",
               segments[i].address, segments[i].size);
      error = text;
      return 0;
    }
  }

  char dir_template[] = "/tmp/flashemu-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    error = std::string("cannot make a temporary directory: ") + strerror(errno);
    return 0;
  }
  state.dir = dir_template;
  state.log_path = state.dir + "/emulator.log";

  // The divider the ROM left for the rate, on the 52 MHz UART clock of the ROM's loader.
  const uint32_t divider = static_cast<uint32_t>(std::lround(double{TESTROM_UART_CLOCK} / config.rate));
  uint32_t jedec = config.jedec_id;
  if (jedec == 0) {
    uint32_t capacity = 0;
    while (capacity < 31 && (1u << capacity) < config.flash_size) capacity++;
    jedec = (capacity << 16) | (0x40u << 8) | 0x5Eu;
  }
  std::vector<uint8_t> block;
  put_u32(block, TESTROM_CONFIG_MAGIC);
  put_u32(block, entry);
  put_u32(block, config.flash_size);
  put_u32(block, jedec);
  put_u32(block, divider);
  put_u32(block, (config.flash_timings ? TESTROM_FLAG_FLASH_TIMINGS : 0u) |
                     (config.never_start ? TESTROM_FLAG_NEVER_START : 0u) |
                     (config.icount ? TESTROM_FLAG_MEASURE : 0u) |
                     (config.short_erase ? TESTROM_FLAG_SHORT_ERASE : 0u));
  put_u32(block, config.corrupt_page < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(config.corrupt_page));
  put_u32(block, config.spoil_read < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(config.spoil_read));
  block.insert(block.end(), flash_path.begin(), flash_path.end());
  block.push_back(0);

  std::vector<std::string> args = {program, "-M", "sim", "-cpu", "lx106", "-semihosting",
                                   "-nographic", "-monitor", "none"};
  if (config.icount) {
    args.push_back("-icount");
    args.push_back("shift=0");
  }
  bool ok = write_file(state.dir + "/config.bin", block.data(), block.size());
  size_t n = 0;
  auto add_segment = [&](uint32_t address, const uint8_t* bytes, size_t size) {
    const std::string path = state.dir + "/seg" + std::to_string(n++) + ".bin";
    ok = ok && write_file(path, bytes, size);
    char text[64];
    snprintf(text, sizeof text, ",addr=0x%08X,force-raw=on", address);
    args.push_back("-device");
    args.push_back("loader,file=" + path + text);
  };
  for (size_t i = 0; i < count; i++) add_segment(segments[i].address, segments[i].bytes, segments[i].size);
  for (size_t i = 0; i < testrom_image_segment_count; i++)
    add_segment(testrom_image_segment_address[i], testrom_image_segment_bytes[i],
                testrom_image_segment_size[i]);
  char text[96];
  snprintf(text, sizeof text, "loader,file=%s/config.bin,addr=0x%08X,force-raw=on", state.dir.c_str(),
           TESTROM_CONFIG_ADDRESS);
  args.push_back("-device");
  args.push_back(text);
  snprintf(text, sizeof text, "loader,addr=0x%08X,cpu-num=0", testrom_image_entry);
  args.push_back("-device");
  args.push_back(text);
  if (!ok) {
    error = "cannot write the emulator's files in " + state.dir;
    remove_dir();
    return 0;
  }

  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + strerror(errno);
    remove_dir();
    return 0;
  }
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + strerror(errno);
    close(in_pipe[0]);
    close(in_pipe[1]);
    remove_dir();
    return 0;
  }
  // The test ROM polls its input: reads must return at once when the FIFO is empty.
  fcntl(in_pipe[0], F_SETFL, O_NONBLOCK);
  const int log_fd = open(state.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    if (log_fd >= 0) dup2(log_fd, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (log_fd >= 0) close(log_fd);
  if (pid < 0) {
    error = std::string("cannot start the emulator: ") + strerror(errno);
    close(in_pipe[1]);
    close(out_pipe[0]);
    remove_dir();
    return 0;
  }
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  // A write into a pipe whose emulator has gone must fail, not end the caller.
  signal(SIGPIPE, SIG_IGN);

  std::lock_guard<std::mutex> guard(state.lock);
  state.pid = pid;
  state.to_chip = in_pipe[1];
  state.from_chip = out_pipe[0];
  state.event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state.event_set = false;
  state.stop = false;
  state.clock_divided = TESTROM_UART_CLOCK;
  state.rate = static_cast<uint32_t>(std::lround(double{TESTROM_UART_CLOCK} / divider));
  state.tail_rate = state.rate;
  state.input_clock = 0;
  state.output_clock = 0;
  state.drained_at = 0;
  state.fifo_after_write = 0;
  state.flash_waits.clear();
  state.input.clear();
  state.output.clear();
  state.ready.clear();
  state.records.clear();
  state.lost = 0;
  state.cycles = 0;
  state.longest_work = 0;
  state.longest_wait_us = 0;
  state.longest_stretch_ns = 0;
  state.clock_offset = 1e300;
  state.ended = false;
  state.exited = false;
  state.exit_code = -1;
  state.running = true;
  state.pump = std::thread(pump);
  return 1;
}

void flashemu_send(const uint8_t* bytes, size_t count) {
  if (count == 0) return;
  std::lock_guard<std::mutex> guard(state.lock);
  if (!state.running) return;
  const double now = now_seconds();
  // A line that was idle starts the first byte now; it has crossed one byte time later.
  if (state.input.empty() && state.input_clock < now) state.input_clock = now + byte_seconds(state.rate);
  state.input.insert(state.input.end(), bytes, bytes + count);
  const uint64_t one = 1;
  if (write(state.wake, &one, sizeof one) < 0) {
    // the pump wakes on its own timeout anyway
  }
}

size_t flashemu_receive(uint8_t* buffer, size_t room) {
  std::lock_guard<std::mutex> guard(state.lock);
  size_t n = 0;
  while (n < room && !state.ready.empty()) {
    buffer[n++] = state.ready.front();
    state.ready.pop_front();
  }
  if (state.ready.empty() && !state.exited) clear_event_locked();
  return n;
}

int flashemu_event_fd() { return state.running ? state.event : -1; }

uint32_t flashemu_rate() {
  std::lock_guard<std::mutex> guard(state.lock);
  return state.rate;
}

uint64_t flashemu_lost() {
  std::lock_guard<std::mutex> guard(state.lock);
  return state.lost;
}

uint64_t flashemu_cycles() {
  std::lock_guard<std::mutex> guard(state.lock);
  return state.cycles;
}

void flashemu_take_longest(uint64_t& work_ticks, uint32_t& flash_wait_us, uint32_t& stretch_ns) {
  std::lock_guard<std::mutex> guard(state.lock);
  work_ticks = state.longest_work;
  flash_wait_us = state.longest_wait_us;
  stretch_ns = state.longest_stretch_ns;
  state.longest_work = 0;
  state.longest_wait_us = 0;
  state.longest_stretch_ns = 0;
}

int flashemu_exited(int& code) {
  std::lock_guard<std::mutex> guard(state.lock);
  if (!state.exited) return 0;
  code = state.exit_code;
  return 1;
}

const std::string& flashemu_log_path() { return state.log_path; }

void flashemu_stop() {
  if (!state.running) return;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.stop = true;
  }
  const uint64_t one = 1;
  if (write(state.wake, &one, sizeof one) < 0) {
    // the pump still sees stop on its next wake
  }
  if (state.pump.joinable()) state.pump.join();
  reap(true);
  close_fd(state.to_chip);
  close_fd(state.from_chip);
  close_fd(state.event);
  close_fd(state.wake);
  state.running = false;
  remove_dir();
}
