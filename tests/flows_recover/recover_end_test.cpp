// How a recovery through the shipped updater program ends, against a
// simulated LPC chip on a pseudo-terminal: a sound one names what the chip
// now runs, a failed one gives no time as if it had finished, a reader of
// its output that leaves or a terminal that hangs up does not cut a write
// short, a signal says where it left the chip, and another program that
// changes the port's line meanwhile neither holds it nor keeps a signal
// from ending it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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

// Command and data lines only, from the offset-th byte the chip took on: no
// other boot ROM's protocol was tried on it.
::testing::AssertionResult onlyIspLinesSince(const lpcsim::LpcRom& rom, size_t offset) {
  const std::string heard = rom.receivedFrom(offset);
  if (heard.empty())
    return ::testing::AssertionFailure() << "the chip heard nothing";
  for (size_t i = 0; i < heard.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(heard[i]);
    if (!((b >= 0x20 && b < 0x7F) || b == '\r' || b == '\n'))
      return ::testing::AssertionFailure() << "byte " << i << " of the rerun: " << static_cast<int>(b);
  }
  return ::testing::AssertionSuccess();
}

std::string signalName(int signal) {
  return signal == SIGHUP ? "SIGHUP" : signal == SIGINT ? "SIGINT" : "SIGTERM";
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
    lpcsim::Config config = lpcChip(kChip);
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

  // A write to RAM that a signal came in ran to its end: 4096 bytes, a
  // checksum after every 20 lines and after the last, and the run ended on
  // the chip's answer to the last one.
  static void expectTheWriteFinished(lpcsim::LpcRom& rom) {
    const std::vector<std::string> lines = rom.transcript().lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "out OK") << rom.transcript().text();
    EXPECT_EQ(rom.transcript().count("checksum "), 5u) << rom.transcript().text();
  }

  // The same command on a chip an interrupted run left: the rerun finds the
  // chip's command handler where the run left it and finishes the recovery
  // in the chip's own protocol, with command and data lines only (no other
  // boot ROM's protocol tried on the chip).
  void expectTheSameCommandFinishes(lpcsim::LpcRom& rom) const {
    const size_t before = rom.bytesReceived();
    const ProcessResult r = runProcess(recoverArgv(rom));
    EXPECT_EQ(r.status, 0) << r.out << r.err << rom.transcript().text();
    EXPECT_TRUE(flashed(rom));
    EXPECT_TRUE(rom.transcript().waitFor("go 0", 1, 10s)) << rom.transcript().text();
    EXPECT_TRUE(onlyIspLinesSince(rom, before)) << rom.transcript().text();
  }

  TempDir dir_;
  RecoveryImage image_;
  std::unique_ptr<updatesim::UpdateServer> server_;
};

