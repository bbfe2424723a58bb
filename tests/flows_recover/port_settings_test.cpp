// Another program changes the serial port's line under a recovery run by
// the shipped updater program (terminal programs and modem probers open
// ports and set them): the run's waits keep their bounds whatever the line
// now does, so it finishes, or fails naming the cause, and a signal still
// ends it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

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

// Bounds a run that waits without end; a sound one takes a few seconds.
constexpr auto kHang = 60s;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What the other program does to the port.
void readThresholdRaised(const std::string& port) {
  // Reads on a blocking descriptor would now wait for 200 bytes.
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

struct SettingsCase {
  const char* name;
  std::function<void(lpcsim::Faults&)> faults;
  std::string event;  // the chip's transcript line the change waits for
  std::function<void(const std::string&)> change;
  int signal;  // sent after the change; 0 for none
  int status;
  std::vector<std::string> err;  // on standard error
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class RecoverPortSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(RecoverPortSettings, RunEndsWithinItsBounds) {
  const SettingsCase& c = GetParam();
  TempDir dir;
  RecoveryImage image = lpcRecoveryImage(kChip);
  updatesim::UpdateServer server(lpcRecoveryServer(image, kChip));
  ASSERT_TRUE(server.start());
  lpcsim::Config config = lpcChip(kChip);
  c.faults(config.faults);
  lpcsim::LpcRom rom(config);

  TerminalRun run({UPDATER_BIN, "-i", dir.path(), "-u", server.url(), "-U", "-t", "RECOVER", "-s", rom.path()});
  ASSERT_TRUE(rom.transcript().waitFor(c.event, 1, kHang)) << rom.transcript().text();
  c.change(rom.path());
  if (c.signal != 0) {
    ASSERT_EQ(::kill(run.pid(), c.signal), 0);
  }
  ASSERT_TRUE(run.waitForEnd(kHang)) << "the run still waits\n" << rom.transcript().text();
  const ProcessResult r = run.finish();
  EXPECT_EQ(r.status, c.status) << r.out << r.err << rom.transcript().text();
  for (const std::string& part : c.err) {
    EXPECT_TRUE(contains(r.err, part)) << "missing: " << part << "\n" << r.err;
  }
  if (c.status == 0) {
    EXPECT_TRUE(contains(r.out, "Module 40F5849A: recovered, now runs build 99528558")) << r.out;
    const std::vector<uint8_t> flash = rom.flash();
    const Bytes payload = image.payload();
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), flash.begin()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lpc, RecoverPortSettings,
    ::testing::Values(
        // The chip still erases when the line changes: every reply after it
        // is fewer bytes than a read would wait for.
        SettingsCase{"ReadThresholdRaisedDuringTheErase", [](lpcsim::Faults& f) { f.eraseMs = 300; }, "in E 0 29",
                     readThresholdRaised, 0, 0, {}},
        // Inside a write to the chip's RAM: the data lines cannot leave.
        SettingsCase{"OutputStoppedInsideAWrite",
                     [](lpcsim::Faults& f) { f.checksumMs = 300; },
                     "data ",
                     outputStopped,
                     0,
                     1,
                     {"Recovery failed: the port failed during the write of ", ": aErrTimeout\n"}},
        // And a signal that comes meanwhile waits for the write's end, which
        // now comes within the write's bound.
        SettingsCase{"OutputStoppedInsideAWriteThenTerminated",
                     [](lpcsim::Faults& f) { f.checksumMs = 300; },
                     "data ",
                     outputStopped,
                     SIGTERM,
                     143,
                     {"SIGTERM: finishing the write to the chip's RAM first\n", "Ended by SIGTERM: "}}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

}  // namespace
