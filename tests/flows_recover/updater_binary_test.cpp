// The shipped updater program against a simulated LPC chip on a
// pseudo-terminal and the simulated update server: the fingerprint command
// and a recovery through the RECOVER transport, as a user runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "LpcRom.h"
#include "RecoverFixture.h"
#include "test_support.h"

namespace {

using namespace recover;

const uint32_t kChip[4] = {0x00000001, 0x00000002, 0x00000003, 0x00000004};

struct BinaryCase {
  const char* name;
  std::vector<std::string> args;  // after the store and server options; "PORT" is the chip's path
  bool romSilent;
  int status;
  std::string shown;  // on standard output or standard error
  bool flashed;       // the chip ends up holding the recovery build
  uint32_t imageModule = kModule;  // the module the server's file is made for
  bool shownAlone = false;         // shown is the whole of standard error: one failure, one cause
};

void PrintTo(const BinaryCase& c, std::ostream* os) { *os << c.name; }

class UpdaterBinary : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(UpdaterBinary, RunsAgainstTheChip) {
  const BinaryCase& c = GetParam();
  TempDir dir;
  RecoveryImage image = lpcRecoveryImage(kChip);
  image.module = c.imageModule;
  updatesim::UpdateServer server(lpcRecoveryServer(image, kChip));
  ASSERT_TRUE(server.start());
  lpcsim::Config chip = lpcChip(kChip);
  chip.faults.silent = c.romSilent;
  lpcsim::LpcRom rom(chip);

