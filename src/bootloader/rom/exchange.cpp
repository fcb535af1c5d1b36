// The command exchange with the ROM bootloader: one request packet out, one response packet in.
//
// Every packet is one SLIP frame: 0xC0, the escaped 8-byte header, the escaped payload, 0xC0.
// The header is four little-endian fields. A SYNC request as it leaves the port:
//
//   C0                          frame marker
//   00                          direction: request
//   08                          command: SYNC
//   24 00                       payload length == 36
//   DD 00 00 00                 checksum field == 0xEF ^ 07 ^ 07 ^ 12 ^ 20 ^ (32 x 55) == 0xDD
//   07 07 12 20 55 55 ... 55    payload: 0x20120707, then 32 bytes of 0x55
//   C0                          frame marker
//
// and one of the eight answers the ROM gives to it:
//
//   C0 | 01 | 08 | 02 00 | 07 07 12 20 | 00 00 | C0
//        response, SYNC, body length 2, value 0x20120707, body (status 0, error 0)
//
// The checksum field is the caller's: only the data commands give it a meaning, and a request
// whose sender leaves it alone carries the previous request's checksum. The value field is what
// the exchange returns; 0 means failure to every caller. The ROM also gives a verdict in the
// first body byte (0 accepted, else refused, the second byte saying why); the erase and download
// commands are refused on that verdict even when the value field is non-zero.
#include "bootloader/rom/exchange.h"

#include "bootloader/rom/rom.h"
#include "bootloader/rom/rom_requests.h"

#include "common/buffer.h"
#include "common/le_bytes.h"
#include "log/log.h"
#include "serial/serialport.h"
#include "serial/slip_port.h"

