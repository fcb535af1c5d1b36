/*
 * Drives the flasher on the emulated chip by exchanging SLIP frames with it. Requests are given a
 * header and CRC, escaped and sent; received bytes are unescaped into a frame, checked and decoded
 * into a response. One global state holds unread bytes, the partial frame and the slot count and
 * size from the latest announcement. Starting the client resets it, so a write uses the announced
 * slots only if the announcement was received after the start and before the write. Whole
 * operations such as write, read and MD5 are built on the same send and receive calls.
 */
#include <cstdio>
#include "flasher_client.h"

#include <poll.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>

#include "flasher/image/flasher_image.h"
#include "flasher/protocol.h"
#include "md5.h"

namespace {

struct client_state {
  flasher_bytes frame;  // the response being unescaped
  // Outlives a single receive call, because one batch of bytes can hold several responses and the
  // caller gets them one at a time.
  flasher_bytes pending;  // received and not yet looked at from `taken` on
  size_t taken = 0;
  bool in_frame = false;
  bool escape = false;
  uint32_t bad_frames = 0;
  uint32_t slots = 1;
  // Until an announcement arrives, writes go one packet at a time with 8 data bytes each: 16 less
  // the two words in front of the data.
  uint32_t slot_size = FLASHER_HEADER_SIZE + 16;
};

client_state client;

double now_seconds() {
  // The monotonic clock keeps deadlines right when the system time is changed.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put32(flasher_bytes& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t crc_of(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n)));
}

// A complete frame: 1 and the response when it is one with a right CRC-32.
int decode_frame(const flasher_bytes& f, flasher_response& r) {
  // The size check comes first because the fixed offsets and size() - 4 below rely on it. A
  // rejected frame leaves r untouched.
  if (f.size() < FLASHER_HEADER_SIZE + FLASHER_RESPONSE_MIN_BODY || f[0] != 1) return 0;
  const size_t body = static_cast<size_t>(f[2]) | (static_cast<size_t>(f[3]) << 8);
  if (body != f.size() - FLASHER_HEADER_SIZE) return 0;
  // The CRC covers the header as well as the body, unlike that of a request, which covers the
  // payload alone.
  if (get32(&f[f.size() - 4]) != crc_of(f.data(), f.size() - 4)) return 0;
  r.command = f[1];
  r.value = get32(&f[4]);
  r.status = f[8];
  r.error = f[9];
  // Ten bytes precede the data and four follow it, so a 26-byte frame carries 12 data bytes.
  r.data.assign(f.begin() + 10, f.end() - 4);
  return 1;
}

}  // namespace

int flasher_client_start(const flashemu_config& config, std::string& error) {
  // Clears leftovers of an earlier run: a half-received frame or old slot sizes would otherwise be
  // applied to the new emulator.
  client = client_state{};
  std::vector<flashemu_segment> segments;
  for (size_t i = 0; i < flasher_image_segment_count; i++)
    segments.push_back({flasher_image_segment_address[i], flasher_image_segment_bytes[i],
                        flasher_image_segment_size[i]});
  return flashemu_start(config, segments.data(), segments.size(), flasher_image_entry, error);
}

void flasher_client_stop() { flashemu_stop(); }

flasher_bytes flasher_words(std::initializer_list<uint32_t> words) {
  flasher_bytes out;
  for (uint32_t w : words) put32(out, w);
  return out;
}

flasher_bytes flasher_request_frame(uint8_t command, const flasher_bytes& payload) {
  // The length field has 16 bits, so a payload must not exceed 65535 bytes.
  flasher_bytes body = {0, command, static_cast<uint8_t>(payload.size()),
                        static_cast<uint8_t>(payload.size() >> 8)};
  put32(body, crc_of(payload.data(), payload.size()));
  body.insert(body.end(), payload.begin(), payload.end());
  flasher_bytes frame = {0xC0};
  // Header and CRC are escaped too, since 0xC0 may appear inside the frame nowhere but at its
  // ends. The bytes C0 01 DB go out as DB DC 01 DB DD.
  for (uint8_t b : body) {
    if (b == 0xC0) {
      frame.push_back(0xDB);
      frame.push_back(0xDC);
    } else if (b == 0xDB) {
      frame.push_back(0xDB);
      frame.push_back(0xDD);
    } else {
      frame.push_back(b);
    }
  }
  frame.push_back(0xC0);
  return frame;
}

void flasher_client_send_raw(const flasher_bytes& bytes) { flashemu_send(bytes.data(), bytes.size()); }

void flasher_client_send(uint8_t command, const flasher_bytes& payload) {
  flasher_client_send_raw(flasher_request_frame(command, payload));
}

