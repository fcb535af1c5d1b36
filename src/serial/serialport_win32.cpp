// The serial port on Windows, through the communications API: CreateFile on the COM port, a DCB
// for the line, COMMTIMEOUTS for the reads, EscapeCommFunction for the modem lines. The line is
// raw 8N1 with no flow control; a read returns at once with what has arrived, or waits up to
// 0.1 s for a first byte (ReadIntervalTimeout and ReadTotalTimeoutMultiplier MAXDWORD,
// ReadTotalTimeoutConstant 100), which is what VMIN 0 and VTIME 1 give on a POSIX system.
// A write is given its time limit through WriteTotalTimeoutConstant, and the output the driver
// still holds is read from ClearCommError's cbOutQue: FlushFileBuffers, which waits for the
// driver without a limit, is not used.
#include <windows.h>
// After windows.h, which they need.
#include <devguid.h>
#include <setupapi.h>

#include <mmsystem.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/buffer.h"
#include "log/log.h"
#include "serial/port_system.h"
#include "serial/serialport.h"

namespace {

constexpr DWORD AS_FOUND = 0xFFFFFFFF;

struct port_state {
  HANDLE handle = INVALID_HANDLE_VALUE;  // the open COM port, or INVALID_HANDLE_VALUE
  DCB settings{};                        // the line settings as last read and changed
  DWORD error = 0;                       // GetLastError() of the last failure to open or configure
  // The modem lines as last set here (DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE, ...), or
  // AS_FOUND while the line is as the driver had it. SetCommState sets the lines too, so
  // every DCB written carries these.
  DWORD dtr_control = AS_FOUND;
  DWORD rts_control = AS_FOUND;
  bool fine_sleep = false;               // the system timer runs at 1 ms (timeBeginPeriod)
  DWORD write_timeout = 0;               // WriteTotalTimeoutConstant as last set; 0: none yet
};

port_state state;

bool open() { return state.handle != INVALID_HANDLE_VALUE; }

// "COM" and a number, in any case: the names the system gives serial ports.
bool is_com_name(const char* name, unsigned long* number) {
  if (std::toupper(static_cast<unsigned char>(name[0])) != 'C' ||
      std::toupper(static_cast<unsigned char>(name[1])) != 'O' ||
      std::toupper(static_cast<unsigned char>(name[2])) != 'M' || name[3] < '0' || name[3] > '9') {
    return false;
  }
  char* end = nullptr;
  const unsigned long n = std::strtoul(name + 3, &end, 10);
  if (*end != '\0') return false;
  if (number) *number = n;
  return true;
}

// The system's text for an error code, without its closing full stop and line break.
void system_message(DWORD error, char* text, size_t size) {
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                 static_cast<DWORD>(size), nullptr);
  if (n == 0) {
    std::snprintf(text, size, "error %lu", static_cast<unsigned long>(error));
    return;
  }
  size_t length = n;
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ' ||
                        text[length - 1] == '.')) {
    --length;
  }
  text[length] = '\0';
}

