/*
 * Starts the simulator as a child process, stops it, and turns the log it writes into structs.
 * start() forks it with the flash file and the log at paths kept in the object, then waits for the
 * terminal's path on a pipe; stop() ends and reaps it, and a pid_ above zero marks a child not yet
 * reaped. log() reads the log file anew at each call and hands it to romsim_parse_log, where a
 * json_reader per line decides between request, event and bad line. The paths outlive stop(), so
 * the files can be read after it.
 */
#include "tests/support/romsim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tests/support/files.h"
#include "tests/support/test_data.h"

#ifndef QUARVEL_ROMSIM
#error "QUARVEL_ROMSIM must name the simulator binary"
#endif

namespace {

// A reader for the flat JSON objects of the simulator's log: string keys; values that are
// numbers, strings, true/false, or arrays of numbers.
class json_reader {
 public:
  explicit json_reader(const std::string& text) : s_(text) {}

  // Gathers the fields by kind of value first, because only the complete object shows which record
  // it is: a string field "event" makes it an event, otherwise a numeric "command" and a string
  // "outcome" are required. Other absent fields come out as 0 or empty, since operator[] on a map
  // creates a default entry.
  bool object(romsim_request* request, romsim_event* event, bool* is_event) {
    std::map<std::string, double> numbers;
    std::map<std::string, std::string> texts;
    std::map<std::string, std::vector<double>> arrays;
    if (!take('{')) return false;
    bool first = true;
    while (!peek('}')) {
      if (!first && !take(',')) return false;
      first = false;
      std::string key;
      if (!string(&key) || !take(':')) return false;
      if (peek('"')) {
        std::string value;
        if (!string(&value)) return false;
        texts[key] = value;
      } else if (peek('[')) {
        std::vector<double> values;
        if (!array(&values)) return false;
        arrays[key] = values;
      } else if (word("true")) {
        numbers[key] = 1;
      } else if (word("false")) {
        numbers[key] = 0;
      } else {
        double value = 0;
        if (!number(&value)) return false;
        numbers[key] = value;
      }
    }
    take('}');
    skip_space();
    if (pos_ != s_.size()) return false;

    *is_event = texts.count("event") != 0;
    if (*is_event) {
      event->time = numbers["time"];
      event->event = texts["event"];
      // These two have members of their own, so has("time") is false for a parsed event.
      numbers.erase("time");
      texts.erase("event");
      for (const auto& [key, value] : numbers) event->numbers[key] = static_cast<uint64_t>(value);
      event->texts = texts;
      return true;
    }
    if (numbers.count("command") == 0 || texts.count("outcome") == 0) return false;
    request->time = numbers["time"];
    request->command = static_cast<int>(numbers["command"]);
    request->name = texts["name"];
    request->length = static_cast<uint32_t>(numbers["length"]);
    request->checksum = static_cast<uint32_t>(numbers["checksum"]);
    for (double w : arrays["words"]) request->words.push_back(static_cast<uint32_t>(w));
    for (double b : arrays["tail"]) request->tail.push_back(static_cast<uint8_t>(b));
    // data_len keeps its -1 unless the field was logged, so absent stays distinct from a length of
    // 0.
    if (numbers.count("data_len") != 0) {
      request->data_len = static_cast<int64_t>(numbers["data_len"]);
      request->data_fnv1a = static_cast<uint32_t>(numbers["data_fnv1a"]);
    }
    request->outcome = texts["outcome"];
    request->fault = texts["fault"];
    return true;
  }

 private:
  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
  }
  bool peek(char c) {
    skip_space();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  bool word(const char* w) {
    skip_space();
    const size_t n = strlen(w);
    // compare() clips at the end of the text, so a cut-off word such as "tru" is simply unequal.
    if (s_.compare(pos_, n, w) != 0) return false;
    pos_ += n;
    return true;
  }
  bool string(std::string* out) {
    if (!take('"')) return false;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c == '\\') {
        if (pos_ >= s_.size()) return false;
        c = s_[pos_++];
        if (c == 'u') {
          if (pos_ + 4 > s_.size()) return false;
          c = static_cast<char>(strtol(s_.substr(pos_, 4).c_str(), nullptr, 16));
          pos_ += 4;
        }
      }
      out->push_back(c);
    }
    return take('"');
  }
  bool number(double* out) {
    skip_space();
    const char* start = s_.c_str() + pos_;
    char* end = nullptr;
    *out = strtod(start, &end);
    if (end == start) return false;
    pos_ += static_cast<size_t>(end - start);
    return true;
  }
  bool array(std::vector<double>* out) {
    if (!take('[')) return false;
    while (!peek(']')) {
      // An empty out stands for the first element, so the caller must pass an empty vector.
      if (!out->empty() && !take(',')) return false;
      double value = 0;
      if (!number(&value)) return false;
      out->push_back(value);
    }
    return take(']');
  }

  // Only a reference: the text must outlive the reader.
  const std::string& s_;
  size_t pos_ = 0;
};

bool has_option(const std::vector<std::string>& options, const char* name, std::string* value) {
  // The bound leaves room for a value, so an option name in the last place is not found; of
  // duplicates the first counts.
  for (size_t i = 0; i + 1 < options.size(); ++i) {
    if (options[i] == name) {
      *value = options[i + 1];
      return true;
    }
  }
  return false;
}

}  // namespace

