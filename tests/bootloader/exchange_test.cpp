// The command exchange: bytes on the wire, the response time limit, bodies, every failure with
// its level, and the ROM's status byte for the erase and download commands.
#include "bootloader/rom/exchange.h"

#include <cstdio>

#include "serial/serialport.h"
#include "tests/bootloader/fixture.h"
#include "tests/support/slip_frames.h"

namespace {

using bytes = std::vector<uint8_t>;

// Tests rom_send_command, which writes one framed request, reads the answer and returns its value,
// or 0 on failure. The chip replies through the rom.answer callback, or a test puts raw bytes on
// the line with fake_port::feed to imitate a broken peer. The checksum field, the synchronising
// flag and the data transfer flag are set beforehand by separate calls and stay in force for later
// requests; the two flags only change the level of some messages. The checks cover the bytes
// written, the read limits used, the log lines and the bytes left unread.
TEST(Checksum, XorsBytesIntoEF) {
  const uint8_t abc[] = {0x61, 0x62, 0x63};
  const uint8_t ef[] = {0xEF};
  uint8_t all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(rom_payload_checksum(nullptr, 0), 0xEFu);
  // Worked through: 0xEF ^ 0x61 = 0x8E, ^ 0x62 = 0xEC, ^ 0x63 = 0x8F.
  EXPECT_EQ(rom_payload_checksum(abc, 3), 0x8Fu);
  EXPECT_EQ(rom_payload_checksum(abc, 2), 0xEFu ^ 0x61u ^ 0x62u);  // only the first length bytes
  EXPECT_EQ(rom_payload_checksum(ef, 1), 0u);
  EXPECT_EQ(rom_payload_checksum(all, 256), 0xEFu);  // 0 ^ 1 ^ ... ^ 255 == 0
  EXPECT_EQ(rom_payload_checksum(rom_sync_payload(), SYNC_PAYLOAD_SIZE), 0xDDu);
}

using Exchange = BootloaderTest;

TEST_F(Exchange, EmptyRequestIsTenBytesOnTheWire) {
  rom_set_checksum(0x12345678);
  rom_set_in_data_transfer(true);  // "no payload" stays at debug level all the same
  uint32_t result = 0;
  const std::string out = output_at(3, [&] { result = rom_send_command(FLASH_DOWNLOAD_FINISH, nullptr, 0, 0); });
  EXPECT_EQ(result, rom::ANSWER_VALUE);
  // Marker, direction 0x00, command 0x04, a two-byte length of 0, the checksum with its low byte
  // first, marker.
  EXPECT_EQ(fake_port::written(), (bytes{0xC0, 0x00, 0x04, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12, 0xC0}));
  EXPECT_TRUE(has_line(out, "\tespcomm_send_command: no payload"));
  // The header message drops to trace level during a data transfer, so it is missing at verbosity
  // 3.
  EXPECT_FALSE(has_line(out, "\tespcomm_send_command: sending command header"));
}

TEST_F(Exchange, HeaderAndPayloadBytesAreEscaped) {
  // Parentheses matter here: this is 192 bytes of 0x11, while braces would give a vector of two
  // bytes. The length is chosen so that its low byte equals the marker and has to be escaped.
  bytes payload(0xC0, 0x11);  // length field 0xC0
  payload[0] = 0xC0;
  payload[1] = 0xDB;
  rom_set_checksum(0xDB00C0DB);
  EXPECT_EQ(rom_send_command(SET_FLASH_PARAMS, payload.data(), 0xC0, 0), rom::ANSWER_VALUE);

  bytes expected = {0xC0, 0x00, 0x0B, 0xDB, 0xDC, 0x00,   // direction, command, length 0x00C0
                    0xDB, 0xDD, 0xDB, 0xDC, 0x00, 0xDB, 0xDD,  // checksum DB C0 00 DB
                    0xDB, 0xDC, 0xDB, 0xDD};                   // payload C0 DB, then 190 x 11
  expected.insert(expected.end(), 190, 0x11);
  expected.push_back(0xC0);
  // The 8 header and 192 payload bytes contain six that need escaping, so 206 bytes travel between
  // the two markers, 208 in all.
  EXPECT_EQ(fake_port::written(), expected);
  ASSERT_EQ(rom.requests().size(), 1u);
  // The chip's decoded copy must match the original, which shows that the escaping can be undone.
  EXPECT_EQ(rom.requests()[0].payload, payload);
  EXPECT_EQ(rom.requests()[0].checksum, 0xDB00C0DBu);
}

TEST_F(Exchange, ChecksumFieldKeepsItsValueBetweenRequests) {
  rom_set_checksum(0x000000A5);
  rom_send_command(FLASH_DOWNLOAD_FINISH, nullptr, 0, 0);
  // The second request goes out without setting the checksum again. rom_send_command does not work
  // it out from the payload, so a caller has to set it before a request that needs a new one.
  rom_send_command(FLASH_DOWNLOAD_FINISH, nullptr, 0, 0);
  ASSERT_EQ(rom.requests().size(), 2u);
  EXPECT_EQ(rom.requests()[1].checksum, 0xA5u);
}

TEST_F(Exchange, ResponseOnlyCallSendsNothingAndAcceptsAnyCommand) {
  // The answer is put on the line beforehand, since no request goes out that could trigger one.
  fake_port::feed(slip_frame(rom::packet(0x42, 7)));
  EXPECT_EQ(rom_send_command(RESPONSE_ONLY, nullptr, 0, 0), 7u);
  EXPECT_TRUE(fake_port::written().empty());
  EXPECT_EQ(fake_port::events(), (std::vector<std::string>{"wait 5", "drain"}));

  // The last argument makes the direction 0x00. Any command is accepted in this mode, but the
  // direction is still checked; the 0xFF in the message is RESPONSE_ONLY itself.
  fake_port::feed(slip_frame(rom::packet(0x42, 7, {}, 0x00)));
  uint32_t result = 1;
  const std::string out = output_at(1, [&] { result = rom_send_command(RESPONSE_ONLY, nullptr, 0, 0); });
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(out, "warning: espcomm_send_command: wrong direction/command: 0x00 0x42, expected 0x01 0xFF\n");
}

TEST_F(Exchange, TimeLimitCoversTheOpeningMarkerOnly) {
  const uint8_t payload[16] = {};
  EXPECT_EQ(rom_send_command(SET_FLASH_PARAMS, payload, 16, 15000), rom::ANSWER_VALUE);
  // The limit is raised once for the opening marker and set back as soon as that has arrived, so a
  // long erase may delay the start of an answer but not the bytes within it.
  EXPECT_EQ(fake_port::timeout_calls(), (std::vector<uint32_t>{15000, 1000}));
  const auto& reads = fake_port::read_timeouts();
  ASSERT_EQ(reads.size(), 12u);  // marker, 8 header bytes, 2 body bytes, marker
  EXPECT_EQ(reads[0], 15000u);
  for (size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i], 1000u) << i;