// Alternates between decoding bytes at hand and fetching more. The deadline is checked only when a
// fetch brings nothing, so responses that have already arrived are returned even with a wait of 0
// seconds.
int flasher_client_receive(flasher_response& response, double seconds) {
  const double deadline = now_seconds() + seconds;
  for (;;) {
    // The bytes already here first: a read's responses come back to back.
    while (client.taken < client.pending.size()) {
      const uint8_t b = client.pending[client.taken++];
      if (b == 0xC0) {
        // A 0xC0 ends a frame that has content and otherwise starts one. In C0 x C0 C0 y C0 the
        // second closes x and the third opens y; a repeated delimiter merely restarts an empty
        // frame.
        if (client.in_frame && !client.frame.empty()) {
          client.in_frame = false;
          const bool ok = decode_frame(client.frame, response) != 0;
          client.frame.clear();
          // Slot sizes are picked up here, whichever caller happens to be waiting; the
          // announcement is still handed back as a response.
          if (ok && response.command == FLASHER_ANNOUNCE && response.data.size() == 12) {
            client.slots = get32(&response.data[4]);
            client.slot_size = get32(&response.data[8]);
          }
          if (ok) return 1;
          client.bad_frames++;
        } else {
          client.in_frame = true;
          client.frame.clear();
        }
        continue;
      }
      // Bytes between frames, such as plain text output, are skipped.
      if (!client.in_frame) continue;
      if (client.escape) {
        client.escape = false;
        client.frame.push_back(b == 0xDC ? 0xC0 : b == 0xDD ? 0xDB : b);
      } else if (b == 0xDB) {
        client.escape = true;
      } else {
        client.frame.push_back(b);
      }
    }
    // Reached once all pending bytes are consumed, so the buffer can be reused: it grows to 4096
    // for the fetch and shrinks to the count received.
    client.pending.resize(4096);
    client.pending.resize(flashemu_receive(client.pending.data(), client.pending.size()));
    client.taken = 0;
    if (!client.pending.empty()) continue;
    int code = 0;
    // Checked after an empty fetch, so that output fetched before the exit is decoded first.
    if (flashemu_exited(code)) return 0;
    const double left = deadline - now_seconds();
    if (left <= 0) return 0;
    pollfd fd = {flashemu_event_fd(), POLLIN, 0};
    // Waits at most 51 ms at a time so an exit of the emulator is noticed soon; the added 1 keeps
    // a remainder under a millisecond from becoming a zero wait and a busy loop.
    poll(&fd, 1, static_cast<int>(std::min(left, 0.05) * 1000) + 1);
  }
}

uint32_t flasher_client_bad_frames() { return client.bad_frames; }

// Listens for the whole period and discards what it reads. Bytes already pending in the client are
// not counted.
size_t flasher_client_quiet(double seconds) {
  const double deadline = now_seconds() + seconds;
  size_t seen = 0;
  while (now_seconds() < deadline) {
    uint8_t buffer[256];
    seen += flashemu_receive(buffer, sizeof buffer);
    pollfd fd = {flashemu_event_fd(), POLLIN, 0};
    poll(&fd, 1, 20);
  }
  return seen;
}

int flasher_client_request(uint8_t command, const flasher_bytes& payload, flasher_response& response,
                           double seconds) {
  flasher_client_send(command, payload);
  // The next valid response is taken as the answer without comparing commands, so earlier
  // responses must have been consumed before a request.
  if (!flasher_client_receive(response, seconds)) return -1;
  return response.status == FLASHER_STATUS_OK ? 0 : response.error;
}

