// The serial port of a fingerprint or recovery, through the shipped updater
// program: one run at a time per port (a second run is refused before it
// sends a byte, whatever path it names the port by and whatever network
// namespace it runs in), kept only by a process that can open the port, and
// a path that is no serial port is said to be one, once, without any chip
// being probed.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HostHold.h"
#include "IMX1050.h"
#include "LpcRom.h"
#include "RecoverFixture.h"
#include "Updater.h"
#include "test_support.h"

namespace {

using namespace recover;
using namespace std::chrono_literals;

const uint32_t kChip[4] = {0x00000001, 0x00000002, 0x00000003, 0x00000004};

// Bound a hang only: every wait below ends on an event.
constexpr unsigned kHangSeconds = 60;
constexpr std::chrono::seconds kHang(kHangSeconds);

std::string userName() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry ? entry->pw_name : std::to_string(::getuid());
}

// Runs the words that follow it as nobody, who may not open a port the test
// made (a pseudo-terminal of root's, mode 620).
std::vector<std::string> asNobody(const passwd& nobody) {
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody.pw_uid), "--regid=" + std::to_string(nobody.pw_gid),
          "--clear-groups"};
}

// Why the test cannot run a program as another user, or "".
std::string noOtherUser() {
  if (::geteuid() != 0) return "needs root to run programs as another user and in a network namespace";
  if (::getpwnam("nobody") == nullptr) return "needs a user named nobody";
  return "";
}

// Holds the chip's answer to the first command line that begins with `at`
// until released, so that the run that sent it keeps waiting there, the
// port in its hands, while the test starts another.
class Gate {
 public:
  explicit Gate(std::string at) : at_(std::move(at)) {}
  ~Gate() { release(); }

