// The updater program against an i.MX RT boot ROM in serial download mode
// on a pseudo-terminal or as its HID device (the live loader it starts
// comes up on a simulated USB bus): the fingerprint command and a recovery
// through the RECOVER transport, as a user runs them. The LPC probe goes
// first on the same line, and whatever it leaves there must not put the
// ROM's 16-byte commands out of step. A run cut short after the ROM jumped
// leaves the live loader running, and the same command goes on from there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "RecoverFixture.h"
#include "Updater.h"
#include "test_support.h"

namespace {

using namespace recover;
using namespace std::chrono_literals;

// The server knows the default recovery image and, by the live loader's
// fingerprint, the module and its recovery build.
updatesim::Config recoveryServer(const RecoveryImage& image) {
  updatesim::Config config;
  addDevice(config, DEFAULT_SERIAL_NUMBER, kDefaultImageBuild, LoaderImage{}.file());
  addDevice(config, kModule, image.build, image.file());
  const uint32_t words[4] = {kChipId[3], kChipId[2], kChipId[1], kChipId[0]};
  config.recovery[fingerprintKey(words)] = {hex8(kModule), std::to_string(kRecoveryBuild)};
  return config;
}

const std::vector<std::string> kRecover{"-U", "-t", "RECOVER", "-s", "PTY"};
const std::vector<std::string> kRecoverHid{"-U", "-t", "RECOVER", "-s", "USB"};

// A pseudo-terminal that outlives the runs of updater_imxsim given its
// master (--pty-fd): one serial port for a run and the next, as a board's
// adapter stays plugged in between runs.
class SharedLine {
 public:
  SharedLine() : fd_(::posix_openpt(O_RDWR | O_NOCTTY)) {
    if (fd_ >= 0 && (::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SharedLine() {
    if (fd_ >= 0) ::close(fd_);
  }
  SharedLine(const SharedLine&) = delete;
  SharedLine& operator=(const SharedLine&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::vector<std::string> option() const { return {"--pty-fd", std::to_string(fd_)}; }

 private:
  int fd_;
};

// A recovery through updater_imxsim (`args`: the command after the store
// and server options) that SIGINT cuts short: once it asks the server which
// module the chip is (the live loader runs then), or once the ROM stalls in
// the loader download. `prefix` runs the program (as another user, say).
ProcessResult interruptedRecovery(const std::string& store, const std::vector<std::string>& rom,
                                  const std::vector<std::string>& args, bool atRecoveryQuestion,
                                  const std::vector<std::string>& prefix = {}) {
  // Without the default image's serial number the fingerprint starts the
  // live loader of the module's own build.
  RecoveryImage image;
  image.liveLoader = true;
  updatesim::UpdateServer server(recoveryServer(image));
  if (atRecoveryQuestion) server.setFault(updatesim::Op::Fix, updatesim::Fault::Hold);
  if (!server.start()) return {};
  std::vector<std::string> argv = prefix;
  argv.push_back(IMXSIM_BIN);
  argv.insert(argv.end(), rom.begin(), rom.end());
  argv.insert(argv.end(), {"--", "-i", store, "-u", server.url()});
  argv.insert(argv.end(), args.begin(), args.end());
  TerminalRun run(argv);
  const bool reached = atRecoveryQuestion ? server.waitForTarget("op=fix", 1, 60s)
                                          : run.waitForOutput("the boot ROM stalls in the download", 60s);
  if (reached) ::kill(run.pid(), SIGINT);
  ProcessResult r = run.finish();
  server.stop();
  if (!reached) r.err += "\n(the run never reached the point where it is cut short)";
  return r;
}

const std::string kSameCommand =
    "Ended by SIGINT: the module is left running its live loader; the same command finishes the recovery.\n";

struct ImxBinaryCase {
  const char* name;
  std::vector<std::string> args;  // after the store and server options; "PTY" is the ROM's line
  std::vector<std::string> rom;   // updater_imxsim options for the ROM
  int status;
  std::string shown;  // on standard output or standard error
  bool installed;     // the live loader took the recovery build
  int reboots;        // the live loader's reboots into the firmware written
  int resets;         // the live loader's system resets
  bool cutShortFirst = false;  // a recovery on the same port was cut short with its live loader running
};

void PrintTo(const ImxBinaryCase& c, std::ostream* os) { *os << c.name; }

class ImxBinary : public ::testing::TestWithParam<ImxBinaryCase> {};

TEST_P(ImxBinary, RunsAgainstTheRom) {
  const ImxBinaryCase& c = GetParam();
  TempDir dir;
  RecoveryImage image;
  updatesim::UpdateServer server(recoveryServer(image));
  ASSERT_TRUE(server.start());

  const std::string imageOut = (fs::path(dir.path()) / "image.bin").string();
  const std::string transcript = (fs::path(dir.path()) / "rom.txt").string();
  const std::string stats = (fs::path(dir.path()) / "stats.txt").string();
  const std::string store = (fs::path(dir.path()) / "store").string();
  SharedLine line;
  ASSERT_TRUE(line.ok());
  if (c.cutShortFirst) {
    const bool serial = std::find(c.args.begin(), c.args.end(), "PTY") != c.args.end();
    const ProcessResult cut = interruptedRecovery(store, line.option(), serial ? kRecover : kRecoverHid, true);
    ASSERT_EQ(cut.status, 130) << cut.out << cut.err;
    ASSERT_NE(cut.err.find(kSameCommand), std::string::npos) << cut.err;
  }
  std::vector<std::string> argv{IMXSIM_BIN, "--image-out", imageOut, "--stats-out", stats, "--transcript", transcript};
  const std::vector<std::string> shared = line.option();
  argv.insert(argv.end(), shared.begin(), shared.end());
  argv.insert(argv.end(), c.rom.begin(), c.rom.end());
  argv.insert(argv.end(), {"--", "-i", store, "-u", server.url()});
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const ProcessResult r = runProcess(argv);
  server.stop();

  const std::string rom = readFile(transcript);
  EXPECT_EQ(r.status, c.status) << r.out << r.err << rom;
  EXPECT_NE((r.out + r.err).find(c.shown), std::string::npos) << "missing: " << c.shown << "\n"
                                                              << r.out << r.err << rom;
  const Bytes payload = image.payload();
  EXPECT_EQ(readFile(imageOut) == std::string(payload.begin(), payload.end()), c.installed);
  EXPECT_EQ(readFile(stats), "reboots=" + std::to_string(c.reboots) + "\nresets=" + std::to_string(c.resets) + "\n");
}

const std::vector<std::string> kFingerprint{"-N", "-s", "PTY"};
const std::vector<std::string> kFingerprintHid{"-N", "-s", "USB"};
const std::string kWords = "[ D3D3D3D3 C2C2C2C2 B1B1B1B1 A0A0A0A0 ]";
const std::string kFoundRunning = "found its live loader already running on USB";

// A ROM that answers a command it does not know, and one that keeps quiet.
INSTANTIATE_TEST_SUITE_P(
    Imx, ImxBinary,
    ::testing::Values(ImxBinaryCase{"Fingerprint", kFingerprint, {}, 0, kWords, false, 0, 1},
                      ImxBinaryCase{"FingerprintUnknownSilent", kFingerprint, {"--unknown-silent"}, 0, kWords, false, 0,
                                    1},
                      ImxBinaryCase{"FingerprintHid", kFingerprintHid, {}, 0, kWords, false, 0, 1},
                      ImxBinaryCase{"Recovery", kRecover, {}, 0, "Update time: ", true, 1, 0},
                      ImxBinaryCase{"RecoveryUnknownSilent", kRecover, {"--unknown-silent"}, 0, "Update time: ", true, 1,
                                    0},
                      ImxBinaryCase{"RecoveryHid", kRecoverHid, {}, 0, "Update time: ", true, 1, 0},
                      // A recovery on the same port was cut short once the
                      // ROM had jumped: the ROM answers nothing on its line
                      // and its HID device is gone, and the live loader it
                      // started waits on USB, maybe with a block of that
                      // run's left open. The same command goes on through it.
                      ImxBinaryCase{"FingerprintAfterJump", kFingerprint, {"--jumped"}, 0, kFoundRunning, false, 0, 1,
                                    true},
                      ImxBinaryCase{"RecoveryAfterJump", kRecover, {"--jumped"}, 0, kFoundRunning, true, 1, 0, true},
                      ImxBinaryCase{"RecoveryMidPiece", kRecover, {"--jumped", "--mid-piece"}, 0, "Update time: ", true,
                                    1, 0, true},
                      ImxBinaryCase{"FingerprintAfterJumpHid", kFingerprintHid, {"--jumped"}, 0, kFoundRunning, false,
                                    0, 1, true},
                      ImxBinaryCase{"RecoveryAfterJumpHid", kRecoverHid, {"--jumped"}, 0, kFoundRunning, true, 1, 0,
                                    true},
                      ImxBinaryCase{"RecoveryMidPieceHid", kRecoverHid, {"--jumped", "--mid-piece"}, 0, "Update time: ",
                                    true, 1, 0, true},
                      // A failure names the step and what the ROM said to it.
                      ImxBinaryCase{"RomSilent", kFingerprint, {"--silent"}, 1,
                                    "nor an i.MX RT boot ROM (no answer to 5 status probes of 1000 ms each)", false, 0,
                                    0},
                      ImxBinaryCase{"BadStatus", kRecover, {"--write-status", "12345678"}, 1,
                                    " answered the end of the write of 1500 bytes to 0x20000000 with status "
                                    "0x12345678, not 0x88888888",
                                    false, 0, 0}),
    [](const ::testing::TestParamInfo<ImxBinaryCase>& info) { return std::string(info.param.name); });

// A live loader of the default recovery image runs on USB while the run's
// port answers nothing: board 1's, left by a run on another port, or this
// board's own without a record of it. Every such loader goes by one serial
// number, so a run goes on through one only when a run on its own port
// started it, and only when it answers with the fingerprint recorded then.
struct TieCase {
  const char* name;
  std::vector<std::string> rom;   // updater_imxsim options; OTHER: board 1's transcript
  std::vector<std::string> args;  // after the store and server options
  bool cutShortFirst;             // a recovery on USB was cut short with its live loader running
  std::vector<std::string> shown;  // each on standard error; PTY: the run's port
};

void PrintTo(const TieCase& c, std::ostream* os) { *os << c.name; }

class ImxLiveLoaderTie : public ::testing::TestWithParam<TieCase> {};

TEST_P(ImxLiveLoaderTie, OnlyALoaderItsPortStartedIsUsed) {
  const TieCase& c = GetParam();
  TempDir dir;
  const std::string store = (fs::path(dir.path()) / "store").string();
  const std::string other = (fs::path(dir.path()) / "other.txt").string();
  const std::string imageOut = (fs::path(dir.path()) / "image.bin").string();
  const std::string stats = (fs::path(dir.path()) / "stats.txt").string();
  if (c.cutShortFirst) {
    const ProcessResult cut = interruptedRecovery(store, {}, kRecoverHid, true);
    ASSERT_EQ(cut.status, 130) << cut.out << cut.err;
    ASSERT_NE(cut.err.find(kSameCommand), std::string::npos) << cut.err;
  }
  // The server knows every chip here, so a loader taken for another would
  // be given firmware.
  updatesim::Config config = recoveryServer(RecoveryImage{});
  for (const char* key : {"3B3B3B3B 2B2B2B2B 1B1B1B1B 0B0B0B0B", "44444444 33333333 22222222 11111111"})
    config.recovery[key] = {hex8(kModule), std::to_string(kRecoveryBuild)};
  updatesim::UpdateServer server(config);
  ASSERT_TRUE(server.start());
  std::vector<std::string> argv{IMXSIM_BIN, "--image-out", imageOut, "--stats-out", stats};
  for (const std::string& option : c.rom) argv.push_back(option == "OTHER" ? other : option);
  argv.insert(argv.end(), {"--", "-i", store, "-u", server.url()});
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const ProcessResult r = runProcess(argv);
  server.stop();

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  for (const std::string& text : c.shown) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
  // Neither board's firmware was written, nor a loader restarted.
  EXPECT_TRUE(readFile(imageOut).empty());
  EXPECT_EQ(readFile(stats), "reboots=0\nresets=0\n");
  if (std::find(c.rom.begin(), c.rom.end(), "OTHER") != c.rom.end()) {
    // Board 1's loader saw no packet at all: no link, no identifier read.
    const std::string seen = readFile(other);
    EXPECT_EQ(seen.find(" in "), std::string::npos) << seen;
    EXPECT_EQ(seen.find(" jnk "), std::string::npos) << seen;
  }
}

const std::string kUntied = "a live loader runs on USB (serial DEADDEAD) that no run on ";
const std::string kLeftUntouched = " started; it was left untouched";
const std::string kNotStarted =
    "took the live loader, which was not started: a live loader already runs on USB (serial DEADDEAD) that no run on ";

INSTANTIATE_TEST_SUITE_P(
    Imx, ImxLiveLoaderTie,
    ::testing::Values(
        // Board 2's port is not in serial download mode; board 1's loader
        // is on the bus.
        TieCase{"OtherBoardsLoaderFingerprint",
                {"--silent", "--other-board", "OTHER"},
                kFingerprint,
                false,
                {"nor an i.MX RT boot ROM (no answer to 5 status probes of 1000 ms each; " + kUntied + "/dev/",
                 kLeftUntouched + ")\n"}},
        TieCase{"OtherBoardsLoaderRecovery",
                {"--silent", "--other-board", "OTHER"},
                kRecover,
                false,
                {kUntied + "/dev/", kLeftUntouched, "Could not get Device Identifier"}},
        // Board 2's ROM answers, while board 1's loader is on the bus: the
        // loader it would start could not be told from board 1's, so the
        // ROM is not told to start it.
        TieCase{"OtherBoardsLoaderBeforeTheJump",
                {"--other-board", "OTHER"},
                kRecover,
                false,
                {kNotStarted + "/dev/",
                 " started, and a second could not be told from it; finish or power-cycle that board first\n"}},
        TieCase{"OtherBoardsLoaderBeforeTheJumpHid",
                {"--other-board", "OTHER"},
                kFingerprintHid,
                false,
                {kNotStarted + "USB started, and a second could not be told from it"}},
        // The ROM jumped, but no run on the port left a record of it: a run
        // on another port did.
        TieCase{"UnrecordedLoaderHid", {"--jumped"}, kRecoverHid, false, {kUntied + "USB" + kLeftUntouched}},
        TieCase{"LoaderOfAnotherPortsRun", {"--jumped"}, kRecover, true, {kUntied + "/dev/", kLeftUntouched}},
        // A run on USB left the record of a loader with other words than
        // the one on the bus now.
        TieCase{"RecordOfAnotherChipHid",
                {"--jumped", "--chip-id", "11111111:22222222:33333333:44444444"},
                kRecoverHid,
                true,
                {"the live loader running on USB (serial DEADDEAD) answers the fingerprint [ 44444444 33333333 "
                 "22222222 11111111 ], not [ D3D3D3D3 C2C2C2C2 B1B1B1B1 A0A0A0A0 ] as the one a run on USB started "
                 "did: it is another board's, and was left running as it is"}}),
    [](const ::testing::TestParamInfo<TieCase>& info) { return std::string(info.param.name); });

struct ImxInterruptCase {
  const char* name;
  std::vector<std::string> rom;   // updater_imxsim options for the ROM
  std::vector<std::string> args;  // after the recovery command's
  bool holdRecoveryQuestion;      // else the ROM stalls in the download
  std::string note;               // what the run's last line says
};

void PrintTo(const ImxInterruptCase& c, std::ostream* os) { *os << c.name; }

class ImxInterrupt : public ::testing::TestWithParam<ImxInterruptCase> {};

// SIGINT says what the module is left running and what brings it back:
// before the live loader is up, the ROM may be stuck in the transfer and
// only a power cycle restarts it; once the loader of the default image
// runs, the same command finishes the recovery through it (the AfterJump
// rows above, which run it on the state such a run leaves). One started
// from the module's own image goes by the module's serial number, which the
// next run cannot tell from the module running its firmware.
TEST_P(ImxInterrupt, SaysWhatTheModuleIsLeftRunning) {
  const ImxInterruptCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> args = kRecoverHid;
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ProcessResult r =
      interruptedRecovery((fs::path(dir.path()) / "store").string(), c.rom, args, c.holdRecoveryQuestion);
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_NE(r.err.find("Ended by SIGINT: " + c.note + ".\n"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Imx, ImxInterrupt,
    ::testing::Values(ImxInterruptCase{"InTheLoaderDownload", {"--stall-download"}, {}, false,
                                       "the module's boot ROM may be left partway through starting its live loader; "
                                       "power-cycle the module and run the same command"},
                      ImxInterruptCase{"LiveLoaderRunning", {}, {}, true,
                                       "the module is left running its live loader; the same command finishes the "
                                       "recovery"},
                      ImxInterruptCase{"ModulesOwnLiveLoaderRunning", {"--live-serial", hex8(kModule)},
                                       {"-d", hex8(kModule)}, true,
                                       "the module is left running its live loader; power-cycle the module and run "
                                       "the same command"}),
    [](const ::testing::TestParamInfo<ImxInterruptCase>& info) { return std::string(info.param.name); });

// A run that cannot keep the record of the live loader it starts (in a store
// of root's, which other users use as it stands but cannot write to) leaves
// a loader no rerun can tie to its port: a power cycle brings the board back
// to its boot ROM instead.
TEST(ImxInterruptStore, UnwritableStoreSaysPowerCycle) {
  const struct passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
  if (!nobody) GTEST_SKIP() << "needs root and a user named nobody";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const std::string store = (fs::path(dir.path()) / "store").string();
  {
    // The store (root's) holds the default recovery image already.
    updatesim::UpdateServer server(recoveryServer(RecoveryImage{}));
    ASSERT_TRUE(server.start());
    const ProcessResult got = runProcess({IMXSIM_BIN, "--", "-i", store, "-u", server.url(), "-G", "-d", "DEADDEAD"});
    server.stop();
    ASSERT_EQ(got.status, 0) << got.out << got.err;
  }
  const ProcessResult r =
      interruptedRecovery(store, {}, kRecoverHid, true, {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_NE(r.err.find("Ended by SIGINT: the module is left running its live loader; power-cycle the module and run "
                       "the same command.\n"),
            std::string::npos)
      << r.err;
}

}  // namespace

namespace {

using namespace recover;

// No live loader to be had for the ROM (no file given, none stored, none
// offered or none reachable): the ROM is not asked, and the failure says so
// and what would give it one, with the cause, not as a ROM that did not
// answer.
struct NoLoaderCase {
  const char* name;
  bool serverUp;          // else the server's address answers nothing
  bool storeEntry;        // the store has the default image's entry, without a build
  std::string cause;      // begins the parentheses after "no live loader to send it"; URL: the server's
};

void PrintTo(const NoLoaderCase& c, std::ostream* os) { *os << c.name; }

class ImxNoLoader : public ::testing::TestWithParam<NoLoaderCase> {};

// Only the LPC probe's bytes reached the ROM (its transcript, one event a
// line): no command of its own, not even one made whole from the probe's.
::testing::AssertionResult noRomCommand(const std::string& rom) {
  for (const char* command : {"ERROR_STATUS", "WRITE_FILE", "READ_REGISTER", "JUMP", "BAD_COMMAND"}) {
    if (rom.find(command) != std::string::npos)
      return ::testing::AssertionFailure() << "the ROM saw:\n" << rom;
  }
  return ::testing::AssertionSuccess();
}

TEST_P(ImxNoLoader, RomIsNotAskedAndTheFailureSaysWhatIsMissing) {
  const NoLoaderCase& c = GetParam();
  TempDir dir;
  // The server knows the module, not the default recovery image.
  updatesim::Config config;
  addDevice(config, kModule, kRecoveryBuild, RecoveryImage{}.file());
  updatesim::UpdateServer server(config);
  ASSERT_TRUE(server.start());
  const std::string url = server.url();
  if (!c.serverUp) server.stop();

  const std::string store = (fs::path(dir.path()) / "store").string();
  if (c.storeEntry) fs::create_directories(fs::path(store) / "updater" / hex8(DEFAULT_SERIAL_NUMBER));
  const std::string transcript = (fs::path(dir.path()) / "rom.txt").string();
  const ProcessResult r =
      runProcess({IMXSIM_BIN, "--transcript", transcript, "--", "-i", store, "-u", url, "-N", "-s", "PTY"});
  server.stop();

  const std::string rom = readFile(transcript);
  EXPECT_EQ(r.status, 1) << r.out << r.err << rom;
  std::string cause = c.cause;
  if (cause.find("URL") != std::string::npos) cause.replace(cause.find("URL"), 3, url);
  EXPECT_NE(r.err.find("Fingerprint failed: no LPC chip answered on "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; an i.MX RT boot ROM there was not asked, as there is no live loader to send it (" + cause),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("): give its BIRD file with -f and the module's serial number with -d, or -d SERIAL for a "
                       "module whose build the store holds or the update server offers\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("nor an i.MX RT boot ROM"), std::string::npos) << r.err;
  EXPECT_TRUE(noRomCommand(rom));
}

INSTANTIATE_TEST_SUITE_P(
    Imx, ImxNoLoader,
    ::testing::Values(NoLoaderCase{"NoneOffered", true, false,
                                   "the download of one for DEADDEAD failed: No build information for device: the "
                                   "update server answered \"error unknown device DEADDEAD\" instead of \"ok\""},
                      NoLoaderCase{"ServerUnreachable", false, false,
                                   "the download of one for DEADDEAD failed: Server request failed for URL: "},
                      NoLoaderCase{"StoreEntryWithoutABuild", true, true, "the store holds no build for DEADDEAD"}),
    [](const ::testing::TestParamInfo<NoLoaderCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

using namespace recover;

// A BIRD file without loader blocks (the module's firmware alone, an LPC
// build) is no live loader: the ROM is neither sent it nor asked anything,
// and the failure names the file, not a ROM that took it.
class ImxNotALoader : public ::testing::TestWithParam<const char*> {};

TEST_P(ImxNotALoader, RomIsNotAsked) {
  TempDir dir;
  const std::string path = (fs::path(dir.path()) / "firmware.bird").string();
  writeBird(path, RecoveryImage{}.file());
  const std::string transcript = (fs::path(dir.path()) / "rom.txt").string();
  const ProcessResult r =
      runProcess({IMXSIM_BIN, "--transcript", transcript, "--", "-i", (fs::path(dir.path()) / "store").string(), "-U",
                  "-t", "RECOVER", "-s", GetParam(), "-f", path, "-d", hex8(kModule)});
  const std::string rom = readFile(transcript);
  EXPECT_EQ(r.status, 1) << r.out << r.err << rom;
  EXPECT_NE(r.err.find("; an i.MX RT boot ROM there was not asked, as " + path +
                       " holds no i.MX RT live loader (no loader blocks)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("took"), std::string::npos) << r.err;
  EXPECT_TRUE(noRomCommand(rom));
}

INSTANTIATE_TEST_SUITE_P(Imx, ImxNotALoader, ::testing::Values("PTY", "USB"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "USB" ? std::string("Hid") : std::string("Serial");
                         });

}  // namespace
