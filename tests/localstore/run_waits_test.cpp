// The waits of one run for claims kept by others share one bound, counted
// from the first: a later wait is told what is left of it, not the whole
// bound again. A program of its own: the run's bound is process-wide.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "HostHold.h"
#include "HostHoldSeam.h"
#include "UpdaterDisplayInterface.h"

namespace {

uint32_t serialFor(int n) { return 0x7D000000u | ((static_cast<uint32_t>(::getpid()) & 0xFFFFu) << 8) | n; }

// A child process that keeps the claim until its pipe closes; the parent
// learns on another pipe that it keeps it.
struct Keeper {
  pid_t pid = -1;
  int tell = -1;

  explicit Keeper(uint32_t serial) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      HostHold hold = HostHold::Take(serial, 0);
      const char b = hold.Held() ? 'h' : 'x';
      (void)!::write(up[1], &b, 1);
      char c;
      while (::read(down[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    char b = 0;
    kept = ::read(up[0], &b, 1) == 1 && b == 'h';
    ::close(up[0]);
    tell = down[1];
  }
  void end() {
    if (tell >= 0) ::close(tell);
    tell = -1;
  }
  ~Keeper() {
    end();
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  bool kept = false;
};

// Records the messages; the first wait's holder is let go from here.
class Display : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char* text) override {
    infos.push_back(text);
    if (onInfo) onInfo();
  }
  void error_message(const char* text) override { errors.push_back(text); }
  std::vector<std::string> infos, errors;
  std::function<void()> onInfo;
};

TEST(RunWaits, ALaterWaitIsToldWhatIsLeftOfTheRunsBound) {
  HostHold_SetWaitBound(20000);
  Display display;
  {
    Keeper first(serialFor(1));
    ASSERT_TRUE(first.kept);
    // The first wait lasts a little over a second of the run's 20.
    display.onInfo = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      first.end();
    };
    HostHold hold = TakeHostHold(display, "Module", serialFor(1));
    ASSERT_TRUE(hold.Held()) << (display.errors.empty() ? "" : display.errors.back());
  }
  display.onInfo = nullptr;
  Keeper second(serialFor(2));
  ASSERT_TRUE(second.kept);
  display.onInfo = [&] { second.end(); };
  HostHold hold = TakeHostHold(display, "Module", serialFor(2));
  ASSERT_TRUE(hold.Held());
  ASSERT_EQ(display.infos.size(), 2u);
  EXPECT_NE(display.infos[0].find("(at most 20 seconds)"), std::string::npos) << display.infos[0];
  unsigned left = 0;
  const size_t at = display.infos[1].find("(at most ");
  ASSERT_NE(at, std::string::npos) << display.infos[1];
  ASSERT_EQ(std::sscanf(display.infos[1].c_str() + at, "(at most %u seconds)", &left), 1) << display.infos[1];
  EXPECT_LT(left, 20u) << display.infos[1];
  EXPECT_GT(left, 0u) << display.infos[1];
}

}  // namespace