// The COM ports the system knows, as "COM1 COM4", by number; empty when there is none.
void list_com_ports(char* text, size_t size) {
  text[0] = '\0';
  byte_buffer names;
  DWORD length = 0;
  for (DWORD capacity = 65536; capacity <= (DWORD{16} << 20); capacity *= 4) {
    names = buffer_allocate(capacity);
    if (!names) return;
    length = QueryDosDeviceA(nullptr, reinterpret_cast<char*>(names.get()), capacity);
    if (length != 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
  }
  constexpr size_t MOST_PORTS = 256;
  unsigned long found[MOST_PORTS];
  size_t count = 0;
  for (const char* name = reinterpret_cast<const char*>(names.get());
       name < reinterpret_cast<const char*>(names.get()) + length && *name; name += std::strlen(name) + 1) {
    unsigned long number = 0;
    if (count < MOST_PORTS && is_com_name(name, &number)) found[count++] = number;
  }
  std::sort(found, found + count);
  size_t used = 0;
  for (size_t i = 0; i < count && used < size; ++i) {
    const int n = std::snprintf(text + used, size - used, "%sCOM%lu", i ? " " : "", found[i]);
    if (n < 0) break;
    used += static_cast<size_t>(n);
  }
}

bool is_directory(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Why a device could not be had and what to do about it, as one line after "cannot access".
void report_failure(const char* device, DWORD error) {
  char reason[512];
  system_message(error, reason, sizeof reason);
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME: {
      char present[2048];
      list_com_ports(present, sizeof present);
      if (present[0] != '\0') {
        log_line(LEVEL_ERROR, "%s: COM ports present: %s", reason, present);
      } else {
        log_line(LEVEL_ERROR, "%s: no COM port is present (Device Manager lists them under Ports (COM & LPT))", reason);
      }
      return;
    }
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY: {
      if (is_directory(device)) break;
      // A COM port is never shared: another program that has it open is the usual cause. Its
      // device name is what Resource Monitor's handle search finds the holder by.
      char target[512] = "Serial";
      if (is_com_name(device, nullptr) && QueryDosDeviceA(device, target, sizeof target) != 0) {
        const char* base = std::strrchr(target, '\\');
        if (base) std::memmove(target, base + 1, std::strlen(base + 1) + 1);
      }
      log_line(LEVEL_ERROR, "%s: another program has the port open (Resource Monitor, CPU, Associated Handles, "
               "search for %s, names it)", reason, target);
      return;
    }
    case ERROR_SUCCESS:
      // A handle that takes no line settings and says no more than that.
      log_line(LEVEL_ERROR, "%s is not a serial device", device);
      return;
    default:
      break;
  }
  if (is_directory(device) || error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_HANDLE ||
      error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER) {
    log_line(LEVEL_ERROR, "%s: %s is not a serial device", reason, device);
    return;
  }
  log_line(LEVEL_ERROR, "%s", reason);
}

// The record read from the device, with the modem lines as set here.
bool read_settings() {
  state.settings.DCBlength = sizeof state.settings;
  if (!GetCommState(state.handle, &state.settings)) return false;
  if (state.dtr_control != AS_FOUND) state.settings.fDtrControl = state.dtr_control & 3u;
  if (state.rts_control != AS_FOUND) state.settings.fRtsControl = state.rts_control & 3u;
  return true;
}

// The read timeouts of the header, and a write that gives up after write_ms.
bool set_timeouts(DWORD write_ms) {
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = 100;
  timeouts.WriteTotalTimeoutConstant = write_ms;
  if (!SetCommTimeouts(state.handle, &timeouts)) return false;
  state.write_timeout = write_ms;
  return true;
}

bool apply(DWORD* error) {
  if (SetCommState(state.handle, &state.settings)) return true;
  if (error) *error = GetLastError();
  return false;
}

}  // namespace

int port_system_open(const char* device) {
  // COM10 and above are reachable only through the device namespace, and COM1 to COM9 are
  // there too; any other name is taken as it is.
  char path[MAX_PATH + 8];
  if (is_com_name(device, nullptr) && std::strlen(device) < MAX_PATH) {
    std::snprintf(path, sizeof path, "\\\\.\\%s", device);
  } else {
    std::snprintf(path, sizeof path, "%s", device);
  }
  // COM ports are not shared, so a port opened earlier in the run (by -cr before -cf) would keep
  // this opening out: it is closed first, where a POSIX system leaves it open.
  if (open()) CloseHandle(state.handle);
  state.handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  state.dtr_control = AS_FOUND;
  state.rts_control = AS_FOUND;
  if (!open()) {
    state.error = GetLastError();
    return -1;
  }
  return 1;
}

bool port_system_is_open() { return open(); }

void port_system_get_settings() { read_settings(); }

void port_system_set_speed(uint32_t rate, bool) { state.settings.BaudRate = rate; }

// The DCB takes any rate; the driver may round or refuse it, which the state read back shows.
uint32_t port_system_speed() {
  DCB now{};
  now.DCBlength = sizeof now;
  if (!GetCommState(state.handle, &now)) return 0;
  return now.BaudRate;
}

bool port_system_apply_raw() {
  DCB& dcb = state.settings;
  dcb.DCBlength = sizeof dcb;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  SetLastError(ERROR_SUCCESS);
  if (!apply(&state.error)) return false;
  if (set_timeouts(2000)) return true;
  state.error = GetLastError();
  return false;
}

