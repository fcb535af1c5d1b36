// The fault table: each row makes the simulated ROM bootloader misbehave in one way (a dead chip,
// lost, damaged or refused answers, text on the line, a cable pulled out, an erase that outlasts
// the begin time limit) and runs the real quarvel against it through a pseudo-terminal. Each row
// checks what a user and the chip would see: the whole standard output, the exit status, that the
// run ended within the time the protocol's limits allow and without spinning, and every request
// that crossed the line, so what was sent after the failure and that the application was started
// only when everything succeeded.
//
// Each row is a test of its own with its own simulator and terminal, so that ctest runs the rows,
// which wait on time limits of up to 15 s, side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/board_run.h"
#include "tests/support/files.h"
#include "tests/support/test_data.h"

namespace {

// The file every -cf row writes: 5000 bytes, so four full blocks and a last one of 904 bytes.
constexpr size_t FILE_SIZE = 5000;
const std::string FILE_BYTES = test_bytes(FILE_SIZE, 5);

struct fault_row {
  const char* name;
  std::vector<std::string> sim;   // simulator options
  std::vector<std::string> args;  // quarvel's arguments after -cp <the simulator's terminal>
  int status;
  std::string out;    // the whole standard output
  std::string sent;   // every request the chip got, as request_names() writes them
  double min_seconds; // the run waits out a time limit: it takes at least this long
  double max_seconds; // no hang: a generous bound from the time limits
};

void PrintTo(const fault_row& row, std::ostream* os) { *os << row.name; }

// Standard output pieces.
const std::string BANNER = "Uploading 5000 bytes from app.bin to flash at 0x00000000\n";
const std::string PROGRESS = std::string(5, '.') + std::string(74, ' ') + "  [ 100% ]\n";
// The terminal's path varies from run to run: the output is compared with it written PTY.
const std::string SYNC_FAILED =
    "warning: espcomm_sync failed\n"
    "error: no answer from the bootloader on PTY at 115200 baud: check the port and the speed, and that the board is "
    "in its bootloader; no -cd given, so nothing reset it (methods: none lumo zindo nodemcu dtrset usbjtag)\n"
    "error: espcomm_open failed\n";
const std::string NO_ANSWER = "warning: espcomm_send_command: didn't receive command response\n";
const std::string BAD_HEADER =
    "error: unslip sequence wrong\nwarning: espcomm_send_command: can't receive command response header\n";
const std::string REFUSED = "warning: espcomm_send_command: bootloader reported failure: status 0x01, error 0x09\n";
const std::string BEGIN_FAILED = "warning: espcomm_send_command(FLASH_DOWNLOAD_BEGIN) failed\n";
const std::string DATA_FAILED = "warning: espcomm_send_command(FLASH_DOWNLOAD_DATA) failed\n";
const std::string UPLOAD_FAILED = "error: espcomm_upload_mem failed\n";
// What the writes of the finish report once the terminal is gone: marker, header, payload, marker.
const std::string FINISH_ON_DEAD_LINE =
    "error: failed sending 0xC0\nerror: failed sending 8 bytes\nerror: failed sending 4 bytes\n"
    "error: failed sending 0xC0\n";

// The last word on a failed block: which one, where it was to go, what the ROM said.
std::string refused_block(unsigned sequence) {
  char text[128];
  std::snprintf(text, sizeof text,
                "error: block #%u of app.bin (flash at 0x%08X) refused by the bootloader: status 0x01, error 0x09\n",
                sequence, sequence * 1024);
  return text;
}
std::string unanswered_block(unsigned sequence) {
  char text[128];
  std::snprintf(text, sizeof text, "error: block #%u of app.bin (flash at 0x%08X) got no valid answer from the bootloader\n",
                sequence, sequence * 1024);
  return text;
}

// An answer awaited in vain: the limit that ran out, named with the rate.
std::string timed_out(int command, unsigned ms) {
  char text[128];
  std::snprintf(text, sizeof text, "warning: espcomm_send_command: no answer to command 0x%02X within %u ms at 115200 bit/s\n",
                command, ms);
  return NO_ANSWER + text;
}

// Time bounds. A silent chip costs 9 synchronisation attempts of 100 ms sleep, 0.1 s of quiet
// line while discarding input and a 1000 ms response wait (overrun by up to one 0.1 s read):
// about 11 s. The begin of a region erase waits at least 15000 ms; everything else 1000 ms.
constexpr double SYNC_ATTEMPTS_SECONDS = 9 * (0.1 + 0.1 + 1.0);
constexpr double SILENT_CHIP_MAX_SECONDS = 20;
constexpr double BEGIN_LIMIT_SECONDS = 15.0;
constexpr double QUICK_SECONDS = 5;
// A run that waits by sleeping in system reads uses next to no processor time, however long it
// waits; one that spins on a dead line burns a second for every second of its time limits.
constexpr double MAX_CPU_SECONDS = 0.5;

const fault_row fault_rows[] = {
    // The chip never answers: 3 resets of 3 attempts, then the upload gives up before its banner.
    {"never_answers", {"--silent"}, {"-cf", "app.bin"}, 2, SYNC_FAILED + UPLOAD_FAILED, "SYNC*9", SYNC_ATTEMPTS_SECONDS - 2,
     SILENT_CHIP_MAX_SECONDS},
    // One answer to the first SYNC, then silence: the seven further answers never come.
    {"answers_one_sync_then_nothing", {"--sync-once"}, {"-cf", "app.bin"}, 2, SYNC_FAILED + UPLOAD_FAILED, "SYNC*9",
     SYNC_ATTEMPTS_SECONDS - 2, SILENT_CHIP_MAX_SECONDS},
    // A refused block ends the write; the finish that follows carries the failed block's length
    // word (1024) and its checksum, and the application is not started.
    {"refuses_block_2", {"--refuse-block", "2"}, {"-cf", "app.bin"}, 2,
     BANNER + "..\n" + REFUSED + DATA_FAILED + refused_block(2) + UPLOAD_FAILED, "SYNC BEGIN DATA*3 FINISH", 0,
     QUICK_SECONDS},
    // The same refusal with a non-zero value field: only the status byte of the body shows it.
    {"refuses_block_2_with_value_1", {"--refuse-block", "2", "--refusal-value", "1"}, {"-cf", "app.bin"}, 2,
     BANNER + "..\n" + REFUSED + DATA_FAILED + refused_block(2) + UPLOAD_FAILED, "SYNC BEGIN DATA*3 FINISH", 0,
     QUICK_SECONDS},
    // The last, short block: its length word is still 1024.
    {"refuses_last_block", {"--refuse-block", "4"}, {"-cf", "app.bin"}, 2,
     BANNER + "....\n" + REFUSED + DATA_FAILED + refused_block(4) + UPLOAD_FAILED, "SYNC BEGIN DATA*5 FINISH", 0,
     QUICK_SECONDS},
    // A lost answer to a block: 1000 ms of waiting, then the finish.
    {"drops_answer_to_block_3", {"--drop-response", "FLASH_DOWNLOAD_DATA:3"}, {"-cf", "app.bin"}, 2,
     BANNER + "..\n" + timed_out(0x03, 1000) + DATA_FAILED + unanswered_block(2) + UPLOAD_FAILED, "SYNC BEGIN DATA*3 FINISH", 1.0,
     QUICK_SECONDS},
    // A lost answer to the begin: the whole erase time limit of 15000 ms, then no finish at all.
    {"drops_answer_to_begin", {"--drop-response", "FLASH_DOWNLOAD_BEGIN"}, {"-cf", "app.bin"}, 2,
     BANNER + timed_out(0x02, 15000) + BEGIN_FAILED + UPLOAD_FAILED, "SYNC BEGIN", BEGIN_LIMIT_SECONDS, BEGIN_LIMIT_SECONDS + QUICK_SECONDS},
    // A lost SYNC answer is what synchronising retries for: the second attempt connects.
    {"drops_first_sync_and_recovers", {"--drop-response", "SYNC:1"}, {"-cf", "app.bin"}, 0, BANNER + PROGRESS,
     "SYNC*2 BEGIN DATA*5 FINISH", 1.0, QUICK_SECONDS},
    // The start of the application goes unanswered: its result does not count.
    {"drops_answer_to_finish", {"--drop-response", "FLASH_DOWNLOAD_FINISH"}, {"-cf", "app.bin"}, 0,
     BANNER + PROGRESS + timed_out(0x04, 1000), "SYNC BEGIN DATA*5 FINISH", 1.0, QUICK_SECONDS},
    // Text in front of an answer: the first byte is not the frame marker, the exchange fails at
    // once, and the rest of the text is still on the line when the finish reads its answer.
    {"text_before_answer_to_block_2", {"--text-before", "FLASH_DOWNLOAD_DATA:2"}, {"-cf", "app.bin"}, 2,
     BANNER + ".\n" + NO_ANSWER + DATA_FAILED + NO_ANSWER + unanswered_block(1) + UPLOAD_FAILED,
     "SYNC BEGIN DATA*2 FINISH", 0, QUICK_SECONDS},
    {"text_before_answer_to_begin", {"--text-before", "FLASH_DOWNLOAD_BEGIN"}, {"-cf", "app.bin"}, 2,
     BANNER + NO_ANSWER + BEGIN_FAILED + UPLOAD_FAILED, "SYNC BEGIN", 0, QUICK_SECONDS},
    // Boot text in front of the first SYNC answers: that attempt fails quietly, the next one
    // discards the text and connects.
    {"text_before_first_sync_and_recovers", {"--text-before", "SYNC:1"}, {"-cf", "app.bin"}, 0, BANNER + PROGRESS,
     "SYNC*2 BEGIN DATA*5 FINISH", 0, QUICK_SECONDS},
    // An invalid escape sequence in an answer's header.
    {"bad_escape_in_answer_to_block_2", {"--bad-escape", "FLASH_DOWNLOAD_DATA:2"}, {"-cf", "app.bin"}, 2,
     BANNER + ".\n" + BAD_HEADER + DATA_FAILED + NO_ANSWER + unanswered_block(1) + UPLOAD_FAILED,
     "SYNC BEGIN DATA*2 FINISH", 0, QUICK_SECONDS},
    {"bad_escape_in_answer_to_begin", {"--bad-escape", "FLASH_DOWNLOAD_BEGIN"}, {"-cf", "app.bin"}, 2,
     BANNER + BAD_HEADER + BEGIN_FAILED + UPLOAD_FAILED, "SYNC BEGIN", 0, QUICK_SECONDS},
    // An answer naming another command is passed over (a late answer to an earlier request, as
    // far as the host can tell); the answer to this one never comes, and its limit runs out.
    {"answer_to_another_command_is_passed_over_in_block_2", {"--wrong-command", "FLASH_DOWNLOAD_DATA:2"},
     {"-cf", "app.bin"}, 2, BANNER + ".\n" + timed_out(0x03, 1000) + DATA_FAILED + unanswered_block(1) + UPLOAD_FAILED,
     "SYNC BEGIN DATA*2 FINISH", 1.0, QUICK_SECONDS},
    {"answer_to_another_command_is_passed_over_in_begin", {"--wrong-command", "FLASH_DOWNLOAD_BEGIN"}, {"-cf", "app.bin"},
     2, BANNER + timed_out(0x02, 15000) + BEGIN_FAILED + UPLOAD_FAILED, "SYNC BEGIN", BEGIN_LIMIT_SECONDS,
     BEGIN_LIMIT_SECONDS + QUICK_SECONDS},
    // While synchronising, the attempt whose answer never came fails quietly, and the next connects.
    {"answer_to_another_command_in_first_sync_and_recovers", {"--wrong-command", "SYNC:1"}, {"-cf", "app.bin"}, 0,
     BANNER + PROGRESS, "SYNC*2 BEGIN DATA*5 FINISH", 1.0, QUICK_SECONDS},
    // The cable pulled out after two blocks: every read and write on the terminal fails from then
    // on; the run must end with an error at once, not wait out (or spin through) time limits.
    {"cable_pulled_after_2_blocks", {"--close-after-blocks", "2"}, {"-cf", "app.bin"}, 2,
     BANNER + "..\n" + NO_ANSWER + DATA_FAILED + FINISH_ON_DEAD_LINE + NO_ANSWER +
         "error: block #2 of app.bin (flash at 0x00000800) got no answer: the port closed\n" + UPLOAD_FAILED,
     "SYNC BEGIN DATA*3", 0, QUICK_SECONDS},
    // An erase slower than the begin time limit: 0x10000 bytes from 0 ask for 8 sectors, which the
    // ROM turns into 16; at 1000 ms a sector the answer would come after 16 s, the limit is 15 s.
    {"erase_slower_than_begin_limit", {"--erase-ms-per-sector", "1000"}, {"-cz", "0x10000"}, 2,
     "Erasing 0x10000 bytes starting at 0x00000000\n" + timed_out(0x02, 15000) + BEGIN_FAILED, "SYNC BEGIN", BEGIN_LIMIT_SECONDS,
     BEGIN_LIMIT_SECONDS + QUICK_SECONDS},
    // The chip erase awaits its begin for 1000 ms only.
    {"chip_erase_begin_unanswered", {"--drop-response", "FLASH_DOWNLOAD_BEGIN"}, {"-ce"}, 2,
     timed_out(0x02, 1000) + "error: espcomm_erase_flash: FLASH_DOWNLOAD_BEGIN failed\n", "SYNC BEGIN", 1.0, QUICK_SECONDS},
    {"chip_erase_answer_to_another_command_passed_over_in_ram_begin", {"--wrong-command", "RAM_DOWNLOAD_BEGIN"}, {"-ce"},
     2, timed_out(0x05, 1000) + "error: espcomm_erase_flash: RAM_DOWNLOAD_BEGIN failed\n", "SYNC BEGIN RAM_DOWNLOAD_BEGIN",
     1.0, QUICK_SECONDS},
    // At -q the warnings go, and the error still says which block failed and what the ROM said.
    {"refuses_block_2_quiet", {"--refuse-block", "2"}, {"-q", "-cf", "app.bin"}, 2,
     BANNER + "..\n" + refused_block(2) + UPLOAD_FAILED, "SYNC BEGIN DATA*3 FINISH", 0, QUICK_SECONDS},
    {"never_answers_quiet", {"--silent"}, {"-q", "-cf", "app.bin"}, 2,
     SYNC_FAILED.substr(SYNC_FAILED.find('\n') + 1) + UPLOAD_FAILED, "SYNC*9", SYNC_ATTEMPTS_SECONDS - 2,
     SILENT_CHIP_MAX_SECONDS},
};

class FaultTable : public testing::TestWithParam<fault_row> {};

std::string row_name(const testing::TestParamInfo<fault_row>& info) { return info.param.name; }

// The file's block with this sequence number as it goes on the line: 1024 bytes, the end filled
// with 0xFF.
std::string block(size_t sequence) {
  std::string data = FILE_BYTES.substr(std::min(FILE_SIZE, sequence * 1024), 1024);
  data.resize(1024, '\xFF');
  return data;
}

TEST_P(FaultTable, Runs) {
  const fault_row& row = GetParam();
  temp_dir work;
  write_file(work.file("app.bin"), FILE_BYTES);
  std::vector<std::string> args = {"-cp", SIM_PORT};
  args.insert(args.end(), row.args.begin(), row.args.end());
  board_setup setup;
  setup.sim_options = row.sim;
  setup.cwd = work.path();
  const board_run run = run_board(setup, args);
  ASSERT_EQ(run.sim_error, "");
  const program_result& r = run.result;

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, row.status);
  std::string out = r.out;
  for (const romsim_event& e : run.log.events) {
    const std::string pty = e.event == "start" ? e.text("pty") : "";
    for (size_t at; !pty.empty() && (at = out.find(pty)) != std::string::npos;) out.replace(at, pty.size(), "PTY");
  }
  EXPECT_EQ(out, row.out);
  EXPECT_EQ(r.err, "");
  EXPECT_GE(r.seconds, row.min_seconds);
  EXPECT_LT(r.seconds, row.max_seconds);
  EXPECT_LT(r.cpu_seconds, MAX_CPU_SECONDS) << "waiting must not spin";
  EXPECT_EQ(run.sim_status, 0);
  EXPECT_TRUE(run.log.bad_lines.empty());

