// The simulator's fault options and its timing: each fault seen from the host's side of the
// line, the erase and programming times, the line-rate model, and a stop in the middle of a wait.
#include "tests/romsim/romsim_fixture.h"

namespace {

TEST_F(RomsimTest, SilentChipAnswersNothing) {
  start({"--silent"});
  ASSERT_TRUE(client.send(cmd::SYNC, sync_payload()));
  expect_no_answer();
  const std::vector<romsim_request> requests = sim.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].outcome, "ignored");
  EXPECT_EQ(requests[0].fault, "silent");
}

TEST_F(RomsimTest, SyncOnceAnswersOneSyncOnceThenFallsSilent) {
  start({"--sync-once"});
  ASSERT_TRUE(client.send(cmd::SYNC, sync_payload()));
  const std::vector<answer> answers = client.receive_all();
  ASSERT_EQ(answers.size(), 1u);
  expect_ok(answers[0], cmd::SYNC, SYNC_VALUE);
  ASSERT_TRUE(client.send(cmd::SYNC, sync_payload()));
  expect_no_answer();
}

TEST_F(RomsimTest, RefusedBlockIsRefusedEveryTimeAndNotProgrammed) {
  start({"--refuse-block", "1", "--refuse-block", "5"});
  expect_ok(flash_begin(0x1000, 0, 2), cmd::FLASH_DOWNLOAD_BEGIN);
  expect_ok(flash_block(0, bytes(1024, 0x11)), cmd::FLASH_DOWNLOAD_DATA);
  for (int attempt = 0; attempt < 2; ++attempt) {
    expect_refused(flash_block(1, bytes(1024, 0x22)), cmd::FLASH_DOWNLOAD_DATA, 0x09);
  }
  EXPECT_EQ(sim.requests().back().outcome, "refused");
  const std::vector<uint8_t> flash = sim.flash();
  EXPECT_EQ(flash[1023], 0x11);
  EXPECT_EQ(flash[1024], 0xFF);
}

TEST_F(RomsimTest, DroppedResponseStillDoesTheWork) {
  start({"--drop-response", "FLASH_DOWNLOAD_DATA:2"});
  expect_ok(flash_begin(0x1000, 0, 3), cmd::FLASH_DOWNLOAD_BEGIN);
  expect_ok(flash_block(0, bytes(1024, 0x01)), cmd::FLASH_DOWNLOAD_DATA);
  ASSERT_TRUE(client.send(cmd::FLASH_DOWNLOAD_DATA, data_payload(1, bytes(1024, 0x02)),
                          rom_checksum(bytes(1024, 0x02))));
  expect_no_answer();
  expect_ok(flash_block(2, bytes(1024, 0x03)), cmd::FLASH_DOWNLOAD_DATA);
  EXPECT_EQ(sim.flash()[1024], 0x02);
  const std::vector<romsim_request> requests = sim.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].fault, "dropped");
  EXPECT_EQ(requests[2].outcome, "ok");
  EXPECT_TRUE(requests[3].fault.empty());
}

TEST_F(RomsimTest, DroppedSyncLosesAllEightAnswers) {
  start({"--drop-response", "0x08:1"});
  ASSERT_TRUE(client.send(cmd::SYNC, sync_payload()));
  expect_no_answer();
  sync();
}

