// Runs of the real program that share one store: a download and an update of
// one module whose saves cross keep both records, and while an update (or a
// recovery) of a module runs, a second one of the same module is refused at
// once while downloads and listings go on. The simulated update server holds
// a chosen request until the test lets it go, so the runs overlap exactly
// where they must, whatever the machine's load.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FlowsFixture.h"

namespace {

using namespace flows;
using updatesim::Fault;
using updatesim::Op;

constexpr uint32_t kModule = 0x40F5849A;
constexpr uint32_t kOtherModule = 0x2181F0EE;
constexpr int kRounds = 10;
constexpr auto kEventDeadline = std::chrono::seconds(30);

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> updaterRun(const std::string& url, const fs::path& root, std::vector<std::string> args) {
  std::vector<std::string> argv{std::string(JV_BINARY_DIR) + "/updater", "-u", url, "-i", root.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The program with the module on its simulated USB bus, which comes back
// from an update on the build its store holds (each module's one build).
std::vector<std::string> usbRun(uint32_t serial, const std::string& url, const fs::path& root,
                                std::vector<std::string> args) {
  const std::string buildAfter = serial == kOtherModule ? "99528600" : std::to_string(Firmware{}.build);
  std::vector<std::string> argv{USBSIM_BIN, "--serial", hex8(serial), "--address", "6", "--build-after", buildAfter,
                                "--",       "-u",       url,          "-i",        root.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

class SharedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = freshRoot(std::string("shared-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    firmware_.serial = kModule;
    other_.serial = kOtherModule;
    other_.build = 99528600;
    server_.setConfig(serverConfig({firmware_, other_}));
    ASSERT_TRUE(server_.start());
    // Both builds are in the store already: an update needs no download.
    for (const Firmware* f : {&firmware_, &other_}) {
      fs::create_directories(entry(f->serial));
      writeBird(entry(f->serial) / buildFile(*f), *f);
    }
  }
  void TearDown() override {
    server_.stop();
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path entry(uint32_t serial) const { return root_ / "updater" / hex8(serial); }
  static std::string buildFile(const Firmware& f) { return std::to_string(f.build) + ".bird"; }
  static void writeBird(const fs::path& path, const Firmware& f) {
    const birdsim::Bytes bird = f.file();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bird.data()), static_cast<std::streamsize>(bird.size()));
  }
  // A round starts from settings that hold neither run's record.
  void startRound(int round) {
    std::ofstream(entry(kModule) / ".settings", std::ios::trunc) << "ROUND=" << round << "\n";
    server_.clearFaults();
    server_.clearRequests();
  }

  fs::path root_;
  Firmware firmware_, other_;
  updatesim::UpdateServer server_;
};

// ---------------------------------------------------------------------------
// Crossing saves.

struct CrossCase {
  const char* name;
  // The run that is held at the server after it read the module's settings,
  // and ends last.
  bool heldIsDownload;
  Op heldAt;
  int heldCount;  // requests of that kind held (0: all)
};

class CrossingSaves : public SharedStore, public ::testing::WithParamInterface<CrossCase> {};

TEST_P(CrossingSaves, BothRunsAreRecorded) {
  const CrossCase& c = GetParam();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    startRound(round);
    // The update names its file by a path of its own per round, which is
    // what it records.
    const fs::path file = root_ / ("round-" + std::to_string(round) + ".bird");
    writeBird(file, firmware_);
    const auto download = updaterRun(server_.url(), root_, {"-G", "-d", hex8(kModule)});
    const auto update = c.heldIsDownload
                            ? usbRun(kModule, server_.url(), root_, {"-U", "-d", hex8(kModule), "-f", file.string()})
                            : usbRun(kModule, server_.url(), root_, {"-U", "-d", hex8(kModule)});

    server_.setFault(c.heldAt, Fault::Hold, c.heldCount);
    Background held = startBackground(c.heldIsDownload ? download : update);
    ASSERT_GT(held.pid, 0);
    ASSERT_TRUE(server_.waitForTarget(std::string("op=") + updatesim::opName(c.heldAt), 1, kEventDeadline));
    const ProcessResult first = runProcess(c.heldIsDownload ? update : download);
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    server_.clearFaults();
    const ProcessResult last = finishBackground(held);
    EXPECT_EQ(last.status, 0) << last.out;

    auto settings = settingsOf(root_, kModule);
    EXPECT_EQ(settings["ROUND"], std::to_string(round));
    EXPECT_EQ(settings["LATEST_DOWNLOAD"], buildFile(firmware_));
    EXPECT_FALSE(settings["LAST_DOWNLOAD_DATE"].empty());
    EXPECT_EQ(settings["LATEST_TRANSFER"], c.heldIsDownload ? file.string() : buildFile(firmware_));
    EXPECT_FALSE(settings["LAST_TRANSFER_DATE"].empty());
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, CrossingSaves,
    ::testing::Values(
        // The download read the settings before the update saved, and saves after it.
        CrossCase{"downloadEndsAfterUpdate", true, Op::Bird, 0},
        // The update read the settings before the download saved, and saves after it.
        CrossCase{"updateEndsAfterDownload", false, Op::Query, 1}),
    [](const ::testing::TestParamInfo<CrossCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// One installing run per module.

struct SecondRun {
  const char* name;
  std::function<std::vector<std::string>(const std::string& url, const fs::path& root)> argv;
  bool refused;
};

class OneInstallingRun : public SharedStore {
 protected:
  std::string refusal(long pid) const {
    return "Another run (process " + std::to_string(pid) + ") is updating module [" + hex8(kModule) +
           "]; try again when it ends.";
  }
};

TEST_F(OneInstallingRun, SecondUpdateOrRecoveryOfTheModuleIsRefusedWhileDownloadsGoOn) {
  const fs::path file = root_ / "given.bird";
  writeBird(file, firmware_);
  const std::vector<SecondRun> seconds = {
      {"update", [&](const std::string& url, const fs::path& root) {
         return usbRun(kModule, url, root, {"-U", "-d", hex8(kModule), "-b", std::to_string(firmware_.build)});
       }, true},
      {"updateFromFile", [&](const std::string& url, const fs::path& root) {
         return usbRun(kModule, url, root, {"-U", "-d", hex8(kModule), "-f", file.string()});
       }, true},
      {"recovery", [&](const std::string& url, const fs::path& root) {
         return updaterRun(url, root, {"-U", "-t", "RECOVER", "-s", (root / "no-such-port").string(), "-d", hex8(kModule)});
       }, true},
      {"download", [&](const std::string& url, const fs::path& root) {
         return updaterRun(url, root, {"-G", "-d", hex8(kModule)});
       }, false},
      {"localList", [&](const std::string& url, const fs::path& root) {
         return updaterRun(url, root, {"-L", "-d", hex8(kModule)});
       }, false},
      {"otherModule", [&](const std::string& url, const fs::path& root) {
         return usbRun(kOtherModule, url, root, {"-U", "-d", hex8(kOtherModule), "-b", std::to_string(other_.build)});
       }, false},
  };

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    startRound(round);
    // The first update holds the module from before it asks the server for
    // the latest build, where it waits.
    server_.setFault(Op::Query, Fault::Hold, 1);
    Background first = startBackground(usbRun(kModule, server_.url(), root_, {"-U", "-d", hex8(kModule)}));
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(server_.waitForTarget("op=qu", 1, kEventDeadline));

    for (const SecondRun& s : seconds) {
      const ProcessResult r = runProcess(s.argv(server_.url(), root_));
      if (s.refused) {
        EXPECT_EQ(r.status, 1) << s.name << "\n" << r.out << r.err;
        EXPECT_TRUE(contains(r.err, refusal(first.pid))) << s.name << "\n" << r.err;
        EXPECT_FALSE(contains(r.out, "Transferring")) << s.name << " reached the module\n" << r.out;
      } else {
        EXPECT_EQ(r.status, 0) << s.name << "\n" << r.out << r.err;
        EXPECT_FALSE(contains(r.err, "Another run")) << s.name << "\n" << r.err;
      }
    }

    server_.clearFaults();
    const ProcessResult done = finishBackground(first);
    EXPECT_EQ(done.status, 0) << done.out;
    EXPECT_EQ(settingsOf(root_, kModule)["LATEST_TRANSFER"], buildFile(firmware_));
    EXPECT_FALSE(fs::exists(entry(kModule) / ".update.lock")) << "a finished update leaves the store as it was";

    // Once it has ended, the module is free again.
    const ProcessResult after =
        runProcess(usbRun(kModule, server_.url(), root_, {"-U", "-d", hex8(kModule), "-b", std::to_string(firmware_.build)}));
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------
// Temporaries of live runs.

// pid and every process below it.
std::vector<pid_t> treeOf(pid_t pid) {
  std::vector<pid_t> out{pid};
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string p = std::to_string(out[i]);
    std::istringstream children(readFile("/proc/" + p + "/task/" + p + "/children"));
    for (pid_t child; children >> child;) out.push_back(child);
  }
  return out;
}

// The program run under a tracer that stops it at its n-th fsync, after
// `wrap` (programs that run it, as unshare does). The sanitizer's leak
// checker cannot work under a tracer and would fail the traced run at its
// end; the trace is what counts here.
class StoppedAtSync {
 public:
  StoppedAtSync(const fs::path& trace, int n, const std::vector<std::string>& wrap, const std::vector<std::string>& run)
      : trace_(trace) {
    std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-o", trace.string(), "-e", "trace=fsync",
                                     "-e", "inject=fsync:signal=SIGSTOP:when=" + std::to_string(n)};
    argv.insert(argv.end(), wrap.begin(), wrap.end());
    argv.insert(argv.end(), {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0"});
    argv.insert(argv.end(), run.begin(), run.end());
    bg_ = startBackground(argv);
  }
  // A run left stopped by a failed check must not outlive the test.
  ~StoppedAtSync() {
    if (bg_.pid > 0 && !finished_)
      for (const pid_t p : treeOf(bg_.pid)) ::kill(p, SIGKILL);
  }
  StoppedAtSync(const StoppedAtSync&) = delete;
  StoppedAtSync& operator=(const StoppedAtSync&) = delete;

  // Waits until the run is stopped. Otherwise ends it and says why: *skip
  // when the tracer cannot trace here.
  bool waitStopped(std::string* why, bool* skip) {
    *skip = false;
    const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
    while (!contains(readFile(trace_), "stopped by SIGSTOP") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (contains(readFile(trace_), "stopped by SIGSTOP")) return true;
    for (const pid_t p : treeOf(bg_.pid)) ::kill(p, SIGKILL);
    finished_ = true;
    const ProcessResult r = finishBackground(bg_);
    // A sandbox that forbids tracing leaves no trace of the run's calls.
    *skip = !contains(readFile(trace_), "fsync(");
    *why = (*skip ? "strace cannot trace the run here: " : "the run never reached its sync\n") + r.out;
    return false;
  }
  ProcessResult resume() {
    for (const pid_t p : treeOf(bg_.pid))
      if (p != bg_.pid) ::kill(p, SIGCONT);
    finished_ = true;
    return finishBackground(bg_);
  }

 private:
  fs::path trace_;
  Background bg_;
  bool finished_ = false;
};

bool tracingTools() {
  return ::geteuid() == 0 && fs::exists("/usr/bin/strace") && fs::exists("/usr/bin/unshare");
}

// The names of the store's temporaries (staged downloads and what they are
// written through) in dir.
std::vector<std::string> stagedIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (contains(e.path().filename().string(), "download-")) names.push_back(e.path().filename());
  return names;
}

// A run in another PID namespace (as in a container) cannot see this one's
// processes: its sweep of stale temporaries must still leave a download
// that a live run is writing alone. The first run is stopped by a tracer
// as it syncs its staged download, so the second sweeps exactly then.
TEST_F(SharedStore, SweepInAnotherPidNamespaceLeavesALiveRunsDownloadAlone) {
  if (!tracingTools()) GTEST_SKIP() << "needs root, strace and unshare";
  startRound(0);
  const fs::path dir = entry(kModule);
  fs::remove(dir / buildFile(firmware_));
  const std::vector<std::string> get = {"-G", "-d", hex8(kModule), "-b", std::to_string(firmware_.build)};

  StoppedAtSync first(root_ / "trace", 1, {}, updaterRun(server_.url(), root_, get));
  std::string why;
  bool skip = false;
  if (!first.waitStopped(&why, &skip)) {
    if (skip) GTEST_SKIP() << why;
    FAIL() << why;
  }
  const std::vector<std::string> live = stagedIn(dir);
  ASSERT_FALSE(live.empty()) << "the first run has no temporary to lose";

  std::vector<std::string> contained = {"/usr/bin/unshare", "--pid", "--fork"};
  for (const std::string& a : updaterRun(server_.url(), root_, get)) contained.push_back(a);
  const ProcessResult second = runProcess(contained);
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  for (const std::string& name : live) EXPECT_TRUE(fs::exists(dir / name)) << name << " was swept from under its run";

  const ProcessResult last = first.resume();
  EXPECT_EQ(last.status, 0) << last.out;
  EXPECT_EQ(stagedIn(dir), std::vector<std::string>{}) << "left behind";
  EXPECT_EQ(settingsOf(root_, kModule)["LATEST_DOWNLOAD"], buildFile(firmware_));
}

// Two runs in two PID namespaces (two containers sharing a store) have the
// same process id: neither may stage its download under a name the other's
// could take. The first is stopped once its staged copy has its name, and
// the second downloads the same build then.
TEST_F(SharedStore, DownloadsInTwoPidNamespacesStageUnderNamesOfTheirOwn) {
  if (!tracingTools()) GTEST_SKIP() << "needs root, strace and unshare";
  startRound(0);
  const fs::path dir = entry(kModule);
  fs::remove(dir / buildFile(firmware_));
  const std::vector<std::string> get = {"-G", "-d", hex8(kModule), "-b", std::to_string(firmware_.build)};
  const std::vector<std::string> contained = {"/usr/bin/unshare", "--pid", "--fork"};

  // Its second sync is of the folder, once the staged copy is renamed.
  StoppedAtSync first(root_ / "trace", 2, contained, updaterRun(server_.url(), root_, get));
  std::string why;
  bool skip = false;
  if (!first.waitStopped(&why, &skip)) {
    if (skip) GTEST_SKIP() << why;
    FAIL() << why;
  }
  ASSERT_EQ(stagedIn(dir).size(), 1u) << "the first run has no staged copy";

  std::vector<std::string> second = contained;
  for (const std::string& a : updaterRun(server_.url(), root_, get)) second.push_back(a);
  const ProcessResult other = runProcess(second);
  EXPECT_EQ(other.status, 0) << other.out << other.err;

  const ProcessResult last = first.resume();
  EXPECT_EQ(last.status, 0) << last.out;
  EXPECT_EQ(stagedIn(dir), std::vector<std::string>{}) << "left behind";
  EXPECT_EQ(settingsOf(root_, kModule)["LATEST_DOWNLOAD"], buildFile(firmware_));
}

// ---------------------------------------------------------------------------
// Locks of the store and other users.

// Another user holding a shared lock on `target` (which they can open) for
// as long as the object lives: `flock -s target cat`, run as that user,
// with cat reading a pipe that the object closes as it goes.
class StrangersLock {
 public:
  explicit StrangersLock(const fs::path& target) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/flock",
              "-s", target.c_str(), "/bin/cat", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    release_ = in[1];
  }
  ~StrangersLock() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  StrangersLock(const StrangersLock&) = delete;
  StrangersLock& operator=(const StrangersLock&) = delete;

  // Waits until the lock on target is theirs; false when it never is.
  static bool waitHeld(const fs::path& target) {
    const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
    for (;;) {
      const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
      const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      if (fd >= 0) ::close(fd);
      if (held) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

struct StrangerCase {
  const char* name;
  bool update;             // -U (else -G)
  const char* recordKey;   // what the run must record in the settings
};

class StrangersLocks : public SharedStore, public ::testing::WithParamInterface<StrangerCase> {};

// Anyone may open a module's folder (it is 0755): a lock another user takes
// on it must not stall a run, nor keep it from recording what it did.
TEST_P(StrangersLocks, RunIsNotStalledByAnotherUsersLockOnTheModulesFolder) {
  const StrangerCase& c = GetParam();
  if (::geteuid() != 0 || !::getpwnam("nobody")) GTEST_SKIP() << "needs root and a user named nobody";
  if (!fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/flock")) GTEST_SKIP() << "no setpriv or flock";
  startRound(0);
  const fs::path dir = entry(kModule);
  if (!c.update) fs::remove(dir / buildFile(firmware_));
  const std::vector<std::string> args = {c.update ? "-U" : "-G", "-d", hex8(kModule), "-b",
                                         std::to_string(firmware_.build)};

  StrangersLock lock(dir);
  ASSERT_TRUE(StrangersLock::waitHeld(dir)) << "nobody never took the lock";
  // A run that waits for the lock for ever is ended (status 124) by the bound.
  std::vector<std::string> argv = {"/usr/bin/timeout", "30"};
  for (const std::string& a : c.update ? usbRun(kModule, server_.url(), root_, args)
                                       : updaterRun(server_.url(), root_, args))
    argv.push_back(a);
  const ProcessResult r = runProcess(argv);

  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(settingsOf(root_, kModule)[c.recordKey], buildFile(firmware_)) << readFile(dir / ".settings");
}

INSTANTIATE_TEST_SUITE_P(All, StrangersLocks,
                         ::testing::Values(StrangerCase{"download", false, "LATEST_DOWNLOAD"},
                                           StrangerCase{"update", true, "LATEST_TRANSFER"}),
                         [](const ::testing::TestParamInfo<StrangerCase>& i) { return std::string(i.param.name); });

// Another user who may read a module's folder and locks, shared, every file
// the moment it appears there, for as long as the object lives. A process
// of the test's own, forked and turned into that user: it only makes system
// calls, so the test's threads cannot leave it stuck on a lock.
class StrangerLockingNewFiles {
 public:
  StrangerLockingNewFiles(const fs::path& dir, const struct passwd& who) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(release[1]);
      const int watch = ::inotify_init1(IN_CLOEXEC);
      const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (watch < 0 || dirFd < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(who.pw_gid) != 0 ||
          ::setuid(who.pw_uid) != 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
        ::_exit(1);
      const char go = 1;
      if (::write(ready[1], &go, 1) != 1) ::_exit(1);
      alignas(struct inotify_event) static char events[64 * 1024];
      struct pollfd fds[2] = {{watch, POLLIN, 0}, {release[0], POLLIN, 0}};
      while (::poll(fds, 2, -1) >= 0 && fds[1].revents == 0) {
        const ssize_t n = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const struct inotify_event*>(events + at);
          at += static_cast<ssize_t>(sizeof *e + e->len);
          // Kept open, and so locked, until the object goes.
          const int fd = e->len ? ::openat(dirFd, e->name, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
          if (fd >= 0) ::flock(fd, LOCK_SH | LOCK_NB);
        }
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char go = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &go, 1) == 1;
    ::close(ready[0]);
  }
  ~StrangerLockingNewFiles() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  StrangerLockingNewFiles(const StrangerLockingNewFiles&) = delete;
  StrangerLockingNewFiles& operator=(const StrangerLockingNewFiles&) = delete;

  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ready_ = false;
};

// A stranger's lock on what the store writes must not make a download fail:
// its temporaries are the run's alone to open until they have their names.
TEST_F(SharedStore, DownloadsAreNotFailedByAnotherUserLockingEachNewFile) {
  const struct passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
  if (!nobody) GTEST_SKIP() << "needs root and a user named nobody";
  const fs::path dir = entry(kModule);
  const struct passwd who = *nobody;
  StrangerLockingNewFiles stranger(dir, who);
  ASSERT_TRUE(stranger.ready()) << "the stranger never watched the folder";
  constexpr int kDownloads = 20;
  int failed = 0;
  std::string firstFailure;
  for (int round = 0; round < kDownloads; ++round) {
    startRound(round);
    fs::remove(dir / buildFile(firmware_));
    const ProcessResult r =
        runProcess(updaterRun(server_.url(), root_, {"-G", "-d", hex8(kModule), "-b", std::to_string(firmware_.build)}));
    if (r.status != 0 || settingsOf(root_, kModule)["LATEST_DOWNLOAD"] != buildFile(firmware_)) {
      if (failed++ == 0) firstFailure = r.out + r.err;
    }
  }
  EXPECT_EQ(failed, 0) << "of " << kDownloads << " downloads; the first:\n" << firstFailure;
}


}  // namespace
