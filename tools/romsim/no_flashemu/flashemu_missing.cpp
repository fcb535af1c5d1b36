// In a build without tools/flashemu the simulator still serves the ROM; a jump to the flasher
// then starts nothing, and the host waits for an announce that never comes.
#include "flashemu.h"

std::string flashemu_default_emulator() { return ""; }
std::string flashemu_installed_emulator() { return ""; }
int flashemu_available(const std::string&) { return 0; }

int flashemu_start(const flashemu_config&, const flashemu_segment*, size_t, uint32_t, std::string& error) {
  error = "this simulator was built without the emulated chip";
  return 0;
}

void flashemu_send(const uint8_t*, size_t) {}
size_t flashemu_receive(uint8_t*, size_t) { return 0; }
int flashemu_event_fd() { return -1; }
int flashemu_pid() { return -1; }
uint32_t flashemu_rate() { return 0; }
uint64_t flashemu_lost() { return 0; }
uint64_t flashemu_idle_ns() { return 0; }
uint64_t flashemu_cycles() { return 0; }
int flashemu_exited(int& code) {
  code = -1;
  return 1;
}

const std::string& flashemu_log_path() {
  static const std::string none;
  return none;
}

void flashemu_stop() {}