TEST_F(RomsimTest, DamagedAnswers) {
  start({"--text-before", "SYNC:1", "--bad-escape", "FLASH_DOWNLOAD_BEGIN", "--wrong-command",
         "SET_FLASH_PARAMS"});
  // Text in front of every one of the first SYNC's answers, then none.
  ASSERT_TRUE(client.send(cmd::SYNC, sync_payload()));
  std::vector<answer> answers = client.receive_all();
  ASSERT_EQ(answers.size(), 8u);
  for (const answer& a : answers) {
    EXPECT_GT(a.text_before, 10u);
    EXPECT_EQ(a.value, SYNC_VALUE);
  }
  ASSERT_TRUE(client.send(cmd::SYNC, sync_payload()));
  answers = client.receive_all();
  ASSERT_EQ(answers.size(), 8u);
  EXPECT_EQ(answers[0].text_before, 0u);

  // 0xDB 0x00 where the value field starts.
  ASSERT_TRUE(client.send(cmd::FLASH_DOWNLOAD_BEGIN, le_words({0, 0, 1024, 0})));
  const bytes raw = client.read_raw();
  EXPECT_EQ(raw,
            (bytes{0xC0, 0x01, 0x02, 0x02, 0x00, 0xDB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0}));

  // The next command code in place of the request's.
  const answer wrong = exchange(cmd::SET_FLASH_PARAMS, le_words({0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(wrong.command, cmd::SET_FLASH_PARAMS + 1);
  EXPECT_EQ(wrong.body, (bytes{0, 0}));

  std::vector<std::string> faults;
  for (const romsim_request& r : sim.requests()) faults.push_back(r.fault);
  EXPECT_EQ(faults, (std::vector<std::string>{"text_before", "", "bad_escape", "wrong_command"}));
}

TEST_F(RomsimTest, CablePulledAfterBlocks) {
  start({"--close-after-blocks", "2", "--flash-size", "64K"});
  expect_ok(flash_begin(0x1000, 0, 3), cmd::FLASH_DOWNLOAD_BEGIN);
  expect_ok(flash_block(0, bytes(1024, 0x01)), cmd::FLASH_DOWNLOAD_DATA);
  expect_ok(flash_block(1, bytes(1024, 0x02)), cmd::FLASH_DOWNLOAD_DATA);
  ASSERT_TRUE(client.send(cmd::FLASH_DOWNLOAD_DATA, data_payload(2, bytes(1024, 0x03)),
                          rom_checksum(bytes(1024, 0x03))));
  EXPECT_FALSE(client.receive(2).has_value());
  EXPECT_TRUE(client.hung_up());
  // The terminal is gone for good, but the simulator waits to be stopped and saves its flash.
  EXPECT_TRUE(sim.running());
  EXPECT_EQ(sim.stop(), 0);
  const std::vector<uint8_t> flash = sim.flash();
  EXPECT_EQ(flash[2047], 0x02);
  EXPECT_EQ(flash[2048], 0xFF);
  ASSERT_EQ(sim.events("line_closed").size(), 1u);
  EXPECT_EQ(sim.events("line_closed")[0].text("reason"), "cable_pulled");
  EXPECT_EQ(sim.requests().back().fault, "cable_pulled");
}

// Timing tests use generous bounds: a lower bound the model guarantees, an upper one that only
// proves nothing hangs.
TEST_F(RomsimTest, EraseTimePerSectorDelaysTheBeginAnswer) {
  start({"--erase-ms-per-sector", "40"});
  const double t0 = monotonic_seconds();
  expect_ok(flash_begin(0x4000, 0), cmd::FLASH_DOWNLOAD_BEGIN);  // e=4 at sector 0: 8 sectors erased
  const double elapsed = monotonic_seconds() - t0;
  EXPECT_GE(elapsed, 0.32);
  EXPECT_LT(elapsed, 10.0);
}

TEST_F(RomsimTest, FlashTimingsMakeErasesTakeTime) {
  start({"--flash-timings"});
  const double t0 = monotonic_seconds();
  expect_ok(flash_begin(0x10000, 0), cmd::FLASH_DOWNLOAD_BEGIN);  // 32 sectors: two whole 64 KiB blocks
  const double elapsed = monotonic_seconds() - t0;
  EXPECT_GE(elapsed, 0.28);
  EXPECT_LT(elapsed, 10.0);
}

TEST_F(RomsimTest, LineRateModelPacesBothDirections) {
  start({"--line-rate"}, B9600);
  // The SYNC request is 46 bytes on the line (48 ms at 9600 bit/s), its eight answers 96 bytes
  // (100 ms).
  const double t0 = monotonic_seconds();
  ASSERT_TRUE(client.send(cmd::SYNC, sync_payload()));
  std::optional<answer> first = client.receive(5);
  const double first_at = monotonic_seconds() - t0;
  ASSERT_TRUE(first.has_value());
  for (int i = 1; i < 8; ++i) ASSERT_TRUE(client.receive(5).has_value());
  const double last_at = monotonic_seconds() - t0;
  EXPECT_GE(first_at, 0.045);
  EXPECT_GE(last_at, 0.14);
  EXPECT_LT(last_at, 5.0);
}

TEST_F(RomsimTest, LineRateFollowsTheSpeedTheHostSets) {
  start({"--line-rate"}, B4800);
  // At 4800 bit/s the SYNC exchange needs 142 bytes * 10 / 4800 = 296 ms.
  double t0 = monotonic_seconds();
  sync();
  EXPECT_GE(monotonic_seconds() - t0, 0.28);

  client.close();
  ASSERT_TRUE(client.open(sim.pty(), B921600));
  t0 = monotonic_seconds();
  sync();
  EXPECT_LT(monotonic_seconds() - t0, 0.25);
}

TEST_F(RomsimTest, StopCutsALongEraseShort) {
  start({"--erase-ms-per-sector", "100000"});
  ASSERT_TRUE(client.send(cmd::FLASH_DOWNLOAD_BEGIN, le_words({0x1000, 0, 1024, 0})));
  expect_no_answer(0.2);
  const double t0 = monotonic_seconds();
  EXPECT_EQ(sim.stop(), 0);
  EXPECT_LT(monotonic_seconds() - t0, 5.0);
}

}  // namespace