bool romsim_event::has(const std::string& key) const {
  return numbers.count(key) != 0 || texts.count(key) != 0;
}

uint64_t romsim_event::number(const std::string& key) const {
  const auto it = numbers.find(key);
  return it == numbers.end() ? 0 : it->second;
}

std::string romsim_event::text(const std::string& key) const {
  const auto it = texts.find(key);
  return it == texts.end() ? std::string() : it->second;
}

romsim_log romsim_parse_log(const std::string& text) {
  romsim_log log;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // New objects for each line, because object() appends to words and tail.
    romsim_request request;
    romsim_event event;
    bool is_event = false;
    if (!json_reader(line).object(&request, &event, &is_event)) {
      log.bad_lines.push_back(line);
    } else if (is_event) {
      log.events.push_back(event);
    } else {
      log.requests.push_back(request);
    }
  }
  return log;
}

uint32_t romsim_fnv1a(const uint8_t* data, size_t length) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < length; ++i) {
    // XOR before the multiplication is what makes it FNV-1a; the product wraps modulo 2^32, and no
    // bytes at all give the starting value.
    hash ^= data[i];
    hash *= 16777619u;
  }
  return hash;
}

romsim_process::~romsim_process() {
  if (running()) stop();
}

bool romsim_process::start(const std::vector<std::string>& options, double timeout_s) {
  error_.clear();
  if (running()) {
    error_ = "already running";
    return false;
  }
  if (dir_.path().empty()) {
    error_ = "no temporary directory could be made";
    return false;
  }

  std::vector<std::string> args = {QUARVEL_ROMSIM};
  args.insert(args.end(), options.begin(), options.end());
  if (!has_option(options, "--flash-file", &flash_path_)) {
    flash_path_ = dir_.file("flash.bin");
    args.insert(args.end(), {"--flash-file", flash_path_});
  }
  if (!has_option(options, "--log", &log_path_)) {
    log_path_ = dir_.file("requests.jsonl");
    args.insert(args.end(), {"--log", log_path_});
  }
  // Pointers into args, which must not change from here on; made before fork so that the child has
  // only system calls left to do.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + strerror(errno);
    return false;
  }
  const std::string err_path = dir_.file("stderr.txt");
  const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Dies with the test, whatever becomes of it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal counts only from the prctl call on; a parent that died before it shows as a
    // changed parent id.
    if (getppid() != parent) _exit(127);
    dup2(out[1], STDOUT_FILENO);
    if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While this copy of the write end is open, read would not report the end of output if the child
  // died early.
  close(out[1]);
  if (err_fd >= 0) close(err_fd);
  if (pid < 0) {
    close(out[0]);
    error_ = std::string("fork: ") + strerror(errno);
    return false;
  }
  pid_ = pid;

  // The first line of its standard output is the terminal's path.
  std::string line;
  const double deadline = monotonic_seconds() + timeout_s;
  bool done = false;
  while (!done) {
    const double left = deadline - monotonic_seconds();
    if (left <= 0) break;
    pollfd fd{out[0], POLLIN, 0};
    // The added millisecond keeps a remainder such as 0.0004 s from becoming a zero timeout and a
    // busy loop; a timeout or a signal goes back to the deadline check.
    if (poll(&fd, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char c = 0;
    const ssize_t n = read(out[0], &c, 1);
    if (n <= 0) break;
    if (c == '\n') {
      done = true;
    } else {
      line.push_back(c);
    }
  }
  close(out[0]);
  if (!done || line.empty()) {
    // Stopped first, so that its standard error is complete when it is read.
    stop(2);
    error_ = "the simulator printed no terminal path; its standard error: " + stderr_text();
    return false;
  }
  pty_ = line;
  return true;
}

int romsim_process::stop(double timeout_s) {
  if (!running()) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  const double deadline = monotonic_seconds() + timeout_s;
  pid_t waited = 0;
  // waitpid has no time limit, so it is polled every 5 ms: 0 means still running, the pid means
  // ended and reaped, -1 an error.
  while ((waited = waitpid(pid_, &status, WNOHANG)) == 0 && monotonic_seconds() < deadline) {
    usleep(5000);
  }
  if (waited == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string romsim_process::stderr_text() const {
  return dir_.path().empty() ? std::string() : read_file(dir_.file("stderr.txt"));
}

std::vector<uint8_t> romsim_process::flash() const {
  const std::string bytes = flash_path_.empty() ? std::string() : read_file(flash_path_);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

romsim_log romsim_process::log() const {
  return romsim_parse_log(log_path_.empty() ? std::string() : read_file(log_path_));
}

// The pointers lead into requests, so they hold only while this log lives unchanged: keep the log
// in a variable rather than calling this on the result of log().
std::vector<const romsim_request*> romsim_log::requests_named(const std::string& name) const {
  std::vector<const romsim_request*> found;
  for (const romsim_request& request : requests) {
    if (request.name == name) found.push_back(&request);
  }
  return found;
}

// Gives copies, unlike requests_named, so that romsim_process::events() may call it on a temporary
// log.
std::vector<romsim_event> romsim_log::events_named(const std::string& name) const {
  std::vector<romsim_event> found;
  for (const romsim_event& event : events) {
    if (name.empty() || event.event == name) found.push_back(event);
  }
  return found;
}