  std::function<void(const std::string&, int)> hook() {
    return [this](const std::string& line, int) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (reached_ || line.compare(0, at_.size(), at_) != 0) return;
      reached_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    };
  }
  bool waitReached() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHang, [this] { return reached_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const std::string at_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

struct TwoRunsCase {
  const char* name;
  std::vector<std::string> args;  // after the store and server options; "PORT" is the port
  std::string gate;               // the first run is held at this command line
  bool secondByLink;              // the second names the port through a symbolic link
  std::string firstShown;         // the first run shows this
  bool flashed;                   // the first run leaves the recovery build in flash
  std::string afterGate;          // the chip's next line received after the gate's, "" for none
  bool secondElsewhere = false;   // the second runs in a network namespace of its own
  bool firstByOwner = false;      // the first runs as nobody, who owns the port and is not root
};

void PrintTo(const TwoRunsCase& c, std::ostream* os) { *os << c.name; }

class TwoRunsOnOnePort : public ::testing::TestWithParam<TwoRunsCase> {};

// The second run is started once the first is under way on the chip and
// held there: it is refused at once, naming the port and the first run,
// and the chip receives nothing from it; the first then finishes as if it
// had been alone. A first run of a user who is not root but may open the
// port keeps it the same way, and its own steps still open it.
TEST_P(TwoRunsOnOnePort, SecondIsRefusedBeforeItSendsAByte) {
  const TwoRunsCase& c = GetParam();
  if ((c.secondElsewhere || c.firstByOwner) && !noOtherUser().empty()) GTEST_SKIP() << noOtherUser();
  TempDir dir;
  RecoveryImage image = lpcRecoveryImage(kChip);
  updatesim::UpdateServer server(lpcRecoveryServer(image, kChip));
  ASSERT_TRUE(server.start());

  Gate gate(c.gate);
  lpcsim::Config chip = lpcChip(kChip);
  chip.onReceive = gate.hook();
  lpcsim::LpcRom rom(chip);
  // Let go before the chip's thread is stopped, however the test ends.
  const std::unique_ptr<Gate, void (*)(Gate*)> releaseFirst(&gate, [](Gate* g) { g->release(); });

  const fs::path link = fs::path(dir.path()) / "port-link";
  fs::create_symlink(rom.path(), link);
  const std::string secondPort = c.secondByLink ? link.string() : rom.path();
  std::string program = UPDATER_BIN;
  std::vector<std::string> firstAs, secondIn;
  std::string firstUser = userName();
  // A run as another user is of a copy every user may run, and so is the
  // second: a run tells another run of the updater by its program.
  std::optional<ReachableUpdater> reachable;
  if (c.firstByOwner) {
    reachable.emplace();
    if (!reachable->whyNot().empty()) GTEST_SKIP() << reachable->whyNot();
    program = reachable->path();
    const passwd nobody = *::getpwnam("nobody");
    ASSERT_EQ(::chown(rom.path().c_str(), nobody.pw_uid, static_cast<gid_t>(-1)), 0) << std::strerror(errno);
    fs::permissions(dir.path(), fs::perms(0711));
    fs::create_directory(fs::path(dir.path()) / "first");
    ASSERT_EQ(::chown((fs::path(dir.path()) / "first").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    firstAs = asNobody(nobody);
    firstUser = "nobody";
  }
  if (c.secondElsewhere) secondIn = {"/usr/bin/unshare", "--net"};
  auto argv = [&](const std::vector<std::string>& prefix, const std::string& port, const std::string& store) {
    std::vector<std::string> words = prefix;
    for (const std::string& w : {program, std::string("-i"), (fs::path(dir.path()) / store).string(),
                                 std::string("-u"), server.url()})
      words.push_back(w);
    for (const std::string& a : c.args) words.push_back(a == "PORT" ? port : a);
    return words;
  };

  TerminalRun first(argv(firstAs, rom.path(), "first"));
  const int firstPid = first.pid();
  ASSERT_TRUE(gate.waitReached()) << rom.transcript().text();
  // A second run that gets into the first's dialogue may wait for ever on
  // a line the first's settings changed under it: bounded.
  const ProcessResult second = runProcess(argv(secondIn, secondPort, "second"), false, [] { ::alarm(kHangSeconds); });
  gate.release();
  const ProcessResult firstResult = first.finish();
  server.stop();

  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_EQ(second.err, "Serial port " + secondPort + " is in use by process " + std::to_string(firstPid) +
                            " (user " + firstUser + "), another run of the updater; nothing was sent to it\n")
      << second.out;

  EXPECT_EQ(firstResult.status, 0) << firstResult.out << firstResult.err << rom.transcript().text();
  EXPECT_NE(firstResult.out.find(c.firstShown), std::string::npos) << firstResult.out << firstResult.err;
  const std::vector<uint8_t> flash = rom.flash();
  const Bytes payload = image.payload();
  EXPECT_EQ(std::equal(payload.begin(), payload.end(), flash.begin()), c.flashed);
  if (c.flashed) {
    EXPECT_TRUE(rom.transcript().waitFor("go 0", 1, kHang));
  }

  // What the chip received: one handshake, and after the line it was held
  // at only what the first run sends next.
  const std::vector<std::string> lines = rom.transcript().lines();
  EXPECT_EQ(rom.transcript().count("autobaud"), 1u) << rom.transcript().text();
  auto held = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.compare(0, 3 + c.gate.size(), "in " + c.gate) == 0; });
  ASSERT_NE(held, lines.end()) << rom.transcript().text();
  auto next = std::find_if(held + 1, lines.end(), [](const std::string& l) { return l.compare(0, 3, "in ") == 0; });
  EXPECT_EQ(next == lines.end() ? std::string() : *next, c.afterGate) << rom.transcript().text();
}

const std::vector<std::string> kRecover{"-U", "-t", "RECOVER", "-s", "PORT"};
const std::vector<std::string> kFingerprint{"-N", "-s", "PORT"};

INSTANTIATE_TEST_SUITE_P(
    Lpc, TwoRunsOnOnePort,
    ::testing::Values(
        TwoRunsCase{"Recoveries", kRecover, "E ", false, "Update time: ", true, "in A 0"},
        TwoRunsCase{"RecoveriesThroughALink", kRecover, "E ", true, "Update time: ", true, "in A 0"},
        TwoRunsCase{"Fingerprints", kFingerprint, "N", false, "[ 00000001 00000002 00000003 00000004 ]", false, ""},
        TwoRunsCase{"FingerprintsThroughALink", kFingerprint, "N", true, "[ 00000001 00000002 00000003 00000004 ]",
                    false, ""},
        // As from a container given the device.
        TwoRunsCase{"RecoveriesFromTwoNetworkNamespaces", kRecover, "E ", false, "Update time: ", true, "in A 0", true},
        TwoRunsCase{"FingerprintsFromTwoNetworkNamespaces", kFingerprint, "N", false,
                    "[ 00000001 00000002 00000003 00000004 ]", false, "", true},
        TwoRunsCase{"RecoveryByThePortsOwnerWhoIsNotRoot", kRecover, "E ", false, "Update time: ", true, "in A 0", true,
                    true}),
    [](const ::testing::TestParamInfo<TwoRunsCase>& info) { return std::string(info.param.name); });

// Each open of a serial port may pulse its modem lines, which some boards
// wire to the chip's reset: a sound recovery opens its port once for the
// check, once for the fingerprint and once for the programming, not again
// for a check the run has made already.
TEST(PortCheck, RecoveryOpensItsPortOncePerStep) {
  TempDir dir;
  RecoveryImage image = lpcRecoveryImage(kChip);
  updatesim::UpdateServer server(lpcRecoveryServer(image, kChip));
  ASSERT_TRUE(server.start());
  lpcsim::Config chip = lpcChip(kChip);
  lpcsim::LpcRom rom(chip);
  const fs::path opens = fs::path(dir.path()) / "opens";

  const ProcessResult r = runProcess(withPreload(
      PORT_OPENS_LIB, {"JV_PORT_OPENS_OF=" + rom.path(), "JV_PORT_OPENS_LOG=" + opens.string(), UPDATER_BIN, "-i",
                       (fs::path(dir.path()) / "store").string(), "-u", server.url(), "-U", "-t", "RECOVER", "-s",
                       rom.path()}));
  server.stop();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(opens.string()), "ooo");
}

