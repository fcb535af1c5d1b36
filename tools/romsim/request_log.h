// The request log: one JSON object per line, flushed line by line, so that a test or a user can
// see what crossed the line while the simulator runs. A request line:
//   {"time":0.101375,"command":8,"name":"SYNC","length":36,"checksum":221,
//    "words":[538052359,1431655765,...],"outcome":"ok"}
// "words" are the payload as little-endian 32-bit words (a tail of 1 to 3 bytes goes to "tail");
// a payload over 64 bytes shows only its first four words (the block header of a data command),
// with "data_len" and "data_fnv1a", the length and the FNV-1a hash of the bytes after them.
// "outcome" is "ok", the reason for a refusal, "no_answer" for a request that is not answered
// by design, or "ignored"; "fault" names an injected fault that changed the answer.
// Events that a request causes follow its line: {"time":..,"event":"erase","offset":..}.
// With frames logged (--log-frames), an event "clock" after "start" gives the monotonic clock's
// reading, in microseconds, that the times count from, and every frame that crosses the line,
// to the ROM or the flasher and back, is an event "frame": {"to":"chip"|"host","command":..,
// "bytes":..}, its bytes on the line with the markers and escapes. A frame to the chip is logged
// when the simulator has read its last byte from the terminal, a frame to the host once its last
// byte has crossed the line; a request's frame comes before the request's own line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace romsim {

// Opens the log (nullptr: no log file). False when the file cannot be created.
bool request_log_open(const char* path, bool verbose);
void request_log_close();

struct logged_request {
  double time = 0;
  uint8_t command = 0;
  uint16_t length = 0;  // the length field
  uint32_t checksum = 0;
  const uint8_t* payload = nullptr;  // the bytes that followed the header
  size_t payload_size = 0;
  const char* outcome = "ok";
  const char* fault = nullptr;
};

// From now until the next request line, events are held back and written after that line.
void request_log_hold();
void request_log_request(const logged_request& request);

struct log_field {
  enum class kind { number, text, boolean };
  const char* key;
  kind type;
  uint64_t number;
  const char* text;
};

inline log_field field(const char* key, uint64_t value) {
  return {key, log_field::kind::number, value, nullptr};
}
inline log_field field_text(const char* key, const char* value) {
  return {key, log_field::kind::text, 0, value};
}
inline log_field field_bool(const char* key, bool value) {
  return {key, log_field::kind::boolean, value ? 1u : 0u, nullptr};
}

void request_log_event(const char* event, std::initializer_list<log_field> fields);

// Logs every frame from now on, after the event "clock".
void request_log_frames();
// One frame that crossed the line toward "chip" or "host"; nothing unless frames are logged.
void request_log_frame(const char* to, uint8_t command, size_t bytes);

}  // namespace romsim
