// The flasher's inflater (flasher/src/inflate.c, the chip's source built for the host) against
// zlib's. The first input byte chooses the piece size and the room per call, the rest is the
// deflate data. Whatever either decoder makes of it, they must agree: a stream one finishes the
// other finishes with the same bytes and the same length; a stream zlib refuses the inflater
// does not finish; and where both stop early, the bytes they made agree as far as both went.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "inflate.h"

namespace {

constexpr size_t kMaxOutput = 1u << 20;  // enough for every input the fuzzer makes in time

struct result {
  bool done = false;
  bool error = false;
  size_t consumed = 0;
  std::vector<uint8_t> out;
};

result ours(const uint8_t* data, size_t size, size_t piece, uint32_t room) {
  static uint8_t window[INFLATE_WINDOW_SIZE];
  static inflate_state s;
  inflate_init(&s, window);
  result r;
  size_t at = 0;
  uint32_t collected = 0;
  while (r.out.size() < kMaxOutput) {
    const size_t n = size - at < piece ? size - at : piece;
    const uint8_t* p = data + at;
    uint32_t left = static_cast<uint32_t>(n);
    inflate_result status;
    do {
      uint32_t used = 0;
      status = inflate_run(&s, p, left, &used, room);
      if (used > left) abort();
      p += used;
      left -= used;
      for (; collected < s.total_out; collected++) r.out.push_back(window[collected & INFLATE_WINDOW_MASK]);
    } while ((status == INFLATE_OUTPUT || status == INFLATE_PAUSE) && r.out.size() < kMaxOutput);
    at += n;
    if (status == INFLATE_DONE) {
      r.done = true;
      r.consumed = s.total_in;
      break;
    }
    if (status == INFLATE_ERROR) {
      r.error = true;
      break;
    }
    if (status == INFLATE_INPUT && left != 0) abort();  // asked for input with input left
    if (at == size) break;
  }
  return r;
}

result theirs(const uint8_t* data, size_t size) {
  result r;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) abort();
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = static_cast<uInt>(size);
  uint8_t buffer[65536];
  int status;
  do {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    r.out.insert(r.out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
  } while (status == Z_OK && r.out.size() < kMaxOutput);
  r.done = status == Z_STREAM_END;
  r.error = status == Z_DATA_ERROR;
  r.consumed = z.total_in;
  inflateEnd(&z);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const size_t pieces[8] = {1, 2, 3, 7, 64, 1000, 4088, 1u << 30};
  static const uint32_t rooms[4] = {1, 255, 1024, INFLATE_WINDOW_SIZE};
  const size_t piece = pieces[data[0] & 7];
  const uint32_t room = rooms[(data[0] >> 3) & 3];
  data++;
  size--;
  const result a = ours(data, size, piece, room);
  const result b = theirs(data, size);
  const bool capped = a.out.size() >= kMaxOutput || b.out.size() >= kMaxOutput;
  const size_t common = a.out.size() < b.out.size() ? a.out.size() : b.out.size();
  if (common != 0 && memcmp(a.out.data(), b.out.data(), common) != 0) abort();
  if (capped) return 0;
  if (a.done != b.done && !(a.error && !b.done)) abort();
  if (b.error && a.done) abort();
  if (a.done && (a.out.size() != b.out.size() || a.consumed != b.consumed)) abort();
  return 0;
}