flasher_bytes flasher_deflate(const flasher_bytes& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // Room for the worst case lets a single deflate call with Z_FINISH complete the stream.
  flasher_bytes out(deflateBound(&z, data.size()) + 16);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

flasher_bytes flasher_md5_of(const flasher_bytes& data) {
  md5_state s;
  md5_init(&s);
  md5_update(&s, data.data(), static_cast<uint32_t>(data.size()));
  flasher_bytes digest(16);
  md5_final(&s, digest.data());
  return digest;
}

int flasher_client_write(uint32_t address, const flasher_bytes& data, flasher_response& response,
                         flasher_write_counts* counts, size_t packet) {
  const flasher_bytes packed = flasher_deflate(data);
  // The 8 bytes are the sequence number and inflated total that precede the data in each packet.
  const size_t most = client.slot_size - FLASHER_HEADER_SIZE - 8;
  const size_t chunk = packet != 0 && packet < most ? packet : most;
  // The inflated total after each packet, as zlib's inflate reaches it on the same pieces.
  std::vector<uint32_t> ends;
  {
    z_stream z{};
    // Window bits of -15 select raw deflate, matching flasher_deflate; a zlib header would be
    // expected otherwise.
    inflateInit2(&z, -15);
    flasher_bytes scratch(1 << 16);
    for (size_t at = 0; at < packed.size(); at += chunk) {
      z.next_in = const_cast<uint8_t*>(packed.data() + at);
      z.avail_in = static_cast<uInt>(std::min(chunk, packed.size() - at));
      int result;
      // Repeats while input remains or the scratch buffer came back full. A packet that inflates
      // to 100000 bytes takes two rounds, of 65536 and 34464; when a full buffer was the last
      // output, the extra round ends with Z_BUF_ERROR, which does no harm to the stream.
      do {
        z.next_out = scratch.data();
        z.avail_out = static_cast<uInt>(scratch.size());
        result = inflate(&z, Z_NO_FLUSH);
      } while (result == Z_OK && (z.avail_in != 0 || z.avail_out == 0));
      ends.push_back(static_cast<uint32_t>(z.total_out));
    }
    inflateEnd(&z);
  }
  int e = flasher_client_request(FLASHER_WRITE_BEGIN,
                                 flasher_words({address, static_cast<uint32_t>(data.size()),
                                                static_cast<uint32_t>(packed.size())}),
                                 response, 30);
  if (e != 0) return e;
  const uint64_t first_cycles = flashemu_cycles();
  flasher_write_counts measured;
  // The maxima taken here are dropped; those reported to the caller are taken after the last
  // answer.
  flashemu_take_longest(measured.longest_work_ticks, measured.longest_flash_wait_us, measured.longest_stretch_ns);
  const uint32_t packets = static_cast<uint32_t>(ends.size());
  uint32_t sent = 0, answered = 0;
  while (answered < packets) {
    // Keeps up to slots packets unanswered. With 2 slots and 3 packets, 0 and 1 go out together,
    // and 2 follows once 0 is answered.
    while (sent < packets && sent - answered < client.slots) {
      flasher_bytes payload = flasher_words({sent, ends[sent]});
      const size_t at = sent * chunk;
      payload.insert(payload.end(), packed.begin() + static_cast<std::ptrdiff_t>(at),
                     packed.begin() + static_cast<std::ptrdiff_t>(std::min(at + chunk, packed.size())));
      flasher_client_send(FLASHER_WRITE_DATA, payload);
      sent++;
    }
    if (!flasher_client_receive(response, 30)) return -1;
    if (response.status != FLASHER_STATUS_OK) return response.error;
    // Answers must come in sending order, each carrying its packet's sequence number; anything
    // else ends the write with -2.
    if (response.command != FLASHER_WRITE_DATA || response.value != answered) return -2;
    answered++;
  }
  // The cycle count is a 32-bit CCOUNT difference: it wraps after 4.29e9 ticks, far beyond a write.
  if (counts != nullptr) {
    counts->work_ticks = static_cast<uint32_t>(flashemu_cycles() - first_cycles);
    flashemu_take_longest(counts->longest_work_ticks, counts->longest_flash_wait_us, counts->longest_stretch_ns);
  }
  return flasher_client_request(FLASHER_WRITE_END, {}, response, 30);
}

int flasher_client_md5(uint32_t address, uint32_t size, flasher_bytes& digest) {
  flasher_response r;
  const int e = flasher_client_request(FLASHER_MD5, flasher_words({address, size}), r, 60);
  // Without an answer r keeps its empty data, so digest is emptied as well.
  digest = r.data;
  return e;
}

int flasher_client_read(uint32_t address, uint32_t size, uint32_t packet, uint32_t window,
                        flasher_bytes& data, flasher_bytes& digest) {
  data.clear();
  flasher_client_send(FLASHER_READ, flasher_words({address, size, packet, window}));
  uint32_t expected = 0;
  for (;;) {
    flasher_response r;
    if (!flasher_client_receive(r, 30)) return -1;
    if (r.status != FLASHER_STATUS_OK) return r.error;
    if (r.command == FLASHER_READ_DONE) {
      // The digest is passed on without being compared with the data; that is left to the caller.
      digest = r.data;
      return 0;
    }
    if (r.command != FLASHER_READ || r.value != expected) {
      fprintf(stderr, "flasher_client_read: packet %u: command 0x%02X value %u\n", expected, r.command, r.value);
      return -2;
    }
    // Packets are appended as they arrive, so after an error data holds the part received so far.
    data.insert(data.end(), r.data.begin(), r.data.end());
    flasher_client_send(FLASHER_READ_ACK, flasher_words({expected}));
    expected++;
  }
}
