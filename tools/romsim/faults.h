// Faults on the line, injected on purpose so that tests can watch the host cope with them: a
// dead chip, a chip that answers once and falls silent, refused data blocks, lost or damaged
// responses, text in front of a response, and a cable pulled out in the middle of a transfer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace romsim {

constexpr size_t MAX_FAULT_RULES = 16;

// Which requests a response fault applies to: a command (or any), and the N-th request of that
// command (counted from 1 over the requests the chip handled), or every one when N is 0.
struct fault_rule {
  int command = -1;  // -1: any command
  uint32_t occurrence = 0;
};

struct fault_rules {
  fault_rule rules[MAX_FAULT_RULES];
  size_t count = 0;
};

struct fault_config {
  bool silent = false;     // never answer anything
  bool sync_once = false;  // answer the first SYNC with one response, then nothing
  uint32_t refuse_blocks[MAX_FAULT_RULES] = {};  // data block sequence numbers to refuse
  size_t refuse_block_count = 0;
  bool close_after_set = false;  // pull the cable once this many data blocks went through
  uint32_t close_after_blocks = 0;
  fault_rules drop;           // the response is not sent
  fault_rules text_before;    // a line of text goes out in front of the response
  fault_rules bad_escape;     // the response carries 0xDB 0x00, an invalid escape
  fault_rules wrong_command;  // the response names the next command code instead
};

// How the answers to one request are to be damaged.
struct response_faults {
  bool drop = false;
  bool text_before = false;
  bool bad_escape = false;
  bool wrong_command = false;
};

void faults_init(const fault_config& config);

// Whether the chip ignores every request from now on (the silent options).
bool faults_chip_silent();
// Called for each SYNC that is about to be answered: the number of responses to send instead of
// eight (1 for the first SYNC under sync_once, after which the chip falls silent).
unsigned faults_sync_responses(unsigned normal);

// Whether the data block with this sequence number is to be refused.
bool faults_refuse_block(uint32_t sequence);

// Called for every data block (flash or RAM) before it is handled: true when the cable is to be
// pulled now, the given number of blocks having gone through.
bool faults_pull_cable_before_block();
// Called after a data block was answered.
void faults_block_done();

// Counts this request of the command and says how its answers are to be damaged.
response_faults faults_for_response(uint8_t command);

}  // namespace romsim