  // Silent peer: the whole raised limit is waited, and the earlier one is back afterwards.
  rom.answer = [](const rom::request&) { return std::vector<bytes>{}; };
  // Clears the elapsed time and the recorded calls of the first part; the chip must then be
  // attached again.
  fake_port::reset();
  rom.attach();
  output_at(1, [&] { EXPECT_EQ(rom_send_command(SET_FLASH_PARAMS, payload, 16, 15000), 0u); });
  // 5 ms after sending plus the raised limit of 15000 ms. The limit must be restored on this
  // failing path too, or later commands would inherit it.
  EXPECT_EQ(fake_port::elapsed_ms(), 5u + 15000u);
  EXPECT_EQ(serialport_get_timeout(), 1000u);

  // 0 keeps the current limit without touching it.
  fake_port::reset();
  rom.attach();
  output_at(1, [&] { rom_send_command(SET_FLASH_PARAMS, payload, 16, 0); });
  EXPECT_TRUE(fake_port::timeout_calls().empty());
}

TEST_F(Exchange, BodyIsTracedByteByByte) {
  // 26 bytes, so that the decimal count in the debug line (26) and the hexadecimal one in the
  // trace line (1a) differ.
  bytes body(26, 0x00);
  body[0] = 0xC0;  // travels escaped
  body[1] = 0xDB;
  body[25] = 0x7F;
  rom.answer = [&](const rom::request& r) { return std::vector<bytes>{rom::packet(r.command, 0x01020304, body)}; };
  uint32_t result = 0;
  const std::string out = output_at(4, [&] { result = rom_send_command(FLASH_DOWNLOAD_FINISH, nullptr, 0, 0); });
  EXPECT_EQ(result, 0x01020304u);
  const auto lines = split_lines(out);
  std::vector<std::string> expected = {"\tespcomm_send_command: sending command header",
                                       "\tespcomm_send_command: no payload",
                                       "\tespcomm_send_command: receiving 26 bytes of data",
                                       "\t\tespcomm_send_command: received 1a bytes: ",
                                       "\t\t0xC0 ",
                                       "\t\t0xDB "};
  // Bytes 2 to 24 are zero, 23 lines; with the two before and the one after, each of the 26 body
  // bytes has one line. The escaped bytes show up once, in decoded form.
  for (int i = 2; i < 25; ++i) expected.push_back("\t\t0x00 ");
  expected.push_back("\t\t0x7F ");
  expected.push_back("\t\tespcomm_send_command: response 0x01020304");
  EXPECT_EQ(lines, expected);
}

