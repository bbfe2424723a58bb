// How a recovery through the shipped updater program ends, against a
// simulated LPC chip on a pseudo-terminal: a sound one names what the chip
// now runs, a failed one gives no time as if it had finished, a reader of
// its output that leaves does not stop it, and a signal says where it left
// the chip.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LpcRom.h"
#include "RecoverFixture.h"
#include "test_support.h"

namespace {

using namespace recover;
using namespace std::chrono_literals;

const uint32_t kChip[4] = {0x00000001, 0x00000002, 0x00000003, 0x00000004};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The chip, the server that knows it, and a store.
class RecoverEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = lpcRecoveryImage(kChip);
    server_ = std::make_unique<updatesim::UpdateServer>(lpcRecoveryServer(image_, kChip));
    ASSERT_TRUE(server_->start());
  }
  void TearDown() override { server_->stop(); }

  std::unique_ptr<lpcsim::LpcRom> chip(const std::function<void(lpcsim::Faults&)>& faults) {
    lpcsim::Config config;
    std::copy(kChip, kChip + 4, config.deviceId);
    faults(config.faults);
    return std::make_unique<lpcsim::LpcRom>(config);
  }

  std::vector<std::string> recoverArgv(const lpcsim::LpcRom& rom) const {
    return {UPDATER_BIN, "-i", dir_.path(), "-u", server_->url(), "-U", "-t", "RECOVER", "-s", rom.path()};
  }

  bool flashed(const lpcsim::LpcRom& rom) const {
    const std::vector<uint8_t> flash = rom.flash();
    const Bytes payload = image_.payload();
    return std::equal(payload.begin(), payload.end(), flash.begin());
  }

  TempDir dir_;
  RecoveryImage image_;
  std::unique_ptr<updatesim::UpdateServer> server_;
};

// The verdict line: a sound recovery names the module and the build the
// chip now runs, then its time; a failed one neither.
struct VerdictCase {
  const char* name;
  std::function<void(lpcsim::Faults&)> faults;
  int status;
  bool recovered;
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class RecoverEndVerdict : public RecoverEnd, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(RecoverEndVerdict, NamesWhatTheChipRunsOnlyWhenItDoes) {
  const VerdictCase& c = GetParam();
  auto rom = chip(c.faults);
  const ProcessResult r = runProcess(recoverArgv(*rom));
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_EQ(flashed(*rom), c.recovered);
  const std::string verdict = "\nModule 40F5849A: recovered, now runs build 99528558 (2.16.0)\nUpdate time: ";
  EXPECT_EQ(contains(r.out, verdict), c.recovered) << r.out;
  EXPECT_EQ(contains(r.out + r.err, "Update time"), c.recovered) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Lpc, RecoverEndVerdict,
    ::testing::Values(VerdictCase{"Sound", [](lpcsim::Faults&) {}, 0, true},
                      VerdictCase{"ChipSilentAtTheErase", [](lpcsim::Faults& f) { f.stopAt = 'E'; }, 1, false},
                      VerdictCase{"CopyRefused",
                                  [](lpcsim::Faults& f) {
                                    f.failCommand = 'C';
                                    f.failCode = 9;
                                  },
                                  1, false}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// A reader of the recovery's output that leaves does not stop it: the chip
// is written and started all the same.
TEST_F(RecoverEnd, ReaderThatLeavesDoesNotStopIt) {
  for (const std::string& until : {std::string(), std::string("Transferring firmware block 1")}) {
    SCOPED_TRACE("reader gone after \"" + until + "\"");
    auto rom = chip([](lpcsim::Faults&) {});
    const ReaderGoneRun r = runIntoReaderThatLeaves(recoverArgv(*rom), until, 60s);
    EXPECT_EQ(r.status, 0) << r.seen;
    EXPECT_TRUE(flashed(*rom));
    EXPECT_TRUE(rom->transcript().waitFor("go 0", 1, 10s));
  }
}

// SIGINT while the flash is being written: one line says the chip is left
// in its boot ROM and that the same command finishes the recovery.
TEST_F(RecoverEnd, InterruptSaysWhereTheChipIsLeft) {
  auto rom = chip([](lpcsim::Faults& f) { f.programMs = 3000; });
  TerminalRun run(recoverArgv(*rom));
  ASSERT_TRUE(run.waitForOutput("Transferring firmware block 1", 60s));
  ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
  const ProcessResult r = run.finish();
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_TRUE(
      contains(r.err, "Ended by SIGINT: the chip is left in its boot ROM; the same command finishes the recovery.\n"))
      << r.err;
  EXPECT_FALSE(contains(r.out, "Update time")) << r.out;
}

}  // namespace