// The verdict line: a sound recovery names the module and the build the
// chip now runs, then its time; a failed one neither. The chip runs the
// build only once it answered the start command: one that refuses it, or
// says nothing, is a failed recovery even with the image in flash.
struct VerdictCase {
  const char* name;
  std::function<void(lpcsim::Faults&)> faults;
  int status;
  bool flashed;     // the chip holds the image
  bool started;     // the chip took the start command
  std::string err;  // on standard error ("" for none)
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class RecoverEndVerdict : public RecoverEnd, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(RecoverEndVerdict, NamesWhatTheChipRunsOnlyWhenItDoes) {
  const VerdictCase& c = GetParam();
  auto rom = chip(c.faults);
  const ProcessResult r = runProcess(recoverArgv(*rom));
  const bool recovered = c.status == 0;
  EXPECT_EQ(r.status, c.status) << r.out << r.err << rom->transcript().text();
  EXPECT_EQ(flashed(*rom), c.flashed);
  EXPECT_TRUE(contains(r.err, c.err)) << "missing: " << c.err << "\n" << r.err;
  const std::string verdict = "\nModule 40F5849A: recovered, now runs build 99528558 (2.16.0)\nUpdate time: ";
  EXPECT_EQ(contains(r.out, verdict), recovered) << r.out;
  EXPECT_EQ(contains(r.out + r.err, "now runs"), recovered) << r.out << r.err;
  EXPECT_EQ(contains(r.out + r.err, "Update time"), recovered) << r.out << r.err;
  if (c.started) {
    EXPECT_TRUE(rom->transcript().waitFor("go 0", 1, 10s)) << rom->transcript().text();
  }
  EXPECT_EQ(rom->transcript().count("go "), c.started ? 1u : 0u) << rom->transcript().text();
}

INSTANTIATE_TEST_SUITE_P(
    Lpc, RecoverEndVerdict,
    ::testing::Values(
        VerdictCase{"Sound", [](lpcsim::Faults&) {}, 0, true, true, ""},
        VerdictCase{"ChipSilentAtTheErase", [](lpcsim::Faults& f) { f.stopAt = 'E'; }, 1, false, false, ""},
        VerdictCase{"CopyRefused",
                    [](lpcsim::Faults& f) {
                      f.failCommand = 'C';
                      f.failCode = 9;
                    },
                    1, false, false, ""},
        VerdictCase{"GoRefusedUnderReadProtection",
                    [](lpcsim::Faults& f) {
                      f.failCommand = 'G';
                      f.failCode = lpcsim::kCodeReadProtection;
                    },
                    1, true, false,
                    "Recovery failed: the chip refused Go: return code 19 (CODE_READ_PROTECTION_ENABLED)\n"},
        VerdictCase{"GoRefusedForItsAddress",
                    [](lpcsim::Faults& f) {
                      f.failCommand = 'G';
                      f.failCode = lpcsim::kAddrError;
                    },
                    1, true, false, "Recovery failed: the chip refused Go: return code 13 (ADDR_ERROR)\n"},
        VerdictCase{"GoUnanswered", [](lpcsim::Faults& f) { f.stopAt = 'G'; }, 1, true, false,
                    "Recovery failed: the chip did not answer Go within 1 s\n"},
        // The echo switch's answer is lost and the chip says nothing more:
        // the echoed start command it no longer sends is no answer either.
        VerdictCase{"SilentFromALostEchoSwitchAnswerOn",
                    [](lpcsim::Faults& f) {
                      f.loseReplyTo = "A 1";
                      f.silentFrom = "A 1";
                    },
                    1, true, false, "Recovery failed: the chip did not answer Go within 1 s\n"},
        // The chip echoes again though the client, without the switch's
        // answer, does not count on it: the echoed line is not the answer.
        VerdictCase{"GoAnsweredAfterALostEchoSwitchAnswer", [](lpcsim::Faults& f) { f.loseReplyTo = "A 1"; }, 0,
                    true, true, "starting it all the same\n"}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// Only the code 0 on a line of its own says the chip took the start
// command: a garbled answer, or one whose line never ends, fails the run
// naming what came.
INSTANTIATE_TEST_SUITE_P(
    LpcGoAnswer, RecoverEndVerdict,
    ::testing::Values(VerdictCase{"GoAnswerGarbled",
                                  [](lpcsim::Faults& f) {
                                    f.garbleCommand = 'G';
                                    f.garbleReply = "x0\r\n";
                                  },
                                  1, true, false, "Recovery failed: the chip answered Go with [x0]\n"},
                      VerdictCase{"GoAnswerUnended",
                                  [](lpcsim::Faults& f) {
                                    f.garbleCommand = 'G';
                                    f.garbleReply = "0";
                                  },
                                  1, true, false,
                                  "Recovery failed: the chip answered Go with [0] and did not end the line within 1 s\n"}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// The counts name the blocks written: every firmware block of a file
// without an end marker, and those before the marker of one that has it.
struct CountCase {
  const char* name;
  std::vector<birdsim::Block> blocks;  // firmware payloads, before scrambling
  std::vector<std::string> shown;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class RecoverEndCounts : public RecoverEnd, public ::testing::WithParamInterface<CountCase> {};

TEST_P(RecoverEndCounts, CountTheBlocksWritten) {
  const CountCase& c = GetParam();
  birdsim::Image bird;
  bird.blocks = c.blocks;
  bird.blocks.push_back(birdsim::descriptor(kRecoveryBuild, "2.16.0", kModule, "Norquil"));
  const std::string path = (fs::path(dir_.path()) / "lpc.bird").string();
  writeBird(path, birdsim::file(birdsim::scrambled(bird, kChip)));
  auto rom = chip([](lpcsim::Faults&) {});
  std::vector<std::string> argv = recoverArgv(*rom);
  argv.insert(argv.end(), {"-f", path, "-d", hex8(kModule)});
  const ProcessResult r = runProcess(argv);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& line : c.shown)
    EXPECT_TRUE(contains(r.out, line + "\n")) << "missing: " << line << "\n" << r.out;
}

const birdsim::Block kFirst = birdsim::firmware(0, noise(6000, 1));
const birdsim::Block kSecond = birdsim::firmware(0x4000, noise(1000, 2));
const birdsim::Block kEndMarker = birdsim::firmware(0x40000, {0x12, 0x34, 0x56, 0x78});

INSTANTIATE_TEST_SUITE_P(
    Lpc, RecoverEndCounts,
    ::testing::Values(
        CountCase{"OneBlock",
                  {kFirst},
                  {"Transferring firmware block 1 of 1, 6000 bytes", "Transferred 1 blocks, 6000 total bytes"}},
        CountCase{"TwoBlocks",
                  {kFirst, kSecond},
                  {"Transferring firmware block 1 of 2, 6000 bytes", "Transferring firmware block 2 of 2, 1000 bytes",
                   "Transferred 2 blocks, 7000 total bytes"}},
        CountCase{"EndMarker",
                  {kFirst, kEndMarker},
                  {"Transferring firmware block 1 of 1, 6000 bytes", "Transferred 1 blocks, 6000 total bytes"}},
        // What follows the marker is not written, and not counted.
        CountCase{"BlockAfterTheEndMarker",
                  {kFirst, kEndMarker, kSecond},
                  {"Transferring firmware block 1 of 1, 6000 bytes", "Transferred 1 blocks, 6000 total bytes"}}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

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

// An interrupted recovery, then the same command on the same chip: the
// rerun finds the chip's command handler where the first run left it (echo
// on or off, an erase or a copy still to answer) and finishes the recovery
// in the chip's own protocol. A signal that comes during a write to the
// chip's RAM waits for the write's end, which nothing sent later could
// find again.
struct ResumeCase {
  const char* name;
  std::function<void(lpcsim::Faults&)> faults;
  std::string event;  // the chip's transcript line the signal waits for
  int signal;
  bool duringWrite;  // the signal comes while a write to RAM is under way
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class RecoverEndResume : public RecoverEnd, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(RecoverEndResume, TheSameCommandFinishesTheRecovery) {
  const ResumeCase& c = GetParam();
  const std::string signal = signalName(c.signal);
  auto rom = chip(c.faults);
  {
    TerminalRun run(recoverArgv(*rom));
    ASSERT_TRUE(rom->transcript().waitFor(c.event, 1, 60s)) << rom->transcript().text();
    ASSERT_EQ(::kill(run.pid(), c.signal), 0);
    const ProcessResult r = run.finish();
    EXPECT_EQ(r.status, 128 + c.signal) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Ended by " + signal +
                                    ": the chip is left in its boot ROM; the same command finishes the recovery.\n"))
        << r.err;
    EXPECT_EQ(contains(r.err, signal + ": finishing the write to the chip's RAM first\n"), c.duringWrite) << r.err;
    if (c.duringWrite)
      expectTheWriteFinished(*rom);
  }
  expectTheSameCommandFinishes(*rom);
}

INSTANTIATE_TEST_SUITE_P(
    Lpc, RecoverEndResume,
    ::testing::Values(
        // The chip is still erasing, with echo on, when the rerun comes: its
        // answer to the erase arrives in the middle of the rerun's handshake.
        ResumeCase{"DuringTheErase", [](lpcsim::Faults& f) { f.eraseMs = 2000; }, "in E 0 29", SIGINT, false},
        ResumeCase{"TermDuringTheErase", [](lpcsim::Faults& f) { f.eraseMs = 2000; }, "in E 0 29", SIGTERM, false},
        // Echo off, a copy to flash still to answer.
        ResumeCase{"DuringACopy", [](lpcsim::Faults& f) { f.programMs = 2000; }, "in C ", SIGINT, false},
        ResumeCase{"InsideAWrite", [](lpcsim::Faults& f) { f.checksumMs = 300; }, "data ", SIGINT, true},
        ResumeCase{"TermInsideAWrite", [](lpcsim::Faults& f) { f.checksumMs = 300; }, "data ", SIGTERM, true},
        // The terminal's hangup (a closed window, a dropped ssh session).
        ResumeCase{"HupDuringTheErase", [](lpcsim::Faults& f) { f.eraseMs = 2000; }, "in E 0 29", SIGHUP, false},
        ResumeCase{"HupDuringACopy", [](lpcsim::Faults& f) { f.programMs = 2000; }, "in C ", SIGHUP, false},
        ResumeCase{"HupInsideAWrite", [](lpcsim::Faults& f) { f.checksumMs = 300; }, "data ", SIGHUP, true}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

// A chip that erases for longer than the rerun's handshake questions take
// (large parts erase for seconds) answers nothing until it is done: the
// rerun that comes at once waits for it up to the bound the client gives an
// erase, then goes on.
INSTANTIATE_TEST_SUITE_P(
    LpcLongWork, RecoverEndResume,
    ::testing::Values(ResumeCase{"DuringALongErase", [](lpcsim::Faults& f) { f.eraseMs = 4600; }, "in E 0 29", SIGINT,
                                 false}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

// The terminal the recovery runs on hangs up inside a write to the chip's
// RAM: the write ends first, the run ends with SIGHUP's status and the same
// command finishes the recovery, whether standard error went down with the
// terminal or not. A run started with SIGHUP ignored (nohup) goes on to its
// end: its writes to the dead terminal fail and are dropped, and neither
// stop the recovery nor count against it.
struct HangupCase {
  const char* name;
  TerminalRun::Errors errors;
  bool ignored;  // started with SIGHUP ignored
};

void PrintTo(const HangupCase& c, std::ostream* os) { *os << c.name; }

class RecoverEndHangup : public RecoverEnd, public ::testing::WithParamInterface<HangupCase> {};

TEST_P(RecoverEndHangup, TheWriteEndsFirst) {
  const HangupCase& c = GetParam();
  auto rom = chip([](lpcsim::Faults& f) { f.checksumMs = 300; });
  TerminalRun run(c.ignored ? withHangupIgnored(recoverArgv(*rom)) : recoverArgv(*rom), c.errors);
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(rom->transcript().waitFor("data ", 1, 60s)) << rom->transcript().text();
  ASSERT_TRUE(run.hangUp()) << std::strerror(errno);
  const ProcessResult r = run.finish();
  if (c.ignored) {
    EXPECT_EQ(r.status, 0) << r.out << r.err << rom->transcript().text();
    EXPECT_TRUE(flashed(*rom));
    EXPECT_TRUE(rom->transcript().waitFor("go 0", 1, 10s)) << rom->transcript().text();
    EXPECT_FALSE(contains(r.err, "SIGHUP")) << r.err;
    return;
  }
  EXPECT_EQ(r.status, 128 + SIGHUP) << r.out << r.err;
  expectTheWriteFinished(*rom);
  if (c.errors == TerminalRun::Errors::OnPipe) {
    EXPECT_TRUE(contains(r.err,
                         "SIGHUP: finishing the write to the chip's RAM first\nEnded by SIGHUP: the chip is left in its "
                         "boot ROM; the same command finishes the recovery.\n"))
        << r.err;
  }
  expectTheSameCommandFinishes(*rom);
}

INSTANTIATE_TEST_SUITE_P(Lpc, RecoverEndHangup,
                         ::testing::Values(HangupCase{"ErrorsOnAPipe", TerminalRun::Errors::OnPipe, false},
                                           HangupCase{"ErrorsOnTheTerminal", TerminalRun::Errors::OnTerminal, false},
                                           HangupCase{"IgnoredByTheRun", TerminalRun::Errors::OnTerminal, true}),
                         [](const ::testing::TestParamInfo<HangupCase>& info) { return std::string(info.param.name); });

// A run killed in the middle of a write to RAM (no signal it could wait
// out), or stopped there at once by the user's SIGQUIT (Ctrl-\), leaves a
// chip that takes every line as data: the rerun cannot find it and says how
// to bring it back. Given the chip's own build with -f, the rerun does not
// take that file for an i.MX RT live loader: no i.MX RT ROM answered, and an
// LPC build holds none.
struct KilledCase {
  const char* name;
  int signal;
  bool birdFile;  // both runs name the recovery build with -f and the module with -d
};

void PrintTo(const KilledCase& c, std::ostream* os) { *os << c.name; }

class RecoverEndKilled : public RecoverEnd, public ::testing::WithParamInterface<KilledCase> {};

TEST_P(RecoverEndKilled, ChipLeftInTheMiddleOfAWriteIsToBeReset) {
  const KilledCase& c = GetParam();
  // SIGQUIT's default action dumps a core, which no test wants left behind.
  struct rlimit core {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  struct rlimit none = core;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &none), 0);
  auto rom = chip([](lpcsim::Faults& f) { f.checksumMs = 300; });
  std::vector<std::string> argv = recoverArgv(*rom);
  if (c.birdFile) {
    const std::string path = (fs::path(dir_.path()) / "lpc.bird").string();
    writeBird(path, image_.file());
    argv.insert(argv.end(), {"-f", path, "-d", hex8(kModule)});
  }
  {
    TerminalRun run(argv);
    ASSERT_TRUE(rom->transcript().waitFor("data ", 1, 60s)) << rom->transcript().text();
    ASSERT_EQ(::kill(run.pid(), c.signal), 0);
    const ProcessResult first = run.finish();
    EXPECT_EQ(first.status, -1) << first.err;  // ended by the signal itself
  }
  ::setrlimit(RLIMIT_CORE, &core);
  const size_t before = rom->bytesReceived();
  const ProcessResult r = runProcess(argv);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "an LPC chip left in the middle of a write answers nothing until it is reset into its "
                              "boot ROM: reset it and run the command again"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "Could not get Device Identifier")) << r.err;
  EXPECT_FALSE(contains(r.err, "took")) << r.err;
  EXPECT_EQ(rom->transcript().count("go "), 0u);
  EXPECT_TRUE(onlyIspLinesSince(*rom, before));
}

INSTANTIATE_TEST_SUITE_P(Lpc, RecoverEndKilled,
                         ::testing::Values(KilledCase{"BuildFromTheServer", SIGKILL, false},
                                           KilledCase{"BuildFromItsBirdFile", SIGKILL, true},
                                           KilledCase{"QuitByTheUser", SIGQUIT, false}),
                         [](const ::testing::TestParamInfo<KilledCase>& info) { return std::string(info.param.name); });

// Where the rerun could not find the chip, the interrupt's line promises
// none: once the start command is out the chip may run the firmware, and a
// write held off for the signal that then failed may leave the chip waiting
// for the rest of it.
struct NoRerunCase {
  const char* name;
  std::function<void(lpcsim::Faults&)> faults;
  std::string event;  // the chip's transcript line the signal waits for
  int signal;
  std::string said;  // the end of standard error
};

void PrintTo(const NoRerunCase& c, std::ostream* os) { *os << c.name; }

// The signal comes inside a write to RAM whose checksum the chip then
// answers BUSY to.
NoRerunCase duringAWriteThatFails(const char* name, int signal) {
  const std::string s = signalName(signal);
  return {name,
          [](lpcsim::Faults& f) {
            f.checksumMs = 500;
            f.checksumReply = "BUSY\r\n";
          },
          "data ", signal,
          s + ": finishing the write to the chip's RAM first\nEnded by " + s +
              ": the chip may be left in the middle of a write to its RAM; reset it into its boot ROM and run the same "
              "command again.\n"};
}

class RecoverEndNoRerun : public RecoverEnd, public ::testing::WithParamInterface<NoRerunCase> {};

TEST_P(RecoverEndNoRerun, InterruptSaysToResetTheChip) {
  const NoRerunCase& c = GetParam();
  auto rom = chip(c.faults);
  TerminalRun run(recoverArgv(*rom));
  ASSERT_TRUE(rom->transcript().waitFor(c.event, 1, 60s)) << rom->transcript().text();
  ASSERT_EQ(::kill(run.pid(), c.signal), 0);
  const ProcessResult r = run.finish();
  EXPECT_EQ(r.status, 128 + c.signal) << r.out << r.err;
  EXPECT_TRUE(r.err.size() >= c.said.size() && r.err.compare(r.err.size() - c.said.size(), c.said.size(), c.said) == 0)
      << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Lpc, RecoverEndNoRerun,
    ::testing::Values(NoRerunCase{"AfterTheStartCommand", [](lpcsim::Faults& f) { f.stopAt = 'G'; }, "stop G", SIGINT,
                                  "Ended by SIGINT: the chip was told to start the recovered firmware; should it not "
                                  "run it, reset the chip into its boot ROM and run the same command again.\n"},
                      duringAWriteThatFails("DuringAWriteThatFails", SIGINT),
                      duringAWriteThatFails("HupDuringAWriteThatFails", SIGHUP)),
    [](const ::testing::TestParamInfo<NoRerunCase>& info) { return std::string(info.param.name); });

// Another program changes the port's line mid-recovery (terminal programs
// and modem probers open ports and set them): the run's waits keep their
// bounds whatever the line now does, so it finishes, or fails naming the
// cause, and a signal that comes meanwhile still ends it.
void readThresholdRaised(const std::string& port) {
  // A read on a blocking descriptor would now wait for 200 bytes.
  const ProcessResult r = runProcess({"/usr/bin/stty", "-F", port, "-icanon", "min", "200", "time", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
}

void outputStopped(const std::string& port) {
  // As an XOFF from the line, or a flow-control switch on a port whose
  // other side holds its line: nothing written leaves any more.
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::tcflow(fd, TCOOFF), 0);
  ::close(fd);
}

struct LineChangeCase {
  const char* name;
  std::function<void(lpcsim::Faults&)> faults;
  std::string event;  // the chip's transcript line the change waits for
  std::function<void(const std::string&)> change;
  int signal;  // sent after the change; 0 for none
  int status;
  std::vector<std::string> err;  // on standard error
};

void PrintTo(const LineChangeCase& c, std::ostream* os) { *os << c.name; }

class RecoverEndLineChanged : public RecoverEnd, public ::testing::WithParamInterface<LineChangeCase> {};

TEST_P(RecoverEndLineChanged, RunEndsWithinItsBounds) {
  const LineChangeCase& c = GetParam();
  auto rom = chip(c.faults);
  TerminalRun run(recoverArgv(*rom));
  ASSERT_TRUE(rom->transcript().waitFor(c.event, 1, 60s)) << rom->transcript().text();
  c.change(rom->path());
  if (c.signal != 0) {
    ASSERT_EQ(::kill(run.pid(), c.signal), 0);
  }
  // Bounds a run that waits without end; a sound one takes seconds.
  ASSERT_TRUE(run.waitForEnd(60s)) << "the run still waits\n" << rom->transcript().text();
  const ProcessResult r = run.finish();
  EXPECT_EQ(r.status, c.status) << r.out << r.err << rom->transcript().text();
  for (const std::string& part : c.err) {
    EXPECT_TRUE(contains(r.err, part)) << "missing: " << part << "\n" << r.err;
  }
  EXPECT_EQ(contains(r.out, "Module 40F5849A: recovered, now runs build 99528558"), c.status == 0) << r.out;
  EXPECT_EQ(flashed(*rom), c.status == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lpc, RecoverEndLineChanged,
    ::testing::Values(
        // The chip still erases when the line changes: every reply after it
        // is fewer bytes than a read would wait for.
        LineChangeCase{"ReadThresholdRaisedDuringTheErase", [](lpcsim::Faults& f) { f.eraseMs = 300; }, "in E 0 29",
                       readThresholdRaised, 0, 0, {}},
        // Inside a write to the chip's RAM: the data lines cannot leave.
        LineChangeCase{"OutputStoppedInsideAWrite",
                       [](lpcsim::Faults& f) { f.checksumMs = 300; },
                       "data ",
                       outputStopped,
                       0,
                       1,
                       {"Recovery failed: the port did not send the bytes of the write of ", "in time (its output is stopped: "}},
        // A signal that comes meanwhile waits for the write's end, which now
        // comes within the write's bound.
        LineChangeCase{"OutputStoppedInsideAWriteThenTerminated",
                       [](lpcsim::Faults& f) { f.checksumMs = 300; },
                       "data ",
                       outputStopped,
                       SIGTERM,
                       143,
                       {"SIGTERM: finishing the write to the chip's RAM first\n", "Ended by SIGTERM: "}}),
    [](const ::testing::TestParamInfo<LineChangeCase>& info) { return std::string(info.param.name); });

}  // namespace
