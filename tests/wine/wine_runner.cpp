// quarvel-wine: runs the Windows executable under wine in the test run's private prefix, in
// place of the Linux program, so that the same test tables drive both. It takes quarvel's
// arguments and gives back quarvel's exit status, with two translations that the tables need:
//
// - "-cp DEVICE" naming a character device (the simulator's pseudo-terminal) becomes "-cp COMn":
//   the device is mapped to a free COM port of the prefix by a link dosdevices/comN -> DEVICE,
//   taken atomically (runs go on side by side) and removed when the program has ended. In the
//   program's output the port's name goes back to the device (a message naming the port reads
//   as the Linux program's), where it stands as a name of its own: COM3, not the start of COM30.
// - Standard output must end every line in CR LF, as Windows console programs do: CR LF is
//   passed on as LF, so that the Linux expectations apply byte for byte, and a line feed without
//   its carriage return is reported on standard error, which every table requires to be empty.
//   Bytes are passed on as they come, so progress stays readable while the program runs.
//
// Built with the prefix, the executable and wine's loader compiled in (tests/wine/CMakeLists.txt).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int FIRST_PORT = 3;  // COM1 and COM2 are left to what the prefix found on the machine
constexpr int LAST_PORT = 256;

std::vector<std::string> links;  // dosdevices entries made for this run

struct mapped_port {
  std::string name;    // "COM3"
  std::string device;  // what -cp named
};
std::vector<mapped_port> mapped;

// Maps device to a free COM port of the prefix; the port's name, or empty when none is free.
std::string map_device(const std::string& device, int first) {
  for (int n = first; n <= LAST_PORT; ++n) {
    const std::string link = std::string(QUARVEL_WINE_PREFIX) + "/dosdevices/com" + std::to_string(n);
    if (symlink(device.c_str(), link.c_str()) == 0) {
      links.push_back(link);
      mapped.push_back({"COM" + std::to_string(n), device});
      return mapped.back().name;
    }
    if (errno != EEXIST) return "";
  }
  return "";
}

bool is_character_device(const std::string& path) {
  struct stat info{};
  return stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

size_t relayed = 0;  // bytes of the program's output passed on so far

void write_all(int fd, const char* data, size_t size) {
  if (fd == 1) relayed += size;
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Where the end of text could still turn out to be a port's name, once more bytes come (a name
// at the very end too: a digit may follow); text.size() when it cannot.
size_t undecided_from(const std::string& text) {
  size_t from = text.size();
  for (const mapped_port& port : mapped) {
    for (size_t k = std::min(text.size(), port.name.size()); k > 0; --k) {
      if (text.compare(text.size() - k, k, port.name, 0, k) == 0) {
        from = std::min(from, text.size() - k);
        break;
      }
    }
  }
  return from;
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The port names in text that stand on their own, each as its device; the end of text counts as
// a boundary.
std::string with_devices(std::string text) {
  for (const mapped_port& port : mapped) {
    for (size_t at = text.find(port.name); at != std::string::npos; at = text.find(port.name, at)) {
      const size_t end = at + port.name.size();
      if ((at > 0 && is_name_char(text[at - 1])) || (end < text.size() && is_name_char(text[end]))) {
        at = end;
        continue;
      }
      text.replace(at, port.name.size(), port.device);
      at += port.device.size();
    }
  }
  return text;
}

// Copies the program's output, CR LF as LF and port names as their devices; a bare LF is
// counted. A CR at the end of one read waits for the next, and so does an end that may be the
// start of a port's name.
size_t relay_output(int from) {
  size_t bare = 0;
  bool held_cr = false;
  char in[65536];
  std::string out;
  std::string undecided;
  for (;;) {
    const ssize_t n = read(from, in, sizeof in);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out = undecided;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = in[i];
      if (held_cr) {
        held_cr = false;
        if (c == '\n') {
          out += '\n';
          continue;
        }
        out += '\r';
      }
      if (c == '\r') {
        held_cr = true;
      } else {
        if (c == '\n') ++bare;
        out += c;
      }
    }
    const size_t keep = undecided_from(out);
    undecided = out.substr(keep);
    out = with_devices(out.substr(0, keep));
    write_all(1, out.data(), out.size());
  }
  undecided = with_devices(undecided);
  write_all(1, undecided.data(), undecided.size());
  if (held_cr) write_all(1, "\r", 1);
  return bare;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = {QUARVEL_WINE_LOADER, QUARVEL_WINE_EXE};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i > 1 && std::strcmp(argv[i - 1], "-cp") == 0 && is_character_device(arg)) {
      arg = map_device(arg, FIRST_PORT);
      if (arg.empty()) {
        std::fprintf(stderr, "quarvel-wine: no free COM port for %s\n", argv[i]);
        return 125;
      }
    }
    args.push_back(arg);
  }

  // quarvel itself ends with 0 or 2. Status 1 with no output at all is wine failing to start the
  // program (its server busy with many tests starting at once): that run is tried again.
  int status = 0;
  size_t bare = 0;
  for (int attempt = 0;; ++attempt) {
    int out_pipe[2];
    if (pipe(out_pipe) != 0) return 125;
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
      // Killed with the runner (a test's time limit), so that no wine program outlives its test.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(125);
      dup2(out_pipe[1], 1);
      close(out_pipe[0]);
      close(out_pipe[1]);
      setenv("WINEPREFIX", QUARVEL_WINE_PREFIX, 1);
      setenv("WINEDEBUG", "-all", 1);
      std::vector<char*> words;
      for (auto& a : args) words.push_back(a.data());
      words.push_back(nullptr);
      execv(words[0], words.data());
      std::fprintf(stderr, "quarvel-wine: cannot run %s: %s\n", words[0], std::strerror(errno));
      _exit(125);
    }
    close(out_pipe[1]);
    bare = relay_output(out_pipe[0]);
    close(out_pipe[0]);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const bool wine_failed = WIFEXITED(status) && WEXITSTATUS(status) == 1 && relayed == 0;
    if (!wine_failed || attempt == 4) break;
    usleep(200000);
  }
  for (const auto& link : links) unlink(link.c_str());
  if (bare > 0) std::fprintf(stderr, "quarvel-wine: %zu line feeds without a carriage return\n", bare);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