  EXPECT_EQ(request_names(run.log), row.sent);
  const auto& requests = run.log.requests;
  for (size_t k = 0; k < requests.size(); ++k) {
    const romsim_request& q = requests[k];
    if (q.name != "FLASH_DOWNLOAD_FINISH") continue;
    ASSERT_EQ(q.words.size(), 1u);
    if (row.status == 0) {
      // The application is started without reboot, as the last request of the run.
      EXPECT_EQ(q.words[0], 1u);
      EXPECT_EQ(k, requests.size() - 1);
      continue;
    }
    // After a failed block: the block's length word and checksum go out again unchanged.
    ASSERT_GT(k, 0u);
    const romsim_request& failed = requests[k - 1];
    ASSERT_EQ(failed.name, "FLASH_DOWNLOAD_DATA");
    ASSERT_EQ(failed.words.size(), 4u);
    EXPECT_EQ(q.words[0], 1024u) << "the application must not be started";
    EXPECT_EQ(failed.checksum, rom_checksum(block(failed.words[1])));
    EXPECT_EQ(q.checksum, failed.checksum);
  }
  for (const romsim_event& e : run.log.events) {
    if (e.event == "finish" && row.status != 0) {
      EXPECT_NE(e.number("word"), 1u) << "application started";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Line, FaultTable, testing::ValuesIn(fault_rows), row_name);

}  // namespace