bool port_system_read_back() { return read_settings(); }

bool port_system_apply_no_flow_control() {
  state.settings.fOutxCtsFlow = FALSE;
  if (state.settings.fRtsControl == RTS_CONTROL_HANDSHAKE || state.settings.fRtsControl == RTS_CONTROL_TOGGLE) {
    state.settings.fRtsControl = RTS_CONTROL_ENABLE;
  }
  if (state.settings.fDtrControl == DTR_CONTROL_HANDSHAKE) state.settings.fDtrControl = DTR_CONTROL_ENABLE;
  return apply(nullptr);
}

bool port_system_apply_speed() { return apply(nullptr); }

void port_system_report_failure(const char* device) { report_failure(device, state.error); }

// A USB adapter pulled out makes ReadFile fail, which ends the read at once.
int32_t port_system_read(uint8_t* buffer, uint32_t count) {
  DWORD n = 0;
  if (!ReadFile(state.handle, buffer, count, &n, nullptr)) return -1;
  return static_cast<int32_t>(n);
}

// A write whose time runs out returns with the bytes the driver took.
int32_t port_system_write(const uint8_t* data, uint32_t count, uint32_t timeout_ms) {
  const DWORD limit = timeout_ms != 0 ? timeout_ms : 1;
  if (limit != state.write_timeout && !set_timeouts(limit)) return -1;
  DWORD n = 0;
  if (!WriteFile(state.handle, data, count, &n, nullptr) && n == 0) return -1;
  return static_cast<int32_t>(n);
}

uint32_t port_system_output_queued() {
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(state.handle, &errors, &status)) return 0;
  return status.cbOutQue;
}

// The driver's count of the output it holds is all the system gives.
bool port_system_drain(uint32_t) { return true; }

void port_system_close() {
  PurgeComm(state.handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
  CloseHandle(state.handle);
  state.handle = INVALID_HANDLE_VALUE;
}

// The line's field in the DCB follows, so that a later SetCommState keeps the line as set.
void port_system_set_line(port_line line, bool on) {
  if (!open()) return;
  if (line == port_line::dtr) {
    EscapeCommFunction(state.handle, on ? SETDTR : CLRDTR);
    state.dtr_control = on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    state.settings.fDtrControl = state.dtr_control & 3u;
  } else {
    EscapeCommFunction(state.handle, on ? SETRTS : CLRRTS);
    state.rts_control = on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    state.settings.fRtsControl = state.rts_control & 3u;
  }
}

// The break lasts 250 ms, as a POSIX system's default break does.
bool port_system_send_break() {
  if (!SetCommBreak(state.handle)) return false;
  Sleep(250);
  return ClearCommBreak(state.handle) != 0;
}

uint32_t port_system_clock_ms() { return static_cast<uint32_t>(GetTickCount64()); }

// The system timer ticks every 15.6 ms unless asked for 1 ms: the 5 ms pauses between the
// bootloader's commands would take three times as long.
void port_system_sleep(uint32_t ms) {
  if (!state.fine_sleep) {
    timeBeginPeriod(1);
    state.fine_sleep = true;
  }
  Sleep(ms);
}

// The port's device among the system's ports (SetupAPI, the Ports class): the one whose
// PortName is the COM name the path gives (COM5, or COM12 in \\.\COM12); its first hardware
// ID, such as USB\VID_303A&PID_1001&REV_0101, holds the USB IDs.
bool port_system_usb_id(const char* device, uint16_t& vendor, uint16_t& product) {
  const char* name = std::strncmp(device, "\\\\.\\", 4) == 0 ? device + 4 : device;
  HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(set, i, &info); ++i) {
    HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    char port[64] = {};
    DWORD size = sizeof port - 1;
    DWORD type = 0;
    const LONG read = RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(port), &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS || type != REG_SZ || _stricmp(port, name) != 0) continue;
    char ids[1024] = {};
    if (SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids),
                                          sizeof ids - 2, nullptr)) {
      found = serialport_parse_hardware_id(ids, &vendor, &product);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

void port_system_reset() {
  if (open()) CloseHandle(state.handle);
  const bool fine_sleep = state.fine_sleep;
  state = port_state{};
  state.fine_sleep = fine_sleep;
}