// A process keeping the port is met by every recovery of it and named,
// when it can open the port: a serial terminal program, say. One that
// cannot open it keeps nothing, whatever else it holds (an abstract name
// the port's turn could go by, which any local user may bind).
struct KeptCase {
  const char* name;
  bool byNobody;  // the process runs as nobody, who may not open the port
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class PortKeptByAnotherProcess : public ::testing::TestWithParam<KeptCase> {};

TEST_P(PortKeptByAnotherProcess, RefusesTheRunOnlyWhenItCanOpenThePort) {
  const KeptCase& c = GetParam();
  if (c.byNobody && !noOtherUser().empty()) GTEST_SKIP() << noOtherUser();
  TempDir dir;
  RecoveryImage image = lpcRecoveryImage(kChip);
  updatesim::UpdateServer server(lpcRecoveryServer(image, kChip));
  ASSERT_TRUE(server.start());
  lpcsim::LpcRom rom(lpcChip(kChip));

  std::vector<std::string> holderArgv;
  const ReachableUpdater holderCopy(PORT_HOLDER_BIN);
  if (c.byNobody) {
    if (!holderCopy.whyNot().empty()) GTEST_SKIP() << holderCopy.whyNot();
    holderArgv = asNobody(*::getpwnam("nobody"));
    holderArgv.push_back(holderCopy.path());
    struct stat port {};
    ASSERT_EQ(::stat(rom.path().c_str(), &port), 0);
    holderArgv.push_back(rom.path());
    holderArgv.push_back("jorvanite-update/serial-port/" + std::to_string(major(port.st_rdev)) + ":" +
                         std::to_string(minor(port.st_rdev)));
  } else {
    holderArgv = {PORT_HOLDER_BIN, rom.path()};
  }
  Background holder = startBackground(holderArgv);
  const std::unique_ptr<Background, void (*)(Background*)> stopHolder(&holder,
                                                                      [](Background* b) { stopBackground(*b); });
  const std::string said = c.byNobody ? "lock=Permission denied name=kept" : "lock=kept name=none";
  ASSERT_EQ(readLine(holder), "ready " + std::to_string(holder.pid) + " " + said);

  const std::vector<std::string> recover{UPDATER_BIN, "-i", (fs::path(dir.path()) / "store").string(),
                                         "-u", server.url(), "-U", "-t", "RECOVER", "-s", rom.path()};
  if (!c.byNobody) {
    const ProcessResult refused = runProcess(recover, false, [] { ::alarm(kHangSeconds); });
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_EQ(refused.err, "Serial port " + rom.path() + " is in use by process " + std::to_string(holder.pid) +
                               " (user " + userName() + "); nothing was sent to it\n")
        << refused.out;
    EXPECT_TRUE(rom.transcript().lines().empty()) << rom.transcript().text();
    stopBackground(holder);
  }
  // Once nobody who can open the port keeps it, the recovery has it.
  const ProcessResult r = runProcess(recover, false, [] { ::alarm(kHangSeconds); });
  server.stop();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
  const std::vector<uint8_t> flash = rom.flash();
  const Bytes payload = image.payload();
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), flash.begin()));
}