  std::vector<std::string> argv{UPDATER_BIN, "-i", dir.path(), "-u", server.url()};
  for (const std::string& a : c.args) argv.push_back(a == "PORT" ? rom.path() : a);
  const ProcessResult r = runProcess(argv);
  server.stop();

  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find(c.shown), std::string::npos) << "missing: " << c.shown << "\n" << r.out << r.err;
  if (c.shownAlone) {
    EXPECT_EQ(r.err, c.shown + "\n");
  }
  const std::vector<uint8_t> flash = rom.flash();
  const Bytes payload = image.payload();
  EXPECT_EQ(std::equal(payload.begin(), payload.end(), flash.begin()), c.flashed);
  // The chip notes the start after its answer, which the updater may have
  // read already.
  if (c.flashed) {
    EXPECT_TRUE(rom.transcript().waitFor("go 0", 1, std::chrono::seconds(10)));
  }
  EXPECT_EQ(rom.transcript().count("go 0"), c.flashed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lpc, UpdaterBinary,
    ::testing::Values(BinaryCase{"FingerprintCommand", {"-N", "-s", "PORT"}, false, 0,
                                 "[ 00000001 00000002 00000003 00000004 ]", false},
                      BinaryCase{"RecoverTransport", {"-U", "-t", "RECOVER", "-s", "PORT", "-o", "57600"}, false, 0,
                                 "Update time: ", true},
                      BinaryCase{"RecoveryWithoutAnAnswer", {"-U", "-t", "RECOVER", "-s", "PORT"}, true, 1,
                                 "Could not get Device Identifier", false},
                      // The server's file is for another module: the download is
                      // refused, and recovery stops there.
                      BinaryCase{"RecoveryOfARefusedDownload",
                                 {"-U", "-t", "RECOVER", "-s", "PORT"},
                                 false,
                                 1,
                                 "Failed to retrieve a valid BIRD file: 99528558.bird: its descriptor is for module "
                                 "11111111, not module 40F5849A",
                                 false,
                                 0x11111111,
                                 true}),
    [](const ::testing::TestParamInfo<BinaryCase>& info) { return std::string(info.param.name); });

// The chip's own time and a USB-serial adapter's: an erase that takes an
// older part's 400 ms, every byte delivered 250 ms late, a chip that stops
// answering or refuses. The run either succeeds or names on standard error
// the step that failed and what the chip said, within the bound stated.
struct TimingCase {
  const char* name;
  std::vector<std::string> args;  // as in BinaryCase
  std::function<void(lpcsim::Faults&)> faults;
  int status;
  std::string shown;  // "" for none
  std::string err;    // on standard error; "" for none
  bool flashed;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class UpdaterBinaryTiming : public ::testing::TestWithParam<TimingCase> {};

// A silent step costs its wait (5 s for an erase) on top of what went
// before; this bounds the whole run, not the speed of the machine. The runs
// take 4 to 18 s alone; beside a full build they took up to 44 s, so the
// bound tells a run that gives up from one that waits without end, nothing
// finer.
constexpr auto kGivenUpWithin = std::chrono::seconds(120);

TEST_P(UpdaterBinaryTiming, ChipAndAdapterTime) {
  const TimingCase& c = GetParam();
  TempDir dir;
  RecoveryImage image = lpcRecoveryImage(kChip);
  updatesim::UpdateServer server(lpcRecoveryServer(image, kChip));
  ASSERT_TRUE(server.start());
  lpcsim::Config chip = lpcChip(kChip);
  c.faults(chip.faults);
  lpcsim::LpcRom rom(chip);

  std::vector<std::string> argv{UPDATER_BIN, "-i", dir.path(), "-u", server.url()};
  for (const std::string& a : c.args) argv.push_back(a == "PORT" ? rom.path() : a);
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = runProcess(argv);
  const auto took = std::chrono::steady_clock::now() - start;
  server.stop();

  EXPECT_EQ(r.status, c.status) << r.out << r.err << rom.transcript().text();
  EXPECT_NE((r.out + r.err).find(c.shown), std::string::npos) << "missing: " << c.shown << "\n" << r.out << r.err;
  EXPECT_NE(r.err.find(c.err), std::string::npos) << "missing on stderr: " << c.err << "\n" << r.err;
  EXPECT_LT(took, kGivenUpWithin);
  const std::vector<uint8_t> flash = rom.flash();
  const Bytes payload = image.payload();
  EXPECT_EQ(std::equal(payload.begin(), payload.end(), flash.begin()), c.flashed);
  // A chip holding the whole image is told to run it, whatever answer went
  // missing after the last block.
  if (c.flashed) {
    EXPECT_TRUE(rom.transcript().waitFor("go 0", 1, std::chrono::seconds(10))) << rom.transcript().text();
  }
  EXPECT_EQ(rom.transcript().count("go 0"), c.flashed ? 1u : 0u);
}

const std::vector<std::string> kRecover{"-U", "-t", "RECOVER", "-s", "PORT"};
const std::vector<std::string> kFingerprint{"-N", "-s", "PORT"};

INSTANTIATE_TEST_SUITE_P(
    Lpc, UpdaterBinaryTiming,
    ::testing::Values(
        TimingCase{"SlowEraseBehindALateAdapter", kRecover,
                   [](lpcsim::Faults& f) {
                     f.eraseMs = 400;
                     f.latencyMs = 250;
                   },
                   0, "Update time: ", "", true},
        TimingCase{"FingerprintBehindALateAdapter", kFingerprint, [](lpcsim::Faults& f) { f.latencyMs = 250; }, 0,
                   "[ 00000001 00000002 00000003 00000004 ]", "", false},
        TimingCase{"ChipSilentAtTheErase", kRecover, [](lpcsim::Faults& f) { f.stopAt = 'E'; }, 1, "",
                   "Recovery failed: the chip did not answer the erase of sectors 0 to 29 within 5 s", false},
        TimingCase{"ChipSilentAtTheCopy", kRecover, [](lpcsim::Faults& f) { f.stopAt = 'C'; }, 1, "",
                   "Recovery failed: the chip did not answer the copy of 4096 bytes to flash at 0x00000000 within 5 s",
                   false},
        TimingCase{"UnlockRefused", kRecover,
                   [](lpcsim::Faults& f) {
                     f.failCommand = 'U';
                     f.failCode = 19;
                   },
                   1, "", "Recovery failed: the chip refused unlock: return code 19 (CODE_READ_PROTECTION_ENABLED)",
                   false},
        // The answers to the echo switches get lost on the line; the chip
        // switched all the same. The one after the last block loses nothing
        // written; the one before the data is named, not the first write.
        TimingCase{"EchoOnAnswerLost", kRecover, [](lpcsim::Faults& f) { f.loseReplyTo = "A 1"; }, 0, "",
                   "The firmware is written, but the chip did not answer the echo switch \"A 1\" within 1 s; "
                   "starting it all the same",
                   true},
        TimingCase{"EchoOnRefused", kRecover,
                   [](lpcsim::Faults& f) {
                     f.failCommand = 'A';
                     f.failAfter = 1;
                   },
                   0, "",
                   "The firmware is written, but the chip refused the echo switch \"A 1\": return code 12 "
                   "(PARAM_ERROR); starting it all the same",
                   true},
        TimingCase{"EchoOffAnswerLost", kRecover, [](lpcsim::Faults& f) { f.loseReplyTo = "A 0"; }, 1, "",
                   "Recovery failed: the chip did not answer the echo switch \"A 0\" within 1 s", false},
        TimingCase{"ChipSilentAtTheDeviceId", kFingerprint, [](lpcsim::Faults& f) { f.stopAt = 'N'; }, 1, "",
                   "Fingerprint failed: the chip did not answer the device-ID read within 1 s", false}),
    [](const ::testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

}  // namespace
