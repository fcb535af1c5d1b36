/*
 * Speaks the host's half of a framed serial protocol over a terminal in raw mode. On the way out a
 * payload gets an eight-byte header, becomes one SLIP frame and is written piece by piece until it
 * is gone or a write fails. On the way in, fill() alone reads the descriptor and appends to
 * pending_, from which receive() cuts frames and read_raw() takes whatever is there. open() must
 * succeed before an exchange; it also empties pending_ and clears the hang-up mark, which stops
 * further reading.
 */
#include "tests/romsim/rom_client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/slip_frames.h"

namespace {

constexpr uint8_t SLIP_END = 0xC0;

void put_le(bytes& out, uint32_t value, int count) {
  for (int i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t get_le(const bytes& in, size_t at, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i)
    value |= static_cast<uint32_t>(in[at + static_cast<size_t>(i)]) << (8 * i);
  return value;
}

}  // namespace

bytes le_words(std::initializer_list<uint32_t> words) {
  bytes out;
  for (uint32_t word : words) put_le(out, word, 4);
  return out;
}

bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bytes sync_payload() {
  bytes payload = {0x07, 0x07, 0x12, 0x20};
  payload.resize(36, 0x55);
  return payload;
}

bytes data_payload(uint32_t sequence, const bytes& data) {
  return le_words({static_cast<uint32_t>(data.size()), sequence, 0, 0}) + data;
}

bool rom_client::open(const std::string& path, speed_t speed) {
  close();
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return false;
  termios attributes{};
  if (tcgetattr(fd_, &attributes) != 0) return false;
  cfmakeraw(&attributes);
  cfsetispeed(&attributes, speed);
  cfsetospeed(&attributes, speed);
  hung_up_ = false;
  pending_.clear();
  return tcsetattr(fd_, TCSANOW, &attributes) == 0;
}

void rom_client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool rom_client::write_raw(const bytes& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    // The descriptor is non-blocking, so a full terminal buffer shows up as EAGAIN; done keeps the
    // progress and the next write goes on from there.
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool rom_client::send_with_length(uint8_t command, uint16_t length, const bytes& payload,
                                  uint32_t checksum) {
  bytes packet = {0x00, command};
  put_le(packet, length, 2);
  put_le(packet, checksum, 4);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return write_raw(slip_frame(packet));
}

bool rom_client::send(uint8_t command, const bytes& payload, uint32_t checksum) {
  return send_with_length(command, static_cast<uint16_t>(payload.size()), payload, checksum);
}

bool rom_client::send(uint8_t command, const bytes& payload) {
  return send(command, payload, rom_checksum(payload));
}

bool rom_client::fill(double timeout_s) {
  if (fd_ < 0 || hung_up_) return false;
  pollfd p{fd_, POLLIN, 0};
  const int ready = poll(&p, 1, static_cast<int>(timeout_s * 1000));
  if (ready <= 0) return false;
  uint8_t buffer[4096];
  const ssize_t n = ::read(fd_, buffer, sizeof buffer);
  if (n > 0) {
    pending_.insert(pending_.end(), buffer, buffer + n);
    return true;
  }
  // End of input or a real error is final: later calls return false at once until open() resets
  // the mark.
  if (n == 0 || errno != EAGAIN) hung_up_ = true;
  return false;
}

std::optional<answer> rom_client::receive(double timeout_s) {
  const double deadline = monotonic_seconds() + timeout_s;
  for (;;) {
    // A frame: text, c0, escaped bytes, c0.
    size_t start = 0;
    while (start < pending_.size() && pending_[start] != SLIP_END) ++start;
    // Without a marker, start equals the size and end lies beyond it, so both tests below fail and
    // the loop goes on to read more.
    size_t end = start + 1;
    while (end < pending_.size() && pending_[end] != SLIP_END) ++end;
    if (end < pending_.size() && end == start + 1) {
      // Two markers in a row: the first closed nothing; start again at the second.
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(start + 1));
      continue;
    }
    if (end < pending_.size()) {
      answer a;
      a.text_before = start;
      const bytes packet = slip_unescape(pending_.data() + start + 1, pending_.data() + end, &a.bad_escape);
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(end + 1));
      // A shorter packet is still returned, with its header fields left at zero; this check also
      // keeps get_le(), which has no bounds check, inside the packet.
      if (packet.size() >= 8) {
        a.direction = packet[0];
        a.command = packet[1];
        a.length = static_cast<uint16_t>(get_le(packet, 2, 2));
        a.value = get_le(packet, 4, 4);
        a.body.assign(packet.begin() + 8, packet.end());
      }
      return a;
    }
    // The deadline is looked at only after parsing, so a frame already buffered is returned even
    // with no time left. A half-received frame stays in pending_ for the next call.
    const double left = deadline - monotonic_seconds();
    if (left <= 0 || !fill(left)) return std::nullopt;
  }
}

std::vector<answer> rom_client::receive_all(double quiet_s) {
  std::vector<answer> answers;
  while (std::optional<answer> a = receive(quiet_s)) answers.push_back(*a);
  return answers;
}

bytes rom_client::read_raw(double quiet_s) {
  // Each arriving byte restarts the quiet time here, while receive_all() restarts it only with a
  // complete frame.
  while (fill(quiet_s)) {
  }
  bytes out;
  out.swap(pending_);
  return out;
}
