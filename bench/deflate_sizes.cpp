// What the flasher's writes send for a file: raw deflate by zlib at level 9 (what quarvel sent
// before) and by libdeflate at levels 6, 9 and 12 (level 12 is what it sends now), of the whole
// file at once and of the file cut into runs compressed on their own (as runs of changed sectors
// are), with the time each took on this machine. Used by bench.py.
//
//   deflate_sizes FILE      one line per compressor and run size: "name run_bytes packed_bytes seconds"
#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

size_t zlib_raw(const uint8_t* data, size_t size) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  bytes out(deflateBound(&z, size));
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
  const size_t n = z.total_out;
  deflateEnd(&z);
  return done ? n : 0;
}

size_t libdeflate_raw(libdeflate_compressor* c, const uint8_t* data, size_t size) {
  bytes out(libdeflate_deflate_compress_bound(c, size));
  return libdeflate_deflate_compress(c, data, size, out.data(), out.size());
}

template <typename F>
void measure(const char* name, const bytes& file, size_t run, F compress) {
  const auto start = std::chrono::steady_clock::now();
  size_t packed = 0;
  for (size_t at = 0; at < file.size(); at += run) {
    const size_t n = file.size() - at < run ? file.size() - at : run;
    const size_t one = compress(file.data() + at, n);
    if (one == 0) {
      std::fprintf(stderr, "deflate_sizes: %s failed\n", name);
      return;
    }
    packed += one;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %zu %zu %.3f\n", name, run, packed, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: deflate_sizes FILE\n");
    return 2;
  }
  FILE* f = std::fopen(argv[1], "rb");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  bytes file;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) file.insert(file.end(), buffer, buffer + n);
  std::fclose(f);
  const size_t runs[] = {file.size(), 256 * 1024, 64 * 1024, 16 * 1024};
  for (size_t run : runs) {
    measure("zlib-9", file, run, zlib_raw);
    for (int level : {6, 9, 12}) {
      libdeflate_compressor* c = libdeflate_alloc_compressor(level);
      if (!c) return 1;
      char name[32];
      std::snprintf(name, sizeof name, "libdeflate-%d", level);
      measure(name, file, run, [c](const uint8_t* data, size_t size) { return libdeflate_raw(c, data, size); });
      libdeflate_free_compressor(c);
    }
  }
  return 0;
}
