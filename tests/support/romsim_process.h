// The simulated ROM bootloader (quarvel-romsim) as a child process of a test: started in a
// fresh temporary directory with a flash file and a request log there, stopped with SIGTERM,
// its flash and its log read back.
//
//   romsim_process sim;
//   ASSERT_TRUE(sim.start({"--flash-init", "pattern:7"})) << sim.error();
//   ... point the program at sim.pty() ...
//   EXPECT_EQ(sim.stop(), 0);
//   std::vector<romsim_request> requests = sim.requests();
//   std::vector<uint8_t> flash = sim.flash();
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/files.h"

// One request as the simulator logged it.
struct romsim_request {
  double time = 0;  // seconds since the simulator started
  int command = 0;
  std::string name;       // "SYNC", "FLASH_DOWNLOAD_DATA", ... or "unknown"
  uint32_t length = 0;    // the length field
  uint32_t checksum = 0;  // the checksum field
  // The payload as little-endian words; for payloads over 64 bytes only the first four.
  std::vector<uint32_t> words;
  std::vector<uint8_t> tail;  // bytes after the last whole word (short payloads only)
  int64_t data_len = -1;      // bytes after the four words, when the payload was shortened
  uint32_t data_fnv1a = 0;    // their FNV-1a hash (see romsim_fnv1a)
  std::string outcome;        // "ok", a refusal reason, "no_answer" or "ignored"
  std::string fault;          // the injected fault that changed the answer, or empty
};

// Anything else the simulator logged: "start", "erase", "chip_erase", "finish", "jump",
// "flash_params", "ram_write", "text", "frame_ignored", "line_closed", "output_dropped", "stop".
struct romsim_event {
  double time = 0;
  std::string event;
  std::map<std::string, uint64_t> numbers;   // number fields; booleans as 0 and 1
  std::map<std::string, std::string> texts;  // string fields

  bool has(const std::string& key) const;
  uint64_t number(const std::string& key) const;   // 0 when absent
  std::string text(const std::string& key) const;  // empty when absent
};

struct romsim_log {
  std::vector<romsim_request> requests;
  std::vector<romsim_event> events;
  std::vector<std::string> bad_lines;  // lines that did not parse (should stay empty)

  // The requests with this command name ("SYNC", ...), in order.
  std::vector<const romsim_request*> requests_named(const std::string& name) const;
  // The events with this name (all events when the name is empty).
  std::vector<romsim_event> events_named(const std::string& name) const;
};

// Parses the simulator's log format.
romsim_log romsim_parse_log(const std::string& text);

// The hash of the log's "data_fnv1a".
uint32_t romsim_fnv1a(const uint8_t* data, size_t length);

class romsim_process {
 public:
  romsim_process() = default;  // makes the directory, so that dir() can name files before start()
  ~romsim_process();            // stops a running simulator; the directory goes with it
  romsim_process(const romsim_process&) = delete;
  romsim_process& operator=(const romsim_process&) = delete;

  // Starts the simulator with these options (see quarvel-romsim --help) and waits up to
  // timeout_s for the terminal's path on its standard output. Unless the options name them, a
  // flash file and a request log are placed in the directory. False on failure; see error().
  bool start(const std::vector<std::string>& options = {}, double timeout_s = 10);

  // Sends SIGTERM and waits up to timeout_s (then SIGKILL). The exit status, or -1 when it did
  // not exit normally, or when it was not running.
  int stop(double timeout_s = 10);
  bool running() const { return pid_ > 0; }

  const std::string& pty() const { return pty_; }
  const std::string& dir() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  const std::string& flash_path() const { return flash_path_; }
  const std::string& log_path() const { return log_path_; }
  pid_t pid() const { return pid_; }
  // What went wrong in start(), with the simulator's standard error.
  const std::string& error() const { return error_; }
  std::string stderr_text() const;

  // The flash file's contents (empty when there is none); readable while the simulator runs.
  std::vector<uint8_t> flash() const;
  romsim_log log() const;
  std::vector<romsim_request> requests() const { return log().requests; }
  // The events with this name (all events when the name is empty).
  std::vector<romsim_event> events(const std::string& name = "") const { return log().events_named(name); }

 private:
  temp_dir dir_;
  std::string pty_;
  std::string flash_path_;
  std::string log_path_;
  std::string error_;
  pid_t pid_ = -1;
};
