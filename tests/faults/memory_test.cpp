// Running out of memory for real: the built program under an address-space limit, so that a
// buffer well below the program's own cap on input-sized buffers still cannot be had and the
// allocator itself says no. Each failure must be the program's message and exit status, never
// a crash or an exception.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/run_program.h"

namespace {

// 64 MiB of address space: room for the program, not for a 128 MiB buffer.
constexpr rlim_t ADDRESS_SPACE = rlim_t{64} << 20;
constexpr off_t BIG_FILE = off_t{128} << 20;

struct limited_result {
  int status = -1;
  std::string out;
};

// Runs quarvel with args in cwd under the address-space limit; standard error joins standard
// output, so that anything printed there shows in the comparison.
limited_result run_limited(const std::vector<std::string>& args, const std::string& cwd) {
  limited_result r;
  int out[2];
  if (pipe(out) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    const rlimit limit{ADDRESS_SPACE, ADDRESS_SPACE};
    if (chdir(cwd.c_str()) != 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    std::vector<char*> argv = {const_cast<char*>(QUARVEL_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QUARVEL_BINARY, argv.data());
    _exit(127);
  }
  close(out[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) r.out.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

bool skipped_here() {
#if defined(__SANITIZE_ADDRESS__)
  return true;  // the sanitizer's shadow memory alone exceeds any such limit
#else
  return false;
#endif
}

TEST(MemoryExhaustion, FileContentsForAnUpload) {
  if (skipped_here()) GTEST_SKIP() << "an address-space limit cannot apply under AddressSanitizer";
  temp_dir dir;
  const std::string big = dir.file("big.bin");
  const int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, BIG_FILE), 0);  // sparse: no disk space taken
  close(fd);
  const std::vector<std::string> args = {"-cp", "/nonexistent/tty", "-cf", "big.bin"};
  const limited_result r = run_limited(args, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "error: failed to allocate buffer for file contents\n");
  // Without the limit the buffer is had and the run gets as far as the port: it was the
  // allocator that refused above, not the program's own cap.
  const program_result unlimited = run_program(QUARVEL_BINARY, args, dir.path());
  EXPECT_EQ(unlimited.status, 2);
  EXPECT_EQ(unlimited.out.rfind("error: cannot access /nonexistent/tty", 0), 0u) << unlimited.out;
}

TEST(MemoryExhaustion, SectionPaddedBeyondTheMemory) {
  if (skipped_here()) GTEST_SKIP() << "an address-space limit cannot apply under AddressSanitizer";
  temp_dir dir;
  const limited_result r = run_limited(
      {"-eo", fixture_path("firmware/blink.elf"), "-br", "134217728", "-bo", "a.bin", "-bs", ".data"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "error: can't malloc memory for ELF section 2 binary data\nerror: no data for binimage segment #0\n");
  EXPECT_EQ(read_file(dir.file("a.bin")).size(), 16u) << "the image without the segment";
}

}  // namespace
