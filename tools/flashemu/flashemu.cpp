// The bridge between a host-side byte stream and the emulated chip (see flashemu.h).
//
// The emulator runs as a child process with our ESP8266 machine (emulator/, -M esp8266): UART0's
// line is a pair of named pipes (a "pipe" character device: line.in toward the chip, line.out
// from it), the machine's event records come on descriptor 3 (a "file" character device on
// /dev/fd/3), whose end tells that the emulator has ended, and its standard output and error go
// to a log file. The machine paces its UART itself, in emulated time, at 52 MHz /
// CLKDIV, on its clock, which follows the host's (or, when measuring, counts instructions), and
// loses what arrives at a full receive FIFO.
//
// Bytes toward the chip go into its standard input as they come (the machine takes them at its
// line rate). Bytes from the chip are handed on once they have crossed the line at the rate in
// force when they left, paced on the monotonic clock by a thread of this module: the machine's
// 'R' records say after how many bytes the divider changed.
#include "flashemu.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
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

#include "flasher/image/testrom_image.h"
#include "flasher/testrom/config.h"

namespace {

constexpr double BITS_PER_BYTE = 10;
constexpr size_t RECORD_SIZE = 9;  // the machine's event records: a tag and two words
constexpr int EVENTS_FD = 3;

struct out_byte {
  double time;      // when it has crossed the line
  int32_t value;    // the byte, or -1 for a rate change to `rate`
  uint32_t rate;
  uint64_t index;   // of the byte, counting from 0
};

struct rate_change {
  uint64_t after;  // bytes sent before it
  uint32_t rate;
};

struct flashemu_state {
  std::mutex lock;
  std::thread pump;
  bool running = false;
  pid_t pid = -1;
  int to_chip = -1;    // write end of the emulator's standard input
  int from_chip = -1;  // read end of its standard output
  int from_events = -1;  // read end of its event records
  int event = -1;      // eventfd: readable while output waits or the emulator has ended
  int wake = -1;       // eventfd: new input, or stop
  bool event_set = false;
  bool stop = false;
  std::string dir;
  std::string log_path;
  size_t segment_files = 0;
  uint32_t rate = 0;           // the rate the line runs at now, as the host sees it
  uint32_t tail_rate = 0;      // the rate after every change still queued in output
  double output_clock = 0;     // when the last output byte queued has crossed the line
  uint64_t received = 0;       // bytes that came from the chip
  // Bytes the chip sent at least 1 ms of its time ago ('T' records two back): whatever it did
  // right after them (a divider change) is known by now.
  uint64_t settled = 0, clock_sent[2] = {0, 0};
  std::deque<rate_change> changes;  // divider changes not yet reached by the bytes
  std::deque<uint8_t> input;
  std::deque<out_byte> output;
  std::deque<uint8_t> ready;
  std::vector<uint8_t> records;  // event bytes not yet parsed
  uint64_t lost = 0;
  uint64_t idle_ns = 0;  // the emulator's CPU thread asleep while the program polled an empty line
  flashemu_erases erases;
  uint64_t work_ns = 0;
  uint64_t longest_work_ns = 0;    // since flashemu_take_longest last took them
  uint32_t longest_wait_ns = 0;
  uint32_t longest_stretch_ns = 0;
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

uint32_t rate_of(uint32_t divider) {
  return divider == 0 ? 0 : static_cast<uint32_t>(std::lround(double{TESTROM_UART_CLOCK} / divider));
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

// Puts queued input into the emulator's standard input, as much as the pipe takes.
void deliver_input_locked() {
  uint8_t batch[4096];
  while (!state.input.empty()) {
    size_t n = 0;
    while (n < sizeof batch && n < state.input.size()) {
      batch[n] = state.input[n];
      n++;
    }
    const ssize_t w = write(state.to_chip, batch, n);
    if (w <= 0) return;  // the pipe is full (the line is slower than the host), or gone
    state.input.erase(state.input.begin(), state.input.begin() + w);
  }
}

// Releases the output bytes that have crossed the line by now.
void release_output_locked(double now) {
  while (!state.output.empty() && state.output.front().time <= now &&
         (state.output.front().value < 0 || state.output.front().index < state.settled || state.ended)) {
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

// Queues the rate changes that the bytes received so far have reached.
void apply_changes_locked(double now) {
  while (!state.changes.empty() && state.changes.front().after <= state.received) {
    state.tail_rate = state.changes.front().rate;
    state.changes.pop_front();
    const double when = state.output_clock > now ? state.output_clock : now;
    state.output.push_back({when, -1, state.tail_rate, 0});
  }
}

void take_line_locked(const uint8_t* bytes, size_t n, double now) {
  for (size_t i = 0; i < n; i++) {
    apply_changes_locked(now);
    const double start = state.output_clock > now ? state.output_clock : now;
    state.output_clock = start + byte_seconds(state.tail_rate);
    state.output.push_back({state.output_clock, bytes[i], 0, state.received});
    state.received++;
  }
  apply_changes_locked(now);
}

void parse_records_locked(double now) {
  std::vector<uint8_t>& r = state.records;
  size_t at = 0;
  for (; r.size() - at >= RECORD_SIZE; at += RECORD_SIZE) {
    const uint32_t a = get_u32(&r[at + 1]), b = get_u32(&r[at + 5]);
    switch (r[at]) {
      case 'R':
        state.changes.push_back({b, rate_of(a)});
        break;
      case 'L':
        state.lost = a;
        break;
      case 'G':
        state.longest_stretch_ns = std::max(state.longest_stretch_ns, a);
        state.longest_wait_ns = std::max(state.longest_wait_ns, b);
        state.longest_work_ns = std::max<uint64_t>(state.longest_work_ns, a > b ? a - b : 0);
        break;
      case 'T':
        state.settled = state.clock_sent[0];
        state.clock_sent[0] = state.clock_sent[1];
        state.clock_sent[1] = a;
        break;
      case 'E':
        if (b == 0x1000) {
          ++state.erases.sectors;
        } else if (b == 0x10000) {
          ++state.erases.blocks;
        } else {
          ++state.erases.chips;
        }
        break;
      case 'I':
        state.idle_ns += a;
        break;
      case 'C':
        state.work_ns = (static_cast<uint64_t>(b) << 32) | a;
        break;
      default:
        break;  // 'W' and others: nothing to keep
    }
  }
  r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(at));
  apply_changes_locked(now);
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

// Reads what a descriptor has; false once it has ended.
bool drain(int fd, void (*take)(const uint8_t*, size_t, double)) {
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      std::lock_guard<std::mutex> guard(state.lock);
      take(buffer, static_cast<size_t>(n), now_seconds());
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }
}

void take_records(const uint8_t* bytes, size_t n, double now) {
  state.records.insert(state.records.end(), bytes, bytes + n);
  parse_records_locked(now);
}

void pump() {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  bool line_open = true, events_open = true;
  for (;;) {
    double next = -1;
    bool want_write = false;
    {
      std::lock_guard<std::mutex> guard(state.lock);
      if (state.stop) return;
      deliver_input_locked();
      release_output_locked(now_seconds());
      if (state.exited) return;
      // A byte not yet settled waits for the next 'T' record, not for the clock.
      if (!state.output.empty() && (state.output.front().value < 0 || state.output.front().index < state.settled))
        next = state.output.front().time;
      want_write = !state.input.empty();
    }
    pollfd fds[4] = {{state.wake, POLLIN, 0},
                     {events_open ? state.from_events : -1, POLLIN, 0},
                     {line_open ? state.from_chip : -1, POLLIN, 0},
                     {want_write ? state.to_chip : -1, POLLOUT, 0}};
    timespec timeout{};
    timespec* wait = nullptr;
    if (next >= 0) {
      double delay = next - now_seconds();
      if (delay < 0) delay = 0;
      timeout.tv_sec = static_cast<time_t>(delay);
      timeout.tv_nsec = static_cast<long>((delay - static_cast<double>(timeout.tv_sec)) * 1e9);
      wait = &timeout;
    }
    if (ppoll(fds, 4, wait, nullptr) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      if (read(state.wake, &count, sizeof count) < 0) {
        // nothing: the eventfd was already read
      }
    }
    // The records first: a rate change must be known before the bytes sent after it.
    if (events_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      events_open = drain(state.from_events, take_records);
      if (!events_open) {
        // The emulator has ended: what it sent is all in the line's pipe by now.
        drain(state.from_chip, take_line_locked);
        line_open = false;
        reap(false);
        std::lock_guard<std::mutex> guard(state.lock);
        state.ended = true;
      }
    }
    if (line_open && (fds[2].revents & POLLIN)) {
      if (events_open) events_open = drain(state.from_events, take_records);
      drain(state.from_chip, take_line_locked);
    }
  }
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void remove_dir() {
  if (state.dir.empty()) return;
  for (size_t i = 0; i < state.segment_files; i++) unlink((state.dir + "/seg" + std::to_string(i) + ".bin").c_str());
  unlink((state.dir + "/config.bin").c_str());
  unlink((state.dir + "/line.in").c_str());
  unlink((state.dir + "/line.out").c_str());
  unlink(state.log_path.c_str());
  rmdir(state.dir.c_str());
  state.dir.clear();
}

bool in_chip_ram(uint32_t address, size_t size) {
  const uint64_t end = static_cast<uint64_t>(address) + size;
  return (address >= 0x40100000u && end <= 0x40110000u) ||
         (address >= 0x3FFE8000u && end <= 0x40000000u);
}

// The ROM loader receives each block into 0x3FFFA000-0x3FFFBFFF before it copies it: a segment
// downloaded there is overwritten by the next block.
bool in_download_buffer(uint32_t address, size_t size) {
  const uint64_t end = static_cast<uint64_t>(address) + size;
  return size != 0 && address < 0x3FFFC000u && end > 0x3FFFA000u;
}

// Why no emulator runs, and what gives one: each place looked at, with what stands there.
std::string missing_emulator(const std::string& chosen) {
  std::string places;
  auto look = [&](const std::string& path, const char* what) {
    if (path.empty()) return;
    if (!places.empty()) places += ", ";
    places += path + " (" + what + ": " + (access(path.c_str(), X_OK) == 0 ? "present" : strerror(errno)) + ")";
  };
  const char* from_environment = getenv("QUARVEL_EMULATOR");
  if (!chosen.empty()) {
    look(chosen, "the one asked for");
  } else if (from_environment != nullptr && *from_environment != 0) {
    look(from_environment, "QUARVEL_EMULATOR");
  } else {
    look(flashemu_installed_emulator(), "beside this program");
    look(QUARVEL_EMULATOR, "where this build's scripts/build-qemu.sh puts it");
  }
  return "no emulated ESP8266 to run the program on: looked for " + (places.empty() ? "nothing" : places) +
         "; install quarvel's Debian package, which ships it, or run scripts/build-qemu.sh in quarvel's source "
         "tree, which builds it and prints its path, and name that path with --emulator or QUARVEL_EMULATOR";
}

}  // namespace

std::string flashemu_installed_emulator() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  // The program in PREFIX/bin, the emulator in PREFIX/lib/quarvel.
  for (int up = 0; up < 2; ++up) {
    char* slash = strrchr(self, '/');
    if (slash == nullptr) return "";
    *slash = '\0';
  }
  return std::string(self) + "/" QUARVEL_EMULATOR_IN_PREFIX;
}

std::string flashemu_default_emulator() {
  const char* chosen = getenv("QUARVEL_EMULATOR");
  if (chosen != nullptr && *chosen != 0) return chosen;
  const std::string installed = flashemu_installed_emulator();
  if (!installed.empty() && access(installed.c_str(), X_OK) == 0) return installed;
  return QUARVEL_EMULATOR;
}

int flashemu_available(const std::string& emulator) {
  const std::string program = emulator.empty() ? flashemu_default_emulator() : emulator;
  return !program.empty() && access(program.c_str(), X_OK) == 0 ? 1 : 0;
}

int flashemu_start(const flashemu_config& config, const flashemu_segment* segments, size_t count,
                   uint32_t entry, std::string& error) {
  flashemu_stop();
  const std::string program = config.emulator.empty() ? flashemu_default_emulator() : config.emulator;
  if (!flashemu_available(program)) {
    error = missing_emulator(config.emulator);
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
  if (config.flash_path.find(',') != std::string::npos) {
    error = "the flash file's path must not hold a comma (the emulator's option syntax)";
    return 0;
  }
  if (config.rate == 0) {
    error = "the line rate must not be 0";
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
    if (in_download_buffer(segments[i].address, segments[i].size)) {
      char text[160];
      snprintf(text, sizeof text,
               "the segment at 0x%08X (%zu bytes) lies in the ROM loader's download buffer "
               "(0x3FFFA000-0x3FFFBFFF), which the next block overwrites",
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
  state.segment_files = 0;

  // The divider the ROM's autobaud left for the rate, on the 52 MHz UART clock of its loader.
  const uint32_t divider = static_cast<uint32_t>(std::lround(double{TESTROM_UART_CLOCK} / config.rate));
  std::vector<uint8_t> block;
  put_u32(block, TESTROM_CONFIG_MAGIC);
  put_u32(block, entry);
  put_u32(block, config.never_start ? TESTROM_FLAG_NEVER_START : 0u);

  std::string machine = "esp8266,flash=" + config.flash_path + ",flash-size=" + std::to_string(config.flash_size) +
                        ",baud=" + std::to_string(rate_of(divider)) +
                        ",flash-timings=" + (!config.flash_timings ? "off" : config.flash_timings_max ? "max" : "on");
  if (config.jedec_id != 0) machine += ",jedec=" + std::to_string(config.jedec_id);
  if (config.corrupt_page >= 0) machine += ",corrupt-page=" + std::to_string(config.corrupt_page);
  if (config.spoil_read >= 0) machine += ",spoil-read=" + std::to_string(config.spoil_read);
  if (config.short_erase) machine += ",short-erase=on";
  if (config.no_flash) machine += ",no-flash=on";
  // Measuring counts instructions; otherwise the clock is the host's, and a FIFO full only
  // because the host ran the emulator slowly makes the line wait instead of losing bytes.
  machine += config.icount ? ",measure=on" : ",host-slack=on";
  std::vector<std::string> args = {program, "-M", machine, "-semihosting", "-display", "none",
                                   "-monitor", "none", "-nodefaults",
                                   "-chardev", "pipe,id=line,path=" + state.dir + "/line", "-serial", "chardev:line",
                                   "-chardev", "file,id=events,path=/dev/fd/3", "-serial", "chardev:events"};
  if (config.icount) {
    // Measuring: 32 ns an instruction, about the chip's 1.5 cycles at 52 MHz, counted whatever
    // the host's speed.
    args.push_back("-icount");
    args.push_back("shift=5");
  }
  bool ok = write_file(state.dir + "/config.bin", block.data(), block.size());
  auto add_segment = [&](uint32_t address, const uint8_t* bytes, size_t size) {
    const std::string path = state.dir + "/seg" + std::to_string(state.segment_files++) + ".bin";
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

  // The line's named pipes, open at both ends here (read and write), so that neither side's
  // open waits for the other.
  int to_chip = -1, from_chip = -1, event_pipe[2];
  if (mkfifo((state.dir + "/line.in").c_str(), 0600) != 0 || mkfifo((state.dir + "/line.out").c_str(), 0600) != 0 ||
      (to_chip = open((state.dir + "/line.in").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0 ||
      (from_chip = open((state.dir + "/line.out").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0 ||
      pipe2(event_pipe, O_CLOEXEC) != 0) {
    error = std::string("the line's pipes: ") + strerror(errno);
    if (to_chip >= 0) close(to_chip);
    if (from_chip >= 0) close(from_chip);
    remove_dir();
    return 0;
  }
  const int log_fd = open(state.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The emulator ends with this process, however it ends (SIGKILL included): the kernel sends
    // the signal when the thread that forked ends, and that is the caller's, which also stops
    // it. A parent gone before the request is not seen by it, hence the second look.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    const int nothing = open("/dev/null", O_RDONLY);
    if (nothing >= 0) dup2(nothing, 0);
    if (log_fd >= 0) {
      dup2(log_fd, 1);
      dup2(log_fd, 2);
    }
    if (event_pipe[1] == EVENTS_FD) {
      fcntl(EVENTS_FD, F_SETFD, 0);  // dup2 onto itself would leave it closed at exec
    } else {
      dup2(event_pipe[1], EVENTS_FD);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(event_pipe[1]);
  if (log_fd >= 0) close(log_fd);
  if (pid < 0) {
    error = std::string("cannot start the emulator: ") + strerror(errno);
    close(to_chip);
    close(from_chip);
    close(event_pipe[0]);
    remove_dir();
    return 0;
  }
  fcntl(event_pipe[0], F_SETFL, O_NONBLOCK);
  // A write into a pipe whose emulator has gone must fail, not end the caller.
  signal(SIGPIPE, SIG_IGN);

  std::lock_guard<std::mutex> guard(state.lock);
  state.pid = pid;
  state.to_chip = to_chip;
  state.from_chip = from_chip;
  state.from_events = event_pipe[0];
  state.event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state.event_set = false;
  state.stop = false;
  state.rate = rate_of(divider);
  state.tail_rate = state.rate;
  state.output_clock = 0;
  state.received = 0;
  state.settled = 0;
  state.clock_sent[0] = state.clock_sent[1] = 0;
  state.changes.clear();
  state.input.clear();
  state.output.clear();
  state.ready.clear();
  state.records.clear();
  state.lost = 0;
  state.idle_ns = 0;
  state.erases = {};
  state.work_ns = 0;
  state.longest_work_ns = 0;
  state.longest_wait_ns = 0;
  state.longest_stretch_ns = 0;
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

int flashemu_pid() { return state.running ? static_cast<int>(state.pid) : -1; }

uint32_t flashemu_rate() {
  std::lock_guard<std::mutex> guard(state.lock);
  return state.rate;
}

uint64_t flashemu_lost() {
  std::lock_guard<std::mutex> guard(state.lock);
  return state.lost;
}

flashemu_erases flashemu_erase_counts() {
  std::lock_guard<std::mutex> guard(state.lock);
  return state.erases;
}

uint64_t flashemu_idle_ns() {
  std::lock_guard<std::mutex> guard(state.lock);
  return state.idle_ns;
}

uint64_t flashemu_cycles() {
  std::lock_guard<std::mutex> guard(state.lock);
  return state.work_ns * (TESTROM_UART_CLOCK / 1000000u) / 1000u;
}

void flashemu_take_longest(uint64_t& work_ticks, uint32_t& flash_wait_us, uint32_t& stretch_ns) {
  std::lock_guard<std::mutex> guard(state.lock);
  work_ticks = state.longest_work_ns * (TESTROM_UART_CLOCK / 1000000u) / 1000u;
  flash_wait_us = state.longest_wait_ns / 1000u;
  stretch_ns = state.longest_stretch_ns;
  state.longest_work_ns = 0;
  state.longest_wait_ns = 0;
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
  close_fd(state.from_events);
  close_fd(state.event);
  close_fd(state.wake);
  state.running = false;
  remove_dir();
}