TEST_F(Exchange, LargestBodyIsRead) {
  // 65535 is the most the two-byte length field can express.
  bytes body = test_byte_vector(65535);
  // For FLASH_DOWNLOAD_DATA the first body byte is the status, and a non-zero one would turn this
  // answer into a refusal.
  body[0] = 0;  // accepted
  rom.answer = [&](const rom::request& r) { return std::vector<bytes>{rom::packet(r.command, 5, body)}; };
  const uint8_t payload[16] = {};
  EXPECT_EQ(output_at(1, [&] { EXPECT_EQ(rom_send_command(FLASH_DOWNLOAD_DATA, payload, 16, 0), 5u); }), "");
  // Nothing may stay on the line, not even the closing marker, or the next exchange would read it
  // as its own answer.
  EXPECT_EQ(fake_port::pending_input(), 0u);
}

TEST_F(Exchange, ValueZeroIsAFailureWithoutMessage) {
  rom.answer = [](const rom::request& r) { return std::vector<bytes>{rom::packet(r.command, 0)}; };
  uint32_t result = 1;
  // A well-formed answer with value 0 gives the same result as a failed exchange. Only the trace
  // line in the second call shows that an answer did arrive.
  EXPECT_EQ(output_at(3, [&] { result = rom_send_command(FLASH_DOWNLOAD_FINISH, nullptr, 0, 0); }).find("warning"),
            std::string::npos);
  EXPECT_EQ(result, 0u);
  EXPECT_TRUE(has_line(output_at(4, [&] { rom_send_command(FLASH_DOWNLOAD_FINISH, nullptr, 0, 0); }),
                       "\t\tespcomm_send_command: response 0x00000000"));
}

// Each broken response, the message it gives and the level; `lowered` messages drop to trace
// level while synchronising.
struct broken_response {
  const char* name;
  bytes line;  // what the peer sends after the request
  const char* message;
  bool lowered;
  size_t left_on_line;  // bytes the exchange must not have consumed
};

// The first argument is taken by value, so the caller's bytes are not changed.
bytes concat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Used to cut the closing marker off a frame. The input must not be empty, since pop_back on an
// empty vector is undefined.
bytes without_last(bytes a) {
  a.pop_back();
  return a;
}

