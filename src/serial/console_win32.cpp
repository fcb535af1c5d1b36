// The monitor's terminal on Windows: the console's input events read one by one without line
// editing or echo, Ctrl-C caught by a console control handler, and standard output switched to
// binary mode so that the chip's CR and LF bytes reach it unchanged.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "serial/console.h"

namespace {

struct console_state {
  HANDLE input = INVALID_HANDLE_VALUE;
  DWORD saved_mode = 0;
  bool terminal = false;
  int saved_output_mode = -1;
};

console_state state;
volatile LONG interrupted = 0;

BOOL WINAPI on_control(DWORD) {
  InterlockedExchange(&interrupted, 1);
  return TRUE;
}

}  // namespace

bool console_begin() {
  InterlockedExchange(&interrupted, 0);
  SetConsoleCtrlHandler(on_control, TRUE);
  std::fflush(stdout);
  state.saved_output_mode = _setmode(_fileno(stdout), _O_BINARY);
  state.input = GetStdHandle(STD_INPUT_HANDLE);
  state.terminal = state.input != INVALID_HANDLE_VALUE && state.input != nullptr &&
                   GetConsoleMode(state.input, &state.saved_mode) != 0;
  if (state.terminal && !SetConsoleMode(state.input, ENABLE_PROCESSED_INPUT)) state.terminal = false;
  return state.terminal;
}

size_t console_read_keys(uint8_t* keys, size_t size) {
  if (!state.terminal) return 0;
  size_t n = 0;
  while (n < size) {
    DWORD waiting = 0;
    if (!GetNumberOfConsoleInputEvents(state.input, &waiting) || waiting == 0) break;
    INPUT_RECORD record;
    DWORD read = 0;
    if (!ReadConsoleInputA(state.input, &record, 1, &read) || read == 0) break;
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
    const char c = record.Event.KeyEvent.uChar.AsciiChar;
    if (c == 0) continue;
    for (WORD i = 0; i < record.Event.KeyEvent.wRepeatCount && n < size; ++i) keys[n++] = static_cast<uint8_t>(c);
  }
  return n;
}

bool console_interrupted() { return InterlockedCompareExchange(&interrupted, 0, 0) != 0; }

bool console_write(const void* bytes, size_t count) {
  if (count > 0 && std::fwrite(bytes, 1, count, stdout) != count) return false;
  return std::fflush(stdout) == 0;
}

void console_end() {
  if (state.terminal) SetConsoleMode(state.input, state.saved_mode);
  state.terminal = false;
  std::fflush(stdout);
  if (state.saved_output_mode != -1) _setmode(_fileno(stdout), state.saved_output_mode);
  state.saved_output_mode = -1;
  SetConsoleCtrlHandler(on_control, FALSE);
}