INSTANTIATE_TEST_SUITE_P(Lpc, PortKeptByAnotherProcess,
                         ::testing::Values(KeptCase{"ByAProgramThatOpenedIt", false},
                                           KeptCase{"ByAUserWhoCannotOpenIt", true}),
                         [](const ::testing::TestParamInfo<KeptCase>& info) { return std::string(info.param.name); });

// A port that is no serial port is said to be that, in one line, before
// any chip is probed: not as chips that did not answer.
TEST(PortCheck, NamesWhatThePathIs) {
  TempDir dir;
  const fs::path file = fs::path(dir.path()) / "image.txt";
  std::ofstream(file) << "not a port\n";
  const fs::path folder = fs::path(dir.path()) / "folder";
  fs::create_directory(folder);
  const fs::path missing = fs::path(dir.path()) / "ttyUSB9";
  // Nothing answers here: a run that went past the check would only find
  // that out.
  updatesim::UpdateServer server;
  ASSERT_TRUE(server.start());
  const std::string url = server.url();
  server.stop();

  const struct {
    std::string port;
    std::string said;
  } ports[] = {
      {missing.string(), "Serial port " + missing.string() + ": No such file or directory"},
      {file.string(), file.string() + " is not a serial port (a regular file)"},
      {folder.string(), folder.string() + " is not a serial port (a directory)"},
      {"/dev/null", "/dev/null is not a serial port (a device that is no terminal)"},
  };
  const std::vector<std::vector<std::string>> commands{{"-N", "-s"}, {"-U", "-t", "RECOVER", "-s"}};
  for (const auto& p : ports) {
    for (const auto& command : commands) {
      SCOPED_TRACE(p.port + " with " + command[0]);
      std::vector<std::string> argv{UPDATER_BIN, "-i", (fs::path(dir.path()) / "store").string(), "-u", url};
      argv.insert(argv.end(), command.begin(), command.end());
      argv.push_back(p.port);
      const ProcessResult r = runProcess(argv);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.err, p.said + "\n") << r.out;
    }
  }
  EXPECT_EQ(readFile(file), "not a port\n");
}

// The i.MX RT boot ROM's HID device ("USB") is a port too: a fingerprint or
// recovery that finds another process keeping it sends it nothing, and has
// it once that process is gone.
TEST(HidPort, KeptByAnotherProcessIsRefused) {
  // The other process, started before this one has threads: it keeps the
  // turn until its pipe closes.
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(up[0]);
    ::close(down[1]);
    const HostHold turn = HostHold::TakeHidDevice(IMX1050::VID, IMX1050::PID);
    const char kept = turn.Held() ? 'h' : 'x';
    (void)!::write(up[1], &kept, 1);
    char b;
    while (::read(down[0], &b, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  char kept = 0;
  ASSERT_EQ(::read(up[0], &kept, 1), 1);
  ASSERT_EQ(kept, 'h');

  TempDir dir;
  const fs::path store = fs::path(dir.path()) / "store";
  storeDownload(store, DEFAULT_SERIAL_NUMBER, kDefaultImageBuild, LoaderImage{}.file());
  updatesim::UpdateServer server;
  ASSERT_TRUE(server.start());
  ImxBench bench;
  bench.liveLoaderComesUp(true);
  RecordingDisplay display;
  Updater updater(server.url().c_str(), store.c_str(), display);

  Fingerprint fingerprint;
  EXPECT_FALSE(updater.Get_Fingerprint(fingerprint, "USB", DEFAULT_SERIAL_NUMBER, "", 115200, true));
  EXPECT_FALSE(updater.Recover_Firmware("USB", 0, 115200, 0, "", false));
  const std::string said = "The i.MX RT boot ROM's USB device 1FC9:0130 is in use by process " +
                           std::to_string(holder) + " (user " + userName() + ")";
  const std::vector<std::string> errors = display.errors();
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
  for (const std::string& e : errors) {
    EXPECT_EQ(e.compare(0, said.size(), said), 0) << e;
    EXPECT_NE(e.find("; nothing was sent to it"), std::string::npos) << e;
  }
  EXPECT_TRUE(bench.rom().transcript().empty()) << ::testing::PrintToString(bench.rom().transcript());

  ::close(down[1]);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  EXPECT_TRUE(updater.Get_Fingerprint(fingerprint, "USB", DEFAULT_SERIAL_NUMBER, "", 115200, true))
      << ::testing::PrintToString(display.errors());
  EXPECT_TRUE(bench.rom().jumped());
}

}  // namespace
