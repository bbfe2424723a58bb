// How a run of the updater program against a simulated network module ends
// when what surrounds it goes away or stops it: a reader of its output that
// exits early, its terminal hanging up, SIGINT, SIGTERM or SIGHUP. And what
// a log of a whole update says.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PeerFlows.h"

namespace {

using namespace flows;
using namespace std::chrono_literals;

constexpr uint32_t kModule = 0x40F5849A;
constexpr uint32_t kRouter = 0xD272031D;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class RunEnd : public PeerFlows {
 protected:
  void SetUp() override {
    PeerFlows::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    firmware_.serial = kModule;
    server_.setConfig(serverConfig({firmware_}));
    ASSERT_TRUE(server_.start());
    startModuleAndRouter(module_, kModule, router_, kRouter, 0, 0, firmware_.build);
  }

  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> out{UPDATER_BIN, "-u", server_.url(), "-i", root_.string()};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

  // The module took every block, restarted on the new build, and the store
  // recorded the transfer.
  void expectUpdated() {
    EXPECT_EQ(module_.loader->firmwareBytes(kImageAddress, firmware_.imageSize), firmware_.patchedImage(kModule));
    EXPECT_EQ(module_.loader->stats().reboots, 1u);
    EXPECT_EQ(settingsOf(root_, kModule)["LATEST_TRANSFER"], "99528558.bird");
  }

  Firmware firmware_;
  SimulatedModule module_;
  SimulatedModule router_;
};

// A reader that exits never cuts the run short: what it would have read is
// dropped, the module ends on the new build, and the exit status is the
// update's.
struct ReaderCase {
  const char* name;
  bool downloadFirst;          // the build is fetched by a run of its own first
  std::vector<std::string> args;
  std::string readUntil;       // "" : the reader is gone before the first line
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class RunEndReaderGone : public RunEnd, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(RunEndReaderGone, UpdateRunsToItsEnd) {
  const ReaderCase& c = GetParam();
  if (c.downloadFirst) {
    const ProcessResult got = runProcess(argv({"-G", "-d", "40F5849A"}));
    ASSERT_EQ(got.status, 0) << got.out << got.err;
  }
  const ReaderGoneRun r = runIntoReaderThatLeaves(argv(c.args), c.readUntil, 120s);
  EXPECT_EQ(r.status, 0) << r.seen;
  EXPECT_TRUE(contains(r.seen, c.readUntil)) << r.seen;
  expectUpdated();
  EXPECT_TRUE(fs::exists(root_ / "updater" / hex8(kModule) / "99528558.bird"));
}

INSTANTIATE_TEST_SUITE_P(
    Readers, RunEndReaderGone,
    ::testing::Values(ReaderCase{"GoneAtStartingLoad", true, {"-U", "-d", "40F5849A"}, "Starting Load"},
                      ReaderCase{"GoneBeforeTheDownloadAndUpdate", false, {"-G", "-U", "-d", "40F5849A"}, ""}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

// A log of an update (standard output into a pipe) says each phase once, in
// order, with no terminal drawing: a reader of the log always sees what the
// run waits for.
TEST_F(RunEnd, PipedLogNamesEveryPhaseOnce) {
  const ProcessResult r = runProcess(argv({"-G", "-U", "-d", "40F5849A"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectUpdated();
  EXPECT_FALSE(contains(r.out, "\r")) << r.out;
  const std::vector<std::string> phases = {"\nTransferring loader to device\n",
                                           "\nStarting Load on Device\n",
                                           "\nTransferring firmware block 1 of 1",
                                           "\nVerifying Update\n",
                                           "\nWaiting for module 40F5849A to come back from its restart\n",
                                           "\nModule 40F5849A: build 61000 (2.15.3) -> 99528558",
                                           "\nUpdate time: "};
  size_t at = 0;
  for (const std::string& phase : phases) {
    const size_t found = r.out.find(phase, at);
    ASSERT_NE(found, std::string::npos) << "missing after the phases before it: " << phase << "\n" << r.out;
    at = found + 1;
  }
  EXPECT_EQ(countOf(r.out, "Verifying Update"), 1u) << r.out;
  EXPECT_EQ(countOf(r.out, "Waiting for module 40F5849A"), 1u) << r.out;
}

// The wall clock set back an hour while an update runs (a time daemon's
// step) changes nothing in the time the update reports.
TEST_F(RunEnd, UpdateTimeIgnoresAWallClockStep) {
  ASSERT_EQ(runProcess(argv({"-G", "-d", "40F5849A"})).status, 0);
  const ProcessResult r = runProcess(withPreload(CLOCK_STEP_LIB, argv({"-U", "-d", "40F5849A"})));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectUpdated();
  const std::string label = "\nUpdate time: ";
  const size_t at = r.out.find(label);
  ASSERT_NE(at, std::string::npos) << r.out;
  const double seconds = std::strtod(r.out.c_str() + at + label.size(), nullptr);
  EXPECT_GE(seconds, 0.0) << r.out;
  EXPECT_LT(seconds, 600.0) << r.out;  // the update's own bounds; an hour's step is far beyond
}

// SIGINT or SIGTERM, without -X: one line on standard error names the
// signal, what the module is left running and that the same command
// finishes the job; a run with no module in hand names the signal alone.
struct SignalCase {
  const char* name;
  int signal;
  bool inFirmwarePhase;  // else during a download the server trickles
  std::string line;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class RunEndSignal : public RunEnd, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(RunEndSignal, SaysWhatTheModuleIsLeftRunning) {
  const SignalCase& c = GetParam();
  std::unique_ptr<TerminalRun> run;
  if (c.inFirmwarePhase) {
    ASSERT_EQ(runProcess(argv({"-G", "-d", "40F5849A"})).status, 0);
    const std::string silenced = "[06] loader fault silence from here on";
    module_.loader->faults().silenceAfterData = 30;
    run = std::make_unique<TerminalRun>(argv({"-U", "-d", "40F5849A", "-m", "0"}));
    ASSERT_TRUE(module_.sim->transcript().waitForEvent(silenced, 1, 60s));
  } else {
    server_.setFault(updatesim::Op::Bird, updatesim::Fault::Trickle, 100);
    run = std::make_unique<TerminalRun>(argv({"-G", "-d", "40F5849A"}));
    ASSERT_TRUE(run->waitForOutput("Using Latest build", 60s));
  }
  ASSERT_EQ(::kill(run->pid(), c.signal), 0);
  const ProcessResult r = run->finish();
  EXPECT_EQ(r.status, 128 + c.signal) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, c.line + "\n")) << r.err;
  EXPECT_EQ(countOf(r.err, "Ended by "), 1u) << r.err;
  if (c.inFirmwarePhase) module_.loader->endSilence(*module_.sim);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, RunEndSignal,
    ::testing::Values(SignalCase{"SigintInTheFirmwarePhase", SIGINT, true,
                                 "Ended by SIGINT: module 40F5849A is left running its loader; the same command "
                                 "finishes the update."},
                      SignalCase{"SigtermInTheFirmwarePhase", SIGTERM, true,
                                 "Ended by SIGTERM: module 40F5849A is left running its loader; the same command "
                                 "finishes the update."},
                      SignalCase{"SighupInTheFirmwarePhase", SIGHUP, true,
                                 "Ended by SIGHUP: module 40F5849A is left running its loader; the same command "
                                 "finishes the update."},
                      SignalCase{"SigtermInADownload", SIGTERM, false, "Ended by SIGTERM."}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// The terminal an update runs on hangs up in the firmware phase (its window
// closed, its ssh session dropped): the run ends as on SIGHUP, and says what
// the module is left running where standard error is not the dead terminal.
// A run started with SIGHUP ignored (nohup) goes on to its end: its drawing
// on the dead terminal fails and is dropped, and its status is the update's.
struct HangupCase {
  const char* name;
  TerminalRun::Errors errors;
  bool ignored;  // started with SIGHUP ignored
};

void PrintTo(const HangupCase& c, std::ostream* os) { *os << c.name; }

class RunEndHangup : public RunEnd, public ::testing::WithParamInterface<HangupCase> {};

TEST_P(RunEndHangup, InTheFirmwarePhase) {
  const HangupCase& c = GetParam();
  ASSERT_EQ(runProcess(argv({"-G", "-d", "40F5849A"})).status, 0);
  module_.loader->faults().silenceAfterData = 30;
  const std::vector<std::string> words = argv({"-U", "-d", "40F5849A", "-m", "0"});
  TerminalRun run(c.ignored ? withHangupIgnored(words) : words, c.errors);
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(module_.sim->transcript().waitForEvent("[06] loader fault silence from here on", 1, 60s));
  ASSERT_TRUE(run.hangUp()) << std::strerror(errno);
  if (c.ignored) {
    // The block under way is tried again and taken.
    module_.loader->endSilence(*module_.sim);
    const ProcessResult r = run.finish();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expectUpdated();
    EXPECT_FALSE(contains(r.err, "Ended by ")) << r.err;
    return;
  }
  const ProcessResult r = run.finish();
  module_.loader->endSilence(*module_.sim);
  EXPECT_EQ(r.status, 128 + SIGHUP) << r.out << r.err;
  if (c.errors == TerminalRun::Errors::OnPipe) {
    EXPECT_TRUE(contains(r.err, "Ended by SIGHUP: module 40F5849A is left running its loader; the same command "
                                "finishes the update.\n"))
        << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, RunEndHangup,
    ::testing::Values(HangupCase{"ErrorsOnAPipe", TerminalRun::Errors::OnPipe, false},
                      HangupCase{"ErrorsOnTheTerminal", TerminalRun::Errors::OnTerminal, false},
                      HangupCase{"IgnoredByTheRun", TerminalRun::Errors::OnTerminal, true}),
    [](const ::testing::TestParamInfo<HangupCase>& info) { return std::string(info.param.name); });

}  // namespace