// All rows are written for command 0x04, which the test sends. The leftovers follow from where
// reading stops: with boot text the first byte 'e' is not a marker, leaving 3 text bytes and a
// 12-byte frame; a bad escape stops after 0xDB 0x01, the fifth of 12 bytes, leaving 7. The short
// body announces 4 bytes and delivers 2.
const broken_response broken_responses[] = {
    {"silent", {}, "espcomm_send_command: didn't receive command response", true, 0},
    {"boot text first", concat({'e', 't', 's', '\n'}, slip_frame(rom::packet(0x04, 1))),
     "espcomm_send_command: didn't receive command response", true, 3 + 12},
    {"short header", {0xC0, 0x01, 0x04, 0x00, 0x00, 0x01}, "espcomm_send_command: can't receive command response header",
     false, 0},
    {"bad escape in header", {0xC0, 0x01, 0x04, 0xDB, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xC0},
     "espcomm_send_command: can't receive command response header", false, 7},
    {"short body", {0xC0, 0x01, 0x04, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
     "espcomm_send_command: can't receive slip payload data", false, 0},
    {"no final marker", without_last(slip_frame(rom::packet(0x04, 1))), "espcomm_send_command: no final C0", true, 0},
    {"wrong final marker", concat(without_last(slip_frame(rom::packet(0x04, 1))), {0x55}),
     "espcomm_send_command: no final C0", true, 0},
    {"request direction", slip_frame(rom::packet(0x04, 1, {0, 0}, 0x00)),
     "espcomm_send_command: wrong direction/command: 0x00 0x04, expected 0x01 0x04", false, 0},
    // An answer to another command is passed over: this command's answer never comes.
    {"other command only", slip_frame(rom::packet(0x05, 1)), "espcomm_send_command: didn't receive command response",
     true, 0},
};

TEST_F(Exchange, EveryBrokenResponseFailsWithItsMessageAndLevel) {
  // The chip itself stays silent, so the bytes fed below are the only ones that can be read.
  rom.answer = [](const rom::request&) { return std::vector<bytes>{}; };
  for (const auto& c : broken_responses) {
    SCOPED_TRACE(c.name);
    for (bool in_sync : {false, true}) {
      const int level = in_sync && c.lowered ? LEVEL_TRACE : LEVEL_WARNING;
      const std::string line = std::string(level == LEVEL_TRACE ? "\t\t" : "warning: ") + c.message;
      // Running one level below and then at the expected level pins the level exactly: the line
      // must be missing in the first run and present in the second.
      for (int verbosity : {level - 1, level}) {
        fake_port::reset();
        rom.attach();
        rom_set_in_sync(in_sync);
        // Fed before the request is sent. These bytes survive the sending because rom_send_command
        // does not empty the line first.
        fake_port::feed(c.line);
        uint32_t result = 1;
        const std::string out =
            output_at(verbosity, [&] { result = rom_send_command(FLASH_DOWNLOAD_FINISH, nullptr, 0, 0); });
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(has_line(out, line), verbosity == level) << out;
        EXPECT_EQ(fake_port::pending_input(), c.left_on_line);
      }
    }
  }
}

// Late answers to other commands (a chip that answers the SYNCs it kept while it erased, eight
// times each) are read and passed over, with a note at -vv, until this command's own answer.
TEST_F(Exchange, LateAnswersToOtherCommandsArePassedOverWithANoteAtDebug) {
  rom.answer = [](const rom::request&) { return std::vector<bytes>{}; };
  for (int verbosity : {2, 3}) {
    fake_port::reset();
    rom.attach();
    // Two answers to SYNC stand ahead of the real one, whose value 7 must be the result.
    fake_port::feed(concat(concat(slip_frame(rom::packet(SYNC, SYNC_VALUE)), slip_frame(rom::packet(SYNC, SYNC_VALUE))),
                           slip_frame(rom::packet(FLASH_DOWNLOAD_FINISH, 7))));
    uint32_t result = 0;
    const std::string out = output_at(verbosity, [&] { result = rom_send_command(FLASH_DOWNLOAD_FINISH, nullptr, 0, 0); });
    EXPECT_EQ(result, 7u);
    EXPECT_EQ(fake_port::pending_input(), 0u);
    const std::string note = "\tespcomm_send_command: passed over an answer to command 0x08 while awaiting 0x04\n";
    size_t notes = 0;
    // Searching on from at + 1 counts each occurrence, so two passed-over answers must give two
    // notes at verbosity 3.
    for (size_t at = out.find(note); at != std::string::npos; at = out.find(note, at + 1)) ++notes;
    EXPECT_EQ(notes, verbosity >= 3 ? 2u : 0u) << out;
    EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  }
}

TEST_F(Exchange, DataTransferLowersPerPacketMessages) {
  const uint8_t payload[4] = {1, 2, 3, 4};
  const std::vector<std::string> messages = {"espcomm_send_command: sending command header",
                                             "espcomm_send_command: sending command payload",
                                             "espcomm_send_command: receiving 2 bytes of data"};
  // The same three messages carry one tab at debug level and two at trace level. At verbosity 4
  // they appear either way, so there the prefix is what tells the level.
  for (bool in_transfer : {false, true}) {
    rom_set_in_data_transfer(in_transfer);
    const std::string at_debug = output_at(3, [&] { rom_send_command(FLASH_DOWNLOAD_FINISH, payload, 4, 0); });
    const std::string at_trace = output_at(4, [&] { rom_send_command(FLASH_DOWNLOAD_FINISH, payload, 4, 0); });
    for (const auto& m : messages) {
      EXPECT_EQ(has_line(at_debug, "\t" + m), !in_transfer) << m;
      EXPECT_TRUE(has_line(at_trace, (in_transfer ? "\t\t" : "\t") + m)) << m;
    }
  }
}

// The ROM's verdict is the first body byte; it counts for the erase and download commands only.
TEST_F(Exchange, StatusByteRefusesEraseAndDownloadCommands) {
  // A refusal needs one of the four begin or data commands, a body of at least two bytes and a
  // non-zero first byte; 0x02 counts as well as 1. The four-byte body shows that the status is
  // still read from the front.
  struct {
    uint8_t command;
    bytes body;
    bool refused;
  } cases[] = {
      {FLASH_DOWNLOAD_BEGIN, {1, 0x06}, true},
      {FLASH_DOWNLOAD_DATA, {1, 0x07}, true},
      {RAM_DOWNLOAD_BEGIN, {0x02, 0x05}, true},
      {RAM_DOWNLOAD_DATA, {1, 0x07, 0x00, 0x00}, true},
      {FLASH_DOWNLOAD_DATA, {0, 0x07}, false},
      {FLASH_DOWNLOAD_DATA, {1}, false},  // too short to carry a verdict
      {FLASH_DOWNLOAD_DATA, {}, false},
      {SET_FLASH_PARAMS, {1, 0x07}, false},  // some ROMs refuse it; the write goes on
      {FLASH_DOWNLOAD_FINISH, {1, 0x07}, false},
      {RAM_DOWNLOAD_FINISH, {1, 0x07}, false},
      {SYNC, {1, 0x07}, false},
  };
  const uint8_t payload[16] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "command " << int(c.command) << " body size " << c.body.size());
    // A refusal first, so that a stale body from it would show in a case without a body.
    rom.answer = [](const rom::request& r) { return std::vector<bytes>{rom::packet(r.command, 0x1234, {1, 9})}; };
    output_at(0, [&] { rom_send_command(FLASH_DOWNLOAD_DATA, payload, 16, 0); });
    rom.answer = [&](const rom::request& r) { return std::vector<bytes>{rom::packet(r.command, 0x1234, c.body)}; };
    uint32_t result = 0;
    const std::string out = output_at(1, [&] { result = rom_send_command(c.command, payload, 16, 0); });
    // A refusal gives 0 although the answer carried the value 0x1234, so callers see it as a
    // failed command.
    EXPECT_EQ(result, c.refused ? 0u : 0x1234u);
    if (c.refused) {
      char line[100];
      // Reads the first two body bytes, so a case marked as refused must have at least two.
      std::snprintf(line, sizeof line,
                    "warning: espcomm_send_command: bootloader reported failure: status 0x%02X, error 0x%02X\n",
                    c.body[0], c.body[1]);
      EXPECT_EQ(out, line);
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

}  // namespace