namespace {

constexpr uint32_t HEADER_SIZE = 8;
// An answer on the line at most: markers, header and a status body, a few escapes among them.
constexpr uint32_t ANSWER_WIRE_BYTES = 20;
// What an answer's wait has beyond the line time of the request and the answer at least: the
// chip's own handling, and a host that schedules the program late.
constexpr uint32_t LINE_SLACK_MS = 500;

constexpr uint8_t SYNC_PAYLOAD[SYNC_PAYLOAD_SIZE] = {
    0x07, 0x07, 0x12, 0x20, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
    0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
    0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
};

struct exchange_state {
  uint8_t request_header[HEADER_SIZE] = {};
  uint8_t response_header[HEADER_SIZE] = {};
  byte_buffer response_body;  // body of the latest response that had one
  bool in_data_transfer = false;
  bool in_sync = false;
  // The ROM's verdict bytes when it refused the latest request.
  bool refused = false;
  uint8_t refusal_status = 0;
  uint8_t refusal_error = 0;
};

exchange_state state;

int data_level() { return state.in_data_transfer ? LEVEL_TRACE : LEVEL_DEBUG; }
int sync_level() { return state.in_sync ? LEVEL_TRACE : LEVEL_WARNING; }

// Commands whose refusal the ROM reports only in the status byte of the body.
bool status_checked(uint8_t command) {
  return command == FLASH_DOWNLOAD_BEGIN || command == FLASH_DOWNLOAD_DATA || command == RAM_DOWNLOAD_BEGIN ||
         command == RAM_DOWNLOAD_DATA;
}

// Bytes on the line for data of length bytes in a frame: each 0xC0 and 0xDB goes as two.
uint32_t escaped_size(const uint8_t* data, uint32_t length) {
  uint32_t size = length;
  for (uint32_t i = 0; i < length; ++i) size += data[i] == 0xC0 || data[i] == 0xDB ? 1 : 0;
  return size;
}

// How long the request and its answer take on the line at the rate, 10 bits a byte (8N1).
uint32_t line_ms(uint32_t bytes, uint32_t rate) {
  return rate == 0 ? 0 : static_cast<uint32_t>((uint64_t{bytes} * 10000 + rate - 1) / rate);
}

void send_request(uint8_t command, const uint8_t* payload, uint16_t length) {
  state.request_header[0] = 0x00;
  state.request_header[1] = command;
  put_u16le(state.request_header + 2, length);
  // A failed send is logged by the SLIP layer and shows up below as a missing or wrong answer.
  serialport_send_C0();
  log_line(data_level(), "espcomm_send_command: sending command header");
  serialport_send_slip(state.request_header, HEADER_SIZE);
  if (length != 0) {
    log_line(data_level(), "espcomm_send_command: sending command payload");
    serialport_send_slip(payload, length);
  } else {
    log_line(LEVEL_DEBUG, "espcomm_send_command: no payload");
  }
  serialport_send_C0();
}

// The opening marker, awaited under timeout_ms when it is not 0; the earlier limit is back in
// force for everything after it.
bool receive_opening_marker(uint32_t timeout_ms) {
  uint32_t earlier = 0;
  if (timeout_ms != 0) {
    earlier = serialport_get_timeout();
    serialport_set_timeout(timeout_ms);
  }
  const bool found = serialport_receive_C0() != 0;
  if (earlier != 0) serialport_set_timeout(earlier);
  return found;
}

// Reads a body of length bytes into a fresh copy. When the copy cannot be had, the body is left
// unread on the line and the exchange fails like one whose body did not arrive.
bool receive_body(uint16_t length) {
  log_line(data_level(), "espcomm_send_command: receiving %i bytes of data", length);
  state.response_body.reset();
  state.response_body = buffer_allocate(length);
  if (!state.response_body || serialport_receive_slip(state.response_body.get(), length) != length) {
    log_line(LEVEL_WARNING, "espcomm_send_command: can't receive slip payload data");
    return false;
  }
  if (log_get_verbosity() >= LEVEL_TRACE) {
    log_line(LEVEL_TRACE, "espcomm_send_command: received %x bytes: ", length);
    for (uint32_t i = 0; i < length; ++i) log_line(LEVEL_TRACE, "0x%02X ", state.response_body[i]);
  }
  return true;
}

enum class answer_read { whole, none, broken };

// One answer read whole into the response header and body, or the message of what was missing:
// none came under the time limit, or it was cut short or badly framed.
answer_read receive_answer(uint32_t timeout_ms) {
  if (!receive_opening_marker(timeout_ms)) {
    log_line(sync_level(), "espcomm_send_command: didn't receive command response");
    return answer_read::none;
  }
  if (serialport_receive_slip(state.response_header, HEADER_SIZE) != HEADER_SIZE) {
    log_line(LEVEL_WARNING, "espcomm_send_command: can't receive command response header");
    return answer_read::broken;
  }
  const uint16_t body_length = get_u16le(state.response_header + 2);
  if (body_length != 0 && !receive_body(body_length)) return answer_read::broken;
  if (!serialport_receive_C0()) {
    log_line(sync_level(), "espcomm_send_command: no final C0");
    return answer_read::broken;
  }
  return answer_read::whole;
}

}  // namespace

uint32_t rom_payload_checksum(const uint8_t* data, uint16_t length) {
  uint8_t sum = 0xEF;
  for (uint32_t i = 0; i < length; ++i) sum ^= data[i];
  return sum;
}

