/*
 * Decides which injected faults strike, from a fixed configuration and a few running counts. The
 * chip asks at set points of each request, and some questions change the state:
 * faults_for_response counts the request and faults_sync_responses may silence the chip, so each
 * must be called once per request.
 */
#include "faults.h"

namespace romsim {

namespace {

struct faults_state {
  fault_config config;
  uint32_t handled[256] = {};  // requests handled, per command code
  uint32_t blocks_done = 0;
  bool fell_silent = false;
  bool first_sync_seen = false;
};

faults_state state;

// One matching rule is enough. Occurrences are counted per command, so a rule with command -1 and
// occurrence 2 hits the second request of each command.
bool rules_match(const fault_rules& rules, uint8_t command, uint32_t occurrence) {
  for (size_t i = 0; i < rules.count; ++i) {
    const fault_rule& rule = rules.rules[i];
    if (rule.command >= 0 && rule.command != command) continue;
    if (rule.occurrence == 0 || rule.occurrence == occurrence) return true;
  }
  return false;
}

}  // namespace

void faults_init(const fault_config& config) {
  state = faults_state{};
  state.config = config;
}

bool faults_chip_silent() { return state.config.silent || state.fell_silent; }

unsigned faults_sync_responses(unsigned normal) {
  if (!state.config.sync_once) return normal;
  if (state.first_sync_seen) return 0;
  state.first_sync_seen = true;
  // Takes effect from the next frame; the current SYNC still gets its one response.
  state.fell_silent = true;
  return 1;
}

bool faults_refuse_block(uint32_t sequence) {
  for (size_t i = 0; i < state.config.refuse_block_count; ++i) {
    if (state.config.refuse_blocks[i] == sequence) return true;
  }
  return false;
}

bool faults_pull_cable_before_block() {
  // With close_after_blocks at 3, the fourth data request pulls the cable; with 0, the first does.
  return state.config.close_after_set && state.blocks_done >= state.config.close_after_blocks;
}

void faults_block_done() { ++state.blocks_done; }

response_faults faults_for_response(uint8_t command) {
  const uint32_t occurrence = ++state.handled[command];
  response_faults faults;
  faults.drop = rules_match(state.config.drop, command, occurrence);
  faults.text_before = rules_match(state.config.text_before, command, occurrence);
  faults.bad_escape = rules_match(state.config.bad_escape, command, occurrence);
  faults.wrong_command = rules_match(state.config.wrong_command, command, occurrence);
  return faults;
}

}  // namespace romsim
