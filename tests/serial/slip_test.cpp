// SLIP over the in-memory line: how many writes each path makes, the exact bytes, and every
// failure message with its level.
#include "serial/slip_port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "serial/serialport.h"
#include "serial/slip_codec.h"
#include "tests/support/fake_port.h"
#include "tests/support/slip_frames.h"

namespace {

using bytes = std::vector<uint8_t>;
using events = std::vector<std::string>;

// SetUp runs once per test, so a test that walks a table of cases resets the port again for each
// one to start its counts from zero. Several tests lower the log verbosity, which is shared by the
// whole program; setting it here keeps that from reaching the next test.
class Slip : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_port::reset();
    log_set_verbosity(LEVEL_DEBUG);
  }
};

uint32_t send(const bytes& data) { return serialport_send_slip(data.data(), static_cast<uint32_t>(data.size())); }

TEST_F(Slip, ShortBlocksGoOutEscapedInOneWrite) {
  struct {
    const char* name;
    bytes input;
    bytes expected;
  } cases[] = {
      {"plain", {0x01, 0x02, 0x7E, 0xFF}, {0x01, 0x02, 0x7E, 0xFF}},
      {"end", {0xC0}, {0xDB, 0xDC}},
      {"esc", {0xDB}, {0xDB, 0xDD}},
      {"escape pairs as data", {0xDB, 0xDC, 0xDB, 0xDD}, {0xDB, 0xDD, 0xDC, 0xDB, 0xDD, 0xDD}},
      {"mixed, no markers added", {0x08, 0xC0, 0x00, 0xDB, 0xC0}, {0x08, 0xDB, 0xDC, 0x00, 0xDB, 0xDD, 0xDB, 0xDC}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_port::reset();
    EXPECT_EQ(send(c.input), c.input.size());
    EXPECT_EQ(fake_port::written(), c.expected);
    EXPECT_EQ(fake_port::write_calls(), 1u);
    EXPECT_EQ(fake_port::events(), events{"drain"});
  }
}

// 2047 bytes is the longest block still sent in one write. With each byte doubled to DB DC it
// reaches the largest size that path can produce, 2 * 2047 = 4094.
TEST_F(Slip, LongestBufferedBlockAllMarkersIsOneWriteOf4094) {
  const bytes input(2047, 0xC0);
  EXPECT_EQ(send(input), 2047u);
  EXPECT_EQ(fake_port::write_calls(), 1u);
  ASSERT_EQ(fake_port::written().size(), 4094u);
  for (size_t i = 0; i < 4094; i += 2) {
    ASSERT_EQ(fake_port::written()[i], 0xDB) << i;
    ASSERT_EQ(fake_port::written()[i + 1], 0xDC) << i;
  }
  EXPECT_EQ(fake_port::events(), events{"drain"});
}

TEST_F(Slip, LongBlocksGoByteByByteWithPairsInOneWrite) {
  // 2048 is the first length past the single-write path, so together with the test above it pins
  // the switch from both sides.
  for (size_t length : {2048u, 5000u}) {
    SCOPED_TRACE(length);
    fake_port::reset();
    bytes input(length);
    // 7 is odd, so i * 7 modulo 256 takes each byte value once in 256 steps: C0 at i = 64 (448 -
    // 256 = 192) and DB at i = 141 (987 - 768 = 219). A block of 2048 holds 8 of each and grows to
    // 2064 bytes.
    for (size_t i = 0; i < length; ++i) input[i] = static_cast<uint8_t>(i * 7);  // hits C0 and DB
    EXPECT_EQ(send(input), length);
    EXPECT_EQ(fake_port::write_calls(), length);  // one write per byte, an escape pair included
    EXPECT_EQ(fake_port::written(), slip_escape(input));
    EXPECT_GT(fake_port::written().size(), length);
    EXPECT_EQ(fake_port::events(), events{"drain"});
  }
}

TEST_F(Slip, EmptyBlockSendsNothingAndYieldsZero) {
  EXPECT_EQ(serialport_send_slip(nullptr, 0), 0u);
  EXPECT_TRUE(fake_port::written().empty());
}

TEST_F(Slip, FailedBufferedWriteReportsEscapedLengthAndSkipsDrain) {
  // An error (-1), a write that takes nothing (0) and a short write of 3 out of 5 must all count
  // as failures. The 5 in the message is the escaped length: two bytes for C0, one for 01 and two
  // for DB.
  for (int32_t limit : {-1, 0, 3}) {
    SCOPED_TRACE(limit);
    fake_port::reset();
    fake_port::set_write_limit(limit);
    // The message has to show at LEVEL_ERROR, which checks its level as well as its text.
    log_set_verbosity(LEVEL_ERROR);
    testing::internal::CaptureStdout();
    EXPECT_EQ(send({0xC0, 0x01, 0xDB}), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: failed sending 5 bytes\n");
    EXPECT_EQ(fake_port::events(), events{});
  }
}

// The block of 3000 bytes is long enough for the byte-wise path, and 0x55 needs no escape, so
// write n carries index n - 1 and the failure can be placed exactly at index 1000.
TEST_F(Slip, FailedByteWiseWriteNamesTheStepAndSkipsDrain) {
  struct {
    uint8_t byte;
    int32_t limit;  // for the write of the byte at index 1000
    const char* message;
  } cases[] = {
      {0xC0, -1, "error: failed substituting 0xC0\n"}, {0xC0, 1, "error: failed substituting 0xC0\n"},
      {0xDB, -1, "error: failed substituting 0xDB\n"}, {0xDB, 1, "error: failed substituting 0xDB\n"},
      {0x55, -1, "error: failed sending byte 1000\n"}, {0x55, 0, "error: failed sending byte 1000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fake_port::reset();
    bytes input(3000, 0x55);
    input[1000] = c.byte;
    // The handler stays in the fake port until the next reset, past the end of this iteration, so
    // it captures a copy of the limit instead of a reference to the case.
    const int32_t limit = c.limit;
    fake_port::set_on_write([limit](const uint8_t*, size_t) {
      // The handler runs at the end of a write that is already counted. At count 1000 the bytes at
      // indexes 0 to 999 are out, and the new limit first applies to write 1001.
      if (fake_port::write_calls() == 1000) fake_port::set_write_limit(limit);
    });
    log_set_verbosity(LEVEL_ERROR);
    testing::internal::CaptureStdout();
    EXPECT_EQ(send(input), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(fake_port::write_calls(), 1001u);  // stops at the failed byte
    // A limit of 1 lets the first half of an escape pair through, giving 1001 bytes; -1 and 0
    // leave 1000.
    EXPECT_EQ(fake_port::written().size(), 1000u + static_cast<size_t>(c.limit > 0 ? c.limit : 0));
    EXPECT_EQ(fake_port::events(), events{});
  }
}

TEST_F(Slip, ReceiveUnescapesAndTakesMarkersAsData) {
  struct {
    const char* name;
    bytes line;
    bytes expected;
  } cases[] = {
      {"plain", {0x01, 0x02, 0x03}, {0x01, 0x02, 0x03}},
      {"escaped end", {0xDB, 0xDC}, {0xC0}},
      {"escaped esc", {0xDB, 0xDD}, {0xDB}},
      {"marker is data", {0xC0, 0x01}, {0xC0, 0x01}},
      {"mixed", {0x01, 0xDB, 0xDC, 0xDC, 0xDB, 0xDD, 0xDD, 0xC0}, {0x01, 0xC0, 0xDC, 0xDB, 0xDD, 0xC0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_port::reset();
    fake_port::feed(c.line);
    fake_port::feed({0xC0, 0x99});  // past the block: left on the line
    // The block length counts decoded bytes, not bytes on the line: the mixed case takes 8 from
    // the line to fill 6.
    bytes buffer(c.expected.size(), 0xEE);
    EXPECT_EQ(serialport_receive_slip(buffer.data(), static_cast<uint32_t>(buffer.size())), c.expected.size());
    EXPECT_EQ(buffer, c.expected);
    EXPECT_EQ(fake_port::pending_input(), 2u);
  }
}

// A failure returns 0 even when some bytes were already decoded, and those stay in the buffer;
// 0xEE marks the places never written. In the short case 41 and DB DC give 41 C0, then the third
// byte never comes.
TEST_F(Slip, ReceiveFailures) {
  struct {
    const char* name;
    bytes line;
    uint32_t wanted;
    bytes decoded;  // what stays in the buffer
    size_t left;    // bytes still on the line
    const char* message;
  } cases[] = {
      {"quiet line", {}, 2, {0xEE, 0xEE}, 0, "error: failed reading byte\n"},
      {"short", {0x41, 0xDB, 0xDC}, 3, {0x41, 0xC0, 0xEE}, 0, "error: failed reading byte\n"},
      {"escape cut off", {0x41, 0xDB}, 2, {0x41, 0xEE}, 0, "error: failed reading byte for unslip\n"},
      {"bad escape takes both bytes", {0xDB, 0x01, 0x7E}, 2, {0xEE, 0xEE}, 1, "error: unslip sequence wrong\n"},
      {"escaped marker is no escape", {0xDB, 0xC0, 0x7E}, 1, {0xEE}, 1, "error: unslip sequence wrong\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_port::reset();
    fake_port::feed(c.line);
    bytes buffer(c.wanted, 0xEE);
    log_set_verbosity(LEVEL_ERROR);
    testing::internal::CaptureStdout();
    EXPECT_EQ(serialport_receive_slip(buffer.data(), c.wanted), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(buffer, c.decoded);
    EXPECT_EQ(fake_port::pending_input(), c.left);
  }
}

TEST_F(Slip, ReceiveOfNothingReadsNothing) {
  fake_port::feed({0x01});
  uint8_t byte = 0;
  EXPECT_EQ(serialport_receive_slip(&byte, 0), 0u);
  EXPECT_EQ(fake_port::pending_input(), 1u);
  EXPECT_EQ(fake_port::elapsed_ms(), 0u);
}

TEST_F(Slip, MarkerSend) {
  EXPECT_EQ(serialport_send_C0(), 1);
  EXPECT_EQ(fake_port::written(), bytes{0xC0});
  EXPECT_EQ(fake_port::events(), events{"drain"});

  for (int32_t limit : {-1, 0}) {
    fake_port::reset();
    fake_port::set_write_limit(limit);
    log_set_verbosity(LEVEL_ERROR);
    testing::internal::CaptureStdout();
    EXPECT_EQ(serialport_send_C0(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: failed sending 0xC0\n");
    EXPECT_EQ(fake_port::events(), events{});
  }
}

TEST_F(Slip, MarkerCheckConsumesTheByteAndNamesItAtDebug) {
  struct {
    bytes line;
    int result;
    const char* message;  // at LEVEL_DEBUG
  } cases[] = {
      {{0xC0}, 1, ""},
      {{0x7E}, 0, "\tserialport_receive_C0: 7E instead of C0\n"},
      {{0x0A}, 0, "\tserialport_receive_C0: 0A instead of C0\n"},
      {{0xDB}, 0, "\tserialport_receive_C0: DB instead of C0\n"},
      {{}, 0, ""},  // the read timed out: silent here
  };
  for (const auto& c : cases) {
    fake_port::reset();
    fake_port::feed(c.line);
    // The extra byte shows that exactly one is taken. The empty case gets none, since its read
    // must find the line quiet and time out.
    if (!c.line.empty()) fake_port::feed({0x99});
    testing::internal::CaptureStdout();
    EXPECT_EQ(serialport_receive_C0(), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(fake_port::pending_input(), c.line.empty() ? 0u : 1u);
  }

  // Below -vv the mismatch is not shown.
  fake_port::reset();
  fake_port::feed({0x7E});
  log_set_verbosity(LEVEL_INFO);
  testing::internal::CaptureStdout();
  EXPECT_EQ(serialport_receive_C0(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The codec's decoder, fed a line byte by byte: what each frame comes out as.
TEST(SlipCodec, DecoderTable) {
  struct row {
    const char* name;
    bytes line;
    uint32_t limit;
    // The result for the last byte of the line; the loop below drops the earlier ones. A bad
    // escape or an overlong frame is therefore expected to be reported at the closing marker.
    slip_step last;
    bytes frame;
  } rows[] = {
      {"plain", {0xC0, 0x01, 0x02, 0xC0}, 8, slip_step::frame, {0x01, 0x02}},
      {"both escapes", {0xC0, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}, 8, slip_step::frame, {0xC0, 0xDB}},
      {"adjacent markers skipped", {0xC0, 0xC0, 0xC0, 0x07, 0xC0}, 8, slip_step::frame, {0x07}},
      {"no opening marker", {0x05, 0xC0}, 8, slip_step::frame, {0x05}},
      {"bad escape", {0xC0, 0xDB, 0x01, 0x02, 0xC0}, 8, slip_step::bad_escape, {0x02}},
      {"too long", {0xC0, 1, 2, 3, 0xC0}, 2, slip_step::too_long, {1, 2}},
      {"escape then marker", {0xC0, 0x09, 0xDB, 0xC0}, 8, slip_step::frame, {0x09}},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    uint8_t out[8] = {};
    slip_frame_decoder d;
    d.out = out;
    d.limit = w.limit;
    slip_step step = slip_step::more;
    for (uint8_t b : w.line) step = slip_codec_feed(d, b);
    EXPECT_EQ(step, w.last);
    EXPECT_EQ(bytes(out, out + d.size), w.frame);
  }
}

TEST(SlipCodec, EscapeMatchesTheTestSidesCodec) {
  bytes data(512);
  // 37 is odd, so over 512 bytes every value comes up exactly twice, both special bytes included.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37);
  // Room for the worst case of two output bytes for each input byte; the result is then cut to the
  // length returned.
  bytes out(2 * data.size());
  out.resize(slip_codec_escape(out.data(), data.data(), static_cast<uint32_t>(data.size())));
  EXPECT_EQ(out, slip_escape(data));
  uint8_t byte = 0;
  EXPECT_FALSE(slip_codec_unescape(0x00, byte));
}

}  // namespace