uint32_t rom_send_command(uint8_t command, const uint8_t* payload, uint16_t length, uint32_t timeout_ms) {
  state.refused = false;
  uint32_t request_bytes = 0;
  if (command != RESPONSE_ONLY) {
    send_request(command, payload, length);
    request_bytes = 2 + escaped_size(state.request_header, HEADER_SIZE) + escaped_size(payload, length);
  }
  sleep_ms(5);
  serialport_drain();

  // The answer is awaited at least as long as the request and the answer take on the line at
  // the rate in use (a drain on some ports returns before the bytes have left), with room for
  // the chip; at the usual rates the limit asked for is the longer.
  const uint32_t rate = serialport_get_baudrate();
  const uint32_t asked_ms = timeout_ms != 0 ? timeout_ms : serialport_get_timeout();
  const uint32_t needed_ms = line_ms(request_bytes + ANSWER_WIRE_BYTES, rate) + LINE_SLACK_MS;
  const uint32_t limit_ms = needed_ms > asked_ms ? needed_ms : asked_ms;
  const uint64_t started = slip_now_ms();
  uint32_t wait_ms = limit_ms == asked_ms ? timeout_ms : limit_ms;
  // Answers to other commands (a SYNC the chip answers late, eight times, after an erase that
  // kept it from reading) are read and passed over until this command's answer comes; the ROM
  // answers every request it reads, so a client reads on until the command matches.
  for (;;) {
    const answer_read read = receive_answer(wait_ms);
    // A limit that ran out (not text where the answer should start, nor a closed port) is named
    // with the rate it was worked out for.
    if (read == answer_read::none && !serialport_closed() && slip_now_ms() - started >= limit_ms) {
      log_line(sync_level(), "espcomm_send_command: no answer to command 0x%02X within %u ms at %u bit/s", command,
               static_cast<unsigned>(limit_ms), static_cast<unsigned>(rate));
    }
    if (read != answer_read::whole) return 0;
    const uint8_t direction = state.response_header[0];
    const uint8_t answered = state.response_header[1];
    if (direction == 0x01 && command != RESPONSE_ONLY && answered != command) {
      const uint64_t spent = slip_now_ms() - started;
      log_line(LEVEL_DEBUG, "espcomm_send_command: passed over an answer to command 0x%02X while awaiting 0x%02X",
               answered, command);
      if (spent < limit_ms) {
        wait_ms = static_cast<uint32_t>(limit_ms - spent);
        continue;
      }
    }
    if (direction != 0x01 || (command != RESPONSE_ONLY && answered != command)) {
      log_line(LEVEL_WARNING,
               "espcomm_send_command: wrong direction/command: 0x%02X 0x%02X, expected 0x%02X 0x%02X", direction,
               answered, 1, command);
      return 0;
    }
    break;
  }
  const uint16_t body_length = get_u16le(state.response_header + 2);
  if (status_checked(command) && body_length >= 2 && state.response_body[0] != 0) {
    log_line(LEVEL_WARNING, "espcomm_send_command: bootloader reported failure: status 0x%02X, error 0x%02X",
             state.response_body[0], state.response_body[1]);
    state.refused = true;
    state.refusal_status = state.response_body[0];
    state.refusal_error = state.response_body[1];
    return 0;
  }
  const uint32_t value = get_u32le(state.response_header + 4);
  log_line(LEVEL_TRACE, "espcomm_send_command: response 0x%08X", value);
  return value;
}

void rom_set_checksum(uint32_t checksum) { put_u32le(state.request_header + 4, checksum); }

uint32_t rom_checksum_field() { return get_u32le(state.request_header + 4); }

bool rom_send_request(const rom_request& request, uint32_t timeout_ms, uint32_t* value) {
  rom_set_checksum(request.checksum);
  const uint32_t answer = rom_send_command(request.command, request.payload, request.length, timeout_ms);
  if (value) *value = answer;
  return answer != 0;
}

const uint8_t* rom_sync_payload() { return SYNC_PAYLOAD; }

void rom_set_in_data_transfer(bool on) { state.in_data_transfer = on; }

void rom_set_in_sync(bool on) { state.in_sync = on; }

uint16_t rom_last_body_length() { return get_u16le(state.response_header + 2); }

bool rom_last_refusal(uint8_t* status, uint8_t* error) {
  if (!state.refused) return false;
  *status = state.refusal_status;
  *error = state.refusal_error;
  return true;
}

void rom_exchange_reset_state() { state = exchange_state{}; }
